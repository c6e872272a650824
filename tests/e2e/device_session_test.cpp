// Whole sessions: kvrn-serve streams the sample clip, kvrn-host loads the
// device plug-in and drives it through its settings layout, and the take the
// host exports is compared with the clip.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bvh/bvh.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace {

using kvrntest::kHost;
using kvrntest::kPlugin;
using kvrntest::kSample;
using kvrntest::kServe;
using kvrntest::Sample;

using kvrntest::ProgramRun;
using kvrntest::TempDir;

#define REQUIRE_PROGRAMS() KVRN_SKIP_UNLESS_BUILT(kServe, kHost, kPlugin, kSample)

// kvrn-serve with the sample clip on a free port.
struct Server : kvrntest::ServeProcess {
    bool start(std::vector<std::string> args) {
        args.insert(args.begin(), kSample);
        return ServeProcess::start(args);
    }
    // Every line until the host's connection has ended: by then the server has
    // handled everything the host sent.
    std::vector<std::string> linesUntilDisconnected() {
        EXPECT_TRUE(process.waitForLineContaining("last client disconnected", 10000))
            << process.stderrText();
        return process.lines();
    }
};

// Runs kvrn-host with the commands in dir and waits for it to end.
ProgramRun RunHost(const TempDir& dir, const std::string& commands) {
    kvrntest::ProcessOptions options;
    options.workDir = dir.path();
    return kvrntest::RunToEnd(
        kHost, {"--plugin", kPlugin, "--config-dir", dir.file("config"), "-c", commands}, options);
}

// The frame id at which the host's recording started, from the server's log.
int RecordStartId(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
        if (l.rfind("mark start ", 0) == 0) {
            return std::atoi(l.c_str() + 11);
        }
    }
    return -1;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& l : lines) {
        if (l.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The sample clip from the frame that frame id `id` carried (ids count from 1).
bvh::Clip SampleFrom(int id) {
    bvh::Clip c = Sample();
    int first = id - 1;
    if (first > 0 && first < static_cast<int>(c.frames.size())) {
        const bvh::Clip all = c;
        c.frames.clear();
        for (size_t f = static_cast<size_t>(first); f < all.frames.size(); ++f) {
            c.frames.push_back(all.frames[f]);
        }
    }
    return c;
}

int MovingJoints(const bvh::Clip& clip) {
    int n = 0;
    for (const bvh::Joint& j : clip.joints) {
        n += j.endSite ? 0 : 1;
    }
    return n;
}

// Reads the exported take and compares it, frame by frame, with the clip from
// the recording's first frame on.
void ExpectTakeMatches(const std::string& path, int start_id, size_t min_frames,
                       bvh::Comparison* out = nullptr) {
    bvh::Clip take;
    std::string error;
    ASSERT_TRUE(bvh::ReadFile(path, &take, &error)) << error;
    ASSERT_GT(start_id, 0);
    bvh::Comparison c = bvh::CompareWorldPositions(SampleFrom(start_id), take);
    EXPECT_GE(c.candidateFrames, min_frames);
    EXPECT_EQ(c.comparedFrames, c.candidateFrames);
    EXPECT_GE(c.matchedJoints, static_cast<size_t>(MovingJoints(Sample())));
    // The device's single precision leaves errors near 1e-7 of the height; a
    // frame out of place is thousands of times that.
    double tolerance = 1e-5 * bvh::Height(Sample());
    EXPECT_LT(c.maxError, tolerance)
        << "at frame " << c.maxFrame << ", joint " << c.maxJoint << "; rms " << c.rmsError;
    if (out != nullptr) {
        *out = c;
    }
}

std::string Connect(const Server& server, int characters) {
    return "set server " + server.address() + "; start; wait characters " +
           std::to_string(characters) + " 10; ";
}

TEST(DeviceSession, ACreatedSkeletonRecordsTheClip) {
    REQUIRE_PROGRAMS();
    TempDir dir("kvrn-session");
    Server server;
    ASSERT_TRUE(server.start({}));
    ProgramRun run = RunHost(
        dir, Connect(server, 1) + "create 0; layout; record 2; export-bvh take.bvh MT1:Hips; quit");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("row 0 \"Hips\" prefix \"\" | MT1:Hips | Attach | Create | Detach"),
              std::string::npos)
        << run.out;
    std::vector<std::string> lines = server.linesUntilDisconnected();
    // The binding is reported to the server.
    EXPECT_TRUE(HasLine(lines, "attach Hips MT1:Hips")) << testing::PrintToString(lines);
    ExpectTakeMatches(dir.file("take.bvh"), RecordStartId(lines), 150);
}

TEST(DeviceSession, AnImportedSceneIsAttachedAndRecorded) {
    REQUIRE_PROGRAMS();
    TempDir dir("kvrn-session");
    Server server;
    ASSERT_TRUE(server.start({}));
    ProgramRun run = RunHost(dir, Connect(server, 1) + "import-bvh " + kSample +
                                      " Char:; select Char:Hips; attach 0; layout; record 1.5; "
                                      "export-bvh take.bvh Char:Hips; quit");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("row 0 \"Hips\" prefix \"\" | Char:Hips |"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.err.find("No model found for "), std::string::npos) << run.err;
    std::vector<std::string> lines = server.linesUntilDisconnected();
    ExpectTakeMatches(dir.file("take.bvh"), RecordStartId(lines), 100);
}

TEST(DeviceSession, TwoCharactersGetTwoSkeletons) {
    REQUIRE_PROGRAMS();
    TempDir dir("kvrn-session");
    Server server;
    ASSERT_TRUE(server.start({"--characters", "2"}));
    ProgramRun run = RunHost(dir, Connect(server, 2) +
                                      "create 0; create 1; layout; record 1.5; "
                                      "export-bvh one.bvh MT1:Hips; export-bvh two.bvh MT2:Hips; "
                                      "detach 0; layout; quit");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("row 0 \"Hips\" prefix \"MT1_\" | MT1:Hips |"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("row 1 \"Hips\" prefix \"MT2_\" | MT2:Hips |"), std::string::npos)
        << run.out;
    // After "detach 0" the first row shows no model.
    EXPECT_NE(run.out.find("row 0 \"Hips\" prefix \"MT1_\" | None |"), std::string::npos)
        << run.out;
    std::vector<std::string> lines = server.linesUntilDisconnected();
    EXPECT_TRUE(HasLine(lines, "attach MT1_Hips MT1:Hips")) << testing::PrintToString(lines);
    EXPECT_TRUE(HasLine(lines, "attach MT2_Hips MT2:Hips")) << testing::PrintToString(lines);
    int start = RecordStartId(lines);
    ExpectTakeMatches(dir.file("one.bvh"), start, 100);
    ExpectTakeMatches(dir.file("two.bvh"), start, 100);
}

TEST(DeviceSession, SpectatorModeReportsNoBinding) {
    REQUIRE_PROGRAMS();
    TempDir dir("kvrn-session");
    Server server;
    ASSERT_TRUE(server.start({}));
    ProgramRun run = RunHost(
        dir, "spectator on; " + Connect(server, 1) + "create 0; detach 0; attach 0; layout; quit");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("checkbox \"Spectator Mode\" state=1"), std::string::npos) << run.out;
    std::vector<std::string> lines = server.linesUntilDisconnected();
    EXPECT_FALSE(HasLine(lines, "attach ")) << testing::PrintToString(lines);
    // The setting is kept for the next session.
    ProgramRun next = RunHost(dir, "layout; quit");
    EXPECT_NE(next.out.find("checkbox \"Spectator Mode\" state=1"), std::string::npos) << next.out;
}

TEST(DeviceSession, SamplingFollowsStreamIsOnUntilSwitchedOffAndThenKeptOff) {
    REQUIRE_PROGRAMS();
    TempDir dir("kvrn-session");
    ProgramRun run = RunHost(dir, "layout; follow-stream off; layout; quit");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string on = "checkbox \"Sampling Follows Stream\" state=1";
    const std::string off = "checkbox \"Sampling Follows Stream\" state=0";
    size_t first = run.out.find(on);
    ASSERT_NE(first, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(off, first), std::string::npos) << run.out;
    ProgramRun next = RunHost(dir, "layout; quit");
    EXPECT_NE(next.out.find(off), std::string::npos) << next.out;
}

TEST(DeviceSession, RetrievalFillsTheFramesTheStreamLost) {
    REQUIRE_PROGRAMS();
    TempDir dir("kvrn-session");
    Server server;
    ASSERT_TRUE(server.start({"--drop-every", "10"}));
    ProgramRun run =
        RunHost(dir, Connect(server, 1) +
                         "create 0; record 2; export-bvh live.bvh MT1:Hips; "
                         "retrieve; wait retrieval 10; export-bvh take.bvh MT1:Hips; quit");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines = server.linesUntilDisconnected();
    int start = RecordStartId(lines);
    bvh::Clip live;
    std::string error;
    ASSERT_TRUE(bvh::ReadFile(dir.file("live.bvh"), &live, &error)) << error;
    bvh::Comparison retrieved;
    ExpectTakeMatches(dir.file("take.bvh"), start, 150, &retrieved);
    // Every tenth frame was missing from the live take, which is still written
    // one frame per id on its grid; the retrieved take has them all, on the same
    // grid.
    EXPECT_EQ(live.frameCount(), retrieved.candidateFrames);
    EXPECT_NEAR(live.frameTime, Sample().frameTime, 0.2 * Sample().frameTime);
}

}  // namespace

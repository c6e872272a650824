// apps/demo/demo.sh, the README's first command, run as a user runs it: on the
// sample clip it must pass, and on a stream that loses frames it must fail and
// name the missing frame ids.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace {

using kvrntest::kBvhTool;
using kvrntest::kHost;
using kvrntest::kPlugin;
using kvrntest::kServe;
using kvrntest::TempDir;

// Runs the demo script as a child process and checks its exit code, its summary and the files it
// leaves. RunDemo points --out into the test's own temporary folder and gathers the results in a
// DemoRun, which the tests search for expected lines. The exit codes told apart are 0 for a
// complete take, 1 for missing frames and 2 for a refused clip.
const std::string kDemo = std::string(KVRN_SOURCE_DIR) + "/apps/demo/demo.sh";
const std::string kBuild = std::string(KVRN_BIN_DIR) + "/..";

struct DemoRun {
    int exitCode = -1000;
    std::string out, err, summary;
};

DemoRun RunDemo(const std::vector<std::string>& args, const std::string& outDir,
                const std::string& serveArgs = "") {
    kvrntest::ProcessOptions options;
    options.env = {"KVRN_BUILD_DIR=" + kBuild, "KVRN_DEMO_SERVE_ARGS=" + serveArgs};
    std::vector<std::string> all = args;
    all.push_back("--out");
    all.push_back(outDir);
    // The demo bounds its own waits well below this.
    kvrntest::ProgramRun ran = kvrntest::RunToEnd(kDemo, all, options, 60000);
    DemoRun run;
    run.exitCode = ran.exitCode;
    run.out = ran.out;
    run.err = ran.err;
    // Empty when the demo wrote no summary, so the searches for its lines then fail.
    run.summary = kvrntest::ReadText(outDir + "/summary.txt");
    return run;
}

// A small clip of a second at 60 Hz, with rotation orders that differ per joint.
std::string SmallClip() {
    std::ostringstream s;
    s << "HIERARCHY\nROOT Pelvis\n{\n\tOFFSET 0 0 0\n"
         "\tCHANNELS 6 Xposition Yposition Zposition Yrotation Xrotation Zrotation\n"
         "\tJOINT Spine\n\t{\n\t\tOFFSET 0 5 0\n\t\tCHANNELS 3 Xrotation Yrotation Zrotation\n"
         "\t\tEnd Site\n\t\t{\n\t\t\tOFFSET 0 4 1\n\t\t}\n\t}\n}\n"
         "MOTION\nFrames: 60\nFrame Time: 0.0166667\n";
    // Nine values a frame, six for Pelvis and three for Spine, and no two frames alike: frame 10
    // is 1 10 -0.5 30 10 25 110 10 -10. Spine's first angle runs from 170 down to -184, past the
    // half turn.
    for (int f = 0; f < 60; ++f) {
        s << 0.1 * f << " 10 " << -0.05 * f << " " << 3 * f << " " << 20 - f << " " << 2.5 * f
          << " " << 170 - 6 * f << " " << f << " " << -f << "\n";
    }
    return s.str();
}

}  // namespace

// The last timecode follows from the last frame: 993 / 120 Hz is 8.275 s, times 29.97 about 248
// labels, which is 8 seconds of 30 and 8 more, so 00:00:08:08.
TEST(Demo, SampleClipIsRecordedWholeAndMatches) {
    KVRN_SKIP_UNLESS_BUILT(kServe, kHost, kBvhTool, kPlugin);
    TempDir dir("kvrn-e2e-demo");
    // With an empty path the demo would be told to write to /out.
    ASSERT_FALSE(dir.path().empty());
    DemoRun run = RunDemo({}, dir.path() + "/out");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The figures come from the device's take report and the server's counters.
    for (const char* line :
         {"frames streamed: 994 played by kvrn-serve, 0 of them left out",
          "frames received: 994 stored by the device while recording",
          "frames keyed:    994, frame ids 1..994", "missing ids:     none",
          // 994 frames at 120 Hz: four per label at the device's default 29.97.
          "timecode:        00:00:00:00 .. 00:00:08:08 at NTSC_FULL, 994 keys, continuous",
          "report:          take: 994 frames, ids 1..994, complete", "result:          ok"}) {
        EXPECT_NE(run.summary.find(line), std::string::npos) << line << "\n" << run.summary;
    }
    EXPECT_NE(run.out.find("output folder:   " + dir.path() + "/out"), std::string::npos)
        << run.out;
    for (const char* f :
         {"take.bvh", "device.log", "serve.log", "diff.txt", "host.log", "take-report.json"}) {
        EXPECT_EQ(access((dir.path() + "/out/" + f).c_str(), R_OK), 0) << f;
    }
}

// Dropping every 20th of 60 frames loses 20, 40 and 60. Nothing is received after 60, so it is
// expected apart from the gaps, as a range after the last frame.
TEST(Demo, LostFramesFailTheRunAndAreNamed) {
    KVRN_SKIP_UNLESS_BUILT(kServe, kHost, kBvhTool, kPlugin);
    TempDir dir("kvrn-e2e-demo");
    ASSERT_FALSE(dir.path().empty());
    const std::string clip = dir.path() + "/small.bvh";
    {
        // The block closes the file, so the whole clip is on disk before the demo reads it.
        std::ofstream out(clip);
        out << SmallClip();
    }
    DemoRun run = RunDemo({clip}, dir.path() + "/out", "--drop-every 20");
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.summary.find("missing ids:     20, 40 (2 frames); 60..60 after the last frame "
                               "received"),
              std::string::npos)
        << run.summary;
    EXPECT_NE(run.summary.find("FAILED, frames are missing"), std::string::npos) << run.summary;
}

// Every tenth of 994 frames is lost, 10 to 990, so 99 are missing and 895 arrive. The run still
// ends with 0 because the retrieval fills them.
TEST(Demo, LossModeReportsTheLostIdsAndRetrievesACompleteTake) {
    KVRN_SKIP_UNLESS_BUILT(kServe, kHost, kBvhTool, kPlugin);
    TempDir dir("kvrn-e2e-demo");
    ASSERT_FALSE(dir.path().empty());
    DemoRun run = RunDemo({"--loss", "10"}, dir.path() + "/out");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const char* line :
         {"frames streamed: 994 played by kvrn-serve, 99 of them left out of the stream",
          "frames received: 895 stored by the device while recording",
          "live take:       take: 895 of 994 frames, ids 1..994, 99 missing (10, 20, 30",
          "live missing:    10, 20, 30, 40, 50, 60, 70, 80, 90, 100, ... (99 frames)",
          "retrieval:       994 frames replayed by kvrn-serve",
          "frames keyed:    994, frame ids 1..994", "missing ids:     none",
          "report:          take: 994 frames, ids 1..994, complete, 99 filled by retrieval",
          "result:          ok, the retrieval filled every lost frame"}) {
        EXPECT_NE(run.summary.find(line), std::string::npos) << line << "\n" << run.summary;
    }
    // The report of the take before retrieval; each lost frame is a range whose first and last id
    // are equal.
    std::string report = kvrntest::ReadText(dir.path() + "/out/live-report.json");
    EXPECT_NE(report.find("\"missing\": [[10,10],[20,20],"), std::string::npos) << report;
    EXPECT_NE(report.find("[990,990]]"), std::string::npos) << report;
}

TEST(Demo, MalformedClipIsRefusedWithItsLine) {
    KVRN_SKIP_UNLESS_BUILT(kServe, kHost, kBvhTool, kPlugin);
    TempDir dir("kvrn-e2e-demo");
    ASSERT_FALSE(dir.path().empty());
    const std::string clip = dir.path() + "/bad.bvh";
    {
        std::ofstream out(clip);
        out << "HIERARCHY\nROOT Hips\n{\n\tOFFSET 0 0\n";
    }
    DemoRun run = RunDemo({clip}, dir.path() + "/out");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("bad.bvh:5:"), std::string::npos) << run.err;
}

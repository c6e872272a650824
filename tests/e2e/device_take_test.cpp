// A take recorded by kvrn-host from kvrn-serve, both as separate processes: the
// device keys what arrived, and a retrieval brings back what the network lost.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bvh/bvh.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace {

using kvrntest::kHost;
using kvrntest::kPlugin;
using kvrntest::kServe;

const std::string& kClip = kvrntest::kSample;

// Frames f (0-based) of clip for which keep(f) holds.
bvh::Clip FramesWhere(const bvh::Clip& clip, const std::function<bool(size_t)>& keep) {
    bvh::Clip out = clip;
    out.frames.clear();
    for (size_t f = 0; f < clip.frameCount(); ++f) {
        if (keep(f)) {
            out.frames.push_back(clip.frames[f]);
        }
    }
    return out;
}

}  // namespace

TEST(DeviceTake, FramesDroppedLiveAreRestoredByARetrieval) {
    KVRN_SKIP_UNLESS_BUILT(kServe, kHost, kPlugin);
    bvh::Clip clip;
    std::string error;
    ASSERT_TRUE(bvh::ReadFile(kClip, &clip, &error)) << error;
    ASSERT_EQ(clip.frameCount(), 994u);
    const double tolerance = 1e-4 * bvh::Height(clip);
    kvrntest::TempDir dir("kvrn-take-e2e");
    ASSERT_FALSE(dir.path().empty());

    // Off line until the host records, so that the take starts at frame 1.
    kvrntest::ServeProcess serve;
    ASSERT_TRUE(serve.start({kClip, "--offline", "--rate", "1000", "--drop-every", "10"}));
    const std::string port = std::to_string(serve.port);

    const std::string live = dir.file("live.bvh");
    const std::string report = dir.file("live.json");
    const std::string retrieved = dir.file("retrieved.bvh");
    const std::string script = "set server 127.0.0.1:" + port +
                               "; start; wait characters 1 10; create 0; record start;"
                               " wait samples 895 30; record stop; report " +
                               report + "; export-bvh " + live +
                               " MT1:Hips; retrieve; wait retrieval 30; export-bvh " + retrieved +
                               " MT1:Hips; quit";
    kvrntest::Process host;
    ASSERT_TRUE(host.start(
        kHost, {"--plugin", kPlugin, "--config-dir", dir.file("config"), "-c", script}, {}, &error))
        << error;
    ASSERT_TRUE(host.waitForStderr("num_nodes_recording=", 20000)) << host.stderrText();
    ASSERT_TRUE(serve.process.writeStdin("online\n"));
    ASSERT_TRUE(host.wait(60000)) << host.stderrText();
    ASSERT_EQ(host.exitCode(), 0) << host.stderrText();
    EXPECT_TRUE(serve.process.waitForLineContaining("retrieve: done, 994 frames", 5000));

    // The live report names exactly the ids the server left out.
    const std::string json = kvrntest::ReadText(report);
    std::string dropped;
    for (int id = 10; id <= 994; id += 10) {
        dropped += (dropped.empty() ? "[" : ",") +
                   ("[" + std::to_string(id) + "," + std::to_string(id) + "]");
    }
    EXPECT_EQ(kvrntest::TakeReportField(json, "missing"), dropped + "]") << json;
    EXPECT_EQ(kvrntest::TakeReportField(json, "missing_count"), "99");
    EXPECT_EQ(kvrntest::TakeReportField(json, "complete"), "false");
    EXPECT_EQ(kvrntest::TakeReportField(json, "first_frame_id"), "1");
    EXPECT_EQ(kvrntest::TakeReportField(json, "last_frame_id"), "994");

    // Live, on the take's grid: one frame per id, at the frame period the keys
    // give, lost frames interpolated in place; the frames that arrived match.
    bvh::Clip take;
    ASSERT_TRUE(bvh::ReadFile(live, &take, &error)) << error;
    ASSERT_EQ(take.frameCount(), 994u);
    const double period = (std::stod(kvrntest::TakeReportField(json, "key_end")) -
                           std::stod(kvrntest::TakeReportField(json, "key_start"))) /
                          (994.0 - 1.0);
    EXPECT_NEAR(take.frameTime, period, 1e-6 * period);
    // The server streamed at 1000 Hz; the device measured it from arrival times.
    EXPECT_GT(take.frameTime, 0.5e-3);
    EXPECT_LT(take.frameTime, 2e-3);
    auto arrivedFrame = [](size_t f) { return (f + 1) % 10 != 0; };
    bvh::Comparison c = bvh::CompareWorldPositions(FramesWhere(clip, arrivedFrame),
                                                   FramesWhere(take, arrivedFrame));
    EXPECT_EQ(c.comparedFrames, 895u);
    EXPECT_TRUE(c.unmatched.empty());
    EXPECT_LE(c.maxError, tolerance) << c.maxJoint << " at frame " << c.maxFrame;

    // After the retrieval: all 994.
    ASSERT_TRUE(bvh::ReadFile(retrieved, &take, &error)) << error;
    c = bvh::CompareWorldPositions(clip, take);
    EXPECT_EQ(c.candidateFrames, 994u);
    EXPECT_EQ(c.comparedFrames, 994u);
    EXPECT_LE(c.maxError, tolerance) << c.maxJoint << " at frame " << c.maxFrame;
    RecordProperty("max_error", std::to_string(c.maxError));

    ASSERT_TRUE(serve.process.writeStdin("quit\n"));
    EXPECT_TRUE(serve.process.wait(5000));
}

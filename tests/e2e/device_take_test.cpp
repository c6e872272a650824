// A take recorded by kvrn-host from kvrn-serve, both as separate processes: the
// device keys what arrived, and a retrieval brings back what the network lost.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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
    const std::string retrieved = dir.file("retrieved.bvh");
    const std::string script = "set server 127.0.0.1:" + port +
                               "; start; wait characters 1 10; create 0; record start;"
                               " wait samples 895 30; record stop; export-bvh " +
                               live + " MT1:Hips; retrieve; wait retrieval 30; export-bvh " +
                               retrieved + " MT1:Hips; quit";
    kvrntest::Process host;
    ASSERT_TRUE(host.start(
        kHost, {"--plugin", kPlugin, "--config-dir", dir.file("config"), "-c", script}, {}, &error))
        << error;
    ASSERT_TRUE(host.waitForStderr("num_nodes_recording=", 20000)) << host.stderrText();
    ASSERT_TRUE(serve.process.writeStdin("online\n"));
    ASSERT_TRUE(host.wait(60000)) << host.stderrText();
    ASSERT_EQ(host.exitCode(), 0) << host.stderrText();
    EXPECT_TRUE(serve.process.waitForLineContaining("retrieve: done, 994 frames", 5000));

    // Live: every frame but the dropped ones, in order.
    bvh::Clip arrived = clip;
    arrived.frames.clear();
    for (size_t f = 0; f < clip.frameCount(); ++f) {
        if ((f + 1) % 10 != 0) {
            arrived.frames.push_back(clip.frames[f]);
        }
    }
    bvh::Clip take;
    ASSERT_TRUE(bvh::ReadFile(live, &take, &error)) << error;
    bvh::Comparison c = bvh::CompareWorldPositions(arrived, take);
    EXPECT_EQ(c.candidateFrames, arrived.frameCount());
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

// A take recorded by kvrn-host from kvrn-serve, both as separate processes: the
// device keys what arrived, and a retrieval brings back what the network lost.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bvh/bvh.h"
#include "tests/e2e/e2e_paths.h"
#include "tests/e2e/process.h"

namespace {

using kvrntest::kHost;
using kvrntest::kPlugin;
using kvrntest::kServe;

const std::string kClip = std::string(KVRN_SOURCE_DIR) + "/data/131_01.bvh";

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/kvrn-take-e2e-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path = d != nullptr ? d : "";
    }
    ~TempDir() {
        if (path.rfind("/tmp/kvrn-take-e2e-", 0) == 0) {
            std::string cmd = "rm -rf '" + path + "'";
            int rc = std::system(cmd.c_str());
            (void)rc;
        }
    }
    std::string path;
};

}  // namespace

TEST(DeviceTake, FramesDroppedLiveAreRestoredByARetrieval) {
    for (const std::string& exe : {kServe, kHost, kPlugin}) {
        if (access(exe.c_str(), R_OK) != 0) {
            GTEST_SKIP() << exe << " is not built";
        }
    }
    bvh::Clip clip;
    std::string error;
    ASSERT_TRUE(bvh::ReadFile(kClip, &clip, &error)) << error;
    ASSERT_EQ(clip.frameCount(), 994u);
    const double tolerance = 1e-4 * bvh::Height(clip);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());

    // Off line until the host records, so that the take starts at frame 1.
    kvrntest::Process serve;
    ASSERT_TRUE(serve.start(
        kServe, {kClip, "--port", "0", "--offline", "--rate", "1000", "--drop-every", "10"}, {},
        &error))
        << error;
    std::string line;
    ASSERT_TRUE(serve.waitForLineContaining("listening on port ", 5000, &line))
        << serve.stderrText();
    std::string port = line.substr(line.rfind(' ') + 1);

    const std::string live = dir.path + "/live.bvh";
    const std::string retrieved = dir.path + "/retrieved.bvh";
    const std::string script = "set server 127.0.0.1:" + port +
                               "; start; wait characters 1 10; create 0; record start;"
                               " wait samples 895 30; record stop; export-bvh " +
                               live + " MT1:Hips; retrieve; wait retrieval 30; export-bvh " +
                               retrieved + " MT1:Hips; quit";
    kvrntest::Process host;
    ASSERT_TRUE(
        host.start(kHost, {"--plugin", kPlugin, "--config-dir", dir.path + "/config", "-c", script},
                   {}, &error))
        << error;
    ASSERT_TRUE(host.waitForStderr("num_nodes_recording=", 20000)) << host.stderrText();
    ASSERT_TRUE(serve.writeStdin("online\n"));
    ASSERT_TRUE(host.wait(60000)) << host.stderrText();
    ASSERT_EQ(host.exitCode(), 0) << host.stderrText();
    EXPECT_TRUE(serve.waitForLineContaining("retrieve: done, 994 frames", 5000));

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

    ASSERT_TRUE(serve.writeStdin("quit\n"));
    EXPECT_TRUE(serve.wait(5000));
}

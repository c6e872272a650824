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

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The raw value of a top-level field of a take report (one field a line).
std::string Field(const std::string& json, const std::string& key) {
    const std::string head = "\n  \"" + key + "\": ";
    size_t at = json.find(head);
    if (at == std::string::npos) {
        return "";
    }
    at += head.size();
    std::string v = json.substr(at, json.find('\n', at) - at);
    if (!v.empty() && v.back() == ',') {
        v.pop_back();
    }
    return v;
}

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
    const std::string report = dir.path + "/live.json";
    const std::string retrieved = dir.path + "/retrieved.bvh";
    const std::string script = "set server 127.0.0.1:" + port +
                               "; start; wait characters 1 10; create 0; record start;"
                               " wait samples 895 30; record stop; report " +
                               report + "; export-bvh " + live +
                               " MT1:Hips; retrieve; wait retrieval 30; export-bvh " + retrieved +
                               " MT1:Hips; quit";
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

    // The live report names exactly the ids the server left out.
    const std::string json = ReadText(report);
    std::string dropped;
    for (int id = 10; id <= 994; id += 10) {
        dropped += (dropped.empty() ? "[" : ",") +
                   ("[" + std::to_string(id) + "," + std::to_string(id) + "]");
    }
    EXPECT_EQ(Field(json, "missing"), dropped + "]") << json;
    EXPECT_EQ(Field(json, "missing_count"), "99");
    EXPECT_EQ(Field(json, "complete"), "false");
    EXPECT_EQ(Field(json, "first_frame_id"), "1");
    EXPECT_EQ(Field(json, "last_frame_id"), "994");

    // Live, on the take's grid: one frame per id, at the frame period the keys
    // give, lost frames interpolated in place; the frames that arrived match.
    bvh::Clip take;
    ASSERT_TRUE(bvh::ReadFile(live, &take, &error)) << error;
    ASSERT_EQ(take.frameCount(), 994u);
    const double period =
        (std::stod(Field(json, "key_end")) - std::stod(Field(json, "key_start"))) / (994.0 - 1.0);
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

    ASSERT_TRUE(serve.writeStdin("quit\n"));
    EXPECT_TRUE(serve.wait(5000));
}

// The plug-in in the headless host against kvrn-serve, as separate processes:
// connecting, the skeleton it creates and drives, what the server is told
// about bindings, and the console lines on both streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bvh/bvh.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace {

using kvrntest::kHost;
using kvrntest::kServe;

const std::string& kClip = kvrntest::kSample;

struct Session {
    kvrntest::ServeProcess serve;
    kvrntest::Process host;
    kvrntest::TempDir dir{"kvrn-e2e-device"};

    bool startServer() { return serve.start({kClip, "--loop"}); }
    // Runs the host with these commands after connecting; true when it ended with 0.
    bool runHost(const std::string& commands) {
        std::string script = "set server " + serve.address() + "; start; wait characters 1 10; " +
                             commands + "; quit";
        std::string error;
        if (!host.start(kHost, {"--config-dir", dir.file("config"), "-c", script}, {}, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        int status = -1;
        if (!host.wait(60000, &status)) {
            ADD_FAILURE() << "kvrn-host did not end";
            return false;
        }
        return status == 0;
    }
};

// The "Lcl Translation" value of the first model named model in a scene dump
// (compact JSON, one model per line).
bool ModelTranslation(const std::string& json, const std::string& model, double (&v)[3]) {
    size_t at = json.find("{\"name\":\"" + model + "\"");
    if (at == std::string::npos) {
        return false;
    }
    at = json.find("\"name\":\"Lcl Translation\"", at);
    if (at == std::string::npos) {
        return false;
    }
    at = json.find("\"value\":[", at);
    return at != std::string::npos &&
           std::sscanf(json.c_str() + at, "\"value\":[%lf,%lf,%lf", &v[0], &v[1], &v[2]) == 3;
}

}  // namespace

TEST(DeviceHost, CreatedSkeletonIsDrivenByTheServersClip) {
    KVRN_SKIP_UNLESS_BUILT(kServe, kHost);
    Session s;
    ASSERT_TRUE(s.startServer());
    const std::string dump = s.dir.file("scene.json");
    ASSERT_TRUE(
        s.runHost("create 0; wait samples 120 10; dump-scene " + dump + "; stop; sleep 0.3"))
        << s.host.stderrText();

    const std::string err = s.host.stderrText();
    const char* in_order[] = {"Connection established.\n",
                              "Received new animation data: channel_count=96\n",
                              "Bound char 0 to model MT1:Hips\n",
                              "streamingChanged: 1\n",
                              "Connection closed.\n",
                              "Handling disconnect\n"};
    size_t at = 0;
    for (const char* line : in_order) {
        size_t next = err.find(line, at);
        ASSERT_NE(next, std::string::npos) << "missing or out of order: " << line << err;
        at = next;
    }
    std::string first;
    ASSERT_TRUE(s.host.readLine(&first, 1000));
    EXPECT_EQ(first, "Timecode rate set to 29.970 (NTSC_FULL)");

    // The root model was driven to one of the clip's root positions.
    std::string json = kvrntest::ReadText(dump);
    EXPECT_NE(json.find("Brelt Device#Output/Hips Rot"), std::string::npos);
    double t[3];
    ASSERT_TRUE(ModelTranslation(json, "MT1:Hips", t));
    bvh::Clip clip;
    std::string error;
    ASSERT_TRUE(bvh::ReadFile(kClip, &clip, &error)) << error;
    double nearest = 1e9;
    for (const auto& f : clip.frames) {
        nearest = std::min(
            nearest, std::fabs(f[0] - t[0]) + std::fabs(f[1] - t[1]) + std::fabs(f[2] - t[2]));
    }
    EXPECT_LT(nearest, 1e-4);
    // The server was told about the binding.
    EXPECT_TRUE(s.serve.process.waitForLineContaining("attach Hips MT1:Hips", 5000));
}

TEST(DeviceHost, SpectatorModeKeepsBindingsFromTheServer) {
    KVRN_SKIP_UNLESS_BUILT(kServe, kHost);
    Session s;
    ASSERT_TRUE(s.startServer());
    ASSERT_TRUE(
        s.runHost("spectator on; create 0; wait samples 30 10; spectator off; create 0; "
                  "wait samples 60 10"))
        << s.host.stderrText();
    ASSERT_TRUE(s.serve.process.waitForLineContaining("attach Hips MT2:Hips", 5000));
    for (const std::string& line : s.serve.process.lines()) {
        EXPECT_EQ(line.find("MT1:Hips"), std::string::npos) << line;
    }
}

// Live fidelity against the real streaming server, kvrn-serve, as its own
// process: whatever frame is newest after each input/output pass drives the
// created skeleton onto the clip's world positions for that frame id.
#include <fbsdk/host.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "bvh/bvh.h"
#include "device/device_test_harness.h"

using namespace HostSDK;

using namespace devtest;

namespace {

// kvrn-serve as a child process with its standard output on a pipe.
class ServeProcess {
  public:
    bool start(const std::vector<std::string>& args, std::string* error) {
        int out[2];
        if (pipe(out) != 0) {
            *error = "pipe failed";
            return false;
        }
        _pid = fork();
        if (_pid < 0) {
            *error = "fork failed";
            return false;
        }
        if (_pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (const std::string& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        _out = fdopen(out[0], "r");
        return _out != nullptr;
    }
    // The port of the first line "listening on port N", or -1.
    int port() {
        char line[256];
        if (_out == nullptr || std::fgets(line, sizeof line, _out) == nullptr) {
            return -1;
        }
        int port = -1;
        return std::sscanf(line, "listening on port %d", &port) == 1 ? port : -1;
    }
    ~ServeProcess() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            int status = 0;
            waitpid(_pid, &status, 0);
        }
        if (_out != nullptr) {
            std::fclose(_out);
        }
    }

  private:
    pid_t _pid = -1;
    FILE* _out = nullptr;
};

}  // namespace

TEST(LiveFidelityServe, CreatedSkeletonFollowsKvrnServe) {
    const std::string serve = std::string(KVRN_BIN_DIR) + "/kvrn-serve";
    if (access(serve.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "kvrn-serve is not built";
    }
    const std::string clip_path = std::string(KVRN_SOURCE_DIR) + "/data/131_01.bvh";
    bvh::Clip clip;
    std::string error;
    ASSERT_TRUE(bvh::ReadFile(clip_path, &clip, &error)) << error;
    const double tolerance = 1e-4 * bvh::Height(clip);

    ServeProcess server;
    ASSERT_TRUE(server.start({serve, clip_path, "--port", "0", "--loop", "--rate", "120"}, &error))
        << error;
    int port = server.port();
    ASSERT_GT(port, 0);

    DeviceHarness h;
    KVRNDevice* dev = h.create();
    ASSERT_NE(dev, nullptr);
    dev->setServerAddr(("127.0.0.1:" + std::to_string(port)).c_str());
    ASSERT_TRUE(h.operation(kOpStart));
    auto pass = [&] {
        h.ioPass();
        h.uiIdle();
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            pass();
            return dev->_joint_infos.size() == clip.joints.size() && dev->_dummy_node != nullptr;
        },
        10000));
    dev->createCharModel(0);
    std::vector<FBModel*> models;
    for (const bvh::Joint& j : clip.joints) {
        models.push_back(FBHostFindModel(("MT1:" + j.name).c_str()));
        ASSERT_NE(models.back(), nullptr) << j.name;
    }

    int compared = 0, last = 0;
    double worst = 0;
    std::string worst_at;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (compared < 240 && std::chrono::steady_clock::now() < deadline) {
        pass();
        if (dev->_frame_id == last || dev->_frame_id <= 0) {
            continue;
        }
        last = dev->_frame_id;
        h.evaluate();
        size_t f = static_cast<size_t>(last - 1) % clip.frameCount();
        std::vector<bvh::Vec3> expected = bvh::WorldPositions(clip, f);
        for (size_t j = 0; j < models.size(); ++j) {
            FBVector3d p = FBHostWorldPosition(models[j]);
            double e =
                std::sqrt(std::pow(p[0] - expected[j].x, 2) + std::pow(p[1] - expected[j].y, 2) +
                          std::pow(p[2] - expected[j].z, 2));
            if (e > worst) {
                worst = e;
                worst_at = clip.joints[j].name + " at frame id " + std::to_string(last);
            }
        }
        ++compared;
    }
    EXPECT_GE(compared, 60);
    EXPECT_LE(worst, tolerance) << worst_at;
    h.operation(kOpStop);
}

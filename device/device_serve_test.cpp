// Live fidelity against the real streaming server, kvrn-serve, as its own
// process: whatever frame is newest after each input/output pass drives the
// created skeleton onto the clip's world positions for that frame id.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "bvh/bvh.h"
#include "device/device_test_harness.h"
#include "testing/programs.h"

using namespace HostSDK;

using namespace devtest;

// Starts the server program on a looping clip at 120 frames per second, connects a device to it
// and compares the created skeleton with the clip for whichever frame is newest. The server runs
// at its own pace, so frames may be skipped; the frame id read from the device tells which clip
// frame to expect. The joint table must have arrived before the skeleton is created.
TEST(LiveFidelityServe, CreatedSkeletonFollowsKvrnServe) {
    KVRN_SKIP_UNLESS_BUILT(kvrntest::kServe);
    const std::string& clip_path = kvrntest::kSample;
    bvh::Clip clip;
    std::string error;
    ASSERT_TRUE(bvh::ReadFile(clip_path, &clip, &error)) << error;
    const double tolerance = 1e-4 * bvh::Height(clip);

    kvrntest::ServeProcess server;
    ASSERT_TRUE(server.start({clip_path, "--loop", "--rate", "120"}));
    int port = server.port;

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
            // Waits for the table and also for the "dummy" output node, so that the nodes exist
            // before models are bound.
            return dev->TEST_jointCount() == clip.joints.size() &&
                   OutputNode(dev, "dummy") != nullptr;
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
        // Nothing to compare when no frame has arrived yet or the newest one was already checked.
        if (dev->TEST_frameId() == last || dev->TEST_frameId() <= 0) {
            continue;
        }
        last = dev->TEST_frameId();
        h.evaluate();
        // Ids start at 1 and keep counting when the clip loops: with 500 frames, id 500 is frame
        // 499 and id 501 is frame 0 again.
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
    // Without this, a run that received hardly any frames would pass on the error check alone.
    EXPECT_GE(compared, 60);
    EXPECT_LE(worst, tolerance) << worst_at;
    h.operation(kOpStop);
}

// The device under the host's threads: the bounded wait of the input/output
// pass, and a long run of all three threads with the scene being rebuilt.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "apps/server/clip_description.h"
#include "bvh/bvh.h"
#include "device/device_test_harness.h"

using namespace HostSDK;

using namespace devtest;
using KC = KVRNClass;

TEST(DeviceThreads, InputOutputPassGivesUpWhileTheLockIsHeld) {
    DeviceHarness h;
    KVRNClass::AnimationData d;
    d.channel_count = 1;
    d.joints.push_back(Joint("Hips", "", {Channel(2, KC::XAxis, 0)}));
    h.server.description = d;
    KVRNDevice* dev = h.create();
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.sendFrame(1, {10}));
    h.server.sendFrame(2, {20}, KC::Timecode());

    dev->lock("DeviceThreads::holder", false);
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration took{};
    std::thread io([&] {
        auto start = std::chrono::steady_clock::now();
        h.ioPass();
        took = std::chrono::steady_clock::now() - start;
        done = true;
    });
    // The pass must come back on its own while the lock is still held.
    bool returned = WaitFor([&] { return done.load(); }, 10000);
    EXPECT_EQ(dev->TEST_state().lock_owner, "DeviceThreads::holder");
    int frame_while_held = dev->TEST_frameId();
    dev->unlock(false);
    io.join();
    ASSERT_TRUE(returned);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 95);
    EXPECT_EQ(frame_while_held, 1);
    // Once the lock is free the next pass reads the frame.
    ASSERT_TRUE(h.pumpUntil([&] { return dev->TEST_frameId() == 2; }));
}

TEST(DeviceThreads, HostThreadsDriveTheDeviceWhileTheSceneChanges) {
    bvh::Clip clip;
    std::string error;
    ASSERT_TRUE(bvh::ReadFile(std::string(KVRN_SOURCE_DIR) + "/data/131_01.bvh", &clip, &error))
        << error;
    DeviceHarness h;
    KC::AnimationData one = kvrnserve::DescriptionFor(kvrnserve::ReplicateSkeleton(clip, 1, true));
    KC::AnimationData two = kvrnserve::DescriptionFor(kvrnserve::ReplicateSkeleton(clip, 2, true));
    h.server.description = one;
    KVRNDevice* dev = h.create();
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(h.connect());
    dev->uiLock("DeviceThreads::create", false);
    dev->createCharModel(0);
    dev->uiUnlock();

    const long long samples_before = dev->GetSamplesReceived();
    const long long io_before = h.ioPassCount();
    const long long eval_before = h.evaluationCount();
    // The host runs the input/output and evaluation threads; this thread is the
    // UI thread and the server.
    h.startThreads();
    auto start = std::chrono::steady_clock::now();
    int frame = 1;
    int round = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        h.server.pump();
        bvh::ConstFrameRef values = clip.frames[static_cast<size_t>(frame) % clip.frameCount()];
        std::vector<float> f(values.begin(), values.end());
        if (h.server.description.channel_count == two.channel_count) {
            f.insert(f.end(), values.begin(), values.end());
        }
        h.server.sendFrame(frame++, f, KC::Timecode());
        h.uiIdle();
        ++round;
        if (round % 60 == 0) {
            // Rebuild the scene on the UI thread while the passes run.
            dev->uiLock("DeviceThreads::rebind", false);
            int k = (round / 60) % 2;
            BtDArray<CharInfo> chars;
            dev->getCharInfos(&chars);
            if (chars.count() > k) {
                if ((round / 60) % 3 == 0) {
                    dev->createCharModel(k);
                } else {
                    dev->detachCharModel(k);
                }
            }
            dev->setWorldScale((round / 60) % 2 ? 1.0f : 0.5f);
            dev->uiUnlock();
        }
        if (round % 150 == 0) {
            h.server.description =
                h.server.description.channel_count == one.channel_count ? two : one;
            h.server.updateAnimationData();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    h.stopThreads();
    EXPECT_GT(dev->GetSamplesReceived(), samples_before);
    EXPECT_GT(h.ioPassCount() - io_before, 100);
    EXPECT_GT(h.evaluationCount() - eval_before, 100);
    EXPECT_EQ(dev->TEST_state().lock_owner, "");
}

// The connection lost again and again while the host's threads run: each time
// the input/output thread reconnects by itself, the UI thread reads the health
// properties and the status line, and nothing races.
TEST(DeviceThreads, ReconnectionWhileTheHostsThreadsRun) {
    DeviceHarness h;
    KC::AnimationData d;
    d.channel_count = 1;
    d.joints.push_back(Joint("Hips", "", {Channel(2, KC::XAxis, 0)}));
    h.server.description = d;
    KVRNDevice* dev = h.create();
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(h.connect());
    h.startThreads();
    int frame = 1;
    int losses = 0;
    auto start = std::chrono::steady_clock::now();
    while (losses < 4 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        h.server.pump();
        h.server.sendFrame(frame, {static_cast<float>(frame)}, KC::Timecode());
        ++frame;
        h.uiIdle();
        FBProperty* state = dev->PropertyList.Find("Connection State");
        ASSERT_NE(state, nullptr);
        // Every 50 frames streamed, the server drops the device.
        if (state->AsString() == "streaming" && frame % 50 == 0) {
            h.server.dropClients();
            ++losses;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    ASSERT_TRUE(WaitFor(
        [&] {
            h.server.pump();
            h.server.sendFrame(frame++, {0}, KC::Timecode());
            h.uiIdle();
            FBProperty* state = dev->PropertyList.Find("Connection State");
            FBProperty* lost = dev->PropertyList.Find("Connections Lost");
            int n = 0;
            if (lost != nullptr) {
                lost->GetData(&n, sizeof n);
            }
            // The last drop may not have been noticed yet.
            return state != nullptr && state->AsString() == "streaming" && n == 4;
        },
        10000));
    h.stopThreads();
    EXPECT_EQ(losses, 4);
    dev->lock("DeviceThreads::check", false);
    EXPECT_EQ(dev->TEST_health().connectionsLost(), 4);
    EXPECT_EQ(dev->statusLine().rfind("streaming ", 0), 0u);
    dev->unlock(false);
}

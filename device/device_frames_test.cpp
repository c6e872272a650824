// Live frames: channel values to joint values, continuity, world scale, the
// evaluation, and the timecode outputs.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include "device/device_test_harness.h"

using namespace HostSDK;

using namespace devtest;
using KC = KVRNClass;

namespace {

// Feeds numbered frames of raw channel values through a connected device and checks the joint
// values and node outputs that result. The fixture leaves the connection to serve(), so each test
// picks its skeleton before the device is created. While streaming, a received frame updates the
// joint table; evaluate() then applies the newest frame and writes the output nodes. Tests
// therefore read the joint table after sendFrame and the nodes only after an evaluation.
class FramesTest : public testing::Test {
  protected:
    void serve(const KC::AnimationData& description) {
        h.server.description = description;
        dev = h.create();
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(h.connect());
    }
    DeviceHarness h;
    KVRNDevice* dev = nullptr;
};

// Hips (translation and X rotation) with a child Spine 100 up that only rotates about X.
KC::AnimationData HipsSpine() {
    KC::AnimationData d;
    d.channel_count = 4;
    // The last Channel argument is the index into the frame's values, so a frame reads {Hips X
    // translation, Hips Y translation, Hips X rotation, Spine X rotation}.
    d.joints.push_back(
        Joint("Hips", "",
              {Channel(1, KC::XAxis, 0), Channel(1, KC::YAxis, 1), Channel(2, KC::XAxis, 2)}));
    d.joints.push_back(Joint("Spine", "Hips", {Channel(2, KC::XAxis, 3)}, {0, 100, 0}));
    return d;
}

}  // namespace

TEST_F(FramesTest, EulerAnglesStayContinuousUntilCleared) {
    serve(HipsSpine());
    ASSERT_TRUE(h.sendFrame(1, {0, 0, 0, 170}));
    EXPECT_NEAR(dev->TEST_jointInfos()[1].rotation[0], 170, 1e-3);
    // 190 degrees is the same turn as -170, but the value nearest to the previous 170 is kept, so
    // the curve does not jump.
    ASSERT_TRUE(h.sendFrame(2, {0, 0, 0, 190}));
    EXPECT_NEAR(dev->TEST_jointInfos()[1].rotation[0], 190, 1e-3);
    // Applying the same frame again (the evaluation does) changes nothing.
    h.evaluate();
    EXPECT_NEAR(dev->TEST_jointInfos()[1].rotation[0], 190, 1e-3);

    dev->lock("test", false);
    dev->TEST_clearRotationValues();
    dev->unlock(false);
    // With the history cleared there is no earlier angle to stay close to, so 370 comes out as 370
    // - 360 = 10.
    ASSERT_TRUE(h.sendFrame(3, {0, 0, 0, 370}));
    EXPECT_NEAR(dev->TEST_jointInfos()[1].rotation[0], 10, 1e-3);
}

TEST_F(FramesTest, WorldScaleAppliesToTranslationsLast) {
    serve(HipsSpine());
    struct Case {
        float scale;
        double hips_x, spine_y;
    } cases[] = {{0.01f, 0.05, 1.0}, {2.0f, 10, 200}, {1.0f, 5, 100}};
    // Hips streams 5 and Spine rests at 100, so a scale of 0.01 gives 0.05 and 1. The scale thus
    // reaches streamed translations and rest offsets alike.
    int id = 1;
    for (const Case& c : cases) {
        dev->setWorldScale(c.scale);
        ASSERT_TRUE(h.sendFrame(id++, {5, 0, 0, 0}));
        EXPECT_NEAR(dev->TEST_jointInfos()[0].translation[0], c.hips_x, 1e-5) << c.scale;
        EXPECT_NEAR(dev->TEST_jointInfos()[1].translation[1], c.spine_y, 1e-4) << c.scale;
        EXPECT_NEAR(dev->TEST_jointInfos()[1].translation[0], 0, 1e-6);
    }
}

TEST_F(FramesTest, ARotationOnlyJointCarriesItsRestOffsetThroughTheParentsPostRotation) {
    serve(HipsSpine());
    FBModel* hips = new FBModelRoot("Char:Hips");
    FBModel* spine = new FBModelSkeleton("Char:Spine");
    hips->Children.Add(spine);
    // A quarter turn about Z carries the Spine's offset (0, 100, 0) to (-100, 0, 0), the
    // translation expected below.
    hips->PostRotation = FBVector3d(0, 0, 90);
    FBHostSelectModel(hips);
    dev->attachCharModel(0);
    ASSERT_EQ(dev->TEST_jointInfos()[1].model, spine);
    ASSERT_TRUE(h.sendFrame(1, {0, 0, 0, 0}));
    EXPECT_NEAR(dev->TEST_jointInfos()[1].translation[0], -100, 1e-4);
    EXPECT_NEAR(dev->TEST_jointInfos()[1].translation[1], 0, 1e-4);
}

TEST_F(FramesTest, FramesWhileNotStreamingAreKeptButNotApplied) {
    serve(HipsSpine());
    ASSERT_TRUE(h.sendFrame(1, {0, 0, 10, 0}));
    ASSERT_TRUE(dev->TEST_client()->endStreaming());
    ASSERT_TRUE(h.pumpUntil([&] { return !dev->TEST_client()->isStreaming(); }));
    KVRNServer::ClientData* client = h.server.firstClient();
    ASSERT_NE(client, nullptr);
    // Sent straight through the client's connection, so the frame reaches a device that has
    // stopped streaming.
    ASSERT_TRUE(client->connection.sendFramePacket(2, {0, 0, 30, 0}, KC::Timecode()));
    ASSERT_TRUE(h.pumpUntil([&] { return dev->TEST_frameId() == 2; }));
    // The new id has been recorded, but the joint still shows the 10 degrees of frame 1.
    EXPECT_NEAR(dev->TEST_jointInfos()[0].rotation[0], 10, 1e-4);
    ASSERT_NE(dev->TEST_recentFrameIds()[0], 0);
    ASSERT_NE(dev->TEST_recentFrameIds()[1], 0);
    // Recent ids are listed newest first, and an unused slot holds 0.
    EXPECT_EQ(dev->TEST_recentFrameIds()[0], 2);
    EXPECT_EQ(dev->TEST_recentFrameIds()[1], 1);
    EXPECT_EQ(dev->TEST_recentFrameIds()[2], 0);
    EXPECT_TRUE(dev->TEST_storedFrameIds().empty());
    // The evaluation shows the newest frame.
    h.evaluate();
    EXPECT_NEAR(dev->TEST_jointInfos()[0].rotation[0], 30, 1e-4);
    double written[3];
    ASSERT_TRUE(dev->TEST_jointInfos()[0].rot_node->ReadLastData(written));
    EXPECT_NEAR(written[0], 30, 1e-4);
}

TEST_F(FramesTest, EvaluationWritesEveryJointAndTheTimecodeOutputs) {
    serve(HipsSpine());
    double v[3];
    // Evaluating before the first frame must still write the outputs, with zeros.
    h.evaluate();
    ASSERT_TRUE(OutputNode(dev, "Frame")->ReadLastData(v));
    EXPECT_EQ(v[0], 0);
    ASSERT_TRUE(OutputNode(dev, "Timecode")->ReadLastData(v));
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 0);

    KC::Timecode tc;
    tc.hours = 1;
    tc.minutes = 2;
    tc.seconds = 3;
    tc.frames = 4;
    ASSERT_TRUE(h.sendFrame(77, {1, 2, 45, -30}, tc));
    h.evaluate();
    ASSERT_TRUE(OutputNode(dev, "Frame")->ReadLastData(v));
    EXPECT_EQ(v[0], 77);
    ASSERT_TRUE(OutputNode(dev, "TCHour")->ReadLastData(v));
    EXPECT_EQ(v[0], 1);
    ASSERT_TRUE(OutputNode(dev, "TCMinute")->ReadLastData(v));
    EXPECT_EQ(v[0], 2);
    ASSERT_TRUE(OutputNode(dev, "TCSecond")->ReadLastData(v));
    EXPECT_EQ(v[0], 3);
    ASSERT_TRUE(OutputNode(dev, "TCFrame")->ReadLastData(v));
    EXPECT_EQ(v[0], 4);
    ASSERT_TRUE(OutputNode(dev, "Timecode")->ReadLastData(v));
    // The Timecode output packs three numbers: whole seconds, 1 * 3600 + 2 * 60 + 3 = 3723, then
    // the frame within the second, then the rate.
    EXPECT_EQ(v[0], 3723);
    EXPECT_EQ(v[1], 4);
    EXPECT_EQ(v[2], KVRNDevice::TCRate());
    ASSERT_TRUE(dev->TEST_jointInfos()[0].trans_node->ReadLastData(v));
    EXPECT_NEAR(v[0], 1, 1e-6);
    EXPECT_NEAR(v[1], 2, 1e-6);
    ASSERT_TRUE(dev->TEST_jointInfos()[1].rot_node->ReadLastData(v));
    EXPECT_NEAR(v[0], -30, 1e-4);
    // The reference time says which system time the current timecode was seen at.
    FBReferenceTime times;
    FBTime reference, system;
    ASSERT_TRUE(times.GetTime(dev->TEST_state().reference_time_index, &reference, &system));
    FBTimeCode expected(static_cast<float>(KVRNDevice::TCRate()));
    // The expected time is rebuilt from the same four fields at the device's own rate, so it can
    // be compared exactly with the stored reference time.
    expected.SetTimeCode(1, 2, 3, 4.0f);
    EXPECT_EQ(reference, expected.GetTime());
}

// Adaptive sampling: evaluations advance a frame position at the measured
// source rate and show the nearest recent frame or a blend of two.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "device/device_test_harness.h"
#include "testing/stderr_capture.h"

using namespace HostSDK;

using namespace devtest;

namespace {

// One joint: translation X at channel 0, rotation X at channel 1, rotation Y at
// channel 2.
KVRNClass::AnimationData OneJoint() {
    KVRNClass::AnimationData d;
    d.channel_count = 3;
    d.joints.push_back(Joint("J", "",
                             {Channel(1, KVRNClass::XAxis, 0), Channel(2, KVRNClass::XAxis, 1),
                              Channel(3, KVRNClass::YAxis, 2)}));
    return d;
}

// Frame id k: X = k, rotation X = 10 * (k - 100) degrees.
std::vector<float> ValuesOf(int id) {
    return {static_cast<float>(id), 10.0f * static_cast<float>(id - 100), 7.0f};
}

FBTime Seconds(double s) {
    FBTime t;
    t.SetSecondDouble(s);
    return t;
}

class Adaptive : public testing::Test {
  protected:
    void SetUp() override {
        h.server.description = OneJoint();
        dev = h.create();
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(h.connect());
        ASSERT_EQ(dev->TEST_jointCount(), 1u);
        dev->setAdaptiveSampling(true);
    }

    // Fills the ring, newest first: ids[i] read at times[i].
    void ring(const std::vector<int>& ids, const std::vector<double>& times) {
        std::vector<StoredFrame> frames;
        for (size_t i = 0; i < ids.size(); ++i) {
            frames.push_back(
                StoredFrame{ids[i], KVRNClass::Timecode{}, ValuesOf(ids[i]), Seconds(times[i])});
        }
        dev->TEST_setRecentFrames(frames);
    }

    // One evaluation at local time t; the device's messages.
    std::string evaluate(double t, bool stop = false) {
        FBEvaluateInfo info(Seconds(t), Seconds(t), stop, 1);
        kvrntest::StderrCapture capture;
        dev->AnimationNodeNotify(nullptr, &info);
        return capture.finish();
    }

    void from(double frame, double time) { dev->TEST_setLastEvaluation(time, frame); }

    DeviceHarness h;
    KVRNDevice* dev = nullptr;
};

const std::vector<int> kIds = {104, 103, 102, 101, 100};
const std::vector<double> kTimes = {1.04, 1.03, 1.02, 1.01, 1.00};

}  // namespace

TEST_F(Adaptive, RateFromFiveFramesAndABlendOfTheBracketingPair) {
    ring(kIds, kTimes);
    from(101, 2.000);
    std::string err = evaluate(2.012);
    EXPECT_NE(err.find(" source frame rate = 100"), std::string::npos) << err;
    EXPECT_NE(err.find("  interpolating between frame 102 and 103 at 0.2"), std::string::npos)
        << err;
    EXPECT_NEAR(dev->TEST_state().last_eval_frame, 102.2, 1e-6);
    EXPECT_EQ(dev->TEST_state().last_eval_time, Seconds(2.012).GetSecondDouble());
    EXPECT_NEAR(dev->TEST_jointInfos()[0].translation[0], 102.2, 1e-4);
    EXPECT_NEAR(dev->TEST_jointInfos()[0].rotation[0], 22.0, 1e-3);
    // The next evaluation starts from 102.2.
    err = evaluate(2.012 + 0.005);
    EXPECT_NEAR(dev->TEST_state().last_eval_frame, 102.7, 1e-6);
    EXPECT_NE(err.find("  interpolating between frame 102 and 103 at 0.7"), std::string::npos)
        << err;
}

TEST_F(Adaptive, OnEqualDistancesTheNewerFrameIsNearest) {
    // Ids that do not increase (a restarted server): 103 newest, then 100, 102.
    ring({103, 100, 102, 103}, {1.3, 1.2, 1.1, 1.0});
    from(102.5, 3.0);
    std::string err = evaluate(3.0);
    // 103 (entry 0) wins the tie with 102 and brackets with its older
    // neighbour 100; had 102 won, no pair would exist.
    EXPECT_NE(err.find("  interpolating between frame 100 and 103 at 0.8333"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("source frame rate"), std::string::npos) << err;
}

TEST_F(Adaptive, PastTheNewestFrameSnapsBackToIt) {
    ring(kIds, kTimes);
    from(104, 2.0);
    std::string err = evaluate(2.1);
    EXPECT_EQ(err.find("interpolating"), std::string::npos) << err;
    EXPECT_NE(err.find("  using frame 104 at 126/60s\n"), std::string::npos) << err;
    EXPECT_EQ(dev->TEST_state().last_eval_frame, 104);
    EXPECT_NEAR(dev->TEST_jointInfos()[0].translation[0], 104, 1e-6);
}

TEST_F(Adaptive, OneFrameUsesSixtyAndTakesItsId) {
    ring({500}, {4.0});
    from(0, 0);
    std::string err = evaluate(1.0);
    EXPECT_EQ(err.find("source frame rate"), std::string::npos) << err;
    EXPECT_NE(err.find("  using frame 500 at 60/60s\n"), std::string::npos) << err;
    EXPECT_EQ(dev->TEST_state().last_eval_frame, 500);
}

TEST_F(Adaptive, StoppedOrSwitchedOffShowsTheNewestAndKeepsThePosition) {
    ring(kIds, kTimes);
    from(101, 2.0);
    std::string err = evaluate(2.012, true);
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(dev->TEST_state().last_eval_frame, 101);
    EXPECT_EQ(dev->TEST_state().last_eval_time, 2.0);
    EXPECT_NEAR(dev->TEST_jointInfos()[0].translation[0], 104, 1e-6);

    dev->setAdaptiveSampling(false);
    ring({101, 100}, {1.01, 1.0});
    evaluate(2.5);
    EXPECT_EQ(dev->TEST_state().last_eval_frame, 101);
    EXPECT_NEAR(dev->TEST_jointInfos()[0].translation[0], 101, 1e-6);
}

TEST_F(Adaptive, BlendTakesTheShortArcAndZeroesUnknownChannels) {
    struct Case {
        float rot_a, rot_b, w, expected;
    } cases[] = {
        {0, 90, 0.5f, 45},     {0, 90, 0, 0},
        {0, 90, 1, 90},        {170, -170, 0.5f, 180},  // through 180, not through 0
        {-30, 30, 0.25f, -15},
    };
    // The wire carries only translations and rotations; a channel of another
    // type can only come from a description made in process.
    KVRNClass::AnimationData description = dev->TEST_description();
    description.joints[0].transforms[2].type = 3;
    for (const Case& c : cases) {
        std::vector<float> a = {0, c.rot_a, 7}, b = {10, c.rot_b, 7};
        std::vector<float> r = InterpolateFrameValues(description, a, b, c.w);
        ASSERT_EQ(r.size(), 3u);
        EXPECT_NEAR(r[0], 10 * c.w, 1e-5);
        double diff = std::remainder(static_cast<double>(r[1]) - c.expected, 360.0);
        EXPECT_NEAR(diff, 0, 1e-3) << c.rot_a << " " << c.rot_b << " " << c.w << " -> " << r[1];
        EXPECT_EQ(r[2], 0.0f);
    }
}

TEST_F(Adaptive, JointValuesGoBackIntoTheirChannels) {
    KVRNClass::JointData j =
        Joint("K", "",
              {Channel(1, KVRNClass::ZAxis, 1), Channel(2, KVRNClass::YAxis, 3),
               Channel(4, KVRNClass::XAxis, 0)});
    std::vector<float> values = {9, 9, 9, 9, 9};
    const float t[3] = {1, 2, 3};
    const float angles[3] = {0.1f, 3.1415926536f / 2, 0.3f};
    SetJointValues(t, angles, j, &values);
    EXPECT_EQ(values[0], 0.0f);
    EXPECT_EQ(values[1], 3.0f);
    EXPECT_EQ(values[2], 9.0f);
    EXPECT_NEAR(values[3], 90.0f, 1e-4);
    EXPECT_EQ(values[4], 9.0f);
}

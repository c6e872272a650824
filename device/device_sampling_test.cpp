// The sampling period following the stream's rate, its setting, and the host's
// evaluations showing the newest frame that had arrived when they began.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "device/device_test_harness.h"

using namespace HostSDK;

using namespace devtest;
using KC = KVRNClass;
using Clock = std::chrono::steady_clock;

namespace {

// One root joint whose X translation is channel 0.
KC::AnimationData OneJoint() {
    KC::AnimationData d;
    d.channel_count = 1;
    d.joints.push_back(Joint("MT1_Hips", "", {Channel(1, KC::XAxis, 0)}));
    return d;
}

double Period(KVRNDevice* d) {
    FBTime t = d->SamplingPeriod;
    return t.GetSecondDouble();
}

class SamplingTest : public testing::Test {
  protected:
    void open() {
        h.server.description = OneJoint();
        dev = h.create();
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(h.connect());
        ASSERT_TRUE(h.sendFrame(next_id++, {0}));
    }
    // Streams frames, `per_step` at a time every `step` (zero: as fast as the
    // loop runs), with the host's passes in between, until pred holds or
    // seconds have passed. Returns pred; *rate gets the rate actually sent.
    bool streamUntil(double step, int per_step, double seconds, const std::function<bool()>& pred,
                     double* rate = nullptr) {
        const auto start = Clock::now();
        auto next = start;
        long sent = 0;
        bool ok = WaitFor(
            [&] {
                while (Clock::now() >= next) {
                    for (int i = 0; i < per_step; ++i, ++sent) {
                        h.server.sendFrame(next_id++, {0}, KC::Timecode());
                    }
                    next += std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(step));
                    if (step == 0) {
                        break;
                    }
                }
                h.server.pump();
                h.ioPass();
                return pred();
            },
            static_cast<int>(seconds * 1000));
        if (rate != nullptr) {
            *rate = sent / std::chrono::duration<double>(Clock::now() - start).count();
        }
        return ok;
    }

    DeviceHarness h;
    KVRNDevice* dev = nullptr;
    int next_id = 1;
};

TEST_F(SamplingTest, OnByDefaultAndKeptInTheConfiguration) {
    open();
    EXPECT_TRUE(dev->samplingFollowsStream());
    EXPECT_DOUBLE_EQ(Period(dev), 1.0 / 60);
    dev->setSamplingFollowsStream(false);
    EXPECT_EQ(h.configValue("SamplingFollowsStream"), "0");
    h.destroy();
    dev = h.create();
    ASSERT_NE(dev, nullptr);
    EXPECT_FALSE(dev->samplingFollowsStream());
    dev->setSamplingFollowsStream(true);
    EXPECT_EQ(h.configValue("SamplingFollowsStream"), "1");
}

// The measured rate becomes the period, held within 1/1000 s and 1/30 s.
TEST_F(SamplingTest, ThePeriodFollowsTheMeasuredRateWithinItsLimits) {
    struct Case {
        const char* what;
        double step;  // seconds between batches
        int per_step;
        double low, high;  // accepted period, seconds; 0: from the rate sent
    } cases[] = {
        {"a flood is held at 1/1000 s", 0, 20, 1.0 / 1000, 1.0 / 1000},
        {"20 Hz is held at 1/30 s", 0.05, 1, 1.0 / 30, 1.0 / 30},
        {"200 Hz gives its own period", 0.005, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case on a device of its own.
        h.destroy();
        open();
        double rate = 0;
        auto within = [&] {
            double p = Period(dev);
            if (c.low > 0) {
                return p >= c.low - 1e-9 && p <= c.high + 1e-9;
            }
            return rate > 0 && std::abs(p * rate - 1) < 0.25;
        };
        // The rate for the last case is known only as it is sent; measure it
        // over the first second, then wait for the device to agree.
        streamUntil(
            c.step, c.per_step, c.low > 0 ? 3 : 1.0, [&] { return c.low > 0 && within(); }, &rate);
        EXPECT_TRUE(streamUntil(c.step, c.per_step, 3, within))
            << "period " << Period(dev) << " s, rate sent " << rate << " Hz";
    }
}

TEST_F(SamplingTest, OffOrDisconnectedTheDefaultPeriodHolds) {
    open();
    ASSERT_TRUE(streamUntil(0, 20, 3, [&] { return Period(dev) < 0.002; }));
    // Switched off: back to 1/60 s at once, and a flood does not move it.
    dev->setSamplingFollowsStream(false);
    EXPECT_DOUBLE_EQ(Period(dev), 1.0 / 60);
    EXPECT_FALSE(streamUntil(0, 20, 1.2, [&] { return Period(dev) != 1.0 / 60; }));
    // On again and following; then the server goes away.
    dev->setSamplingFollowsStream(true);
    ASSERT_TRUE(streamUntil(0, 20, 3, [&] { return Period(dev) < 0.002; }));
    h.server.dropClients();
    EXPECT_TRUE(h.pumpUntil([&] { return Period(dev) == 1.0 / 60; }));
}

// With the host's own threads, an evaluation that begins after a frame
// arrived shows that frame (or a newer one), even while the input/output
// thread runs at its slowest.
TEST_F(SamplingTest, EveryEvaluationShowsTheNewestFrameThatHadArrived) {
    open();
    dev->setSamplingFollowsStream(false);
    dev->createCharModel(0);
    h.uiIdle();
    FBModel* hips = FBHostFindModel("MT1:Hips");
    ASSERT_NE(hips, nullptr);

    struct Seen {
        Clock::time_point began;
        double x;
    };
    std::mutex m;
    std::vector<Seen> seen;
    h.host().SetEvaluationObserver([&](Clock::time_point began) {
        FBVector3d t = hips->Translation;
        std::lock_guard<std::mutex> l(m);
        seen.push_back({began, t[0]});
    });
    h.startThreads(60);
    // Frames at 45 Hz against evaluations at 60 Hz and passes at 60 Hz: the
    // phases drift through every relation in the 40 frames.
    std::vector<std::pair<Clock::time_point, int>> sent;
    auto next = Clock::now();
    for (int k = 0; k < 40; ++k) {
        next += std::chrono::microseconds(22222);
        std::this_thread::sleep_until(next);
        int id = next_id++;
        h.server.sendFrame(id, {static_cast<float>(id)}, KC::Timecode());
        sent.emplace_back(Clock::now(), id);
        h.server.pump();
    }
    const long long evals = h.evaluationCount();
    ASSERT_TRUE(WaitFor([&] { return h.evaluationCount() > evals + 2; }));
    h.stopThreads();
    h.host().SetEvaluationObserver(nullptr);

    int checked = 0;
    std::lock_guard<std::mutex> l(m);
    for (const Seen& s : seen) {
        // The newest frame whose send had returned when this evaluation began.
        int newest = 0;
        for (const auto& f : sent) {
            if (f.first <= s.began) {
                newest = f.second;
            }
        }
        if (newest == 0) {
            continue;
        }
        ++checked;
        EXPECT_GE(s.x, newest) << "an evaluation showed " << s.x << " though " << newest
                               << " had arrived before it began";
    }
    EXPECT_GT(checked, 40);
}

}  // namespace

// The take report and the keying rules it reports on: segments when ids go
// back, a take read in one pass spread at the measured rate, id spans near the
// ends of the int range. The first tests take the pure functions alone; the
// device tests drive the real plug-in through the host's operations and read
// what the host sees (the "Frame" channel's keys and the report).
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "device/device_test_harness.h"
#include "device/devicekvrn_take_report.h"
#include "testing/stderr_capture.h"

using namespace HostSDK;

using namespace devtest;

namespace {

KVRNClass::Timecode Tc(int h, int m, int s, int f) {
    return KVRNClass::Timecode{static_cast<uint8_t>(h), static_cast<uint8_t>(m),
                               static_cast<uint8_t>(s), static_cast<uint8_t>(f)};
}

std::vector<TakeFrame> Frames(const std::vector<int>& ids) {
    std::vector<TakeFrame> frames;
    for (size_t i = 0; i < ids.size(); ++i) {
        frames.push_back(TakeFrame{ids[i], KVRNClass::Timecode{}, 0.01 * static_cast<double>(i)});
    }
    return frames;
}

}  // namespace

TEST(TakeReport, SegmentsBeginWhereIdsGoBelowTheRunningSegmentsFirstId) {
    struct Case {
        std::vector<int> ids;
        std::vector<std::pair<int, int>> segments;  // min..max of each
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, {{1, 4}}},
        {{500, 501, 502, 1, 2, 3}, {{500, 502}, {1, 3}}},  // the server restarted
        {{10, 12, 11, 13}, {{10, 13}}},                    // out of order, one segment
        {{INT_MAX - 1, INT_MAX, INT_MIN, INT_MIN + 1},
         {{INT_MAX - 1, INT_MAX}, {INT_MIN, INT_MIN + 1}}},
        {{7, 3, 1}, {{7, 7}, {3, 3}, {1, 1}}},
    };
    for (const Case& c : cases) {
        std::vector<TakeSegment> s = KVRNTakeSegments(Frames(c.ids));
        ASSERT_EQ(s.size(), c.segments.size()) << c.ids[0];
        for (size_t k = 0; k < s.size(); ++k) {
            EXPECT_EQ(s[k].min_id, c.segments[k].first);
            EXPECT_EQ(s[k].max_id, c.segments[k].second);
        }
    }
}

// A server restarted while the take ran may begin its ids at or above the take's first id
// (the take began at its first frame): the new connection tells the restart from a late
// or doubled id, while a server that only lost the connection goes on above its ids.
TEST(TakeReport, ANewConnectionWhoseIdsGoBackBeginsASegment) {
    struct Case {
        std::vector<int> ids;
        std::vector<int> connections;
        size_t segments;
    };
    const Case cases[] = {
        {{1, 2, 3, 1, 2}, {0, 0, 0, 1, 1}, 2},   // restarted, ids from 1 again
        {{1, 2, 3, 3, 4}, {0, 0, 0, 1, 1}, 2},   // restarted, first new id equals the last
        {{1, 2, 3, 9, 10}, {0, 0, 0, 1, 1}, 1},  // the same server, frames missed meanwhile
        {{1, 2, 3, 2, 4}, {0, 0, 0, 0, 0}, 1},   // one connection: a late id stays
        {{1, 2, 3, 1, 2, 1}, {0, 0, 0, 1, 1, 2}, 3},
    };
    for (const Case& c : cases) {
        std::vector<TakeFrame> frames = Frames(c.ids);
        for (size_t i = 0; i < frames.size(); ++i) {
            frames[i].connection = c.connections[i];
        }
        EXPECT_EQ(KVRNTakeSegments(frames).size(), c.segments) << c.ids[3];
    }
}

TEST(TakeReport, MissingDuplicateAndLateIdsAndTheSummaryLine) {
    struct Case {
        std::vector<int> ids;
        std::string summary;
        long long missing;
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, "take: 4 frames, ids 1..4, complete", 0},
        {{1, 2, 4, 5, 9}, "take: 5 of 9 frames, ids 1..9, 4 missing (3, 6-8), retrieve to fill", 4},
        {{1, 3, 2, 3}, "take: 3 frames, ids 1..3, complete, 1 duplicate ids, 1 out of order", 0},
        {{5, 6, 1, 2}, "take: 4 frames in 2 segments (ids 5..6, 1..2), complete", 0},
        {{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21},
         "take: 11 of 21 frames, ids 1..21, 10 missing (2, 4, 6, 8, 10, 12, 14, 16, \xE2\x80\xA6), "
         "retrieve to fill",
         10},
        {{INT_MAX - 3, INT_MAX},
         "take: 2 of 4 frames, ids 2147483644..2147483647, 2 missing "
         "(2147483645-2147483646), retrieve to fill",
         2},
    };
    for (const Case& c : cases) {
        TakeReport r = KVRNBuildTakeReport(Frames(c.ids), TakePassInfo());
        EXPECT_EQ(KVRNTakeReportSummary(r), c.summary);
        EXPECT_EQ(r.missing_count, c.missing);
        EXPECT_EQ(r.complete, c.missing == 0);
    }
    TakeReport r = KVRNBuildTakeReport(Frames({1, 3, 2, 3}), TakePassInfo());
    EXPECT_EQ(r.duplicates, std::vector<int>{3});
    EXPECT_EQ(r.out_of_order, std::vector<int>{2});
    EXPECT_EQ(r.frames, 4u);
    EXPECT_EQ(r.distinct, 3u);
}

// Each doubled id once, where it came the second time; late ids where they
// first came, a repeat of an early id not counted late.
TEST(TakeReport, DuplicatesAndLateIdsInArrivalOrder) {
    struct Case {
        std::vector<int> ids;
        std::vector<int> duplicates, out_of_order;
        size_t distinct;
    };
    const Case cases[] = {
        {{4, 6, 6, 6, 5, 5}, {6, 5}, {5}, 3},
        {{1, 4, 2, 4, 2, 3, 1}, {4, 2, 1}, {2, 3}, 4},
        {{2, 1, 1, 3, 2}, {1}, {2}, 4},  // the second segment starts at 1
        {{9, 9}, {9}, {}, 1},
    };
    for (const Case& c : cases) {
        TakeReport r = KVRNBuildTakeReport(Frames(c.ids), TakePassInfo());
        EXPECT_EQ(r.duplicates, c.duplicates) << c.ids[0];
        EXPECT_EQ(r.out_of_order, c.out_of_order) << c.ids[0];
        EXPECT_EQ(r.distinct, c.distinct) << c.ids[0];
    }
}

TEST(TakeReport, RetrievalFillsAcrossSegments) {
    std::vector<int> before = {2, 1};
    TakePassInfo info;
    info.pass = "retrieval";
    info.previous_ids = &before;
    TakeReport r = KVRNBuildTakeReport(Frames({3, 4, 1, 2, 5, 5}), info);
    EXPECT_EQ(r.segments.size(), 2u);
    EXPECT_EQ(r.filled_count, 3);
    ASSERT_EQ(r.filled.size(), 1u);
    EXPECT_EQ(r.filled[0].first, 3);
    EXPECT_EQ(r.filled[0].last, 5);
}

TEST(TakeReport, RetrievalCountsTheIdsItFilled) {
    std::vector<int> before = {1, 2, 4, 5, 8};
    TakePassInfo info;
    info.pass = "retrieval";
    info.previous_ids = &before;
    TakeReport r = KVRNBuildTakeReport(Frames({1, 2, 3, 4, 5, 6, 7, 8}), info);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.filled_count, 3);
    ASSERT_EQ(r.filled.size(), 2u);
    EXPECT_EQ(r.filled[0].first, 3);
    EXPECT_EQ(r.filled[1].first, 6);
    EXPECT_EQ(r.filled[1].last, 7);
    EXPECT_EQ(KVRNTakeReportSummary(r),
              "take: 8 frames, ids 1..8, complete, 3 filled by retrieval");
    std::string json = KVRNTakeReportJson(r);
    EXPECT_NE(json.find("\"filled_by_retrieval\": [[3,3],[6,7]]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"pass\": \"retrieval\""), std::string::npos) << json;
}

TEST(TakeReport, TimecodeContinuesWhenEqualOrOneFrameOn) {
    struct Case {
        KVRNClass::Timecode previous, current;
        double rate;
        bool continues;
    };
    const Case cases[] = {
        {Tc(1, 0, 0, 5), Tc(1, 0, 0, 5), 30, true},  // a faster source repeats a timecode
        {Tc(1, 0, 0, 5), Tc(1, 0, 0, 6), 30, true},
        {Tc(1, 0, 0, 5), Tc(1, 0, 0, 7), 30, false},   // a frame lost
        {Tc(1, 0, 0, 29), Tc(1, 0, 1, 0), 30, true},   // across a second
        {Tc(1, 0, 59, 24), Tc(1, 1, 0, 0), 25, true},  // across a minute at 25
        {Tc(1, 0, 0, 5), Tc(1, 0, 0, 4), 30, false},   // backwards
        {Tc(1, 0, 0, 5), Tc(2, 0, 0, 5), 30, false},
        // Drop-frame: labels 00 and 01 are skipped each minute but every tenth.
        {Tc(0, 0, 59, 29), Tc(0, 1, 0, 2), FBTimeCode::NTSC_DROP, true},
        {Tc(0, 9, 59, 29), Tc(0, 10, 0, 0), FBTimeCode::NTSC_DROP, true},
        {Tc(0, 0, 59, 29), Tc(0, 1, 0, 2), FBTimeCode::NTSC_FULL, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KVRNTimecodeContinues(c.previous, c.current, c.rate), c.continues)
            << static_cast<int>(c.current.seconds) << ":" << static_cast<int>(c.current.frames);
    }
    std::vector<TakeFrame> frames = {{1, Tc(1, 0, 0, 1), 0},
                                     {2, Tc(1, 0, 0, 2), 0},
                                     {3, Tc(1, 0, 0, 4), 0},
                                     {4, KVRNClass::Timecode{}, 0},
                                     {5, Tc(1, 0, 0, 5), 0}};
    TakePassInfo info;
    info.timecode_rate = 30;
    TakeReport r = KVRNBuildTakeReport(frames, info);
    ASSERT_EQ(r.timecode_jumps.size(), 1u);
    EXPECT_EQ(r.timecode_jumps[0].frame_id, 3);
    std::string json = KVRNTakeReportJson(r);
    EXPECT_NE(json.find("\"first_timecode\": \"01:00:00:01\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"last_timecode\": \"01:00:00:05\""), std::string::npos) << json;
    // Drop-frame timecode is written as editors read it, with ';' before the frames.
    info.timecode_rate = FBTimeCode::NTSC_DROP;
    json = KVRNTakeReportJson(KVRNBuildTakeReport(frames, info));
    EXPECT_NE(json.find("\"first_timecode\": \"01:00:00;01\""), std::string::npos) << json;
}

namespace {

// The label COUNT frames after 00:00:00:00 at RATE, drop-frame at NTSC_DROP.
KVRNClass::Timecode LabelAt(long long count, float rate) {
    FBTime t;
    t.SetFrame(count, rate);
    FBTimeCode tc(rate, t);
    int h, m, s;
    float f;
    tc.GetTimeCode(h, m, s, f);
    return Tc(h, m, s, static_cast<int>(f));
}

// A pass on ids 1..N but the missing ones, whose labels run RUNS[i] ids each
// from the label FIRST on, or advance by STEPS[i] from one id to the next.
std::vector<TakeFrame> Labelled(const std::vector<int>& runs, const std::vector<int>& steps,
                                const std::vector<int>& missing, long long first, float rate) {
    std::vector<long long> counts;
    long long count = first;
    for (int run : runs) {
        counts.insert(counts.end(), static_cast<size_t>(run), count++);
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        counts.push_back(i == 0 ? first : counts.back() + steps[i]);
    }
    std::vector<TakeFrame> frames;
    for (size_t i = 0; i < counts.size(); ++i) {
        int id = static_cast<int>(i) + 1;
        if (std::find(missing.begin(), missing.end(), id) == missing.end()) {
            frames.push_back(TakeFrame{id, LabelAt(counts[i], rate), 0.01 * id});
        }
    }
    return frames;
}

}  // namespace

TEST(TakeReport, TimecodeAdvancesOneLabelEveryKFramesOrMLabelsAFrame) {
    const float full = FBTimeCode::NTSC_FULL, drop = FBTimeCode::NTSC_DROP;
    // N runs of K ids, with RUN's length changed to LENGTH.
    auto runs = [](size_t n, int k, size_t run = 0, int length = 0) {
        std::vector<int> r(n, k);
        if (length > 0) {
            r[run] = length;
        }
        return r;
    };
    // N steps of M labels from one id to the next, with STEP's changed to TO.
    auto steps = [](size_t n, int m, size_t step = 0, int to = 0) {
        std::vector<int> r(n, m);
        r[0] = 0;
        if (step > 0) {
            r[step] = to;
        }
        return r;
    };
    // Ids 9 and 10 lost, and id 11 two labels on from id 8 where it should be one.
    std::vector<TakeFrame> wrong = Labelled(runs(20, 4), {}, {9, 10}, 100, full);
    wrong[8].timecode = LabelAt(103, full);
    // 1000 Hz at 29.97: each frame takes the label its time falls in, held 33 or 34 frames.
    std::vector<TakeFrame> unlocked;
    for (int id = 1; id <= 1000; ++id) {
        long long count = static_cast<long long>((id - 1) * (30000.0 / 1001.0) / 1000.0);
        unlocked.push_back(TakeFrame{id, LabelAt(count, full), 0.001 * id});
    }
    struct Case {
        const char* what;
        std::vector<TakeFrame> frames;
        float rate;
        int frames_per_label, labels_per_frame;
        std::vector<int> jumps;
    };
    const Case cases[] = {
        {"120 Hz at 29.97, begun inside a label",
         Labelled(runs(20, 4, 0, 2), {}, {}, 100, full),
         full,
         4,
         0,
         {}},
        {"a label held three frames",
         Labelled(runs(20, 4, 3, 3), {}, {}, 100, full),
         full,
         4,
         0,
         {16}},
        {"a label held five frames",
         Labelled(runs(20, 4, 2, 5), {}, {}, 100, full),
         full,
         4,
         0,
         {13}},
        {"frames lost inside labels",
         Labelled(runs(20, 4), {}, {6, 11, 16}, 100, full),
         full,
         4,
         0,
         {}},
        {"frames lost across a label change",
         Labelled(runs(20, 4), {}, {8, 9}, 100, full),
         full,
         4,
         0,
         {}},
        {"a label change among lost frames falling wrong", wrong, full, 4, 0, {11, 12}},
        // 00:00:59;26 on: four frames per label through 00:00:59;29 to 00:01:00;02.
        {"drop-frame at NTSC_DROP", Labelled(runs(20, 4), {}, {}, 1796, drop), drop, 4, 0, {}},
        {"30 Hz at 30: one label each", Labelled(runs(20, 1), {}, {}, 0, 30), 30, 1, 0, {}},
        {"30 Hz at 30 repeating a label",
         Labelled(runs(20, 1, 4, 2), {}, {}, 0, 30),
         30,
         1,
         0,
         {6}},
        {"15 Hz at 30: two labels a frame",
         Labelled({}, steps(20, 2, 6, 1), {}, 0, 30),
         30,
         0,
         2,
         {7}},
        {"15 Hz at 30 with a frame lost", Labelled({}, steps(20, 2), {4}, 0, 30), 30, 0, 2, {}},
        {"less than two whole labels", Labelled({}, {0, 0, 2}, {}, 0, 30), 30, 0, 0, {3}},
        {"1000 Hz at 29.97", unlocked, full, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TimecodeCadence cadence = KVRNTimecodeCadence(c.frames, c.rate);
        EXPECT_EQ(cadence.frames_per_label, c.frames_per_label);
        EXPECT_EQ(cadence.labels_per_frame, c.labels_per_frame);
        std::vector<int> jumps;
        for (const TimecodeJump& j : KVRNTimecodeJumps(c.frames, c.rate, cadence)) {
            jumps.push_back(j.frame_id);
        }
        EXPECT_EQ(jumps, c.jumps);
    }
    // Judged at non-drop 29.97, the same drop-frame labels leap from 00:00:59:29
    // to 00:01:00:02.
    std::vector<TakeFrame> dropped = Labelled(runs(20, 4), {}, {}, 1796, drop);
    TakePassInfo info;
    info.timecode_rate = full;
    TakeReport r = KVRNBuildTakeReport(dropped, info);
    ASSERT_EQ(r.timecode_jumps.size(), 1u);
    EXPECT_EQ(r.timecode_jumps[0].frame_id, 17);
    EXPECT_EQ(r.timecode_jumps[0].previous.seconds, 59);
    EXPECT_EQ(r.timecode_jumps[0].timecode.frames, 2);
    info.timecode_rate = drop;
    r = KVRNBuildTakeReport(dropped, info);
    EXPECT_TRUE(r.timecode_jumps.empty());
    std::string json = KVRNTakeReportJson(r);
    EXPECT_NE(json.find("\"timecode_frames_per_label\": 4,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"timecode_discontinuities\": []"), std::string::npos) << json;
}

namespace {

// MT1_Hips with a translation and a rotation.
KVRNClass::AnimationData OneJoint() {
    KVRNClass::AnimationData d;
    d.channel_count = 6;
    d.joints.push_back(Joint("MT1_Hips", "",
                             {Channel(1, KVRNClass::XAxis, 0), Channel(1, KVRNClass::YAxis, 1),
                              Channel(1, KVRNClass::ZAxis, 2), Channel(2, KVRNClass::ZAxis, 3),
                              Channel(2, KVRNClass::XAxis, 4), Channel(2, KVRNClass::YAxis, 5)},
                             {0, 90, 0}));
    return d;
}

class TakeKeying : public testing::Test {
  protected:
    void SetUp() override {
        h.server.description = OneJoint();
        dev = h.create();
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(h.connect());
        ASSERT_TRUE(h.pumpUntil([&] { return h.server.isStreaming(); }));
        trans = OutputNode(dev, "MT1_Hips Trans");
        ASSERT_NE(trans, nullptr);
    }
    void TearDown() override { FBPlayerControl::TheOne().Stop(); }

    void recordStart() {
        dev->RecordingInitAnimation(trans);
        FBPlayerControl::TheOne().Play();
    }
    void recordStop() {
        FBPlayerControl::TheOne().Stop();
        dev->RecordingDoneAnimation(trans);
    }
    // The server sends frames ids; the device reads them in input/output
    // passes whose local time is seconds (bounded).
    bool framesAt(const std::vector<int>& ids, double seconds) {
        long long before = dev->GetSamplesReceived();
        for (int id : ids) {
            h.server.sendFrame(id, {1, 2, 3, 0, 0, 0}, KVRNClass::Timecode{});
        }
        FBTime local;
        local.SetSecondDouble(seconds);
        FBDeviceNotifyInfo info(local, local);
        return WaitFor([&] {
            h.server.pump();
            dev->DeviceIONotify(kIOPlayModeRead, info);
            return dev->GetSamplesReceived() - before >= static_cast<long long>(ids.size());
        });
    }
    // (time, id) of every key of the "Frame" channel, in time order.
    std::vector<std::pair<double, int>> frameKeys() {
        std::vector<std::pair<double, int>> keys;
        FBAnimationNode* frame = OutputNode(dev, "Frame");
        FBFCurve* curve = frame != nullptr ? frame->GetFCurve() : nullptr;
        for (int i = 0; curve != nullptr && i < curve->KeyGetCount(); ++i) {
            keys.emplace_back(curve->KeyGetTime(i).GetSecondDouble(),
                              static_cast<int>(curve->KeyGetValue(i)));
        }
        return keys;
    }

    DeviceHarness h;
    KVRNDevice* dev = nullptr;
    FBAnimationNode* trans = nullptr;
};

}  // namespace

TEST_F(TakeKeying, IdsThatRestartMidTakeAreKeyedAsASecondSegmentAfterTheFirst) {
    recordStart();
    const int ids[] = {500, 501, 502, 1, 2, 3};
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(framesAt({ids[i]}, 1.0 + 0.1 * i));
    }
    kvrntest::StderrCapture capture;
    recordStop();
    std::string err = capture.finish();
    EXPECT_NE(err.find("Segment 2 begins at frame id 1 (after id 502)"), std::string::npos) << err;
    EXPECT_NE(err.find("take: 6 frames in 2 segments (ids 500..502, 1..3), complete\n"),
              std::string::npos)
        << err;
    // Arrival order, each segment on its own line: nothing folds onto the start.
    std::vector<std::pair<double, int>> keys = frameKeys();
    ASSERT_EQ(keys.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(keys[i].second, ids[i]);
        EXPECT_NEAR(keys[i].first, 1.0 + 0.1 * i, 1e-9);
    }
    EXPECT_EQ(dev->TEST_takeReport().segments.size(), 2u);
}

TEST_F(TakeKeying, ATakeReadInOnePassIsSpreadAtTheMeasuredRate) {
    // The stream runs at 100 frames per second before the take...
    for (int id = 1; id <= 5; ++id) {
        ASSERT_TRUE(framesAt({id}, 0.01 * id));
    }
    // ... and the whole take arrives in one pass.
    recordStart();
    ASSERT_TRUE(framesAt({10, 11, 12, 13, 14}, 2.0));
    recordStop();
    std::vector<std::pair<double, int>> keys = frameKeys();
    ASSERT_EQ(keys.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(keys[i].first, 2.0 + 0.01 * i, 1e-6) << i;
    }
    EXPECT_NEAR(dev->TEST_takeReport().source_rate, 100, 1e-6);
}

TEST_F(TakeKeying, ATakeReadInOnePassBeforeAnyRateIsKnownUsesTheTimecodeRate) {
    recordStart();
    ASSERT_TRUE(framesAt({10, 11, 12}, 2.0));
    recordStop();
    std::vector<std::pair<double, int>> keys = frameKeys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_NEAR(keys[2].first - keys[0].first, 2.0 / KVRNDevice::TCRate(), 1e-6);
}

TEST_F(TakeKeying, SpansNearTheEndsOfTheIdRangeAreKeyedOnTheirLine) {
    struct Case {
        std::vector<int> ids;
    };
    const Case cases[] = {
        {{INT_MAX - 2, INT_MAX - 1, INT_MAX}},
        {{-2, INT_MAX / 2, INT_MAX}},  // a span wider than an int holds
    };
    for (const Case& c : cases) {
        recordStart();
        for (size_t i = 0; i < c.ids.size(); ++i) {
            ASSERT_TRUE(framesAt({c.ids[i]}, 1.0 + static_cast<double>(i)));
        }
        recordStop();
        std::vector<std::pair<double, int>> keys = frameKeys();
        ASSERT_EQ(keys.size(), c.ids.size());
        EXPECT_NEAR(keys.front().first, 1.0, 1e-9);
        EXPECT_NEAR(keys.back().first, 1.0 + static_cast<double>(c.ids.size() - 1), 1e-9);
        double u = (static_cast<double>(c.ids[1]) - c.ids[0]) /
                   (static_cast<double>(c.ids.back()) - c.ids[0]);
        EXPECT_NEAR(keys[1].first, 1.0 + u * 2.0, 1e-6);
        EXPECT_EQ(dev->TEST_takeReport().segments.size(), 1u);
    }
}

TEST_F(TakeKeying, ANewSkeletonDuringARecordingIsToldAtOnceAndReported) {
    recordStart();
    ASSERT_TRUE(framesAt({40, 41}, 1.0));
    // The host's console hears of it at once, before the recording stops.
    FILE* console = std::tmpfile();
    ASSERT_NE(console, nullptr);
    FBHostSetConsole(console, "console: ");
    h.server.description = OneJoint();
    h.server.description.joints[0].name = "MT1_Pelvis";
    h.server.updateAnimationData();
    auto consoleText = [&] {
        std::fflush(console);
        std::rewind(console);
        std::string text;
        char buf[512];
        while (std::fgets(buf, sizeof buf, console) != nullptr) {
            text += buf;
        }
        return text;
    };
    bool told = WaitFor([&] {
        h.server.pump();
        h.ioPass();
        return consoleText().find("new skeleton") != std::string::npos;
    });
    FBHostSetConsole(nullptr, "");
    std::string text = consoleText();
    std::fclose(console);
    ASSERT_TRUE(told);
    EXPECT_EQ(text,
              "console: Recording: the take ends at frame 41 because the server sent a new "
              "skeleton; stop the recording to go on.\n");
    recordStop();
    const TakeReport& r = dev->TEST_takeReport();
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0], "the take ends at frame 41 because the server sent a new skeleton");
    EXPECT_NE(KVRNTakeReportJson(r).find("because the server sent a new skeleton"),
              std::string::npos);
}

// FBTimeCode: labels to times and back, drop-frame counting at NTSC_DROP.
#include "sdk/tests/sdk_test_util.h"

using namespace HostSDK;

namespace {

FBTimeCode Label(float rate, int h, int m, int s, int f) {
    FBTimeCode tc(rate);
    tc.SetTimeCode(h, m, s, static_cast<float>(f));
    return tc;
}

std::string Text(const FBTimeCode& tc) {
    return tc.AsString().str();
}

TEST(TimeCode, NtscDropCountsDropFrameAndKeepsToTheClock) {
    EXPECT_NE(FBTimeCode::NTSC_DROP, FBTimeCode::NTSC_FULL);
    struct Case {
        float rate;
        int h, m, s, f;
        long long frames;  // counted from 00:00:00:00
        double seconds;
    } cases[] = {
        {FBTimeCode::NTSC_DROP, 0, 10, 0, 0, 17982, 600.0},
        {FBTimeCode::NTSC_DROP, 1, 0, 0, 0, 107892, 3600.0},
        {FBTimeCode::NTSC_DROP, 0, 1, 0, 2, 1800, 1800 / 29.97},
        {FBTimeCode::NTSC_DROP, 0, 0, 59, 29, 1799, 1799 / 29.97},
        {FBTimeCode::NTSC_FULL, 0, 10, 0, 0, 18000, 600.6},
        {FBTimeCode::NTSC_FULL, 1, 0, 0, 0, 108000, 3603.6},
        {FBTimeCode::MPAL_30, 0, 10, 0, 0, 18000, 600.6},
        {FBTimeCode::FRAMES_30, 0, 10, 0, 0, 18000, 600.0},
        {FBTimeCode::PAL_25, 1, 0, 0, 0, 90000, 3600.0},
        {FBTimeCode::FILM_23976, 0, 10, 0, 0, 14400, 600.6},
    };
    for (const Case& c : cases) {
        FBTimeCode tc = Label(c.rate, c.h, c.m, c.s, c.f);
        SCOPED_TRACE(Text(tc) + " at " + std::to_string(c.rate));
        FBTime t = tc.GetTime();
        // The rates are single precision: a few microseconds over an hour.
        EXPECT_NEAR(t.GetSecondDouble(), c.seconds, 1e-4);
        EXPECT_EQ(t.GetFrame(c.rate), c.frames);
        FBTimeCode back(c.rate, t);
        EXPECT_EQ(Text(back), Text(tc));
    }
}

TEST(TimeCode, DropFrameLabelsSkipTwoAtEachMinuteButEveryTenth) {
    const float rate = FBTimeCode::NTSC_DROP;
    FBTimeCode tc(rate);
    EXPECT_TRUE(tc.IsDropFrame());
    EXPECT_FALSE(FBTimeCode(FBTimeCode::NTSC_FULL).IsDropFrame());
    EXPECT_FALSE(FBTimeCode(FBTimeCode::MPAL_30).IsDropFrame());
    // Label after label, through the first drop, a tenth minute and midnight's eve.
    struct Step {
        const char* from;
        const char* to;
        int h, m, s, f;
    } steps[] = {
        {"00:00:59;29", "00:01:00;02", 0, 0, 59, 29},
        {"00:09:59;29", "00:10:00;00", 0, 9, 59, 29},
        {"00:10:59;29", "00:11:00;02", 0, 10, 59, 29},
        {"00:59:59;29", "01:00:00;00", 0, 59, 59, 29},
    };
    for (const Step& s : steps) {
        FBTimeCode from = Label(rate, s.h, s.m, s.s, s.f);
        EXPECT_EQ(Text(from), s.from);
        FBTime next;
        next.SetFrame(from.GetTime().GetFrame(rate) + 1, rate);
        EXPECT_EQ(Text(FBTimeCode(rate, next)), s.to);
    }
    // Over twenty minutes every count has its own label, in order, and no
    // label the counting skips ever appears.
    int previous[4] = {-1, 0, 0, 0};
    for (long long n = 0; n < 2 * 17982; ++n) {
        FBTime t;
        t.SetFrame(n, rate);
        FBTimeCode label(rate, t);
        int h, m, s;
        float f;
        label.GetTimeCode(h, m, s, f);
        ASSERT_LT(f, 30);
        ASSERT_FALSE(s == 0 && f < 2 && m % 10 != 0) << Text(label);
        ASSERT_EQ(label.GetTime().GetFrame(rate), n) << Text(label);
        int now[4] = {h, m, s, static_cast<int>(f)};
        ASSERT_TRUE(std::lexicographical_compare(previous, previous + 4, now, now + 4))
            << Text(label);
        std::copy(now, now + 4, previous);
    }
}

TEST(TimeCode, TheRateCarriesTheCountingThroughSettersAndData) {
    FBTimeCode tc(FBTimeCode::FRAMES_30);
    tc.SetTimeCode(0, 10, 0, 0);
    EXPECT_EQ(Text(tc), "00:10:00:00");
    tc.SetFrameRate(FBTimeCode::NTSC_DROP);
    EXPECT_EQ(Text(tc), "00:10:00;00");
    EXPECT_NEAR(tc.GetTime().GetSecondDouble(), 600.0, 1e-4);
    // The three-double form of a timecode channel holds the rate, and so the counting.
    double d[3];
    tc.GetData(d);
    EXPECT_EQ(d[0], 600);
    EXPECT_EQ(d[2], static_cast<double>(FBTimeCode::NTSC_DROP));
    FBTimeCode copy;
    copy.SetData(d);
    EXPECT_TRUE(copy.IsDropFrame());
    EXPECT_EQ(copy.GetTime(), tc.GetTime());
    d[2] = FBTimeCode::NTSC_FULL;
    copy.SetData(d);
    EXPECT_FALSE(copy.IsDropFrame());
    EXPECT_NEAR(copy.GetTime().GetSecondDouble(), 600.6, 1e-4);
    // Asked for explicitly, 59.94 drops four labels a minute; a rate whose labels are
    // not a multiple of 30 a second has no drop-frame counting.
    FBTimeCode sixty = Label(FBTimeCode::FRAMES_5994, 0, 10, 0, 0);
    sixty.SetDropFrame(true);
    EXPECT_EQ(sixty.GetTime().GetFrame(FBTimeCode::FRAMES_5994), 35964);
    FBTimeCode pal = Label(FBTimeCode::PAL_25, 0, 10, 0, 0);
    pal.SetDropFrame(true);
    EXPECT_FALSE(pal.IsDropFrame());
    EXPECT_EQ(pal.GetTime().GetFrame(FBTimeCode::PAL_25), 15000);
}

}  // namespace

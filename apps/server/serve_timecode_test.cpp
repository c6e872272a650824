// The timecode kvrn-serve stamps: labels at the eight rates, drop-frame
// counting, rollover, and how stream frames advance the label.
#include "apps/server/serve_timecode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvrnserve {
namespace {

// Fields are stored without a range check, so the tests can also build labels that no rate has,
// such as 24:00:00:00, and see CountOf refuse them.
TimecodeLabel L(int h, int m, int s, int f) {
    TimecodeLabel l;
    l.hours = h;
    l.minutes = m;
    l.seconds = s;
    l.frames = f;
    return l;
}

// An unknown name is recorded as a failure, and the default rate stands in so that the reference
// stays valid and the test can go on. The result refers to the table entry itself, which lets
// callers compare addresses.
const TimecodeRate& Rate(const char* name) {
    const TimecodeRate* r = FindTimecodeRate(name);
    EXPECT_NE(r, nullptr) << name;
    return r != nullptr ? *r : DefaultTimecodeRate();
}

// The labels of stream frames first..first+count-1, as text.
std::vector<std::string> Labels(const TimecodeStamper& s, long long first, int count) {
    std::vector<std::string> out;
    for (long long n = first; n < first + count; ++n) {
        // The separator follows the rate's drop flag, so the expected strings need ';' for 29.97df
        // and ':' for the other rates.
        out.push_back(TimecodeText(s.labelFor(n), s.rate().drop));
    }
    return out;
}

// The table repeats the expected values by hand instead of reading them from the rates under test.
// Each rate is then taken through lookup, the midnight wrap, stamping and the round trip between
// count and label.
TEST(ServeTimecode, EveryRateCountsItsLabelsAndRollsOverAtMidnight) {
    struct Case {
        const char* name;
        const char* device;
        int nominal;
        bool drop;
        // Drop-frame loses 2 labels in 54 of the 60 minutes of an hour: 108000 - 108 = 107892,
        // times 24 hours.
        long long perDay;
    } cases[] = {
        {"23.976", "FILM_23976", 24, false, 86400LL * 24},
        {"24", "FILM_24", 24, false, 86400LL * 24},
        {"25", "PAL_25", 25, false, 86400LL * 25},
        {"29.97", "NTSC_FULL", 30, false, 86400LL * 30},
        {"29.97df", "NTSC_DROP", 30, true, 24 * 107892LL},
        {"30", "FRAMES_30", 30, false, 86400LL * 30},
        {"59.94", "FRAMES_5994", 60, false, 86400LL * 60},
        {"60", "", 60, false, 86400LL * 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TimecodeRate& r = Rate(c.name);
        EXPECT_STREQ(r.name, c.name);
        EXPECT_STREQ(r.device, c.device);
        if (*c.device != '\0') {
            // Equal addresses show that both names lead to the same table entry, not just to equal
            // values.
            EXPECT_EQ(FindTimecodeRate(c.device), &r);
        }
        EXPECT_EQ(r.nominal, c.nominal);
        EXPECT_EQ(r.drop, c.drop);
        EXPECT_EQ(LabelsPerDay(r), c.perDay);
        // This label exists in drop-frame too, because only frames 00 and 01 of second 00 are ever
        // skipped.
        const TimecodeLabel last = L(23, 59, 59, c.nominal - 1);
        EXPECT_EQ(LabelAt(r, c.perDay - 1), last);
        EXPECT_EQ(LabelAt(r, c.perDay), L(0, 0, 0, 0));
        EXPECT_EQ(CountOf(r, last), c.perDay - 1);

        // At four times the nominal rate: four stream frames per label, and the
        // label after 23:59:59:last is 00:00:00:00.
        TimecodeStamper sub(r, 4.0 * c.nominal, last);
        EXPECT_EQ(sub.how(), "4 stream frames per label");
        for (int n = 0; n < 4; ++n) {
            EXPECT_EQ(sub.labelFor(n), last) << n;
        }
        // Frame 4 advances the count by 4 / 4 = 1, from perDay - 1 to perDay, which LabelAt wraps
        // to 0.
        EXPECT_EQ(sub.labelFor(4), L(0, 0, 0, 0));
        EXPECT_EQ(sub.labelFor(8), L(0, 0, 0, 1));
        // At the video's own rate: one label per frame, all day.
        TimecodeStamper own(r, r.fps, L(0, 0, 0, 0));
        // For 29.97 the stream is 0.03 below the nominal 30, inside the lock tolerance of 0.002 *
        // 30 = 0.06, so it counts as one frame per label.
        EXPECT_EQ(own.how(), "one label per stream frame");
        EXPECT_EQ(own.labelFor(c.perDay - 1), last);
        EXPECT_EQ(own.labelFor(c.perDay + 5), L(0, 0, 0, 5));

        // Every count of the first eleven minutes and the last minute has its own
        // label, and the label gives the count back.
        for (long long n = 0; n < 660LL * c.nominal; ++n) {
            // ASSERT stops at the first mismatch; EXPECT could report thousands. In drop-frame the
            // 19800 counts pass the unskipped minute 10 at 17982 and the skip at minute 11 at
            // 19780.
            ASSERT_EQ(CountOf(r, LabelAt(r, n)), n);
            ASSERT_LT(LabelAt(r, n).frames, c.nominal);
        }
        // The last drop-frame minute holds only 1798 labels, so there the loop starts two labels
        // earlier, in 23:58, and crosses the skip at 23:59.
        for (long long n = c.perDay - 60LL * c.nominal; n < c.perDay; ++n) {
            ASSERT_EQ(CountOf(r, LabelAt(r, n)), n);
        }
        EXPECT_EQ(CountOf(r, L(0, 0, 0, c.nominal)), -1);
        EXPECT_EQ(CountOf(r, L(24, 0, 0, 0)), -1);
        EXPECT_EQ(CountOf(r, L(0, 60, 0, 0)), -1);
    }
    EXPECT_EQ(FindTimecodeRate("MPAL_30"), &Rate("29.97"));
    EXPECT_EQ(&DefaultTimecodeRate(), &Rate("29.97"));
    // Lookup is exact and case-sensitive. The empty string must not match the 60 rate, whose
    // device name is empty.
    for (const char* bad : {"", "29.97DF", "120", "29", "NTSC", "NTSC_DROPPED"}) {
        EXPECT_EQ(FindTimecodeRate(bad), nullptr) << bad;
    }
}

TEST(ServeTimecode, DropFrameSkipsTwoLabelsAtEachMinuteButEveryTenth) {
    const TimecodeRate& df = Rate("29.97df");
    // 59 * 30 + 29 = 1799. The next count belongs to 00:01:00;02, since 1800 + 2 - 2 = 1800.
    EXPECT_EQ(CountOf(df, L(0, 0, 59, 29)), 1799);
    EXPECT_EQ(CountOf(df, L(0, 1, 0, 2)), 1800);
    // Nine of the first ten minutes drop two labels: 18000 - 18 = 17982.
    EXPECT_EQ(CountOf(df, L(0, 10, 0, 0)), 17982);
    EXPECT_EQ(CountOf(df, L(1, 0, 0, 0)), 107892);
    // The minutes lie on both sides of a multiple of ten and at the end of the hour.
    for (int m : {1, 2, 9, 11, 59}) {
        EXPECT_EQ(CountOf(df, L(0, m, 0, 0)), -1) << m;
        EXPECT_EQ(CountOf(df, L(0, m, 0, 1)), -1) << m;
        EXPECT_GT(CountOf(df, L(0, m, 0, 2)), 0) << m;
    }
    EXPECT_EQ(CountOf(df, L(0, 20, 0, 0)), 2 * 17982);
    // Non-drop 29.97 has every label.
    EXPECT_EQ(CountOf(Rate("29.97"), L(0, 1, 0, 0)), 1800);

    struct Case {
        TimecodeLabel start;
        std::vector<std::string> labels;
    } cases[] = {
        {L(0, 0, 59, 28), {"00:00:59;28", "00:00:59;29", "00:01:00;02", "00:01:00;03"}},
        {L(0, 9, 59, 28), {"00:09:59;28", "00:09:59;29", "00:10:00;00", "00:10:00;01"}},
        {L(0, 10, 59, 29), {"00:10:59;29", "00:11:00;02"}},
        {L(23, 59, 59, 28), {"23:59:59;28", "23:59:59;29", "00:00:00;00", "00:00:00;01"}},
    };
    for (const Case& c : cases) {
        // At the video's own rate each stream frame moves one label, so the rows list consecutive
        // labels across a skipped minute, a tenth minute and midnight.
        TimecodeStamper s(df, df.fps, c.start);
        EXPECT_EQ(Labels(s, 0, static_cast<int>(c.labels.size())), c.labels);
    }
}

// The rows reach all three ways labelFor can advance. For example, 15 Hz at 29.97df gives 30 / 15
// = 2 labels per frame, so counts 1796, 1798 and 1800 read 00:00:59;26, 00:00:59;28 and
// 00:01:00;02.
TEST(ServeTimecode, StreamRatesAdvanceTheLabelBySubFramesSeveralLabelsOrTheClock) {
    struct Case {
        const char* rate;
        double stream;
        TimecodeLabel start;
        long long first;  // stream frame of the first label below
        std::vector<std::string> labels;
        std::string how;
    } cases[] = {
        // 120 Hz: four sub-frames per label at 30 and at 29.97, drop-frame or not.
        {"30",
         120,
         L(0, 0, 0, 0),
         0,
         {"00:00:00:00", "00:00:00:00", "00:00:00:00", "00:00:00:00", "00:00:00:01"},
         "4 stream frames per label"},
        {"29.97",
         120,
         L(10, 0, 0, 0),
         4 * 29,
         {"10:00:00:29", "10:00:00:29", "10:00:00:29", "10:00:00:29", "10:00:01:00"},
         "4 stream frames per label"},
        {"29.97df",
         120,
         L(0, 0, 0, 0),
         4 * 1799 + 3,
         {"00:00:59;29", "00:01:00;02"},
         "4 stream frames per label"},
        // A clip's rounded frame time (.0083333 s) still locks; so does 119.88 Hz.
        {"29.97",
         1 / 0.0083333,
         L(0, 0, 0, 0),
         4 * 1000000,
         {"09:15:33:10"},
         "4 stream frames per label"},
        {"29.97",
         119.88,
         L(0, 0, 0, 0),
         3,
         {"00:00:00:00", "00:00:00:01"},
         "4 stream frames per label"},
        {"24",
         48,
         L(0, 0, 0, 0),
         0,
         {"00:00:00:00", "00:00:00:00", "00:00:00:01"},
         "2 stream frames per label"},
        {"30", 30, L(0, 0, 0, 0), 29, {"00:00:00:29", "00:00:01:00"}, "one label per stream frame"},
        // Slower than the nominal rate: several labels per frame.
        {"24",
         12,
         L(0, 0, 0, 0),
         0,
         {"00:00:00:00", "00:00:00:02", "00:00:00:04"},
         "2 labels per stream frame"},
        {"29.97df",
         15,
         L(0, 0, 59, 26),
         0,
         {"00:00:59;26", "00:00:59;28", "00:01:00;02"},
         "2 labels per stream frame"},
        {"60", 1, L(0, 0, 0, 0), 59, {"00:00:59:00", "00:01:00:00"}, "60 labels per stream frame"},
        // 24 Hz at 29.97df: each frame takes the label its time falls in, 29.97
        // labels a second; at 60 s the labels lag 1.8 frames, which the drop
        // at the minute takes back.
        {"29.97df",
         24,
         L(0, 0, 0, 0),
         0,
         {"00:00:00;00", "00:00:00;01", "00:00:00;02", "00:00:00;03", "00:00:00;04", "00:00:00;06"},
         "each stream frame takes the label its time falls in"},
        {"29.97df",
         24,
         L(0, 0, 0, 0),
         1440,
         {"00:00:59;28", "00:00:59;29", "00:01:00;02"},
         "each stream frame takes the label its time falls in"},
        {"29.97df",
         24,
         L(0, 0, 0, 0),
         14400,
         {"00:10:00;00"},
         "each stream frame takes the label its time falls in"},
        {"25",
         30,
         L(0, 0, 0, 0),
         0,
         {"00:00:00:00", "00:00:00:00", "00:00:00:01", "00:00:00:02", "00:00:00:03", "00:00:00:04",
          "00:00:00:05", "00:00:00:05"},
         "each stream frame takes the label its time falls in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " at " + std::to_string(c.stream) + " Hz");
        // Each start must be a label its rate has: CountOf would give -1 for a skipped one, and
        // stamping would begin one label before midnight.
        TimecodeStamper s(Rate(c.rate), c.stream, c.start);
        // Checked apart from the labels, which can agree by chance: 48 Hz at 24 gives the same
        // three labels by the clock rule as by two frames per label.
        EXPECT_EQ(s.how(), c.how);
        EXPECT_EQ(Labels(s, c.first, static_cast<int>(c.labels.size())), c.labels);
    }
}

}  // namespace
}  // namespace kvrnserve

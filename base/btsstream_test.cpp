/*
 * Drives BtOSStream through ordinary stream output and checks text, length and block size as the
 * buffer fills, grows and is rewound. One death test covers the abort when there is no first
 * block. The timer tests at the end check the printed forms and the millisecond resolution of the
 * clock.
 */
#include "base/btsstream.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>

#include "base/timer.h"

namespace {

TEST(BtOSStreamTest, ComposesWithStreamFormatting) {
    BtOSStream out;
    // std::hex is set after the 3, so only 255 is printed in base 16.
    out << "joint " << 3 << " at " << 1.5 << ' ' << true << std::hex << " 0x" << 255;
    EXPECT_STREQ("joint 3 at 1.5 1 0xff", out.str());
    BtStr s(out.str());
    EXPECT_EQ(s, "joint 3 at 1.5 1 0xff");
    EXPECT_EQ(1024, out.capacity());
}

// The terminator needs a byte too: 1023 characters still fit in 1024, while 1024 characters make
// str() grow the block. 3000 characters take two growth steps, 1024 to 2048 to 3072.
TEST(BtOSStreamTest, GrowthTable) {
    struct Case {
        int written;
        int capacityAfterText;
    } cases[] = {
        {0, 1024}, {1023, 1024}, {1024, 2048}, {1025, 2048}, {3000, 3072}, {5000, 5120},
    };
    for (const Case& c : cases) {
        BtOSStream out;
        std::string text(static_cast<size_t>(c.written), 'x');
        for (int i = 0; i < c.written; ++i) {
            out << static_cast<char>('a' + i % 26);
            text[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
        }
        // Must come before the capacity check, since taking the text can itself grow the block.
        const char* got = out.str();
        EXPECT_EQ(c.capacityAfterText, out.capacity()) << c.written;
        EXPECT_EQ(text, got) << c.written;
        EXPECT_EQ(c.written, out.length());
    }
}

TEST(BtOSStreamTest, LargeWritesInOnePieceKeepEveryCharacter) {
    BtOSStream out;
    std::string big(4000, 'q');
    big[0] = 'A';
    big[3999] = 'Z';
    out << "<" << big << ">";
    EXPECT_EQ("<" + big + ">", out.str());
    // 4000 characters plus the two brackets and the terminator need 4003 bytes, which is four
    // blocks of 1024.
    EXPECT_EQ(4096, out.capacity());
}

TEST(BtOSStreamTest, TakingTheTextLetsWritingGoOn) {
    BtOSStream out;
    out << "abc";
    EXPECT_STREQ("abc", out.str());
    out << "def";
    EXPECT_STREQ("abcdef", out.str());
    EXPECT_EQ(out.toBtStr(), "abcdef");
    out.rewind();
    out << "x";
    EXPECT_STREQ("x", out.str());
}

TEST(BtOSStreamTest, CannotBeRead) {
    BtOSStream out;
    out << "text";
    // The reader has its own stream state, so reaching the end here leaves out good.
    std::istream in(out.rdbuf());
    EXPECT_EQ(std::char_traits<char>::eof(), in.get());
    out.flush();
    EXPECT_TRUE(out.good());
}

// An initial size of 0 leaves the buffer without a block, just as a failed allocation does, so the
// first character triggers the abort.
TEST(BtOSStreamDeathTest, FailedFirstBlockAborts) {
    EXPECT_DEATH(
        {
            BtSStreamBuf buf(0, true);
            std::ostream out(&buf);
            out << 'x';
        },
        "Unable to allocate stream buffer, aborting.");
}

// The fractions are exact in binary, so the milliseconds come out whole. The large difference
// shows the stream's default six significant digits.
TEST(TimerTest, PrintedForms) {
    struct Case {
        double seconds;
        const char* diff;
        const char* time;
    } cases[] = {
        {1.5, "1.5s", "1s + 500ms"},
        {10.25, "10.25s", "10s + 250ms"},
        {0, "0s", "0s + 0ms"},
        {1766000000.125, "1.766e+09s", "1766000000s + 125ms"},
    };
    for (const Case& c : cases) {
        std::ostringstream d;
        d << TimeDiff(c.seconds);
        EXPECT_EQ(c.diff, d.str());
        std::ostringstream t;
        t << Time(c.seconds);
        EXPECT_EQ(c.time, t.str());
    }
    std::ostringstream fixed;
    fixed << std::fixed << std::setprecision(2) << TimeDiff(0.5);
    EXPECT_EQ("0.50s", fixed.str());
}

TEST(TimerTest, CurrentTimeMovesForwardInMilliseconds) {
    Time a = currentTime();
    Time b = currentTime();
    // Both calls may fall in the same millisecond, so equal times are accepted.
    EXPECT_GE((b - a).seconds(), 0.0);
    EXPECT_GT(a.seconds(), 1.6e9);  // after 2020
    double ms = a.seconds() * 1000.0;
    // Near 1.7e12 neighbouring doubles are about 0.00024 apart, so a whole number of milliseconds
    // can only be checked within a tolerance.
    EXPECT_NEAR(ms, static_cast<double>(static_cast<long long>(ms + 0.5)), 1e-3);
    EXPECT_DOUBLE_EQ(2.5, (Time(12.75) - Time(10.25)).seconds());
}

}  // namespace

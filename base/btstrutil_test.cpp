/*
 * Checks the character-array helpers, text wrapping, numeric comparison, environment expansion and
 * the system helpers, in part through tables of inputs and expected results that a loop runs row
 * by row. The expansion and path tests share a fixture that sets its variables before each test
 * and removes them afterwards, because the environment belongs to the whole process. Table loops
 * that add a message name the input, so that a failing row can be found.
 */
#include "base/btstrutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/btsystem.h"

namespace {

// Joins count copies of word with single spaces and no trailing one; a count of 0 gives an empty
// string.
std::string words(int count, const char* word) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        s += (i ? " " : "");
        s += word;
    }
    return s;
}

TEST(BtStrUtilTest, CopyAndConcatenate) {
    char buf[32];
    EXPECT_EQ(buf, BtStrCpy(buf, sizeof(buf), "abc"));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(buf, BtStrCat(buf, sizeof(buf), "def"));
    EXPECT_STREQ("abcdef", buf);

    char n[8];
    // The X filling shows which bytes were written: with n = 5, "ab" takes two bytes, zeros three,
    // and the last three must stay X.
    std::memset(n, 'X', sizeof(n));
    BtStrNCpy(n, sizeof(n), "ab", 5);
    EXPECT_EQ(0, std::memcmp(n, "ab\0\0\0XXX", 8));
    std::memset(n, 'X', sizeof(n));
    BtStrNCpy(n, sizeof(n), "abcdef", 3);
    EXPECT_EQ(0, std::memcmp(n, "abcXXXXX", 8));  // no terminator added

    char* d = BtStrDCpy("dyn");
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("dyn", d);
    // The old pointer is overwritten because realloc may move the block; only the result is freed.
    d = BtStrDCat(d, "amic");
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("dynamic", d);
    std::free(d);
}

TEST(BtStrUtilTest, FindLastAndTrim) {
    const char* path = "/a/b/c";
    EXPECT_EQ(path + 4, BtStrFindLast(path, '/'));
    EXPECT_EQ(nullptr, BtStrFindLast(path, 'z'));
    struct Case {
        char* (*fn)(char*);
        const char* in;
        const char* out;
    } cases[] = {
        {BtStrLTrim, " \t x y ", "x y "},
        {BtStrRTrim, " x y \n", " x y"},
        {BtStrTrim, "  x  ", "x"},
        {BtStrTrim, "   ", ""},
        {BtStrTrim, "", ""},
        {BtStrLTrim, "x", "x"},
    };
    for (const Case& c : cases) {
        char buf[32];
        // The functions edit in place, so each literal is first copied to a writable buffer. Even
        // the left trim must return the buffer's start, so the remaining text has to move down.
        std::strcpy(buf, c.in);
        EXPECT_EQ(buf, c.fn(buf));
        EXPECT_STREQ(c.out, buf) << "[" << c.in << "]";
    }
}

TEST(BtStrUtilTest, CaseInsensitiveCompare) {
    EXPECT_EQ(0, BtStrICmp("Hello", "hELLO"));
    EXPECT_EQ('d' - 'c', BtStrICmp("abc", "abd"));  // b's character minus a's
    EXPECT_EQ('c' - 'd', BtStrICmp("abd", "abc"));
    // The shorter text's terminator takes part as 0, giving 0 - 'c'.
    EXPECT_EQ(-'c', BtStrICmp("abc", "ab"));
    EXPECT_EQ(0, BtStrINCmp("abcX", "ABCY", 3));
    EXPECT_NE(0, BtStrINCmp("abcX", "ABCY", 4));
    // Comparison ends at the common terminator, well before the limit of 10.
    EXPECT_EQ(0, BtStrINCmp("ab", "AB", 10));
    EXPECT_EQ(0, BtStrINCmp("x", "y", 0));
}

TEST(BtStrUtilTest, FormattedOutputIsBounded) {
    char buf[8];
    // The full output "abcdef-1234" has 11 characters, of which 7 and the terminator fit. A result
    // not below the buffer size therefore tells the caller that text was cut.
    EXPECT_EQ(11, BtSPrintF(buf, sizeof(buf), "%s-%d", "abcdef", 1234));
    EXPECT_STREQ("abcdef-", buf);
    EXPECT_EQ(3, BtSPrintF(buf, sizeof(buf), "%d", 123));
    EXPECT_STREQ("123", buf);
}

TEST(BtStrUtilTest, WrapTable) {
    const std::string hundred = words(100, "abcdef");
    std::string hundredWrapped;
    // Ten six-letter words and nine spaces take 69 columns; an eleventh word would reach 76,
    // beyond the width of 70.
    for (int line = 0; line < 10; ++line) {
        hundredWrapped += words(10, "abcdef") + (line < 9 ? "\n" : "");
    }
    const std::string longWord(80, 'w');
    struct Case {
        std::string in;
        int width;
        std::string out;
    } cases[] = {
        {hundred, 70, hundredWrapped},
        {longWord, 70, longWord},
        {"one two three\nfour five", 70, "one two three\nfour five"},
        {"abc\tdefgh", 12, "abc\ndefgh"},  // the tab reaches column 8
        {"abc\tdefg", 12, "abc\tdefg"},
        {"aaa  bbb", 5, "aaa \nbbb"},  // spaces before the break stay
        {"abc\n", 70, "abc\n"},
        {"a\n\nb", 70, "a\n\nb"},
        {"xx " + longWord + " yy", 70, "xx\n" + longWord + "\nyy"},
        {"", 70, ""},
        {"word", 0, "word"},
        {"a b c", 1, "a\nb\nc"},
    };
    // Tab stops are 8 columns apart here: after the tab, defgh would end at column 13 and must
    // wrap at width 12, while defg ends at 12 and stays.
    for (const Case& c : cases) {
        BtStr got = BtWrapString(BtStr(c.in), c.width, 8);
        EXPECT_EQ(got, c.out.c_str()) << "[" << c.in << "] width " << c.width;
    }
    EXPECT_TRUE(BtWrapString(BtStr(), 70, 8).isNull());
    EXPECT_EQ(BtWrapString(BtStr("a\tb"), 70, 0), "a\tb");
}

TEST(BtStrUtilTest, NumericCompareTable) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"frame9", "frame10", -1},
        {"frame10", "frame9", 1},
        {"frame10", "frame10", 0},
        {"abc", "abd", -1},
        {"a2b10", "a2b9", 1},
        {"a2b", "a2b9", -1},
        {"x1", "abc2", 1},
        {"9z", "10a", -1},
        {"007", "7", 0},
        {"a99999999999999999999", "a1", 1},  // overflow: byte-wise
        {"", "", 0},
        {"1", "", 1},
    };
    // Only the sign of the result is specified, so it is reduced to -1, 0 or 1 before comparing.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case& c : cases) {
        EXPECT_EQ(c.sign, sign(BtNumericCmp(BtStr(c.a), BtStr(c.b)))) << c.a << " vs " << c.b;
    }
}

// Provides plain, nested, self-referring, mutually referring, empty and repeated references, plus
// one name that is certain to be unset.
class EnvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The last argument 1 replaces a value inherited from the environment the test was started
        // in.
        setenv("KVRN_T_ROOT", "/opt/kvrn", 1);
        setenv("KVRN_T_NESTED", "$KVRN_T_ROOT/lib", 1);
        setenv("KVRN_T_SELF", "x$KVRN_T_SELF", 1);
        // These two refer to each other: A becomes $KVRN_T_B, then a/$KVRN_T_A, where the inner A
        // stays because A is already being expanded.
        setenv("KVRN_T_A", "$KVRN_T_B", 1);
        setenv("KVRN_T_B", "a/$KVRN_T_A", 1);
        setenv("KVRN_T_EMPTY", "", 1);
        setenv("KVRN_T_TWICE", "$KVRN_T_ROOT $KVRN_T_ROOT", 1);
        unsetenv("KVRN_T_UNSET");
    }
    void TearDown() override {
        for (const char* n : {"KVRN_T_ROOT", "KVRN_T_NESTED", "KVRN_T_SELF", "KVRN_T_A", "KVRN_T_B",
                              "KVRN_T_EMPTY", "KVRN_T_TWICE"}) {
            unsetenv(n);
        }
    }
};

TEST_F(EnvTest, ExpandTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"$KVRN_T_ROOT/bin", "/opt/kvrn/bin"},
        {"$KVRN_T_NESTED/x", "/opt/kvrn/lib/x"},
        {"a $KVRN_T_ROOT b", "a /opt/kvrn b"},
        {"$KVRN_T_UNSET/bin", "$KVRN_T_UNSET/bin"},
        {"$KVRN_T_UNSET/$KVRN_T_ROOT", "$KVRN_T_UNSET//opt/kvrn"},
        {"$KVRN_T_SELF", "x$KVRN_T_SELF"},
        {"$KVRN_T_A", "a/$KVRN_T_A"},
        {"$KVRN_T_EMPTY/x", "/x"},
        {"$KVRN_T_TWICE", "/opt/kvrn /opt/kvrn"},
        {"cost: $", "cost: $"},
        {"no references", "no references"},
        {"del\x7f", "del$"},
    };
    // Expansion leaves double slashes alone, as the row with an unset name before the root shows;
    // only BtStrPathSubEnv merges them.
    for (const Case& c : cases) {
        BtStr s(c.in);
        EXPECT_EQ(&s, BtStrExpandEnv(&s));
        EXPECT_EQ(s, c.out) << c.in;
    }
    BtStr null;
    BtStrExpandEnv(&null);
    EXPECT_TRUE(null.isNull());
}

TEST_F(EnvTest, PathSubstitution) {
    // The root's value becomes "$KVRN_T_ROOT/", giving a double slash before bin that is then
    // merged. Expanding the result restores the path.
    BtStr p("/opt/kvrn/bin/tool");
    EXPECT_TRUE(BtStrPathSubEnv(&p, "KVRN_T_ROOT"));
    EXPECT_EQ(p, "$KVRN_T_ROOT/bin/tool");
    BtStr back(p);
    BtStrExpandEnv(&back);
    EXPECT_EQ(back, "/opt/kvrn/bin/tool");

    // With nothing after the root the added slash remains, so expanding this result would not give
    // back the exact input.
    BtStr exact("/opt/kvrn");
    EXPECT_TRUE(BtStrPathSubEnv(&exact, "KVRN_T_ROOT"));
    EXPECT_EQ(exact, "$KVRN_T_ROOT/");

    struct Unchanged {
        const char* path;
        const char* name;
    } unchanged[] = {
        {"/usr/bin", "KVRN_T_ROOT"},
        {"/opt/kvrn", "KVRN_T_UNSET"},
        {"/opt/kvrn", "KVRN_T_EMPTY"},  // an empty value is treated as unset
    };
    // A false result also promises that the path is untouched.
    for (const Unchanged& c : unchanged) {
        BtStr s(c.path);
        EXPECT_FALSE(BtStrPathSubEnv(&s, c.name)) << c.name;
        EXPECT_EQ(s, c.path);
    }
}

TEST(BtSystemTest, EnvironmentAndNaps) {
    setenv("KVRN_T_SYS", "value", 1);
    EXPECT_STREQ("value", BtGetEnv("KVRN_T_SYS"));
    unsetenv("KVRN_T_SYS");
    EXPECT_EQ(nullptr, BtGetEnv("KVRN_T_SYS"));
    EXPECT_EQ(nullptr, BtGetEnv(nullptr));
    // BtNap divides by this rate, so it must not be 0.
    EXPECT_GE(BtClkTck(), 1);
    // The naps are not timed; the test only requires that they return, at once for 0.
    BtNap(1);
    BtNap(0);
    BtMilliSleep(1);
}

}  // namespace

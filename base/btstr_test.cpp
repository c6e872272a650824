/*
 * Checks the behaviour of BtStr through its results and also through its core: the buffer pointer,
 * the reference count and the offset. The rules behind most tests are that null differs from
 * empty, that copies and suffixes share one counted buffer, and that a change to shared text must
 * not show in the other holders. Many tests are tables whose rows carry input and expected output,
 * with a message that names the failing row. Each test builds its own strings, so their order does
 * not matter; only the collation test needs child processes, because a locale belongs to the whole
 * process.
 */
#include "base/btstr.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

namespace {

// Whether two strings read the same characters of one buffer.
bool sameBuffer(const BtStr& a, const BtStr& b) {
    // Two null strings have no buffer, so they do not count as sharing one.
    return a._coreStr() != nullptr && a._coreStr() == b._coreStr();
}

// Null means no text at all and equals only null, whether a BtStr or a null pointer; "" is a value
// of its own. size() counts the terminator, hence 1 for a string of length 0.
TEST(BtStrTest, NullAndEmptyAreDifferentValues) {
    BtStr null;
    BtStr empty("");
    EXPECT_TRUE(null.isNull());
    EXPECT_FALSE(empty.isNull());
    EXPECT_TRUE(null == static_cast<const char*>(nullptr));
    EXPECT_TRUE(static_cast<const char*>(nullptr) == null);
    EXPECT_FALSE(empty == static_cast<const char*>(nullptr));
    EXPECT_TRUE(empty == "");
    EXPECT_FALSE(null == "");
    EXPECT_TRUE(null != empty);
    EXPECT_TRUE(BtStr() == BtStr());
    EXPECT_TRUE(BtStr(static_cast<const char*>(nullptr)).isNull());
    EXPECT_TRUE(BtStr(static_cast<const char*>(nullptr), 3).isNull());
    EXPECT_EQ(0, empty.length());
    EXPECT_EQ(1, empty.size());
}

TEST(BtStrTest, ConstructionCopiesAndCountsCharacters) {
    char source[] = "hello";
    BtStr s(source);
    // Changing the source after construction proves that the string holds its own characters.
    source[0] = 'j';
    EXPECT_EQ(s, "hello");
    EXPECT_EQ(5, s.length());
    EXPECT_EQ(6, s.size());
    EXPECT_EQ(BtStr("hello", 3), "hel");
    // A count beyond the text stops at its terminator.
    EXPECT_EQ(BtStr("hi", 10), "hi");
    EXPECT_EQ(BtStr(std::string("std")), "std");
}

// The core's _size counts the terminator too: "abcdefg" needs 7 + 1 = 8 and still fits the block,
// while all 26 letters need 27 and force it to grow. An unchanged text() pointer is the sign that
// nothing was reallocated.
TEST(BtStrTest, GrowthWithinTheRoundedCapacityKeepsTheBlock) {
    BtStr t("abcdef");  // size 7, capacity 8
    const char* before = t.text();
    t += "g";  // size 8 still fits
    EXPECT_EQ(before, t.text());
    EXPECT_EQ(t, "abcdefg");
    EXPECT_EQ(8u, t._coreStr()->_size);
    t += "hijklmnopqrstuvwxyz";
    EXPECT_EQ(t, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(27u, t._coreStr()->_size);
}

// _refs counts the strings that hold the buffer. It goes to 2 with b and 3 with c, stays 3 when c
// is assigned to itself, and falls back to 2 when c takes a null string and gives up its share.
TEST(BtStrTest, CopyAndAssignmentShareTheBuffer) {
    BtStr a("shared text");
    BtStr b(a);
    EXPECT_TRUE(sameBuffer(a, b));
    EXPECT_EQ(a.text(), b.text());
    EXPECT_EQ(2, a._coreStr()->_refs);
    BtStr c;
    c = a;
    EXPECT_EQ(a.text(), c.text());
    EXPECT_EQ(3, a._coreStr()->_refs);
    c = c;  // self-assignment
    EXPECT_EQ(3, a._coreStr()->_refs);
    BtStr n;
    c = n;
    EXPECT_TRUE(c.isNull());
    EXPECT_EQ(2, a._coreStr()->_refs);
}

// A suffix needs no copy, because it ends at the same terminator as the owner. Only its start
// differs, so text() points 2 or 1 characters into the buffer of s, which then has 3 holders.
TEST(BtStrTest, RightAndNotLeftAreViewsOfTheSameBuffer) {
    BtStr s("abcd");
    BtStr r = s.right(2);
    EXPECT_EQ(r, "cd");
    EXPECT_TRUE(sameBuffer(s, r));
    EXPECT_EQ(s.text() + 2, r.text());
    BtStr nl = s.notLeft(1);
    EXPECT_EQ(nl, "bcd");
    EXPECT_EQ(s.text() + 1, nl.text());
    EXPECT_EQ(3, s._coreStr()->_refs);
}

// Each change here meets a buffer that was shared at the start. setChar on b and upper on r must
// first split off a private copy, or "abcd" in a would change with them.
TEST(BtStrTest, ChangingOneCopyLeavesTheOthers) {
    BtStr a("abcd");
    BtStr b = a;
    BtStr r = a.right(2);
    b.setChar(0, 'X');
    EXPECT_EQ(a, "abcd");
    EXPECT_EQ(b, "Xbcd");
    EXPECT_FALSE(sameBuffer(a, b));
    r.upper();
    EXPECT_EQ(r, "CD");
    EXPECT_EQ(a, "abcd");
    a += "e";
    EXPECT_EQ(a, "abcde");
    EXPECT_EQ(b, "Xbcd");
    EXPECT_EQ(r, "CD");
}

// The copy made for the change takes only what the view shows: "789" plus "!" makes a core of 4
// characters at offset 0, not one of 11. The new buffer has the view as its single holder.
TEST(BtStrTest, PrivateCopyHoldsOnlyTheVisibleCharacters) {
    BtStr a("0123456789");
    BtStr view = a.right(3);
    view += "!";
    EXPECT_EQ(view, "789!");
    EXPECT_EQ(0u, view._offsetInCore());
    EXPECT_EQ(4u, view._coreStr()->length());
    EXPECT_EQ(1, view._coreStr()->_refs);
}

// "prefix:" has 7 characters, so the assigned pointer lies 7 into the string's own buffer. The
// core must stay the same one: releasing it before reading the pointer would leave the source
// dangling.
TEST(BtStrTest, AssigningAPointerIntoOwnTextMovesTheOffset) {
    BtStr s("prefix:name");
    const Bt_CoreStr* core = s._coreStr();
    s = s.text() + 7;
    EXPECT_EQ(s, "name");
    EXPECT_EQ(core, s._coreStr());
    EXPECT_EQ(7u, s._offsetInCore());
}

// setF replaces the text and catF appends to it. Formatted output is cut at 1023 characters, so
// 3000 letters leave 1023.
TEST(BtStrTest, SetFAndCatFFormatAndCut) {
    BtStr s;
    s.setF("%d-%s", 42, "x");
    EXPECT_EQ(s, "42-x");
    s.catF("+%.1f", 1.5);
    EXPECT_EQ(s, "42-x+1.5");
    std::string big(3000, 'z');
    s.setF("%s", big.c_str());
    EXPECT_EQ(1023, s.length());
}

// The caller owns the copy and releases it with free, not delete. A null string has nothing to
// copy and gives a null pointer.
TEST(BtStrTest, TextDupIsAnOwnedCopy) {
    BtStr s("dup");
    char* d = s.textDup();
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("dup", d);
    EXPECT_NE(s.text(), d);
    std::free(d);
    EXPECT_EQ(nullptr, BtStr().textDup());
}

// Without a count, nCmp and iNCmp compare only as many characters as the argument has: "abc"
// equals "ab" that way, but differs from "abx" in the third. An explicit count of 2 leaves that
// third character out.
TEST(BtStrTest, Comparisons) {
    BtStr abc("abc");
    EXPECT_LT(abc.cmp("abd"), 0);
    EXPECT_EQ(0, abc.cmp("abc"));
    EXPECT_TRUE(abc < "abd");
    EXPECT_TRUE("abb" < abc);
    EXPECT_TRUE(abc <= BtStr("abc"));
    EXPECT_TRUE(abc > "ab");
    EXPECT_TRUE(abc >= "abc");
    EXPECT_TRUE(BtStr("b") > abc);
    EXPECT_EQ(0, BtStr("ABC").iCmp("abc"));
    EXPECT_NE(0, BtStr("ABC").iCmp("abcd"));
    EXPECT_EQ(0, BtStr("abc").iNCmp("AB"));
    EXPECT_EQ(0, abc.nCmp("ab"));
    EXPECT_NE(0, abc.nCmp("abx"));
    EXPECT_EQ(0, abc.nCmp("abx", 2));
    EXPECT_TRUE(abc.endsWith("bc"));
    EXPECT_TRUE(abc.endsWith(""));
    EXPECT_FALSE(abc.endsWith("xabc"));
    EXPECT_FALSE(abc.endsWith("ab"));
    EXPECT_EQ(0, abc.coll("abc"));
    EXPECT_LT(abc.coll("abd"), 0);
}

// The results are compared as exact values, so callers get -1, 0 or 1 and not a character
// difference. A count beyond both texts stops at their ends, a shorter text that matches so far
// sorts first, and a count of zero or less compares nothing.
TEST(BtStrTest, CaseInsensitiveComparisonTable) {
    struct Case {
        const char* s;
        const char* t;
        int n;
        int expected;
    } cases[] = {
        {"abc", "ABC", 3, 0}, {"abc", "ABD", 3, -1}, {"abd", "ABC", 3, 1},
        {"ab", "AB", 5, 0},   {"ab", "ABC", 5, -1},  {"abc", "AB", 5, 1},
        {"abc", "xyz", 0, 0}, {"abc", "xyz", -4, 0}, {"abcX", "ABCY", 3, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, BtStr(c.s).iNCmp(c.t, c.n)) << c.s << " vs " << c.t << " n=" << c.n;
    }
}

// The locale switch happens once per process, so each case runs in a fresh one.
TEST(BtStrDeathTest, CollationSwitchesTheLocaleOnce) {
    // This style starts the test binary anew for each child instead of only forking, so no locale
    // state is inherited from the parent process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // coll is called twice, but the pattern spans the whole error output and holds the message
    // once, so a second message would fail the match.
    EXPECT_EXIT(
        {
            unsetenv("LANG");
            BtStr("a").coll("b");
            BtStr("a").coll("b");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^LANG environment variable is not defined!\n$");
    // Setting another locale first makes the switch visible: after coll the process must report
    // "C". The exit code carries the verdict, since a failed expectation inside the child would
    // not reach the parent.
    EXPECT_EXIT(
        {
            setenv("LANG", "en_US.UTF-8", 1);
            if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
                // Exit code 0 lets the case pass on systems that lack this locale.
                std::exit(0);  // no such locale here: nothing to observe
            }
            BtStr("a").coll("b");
            std::exit(std::string(std::setlocale(LC_ALL, nullptr)) == "C" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
    // Nothing before the '.': the locale stays as it is, and nothing is printed.
    EXPECT_EXIT(
        {
            setenv("LANG", ".UTF-8", 1);
            if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
                std::exit(0);
            }
            BtStr("a").coll("b");
            std::exit(std::string(std::setlocale(LC_ALL, nullptr)) == "C.UTF-8" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// The map relies on operator< alone, which must order by characters, not by buffer addresses. The
// lookup with a newly built "b" has to find the existing entry, so the size stays 3.
TEST(BtStrTest, OrderedMapKey) {
    std::map<BtStr, int> m;
    m[BtStr("b")] = 2;
    m[BtStr("a")] = 1;
    m[BtStr("c")] = 3;
    EXPECT_EQ(1, m.begin()->second);
    EXPECT_EQ(2, m[BtStr("b")]);
    EXPECT_EQ(3u, m.size());
}

// The commas in "a,b,c,,d" stand at 1, 3, 5 and 6, so the last is at 6 and the third at 5. findNth
// with 0 asks that the character does not occur at all: false for ',', true for 'z', and then pos
// keeps its 99.
TEST(BtStrTest, Search) {
    BtStr s("a,b,c,,d");
    int pos = -1;
    EXPECT_TRUE(s.contains("b,c", &pos));
    EXPECT_EQ(2, pos);
    EXPECT_FALSE(s.contains("x"));
    EXPECT_TRUE(s.contains(',', &pos));
    EXPECT_EQ(1, pos);
    EXPECT_TRUE(s.findLast(',', &pos));
    EXPECT_EQ(6, pos);
    EXPECT_TRUE(s.findNth(',', 3, &pos));
    EXPECT_EQ(5, pos);
    EXPECT_FALSE(s.findNth(',', 5, &pos));
    pos = 99;
    EXPECT_FALSE(s.findNth(',', 0, &pos));
    EXPECT_TRUE(s.findNth('z', 0, &pos));
    EXPECT_EQ(99, pos);
    EXPECT_EQ(4, s.matchCount(','));
    EXPECT_EQ(0, s.matchCount('z'));
    // The terminator is not part of the text, so searching for it finds nothing.
    EXPECT_FALSE(s.contains('\0'));
}

// left and mid pad with blanks up to the asked length, so mid(1, 5) of "abcd" is "bcd" and two
// blanks, while right and notLeft never pad. A count of 0 in mid means no limit was asked for and
// gives the whole string.
TEST(BtStrTest, PiecesTable) {
    struct Case {
        const char* what;
        BtStr got;
        const char* expected;
    } cases[] = {
        {"left(5) of abc", BtStr("abc").left(5), "abc  "},
        {"left(2) of abc", BtStr("abc").left(2), "ab"},
        {"left(0) of abc", BtStr("abc").left(0), ""},
        {"right(0) of abc", BtStr("abc").right(0), ""},
        {"right(2) of abcd", BtStr("abcd").right(2), "cd"},
        {"notLeft(1) of abcd", BtStr("abcd").notLeft(1), "bcd"},
        {"notRight(1) of abcd", BtStr("abcd").notRight(1), "abc"},
        {"mid(1,5) of abcd", BtStr("abcd").mid(1, 5), "bcd  "},
        {"mid(1,2) of abcd", BtStr("abcd").mid(1, 2), "bc"},
        {"mid(2,0) of abcd", BtStr("abcd").mid(2, 0), "abcd"},
        {"notMid(1,2) of abcd", BtStr("abcd").notMid(1, 2), "ad"},
        {"firstToken of ' ,x,y'", BtStr(" ,x,y").firstToken(" ,"), "x"},
        {"BtStr + BtStr", BtStr("ab") + BtStr("cd"), "abcd"},
        {"BtStr + char*", BtStr("ab") + "cd", "abcd"},
        {"char* + BtStr", "ab" + BtStr("cd"), "abcd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.what;
    }
    // No token at all is reported as null, which a caller can tell from an empty string.
    EXPECT_TRUE(BtStr(" , ").firstToken(" ,").isNull());
    EXPECT_TRUE(BtStr().firstToken(" ").isNull());
}

// These calls change the string and return it, so they can be chained. remove and replace with a
// text act on its first occurrence only, replaceAll on each one without looking again at what it
// inserted: "aaa" with "a" to "aa" ends at six letters. catN pads a short source with blanks to
// the count, as in "a" plus "b" and two blanks for 3.
TEST(BtStrTest, ChangesInPlaceTable) {
    struct Case {
        const char* what;
        BtStr got;
        const char* expected;
    } cases[] = {
        {"lower", BtStr("AbC1").lower(), "abc1"},
        {"upper", BtStr("AbC1").upper(), "ABC1"},
        {"padRight", BtStr("ab").padRight(2, '.'), "ab.."},
        {"padLeft", BtStr("ab").padLeft(3, '0'), "000ab"},
        {"padRight 0", BtStr("ab").padRight(0, '.'), "ab"},
        {"lengthTo cut", BtStr("abcdef").lengthTo(2), "ab"},
        {"lengthTo pad", BtStr("ab").lengthTo(4), "ab  "},
        {"insert", BtStr("ad").insert(1, "bc"), "abcd"},
        {"insert n", BtStr("ad").insert(1, "bcxyz", 2), "abcd"},
        {"insert end", BtStr("ab").insert(2, "cd"), "abcd"},
        {"+=", BtStr("ab") += "cd", "abcd"},
        {"catN cut", BtStr("a").catN("bcdef", 2), "abc"},
        {"catN pad", BtStr("a").catN("b", 3), "ab  "},
        {"remove middle", BtStr("abcdef").remove(2, 2), "abef"},
        {"remove front", BtStr("abcdef").remove(0, 4), "ef"},
        {"remove text", BtStr("abcabc").remove("bc"), "aabc"},
        {"erase", BtStr("abc").erase(BtVecIter<BtStr>(nullptr, 1)), "ac"},
        {"replace pos", BtStr("abcdef").replace(1, 2, "XYZ"), "aXYZdef"},
        {"replace same length", BtStr("abcabc").replace("bc", "XY"), "aXYabc"},
        {"replace other length", BtStr("abcabc").replace("bc", "-"), "a-abc"},
        {"replaceAll", BtStr("a.b.c").replaceAll(".", "::"), "a::b::c"},
        {"replaceAll same length", BtStr("a.b.c").replaceAll(".", "/"), "a/b/c"},
        {"replaceAll shrink", BtStr("aXXbXXc").replaceAll("XX", ""), "abc"},
        {"replaceAll none", BtStr("abc").replaceAll("z", "y"), "abc"},
        {"replaceAll a->aa", BtStr("aaa").replaceAll("a", "aa"), "aaaaaa"},
        {"squeeze", BtStr(" a b\tc\n").squeeze(), "abc"},
        {"trimLeft", BtStr(" \t\n x ").trimLeft(), "x "},
        {"trimLeft keep breaks", BtStr("  \n x").trimLeft(true), "\n x"},
        {"trimRight", BtStr(" x \t\n").trimRight(), " x"},
        {"setChar", BtStr("abc").setChar(1, 'X'), "aXc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.what << ": got [" << c.got << "]";
    }
}

TEST(BtStrTest, RemovalAtTheFrontMovesOnlyTheOffset) {
    BtStr s("abcdefghij");
    const char* before = s.text();
    // The front of an unshared string is dropped by moving the offset as long as the new offset
    // stays below half the core's length, which avoids moving characters.
    s.remove(0, 2);  // 2 < half of 10
    EXPECT_EQ(before + 2, s.text());
    EXPECT_EQ(s, "cdefghij");
    // The offset would reach half of the core: the characters behind move down
    // in the buffer, at the current offset.
    s.remove(0, 4);
    EXPECT_EQ(s, "ghij");
    // The new offset would be 6, not below half of 10, so "ghij" moves down to offset 2. The core
    // then holds the 2 hidden characters and the 4 visible ones, 6 in all.
    EXPECT_EQ(2u, s._offsetInCore());
    EXPECT_EQ(6u, s._coreStr()->length());

    BtStr shared("abcdefghij");
    BtStr other = shared;
    // Moving characters down here would overwrite the text that other still reads, so sharing
    // rules that path out.
    shared.remove(0, 8);  // shared: offset only, whatever the amount
    EXPECT_EQ(shared, "ij");
    EXPECT_TRUE(sameBuffer(shared, other));
    EXPECT_EQ(other, "abcdefghij");

    // The bound is half the core's length, also for an odd length: 2 < 2.5
    // moves the offset, 3 < 2.5 does not.
    struct Case {
        const char* text;
        int n;
        uint64_t offset;
    };
    // For "abcdef" the bound is 3: removing 2 moves the offset, while removing 3 is not below it,
    // so the rest moves down and the offset stays 0.
    const Case cases[] = {{"abcde", 2, 2}, {"abcde", 3, 0}, {"abcdef", 2, 2}, {"abcdef", 3, 0}};
    for (const Case& c : cases) {
        BtStr t(c.text);
        t.remove(0, c.n);
        EXPECT_EQ(c.offset, t._offsetInCore()) << c.text << " " << c.n;
        EXPECT_EQ(t, c.text + c.n) << c.text << " " << c.n;
    }
}

// The source of each change lies in the buffer being changed, which may be moved or reallocated
// before the source is read. The characters must therefore be saved first, or the result would mix
// old and new text.
TEST(BtStrTest, InsertionOfOwnTextCopiesFirst) {
    BtStr s("abcdef");
    s.insert(0, s.text() + 3);
    EXPECT_EQ(s, "defabcdef");
    BtStr t("xyz");
    t += t;
    EXPECT_EQ(t, "xyzxyz");
    BtStr w("abcd");
    // The view adds a second holder, so w must split off a copy while the view keeps the old
    // characters readable.
    w += w.right(2);  // a view of the same, shared buffer
    EXPECT_EQ(w, "abcdcd");
    BtStr last("only holder");
    last = last.right(6);  // the source's reference keeps the buffer alive
    EXPECT_EQ(last, "holder");
    BtStr u("abc");
    // The replacement is the whole text "abc", so "b" gives "a" + "abc" + "c".
    u.replaceAll("b", u.text());
    EXPECT_EQ(u, "aabcc");
    BtStr v("12345678");
    // The source "5678" takes the place of "12" and "345678" follows. Without the saved copy,
    // making room would shift the source while it is being read.
    v.replace(0, 2, v.text() + 4);
    EXPECT_EQ(v, "5678345678");
}

// The view starts as "56789" and becomes "589", "<589" and "<58nine". The first change has to
// leave the shared buffer, and the later ones then work on the view's own copy.
TEST(BtStrTest, ChangesThroughAViewDoNotReachTheOwner) {
    BtStr owner("0123456789");
    BtStr view = owner.notLeft(5);
    view.remove(1, 2);
    view.insert(0, "<");
    view.replaceAll("9", "nine");
    EXPECT_EQ(owner, "0123456789");
    EXPECT_EQ(view, "<58nine");
}

// Leading delimiters are skipped, and the one delimiter behind the token is taken with it: after
// "alpha" the comma is gone but the blank before "beta" remains. The string turns null once its
// last token is out, so a loop can run until it gets null.
TEST(BtStrTest, ExtractFirstToken) {
    BtStr s("  alpha, beta");
    EXPECT_EQ(s.extractFirstToken(" ,"), "alpha");
    EXPECT_EQ(s, " beta");
    EXPECT_EQ(s.extractFirstToken(" ,"), "beta");
    EXPECT_TRUE(s.isNull());
    EXPECT_TRUE(s.extractFirstToken(" ,").isNull());

    // With nothing but delimiters there is no token, and the string is used up all the same.
    BtStr only(" ,, ");
    EXPECT_TRUE(only.extractFirstToken(" ,").isNull());
    EXPECT_TRUE(only.isNull());
}

// A newline separates lines, so "a\n" holds two: "a" and an empty one. The empty line comes back
// as "" and not null, because null is what tells the caller that no line is left.
TEST(BtStrTest, ExtractFirstLine) {
    BtStr s("a\n");
    EXPECT_EQ(s.extractFirstLine(), "a");
    BtStr second = s.extractFirstLine();
    EXPECT_EQ(second, "");
    EXPECT_FALSE(second.isNull());
    EXPECT_TRUE(s.isNull());
    EXPECT_TRUE(s.extractFirstLine().isNull());

    BtStr t("\nx\ny");
    EXPECT_EQ(t.extractFirstLine(), "");
    EXPECT_EQ(t.extractFirstLine(), "x");
    EXPECT_EQ(t.extractFirstLine(), "y");
    EXPECT_TRUE(t.isNull());
}

// Removes the indentation common to the lines and drops blank lines at the start. With indents of
// 4, 6 and 4 the common part is 4, which leaves 2 before "b". Empty lines in between do not reduce
// the common part, and a tab never matches blanks.
TEST(BtStrTest, UnindentTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"    a\n      b\n    c", "a\n  b\nc"},
        {"\n\n  a\n  b", "a\nb"},
        {"  a\n\n  b\n", "a\n\nb\n"},
        {"\t\ta\n\t\tb", "a\nb"},
        {"  a\n\tb", "  a\n\tb"},  // indentation characters differ: nothing common
        {"a\n  b", "a\n  b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        BtStr s(c.in);
        EXPECT_EQ(s.unindent(), c.out) << "[" << c.in << "]";
    }
}

TEST(BtStrTest, NumericValuesTable) {
    struct IntCase {
        const char* text;
        bool ok;
        int value;
    } ints[] = {
        {" 7", true, 7}, {"12a", false, 12}, {"-3", true, -3}, {"", false, 0}, {"+15", true, 15},
    };
    for (const IntCase& c : ints) {
        // The unusual start value shows that intValue writes its result even on failure: "12a"
        // still gives 12 and "" gives 0.
        int v = -999;
        EXPECT_EQ(c.ok, BtStr(c.text).intValue(&v)) << c.text;
        EXPECT_EQ(c.value, v) << c.text;
    }
    // This number does not fit 32 bits, so the test needs a platform where long has 64.
    long l = 0;
    EXPECT_TRUE(BtStr("123456789012")._longValue(&l));
    EXPECT_EQ(123456789012L, l);

    // The "0x" prefix is optional: 0x1F is 16 + 15 = 31 and ff is 15 * 16 + 15 = 255.
    int h = 0;
    EXPECT_TRUE(BtStr("0x1F").hexValue(&h));
    EXPECT_EQ(31, h);
    EXPECT_TRUE(BtStr("ff").hexValue(&h));
    EXPECT_EQ(255, h);

    // "inf" and "nan" must be refused although strtod accepts them, so a successful strtod alone
    // is not enough. A leading blank is allowed, trailing characters are not.
    struct DoubleCase {
        const char* text;
        bool ok;
    } doubles[] = {
        {"e3", false}, {"", false},    {"inf", false},  {"nan", false},
        {"1.5", true}, {"-2e3", true}, {"1.5x", false}, {" 4", true},
    };
    for (const DoubleCase& c : doubles) {
        double d = 0;
        EXPECT_EQ(c.ok, BtStr(c.text).doubleValue(&d)) << c.text;
    }
    double d = 0;
    EXPECT_TRUE(BtStr("-2e3").doubleValue(&d));
    EXPECT_EQ(-2000.0, d);
    float f = 0;
    EXPECT_TRUE(BtStr("0.1").floatValue(&f));
    EXPECT_EQ(0.1f, f);
    // Unlike intValue, a failing floatValue leaves the caller's variable as it was.
    f = 7.0f;
    EXPECT_FALSE(BtStr("e3").floatValue(&f));
    EXPECT_EQ(7.0f, f);
}

// The words match in any case but must match whole: "yess", "01" and " 1" are not recognised, and
// neither is a number other than 0 or 1.
TEST(BtStrTest, BooleanValuesTable) {
    struct Case {
        const char* text;
        bool recognised;
        bool value;
    } cases[] = {
        {"yes", true, true},    {"Off", true, false}, {"2", false, false},    {"1", true, true},
        {"0", true, false},     {"TRUE", true, true}, {"false", true, false}, {"On", true, true},
        {"nO", true, false},    {"01", false, false}, {" 1", false, false},   {"", false, false},
        {"yess", false, false},
    };
    for (const Case& c : cases) {
        // Starting from the opposite of the expected value proves that a recognised word is really
        // written; for the others, v must keep that start value.
        bool v = !c.value;
        bool before = v;
        EXPECT_EQ(c.recognised, BtStr(c.text).booleanValue(&v)) << c.text;
        EXPECT_EQ(c.recognised ? c.value : before, v) << c.text;
    }
}

// Words are separated by blanks, tabs and newlines, as with std::string. When no word is left the
// stream fails and the target keeps its old text.
TEST(BtStrTest, StreamWords) {
    std::istringstream in("  first\tsecond\n third");
    BtStr a, b, c, d("unchanged");
    in >> a >> b >> c;
    EXPECT_EQ(a, "first");
    EXPECT_EQ(b, "second");
    EXPECT_EQ(c, "third");
    EXPECT_FALSE(in.fail());  // the last word counts as read at the end of input
    in >> d;
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(d, "unchanged");

    // A word of 600 characters checks that reading has no fixed length limit.
    std::string longWord(600, 'w');
    std::istringstream in2(longWord + " next");
    BtStr w;
    in2 >> w;
    EXPECT_EQ(600, w.length());
    EXPECT_EQ(w, longWord.c_str());
    int ch = in2.get();
    EXPECT_EQ(' ', ch);  // the delimiter stays in the stream

    // A null string prints as nothing and leaves the stream usable for further output.
    std::ostringstream out;
    out << BtStr("printed") << "|" << BtStr();
    EXPECT_EQ("printed|", out.str());
}

// Reading stops in front of the delimiter, which the caller must take out of the stream before
// going on. The count includes the terminator, so a limit of 4 stores 3 characters.
TEST(BtStrTest, StreamUpToDelimiter) {
    std::istringstream in("key=value");
    BtStr key;
    key.scanFrom(in, 10, '=');
    EXPECT_EQ(key, "key");
    EXPECT_EQ('=', in.peek());
    std::istringstream in2("abcdefgh");
    BtStr cut;
    cut.scanFrom(in2, 4, ';');
    EXPECT_EQ(cut, "abc");
}

// scanLine takes the line end out of the stream and keeps neither "\n" nor a "\r" before it. An
// empty line gives "", not null.
TEST(BtStrTest, StreamLines) {
    std::string longLine(600, 'L');
    std::istringstream in("one\r\n\ntwo\n" + longLine + "\nlast without end");
    BtStr line;
    line.scanLine(in);
    EXPECT_EQ(line, "one");
    line.scanLine(in);
    EXPECT_EQ(line, "");
    EXPECT_FALSE(line.isNull());
    line.scanLine(in);
    EXPECT_EQ(line, "two");
    line.scanLine(in);
    EXPECT_EQ(line, longLine.c_str());
    // Text at the end of input without a newline is not delivered as a line: the string becomes
    // null and the stream fails, which is the signal to stop reading.
    line.scanLine(in);
    EXPECT_TRUE(line.isNull());
    EXPECT_TRUE(in.fail());
}

// Everything the callers must not do: none of it may crash (the sanitizer build
// checks memory) or change another string.
TEST(BtStrTest, MisuseIsHarmless) {
    BtStr keep("keep me");
    // s shares the buffer of keep and each victim joins them, so a write that skips the private
    // copy would show in both.
    BtStr s = keep;

    struct Op {
        const char* what;
        void (*run)(BtStr&);
    } ops[] = {
        {"setChar past end", [](BtStr& x) { x.setChar(100, 'x'); }},
        {"setChar negative", [](BtStr& x) { x.setChar(-1, 'x'); }},
        {"insert past end", [](BtStr& x) { x.insert(100, "!"); }},
        {"insert negative", [](BtStr& x) { x.insert(-5, "<"); }},
        {"insert negative count", [](BtStr& x) { x.insert(0, "abc", -2); }},
        {"remove past end", [](BtStr& x) { x.remove(3, 100); }},
        {"remove negative", [](BtStr& x) { x.remove(-3, -1); }},
        {"remove from past end", [](BtStr& x) { x.remove(100, 1); }},
        {"replace past end", [](BtStr& x) { x.replace(100, 100, "z"); }},
        {"replaceAll empty pattern", [](BtStr& x) { x.replaceAll("", "zz"); }},
        {"replaceAll null pattern", [](BtStr& x) { x.replaceAll(nullptr, "zz"); }},
        {"replace empty pattern", [](BtStr& x) { x.replace("", "zz"); }},
        {"lengthTo negative", [](BtStr& x) { x.lengthTo(-4); }},
        {"padLeft negative", [](BtStr& x) { x.padLeft(-4, '*'); }},
        {"catN negative", [](BtStr& x) { x.catN("abc", -1); }},
        {"erase past end", [](BtStr& x) { x.erase(BtVecIter<BtStr>(&x, 50)); }},
        {"insert null", [](BtStr& x) { x.insert(0, nullptr); }},
        {"remove null", [](BtStr& x) { x.remove(nullptr); }},
    };
    for (const Op& op : ops) {
        // Each operation gets a new copy, so no row depends on what the one before it did.
        BtStr victim = s;
        op.run(victim);
        EXPECT_EQ(keep, "keep me") << op.what;
        EXPECT_EQ(s, "keep me") << op.what;
    }

    // Positions and counts out of range are brought into range: left(-2) is empty, right(10) is
    // the whole text, and mid(-1, 2) starts at 0. mid beyond the end still pads, so mid(10, 2) is
    // two blanks.
    BtStr x("abc");
    EXPECT_EQ(x.left(-2), "");
    EXPECT_EQ(x.right(10), "abc");
    EXPECT_EQ(x.notLeft(-3), "abc");
    EXPECT_EQ(x.notLeft(10), "");
    EXPECT_EQ(x.notRight(10), "");
    EXPECT_EQ(x.notRight(-2), "abc");
    EXPECT_EQ(x.mid(10, 2), "  ");
    EXPECT_EQ(x.mid(-1, 2), "ab");
    EXPECT_EQ(x.notMid(1, 100), "a");
    EXPECT_EQ(x.notMid(-1, -1), "abc");
    EXPECT_FALSE(x.findNth('a', -1));
    // Writing a zero character ends the text there, and the length must follow: "abc" cut at 1 has
    // length 1.
    EXPECT_EQ(BtStr("abc").setChar(1, '\0'), "a");
    EXPECT_EQ(1, BtStr("abc").setChar(1, '\0').length());
}

// Reading a null string gives the same answers as reading "", but conversions fail and pieces of
// it stay null. left(3) therefore does not pad it to three blanks.
TEST(BtStrTest, NullStringIsReadableAndChangeable) {
    BtStr n;
    EXPECT_EQ(0, n.length());
    EXPECT_STREQ("", static_cast<const char*>(n));
    EXPECT_EQ(0, n.cmp(""));
    EXPECT_FALSE(n.contains("a"));
    EXPECT_FALSE(n.contains('a'));
    EXPECT_FALSE(n.findLast('a'));
    EXPECT_EQ(0, n.matchCount('a'));
    EXPECT_TRUE(n.endsWith(""));
    EXPECT_EQ(0, n.iCmp(""));
    int i = 5;
    EXPECT_FALSE(n.intValue(&i));
    bool b = true;
    EXPECT_FALSE(n.booleanValue(&b));
    double d = 0;
    EXPECT_FALSE(n.doubleValue(&d));
    EXPECT_TRUE(n.left(3).isNull());
    EXPECT_TRUE(n.right(3).isNull());
    EXPECT_TRUE(n.notLeft(1).isNull());
    EXPECT_TRUE(n.mid(1, 2).isNull());
    EXPECT_TRUE(n.notMid(0, 1).isNull());

    // Changes that only rearrange leave it null.
    BtStr m;
    m.lower().upper().squeeze().trimLeft().trimRight().remove(0, 3).replaceAll("a", "b");
    m.setChar(0, 'x').remove("x").unindent();
    EXPECT_TRUE(m.isNull());
    // Changes that add characters start from the empty string.
    BtStr a;
    a += "abc";
    EXPECT_EQ(a, "abc");
    BtStr p;
    p.padLeft(2, '-');
    EXPECT_EQ(p, "--");
    BtStr c;
    c.catF("%d", 7);
    EXPECT_EQ(c, "7");
    EXPECT_EQ(BtStr() + "x", "x");
    EXPECT_EQ("x" + BtStr(), "x");
    EXPECT_TRUE(BtStr().extractFirstLine().isNull());
}

}  // namespace

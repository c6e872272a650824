/*
 * Records errors and warnings, then compares the resulting chain and its exact printed text,
 * including blank lines, indents and wrapping. Most cases go through the process-wide
 * theExceptObj; some build records or a local holder directly to test copying and ownership. Text
 * sent to standard error is captured, while other output goes to a string stream.
 */
#include "base/btexcept.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "testing/stderr_capture.h"

namespace {

// The holder outlives each test, so a record left behind would become a detail in the next chain.
// Clearing on both sides keeps the tests independent of their order.
class BtExceptTest : public ::testing::Test {
  protected:
    void SetUp() override { theExceptObj.clear(); }
    void TearDown() override { theExceptObj.clear(); }
};

std::string printed(const BtExcept& e) {
    std::ostringstream out;
    BtPrintException(out, e);
    return out.str();
}

// Joins count copies of word with single spaces and none at the end: words(2, "ab") gives "ab ab".
// The exact length matters to the wrapping tests.
std::string words(int count, const char* word) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        s += (i ? " " : "");
        s += word;
    }
    return s;
}

TEST_F(BtExceptTest, SingleErrorPrintedForm) {
    BtError("Could not listen on invalid socket");
    ASSERT_TRUE(theExceptObj.errorOccurred());
    EXPECT_EQ("\n\nERROR: Could not listen on invalid socket\n\n",
              printed(*theExceptObj.exception()));
}

TEST_F(BtExceptTest, ChainNewestFirst) {
    BtError("first %d", 1);
    BtError("second %s", "two");
    ASSERT_TRUE(theExceptObj.errorOccurred());
    BtExcept* e = theExceptObj.exception();
    EXPECT_EQ(e->message(), "second two");
    ASSERT_TRUE(e->hasDetail());
    EXPECT_EQ(e->detail()->message(), "first 1");
    EXPECT_FALSE(e->detail()->hasDetail());
    EXPECT_EQ("\n\nERROR: second two\n       first 1\n\n", printed(*e));
}

TEST_F(BtExceptTest, OnlyTheNewestKindCounts) {
    BtError("disk gone");
    BtWarning("retrying");
    EXPECT_FALSE(theExceptObj.errorOccurred());
    EXPECT_TRUE(theExceptObj.warningOccurred());
    EXPECT_TRUE(theExceptObj.exceptionOccurred());
    EXPECT_TRUE(static_cast<bool>(theExceptObj));
    kvrntest::StderrCapture capture;
    // False although an error lies deeper in the chain, because the warning was recorded last. The
    // printed text below carries that error as a plain detail under nine spaces.
    EXPECT_FALSE(BtCheckException());
    EXPECT_EQ("\n\nWARNING: retrying\n         disk gone\n\n", capture.finish());
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

TEST_F(BtExceptTest, CheckExceptionOnAnErrorPrintsClearsAndReturnsTrue) {
    BtError("broken");
    kvrntest::StderrCapture capture;
    EXPECT_TRUE(BtCheckException());
    EXPECT_EQ("\n\nERROR: broken\n\n", capture.finish());
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
    EXPECT_EQ(nullptr, theExceptObj.exception());
}

TEST_F(BtExceptTest, CheckExceptionOnNothingPrintsNothing) {
    kvrntest::StderrCapture capture;
    EXPECT_FALSE(BtCheckException());
    // With nothing held, the context must not be recorded either; otherwise this call would print
    // it and return true.
    EXPECT_FALSE(BtCheckException("context %d", 1));
    EXPECT_EQ("", capture.finish());
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

TEST_F(BtExceptTest, CheckExceptionWithContextHeadsTheChain) {
    BtError("Error receiving data on socket: Connection reset by peer");
    kvrntest::StderrCapture capture;
    EXPECT_TRUE(BtCheckException("While reading packet %d", 12));
    EXPECT_EQ(
        "\n\nERROR: While reading packet 12\n"
        "       Error receiving data on socket: Connection reset by peer\n\n",
        capture.finish());

    // A warning at the head gets no context.
    BtWarning("slow");
    // The earlier finish() took the first output, so capturing starts again for the warning.
    capture.start();
    EXPECT_FALSE(BtCheckException("ignored context"));
    EXPECT_EQ("\n\nWARNING: slow\n\n", capture.finish());
}

TEST_F(BtExceptTest, PercentSignsAreRecordedAsFormatted) {
    // The percent signs arrive as an argument, not as the format, so they stay as they are. In the
    // second call %% is part of the format and becomes one sign.
    BtError("%s", "100% done, %d left");
    EXPECT_EQ(theExceptObj.exception()->message(), "100% done, %d left");
    BtError("50%% off");
    EXPECT_EQ(theExceptObj.exception()->message(), "50% off");
    EXPECT_EQ("\n\nERROR: 50% off\n       100% done, %d left\n\n",
              printed(*theExceptObj.exception()));
}

TEST_F(BtExceptTest, LongMessagesAreCutTo1023Characters) {
    std::string big(5000, 'm');
    BtError("%s", big.c_str());
    // The 1024-byte buffer holds 1023 characters and the terminator.
    EXPECT_EQ(1023, theExceptObj.exception()->message().length());
    // The exclamation mark would be character 5001, far past the cut, so the length is again 1023.
    theExceptObj.setAsWarning("%s!", big.c_str());
    EXPECT_EQ(1023, theExceptObj.exception()->message().length());
}

// The 70 columns count message text without the prefix. Ten six-letter words with nine spaces take
// 69 columns and an eleventh would need 76, so twelve words split into ten and two. The detail is
// wrapped on its own by the same rule and starts on a new line.
TEST_F(BtExceptTest, WrapsAt70ColumnsUnderThePrefix) {
    BtError(
        "Error connecting to a-very-long-host-name.example.org on port 4161: "
        "Connection refused by the remote peer");
    BtError("%s", words(12, "abcdef").c_str());
    EXPECT_EQ(
        "\n\n"
        "ERROR: abcdef abcdef abcdef abcdef abcdef abcdef abcdef abcdef abcdef abcdef\n"
        "       abcdef abcdef\n"
        "       Error connecting to a-very-long-host-name.example.org on port 4161:\n"
        "       Connection refused by the remote peer\n"
        "\n",
        printed(*theExceptObj.exception()));
}

TEST_F(BtExceptTest, HundredWordsWrapForErrorsAndWarnings) {
    // The message has 100 * 6 + 99 = 699 characters and fills ten lines of ten words.
    const std::string message = words(100, "abcdef");
    struct Case {
        bool warning;
        const char* prefix;
    } cases[] = {{false, "ERROR: "}, {true, "WARNING: "}};
    for (const Case& c : cases) {
        BtExcept e(c.warning, BtStr(message.c_str()), nullptr);
        std::string text = printed(e);
        const std::string prefix(c.prefix);
        // Continuation lines must be indented by the prefix width, 7 for an error and 9 for a
        // warning, while the line breaks stay the same for both.
        const std::string indent(prefix.size(), ' ');
        std::string expected = "\n\n";
        for (int line = 0; line < 10; ++line) {
            expected += (line == 0 ? prefix : indent) + words(10, "abcdef") + "\n";
        }
        expected += "\n";
        EXPECT_EQ(expected, text) << c.prefix;
    }
}

TEST_F(BtExceptTest, ExtendedMessagesKeepTheirLinesIndented) {
    BtError("low level");
    theExceptObj.extendException("extra %d", 2);
    theExceptObj.preExtendException("context");
    BtExcept* e = theExceptObj.exception();
    EXPECT_EQ(e->message(), "context\nlow level\nextra 2");
    // The new record takes ownership of its detail, so it gets a copy: e still belongs to
    // theExceptObj, and sharing it would delete it twice.
    BtExcept head(true, BtStr("top"), new BtExcept(*e));
    EXPECT_EQ("\n\nWARNING: top\n         context\n         low level\n         extra 2\n\n",
              printed(head));
}

TEST_F(BtExceptTest, ExtendingAnEmptyHolderRecordsNothing) {
    theExceptObj.extendException("nothing to extend %d", 1);
    theExceptObj.preExtendException("nothing %s", "either");
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
    EXPECT_EQ(nullptr, theExceptObj.exception());
    // A holder other than the global one must behave the same way when empty.
    BtExceptionHandler local;
    local.extendException("x");
    local.preExtendException("y");
    EXPECT_FALSE(local.exceptionOccurred());
}

TEST_F(BtExceptTest, CopiesAreDeep) {
    theExceptObj.setAsError("a");
    theExceptObj.setAsWarning("b");
    BtExceptionHandler copy(theExceptObj);
    ASSERT_TRUE(copy.warningOccurred());
    // Different addresses show that the copy has its own records; clearing it below must leave the
    // original chain intact.
    EXPECT_NE(copy.exception(), theExceptObj.exception());
    EXPECT_EQ(copy.exception()->detail()->message(), "a");
    copy.clear();
    EXPECT_FALSE(copy.exceptionOccurred());
    ASSERT_TRUE(theExceptObj.warningOccurred());
    EXPECT_EQ(theExceptObj.exception()->detail()->message(), "a");

    BtExceptionHandler assigned;
    assigned = theExceptObj;
    // The reverse order: the source goes first, and the assigned chain must survive it.
    theExceptObj.clear();
    EXPECT_EQ(assigned.exception()->message(), "b");
    EXPECT_EQ(assigned.exception()->detail()->message(), "a");

    BtExcept one(false, BtStr("x"), new BtExcept(true, BtStr("y"), nullptr));
    BtExcept two;
    EXPECT_TRUE(two.isError());
    EXPECT_TRUE(two.message().isNull());
    two = one;
    // Changed after the assignment, so two must still be an error, with its own detail record.
    one.setAsWarning();
    EXPECT_TRUE(two.isError());
    EXPECT_TRUE(two.detail()->isWarning());
    EXPECT_NE(one.detail(), two.detail());
}

// At 200000 records, one nested destructor call per record could exhaust the stack. The copy sends
// the same length through the copy constructor, and both chains are then destroyed.
TEST_F(BtExceptTest, LongChainsAreDestroyedWithoutDeepRecursion) {
    for (int i = 0; i < 200000; ++i) {
        theExceptObj.setAsError("e");
    }
    BtExceptionHandler copy(theExceptObj);
    theExceptObj.clear();
    copy.clear();
    EXPECT_FALSE(copy.exceptionOccurred());
}

TEST_F(BtExceptTest, ExceptionStringMatchesThePrintedForm) {
    BtError("inner");
    // Thirty five-letter words need 179 columns, so the comparison covers a wrapped head as well
    // as a detail line.
    BtError("%s", words(30, "xyz12").c_str());
    BtStr text;
    BtGetExceptionStr(&text, *theExceptObj.exception());
    EXPECT_EQ(text, printed(*theExceptObj.exception()).c_str());
    EXPECT_TRUE(text.nCmp("\n\nERROR: xyz12") == 0);
}

}  // namespace

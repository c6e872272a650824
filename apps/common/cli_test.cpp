// Option errors name what was typed; numbers come out as a person reads them.
#include "apps/common/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Several pairs sit on the borders of the rule: 9.96 rounds up into another digit, 0.001 and
// 0.00099 lie on both sides of the switch to exponent notation.
TEST(Significant, TwoDigitsInTheNotationThatReads) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0239999, "0.024"},
        {0.0025, "0.0025"},
        {1.04e-5, "1.0e-05"},
        {9.96, "10"},
        {8.2833, "8.3"},
        {24.267, "24"},
        {0, "0"},
        {-0.5, "-0.50"},
        {12345, "12345"},
        {3.1e6, "3.1e+06"},
        {0.001, "0.0010"},
        {0.00099, "9.9e-04"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kvrncli::Significant(c.value), c.text) << c.value;
    }
    EXPECT_EQ(kvrncli::Significant(8.28333, 4), "8.283");
}

// 0.99999 and 59.6 check the unit borders: they are printed in the larger unit instead of as "1000
// ms" and "60 s".
TEST(Duration, MillisecondsSecondsMinutesHours) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0.024, "24 ms"}, {0.0083333, "8.3 ms"}, {8.2833, "8.3 s"},   {0.99999, "1.0 s"},
        {0, "0 s"},       {125, "2 min 5 s"},    {3720, "1 h 2 min"}, {-1.5, "-1.5 s"},
        {59.4, "59 s"},   {59.6, "1 min 0 s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kvrncli::Duration(c.seconds), c.text) << c.seconds;
    }
}

// Runs getopt_long over ARGS as a tool does and returns the first error line, or "".
std::string FirstError(std::vector<std::string> args) {
    static const struct option longs[] = {{"port", required_argument, nullptr, 'p'},
                                          {"loop", no_argument, nullptr, 'l'},
                                          {nullptr, 0, nullptr, 0}};
    std::vector<char*> argv;
    // getopt starts at index 1, so a program name has to fill index 0.
    args.insert(args.begin(), "tool");
    for (std::string& a : args) {
        // The pointers lead into the strings of ARGS, which must not change from here on. They are
        // not const because getopt_long may reorder the array.
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    optind = 0;  // a full restart of getopt's state
    opterr = 0;
    int c;
    while ((c = getopt_long(static_cast<int>(args.size()), argv.data(), ":p:l", longs, nullptr)) !=
           -1) {
        if (c == '?' || c == ':') {
            return kvrncli::OptionError(c, argv.data(), longs);
        }
    }
    return "";
}

// "-lx" shows that a valid option before the bad one is not blamed. The last case holds no error:
// the second "--port" follows "--" and is an operand, so it needs no value.
TEST(OptionError, NamesTheOptionAsTyped) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--frob=1"}, "unknown option --frob"},
        {{"-x"}, "unknown option -x"},
        {{"-lx"}, "unknown option -x"},
        {{"--port"}, "--port needs a value"},
        {{"-p"}, "-p needs a value"},
        {{"--loop=yes"}, "--loop takes no value"},
        {{"--port=1", "-lp", "2", "--loop", "--", "--port"}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FirstError(c.args), c.error) << c.args[0];
    }
}

// Holds the version as text, so a new KVRN_VERSION fails this test until the string follows.
TEST(Version, NamesTheToolAndTheProductVersion) {
    EXPECT_EQ(kvrncli::VersionLine("kvrn-bvh"), "kvrn-bvh 1.5.3");
}

}  // namespace

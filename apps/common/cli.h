// What the three tools share on their command lines and in what they print for people:
// getopt_long error lines, --version, and numbers rounded for reading.
#ifndef KVRN_APPS_COMMON_CLI_H
#define KVRN_APPS_COMMON_CLI_H

#include <getopt.h>

#include <string>

namespace kvrncli {

// "TOOL VERSION", the product version every tool and the device report.
std::string VersionLine(const char* tool);

// The one-line reason for a getopt_long result of '?' or ':' (parsed with opterr = 0 and an
// option string that starts with ':' or "+:"), naming the option as it was typed:
// "unknown option --frobnicate", "--port needs a value", "--loop takes no value".
// REQUIRES: called right after getopt_long returned, before optind changes.
std::string OptionError(int result, char* const* argv, const struct option* longOptions);

// V with DIGITS significant digits, in plain notation between 0.001 and 100000 ("0.024",
// "12", "8.3") and in exponent notation outside it ("1.0e-05").
std::string Significant(double v, int digits = 2);

// A duration a person reads: "24 ms", "8.3 s", "2 min 5 s", "1 h 2 min".
std::string Duration(double seconds);

}  // namespace kvrncli

#endif  // KVRN_APPS_COMMON_CLI_H

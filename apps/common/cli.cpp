/*
 * Words option errors and rounds numbers for the command-line tools. OptionError reads getopt's
 * globals optind and optopt, so it has to run before another getopt call moves them. Duration
 * picks the unit and leaves the digits to Significant up to about a minute; from there it counts
 * in whole seconds or minutes.
 */
#include "apps/common/cli.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/btversion.h"

namespace kvrncli {

std::string VersionLine(const char* tool) {
    return std::string(tool) + " " + KVRN_VERSION;
}

std::string OptionError(int result, char* const* argv, const struct option* longOptions) {
    // getopt_long has already stepped past the offending word.
    const char* word = optind > 0 ? argv[optind - 1] : nullptr;
    std::string name;
    bool inlineValue = false;
    if (word != nullptr && std::strncmp(word, "--", 2) == 0) {
        name = word;
        std::size_t eq = name.find('=');
        if (eq != std::string::npos) {
            name.erase(eq);
            inlineValue = true;
        }
    } else if (optopt != 0) {
        // In a cluster such as "-lx" the word holds two options, so the name comes from optopt:
        // "-x".
        name = std::string("-") + static_cast<char>(optopt);
    } else {
        name = word != nullptr ? word : "?";
    }
    if (result == ':') {
        return name + " needs a value";
    }
    if (inlineValue && longOptions != nullptr) {
        for (const struct option* o = longOptions; o->name != nullptr; ++o) {
            if (name == std::string("--") + o->name && o->has_arg == no_argument) {
                return name + " takes no value";
            }
        }
    }
    return "unknown option " + name;
}

std::string Significant(double v, int digits) {
    if (v == 0 || !std::isfinite(v)) {
        return v == 0 ? "0" : std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf";
    }
    if (digits < 1) {
        digits = 1;
    }
    char buf[64];
    // The exponent after rounding to DIGITS: 9.96 has two digits as "10", not "9.96".
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
    int exponent = std::atoi(std::strchr(buf, 'e') + 1);
    if (exponent < -3 || exponent >= 5) {
        return buf;
    }
    // Two digits of 0.024 have the exponent -2, so 1 + 2 = 3 decimals; for 12345 the count is
    // negative and becomes 0.
    int decimals = digits - 1 - exponent;
    std::snprintf(buf, sizeof buf, "%.*f", decimals > 0 ? decimals : 0, v);
    return buf;
}

std::string Duration(double seconds) {
    if (!std::isfinite(seconds)) {
        return Significant(seconds) + " s";
    }
    if (seconds < 0) {
        return "-" + Duration(-seconds);
    }
    if (seconds == 0) {
        return "0 s";
    }
    // From 0.9995 s on, the milliseconds would round to "1000 ms"; the 59.5 below prevents "60 s"
    // in the same way.
    if (seconds < 0.9995) {
        return Significant(seconds * 1000) + " ms";
    }
    if (seconds < 59.5) {
        return Significant(seconds) + " s";
    }
    long long whole = std::llround(seconds);
    if (whole < 3600) {
        return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
    }
    // Rounds to the nearest minute: 3720 s gives 62, hence "1 h 2 min".
    long long minutes = (whole + 30) / 60;
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

}  // namespace kvrncli

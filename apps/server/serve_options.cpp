/*
 * Turns the command line into a ServeOptions, with the help text kept alongside. ParseServeOptions
 * builds one getopt_long table from fixed entries and from kBoundOptions, then handles each option
 * in a switch, where small parsers check number and timecode syntax and ranges before a value is
 * accepted. The first problem ends parsing with a message in *error. Checks that need the clip,
 * its joints or the timecode rate's labels are left to main, so success here means well-formed,
 * not usable.
 */
#include "apps/server/serve_options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/common/cli.h"
#include "apps/server/serve_timecode.h"

namespace kvrnserve {

// The ranges and defaults in this text are plain words, not built from the limits the parser uses,
// so a changed limit or a new option has to be edited here as well.
const char* const kServeUsage =
    "usage: kvrn-serve [CLIP.bvh] [options]\n"
    "Streams a BVH motion clip to KVRN clients (the bundled sample without CLIP).\n"
    "Options take their value as --opt value or --opt=value; -- ends the options.\n"
    "\n"
    "  --port N                  TCP port to listen on (default 4161; 0 picks a free one)\n"
    "  --rate HZ                 frames per second, 0.01 to 1000 (default: the clip's rate,\n"
    "                            which must be in that range too)\n"
    "  --characters N            stream N copies of the skeleton, prefixed MT1_, MT2_, ...\n"
    "  --loop                    play the clip again and again\n"
    "  --frames N                stop playing after N frames\n"
    "  --timecode-rate R         video timecode rate: 23.976, 24, 25, 29.97, 29.97df\n"
    "                            (drop-frame), 30, 59.94 or 60 (default 29.97, the device's\n"
    "                            default NTSC_FULL; its rate names are taken too)\n"
    "  --timecode-start HH:MM:SS:FF  timecode of the first frame (default 00:00:00:00;\n"
    "                            --timecode is the same)\n"
    "  --offline                 start off line\n"
    "  --property JOINT:NAME=VALUE   a joint property sent to every client (repeatable)\n"
    "  --attach JOINT=MODEL      a joint attachment sent to every client (repeatable)\n"
    "  --save-dir DIR            folder for save requests (default: the working folder)\n"
    "  --drop-every N            leave every N-th frame out of the live stream (testing)\n"
    "  --duration SECONDS        stop after this long\n"
    "  --client-timeout MS       drop a client whose request stays incomplete this long;\n"
    "                            nobody else waits for it meanwhile (default 250)\n"
    "  --client-queue MIB        drop a client once more than this much output waits for\n"
    "                            it unread, on top of its greeting (default 4)\n"
    "  --save-max-frames N       refuse saves of more frames than this (default 30000)\n"
    "  --saves-per-client N      saves one connection may ask for (default 100)\n"
    "  --save-min-free MIB       refuse a save that would leave less free space than this\n"
    "                            in the save folder (default 512)\n"
    "  -h, --help                show this text\n"
    "  -V, --version             the program's name and the product version\n"
    "\n"
    "Saves are written in the background, one at a time; up to 4 wait their turn.\n"
    "Attachments a client reports must name a joint of the skeleton, with a model name\n"
    "of at most 1024 bytes; they are forgotten when the client leaves.\n"
    "\n"
    "Commands on standard input, one per line: online, offline, rewind, status,\n"
    "disconnect (drop every client, keep playing), quit.\n"
    "The first line on standard output is \"listening on port N\".\n"
    "\n"
    "Timecode: every frame carries a video timecode at --timecode-rate. The frame field\n"
    "counts 0 to the rate's labels per second less one (0..29 at 29.97 and 30), and after\n"
    "23:59:59:29 comes 00:00:00:00. A stream at k times the labels per second carries k\n"
    "frames per label (sub-frames: 120 Hz at 29.97 or 30 gives four); one slower by a whole\n"
    "factor m advances m labels per frame (15 Hz at 30: two); at any other rate each frame\n"
    "takes the label its time falls in. 29.97df counts drop-frame: labels 00 and 01 are\n"
    "skipped at the start of every minute except every tenth, and status writes ';' before\n"
    "the frame field.\n";

namespace {

// Accepts a whole decimal number in lo..hi, both ends included. On failure *out keeps its old
// value.
bool ParseLong(const char* s, long long lo, long long hi, long long* out) {
    // strtoll turns an empty string into 0 with end at the terminator, so without this test
    // "--port=" would pass as port 0.
    if (*s == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    // errno catches numbers too big for a long long, and *end catches trailing text such as "80x".
    if (errno != 0 || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    *out = v;
    return true;
}

bool ParseDouble(const char* s, double lo, double hi, double* out) {
    if (*s == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s, &end);
    // strtod also reads "nan" and "inf". NaN is neither below lo nor above hi, so only the
    // isfinite test keeps it out.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) {
        return false;
    }
    *out = v;
    return true;
}

// HH:MM:SS:FF, or HH:MM:SS;FF as drop-frame timecode is written.
bool ParseTimecode(const std::string& s, int out[4]) {
    // The fixed length and separators put the digit pairs at 0, 3, 6 and 9, which is the 3 * i
    // below: "01:02:03;04" gives 1, 2, 3, 4. A ';' is accepted but not recorded, so it does not
    // select drop-frame counting; --timecode-rate does that. On failure out may already be partly
    // overwritten.
    if (s.size() != 11 || s[2] != ':' || s[5] != ':' || (s[8] != ':' && s[8] != ';')) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        char a = s[static_cast<size_t>(3 * i)], b = s[static_cast<size_t>(3 * i + 1)];
        if (a < '0' || a > '9' || b < '0' || b > '9') {
            return false;
        }
        out[i] = (a - '0') * 10 + (b - '0');
    }
    // The frame field is checked against the rate once the clip is known.
    return out[0] < 24 && out[1] < 60 && out[2] < 60;
}

// The bounds against clients: name, range, and where the value goes.
struct BoundOption {
    const char* name;
    long long lo, hi;
    // A pointer to member lets one branch of the parser store any of these options. The fields
    // must be long long, since ParseLong writes straight into them.
    long long ServeOptions::*field;
};
// A new row here becomes a working option without touching the switch. Both limits are inclusive,
// and the name needs its two leading dashes because the parser skips exactly two characters.
const BoundOption kBoundOptions[] = {
    {"--client-queue", 1, 4096, &ServeOptions::clientQueueMiB},
    {"--save-max-frames", 1, 100000000, &ServeOptions::saveMaxFrames},
    {"--saves-per-client", 0, 1000000, &ServeOptions::savesPerClient},
    {"--save-min-free", 0, 1LL << 30, &ServeOptions::saveMinFreeMiB},
};

}  // namespace

// Only the options given are written, so *o must arrive holding the defaults; after a failure it
// may be half filled. Of a repeated option the last value counts, except that --property and
// --attach add up. --help does not stop the parse, so a later error still wins over it.
bool ParseServeOptions(int argc, const char* const* argv, ServeOptions* o, std::string* error) {
    auto fail = [&](const std::string& m) {
        *error = m;
        return false;
    };
    enum {
        // Starting at 256 keeps these codes clear of the characters getopt_long returns, such as
        // 'h', '?' and ':'. kBound must stay last because the table rows count up from it: kBound
        // is 270, so --saves-per-client, row 2, is 272.
        kPort = 256,
        kRate,
        kCharacters,
        kLoop,
        kFrames,
        kTimecodeStart,
        kTimecodeRate,
        kOffline,
        kProperty,
        kAttach,
        kSaveDir,
        kDropEvery,
        kDuration,
        kClientTimeout,
        kBound,  // kBound + i: kBoundOptions[i]
    };
    std::vector<struct option> longs = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"port", required_argument, nullptr, kPort},
        {"rate", required_argument, nullptr, kRate},
        {"characters", required_argument, nullptr, kCharacters},
        {"loop", no_argument, nullptr, kLoop},
        {"frames", required_argument, nullptr, kFrames},
        {"timecode", required_argument, nullptr, kTimecodeStart},
        {"timecode-start", required_argument, nullptr, kTimecodeStart},
        {"timecode-rate", required_argument, nullptr, kTimecodeRate},
        {"offline", no_argument, nullptr, kOffline},
        {"property", required_argument, nullptr, kProperty},
        {"attach", required_argument, nullptr, kAttach},
        {"save-dir", required_argument, nullptr, kSaveDir},
        {"drop-every", required_argument, nullptr, kDropEvery},
        {"duration", required_argument, nullptr, kDuration},
        {"client-timeout", required_argument, nullptr, kClientTimeout},
    };
    const std::size_t bounds = sizeof kBoundOptions / sizeof kBoundOptions[0];
    for (std::size_t i = 0; i < bounds; ++i) {
        // The table's names carry their dashes: "--client-queue".
        longs.push_back(
            {kBoundOptions[i].name + 2, required_argument, nullptr, kBound + static_cast<int>(i)});
    }
    // getopt_long finds the end of the table by this all-zero entry, so nothing may be added after
    // it.
    longs.push_back({nullptr, 0, nullptr, 0});
    // getopt_long reorders the words it is given (options first): a copy of the pointers.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(const_cast<char*>(argv[i]));
    }
    args.push_back(nullptr);
    optind = 0;  // a full restart of getopt's state
    // getopt's own messages are silenced, and the leading ':' in the short options makes a missing
    // value come back as ':' rather than '?'. Both codes reach the default case, which words the
    // error.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, args.data(), ":hV", longs.data(), nullptr)) != -1) {
        const std::string value = optarg != nullptr ? optarg : "";
        // The option as typed, for messages: "--port".
        std::string arg = optind > 0 ? args[static_cast<std::size_t>(optind) - 1] : "";
        // For "--port=99999" the last word read holds both parts and is cut at '='. For "--port
        // 99999" the last word is the value itself, so the option is the word before it. Either
        // way the message names "--port".
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            arg.erase(arg.find('='));
        } else if (optarg != nullptr && arg == value && optind > 1) {
            arg = args[static_cast<std::size_t>(optind) - 2];
        }
        auto bad = [&](const char* what) {
            return fail("invalid value \"" + value + "\" for " + arg + " (" + what + ")");
        };
        long long n = 0;
        switch (c) {
            case 'h':
                o->help = true;
                break;
            case 'V':
                o->version = true;
                break;
            case kLoop:
                o->loop = true;
                break;
            case kOffline:
                o->offline = true;
                break;
            case kPort:
                if (!ParseLong(value.c_str(), 0, 65535, &n)) {
                    return bad("a port number 0..65535");
                }
                o->port = static_cast<int>(n);
                break;
            case kRate:
                if (!ParseDouble(value.c_str(), kMinRate, kMaxRate, &o->rate)) {
                    return bad("frames per second, 0.01 to 1000");
                }
                break;
            case kCharacters:
                if (!ParseLong(value.c_str(), 1, 1000, &n)) {
                    return bad("a count 1..1000");
                }
                o->characters = static_cast<int>(n);
                break;
            case kFrames:
                // The frame count is a long long and is parsed in place. The int options go
                // through n and are narrowed only after their range check.
                if (!ParseLong(value.c_str(), 1, 1LL << 40, &o->frames)) {
                    return bad("a frame count above 0");
                }
                break;
            case kTimecodeStart:
                if (!ParseTimecode(value, o->startTimecode)) {
                    return bad("HH:MM:SS:FF with hours below 24");
                }
                break;
            case kTimecodeRate:
                if (FindTimecodeRate(value) == nullptr) {
                    return bad((std::string("one of ") + TimecodeRateNames()).c_str());
                }
                o->timecodeRate = value;
                break;
            case kProperty: {
                // The split is at the first '=' and then at the last ':' before it, so joint names
                // may contain colons and values may contain '='. "Hips:mass=80" has eq 9 and colon
                // 4, giving "Hips", "mass" and "80". An empty joint or name is refused, an empty
                // value is not.
                size_t eq = value.find('=');
                size_t colon = eq == std::string::npos ? eq : value.rfind(':', eq);
                if (eq == std::string::npos || colon == std::string::npos || colon == 0 ||
                    colon + 1 == eq) {
                    return bad("JOINT:NAME=VALUE");
                }
                o->properties.push_back({value.substr(0, colon),
                                         value.substr(colon + 1, eq - colon - 1),
                                         value.substr(eq + 1)});
                break;
            }
            case kAttach: {
                // The first '=' ends the joint name, so the model may contain more of them. Unlike
                // a property's value, the model may not be empty.
                size_t eq = value.find('=');
                if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
                    return bad("JOINT=MODEL");
                }
                o->attachments.emplace_back(value.substr(0, eq), value.substr(eq + 1));
                break;
            }
            case kSaveDir:
                if (value.empty()) {
                    return bad("a folder");
                }
                o->saveDir = value;
                break;
            case kDropEvery:
                if (!ParseLong(value.c_str(), 1, 1LL << 40, &o->dropEvery)) {
                    return bad("a count above 0");
                }
                break;
            case kDuration:
                // ParseDouble includes its lower limit, so zero needs the extra test.
                if (!ParseDouble(value.c_str(), 0, 1e9, &o->duration) || o->duration <= 0) {
                    return bad("seconds above 0");
                }
                break;
            case kClientTimeout:
                if (!ParseLong(value.c_str(), 1, 60000, &n)) {
                    return bad("milliseconds 1..60000");
                }
                o->clientTimeoutMs = static_cast<int>(n);
                break;
            default:
                if (c >= kBound && c < kBound + static_cast<int>(bounds)) {
                    const BoundOption& b = kBoundOptions[c - kBound];
                    if (!ParseLong(value.c_str(), b.lo, b.hi, &(o->*b.field))) {
                        return bad(
                            ("a whole number " + std::to_string(b.lo) + ".." + std::to_string(b.hi))
                                .c_str());
                    }
                    break;
                }
                return fail(kvrncli::OptionError(c, args.data(), longs.data()));
        }
    }
    // getopt_long has moved the options to the front of args, so what starts at optind are the
    // plain words, including any after "--". That order exists in the copy only; argv itself is
    // unchanged.
    for (int i = optind; i < argc; ++i) {
        const std::string clip = args[static_cast<std::size_t>(i)];
        if (o->clipPath.empty()) {
            o->clipPath = clip;
        } else {
            return fail("only one clip can be played (\"" + o->clipPath + "\" and \"" + clip +
                        "\")");
        }
    }
    return true;
}

}  // namespace kvrnserve

// kvrn-bvh: looks into BVH clips and compares two of them by world positions.

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/common/cli.h"
#include "bvh/bvh.h"

namespace {

using kvrncli::Significant;

// The exit statuses promised in these texts are the return values of Info, Diff and Usage, so a
// change there has to be made here too.
const char kUsage[] =
    "usage: kvrn-bvh [--help | --version]\n"
    "       kvrn-bvh info FILE\n"
    "       kvrn-bvh diff SOURCE CANDIDATE [--prefix P] [--scale S] [--tolerance T]\n"
    "       kvrn-bvh COMMAND --help\n"
    "\n"
    "info  the hierarchy as a tree with each joint's channels, the channel and frame\n"
    "      counts, the frame rate, the duration and the skeleton's height.\n"
    "diff  compares the world position of every SOURCE joint with the CANDIDATE joint\n"
    "      named P + its name, frame by frame.\n"
    "\n"
    "Exit status: 0 success, 1 outside the tolerance, 2 bad arguments or files.\n";

const char kInfoUsage[] =
    "usage: kvrn-bvh info FILE\n"
    "\n"
    "Prints the clip's hierarchy as an indented tree, each joint with its channels in\n"
    "file order and its offset, End Sites marked; then the joint, channel and frame\n"
    "counts, the frame time and rate, the duration and the skeleton's height (the\n"
    "vertical extent of the rest pose).\n"
    "\n"
    "Exit status: 0 success, 2 the file cannot be read (the reader's file:line: message).\n";

const char kDiffUsage[] =
    "usage: kvrn-bvh diff SOURCE CANDIDATE [options]\n"
    "\n"
    "Compares the world position of every SOURCE joint with the CANDIDATE joint named\n"
    "P + its name, frame by frame over the frames both have, against S times the source\n"
    "positions. Prints the frame counts (a difference is named on its own line), the\n"
    "matched and unmatched joints, the largest and the RMS error, each beside its\n"
    "fraction of the skeleton's height, and the frame (from 1) and joint of the largest.\n"
    "\n"
    "options:\n"
    "  -p, --prefix P      candidate joint names are P + the source's names\n"
    "  -s, --scale S       candidate positions are S times the source's (default 1)\n"
    "  -t, --tolerance T   exit 1 when the largest error exceeds T, the frame counts\n"
    "                      differ or no joint matched\n"
    "  -h, --help          this text\n"
    "\n"
    "Exit status: 0 success, 1 outside the tolerance, 2 bad arguments or files.\n";

// Returns the exit status for bad arguments, so that a caller can end with "return Usage(...)".
// Without a command the hint reads "see kvrn-bvh --help"; with "info" it reads "see kvrn-bvh info
// --help".
int Usage(const std::string& message, const char* command = nullptr) {
    std::fprintf(stderr, "kvrn-bvh: %s (see kvrn-bvh %s%s--help)\n", message.c_str(),
                 command ? command : "", command ? " " : "");
    return 2;
}

// Prints the reader's own message and leaves the exit status to the caller; Info and Diff both
// turn false into 2.
bool Load(const std::string& path, bvh::Clip* clip) {
    std::string error;
    if (!bvh::ReadFile(path, clip, &error)) {
        std::fprintf(stderr, "kvrn-bvh: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Accepts a finite number that fills the whole argument: "1.5" passes, "1.5m", "nan" and the empty
// string do not. OUT keeps its old value on failure.
bool ParseNumber(const char* s, double* out) {
    if (*s == '\0') {
        return false;
    }
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a value left from an earlier call
    // would reject a good number.
    errno = 0;
    double v = std::strtod(s, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) {
        return false;
    }
    *out = v;
    return true;
}

// An offset as the file has it, without trailing zeros.
std::string Number(double v) {
    char buf[32];
    // Negative zero compares equal to 0 and is replaced, so it prints as "0" and not as "-0".
    std::snprintf(buf, sizeof buf, "%g", v == 0 ? 0.0 : v);
    return buf;
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) {
        s += (s.empty() ? "" : ", ") + n;
    }
    return s;
}

// A joint's channels in file order, consecutive ones of a kind together:
// "position XYZ, rotation ZYX".
std::string ChannelText(const bvh::Joint& j) {
    std::string text;
    int kind = -1;  // 0 position, 1 rotation
    for (bvh::Channel ch : j.channels) {
        int k = bvh::IsRotation(ch) ? 1 : 0;
        // A new label starts where the kind changes, not once per kind: position X, rotation Z,
        // position Y gives "position X, rotation Z, position Y".
        if (k != kind) {
            text += std::string(text.empty() ? "" : ", ") + (k ? "rotation " : "position ");
            kind = k;
        }
        text += static_cast<char>('X' + bvh::ChannelAxis(ch));
    }
    return text;
}

// Prints the hierarchy: names indented by depth, then channels and offsets in columns.
void PrintTree(const bvh::Clip& clip) {
    // Two passes: the first works out depths, texts and the widest entry of both columns, the
    // second prints, since the padding of the first row already depends on the last one.
    std::vector<int> depth(clip.joints.size(), 0);
    std::vector<std::string> names, channels;
    std::size_t nameWidth = 0, channelWidth = 0;
    for (std::size_t i = 0; i < clip.joints.size(); ++i) {
        const bvh::Joint& j = clip.joints[i];
        // The parent's depth is read from the table being filled, so parents must come before
        // their children in clip.joints. A negative parent marks a root, which stays at depth 0.
        if (j.parent >= 0) {
            depth[i] = depth[static_cast<std::size_t>(j.parent)] + 1;
        }
        names.push_back(std::string(2 * static_cast<std::size_t>(depth[i]), ' ') + j.name);
        std::string c = ChannelText(j);
        if (j.endSite) {
            c = "(End Site)";
        } else if (c.empty()) {
            c = "(no channels)";
        }
        channels.push_back(c);
        nameWidth = std::max(nameWidth, names.back().size());
        channelWidth = std::max(channelWidth, c.size());
    }
    for (std::size_t i = 0; i < clip.joints.size(); ++i) {
        const bvh::Joint& j = clip.joints[i];
        std::printf("  %-*s  %-*s  offset %s %s %s\n", static_cast<int>(nameWidth),
                    names[i].c_str(), static_cast<int>(channelWidth), channels[i].c_str(),
                    Number(j.offset.x).c_str(), Number(j.offset.y).c_str(),
                    Number(j.offset.z).c_str());
    }
}

// Runs with argv[0] holding the word "info", which getopt skips as it would a program name. No
// part of the report is printed before the clip has been loaded.
int Info(int argc, char** argv) {
    static const struct option longs[] = {{"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    int c;
    // The leading ':' makes getopt return ':' for a missing value and '?' for an unknown option,
    // the two results OptionError tells apart.
    while ((c = getopt_long(argc, argv, ":h", longs, nullptr)) != -1) {
        if (c == 'h') {
            std::fputs(kInfoUsage, stdout);
            return 0;
        }
        return Usage(kvrncli::OptionError(c, argv, longs), "info");
    }
    if (argc - optind != 1) {
        return Usage("info needs exactly one FILE", "info");
    }
    const std::string path = argv[optind];
    bvh::Clip clip;
    if (!Load(path, &clip)) {
        return 2;
    }
    std::size_t ends = 0;
    std::vector<std::string> roots;
    for (const bvh::Joint& j : clip.joints) {
        ends += j.endSite;
        if (j.parent < 0) {
            roots.push_back(j.name);
        }
    }
    // A frame lasts a full frame time, the last one included, so 240 frames of 0.025 s make 6 s,
    // not the 5.975 s between the first and the last.
    const double seconds = static_cast<double>(clip.frameCount()) * clip.frameTime;
    std::printf("file: %s\n", path.c_str());
    std::printf("hierarchy:\n");
    PrintTree(clip);
    std::printf("joints: %zu (%zu End Sites)\n", clip.joints.size(), ends);
    std::printf("roots: %s\n", JoinNames(roots).c_str());
    std::printf("channels: %d\n", clip.channelCount());
    std::printf("frames: %zu\n", clip.frameCount());
    std::printf("frame time: %s\n", kvrncli::Duration(clip.frameTime).c_str());
    std::printf("rate: %.6g Hz\n", clip.frameRate());
    std::printf("duration: %s\n", kvrncli::Duration(seconds).c_str());
    std::printf("height: %s\n", Significant(bvh::Height(clip), 3).c_str());
    return 0;
}

// "0.024 (0.0010 of the height)", or the error alone when the height is zero.
std::string ErrorText(double error, double height) {
    std::string s = Significant(error);
    // A height of zero would divide by zero, so the fraction is left out then. An error of 0.024
    // at a height of 1.7 gives "0.024 (0.014 of the height)".
    if (height > 0) {
        s += " (" + Significant(error / height) + " of the height)";
    }
    return s;
}

// The prefix that would make the candidate's joints match: the first candidate joint whose
// name ends with the source's first joint name, minus that name. Empty when there is none.
std::string SuggestPrefix(const bvh::Clip& source, const bvh::Clip& candidate) {
    if (source.joints.empty()) {
        return "";
    }
    const std::string& root = source.joints[0].name;
    for (const bvh::Joint& j : candidate.joints) {
        // The name must be longer than the root's: an equal name would give an empty prefix, which
        // stands for no suggestion. "MT2_Hips" against "Hips" is 8 characters against 4, so the
        // first 4, "MT2_", are returned.
        if (j.name.size() > root.size() &&
            j.name.compare(j.name.size() - root.size(), root.size(), root) == 0) {
            return j.name.substr(0, j.name.size() - root.size());
        }
    }
    return "";
}

// Parses the options, loads both clips, has CompareWorldPositions measure them and prints the
// findings. The findings are printed with or without --tolerance; a tolerance adds a verdict and
// lets the exit status become 1.
int Diff(int argc, char** argv) {
    static const struct option longs[] = {{"prefix", required_argument, nullptr, 'p'},
                                          {"scale", required_argument, nullptr, 's'},
                                          {"tolerance", required_argument, nullptr, 't'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    bvh::CompareOptions options;
    // Kept apart from the value, because 0 is a valid tolerance that asks for no error at all.
    bool haveTolerance = false;
    double tolerance = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":p:s:t:h", longs, nullptr)) != -1) {
        switch (c) {
            case 'h':
                std::fputs(kDiffUsage, stdout);
                return 0;
            case 'p':
                options.prefix = optarg;
                break;
            case 's':
                // ParseNumber accepts 0, which would shrink the expected positions to one point
                // and the height to 0. A negative factor passes; the height below takes its
                // absolute value.
                if (!ParseNumber(optarg, &options.scale) || options.scale == 0) {
                    return Usage(std::string("invalid value \"") + optarg +
                                     "\" for --scale (a non-zero number)",
                                 "diff");
                }
                break;
            case 't':
                if (!ParseNumber(optarg, &tolerance) || tolerance < 0) {
                    return Usage(std::string("invalid value \"") + optarg +
                                     "\" for --tolerance (a number >= 0)",
                                 "diff");
                }
                haveTolerance = true;
                break;
            default:
                return Usage(kvrncli::OptionError(c, argv, longs), "diff");
        }
    }
    if (argc - optind != 2) {
        return Usage("diff needs SOURCE and CANDIDATE", "diff");
    }
    bvh::Clip source, candidate;
    if (!Load(argv[optind], &source) || !Load(argv[optind + 1], &candidate)) {
        return 2;
    }
    bvh::Comparison r = bvh::CompareWorldPositions(source, candidate, options);
    // Errors are measured against the scaled source, so the height is scaled to match: a source
    // 170 high with --scale 0.01 is judged by a height of 1.7.
    const double height = bvh::Height(source) * std::fabs(options.scale);
    const bool framesDiffer = r.sourceFrames != r.candidateFrames;
    const bool noneMatched = r.matchedJoints == 0;
    std::printf("frames: source %zu, candidate %zu, compared %zu\n", r.sourceFrames,
                r.candidateFrames, r.comparedFrames);
    std::printf("joints: %zu matched, %zu unmatched\n", r.matchedJoints, r.unmatched.size());
    // With no match the list would name the source's joints from first to last, so the hint about
    // the prefix further down takes its place.
    if (!r.unmatched.empty() && !noneMatched) {
        std::printf("unmatched: %s\n", JoinNames(r.unmatched).c_str());
    }
    if (!noneMatched && r.comparedFrames > 0) {
        // maxFrame counts from 0 and is printed from 1. The temporary strings behind the c_str()
        // calls live until printf has returned.
        std::printf("max error: %s at frame %zu, joint %s%s\n", Significant(r.maxError).c_str(),
                    r.maxFrame + 1, r.maxJoint.c_str(),
                    height > 0
                        ? (" (" + Significant(r.maxError / height) + " of the height)").c_str()
                        : "");
        std::printf("rms error: %s\n", ErrorText(r.rmsError, height).c_str());
    }
    std::printf("height: %s\n", Significant(height, 3).c_str());
    // What went wrong besides the positions, each on its own line.
    if (noneMatched) {
        std::printf("no joint matched (check --prefix)\n");
        // One arm is a temporary and the other an existing string, so the expression yields a new
        // string; binding it to a const reference keeps that string alive to the end of the block.
        const std::string& root = source.joints.empty() ? std::string() : source.joints[0].name;
        const std::string suggestion = SuggestPrefix(source, candidate);
        // Two likely causes, tried in this order: a prefix was given but the candidate has the
        // plain name, or the candidate has the name behind another prefix. A suggestion equal to
        // the prefix already in use is not repeated.
        if (!options.prefix.empty() && candidate.findJoint(root) >= 0) {
            std::printf("  the candidate has %s without a prefix: leave out --prefix\n",
                        root.c_str());
        } else if (!suggestion.empty() && suggestion != options.prefix) {
            std::printf("  the candidate has %s: try --prefix %s\n", (suggestion + root).c_str(),
                        suggestion.c_str());
        }
    }
    if (framesDiffer) {
        std::printf("frame counts differ: source %zu, candidate %zu\n", r.sourceFrames,
                    r.candidateFrames);
    }
    // Without --tolerance the command reports and does not judge: differing frame counts or no
    // match still end with 0.
    if (!haveTolerance) {
        return 0;
    }
    const bool positionsOk = r.maxError <= tolerance;
    if (!noneMatched) {
        std::printf("positions: %s tolerance %s (max error %s)\n",
                    positionsOk ? "within" : "OUTSIDE", Significant(tolerance).c_str(),
                    Significant(r.maxError).c_str());
    }
    const bool ok = !noneMatched && !framesDiffer && positionsOk;
    // The first cause that applies is named: positions outside the tolerance hide a differing
    // frame count here, which has had its own line above.
    std::printf("result: %s\n", ok             ? "ok"
                                : noneMatched  ? "FAILED, no joint matched"
                                : !positionsOk ? "FAILED, positions outside the tolerance"
                                               : "FAILED, the frame counts differ");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    static const struct option longs[] = {{"help", no_argument, nullptr, 'h'},
                                          {"version", no_argument, nullptr, 'V'},
                                          {nullptr, 0, nullptr, 0}};
    // Silences getopt's own error lines; OptionError words them instead. The setting is global and
    // so holds for Info and Diff too.
    opterr = 0;
    int c;
    // '+': the global options end at the command, whose own options follow it.
    while ((c = getopt_long(argc, argv, "+:hV", longs, nullptr)) != -1) {
        switch (c) {
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            case 'V':
                std::printf("%s\n", kvrncli::VersionLine("kvrn-bvh").c_str());
                return 0;
            default:
                return Usage(kvrncli::OptionError(c, argv, longs));
        }
    }
    if (optind >= argc) {
        return Usage("missing command (info or diff)");
    }
    const std::string command = argv[optind];
    // The command's arguments, with the command in the place of the program name.
    int subArgc = argc - optind;
    // For "kvrn-bvh diff a b" optind is 1 here, so the command sees 3 arguments, starting at
    // "diff".
    char** subArgv = argv + optind;
    // 0 and not 1: GNU getopt then starts over completely and reads the first character of the new
    // option string again. Otherwise the '+' order used above could carry over, and options after
    // the file names would not be found.
    optind = 0;  // restart getopt for the command's own options
    if (command == "info") {
        return Info(subArgc, subArgv);
    }
    if (command == "diff") {
        return Diff(subArgc, subArgv);
    }
    if (command == "help") {
        const std::string topic = subArgc > 1 ? subArgv[1] : "";
        std::fputs(topic == "info" ? kInfoUsage : topic == "diff" ? kDiffUsage : kUsage, stdout);
        return 0;
    }
    return Usage("unknown command \"" + command + "\" (info or diff)");
}

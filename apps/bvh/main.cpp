// kvrn-bvh: looks into BVH clips and compares two of them by world positions.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bvh/bvh.h"

namespace {

const char* const kUsage =
    "usage: kvrn-bvh info FILE\n"
    "       kvrn-bvh diff SOURCE CANDIDATE [--prefix P] [--scale S] [--tolerance T]\n"
    "\n"
    "info  prints the joints (with parents and channels), the channel and frame\n"
    "      counts, the frame rate, the duration and the skeleton's height.\n"
    "diff  compares the world positions of every SOURCE joint with the CANDIDATE\n"
    "      joint named P + its name, frame by frame, against S times the source\n"
    "      positions: frame counts, matched joints, largest and RMS error, and the\n"
    "      frame (from 1) and joint of the largest. With --tolerance the exit\n"
    "      status is 1 when the largest error exceeds T, the frame counts differ\n"
    "      or no joint matches.\n"
    "\n"
    "Exit status: 0 success, 1 outside the tolerance, 2 bad arguments or files.\n";

int Usage(const std::string& message) {
    std::fprintf(stderr, "kvrn-bvh: %s (see kvrn-bvh --help)\n", message.c_str());
    return 2;
}

bool Load(const std::string& path, bvh::Clip* clip) {
    std::string error;
    if (!bvh::ReadFile(path, clip, &error)) {
        std::fprintf(stderr, "kvrn-bvh: %s\n", error.c_str());
        return false;
    }
    return true;
}

bool ParseNumber(const std::string& s, double* out) {
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) {
        return false;
    }
    *out = v;
    return true;
}

int Info(const std::string& path) {
    bvh::Clip clip;
    if (!Load(path, &clip)) {
        return 2;
    }
    size_t ends = 0;
    std::string roots;
    for (const bvh::Joint& j : clip.joints) {
        ends += j.endSite;
        if (j.parent < 0) {
            roots += (roots.empty() ? "" : ", ") + j.name;
        }
    }
    std::printf("file: %s\n", path.c_str());
    std::printf("joints: %zu (%zu End Sites)\n", clip.joints.size(), ends);
    std::printf("roots: %s\n", roots.c_str());
    std::printf("channels: %d\n", clip.channelCount());
    std::printf("frames: %zu\n", clip.frameCount());
    std::printf("frame time: %.10g s\n", clip.frameTime);
    std::printf("rate: %.6g Hz\n", clip.frameRate());
    std::printf("duration: %.6g s\n", static_cast<double>(clip.frameCount()) * clip.frameTime);
    std::printf("height: %.6g\n", bvh::Height(clip));
    for (const bvh::Joint& j : clip.joints) {
        std::string channels;
        for (bvh::Channel c : j.channels) {
            channels += std::string(" ") + bvh::ChannelName(c);
        }
        std::printf("  %s  parent %s  offset %g %g %g  channels %zu%s%s\n", j.name.c_str(),
                    j.parent < 0 ? "-" : clip.joints[static_cast<size_t>(j.parent)].name.c_str(),
                    j.offset.x, j.offset.y, j.offset.z, j.channels.size(), channels.c_str(),
                    j.endSite ? "  (End Site)" : "");
    }
    return 0;
}

int Diff(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    bvh::CompareOptions options;
    bool haveTolerance = false;
    double tolerance = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--prefix" || a == "--scale" || a == "--tolerance") {
            if (i + 1 >= args.size()) {
                return Usage("missing value for " + a);
            }
            const std::string& v = args[++i];
            if (a == "--prefix") {
                options.prefix = v;
            } else if (a == "--scale") {
                if (!ParseNumber(v, &options.scale) || options.scale == 0) {
                    return Usage("invalid value \"" + v + "\" for --scale (a non-zero number)");
                }
            } else if (!ParseNumber(v, &tolerance) || tolerance < 0) {
                return Usage("invalid value \"" + v + "\" for --tolerance (a number >= 0)");
            } else {
                haveTolerance = true;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage("unknown option " + a);
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2) {
        return Usage("diff needs SOURCE and CANDIDATE");
    }
    bvh::Clip source, candidate;
    if (!Load(files[0], &source) || !Load(files[1], &candidate)) {
        return 2;
    }
    bvh::Comparison c = bvh::CompareWorldPositions(source, candidate, options);
    std::printf("frames: source %zu, candidate %zu, compared %zu\n", c.sourceFrames,
                c.candidateFrames, c.comparedFrames);
    std::printf("joints: %zu matched, %zu unmatched\n", c.matchedJoints, c.unmatched.size());
    if (!c.unmatched.empty()) {
        std::string names;
        for (const std::string& n : c.unmatched) {
            names += (names.empty() ? "" : ", ") + n;
        }
        std::printf("unmatched: %s\n", names.c_str());
    }
    if (c.matchedJoints > 0 && c.comparedFrames > 0) {
        std::printf("max error: %.6g at frame %zu, joint %s\n", c.maxError, c.maxFrame + 1,
                    c.maxJoint.c_str());
        std::printf("rms error: %.6g\n", c.rmsError);
    }
    std::printf("height: %.6g\n", bvh::Height(source) * std::fabs(options.scale));
    if (haveTolerance) {
        bool ok =
            c.matchedJoints > 0 && c.sourceFrames == c.candidateFrames && c.maxError <= tolerance;
        std::printf("%s (tolerance %g)\n", ok ? "within tolerance" : "OUTSIDE tolerance",
                    tolerance);
        return ok ? 0 : 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return Usage("missing command");
    }
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "info") {
        if (args.size() != 1 || (args[0].size() > 1 && args[0][0] == '-')) {
            return Usage("info needs exactly one FILE");
        }
        return Info(args[0]);
    }
    if (command == "diff") {
        return Diff(args);
    }
    return Usage("unknown command \"" + command + "\"");
}

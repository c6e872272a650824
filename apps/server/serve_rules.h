// Small rules of kvrn-serve that the end-to-end tests pin as well.
#ifndef KVRN_APPS_SERVER_SERVE_RULES_H
#define KVRN_APPS_SERVER_SERVE_RULES_H

#include <cmath>
#include <cstddef>
#include <string>

namespace kvrnserve {

// A timecode's frame field is one byte, so it counts at most 255 frames a
// second.
constexpr long kTimecodeFrameByteMax = 255;
// What faster clips count at: the fastest common capture rate that fits the
// byte, and a multiple of 24, 30, 60 and 120.
constexpr int kFastClipTimecodeRate = 240;

// Timecode frames per second for a playback rate: the rate rounded (at least
// 1); rates the frame byte cannot count count at kFastClipTimecodeRate.
inline int TimecodeRateFor(double rate) {
    long r = std::lround(rate);
    if (r < 1) {
        return 1;
    }
    return r > kTimecodeFrameByteMax ? kFastClipTimecodeRate : static_cast<int>(r);
}

// The timecode, in frames since midnight, of the frame played N frames after
// the one at START. A nominally whole rate (119.9996 for a clip with frame
// time .0083333) advances one timecode frame per frame; any other rate follows
// the clock. Wraps at 24 hours.
inline long long TimecodeFrames(long long start, long long n, double rate, int tcRate) {
    long long frames;
    if (std::fabs(rate - tcRate) < 0.01) {
        frames = start + n;
    } else {
        frames = start + static_cast<long long>(std::floor(n * (tcRate / rate) + 1e-9));
    }
    const long long day = 24LL * 3600 * tcRate;
    return ((frames % day) + day) % day;
}

// The file a save request writes: the requested name, with ".bvh" added when
// it lacks it. "" with the reason in *why when the name could reach outside
// the save folder or is no usable file name.
inline std::string SaveFileName(const std::string& name, std::string* why) {
    // A refusal quotes at most this much of the name, so a hostile name
    // cannot flood the log.
    const std::size_t kQuotedChars = 80;
    // Below the usual 255-byte limit of a file name, with room for ".bvh".
    const std::size_t kMaxNameChars = 200;
    auto refuse = [&](const std::string& reason) {
        *why = "\"" + name.substr(0, kQuotedChars) + "\": " + reason;
        return std::string();
    };
    if (name.empty()) {
        return refuse("empty name");
    }
    if (name.size() > kMaxNameChars) {
        return refuse("name too long");
    }
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
        return refuse("a name may not contain path separators");
    }
    if (name.find("..") != std::string::npos || name == ".") {
        return refuse("a name may not contain \"..\"");
    }
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return refuse("a name may not contain control characters");
        }
    }
    const std::string ext = ".bvh";
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
        return name;
    }
    return name + ext;
}

}  // namespace kvrnserve

#endif  // KVRN_APPS_SERVER_SERVE_RULES_H

#include "apps/server/serve_timecode.h"

#include <cmath>
#include <cstdio>

namespace kvrnserve {
namespace {

const TimecodeRate kRates[] = {
    {"23.976", "FILM_23976", 24000.0 / 1001.0, 24, false},
    {"24", "FILM_24", 24.0, 24, false},
    {"25", "PAL_25", 25.0, 25, false},
    {"29.97", "NTSC_FULL", 30000.0 / 1001.0, 30, false},
    {"29.97df", "NTSC_DROP", 30000.0 / 1001.0, 30, true},
    {"30", "FRAMES_30", 30.0, 30, false},
    {"59.94", "FRAMES_5994", 60000.0 / 1001.0, 60, false},
    {"60", "", 60.0, 60, false},
};

// A stream rate this close to a whole multiple (or fraction) of the nominal
// rate is locked to it: NTSC rates lie 0.1 % below theirs, and a clip's frame
// time in a text file is rounded (.0083333 s is 119.9996 Hz).
constexpr double kLockTolerance = 0.002;

// Labels drop-frame counting skips at the start of each minute but every tenth.
long long Dropped(const TimecodeRate& rate) {
    return rate.drop ? rate.nominal / 15 : 0;
}

}  // namespace

const TimecodeRate* FindTimecodeRate(const std::string& name) {
    for (const TimecodeRate& r : kRates) {
        if (name == r.name || (*r.device != '\0' && name == r.device)) {
            return &r;
        }
    }
    // The device knows 29.97 non-drop under a second name as well.
    return name == "MPAL_30" ? &kRates[3] : nullptr;
}

const TimecodeRate& DefaultTimecodeRate() {
    return kRates[3];
}

const char* TimecodeRateNames() {
    return "23.976, 24, 25, 29.97, 29.97df, 30, 59.94, 60";
}

long long LabelsPerDay(const TimecodeRate& rate) {
    return 86400LL * rate.nominal - 24 * 54 * Dropped(rate);
}

TimecodeLabel LabelAt(const TimecodeRate& rate, long long count) {
    const long long day = LabelsPerDay(rate);
    count = ((count % day) + day) % day;
    const long long drop = Dropped(rate);
    if (drop > 0) {
        // Put back the labels skipped before this one: none in the first
        // minute of every ten, DROP in each of the nine others.
        const long long perMinute = 60LL * rate.nominal - drop;
        const long long perTen = 600LL * rate.nominal - 9 * drop;
        const long long tens = count / perTen, rest = count % perTen;
        count += 9 * drop * tens + (rest < drop ? 0 : drop * ((rest - drop) / perMinute));
    }
    TimecodeLabel l;
    l.frames = static_cast<int>(count % rate.nominal);
    const long long s = count / rate.nominal;
    l.seconds = static_cast<int>(s % 60);
    l.minutes = static_cast<int>(s / 60 % 60);
    l.hours = static_cast<int>(s / 3600);
    return l;
}

long long CountOf(const TimecodeRate& rate, const TimecodeLabel& l) {
    if (l.hours < 0 || l.hours > 23 || l.minutes < 0 || l.minutes > 59 || l.seconds < 0 ||
        l.seconds > 59 || l.frames < 0 || l.frames >= rate.nominal) {
        return -1;
    }
    const long long drop = Dropped(rate);
    const long long minutes = l.hours * 60LL + l.minutes;
    if (drop > 0 && l.seconds == 0 && l.frames < drop && minutes % 10 != 0) {
        return -1;
    }
    return (minutes * 60 + l.seconds) * rate.nominal + l.frames - drop * (minutes - minutes / 10);
}

std::string TimecodeText(const TimecodeLabel& l, bool drop) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%c%02d", l.hours, l.minutes, l.seconds,
                  drop ? ';' : ':', l.frames);
    return buf;
}

TimecodeStamper::TimecodeStamper(const TimecodeRate& rate, double streamRate,
                                 const TimecodeLabel& start)
    : _rate(&rate), _streamRate(streamRate), _start(CountOf(rate, start)) {
    const double nominal = rate.nominal;
    const long k = std::lround(streamRate / nominal);
    const long m = std::lround(nominal / streamRate);
    if (k >= 1 && std::fabs(streamRate - k * nominal) <= kLockTolerance * k * nominal) {
        _framesPerLabel = static_cast<int>(k);
    } else if (m >= 2 && std::fabs(streamRate * m - nominal) <= kLockTolerance * nominal) {
        _labelsPerFrame = static_cast<int>(m);
    }
}

TimecodeLabel TimecodeStamper::labelFor(long long n) const {
    long long advance;
    if (_framesPerLabel > 0) {
        advance = n / _framesPerLabel;
    } else if (_labelsPerFrame > 0) {
        advance = n * _labelsPerFrame;
    } else {
        // The frame's time in the video's frames, rounded down; the small
        // allowance keeps a frame that falls exactly on a label from landing
        // on the one before it.
        long double frames = static_cast<long double>(n) * _rate->fps / _streamRate;
        advance = static_cast<long long>(std::floor(frames + 1e-9L));
    }
    return LabelAt(*_rate, _start + advance);
}

std::string TimecodeStamper::how() const {
    if (_framesPerLabel == 1) {
        return "one label per stream frame";
    }
    if (_framesPerLabel > 1) {
        return std::to_string(_framesPerLabel) + " stream frames per label";
    }
    if (_labelsPerFrame > 0) {
        return std::to_string(_labelsPerFrame) + " labels per stream frame";
    }
    return "each stream frame takes the label its time falls in";
}

}  // namespace kvrnserve

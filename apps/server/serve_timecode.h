// The video timecode kvrn-serve stamps on its frames: the rates a stage's
// timecode runs at, labels and their counts since midnight (drop-frame aware),
// and how the frames of a stream at its own rate advance the label.
#ifndef KVRN_APPS_SERVER_SERVE_TIMECODE_H
#define KVRN_APPS_SERVER_SERVE_TIMECODE_H

#include <string>

namespace kvrnserve {

struct TimecodeRate {
    const char* name;    // as --timecode-rate takes it: "29.97df"
    const char* device;  // the device's BRELT_KVRNTC_RATE name of the same rate; "" for none
    double fps;          // frames per second of the video: 30000/1001 for 29.97
    int nominal;         // labels per second: the frame field counts 0..nominal-1
    bool drop;           // drop-frame: labels 00 and 01 skipped at each minute but every tenth
};

// The rate called NAME, one of TimecodeRateNames() or a device rate name such
// as "NTSC_DROP"; null for any other text.
const TimecodeRate* FindTimecodeRate(const std::string& name);
// 29.97 non-drop, the device's default rate (NTSC_FULL).
const TimecodeRate& DefaultTimecodeRate();
// "23.976, 24, 25, 29.97, 29.97df, 30, 59.94, 60".
const char* TimecodeRateNames();

struct TimecodeLabel {
    int hours = 0, minutes = 0, seconds = 0, frames = 0;
    bool operator==(const TimecodeLabel& o) const {
        return hours == o.hours && minutes == o.minutes && seconds == o.seconds &&
               frames == o.frames;
    }
    bool operator!=(const TimecodeLabel& o) const { return !(*this == o); }
};

// Labels in 24 hours: 86400 × nominal, fewer when drop-frame.
long long LabelsPerDay(const TimecodeRate& rate);
// The label COUNT labels after 00:00:00:00; the count wraps at 24 hours.
TimecodeLabel LabelAt(const TimecodeRate& rate, long long count);
// The count of LABEL since 00:00:00:00; -1 when the rate has no such label (a
// field out of range, or a label that drop-frame counting skips).
long long CountOf(const TimecodeRate& rate, const TimecodeLabel& label);
// "HH:MM:SS:FF", with ';' before the frames for a drop-frame label.
std::string TimecodeText(const TimecodeLabel& label, bool drop);

// Labels the frames of a stream. A stream at k times the nominal rate carries
// k frames per label (sub-frames); one at the nominal rate divided by m
// advances m labels per frame; "times" allows the 0.1 % by which NTSC rates
// fall short. At any other rate a frame takes the label its time falls in.
class TimecodeStamper {
  public:
    // REQUIRES: streamRate > 0 and CountOf(rate, start) >= 0.
    TimecodeStamper(const TimecodeRate& rate, double streamRate, const TimecodeLabel& start);

    // The label of the stream frame N frames after the first (N >= 0).
    TimecodeLabel labelFor(long long n) const;
    const TimecodeRate& rate() const { return *_rate; }
    // How frames advance the label, e.g. "4 stream frames per label".
    std::string how() const;

  private:
    const TimecodeRate* _rate;
    double _streamRate;
    long long _start;         // count of the first frame's label
    int _framesPerLabel = 0;  // k when the stream runs at k × nominal
    int _labelsPerFrame = 0;  // m when it runs at nominal / m
};

}  // namespace kvrnserve

#endif  // KVRN_APPS_SERVER_SERVE_TIMECODE_H

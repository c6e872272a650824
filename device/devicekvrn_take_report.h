// The take report: what a keying pass keyed, frame by frame, so that the user
// can tell whether the take holds exactly what was captured.
//
// Pure functions over the frames of one pass (ids, timecodes and arrival times
// in arrival order); nothing here touches the device or the scene, so every
// rule is tested on its own. The device builds one report per keying pass,
// live or retrieval, writes its summary line to its log and publishes the JSON
// form (KVRNTakeReportJson) for the host.
#ifndef KVRN_DEVICE_DEVICEKVRN_TAKE_REPORT_H
#define KVRN_DEVICE_DEVICEKVRN_TAKE_REPORT_H

#include <cstddef>
#include <string>
#include <vector>

#include "protocol/kvrn.h"

// The distance from one frame id to another, in 64 bits: ids span the whole
// int range, and their difference does not fit an int near its ends.
inline long long KVRNIdSpan(int from, int to) {
    return static_cast<long long>(to) - static_cast<long long>(from);
}

// One frame of a pass, as the report sees it.
struct TakeFrame {
    int frame_id = 0;
    KVRNClass::Timecode timecode{};
    double time = 0;     // host seconds of its arrival
    int connection = 0;  // the connection it came on; a new one may be a restarted server
};

// A run of frames keyed on one line of frame ids. A take whose ids go back
// below the first id of the running segment (the server restarted, or its ids
// wrapped) continues in a new segment instead of folding onto its start.
struct TakeSegment {
    size_t first = 0;  // index of its first frame in the pass
    size_t count = 0;  // its frames, in arrival order
    int first_id = 0;  // ids of its first and last frame in arrival order
    int last_id = 0;
    int min_id = 0;  // lowest and highest id in it
    int max_id = 0;
    double first_time = 0;  // arrival seconds of its first and last frame
    double last_time = 0;
};

// Splits the frames of a pass into segments, in arrival order.
std::vector<TakeSegment> KVRNTakeSegments(const std::vector<TakeFrame>& frames);

// The frame count of a timecode at rate (frames per second) on the host's
// timecode clock.
long long KVRNTimecodeFrameCount(const KVRNClass::Timecode& timecode, double rate);
// A timecode continues the previous one when its frame count at rate is equal
// to the previous count (a source faster than the timecode) or one more.
bool KVRNTimecodeContinues(const KVRNClass::Timecode& previous, const KVRNClass::Timecode& current,
                           double rate);

// How the timecode of a pass advances with its frame ids. A stream at k times
// the timecode's rate holds each label for k frames (frames_per_label k, 1 at
// the rate itself); one at the rate divided by m advances m labels a frame
// (labels_per_frame m). Both 0 when the pass shows neither, as when it holds
// fewer than two whole labels.
struct TimecodeCadence {
    int frames_per_label = 0;
    int labels_per_frame = 0;
};

// The cadence of the frames' timecodes at rate, from their labels (frame
// counts at rate, drop-frame at NTSC_DROP) on consecutive ids: m labels a frame
// when nine in ten steps from one id to the next are m >= 2; otherwise k frames
// per label when nine in ten labels run k ids (from a change of one label to
// the next, each from one id to the next). A stream at a rate that is no whole
// multiple of the timecode's has neither.
TimecodeCadence KVRNTimecodeCadence(const std::vector<TakeFrame>& frames, double rate);

// An inclusive range of frame ids.
struct IdRange {
    long long first = 0;
    long long last = 0;
};

struct TimecodeJump {
    int frame_id = 0;  // the frame whose timecode does not continue the previous one
    KVRNClass::Timecode previous{};
    KVRNClass::Timecode timecode{};
};

// The frames, in arrival order, whose timecode does not continue the one
// before it. At k frames per label every label runs exactly k ids, the runs at
// the pass's two ends only bounded by k, and a label change after missing ids
// must fall where the run would have ended; at m labels a frame, d ids later
// the label is m × d on. Without a cadence a label continues when it is equal
// to the previous or the next (KVRNTimecodeContinues). After a jump the count
// starts afresh from that frame. Frames without a timecode are left out.
std::vector<TimecodeJump> KVRNTimecodeJumps(const std::vector<TakeFrame>& frames, double rate,
                                            const TimecodeCadence& cadence);

struct TakeReport {
    bool valid = false;  // false until a pass has been reported
    std::string pass;    // "live" or "retrieval"
    size_t frames = 0;   // frames stored, duplicates included
    size_t distinct = 0;
    long long expected = 0;  // ids the segments span: sum of (max - min + 1)
    int first_id = 0;        // first and last frame id in arrival order
    int last_id = 0;
    std::vector<IdRange> missing;  // per segment, ids inside its span that never came
    long long missing_count = 0;
    std::vector<int> duplicates;    // ids stored more than once within a segment, once each
    std::vector<int> out_of_order;  // ids that came after a higher id of their segment
    std::vector<IdRange> filled;    // retrieval: ids the take did not hold before
    long long filled_count = 0;
    std::vector<TakeSegment> segments;
    double key_start = 0;  // seconds of the first and last key placed
    double key_end = 0;
    double source_rate = 0;  // frames per second measured on arrival; 0 unknown
    double timecode_rate = 0;
    KVRNClass::Timecode first_timecode{};
    KVRNClass::Timecode last_timecode{};
    TimecodeCadence timecode_cadence;
    std::vector<TimecodeJump> timecode_jumps;
    std::vector<std::string> notes;  // what ended or changed the take
    bool complete = false;           // no id missing
};

// What the device knows about a pass besides its frames.
struct TakePassInfo {
    std::string pass = "live";
    double key_start = 0;
    double key_end = 0;
    double source_rate = 0;
    double timecode_rate = 30;
    // Retrieval: the ids of the take before it was re-keyed (any order);
    // ids of the replay outside this set count as filled.
    const std::vector<int>* previous_ids = nullptr;
    std::vector<std::string> notes;
};

TakeReport KVRNBuildTakeReport(const std::vector<TakeFrame>& frames, const TakePassInfo& info);

// The one summary line, e.g. "take: 994 frames, ids 1..994, complete" or
// "take: 985 of 994 frames, 9 missing (100, 200, …), retrieve to fill".
std::string KVRNTakeReportSummary(const TakeReport& report);

// The report as one JSON object (UTF-8, ends with a line break).
std::string KVRNTakeReportJson(const TakeReport& report);

#endif  // KVRN_DEVICE_DEVICEKVRN_TAKE_REPORT_H

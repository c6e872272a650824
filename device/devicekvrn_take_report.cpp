// The take report: segments, missing and doubled ids, timecode continuity.
#include "device/devicekvrn_take_report.h"

#include <fbsdk/fbsdk.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <utility>

namespace {

// Ids and ranges listed in the summary line before it elides the rest.
const size_t kSummaryItems = 8;

// Drop-frame timecode is written with ';' before the frame field, as editors expect.
std::string TimecodeText(const KVRNClass::Timecode& tc, bool drop) {
    // An absent timecode gives empty text. JsonTimecode tests for this itself, because JSON should
    // show null there and not an empty string.
    if (!tc.isPresent()) {
        return "";
    }
    char b[32];
    // Two digits are a minimum width, so a larger field prints in full, and snprintf keeps the
    // text within b. The casts make each argument match %u whatever the width of the timecode's
    // fields.
    std::snprintf(b, sizeof b, "%02u:%02u:%02u%c%02u", static_cast<unsigned>(tc.hours),
                  static_cast<unsigned>(tc.minutes), static_cast<unsigned>(tc.seconds),
                  drop ? ';' : ':', static_cast<unsigned>(tc.frames));
    return b;
}

// The text holds only digits and separators, so it is quoted here without going through
// JsonString.
std::string JsonTimecode(const KVRNClass::Timecode& tc, bool drop) {
    return tc.isPresent() ? "\"" + TimecodeText(tc, drop) + "\"" : "null";
}

// The rate is narrowed to float just as KVRNTimecodeFrameCount does, so the separator and the
// frame counts judge it at the same precision.
bool IsDropFrameRate(double rate) {
    return static_cast<float>(rate) == HostSDK::FBTimeCode::NTSC_DROP;
}

// JSON has no NaN or infinity, so both become null. Seventeen significant digits let a reader
// recover the exact double, at the price of output such as 0.10000000000000001 for 0.1.
std::string JsonNumber(double v) {
    if (!std::isfinite(v)) {
        return "null";
    }
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Each range becomes a pair, single ids included: 3 to 5 and 9 alone give [[3,5],[9,9]].
std::string JsonRanges(const std::vector<IdRange>& ranges) {
    std::string out = "[";
    for (size_t i = 0; i < ranges.size(); ++i) {
        out += (i ? ",[" : "[") + std::to_string(ranges[i].first) + "," +
               std::to_string(ranges[i].last) + "]";
    }
    return out + "]";
}

std::string JsonIds(const std::vector<int>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        out += (i ? "," : "") + std::to_string(ids[i]);
    }
    return out + "]";
}

// A range of one id is written without a dash: "7", but "7-9".
std::string RangeText(const IdRange& r) {
    return r.first == r.last ? std::to_string(r.first)
                             : std::to_string(r.first) + "-" + std::to_string(r.last);
}

// Ranges of the ids in [lo, hi] that are not in present (sorted, distinct).
void AddGaps(const std::vector<int>& present, int lo, int hi, std::vector<IdRange>* out,
             long long* count) {
    // Adds to out and count without clearing them, so the caller can gather several segments. With
    // ids 1, 2, 5 in [1, 7] it adds 3-4 and 6-7 and raises count by 4. The 64-bit next lets the
    // step past INT_MAX happen without overflow.
    long long next = lo;
    for (int id : present) {
        if (id < lo || id > hi) {
            continue;
        }
        if (id > next) {
            out->push_back(IdRange{next, static_cast<long long>(id) - 1});
            *count += id - next;
        }
        next = static_cast<long long>(id) + 1;
    }
    // Whatever follows the last id present is one final gap; with nothing present it is the whole
    // of [lo, hi]. KVRNBuildTakeReport passes the lowest and highest ids present, so its gaps all
    // lie between ids.
    if (next <= hi) {
        out->push_back(IdRange{next, hi});
        *count += hi - next + 1;
    }
}

}  // namespace

// Only a break in the id line starts a segment. After 5, 6, 7 on one connection, a 4 starts a new
// one, while another 5 stays and later counts as a duplicate. On a new connection a 6 starts a
// segment, but an 8 goes on in the old one.
std::vector<TakeSegment> KVRNTakeSegments(const std::vector<TakeFrame>& frames) {
    std::vector<TakeSegment> segments;
    for (size_t i = 0; i < frames.size(); ++i) {
        const TakeFrame& f = frames[i];
        // A restarted server begins its ids again: below the segment's first id, or, on a
        // new connection, anywhere up to the ids already seen (a server that only lost the
        // connection goes on above them).
        const bool restarted =
            !segments.empty() &&
            (f.frame_id < segments.back().first_id ||
             (f.connection != frames[i - 1].connection && f.frame_id <= segments.back().max_id));
        // A new segment starts with a count of 0 and its lowest and highest id equal to this
        // frame's, so the shared update below serves first and later frames alike. Frames are
        // added in order, so a segment is always the contiguous block from first to first + count.
        if (segments.empty() || restarted) {
            TakeSegment s;
            s.first = i;
            s.first_id = s.min_id = s.max_id = f.frame_id;
            s.first_time = f.time;
            segments.push_back(s);
        }
        TakeSegment& s = segments.back();
        ++s.count;
        s.last_id = f.frame_id;
        s.last_time = f.time;
        s.min_id = std::min(s.min_id, f.frame_id);
        s.max_id = std::max(s.max_id, f.frame_id);
    }
    return segments;
}

long long KVRNTimecodeFrameCount(const KVRNClass::Timecode& timecode, double rate) {
    HostSDK::FBTimeCode tc(static_cast<float>(rate));
    tc.SetTimeCode(timecode.hours, timecode.minutes, timecode.seconds,
                   static_cast<float>(timecode.frames));
    // The label is turned into seconds and back into frames at the clock's own rate. That product
    // is seldom exact, so it is rounded to the nearest frame; cutting it off could lose one frame
    // and make a steady stream seem to repeat or skip a label.
    return std::llround(tc.GetTime().GetSecondDouble() * tc.GetFrameRate());
}

bool KVRNTimecodeContinues(const KVRNClass::Timecode& previous, const KVRNClass::Timecode& current,
                           double rate) {
    // A step backwards is negative and does not continue, so a clock passing from 23:59:59:29 to
    // 00:00:00:00 counts as a discontinuity.
    long long step = KVRNTimecodeFrameCount(current, rate) - KVRNTimecodeFrameCount(previous, rate);
    return step == 0 || step == 1;
}

namespace {

// Ids are widened to 64 bits so that differences between them cannot overflow. The timecode
// pointer refers into the caller's frames, which must stay alive and unmoved while these entries
// are in use.
struct LabelledFrame {
    long long id;
    long long count;  // the label's frame count at the pass's rate
    const KVRNClass::Timecode* timecode;
};

// Frames without a timecode are skipped, so neighbours in the result may be several ids apart.
// CadenceOf and JumpsOf therefore look at the id difference before they judge a step.
std::vector<LabelledFrame> LabelledFrames(const std::vector<TakeFrame>& frames, double rate) {
    std::vector<LabelledFrame> out;
    out.reserve(frames.size());
    // A label usually spans several frames: its count is worked out once.
    const KVRNClass::Timecode* last = nullptr;
    long long count = 0;
    for (const TakeFrame& f : frames) {
        if (f.timecode.isPresent()) {
            const KVRNClass::Timecode& tc = f.timecode;
            if (last == nullptr || tc.hours != last->hours || tc.minutes != last->minutes ||
                tc.seconds != last->seconds || tc.frames != last->frames) {
                count = KVRNTimecodeFrameCount(tc, rate);
                last = &tc;
            }
            out.push_back(LabelledFrame{f.frame_id, count, &tc});
        }
    }
    return out;
}

// The value seen most often, and how often; ties go to the smaller value.
std::pair<long long, size_t> Commonest(const std::map<long long, size_t>& seen) {
    // The map is walked in ascending order and only a strictly higher count replaces the best,
    // which is what settles ties. An empty map gives (0, 0).
    std::pair<long long, size_t> best(0, 0);
    for (const auto& v : seen) {
        if (v.second > best.second) {
            best = v;
        }
    }
    return best;
}

// Only runs seen from one label change to the next are measured. Ids 1 to 7 with counts 10, 10,
// 11, 11, 12, 12, 13 change at ids 3, 5 and 7: the first change only sets the start, the other two
// give runs of 2, so the cadence is 2 frames per label. The cut-off labels at both ends are left
// out.
TimecodeCadence CadenceOf(const std::vector<LabelledFrame>& l) {
    std::map<long long, size_t> steps, runs;
    size_t consecutive = 0;
    // The id where the current label began, when a change of one label on
    // consecutive ids showed it; -1 while unknown.
    long long run_start = -1;
    for (size_t i = 1; i < l.size(); ++i) {
        const long long step = l[i].count - l[i - 1].count;
        // Repeated ids and ids that go back also end up here, since only a difference of exactly 1
        // counts as consecutive.
        if (l[i].id - l[i - 1].id != 1) {
            // Missing ids inside a label leave its length known; a change
            // among them leaves it unknown.
            if (step != 0) {
                run_start = -1;
            }
            continue;
        }
        ++consecutive;
        ++steps[step];
        if (step == 0) {
            continue;
        }
        if (step == 1 && run_start >= 0) {
            ++runs[l[i].id - run_start];
        }
        // After a skipped label or a step back the start is marked unknown, so the run that
        // follows adds no length to the tally.
        run_start = step == 1 ? l[i].id : -1;
    }
    // A stream locked to the timecode shows one cadence but where a label
    // went wrong; one at a rate that is no whole multiple of the timecode's
    // mixes two (1000 Hz at 29.97 holds labels 33 or 34 frames) and is judged
    // by the plain rule.
    auto locked = [](const std::pair<long long, size_t>& commonest, size_t of) {
        // Nine in ten, in whole numbers: 63 runs of 33 among 100 give 630 against 900 and fail.
        // The INT_MAX limit protects the casts to int below. With of at 0 the share test passes,
        // so both callers first make sure there is something to judge.
        return commonest.first <= INT_MAX && commonest.second * 10 >= of * 9;
    };
    size_t run_count = 0;
    for (const auto& r : runs) {
        run_count += r.second;
    }
    TimecodeCadence c;
    const std::pair<long long, size_t> step = Commonest(steps);
    const std::pair<long long, size_t> run = Commonest(runs);
    // Steps are tried first, but only from 2 up, because a step of 0 or 1 says nothing about how
    // long a label lasts. A stream that moves one label on every id is settled by its runs
    // instead, each 1 id long, giving frames_per_label 1.
    if (step.first >= 2 && locked(step, consecutive)) {
        c.labels_per_frame = static_cast<int>(step.first);
    } else if (run_count > 0 && locked(run, run_count)) {
        c.frames_per_label = static_cast<int>(run.first);
    }
    return c;
}

// With k frames per label, it keeps a window [lo, hi] of ids where the current label may have
// begun, and each frame narrows it. With k = 4 and a first frame at id 10 the window is 7 to 10;
// the same label at 11 makes it 8 to 10; a new label at 12 fixes it at 12. The next label must
// then begin at 16, and one at 15 is a jump.
std::vector<TimecodeJump> JumpsOf(const std::vector<LabelledFrame>& l,
                                  const TimecodeCadence& cadence) {
    std::vector<TimecodeJump> jumps;
    const long long k = cadence.frames_per_label, m = cadence.labels_per_frame;
    // At k frames per label: the ids at which the current label may have begun.
    long long lo = 0, hi = 0;
    auto anchor = [&](long long id) {
        // A label of k ids seen at id began there at the latest and k - 1 ids earlier at the
        // soonest. The window is read only when k is above 0.
        lo = id - k + 1;
        hi = id;
    };
    if (!l.empty()) {
        anchor(l[0].id);
    }
    for (size_t i = 1; i < l.size(); ++i) {
        const long long a = l[i - 1].id, b = l[i].id, d = b - a;
        const long long step = l[i].count - l[i - 1].count;
        bool continues;
        // Ids that go back make a jump whatever their timecode, so a restart at lower ids appears
        // in the list too.
        if (d <= 0) {
            // The same frame again continues; one from before is no continuation.
            continues = d == 0 && step == 0;
        } else if (m > 0) {
            // Missing ids are allowed for: at 2 labels a frame, 3 ids later the label must be
            // exactly 6 on.
            continues = step == m * d;
        } else if (k == 0) {
            // The rule of KVRNTimecodeContinues, applied to counts already worked out. The number
            // of ids between the two frames plays no part.
            continues = step == 0 || step == 1;
        } else if (step < 0) {
            continues = false;
        } else if (step == 0) {
            // Still the same label: it began within the last k ids.
            lo = std::max(lo, b - k + 1);
            // An empty window means the label has lasted too long: with k = 2 and a start at id 4,
            // seeing it again at id 6 raises lo to 5, past hi.
            continues = lo <= hi;
        } else {
            // STEP labels on: the newest began k × STEP ids after the current
            // one, after id a and at id b at the latest.
            const long long first = std::max(lo, a + 1 - step * k);
            const long long last = std::min(hi, b - step * k);
            // This also holds across missing ids. With k = 4, a label begun at 12 and last seen at
            // 13, a frame at id 22 two labels on gives first = last = 12, so it continues, and the
            // new label began at 20.
            continues = first <= last;
            if (continues) {
                lo = first + step * k;
                hi = last + step * k;
            }
        }
        if (!continues) {
            // The id came from an int, so the cast loses nothing. Both timecodes are copied, so
            // the jumps do not depend on the frames.
            jumps.push_back(TimecodeJump{static_cast<int>(b), *l[i - 1].timecode, *l[i].timecode});
            // The window restarts at the frame that jumped; otherwise the old window would go on
            // flagging the frames after it.
            anchor(b);
        }
    }
    return jumps;
}

}  // namespace

// This and KVRNTimecodeJumps each work out the labels anew. KVRNBuildTakeReport calls CadenceOf
// and JumpsOf directly so that one set of labels serves both.
TimecodeCadence KVRNTimecodeCadence(const std::vector<TakeFrame>& frames, double rate) {
    return CadenceOf(LabelledFrames(frames, rate));
}

std::vector<TimecodeJump> KVRNTimecodeJumps(const std::vector<TakeFrame>& frames, double rate,
                                            const TimecodeCadence& cadence) {
    return JumpsOf(LabelledFrames(frames, rate), cadence);
}

// Checks ids segment by segment, then compares the whole pass with the previous ids, then judges
// the timecodes. A pass without frames still gives a valid report, with complete false.
TakeReport KVRNBuildTakeReport(const std::vector<TakeFrame>& frames, const TakePassInfo& info) {
    TakeReport r;
    r.valid = true;
    r.pass = info.pass;
    r.frames = frames.size();
    r.key_start = info.key_start;
    r.key_end = info.key_end;
    r.source_rate = info.source_rate;
    r.timecode_rate = info.timecode_rate;
    r.notes = info.notes;
    r.segments = KVRNTakeSegments(frames);
    if (!frames.empty()) {
        r.first_id = frames.front().frame_id;
        r.last_id = frames.back().frame_id;
    }
    // Ids are checked on sorted copies rather than sets: a take holds up to
    // millions of frames, and a node per id costs more than the keying itself.
    std::vector<int> all;
    // Declared outside the loop so that later segments reuse the memory.
    std::vector<std::pair<int, size_t>> order;
    std::vector<unsigned char> repeat;
    for (const TakeSegment& s : r.segments) {
        const size_t end = s.first + s.count;
        bool increasing = true;
        for (size_t i = s.first + 1; i < end && increasing; ++i) {
            // The test is strict, so an equal id ends it too. A strictly increasing segment has no
            // duplicates or late ids and is already sorted, so the usual case needs no sort.
            increasing = frames[i - 1].frame_id < frames[i].frame_id;
        }
        std::vector<int> present;
        present.reserve(s.count);
        if (increasing) {
            for (size_t i = s.first; i < end; ++i) {
                present.push_back(frames[i].frame_id);
            }
        } else {
            // Sorted by id and then by position, the first of each run of equal
            // ids is its first arrival; the one after it is where it doubled.
            order.clear();
            for (size_t i = s.first; i < end; ++i) {
                order.emplace_back(frames[i].frame_id, i - s.first);
            }
            std::sort(order.begin(), order.end());
            // For ids 5, 7, 5, 6, 5 the marks by position become 0, 0, 1, 0, 2. The pass in
            // arrival order below then lists 5 once as a duplicate and 6 as out of order, since it
            // came after 7.
            repeat.assign(s.count, 0);
            for (size_t k = 0; k < order.size(); ++k) {
                if (k == 0 || order[k].first != order[k - 1].first) {
                    present.push_back(order[k].first);
                } else {
                    // 1: the id's second arrival, 2: any later one.
                    bool second = k < 2 || order[k - 2].first != order[k].first;
                    repeat[order[k].second] = second ? 1 : 2;
                }
            }
            int highest = s.first_id;
            for (size_t i = s.first; i < end; ++i) {
                const int id = frames[i].frame_id;
                const unsigned char again = repeat[i - s.first];
                // A repeated id is never also listed as out of order, and marks of 2 are passed
                // over so that each duplicate is listed once.
                if (again == 1) {
                    r.duplicates.push_back(id);
                } else if (again == 0 && id < highest) {
                    r.out_of_order.push_back(id);
                }
                highest = std::max(highest, id);
            }
        }
        // Distinct and expected are both summed per segment, so an id found in two segments counts
        // twice in each, and expected stays equal to distinct plus missing.
        r.distinct += present.size();
        r.expected += KVRNIdSpan(s.min_id, s.max_id) + 1;
        AddGaps(present, s.min_id, s.max_id, &r.missing, &r.missing_count);
        if (info.previous_ids != nullptr) {
            all.insert(all.end(), present.begin(), present.end());
        }
    }
    if (info.previous_ids != nullptr) {
        // A single segment's ids are already sorted and distinct. Several segments may overlap,
        // and without this step an id could be counted as filled twice and the ranges below would
        // break up.
        if (r.segments.size() > 1) {
            std::sort(all.begin(), all.end());
            all.erase(std::unique(all.begin(), all.end()), all.end());
        }
        std::vector<int> before(info.previous_ids->begin(), info.previous_ids->end());
        std::sort(before.begin(), before.end());
        for (int id : all) {
            if (std::binary_search(before.begin(), before.end(), id)) {
                continue;
            }
            // Ids come in ascending order, so an adjoining one just extends the last range. With
            // 1, 2 and 6 held before and 1 to 7 replayed, this gives 3-5 and 7, and a count of 4.
            if (!r.filled.empty() && r.filled.back().last + 1 == id) {
                r.filled.back().last = id;
            } else {
                r.filled.push_back(IdRange{id, id});
            }
            ++r.filled_count;
        }
    }
    bool have_timecode = false;
    for (const TakeFrame& f : frames) {
        if (f.timecode.isPresent()) {
            if (!have_timecode) {
                r.first_timecode = f.timecode;
            }
            have_timecode = true;
            r.last_timecode = f.timecode;
        }
    }
    const std::vector<LabelledFrame> labelled = LabelledFrames(frames, info.timecode_rate);
    r.timecode_cadence = CadenceOf(labelled);
    r.timecode_jumps = JumpsOf(labelled, r.timecode_cadence);
    // Duplicates, late ids and timecode jumps do not make a take incomplete, nor does a gap
    // between two segments; only ids missing inside a segment do.
    r.complete = !frames.empty() && r.missing_count == 0;
    return r;
}

std::string KVRNTakeReportSummary(const TakeReport& r) {
    if (!r.valid || r.frames == 0) {
        return "take: no frames";
    }
    std::ostringstream s;
    s << "take: ";
    // A complete take shows one number because distinct and expected are then equal.
    if (r.complete) {
        s << r.distinct << " frames";
    } else {
        s << r.distinct << " of " << r.expected << " frames";
    }
    if (r.segments.size() == 1) {
        s << ", ids " << r.segments[0].min_id << ".." << r.segments[0].max_id;
    } else {
        s << " in " << r.segments.size() << " segments (ids";
        for (size_t i = 0; i < r.segments.size(); ++i) {
            s << (i ? ", " : " ") << r.segments[i].min_id << ".." << r.segments[i].max_id;
        }
        s << ")";
    }
    if (r.complete) {
        s << ", complete";
    } else {
        s << ", " << r.missing_count << " missing (";
        // The limit counts ranges, not ids, so one item may stand for many; the figure before the
        // bracket is the full number of missing ids.
        for (size_t i = 0; i < r.missing.size() && i < kSummaryItems; ++i) {
            s << (i ? ", " : "") << RangeText(r.missing[i]);
        }
        // The bytes are a UTF-8 ellipsis. It appears only when ranges were left out, so exactly
        // eight are shown without it.
        s << (r.missing.size() > kSummaryItems ? ", \xE2\x80\xA6)" : ")") << ", retrieve to fill";
    }
    // Written for a retrieval even when the count is 0, so the user sees that it added nothing.
    if (r.pass == "retrieval") {
        s << ", " << r.filled_count << " filled by retrieval";
    }
    if (!r.duplicates.empty()) {
        s << ", " << r.duplicates.size() << " duplicate ids";
    }
    if (!r.out_of_order.empty()) {
        s << ", " << r.out_of_order.size() << " out of order";
    }
    if (!r.timecode_jumps.empty()) {
        s << ", " << r.timecode_jumps.size() << " timecode discontinuities";
    }
    return s.str();
}

std::string KVRNTakeReportJson(const TakeReport& r) {
    // Decided once from the pass's timecode rate, so all timecodes in the report use the same
    // separator.
    const bool drop = IsDropFrameRate(r.timecode_rate);
    std::ostringstream s;
    s << "{\n";
    s << "  \"pass\": " << JsonString(r.pass) << ",\n";
    s << "  \"summary\": " << JsonString(KVRNTakeReportSummary(r)) << ",\n";
    s << "  \"complete\": " << (r.complete ? "true" : "false") << ",\n";
    s << "  \"frames_stored\": " << r.frames << ",\n";
    s << "  \"distinct_ids\": " << r.distinct << ",\n";
    s << "  \"ids_spanned\": " << r.expected << ",\n";
    s << "  \"first_frame_id\": " << r.first_id << ",\n";
    s << "  \"last_frame_id\": " << r.last_id << ",\n";
    s << "  \"missing_count\": " << r.missing_count << ",\n";
    s << "  \"missing\": " << JsonRanges(r.missing) << ",\n";
    s << "  \"duplicates\": " << JsonIds(r.duplicates) << ",\n";
    s << "  \"out_of_order\": " << JsonIds(r.out_of_order) << ",\n";
    s << "  \"filled_by_retrieval_count\": " << r.filled_count << ",\n";
    s << "  \"filled_by_retrieval\": " << JsonRanges(r.filled) << ",\n";
    s << "  \"segments\": [";
    for (size_t i = 0; i < r.segments.size(); ++i) {
        const TakeSegment& g = r.segments[i];
        s << (i ? ",\n    " : "\n    ") << "{\"first_frame_id\": " << g.first_id
          << ", \"last_frame_id\": " << g.last_id << ", \"min_id\": " << g.min_id
          << ", \"max_id\": " << g.max_id << ", \"frames\": " << g.count
          << ", \"first_arrival\": " << JsonNumber(g.first_time)
          << ", \"last_arrival\": " << JsonNumber(g.last_time) << "}";
    }
    // Without segments the bracket closes on the same line, giving an empty array.
    s << (r.segments.empty() ? "],\n" : "\n  ],\n");
    s << "  \"key_start\": " << JsonNumber(r.key_start) << ",\n";
    s << "  \"key_end\": " << JsonNumber(r.key_end) << ",\n";
    // An unknown rate is held as 0 and written as null, so a reader cannot take it for a
    // measurement.
    s << "  \"source_rate\": " << (r.source_rate > 0 ? JsonNumber(r.source_rate) : "null") << ",\n";
    s << "  \"timecode_rate\": " << JsonNumber(r.timecode_rate) << ",\n";
    s << "  \"first_timecode\": " << JsonTimecode(r.first_timecode, drop) << ",\n";
    s << "  \"last_timecode\": " << JsonTimecode(r.last_timecode, drop) << ",\n";
    s << "  \"timecode_frames_per_label\": " << r.timecode_cadence.frames_per_label << ",\n";
    s << "  \"timecode_labels_per_frame\": " << r.timecode_cadence.labels_per_frame << ",\n";
    s << "  \"timecode_discontinuities\": [";
    for (size_t i = 0; i < r.timecode_jumps.size(); ++i) {
        const TimecodeJump& j = r.timecode_jumps[i];
        s << (i ? ", " : "") << "{\"frame_id\": " << j.frame_id
          << ", \"previous\": " << JsonTimecode(j.previous, drop)
          << ", \"timecode\": " << JsonTimecode(j.timecode, drop) << "}";
    }
    s << "],\n";
    s << "  \"notes\": [";
    for (size_t i = 0; i < r.notes.size(); ++i) {
        // Notes are free text, so they must be escaped to keep the object valid JSON.
        s << (i ? ", " : "") << JsonString(r.notes[i]);
    }
    s << "]\n}\n";
    return s.str();
}

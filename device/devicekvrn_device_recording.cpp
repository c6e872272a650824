// KVRNDevice: recording. Frames stored while the host records are keyed into
// the take when the last recorded node is done, placed by frame id.
#include <algorithm>
#include <climits>
#include <iostream>
#include <string>

#include "base/timer.h"
#include "device/devicekvrn_device.h"
#include "device/devicekvrn_host.h"

using namespace HostSDK;

namespace {

const char* const kMarkName = "mb record";
// Frames per second assumed when neither arrival times nor the timecode rate
// give one.
const double kFallbackRate = 60.0;
const size_t kDotsPerWrite = 1000;
// The model properties that every keying pass removes and re-creates; the
// model's "Timecode" stays.
const char* const kRemovedRecordingProperties[] = {"TCHour", "TCMinute", "TCSecond", "TCFrame",
                                                   "Frame"};

double TimecodeSeconds(const KVRNClass::Timecode& tc) {
    return static_cast<double>(tc.hours) * 60.0 * 60.0 + static_cast<double>(tc.minutes * 60) +
           static_cast<double>(tc.seconds);
}

FBFCurve* CurveOf(FBAnimationNode* node) {
    return node != nullptr ? static_cast<FBFCurve*>(node->FCurve) : nullptr;
}

// A curve keyed with step keys, and its number of keys as last seen.
struct StepCurve {
    FBFCurve* curve = nullptr;
    int count = 0;
};

StepCurve StepCurveOf(FBAnimationNode* node) {
    StepCurve s;
    s.curve = CurveOf(node);
    s.count = s.curve != nullptr ? s.curve->KeyGetCount() : 0;
    return s;
}

// A key that holds its value until the next one: frame ids and timecode
// fields are counters, never in between.
void KeyStepValue(double value, StepCurve* step, FBTime& time) {
    FBFCurve* curve = step->curve;
    if (curve == nullptr) {
        return;
    }
    // A new key is born constant with the normal constant mode; only a key that
    // replaced one at the same time needs its mode set afterwards. A key placed
    // after the last one is new; otherwise the count tells an insertion from a
    // replacement.
    int index = curve->KeyAdd(time, value, static_cast<FBInterpolation>(0), kFBTangentModeAuto);
    if (index == step->count) {
        ++step->count;
        return;
    }
    const int count = curve->KeyGetCount();
    const bool added = count > step->count;
    step->count = count;
    if (index < 0 || added) {
        return;
    }
    FBFCurveKey key = curve->Keys[index];
    key.TangentConstantMode = static_cast<FBTangentConstantMode>(0);
}

// A record's curves, looked up once for a take rather than once per key. The
// keying pass is the only writer of its curves while it runs (it holds the
// device lock), so the counts it keeps stay true.
struct TimecodeCurves {
    StepCurve tc_hour;
    StepCurve tc_minute;
    StepCurve tc_second;
    StepCurve tc_frame;
    FBAnimationNode* timecode;
    StepCurve frame;
};

TimecodeCurves CurvesOf(const TimecodeNodes& nodes) {
    return TimecodeCurves{StepCurveOf(nodes.tc_hour),
                          StepCurveOf(nodes.tc_minute),
                          StepCurveOf(nodes.tc_second),
                          StepCurveOf(nodes.tc_frame),
                          nodes.timecode,
                          StepCurveOf(nodes.frame)};
}

void KeyTimecodeCurves(TimecodeCurves* curves, FBTime& time, const KVRNClass::Timecode& timecode,
                       int frame_id) {
    KeyStepValue(timecode.hours, &curves->tc_hour, time);
    KeyStepValue(timecode.minutes, &curves->tc_minute, time);
    KeyStepValue(timecode.seconds, &curves->tc_second, time);
    KeyStepValue(timecode.frames, &curves->tc_frame, time);
    if (curves->timecode != nullptr) {
        double value[3] = {TimecodeSeconds(timecode), static_cast<double>(timecode.frames),
                           KVRNDevice::TCRate()};
        curves->timecode->KeyAdd(time, value, kFBInterpolationCubic, kFBTangentModeAuto);
    }
    KeyStepValue(frame_id, &curves->frame, time);
}

// Tells every curve of node and below that an edit of `keys` keys begins
// (room is made for them at once) or, with keys < 0, that it ended.
void EditKeys(FBAnimationNode* node, int keys) {
    if (node == nullptr) {
        return;
    }
    if (FBFCurve* curve = node->FCurve) {
        if (keys >= 0) {
            curve->EditBegin(keys);
        } else {
            curve->EditEnd();
        }
    }
    for (int i = 0; i < node->Nodes.GetCount(); ++i) {
        EditKeys(node->Nodes[i], keys);
    }
}

// Whether every curve of b has its counterpart in a, child by child, and all
// of them are empty: keyed alike from here on, b would end up a copy of a.
bool SameShape(FBAnimationNode* a, FBAnimationNode* b) {
    if (a == nullptr || b == nullptr || a == b) {
        return false;
    }
    FBFCurve* ca = a->FCurve;
    FBFCurve* cb = b->FCurve;
    const int n = a->Nodes.GetCount();
    if ((ca == nullptr) != (cb == nullptr) || n != b->Nodes.GetCount() ||
        (ca != nullptr && (ca->KeyGetCount() != 0 || cb->KeyGetCount() != 0))) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        if (!SameShape(a->Nodes[i], b->Nodes[i])) {
            return false;
        }
    }
    return true;
}

// Gives every curve of to the keys of its counterpart in from (SameShape).
void CopyKeys(FBAnimationNode* from, FBAnimationNode* to) {
    FBFCurve* source = from->FCurve;
    if (FBFCurve* curve = to->FCurve) {
        curve->KeyReplaceBy(*source);
    }
    for (int i = 0; i < to->Nodes.GetCount(); ++i) {
        CopyKeys(from->Nodes[i], to->Nodes[i]);
    }
}

// A node that gets exactly the keys of another: rather than keying both for
// every frame, it is given a copy of the other's curves once the take is keyed.
struct KeyCopy {
    FBAnimationNode* from;
    FBAnimationNode* to;
};

// Moves to copies the nodes of to that can be copied from their counterpart in
// from; those are cleared from to, which keeps the nodes keyed frame by frame.
void PlanCopies(FBAnimationNode* from, FBAnimationNode** to, std::vector<KeyCopy>* copies) {
    if (SameShape(from, *to)) {
        copies->push_back(KeyCopy{from, *to});
        *to = nullptr;
    }
}

void PlanCopies(const TimecodeNodes& from, TimecodeNodes* to, std::vector<KeyCopy>* copies) {
    PlanCopies(from.tc_hour, &to->tc_hour, copies);
    PlanCopies(from.tc_minute, &to->tc_minute, copies);
    PlanCopies(from.tc_second, &to->tc_second, copies);
    PlanCopies(from.tc_frame, &to->tc_frame, copies);
    PlanCopies(from.timecode, &to->timecode, copies);
    PlanCopies(from.frame, &to->frame, copies);
}

void EditKeys(const TimecodeNodes& nodes, int keys) {
    for (FBAnimationNode* node : {nodes.tc_hour, nodes.tc_minute, nodes.tc_second, nodes.tc_frame,
                                  nodes.timecode, nodes.frame}) {
        EditKeys(node, keys);
    }
}

void AddKey(FBAnimationNode* node, FBTime& time, const double (&values)[3]) {
    if (node != nullptr) {
        node->KeyAdd(time, values, kFBInterpolationCubic, kFBTangentModeAuto);
    }
}

// The model's recording property of that name, created when missing, made
// animated; its node in the current take, or null.
FBAnimationNode* RecordingNode(FBModel* model, const char* name) {
    FBProperty* p = HostFindProperty(model, name);
    if (p == nullptr) {
        bool timecode = std::string(name) == "Timecode";
        p = model->PropertyCreate(name, timecode ? kFBPT_TimeCode : kFBPT_int,
                                  timecode ? "TimeCode" : "Integer", true, true, nullptr);
        if (p != nullptr && timecode) {
            double value[3] = {0, 0, KVRNDevice::TCRate()};
            p->SetDoubles(value);
        }
    }
    FBPropertyAnimatable* a = dynamic_cast<FBPropertyAnimatable*>(p);
    if (a == nullptr) {
        return nullptr;
    }
    if (!a->IsAnimated()) {
        a->SetAnimated(true, false);
    }
    return a->GetAnimationNode();
}

void RemoveModelProperty(FBModel* model, const char* name) {
    FBProperty* p = HostFindProperty(model, name);
    if (p != nullptr && HostIsUserProperty(p) && model->PropertyRemove(p)) {
        std::cerr << "Removed property " << name << "\n";
    }
}

}  // namespace

void KeyTimecode(const TimecodeNodes& nodes, FBTime& time, const KVRNClass::Timecode& timecode,
                 int frame_id) {
    TimecodeCurves curves = CurvesOf(nodes);
    KeyTimecodeCurves(&curves, time, timecode, frame_id);
}

void RemoveAllKeys(FBAnimationNode* node) {
    if (node == nullptr) {
        return;
    }
    if (FBFCurve* curve = node->FCurve) {
        curve->EditClear();
    }
    for (int i = 0; i < node->Nodes.GetCount(); ++i) {
        RemoveAllKeys(node->Nodes[i]);
    }
}

// ---- the host's recording notifications ----

void KVRNDevice::RecordingInitAnimation(FBAnimationNode*) {
    lock("KVRNDevice::RecordingInitAnimation", false);
    if (_num_nodes_recording == 0) {
        Time start = currentTime();
        std::cerr << "Removing all keys\n";
        _clearRotationValues();
        std::cerr << "End clear rotation values: " << (currentTime() - start) << "\n";
        _record_mark_sent = false;
        // A recording keys only its own frames; a replay under way keeps its own.
        _clearStoredFrames();
        _take_notes.clear();
    }
    ++_num_nodes_recording;
    std::cerr << "num_nodes_recording=" << _num_nodes_recording << "\n";
    unlock(false);
}

void KVRNDevice::RecordingDoneAnimation(FBAnimationNode* node) {
    lock("KVRNDevice::RecordingDoneAnimation", false);
    std::cerr << "Got DoneRecording on " << (node != nullptr ? node->GetFullName().Buffer() : "")
              << "  rec_node="
              << static_cast<void*>(node != nullptr ? node->GetAnimationToRecord() : nullptr)
              << "\n";
    // More done calls than starts would leave the count negative and the
    // next recording never keyed; a stray one keys nothing either (frames of
    // a replay under way are not a recording).
    bool was_recording = _num_nodes_recording > 0;
    if (was_recording) {
        --_num_nodes_recording;
    }
    std::cerr << "num_nodes_recording=" << _num_nodes_recording << "\n";
    if (was_recording && _num_nodes_recording == 0) {
        std::cerr << "Applying recording\n";
        _applyRecording();
    }
    // After a lost connection there is nobody to tell; a send would only fail.
    // The end mark names the take's last frame, not the newest one received:
    // frames still arrive between the transport stopping and the done calls,
    // and a replay up to one of those would run past the take.
    if (_record_mark_sent && _client->isConnected()) {
        _client->sendMark(KVRNClass::MarkEnd, _last_recorded_id, kMarkName);
    }
    unlock(false);
}

// ---- keying ----

void KVRNDevice::_applyRecording() {
    if (_stored_frames.empty()) {
        return;
    }
    if (_client->isStreaming()) {
        _client->endStreaming();
    }
    std::vector<TakeFrame> arrivals;
    arrivals.reserve(_stored_frames.size());
    for (const StoredFrame* f : _stored_frames) {
        arrivals.push_back(
            TakeFrame{f->frame_id, f->timecode, f->time.GetSecondDouble(), f->connection});
    }
    // Ids that go back start a new segment, keyed on a line of its own after the
    // one before; otherwise they would fold onto the start of the take.
    std::vector<TakeSegment> segments = KVRNTakeSegments(arrivals);
    std::vector<KeyLine> lines;
    std::vector<size_t> line_of(_stored_frames.size(), 0);
    double previous_end = 0;
    double previous_period = 0;
    double spread_rate = 0;
    for (size_t k = 0; k < segments.size(); ++k) {
        const TakeSegment& g = segments[k];
        int f0 = g.first_id;
        int f1 = g.last_id;
        double t0 = g.first_time;
        double t1 = g.last_time;
        long long n = KVRNIdSpan(f0, f1);
        if (k == 0) {
            std::cerr << n << " frames acquired over " << (t1 - t0) << " seconds.\n";
            std::cerr << "Frame Rate: " << (static_cast<double>(n) / (t1 - t0)) << "\n";
        }
        if (t1 == t0 && n != 0) {
            // Every frame was read in one input/output pass: arrival times give no
            // span, and keys at one time would overwrite each other. The frames
            // are spread at the stream's measured rate, or while none is known
            // at the timecode rate.
            double rate = _take_start_rate > 0 ? _take_start_rate
                          : TCRate() > 0       ? TCRate()
                                               : kFallbackRate;
            std::cerr << "One input/output pass brought the frames " << f0 << " to " << f1
                      << "; spread at " << rate << " frames per second.\n";
            t1 = t0 + static_cast<double>(n) / rate;
            spread_rate = rate;
        }
        double period = n > 0 ? (t1 - t0) / static_cast<double>(n) : previous_period;
        if (k > 0) {
            // A later segment never starts before the previous one ended.
            double earliest = previous_end + (period > 0 ? period : previous_period);
            if (t0 < earliest) {
                t1 += earliest - t0;
                t0 = earliest;
            }
            std::cerr << "Segment " << (k + 1) << " begins at frame id " << f0 << " (after id "
                      << segments[k - 1].last_id << "): the server's frame ids went back.\n";
        }
        lines.push_back(KeyLine{f0, t0, f1, t1});
        for (size_t i = g.first; i < g.first + g.count; ++i) {
            line_of[i] = k;
        }
        // The segment's last key: its highest id on its line.
        double u =
            n != 0 ? static_cast<double>(KVRNIdSpan(f0, g.max_id)) / static_cast<double>(n) : 0;
        previous_end = n != 0 ? u * t1 + (1 - u) * t0 : t0;
        previous_period = period;
    }
    TakePassInfo info;
    info.pass = "live";
    info.source_rate = spread_rate > 0 ? spread_rate : _source_rate;
    info.notes = _take_notes;
    _take_notes.clear();
    _keyTake(&_stored_frames, lines, line_of, info);
}

void KVRNDevice::_applyRecording(int start_frame, double start_time, int end_frame,
                                 double end_time) {
    TakePassInfo info;
    info.pass = "live";
    info.source_rate = _source_rate;
    _keyTake(&_stored_frames, {KeyLine{start_frame, start_time, end_frame, end_time}},
             std::vector<size_t>(_stored_frames.size(), 0), info);
}

void KVRNDevice::_keyTake(std::vector<StoredFrame*>* frames, const std::vector<KeyLine>& lines,
                          const std::vector<size_t>& line_of, TakePassInfo info) {
    Time start = currentTime();
    _removeAllKeys();
    _clearRotationValues();
    std::cerr << "End clearing existing keys: " << (currentTime() - start) << "\n";

    const size_t count = _joint_infos.size();
    std::vector<FBAnimationNode*> model_trans(count, nullptr);
    std::vector<FBAnimationNode*> model_rot(count, nullptr);
    std::vector<TimecodeNodes> root_records;
    for (size_t i = 0; i < count; ++i) {
        JointInfo& entry = _joint_infos[i];
        if (entry.model == nullptr) {
            continue;
        }
        if (entry.trans_node != nullptr) {
            model_trans[i] = HostModelNode(entry.model, "Lcl Translation", false);
        }
        if (entry.rot_node != nullptr) {
            model_rot[i] = HostModelNode(entry.model, "Lcl Rotation", false);
        }
        if (entry.parent == -1) {
            TimecodeNodes record;
            record.tc_hour = RecordingNode(entry.model, "TCHour");
            record.tc_minute = RecordingNode(entry.model, "TCMinute");
            record.tc_second = RecordingNode(entry.model, "TCSecond");
            record.tc_frame = RecordingNode(entry.model, "TCFrame");
            record.timecode = RecordingNode(entry.model, "Timecode");
            record.frame = RecordingNode(entry.model, "Frame");
            root_records.push_back(record);
        }
    }
    std::cerr << "End finding model nodes: " << (currentTime() - start) << "\n";

    _addPropertiesToAttachedModels();

    TimecodeNodes own;
    own.tc_hour = _tc_hour_node;
    own.tc_minute = _tc_minute_node;
    own.tc_second = _tc_second_node;
    own.tc_frame = _tc_frame_node;
    own.timecode = _timecode_node;
    own.frame = _frame_node;

    // One key per frame on every curve: room for all of them is made up front.
    const int take_keys = static_cast<int>(std::min<size_t>(frames->size(), INT_MAX));
    auto edit_all = [&](int keys) {
        for (size_t i = 0; i < count; ++i) {
            EditKeys(_joint_infos[i].trans_node, keys);
            EditKeys(_joint_infos[i].rot_node, keys);
            EditKeys(model_trans[i], keys);
            EditKeys(model_rot[i], keys);
        }
        EditKeys(own, keys);
        for (const TimecodeNodes& record : root_records) {
            EditKeys(record, keys);
        }
    };
    edit_all(take_keys);
    // The models' translation, rotation and timecode channels get the same keys
    // as the device's own nodes: those are copied once keyed.
    std::vector<KeyCopy> copies;
    std::vector<FBAnimationNode*> key_trans = model_trans;
    std::vector<FBAnimationNode*> key_rot = model_rot;
    for (size_t i = 0; i < count; ++i) {
        PlanCopies(_joint_infos[i].trans_node, &key_trans[i], &copies);
        PlanCopies(_joint_infos[i].rot_node, &key_rot[i], &copies);
    }
    TimecodeCurves own_curves = CurvesOf(own);
    std::vector<TimecodeCurves> root_curves;
    for (TimecodeNodes record : root_records) {
        PlanCopies(own, &record, &copies);
        root_curves.push_back(CurvesOf(record));
    }

    // A progress dot per frame, written a thousand at a time: a write per dot
    // costs more than keying its frame.
    std::string dots;
    dots.reserve(kDotsPerWrite);
    std::vector<TakeFrame> keyed;
    keyed.reserve(frames->size());
    bool first_key = true;
    for (size_t f = 0; f < frames->size(); ++f) {
        const StoredFrame* frame = (*frames)[f];
        const KeyLine& line = lines[line_of[f]];
        dots += '.';
        if (dots.size() == kDotsPerWrite) {
            std::cerr << dots;
            dots.clear();
        }
        _updateValues(frame->values);
        // Ids are subtracted in 64 bits: near the ends of the int range their
        // difference does not fit an int. A line of one frame id has no span to
        // spread over; its keys go to its start rather than to 0 / 0.
        const double span = static_cast<double>(KVRNIdSpan(line.start_frame, line.end_frame));
        double t = line.start_time;
        if (span != 0) {
            double u = static_cast<double>(KVRNIdSpan(line.start_frame, frame->frame_id)) / span;
            t = u * line.end_time + (1 - u) * line.start_time;
        }
        if (first_key || t < info.key_start) {
            info.key_start = t;
        }
        if (first_key || t > info.key_end) {
            info.key_end = t;
        }
        first_key = false;
        keyed.push_back(TakeFrame{frame->frame_id, frame->timecode, frame->time.GetSecondDouble(),
                                  frame->connection});
        FBTime time;
        time.SetSecondDouble(t);
        for (size_t i = 0; i < count; ++i) {
            const JointInfo& entry = _joint_infos[i];
            if (entry.trans_node != nullptr) {
                AddKey(entry.trans_node, time, entry.translation);
                AddKey(key_trans[i], time, entry.translation);
            }
            if (entry.rot_node != nullptr) {
                AddKey(entry.rot_node, time, entry.rotation);
                AddKey(key_rot[i], time, entry.rotation);
            }
        }
        KeyTimecodeCurves(&own_curves, time, frame->timecode, frame->frame_id);
        for (TimecodeCurves& record : root_curves) {
            KeyTimecodeCurves(&record, time, frame->timecode, frame->frame_id);
        }
    }
    for (const KeyCopy& c : copies) {
        CopyKeys(c.from, c.to);
    }
    edit_all(-1);
    std::cerr << dots << "\n";
    std::cerr << "End keying: " << (currentTime() - start) << "\n";

    for (StoredFrame* f : *frames) {
        delete f;
    }
    frames->clear();
    std::cerr << "End clearing stored frames: " << (currentTime() - start) << "\n";
    std::cerr << "Done: " << (currentTime() - start) << "\n";
    _recording_applied = true;
    if (info.pass == "live") {
        ++_live_takes_keyed;
    }

    info.timecode_rate = TCRate();
    _take_report = KVRNBuildTakeReport(keyed, info);
    std::cerr << KVRNTakeReportSummary(_take_report) << "\n";
    if (_take_report_property != nullptr) {
        _take_report_property->SetString(KVRNTakeReportJson(_take_report).c_str());
    }

    if (_client->isOnLine()) {
        _client->beginStreaming();
    }
}

void KVRNDevice::_removeAllKeys() {
    FBAnimationNode* own[] = {_tc_hour_node,  _tc_minute_node, _tc_second_node,
                              _tc_frame_node, _timecode_node,  _frame_node};
    for (FBAnimationNode* node : own) {
        RemoveAllKeys(node);
    }
    for (JointInfo& entry : _joint_infos) {
        RemoveAllKeys(entry.trans_node);
        RemoveAllKeys(entry.rot_node);
        if (entry.model == nullptr) {
            continue;
        }
        RemoveAllKeys(HostModelNode(entry.model, "Lcl Translation", false));
        RemoveAllKeys(HostModelNode(entry.model, "Lcl Rotation", false));
        for (const char* name : kRemovedRecordingProperties) {
            RemoveModelProperty(entry.model, name);
        }
        // A root's "Timecode" stays (it may be connected elsewhere), but keys of
        // an earlier take left on it would give this take a wrong timecode.
        if (entry.parent == -1) {
            FBPropertyAnimatable* timecode =
                dynamic_cast<FBPropertyAnimatable*>(HostFindProperty(entry.model, "Timecode"));
            if (timecode != nullptr && timecode->IsAnimated()) {
                RemoveAllKeys(timecode->GetAnimationNode());
            }
        }
        for (const auto& property : entry.properties) {
            RemoveModelProperty(entry.model, property.first);
        }
    }
}

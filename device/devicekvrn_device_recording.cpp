// KVRNDevice: recording. Frames stored while the host records are keyed into
// the take when the last recorded node is done, placed by frame id.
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
// The model properties that every keying pass removes and re-creates; the
// model's "Timecode" stays.
const char* const kRemovedRecordingProperties[] = {"TCHour", "TCMinute", "TCSecond", "TCFrame",
                                                   "Frame"};

double TimecodeSeconds(const KVRNClass::Timecode& tc) {
    return static_cast<double>(tc.hours) * 60.0 * 60.0 + static_cast<double>(tc.minutes * 60) +
           static_cast<double>(tc.seconds);
}

// A key that holds its value until the next one: frame ids and timecode
// fields are counters, never in between.
void KeyStepValue(double value, FBAnimationNode* node, FBTime& time) {
    if (node == nullptr) {
        return;
    }
    FBFCurve* curve = node->FCurve;
    if (curve == nullptr) {
        return;
    }
    int index = curve->KeyAdd(time, value, kFBInterpolationCubic, kFBTangentModeAuto);
    if (index < 0) {
        return;
    }
    FBFCurveKey key = curve->Keys[index];
    key.Interpolation = static_cast<FBInterpolation>(0);
    key.TangentConstantMode = static_cast<FBTangentConstantMode>(0);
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
    KeyStepValue(timecode.hours, nodes.tc_hour, time);
    KeyStepValue(timecode.minutes, nodes.tc_minute, time);
    KeyStepValue(timecode.seconds, nodes.tc_second, time);
    KeyStepValue(timecode.frames, nodes.tc_frame, time);
    if (nodes.timecode != nullptr) {
        double value[3] = {TimecodeSeconds(timecode), static_cast<double>(timecode.frames),
                           KVRNDevice::TCRate()};
        nodes.timecode->KeyAdd(time, value, kFBInterpolationCubic, kFBTangentModeAuto);
    }
    KeyStepValue(frame_id, nodes.frame, time);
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
        // Frames left from an interrupted retrieval belong to no take; kept,
        // they would be keyed into this one.
        if (!_client->isRetrieving()) {
            _clearStoredFrames();
        }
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
    if (_record_mark_sent && _client->isConnected()) {
        _client->sendMark(KVRNClass::MarkEnd, _frame_id, kMarkName);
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
    const StoredFrame* first = _stored_frames.front();
    const StoredFrame* last = _stored_frames.back();
    int f0 = first->frame_id;
    int f1 = last->frame_id;
    double t0 = first->time.GetSecondDouble();
    double t1 = last->time.GetSecondDouble();
    int n = f1 - f0;
    std::cerr << n << " frames acquired over " << (t1 - t0) << " seconds.\n";
    std::cerr << "Frame Rate: " << (n / (t1 - t0)) << "\n";
    if (t1 == t0 && n != 0) {
        // Every frame was read in one input/output pass: arrival times give no
        // span, and keys at one time would overwrite each other. The frames
        // are spread at the timecode rate instead.
        double rate = TCRate() > 0 ? TCRate() : kFallbackRate;
        t1 = t0 + n / rate;
    }
    _applyRecording(f0, t0, f1, t1);
}

void KVRNDevice::_applyRecording(int start_frame, double start_time, int end_frame,
                                 double end_time) {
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

    const double span = static_cast<double>(end_frame) - static_cast<double>(start_frame);
    for (const StoredFrame* frame : _stored_frames) {
        std::cerr << ".";
        _updateValues(frame->values);
        // A take of one frame id has no span to spread over; its keys go to
        // the first frame's time rather than to 0 / 0.
        double t = start_time;
        if (span != 0) {
            double u = (static_cast<double>(frame->frame_id) - start_frame) / span;
            t = u * end_time + (1 - u) * start_time;
        }
        FBTime time;
        time.SetSecondDouble(t);
        for (size_t i = 0; i < count; ++i) {
            const JointInfo& entry = _joint_infos[i];
            if (entry.trans_node != nullptr) {
                AddKey(entry.trans_node, time, entry.translation);
                AddKey(model_trans[i], time, entry.translation);
            }
            if (entry.rot_node != nullptr) {
                AddKey(entry.rot_node, time, entry.rotation);
                AddKey(model_rot[i], time, entry.rotation);
            }
        }
        KeyTimecode(own, time, frame->timecode, frame->frame_id);
        for (const TimecodeNodes& record : root_records) {
            KeyTimecode(record, time, frame->timecode, frame->frame_id);
        }
    }
    std::cerr << "\n";
    std::cerr << "End keying: " << (currentTime() - start) << "\n";

    _clearStoredFrames();
    std::cerr << "End clearing stored frames: " << (currentTime() - start) << "\n";
    std::cerr << "Done: " << (currentTime() - start) << "\n";
    _recording_applied = true;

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

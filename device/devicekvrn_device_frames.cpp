// KVRNDevice: frame arrival, joint values and the evaluation.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "device/devicekvrn_device.h"
#include "math/btangles.h"

using namespace HostSDK;

namespace {

const double kPi = 3.1415926536;
// The sampling period is measured over windows of at least this long, so that
// frames read together by one pass weigh little; a window much longer than this
// spans a pause in the stream and measures nothing.
const double kRateWindowSeconds = 0.5;
const double kRateWindowLimitSeconds = 2.0;

double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

float DegreesToRadians(float degrees) {
    return static_cast<float>(static_cast<double>(degrees / 180.0f) * kPi);
}

}  // namespace

void KVRNDevice::frameReceived(int frame_id, const std::vector<float>& values,
                               const KVRNClass::Timecode& timecode) {
    _frame_id = frame_id;
    _timecode = timecode;
    bool recorded_live =
        _num_nodes_recording > 0 && static_cast<int>(_player_control.GetTransportMode()) == 0;
    bool retrieving = _client->isRetrieving();
    if (!retrieving) {
        // Replayed frames are old ones on purpose: only live ones count.
        _health.frameReceived(frame_id, timecode, _now());
    }
    // A replay's frames belong to the take being retrieved, never to a
    // recording that runs meanwhile.
    if (retrieving) {
        _retrieved_frames.push_back(
            new StoredFrame{frame_id, timecode, values, _io_time, _health.connectionsLost()});
    } else if (recorded_live) {
        if (_stored_frames.empty()) {
            _take_start_rate = _source_rate;
        }
        _stored_frames.push_back(
            new StoredFrame{frame_id, timecode, values, _io_time, _health.connectionsLost()});
        _last_recorded_id = frame_id;
    }
    // The oldest entry's storage takes the newest frame: once the ring is full,
    // a frame that is not kept allocates nothing.
    StoredFrame* newest = _recent_frames.back();
    for (size_t i = _recent_frames.size() - 1; i > 0; --i) {
        _recent_frames[i] = _recent_frames[i - 1];
    }
    if (newest == nullptr) {
        newest = new StoredFrame;
    }
    newest->frame_id = frame_id;
    newest->timecode = timecode;
    newest->values.assign(values.begin(), values.end());
    newest->time = _io_time;
    _recent_frames[0] = newest;
    // Remembered for a take read in one pass, whose own arrival times carry no
    // rate. A replay arrives faster than the source ran.
    if (!retrieving) {
        double rate = _recentSourceRate();
        if (rate > 0) {
            _source_rate = rate;
        }
    }
    if (recorded_live && !retrieving && !_record_mark_sent) {
        _client->sendMark(KVRNClass::MarkStart, frame_id, "mb record");
        _record_mark_sent = true;
    }
    if (_client->isStreaming()) {
        if (!retrieving) {
            _followStreamRate(frame_id);
        }
        _updateValues(values);
        AckOneSampleReceived();
    }
}

void KVRNDevice::_followStreamRate(int frame_id) {
    if (!_sampling_follows_stream) {
        return;
    }
    const double now = SteadySeconds();
    const double elapsed = now - _rate_window_start;
    // A new numbering (the server restarted) or a pause opens a new window.
    if (_rate_window_id == 0 || frame_id <= _rate_window_id || elapsed > kRateWindowLimitSeconds) {
        _rate_window_id = frame_id;
        _rate_window_start = now;
        return;
    }
    if (elapsed < kRateWindowSeconds) {
        return;
    }
    // Frame ids count the source's frames, so frames lost on the way do not
    // slow the measured rate.
    double period = elapsed / (frame_id - _rate_window_id);
    period = std::min(kMaxSamplingPeriod, std::max(kMinSamplingPeriod, period));
    // The host re-reads the period before every pass; small wobbles of the
    // measurement are not worth a write.
    if (std::abs(period - _sampling_period) > 0.01 * _sampling_period) {
        _setSamplingPeriod(period);
    }
    _rate_window_id = frame_id;
    _rate_window_start = now;
}

void KVRNDevice::_setSamplingPeriod(double seconds) {
    _sampling_period = seconds;
    FBTime period;
    period.SetSecondDouble(seconds);
    SamplingPeriod = period;
}

void KVRNDevice::_updateValues(const std::vector<float>& values) {
    const std::vector<KVRNClass::JointData>& joints = _animation_data.joints;
    const size_t count = values.size();
    for (size_t i = 0; i < joints.size(); ++i) {
        const KVRNClass::JointData& joint = joints[i];
        float t[3] = {0, 0, 0};
        float a[3] = {0, 0, 0};
        for (const KVRNClass::Transform& channel : joint.transforms) {
            // The description was checked against its channel count; a frame
            // shorter than that is still never read past its end.
            if (channel.channel < 0 || static_cast<size_t>(channel.channel) >= count) {
                continue;
            }
            float v = values[channel.channel];
            if (channel.type == 1) {
                t[channel.axis - 1] = v;
            } else if (channel.type == 2) {
                a[channel.axis - 1] = DegreesToRadians(v);
            }
        }
        const int order[3] = {joint.rotation_order[2], joint.rotation_order[1],
                              joint.rotation_order[0]};
        BtCoordSystem m;
        m = BtCoordSystem();
        m.setRotationMatrix(BtComposeRotationMatrix(a, order));
        m.setTranslationVector(BtPoint(t[0], t[1], t[2]));
        BtCoordSystem w;
        Bt4X4FloatMat::_multfunc(&w, m, _joint_infos[i].rest);
        _setTransform(_joint_infos[i], w);
    }
}

void KVRNDevice::_setTransform(JointInfo& joint, const BtCoordSystem& transform) {
    BtPoint p;
    transform.getTranslationVector(&p);
    Bt3X3FloatMat r;
    transform.getRotationMatrix(&r);
    if (joint.parent != -1) {
        const Bt3X3FloatMat& q = _joint_infos[joint.parent].post_rotation;
        Bt3X3FloatMat::_multiply(&r, r, q);
        Bt3X3FloatMat::_preMultPoint(&p, p, q);
    }
    Bt3X3FloatMat::_multiply(&r, r, joint.inv_pre_rotation);
    float c[3] = {0, 0, 0};
    BtGetDecomposedRotationMatrix(&c, joint.rotation_order, r);
    float candidate[3], previous[3];
    for (int k = 0; k < 3; ++k) {
        candidate[k] =
            static_cast<float>(static_cast<double>(c[k] * 180.0f / 3.1415927f / 180.0f) * kPi);
        previous[k] = DegreesToRadians(static_cast<float>(joint.rotation[k]));
    }
    joint.translation[0] = static_cast<double>(p.x * _world_scale);
    joint.translation[1] = static_cast<double>(p.y * _world_scale);
    joint.translation[2] = static_cast<double>(p.z * _world_scale);
    float result[3];
    BtGetClosestAngles(&result, previous, candidate, joint.rotation_order);
    for (int k = 0; k < 3; ++k) {
        joint.rotation[k] =
            static_cast<double>(static_cast<float>(static_cast<double>(result[k]) / kPi * 180.0));
    }
}

void KVRNDevice::_clearRotationValues() {
    for (JointInfo& entry : _joint_infos) {
        entry.rotation[0] = entry.rotation[1] = entry.rotation[2] = 0;
    }
}

void KVRNDevice::_clearTimeValues() {
    _frame_id = 0;
    _timecode.hours = _timecode.minutes = _timecode.seconds = _timecode.frames = 0;
}

void KVRNDevice::_clearStoredFrames() {
    for (StoredFrame* f : _stored_frames) {
        delete f;
    }
    _stored_frames.clear();
}

void KVRNDevice::_clearRetrievedFrames() {
    for (StoredFrame* f : _retrieved_frames) {
        delete f;
    }
    _retrieved_frames.clear();
}

double KVRNDevice::_recentSourceRate() const {
    size_t oldest = 0;
    while (oldest + 1 < _recent_frames.size() && _recent_frames[oldest + 1] != nullptr) {
        ++oldest;
    }
    if (_recent_frames.empty() || _recent_frames[0] == nullptr || oldest == 0) {
        return 0;
    }
    const StoredFrame* newest = _recent_frames[0];
    const StoredFrame* old = _recent_frames[oldest];
    double dt = newest->time.GetSecondDouble() - old->time.GetSecondDouble();
    long long df = KVRNIdSpan(old->frame_id, newest->frame_id);
    return dt > 0 && df > 0 ? static_cast<double>(df) / dt : 0;
}

void KVRNDevice::_clearRecentFrames() {
    for (StoredFrame*& f : _recent_frames) {
        delete f;
        f = nullptr;
    }
}

bool KVRNDevice::AnimationNodeNotify(FBAnimationNode*, FBEvaluateInfo* info) {
    lock("KVRNDevice::AnimationNodeNotify", false);
    if (!_recent_frames.empty() && _recent_frames[0] != nullptr) {
        if (!_adaptive_sampling || info == nullptr || info->IsStop()) {
            _updateValues(_recent_frames[0]->values);
        } else {
            _adaptiveEvaluation(info);
        }
    }
    _updateStandardProperties(info);
    for (JointInfo& entry : _joint_infos) {
        if (entry.rot_node != nullptr) {
            entry.rot_node->WriteData(entry.rotation, info);
        }
        if (entry.trans_node != nullptr) {
            entry.trans_node->WriteData(entry.translation, info);
        }
    }
    unlock(false);
    return true;
}

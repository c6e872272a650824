// KVRNDevice: adaptive sampling. An evaluation advances a frame position at
// the measured source rate and shows the nearest recent frame or a blend of
// the two recent frames around it.
#include <cmath>
#include <iostream>

#include "device/devicekvrn_device.h"
#include "math/btangles.h"
#include "math/btcoordsys.h"

using namespace HostSDK;

namespace {

const double kPi = 3.1415926536;
// Frames per second assumed while the recent frames give no rate of their own.
const double kFallbackRate = 60.0;
// The largest single-precision value: every real distance is below it.
const double kNoDistance = 3.4028234663852886e+38;

float DegreesToRadians(float degrees) {
    return static_cast<float>(static_cast<double>(degrees / 180.0f) * kPi);
}

// A joint's translation and rotation angles (radians) from a frame's values.
void GatherJoint(const KVRNClass::JointData& joint, const std::vector<float>& values, float (&t)[3],
                 float (&a)[3]) {
    // Both triples start at zero, so a translation or rotation that the joint has no usable
    // channel for counts as 0.
    for (int k = 0; k < 3; ++k) {
        t[k] = 0;
        a[k] = 0;
    }
    for (const KVRNClass::Transform& channel : joint.transforms) {
        // A channel beyond the end of the frame's values, or with an axis outside 1 to 3, is
        // skipped before it can index either array.
        if (channel.channel < 0 || static_cast<size_t>(channel.channel) >= values.size() ||
            channel.axis < 1 || channel.axis > 3) {
            continue;
        }
        float v = values[channel.channel];
        if (channel.type == 1) {
            t[channel.axis - 1] = v;
        } else if (channel.type == 2) {
            a[channel.axis - 1] = DegreesToRadians(v);
        }
    }
}

bool IsSet(const std::vector<StoredFrame*>& frames, size_t i) {
    return i < frames.size() && frames[i] != nullptr;
}

}  // namespace

// The reverse of GatherJoint: puts one joint's translation and angles back into the value slots
// its channels name, turning radians into degrees, so an angle of kPi / 2 is stored as 90. Slots
// that this joint doesn't name are left as they are.
void SetJointValues(const float (&translation)[3], const float (&angles)[3],
                    const KVRNClass::JointData& joint, std::vector<float>* values) {
    for (const KVRNClass::Transform& channel : joint.transforms) {
        if (channel.channel < 0 || static_cast<size_t>(channel.channel) >= values->size()) {
            continue;
        }
        float& v = (*values)[channel.channel];
        bool axis_ok = channel.axis >= 1 && channel.axis <= 3;
        if (channel.type == 1 && axis_ok) {
            v = translation[channel.axis - 1];
        } else if (channel.type == 2 && axis_ok) {
            v = static_cast<float>(static_cast<double>(angles[channel.axis - 1]) / kPi * 180.0);
        } else {
            // The slot exists, but its type or axis has no source here, so it gets a defined zero.
            v = 0.0f;
        }
    }
}

// Blends two frames joint by joint: w = 0 gives the pose of a, w = 1 that of b. Rotations are
// blended as orientations and not as channel numbers, so 350 and 10 degrees about one axis are not
// treated as 340 apart. The result has the length of a, and slots that no joint names stay 0.
std::vector<float> InterpolateFrameValues(const KVRNClass::AnimationData& description,
                                          const std::vector<float>& a, const std::vector<float>& b,
                                          double w) {
    std::vector<float> result(a.size(), 0.0f);
    const float wf = static_cast<float>(w);
    for (const KVRNClass::JointData& joint : description.joints) {
        float ta[3], aa[3], tb[3], ab[3];
        GatherJoint(joint, a, ta, aa);
        GatherJoint(joint, b, tb, ab);
        // The joint's order is reversed, 3, 2, 1 becoming 1, 2, 3, as _updateValues does before
        // composing. The same array must serve the decomposition below, or the angles would land
        // on the wrong axes.
        const int order[3] = {joint.rotation_order[2], joint.rotation_order[1],
                              joint.rotation_order[0]};
        Bt3X3FloatMat ma = BtComposeRotationMatrix(aa, order);
        Bt3X3FloatMat mb = BtComposeRotationMatrix(ab, order);
        Bt3X3FloatMat ma_t = ma;
        ma_t.transpose();
        Bt3X3FloatMat d;
        // The transpose of a rotation is its inverse, so d is the turn that leads from a's
        // orientation to b's.
        Bt3X3FloatMat::_multiply(&d, mb, ma_t);
        BtPoint v;
        BtRotMatrix(d).getAxisAngle(&v);
        // The vector's length carries the angle, so scaling it keeps the axis and takes only the
        // share w of the turn.
        v.x *= wf;
        v.y *= wf;
        v.z *= wf;
        BtRotMatrix r;
        r.setAxisAngle(v);
        Bt3X3FloatMat m;
        // The operand order matches that of d: at w = 1 this is mb * ma_t * ma, which is mb again.
        Bt3X3FloatMat::_multiply(&m, r, ma);
        float angles[3] = {0, 0, 0};
        BtGetDecomposedRotationMatrix(&angles, order, m);
        float t[3];
        for (int k = 0; k < 3; ++k) {
            t[k] = (tb[k] - ta[k]) * wf + ta[k];
        }
        SetJointValues(t, angles, joint, &result);
    }
    return result;
}

std::vector<float> KVRNDevice::_interpolateValues(const std::vector<float>& a,
                                                  const std::vector<float>& b, double w) {
    return InterpolateFrameValues(_animation_data, a, b, w);
}

// Called by AnimationNodeNotify, which has checked that the newest recent frame exists; p is
// dereferenced below on the strength of that. The chosen pose goes to _updateValues, and the
// caller then writes the joints to their nodes.
void KVRNDevice::_adaptiveEvaluation(FBEvaluateInfo* info) {
    const std::vector<StoredFrame*>& recent = _recent_frames;
    double rate = _recentSourceRate();
    if (rate > 0) {
        std::cerr << " source frame rate = " << rate << "\n";
    } else {
        rate = kFallbackRate;
    }

    double t = info->GetLocalTime().GetSecondDouble();
    // With frame 100 shown last, 0.05 s gone by and a rate of 60, the position is 103. It may be
    // fractional, and it moves back when local time does.
    double position = (t - _last_eval_time) * rate + _last_eval_frame;

    size_t nearest = 0;
    double best = kNoDistance;
    for (size_t i = 0; i < 5 && i < recent.size(); ++i) {
        if (recent[i] == nullptr) {
            continue;
        }
        double d = std::fabs(recent[i]->frame_id - position);
        // The strict comparison lets the lower index, which is the more recent arrival, win a tie.
        if (d < best) {
            best = d;
            nearest = i;
        }
    }
    const StoredFrame* p = recent[nearest];

    const StoredFrame* older = nullptr;
    const StoredFrame* newer = nullptr;
    // Entries run from newest to oldest, so nearest + 1 is the older neighbour and nearest - 1 the
    // newer one. With ids 104, 102, 100 and position 102.5, the nearest is 102, the pair is 102
    // and 104, and w becomes 0.25. A position outside the held frames finds no pair.
    if (IsSet(recent, nearest + 1) && recent[nearest + 1]->frame_id <= position &&
        position <= p->frame_id) {
        older = recent[nearest + 1];
        newer = p;
    } else if (nearest > 0 && IsSet(recent, nearest - 1) && p->frame_id <= position &&
               position <= recent[nearest - 1]->frame_id) {
        older = p;
        newer = recent[nearest - 1];
    }

    // Two entries with the same id would make the span zero, so they take the single-frame branch
    // instead of being divided by.
    if (older != nullptr && older->frame_id != newer->frame_id) {
        double w = (position - older->frame_id) /
                   static_cast<double>(KVRNIdSpan(older->frame_id, newer->frame_id));
        _updateValues(_interpolateValues(older->values, newer->values, w));
        std::cerr << "  interpolating between frame " << older->frame_id << " and "
                  << newer->frame_id << " at " << w << "\n";
    } else {
        _updateValues(p->values);
        // The position snaps to the frame shown. If it ran ahead to 107 while the newest frame is
        // 104, the next evaluation goes on from 104 and the lead doesn't build up.
        position = p->frame_id;
    }
    std::cerr << "  using frame " << position << " at " << t * 60 << "/60s\n";
    // Frame and time are stored as a pair because the next call measures its advance from both.
    _last_eval_frame = position;
    _last_eval_time = t;
}

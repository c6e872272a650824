// How a BVH clip becomes the skeleton description that kvrn-serve streams.
// Header-only so that the end-to-end tests can pin the mapping too.
#ifndef KVRN_APPS_SERVER_CLIP_DESCRIPTION_H
#define KVRN_APPS_SERVER_CLIP_DESCRIPTION_H

#include <set>
#include <string>
#include <vector>

#include "bvh/bvh.h"
#include "protocol/kvrn.h"

namespace kvrnserve {

// The joint's rotation order on the wire. A client composes a joint's angles
// in its rotation order taken in reverse, with row-vector matrices, while a
// BVH reader multiplies the listed rotations left to right as column-vector
// matrices; the two agree when the wire order is the BVH channel order
// reversed. Axes without a channel (value 0) go after the listed ones before
// the reversal, so any subset of rotation channels keeps its relative order.
inline std::vector<KVRNClass::Axis> RotationOrderFor(const bvh::Joint& joint) {
    std::vector<KVRNClass::Axis> order;
    for (bvh::Channel c : joint.channels) {
        if (bvh::IsRotation(c)) {
            order.push_back(static_cast<KVRNClass::Axis>(bvh::ChannelAxis(c) + 1));
        }
    }
    for (KVRNClass::Axis a : {KVRNClass::XAxis, KVRNClass::YAxis, KVRNClass::ZAxis}) {
        bool listed = false;
        for (KVRNClass::Axis have : order) {
            listed = listed || have == a;
        }
        if (!listed) {
            order.push_back(a);
        }
    }
    return std::vector<KVRNClass::Axis>(order.rbegin(), order.rend());
}

// COPIES skeletons of CLIP (joints only, no frames), one root after another;
// with PREFIXED the joints of copy k (from 1) are named "MTk_" + name. A copy's
// channels follow the previous copy's, so a streamed frame is the clip's
// frame repeated COPIES times.
inline bvh::Clip ReplicateSkeleton(const bvh::Clip& clip, int copies, bool prefixed) {
    bvh::Clip out;
    out.frameTime = clip.frameTime;
    const int channels = clip.channelCount();
    const int joints = static_cast<int>(clip.joints.size());
    for (int k = 0; k < copies; ++k) {
        const std::string prefix = prefixed ? "MT" + std::to_string(k + 1) + "_" : "";
        for (const bvh::Joint& j : clip.joints) {
            bvh::Joint c = j;
            c.name = prefix + j.name;
            if (j.parent >= 0) {
                c.parent = j.parent + k * joints;
            }
            c.firstChannel = j.firstChannel + k * channels;
            out.joints.push_back(std::move(c));
        }
    }
    return out;
}

// The description of SKELETON: one joint per BVH joint (End Sites included,
// without channels), in the same order, with its offset and channels; rest
// rotations are zero because BVH has none.
inline KVRNClass::AnimationData DescriptionFor(const bvh::Clip& skeleton) {
    KVRNClass::AnimationData data;
    data.channel_count = skeleton.channelCount();
    for (const bvh::Joint& j : skeleton.joints) {
        KVRNClass::JointData d;
        d.name = j.name;
        d.parent_name = j.parent >= 0 ? skeleton.joints[static_cast<size_t>(j.parent)].name : "";
        d.rotation_order = RotationOrderFor(j);
        d.rest_offset = {static_cast<float>(j.offset.x), static_cast<float>(j.offset.y),
                         static_cast<float>(j.offset.z)};
        for (size_t i = 0; i < j.channels.size(); ++i) {
            KVRNClass::Transform t;
            t.type = bvh::IsRotation(j.channels[i]) ? KVRNClass::Rotation : KVRNClass::Translation;
            t.axis = static_cast<KVRNClass::Axis>(bvh::ChannelAxis(j.channels[i]) + 1);
            t.channel = static_cast<int16_t>(j.firstChannel + static_cast<int>(i));
            d.transforms.push_back(t);
        }
        data.joints.push_back(std::move(d));
    }
    return data;
}

// "" when SKELETON can be streamed, else the reason: clients find joints by
// name, and a frame packet holds at most 16381 channels.
inline std::string StreamableProblem(const bvh::Clip& skeleton) {
    if (skeleton.channelCount() < 1) {
        return "the clip has no channels";
    }
    if (skeleton.channelCount() > 16381) {
        return "too many channels for a frame packet (" + std::to_string(skeleton.channelCount()) +
               ", at most 16381)";
    }
    if (skeleton.joints.size() > 65535) {
        return "too many joints (at most 65535)";
    }
    std::set<std::string> names;
    for (const bvh::Joint& j : skeleton.joints) {
        if (!names.insert(j.name).second) {
            return "the joint name \"" + j.name + "\" occurs twice";
        }
        if (j.name.size() > 1000) {
            return "the joint name \"" + j.name.substr(0, 40) + "...\" is too long";
        }
    }
    return "";
}

}  // namespace kvrnserve

#endif  // KVRN_APPS_SERVER_CLIP_DESCRIPTION_H

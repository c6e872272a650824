/*
 * Converts stream descriptions and BVH clips into the same two forms: a Figure with joint names
 * and parents, and a Pose with three coordinates a joint in the same order. StreamSkeleton's
 * constructor rebuilds a described stream as one clip per root, with a table that says where each
 * clip channel gets its value; poses() fills a frame from that table and lets the bvh library
 * compute the positions. FigureOf and PoseOf do the same for a clip directly. LargestDistance
 * compares two such results joint by joint.
 */
#include "apps/view/skeleton.h"

#include <cmath>
#include <map>
#include <unordered_map>

namespace kvrnview {

namespace {

// AXIS is 0 for X to 2 for Z; the sum relies on bvh::Channel listing the three positions in a row
// in that order, as RotationChannel does for the rotations.
bvh::Channel PositionChannel(int axis) {
    return static_cast<bvh::Channel>(static_cast<int>(bvh::Channel::Xposition) + axis);
}
bvh::Channel RotationChannel(int axis) {
    return static_cast<bvh::Channel>(static_cast<int>(bvh::Channel::Xrotation) + axis);
}

}  // namespace

StreamSkeleton::StreamSkeleton(const KVRNClass::AnimationData& description) {
    const std::vector<KVRNClass::JointData>& joints = description.joints;
    std::unordered_map<std::string, int> byName;
    for (size_t i = joints.size(); i-- > 0;) {
        byName[joints[i].name] = static_cast<int>(i);  // the first of a name wins
    }
    std::multimap<std::string, int> children;
    std::vector<int> roots;
    for (size_t i = 0; i < joints.size(); ++i) {
        const std::string& parent = joints[i].parent_name;
        // A parent name that no joint bears makes the joint a root, so it starts a figure of its
        // own instead of being dropped.
        if (parent.empty() || byName.find(parent) == byName.end()) {
            roots.push_back(static_cast<int>(i));
        } else {
            children.emplace(parent, static_cast<int>(i));
        }
    }
    std::vector<bool> visited(joints.size(), false);
    for (int root : roots) {
        Figure figure;
        Part part;
        part.clip.frameTime = 1;
        figure.name = joints[static_cast<size_t>(root)].name;
        // Depth first, children in description order: (joint, figure index of its parent).
        std::vector<std::pair<int, int>> stack{{root, -1}};
        while (!stack.empty()) {
            auto [index, parent] = stack.back();
            stack.pop_back();
            // Children are found by parent name, so two joints with one name lead to the same
            // children; the first one walked takes them, and none is added twice.
            if (visited[static_cast<size_t>(index)]) {
                continue;
            }
            visited[static_cast<size_t>(index)] = true;
            const KVRNClass::JointData& j = joints[static_cast<size_t>(index)];
            // The parent index counts in the figure, which leaves out the "#rest" joints; the clip
            // has them, so its index comes from shown.
            int clipParent = parent >= 0 ? part.shown[static_cast<size_t>(parent)] : -1;
            // Adds a channel to the joint and its entry to source and constant, which must stay in
            // step with the clip's channel order. A source outside the stream's channels becomes
            // -1, and the given value is then used in every frame.
            auto addChannel = [&](bvh::Joint* joint, bvh::Channel c, int source, double value) {
                joint->channels.push_back(c);
                bool inFrame = source >= 0 && source < description.channel_count;
                part.source.push_back(inFrame ? source : -1);
                part.constant.push_back(inFrame ? 0.0 : value);
            };
            bvh::Vec3 offset{j.rest_offset[0], j.rest_offset[1], j.rest_offset[2]};
            if (j.rest_rotation[0] != 0 || j.rest_rotation[1] != 0 || j.rest_rotation[2] != 0) {
                // The rest rotation sits between the rest offset and the channels:
                // a joint of its own with fixed values, X applied first.
                bvh::Joint rest;
                rest.name = j.name + "#rest";
                rest.parent = clipParent;
                rest.offset = offset;
                rest.firstChannel = static_cast<int>(part.source.size());
                // A rest rotation of (0, 0, 90) yields the fixed channels Z 90, Y 0, X 0.
                for (int axis = 2; axis >= 0; --axis) {
                    addChannel(&rest, RotationChannel(axis), -1,
                               j.rest_rotation[static_cast<size_t>(axis)]);
                }
                // The joint itself now hangs from the rest joint, which already holds the offset;
                // keeping it here too would apply it twice.
                clipParent = static_cast<int>(part.clip.joints.size());
                part.clip.joints.push_back(std::move(rest));
                offset = bvh::Vec3{};
            }
            // The last channel of a type and axis is the one that counts.
            int translation[3] = {-1, -1, -1}, rotation[3] = {-1, -1, -1};
            for (const KVRNClass::Transform& t : j.transforms) {
                int axis = static_cast<int>(t.axis) - 1;
                if (axis < 0 || axis > 2) {
                    continue;
                }
                if (t.type == KVRNClass::Translation) {
                    translation[axis] = t.channel;
                } else if (t.type == KVRNClass::Rotation) {
                    rotation[axis] = t.channel;
                }
            }
            bvh::Joint joint;
            joint.name = j.name;
            joint.parent = clipParent;
            joint.offset = offset;
            joint.firstChannel = static_cast<int>(part.source.size());
            for (int axis = 0; axis < 3; ++axis) {
                if (translation[axis] >= 0) {
                    addChannel(&joint, PositionChannel(axis), translation[axis], 0);
                }
            }
            // Reversed rotation order = the order in which BVH lists the channels;
            // axes the order leaves out follow.
            std::vector<int> order;
            for (size_t k = 3; k-- > 0;) {
                int axis = static_cast<int>(j.rotation_order[k]) - 1;
                if (axis >= 0 && axis <= 2) {
                    order.push_back(axis);
                }
            }
            // Appending all three axes fills the gaps, and the used flags below drop repeats: an
            // order of X, Y, Z gives Z, Y, X above, then X, Y, Z again, which adds nothing.
            for (int axis = 0; axis < 3; ++axis) {
                order.push_back(axis);
            }
            bool used[3] = {false, false, false};
            for (int axis : order) {
                if (!used[axis] && rotation[axis] >= 0) {
                    used[axis] = true;
                    addChannel(&joint, RotationChannel(axis), rotation[axis], 0);
                }
            }
            // Taken before the push, so this is the joint's own index in the clip, not that of its
            // rest joint.
            part.shown.push_back(static_cast<int>(part.clip.joints.size()));
            part.clip.joints.push_back(std::move(joint));
            figure.joints.push_back(j.name);
            figure.parents.push_back(parent);
            const int self = static_cast<int>(figure.joints.size()) - 1;
            auto range = children.equal_range(j.name);
            std::vector<int> kids;
            for (auto it = range.first; it != range.second; ++it) {
                kids.push_back(it->second);
            }
            // Pushed last to first so that the first child is walked first.
            for (size_t k = kids.size(); k-- > 0;) {
                stack.emplace_back(kids[k], self);
            }
        }
        figure.height = bvh::Height(part.clip);
        _figures.push_back(std::move(figure));
        _parts.push_back(std::move(part));
    }
}

// Values shorter than the description leave the missing channels at their constant, 0 for those
// that come from the stream. The frame buffer is reused between parts, and each element is written
// before use.
std::vector<Pose> StreamSkeleton::poses(const std::vector<float>& values) const {
    std::vector<Pose> out;
    out.reserve(_parts.size());
    std::vector<double> frame;
    for (const Part& part : _parts) {
        frame.resize(part.source.size());
        for (size_t c = 0; c < part.source.size(); ++c) {
            int s = part.source[c];
            frame[c] = s >= 0 && static_cast<size_t>(s) < values.size()
                           ? static_cast<double>(values[static_cast<size_t>(s)])
                           : part.constant[c];
        }
        std::vector<bvh::Vec3> world =
            bvh::WorldPositionsFor(part.clip, bvh::ConstFrameRef(frame.data(), frame.size()));
        Pose pose;
        pose.reserve(part.shown.size() * 3);
        // Picks out the described joints without the "#rest" ones, so that the numbers line up
        // with the figure's joints.
        for (int j : part.shown) {
            const bvh::Vec3& p = world[static_cast<size_t>(j)];
            pose.insert(pose.end(), {p.x, p.y, p.z});
        }
        out.push_back(std::move(pose));
    }
    return out;
}

Figure FigureOf(const bvh::Clip& clip, const std::string& name) {
    Figure f;
    f.name = name;
    for (const bvh::Joint& j : clip.joints) {
        f.joints.push_back(j.name);
        f.parents.push_back(j.parent);
    }
    f.height = bvh::Height(clip);
    return f;
}

Pose PoseOf(const bvh::Clip& clip, std::size_t frame) {
    Pose pose;
    pose.reserve(clip.joints.size() * 3);
    for (const bvh::Vec3& p : bvh::WorldPositions(clip, frame)) {
        pose.insert(pose.end(), {p.x, p.y, p.z});
    }
    return pose;
}

// Matches joints by full name first, then by the part after the last ':', so "actor:Hips" finds
// "Hips". Joints without a partner, or with no coordinates in their pose, are skipped; matched
// counts the rest.
PoseDistance LargestDistance(const Figure& a, const Pose& pa, const Figure& b, const Pose& pb) {
    auto bare = [](const std::string& name) {
        size_t colon = name.rfind(':');
        return colon == std::string::npos ? name : name.substr(colon + 1);
    };
    std::unordered_map<std::string, size_t> exact, loose;
    // Runs backwards so that the first joint of a name overwrites later ones.
    for (size_t i = b.joints.size(); i-- > 0;) {
        exact[b.joints[i]] = i;
        loose[bare(b.joints[i])] = i;
    }
    PoseDistance d;
    for (size_t i = 0; i < a.joints.size() && 3 * i + 2 < pa.size(); ++i) {
        auto it = exact.find(a.joints[i]);
        if (it == exact.end()) {
            it = loose.find(bare(a.joints[i]));
            if (it == loose.end()) {
                continue;
            }
        }
        size_t k = it->second;
        if (3 * k + 2 >= pb.size()) {
            continue;
        }
        double dx = pa[3 * i] - pb[3 * k], dy = pa[3 * i + 1] - pb[3 * k + 1],
               dz = pa[3 * i + 2] - pb[3 * k + 2];
        double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
        ++d.matched;
        // The first match is taken even at distance 0, so identical poses still name a joint.
        if (d.joint.empty() || dist > d.largest) {
            d.largest = dist;
            d.joint = a.joints[i];
        }
    }
    return d;
}

}  // namespace kvrnview

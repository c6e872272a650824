// What kvrn-view draws: figures (a joint tree each) and their world joint
// positions, from a streamed skeleton description or from BVH clips. Every
// position comes from the BVH forward kinematics (bvh::WorldPositionsFor), the
// same that kvrn-bvh compares takes with.
#ifndef KVRN_APPS_VIEW_SKELETON_H
#define KVRN_APPS_VIEW_SKELETON_H

#include <cstddef>
#include <string>
#include <vector>

#include "bvh/bvh.h"
#include "protocol/kvrn.h"

namespace kvrnview {

// One skeleton on the page.
struct Figure {
    std::string name;
    std::vector<std::string> joints;
    std::vector<int> parents;  // index into joints, -1 for a root; parents come first
    double height = 0;         // bvh::Height of the figure's rest pose
};

// World positions of one figure's joints: x, y, z per joint, in joint order.
typedef std::vector<double> Pose;

// The figures of a skeleton description, one per root, and the poses of a
// frame. A joint's local transform follows the device's reading of the
// description: rest offset, rest rotation (X first, then Y, then Z), then the
// channels' translation and rotation, the rotation composed in the joint's
// rotation order reversed (the BVH channel order, see kvrn-serve). The joint
// walk runs from the roots by parent name and visits each joint once; a joint
// whose parent names no joint starts a figure of its own, and joints that only
// reach each other (a cycle of parent names) are left out. Channel indexes
// outside the frame read as 0.
class StreamSkeleton {
  public:
    StreamSkeleton() = default;
    explicit StreamSkeleton(const KVRNClass::AnimationData& description);

    const std::vector<Figure>& figures() const { return _figures; }
    // One pose per figure for VALUES, a frame of the description.
    std::vector<Pose> poses(const std::vector<float>& values) const;

  private:
    struct Part {
        bvh::Clip clip;  // the figure's joints, plus a fixed joint before each rest rotation
        std::vector<int> source;       // per clip channel: frame index, or -1 for constant
        std::vector<double> constant;  // per clip channel: the value when source is -1
        std::vector<int> shown;        // clip joint of each figure joint
    };
    std::vector<Figure> _figures;
    std::vector<Part> _parts;
};

// The figure of a whole BVH clip, named NAME (all of its roots in one figure).
Figure FigureOf(const bvh::Clip& clip, const std::string& name);
// The pose of FRAME of CLIP (REQUIRES: frame < clip.frameCount()).
Pose PoseOf(const bvh::Clip& clip, std::size_t frame);

// The largest distance between joints of the same name in two poses; joint
// names match exactly, or else by the part after the last ':' (a namespace).
struct PoseDistance {
    std::size_t matched = 0;  // joints of A with a partner in B
    double largest = 0;
    std::string joint;  // A's joint of the largest distance; "" when none matched
};
PoseDistance LargestDistance(const Figure& a, const Pose& pa, const Figure& b, const Pose& pb);

}  // namespace kvrnview

#endif  // KVRN_APPS_VIEW_SKELETON_H

#ifndef KVRN_BENCH_IN_PROCESS_H
#define KVRN_BENCH_IN_PROCESS_H

// Pieces the in-process benchmarks share: a guard that sends the device's
// diagnostics to /dev/null while a benchmark runs, and one joint's streamed
// values gathered for the bare math pipeline. Their server is
// kvrntest::QuietServer (testing/quiet_peers.h).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/joint_pipeline.h"
#include "protocol/kvrn.h"

namespace kvrn_bench {

// The device's diagnostics (a progress dot per keyed frame among them) go to
// /dev/null while it lives; they still cost what they cost.
class QuietStderr {
  public:
    QuietStderr() {
        std::fflush(stderr);
        _saved = dup(2);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        }
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (_saved >= 0) {
            dup2(_saved, 2);
            close(_saved);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    int _saved = -1;
};

// A joint's translation and rotation (radians) from a frame's values, as the
// device reads them.
inline PipelineSample SampleOf(const KVRNClass::JointData& joint,
                               const std::vector<float>& values) {
    PipelineSample s{};
    for (const KVRNClass::Transform& t : joint.transforms) {
        if (t.channel < 0 || static_cast<size_t>(t.channel) >= values.size() || t.axis < 1 ||
            t.axis > 3) {
            continue;
        }
        float v = values[static_cast<size_t>(t.channel)];
        if (t.type == 1) {
            s.translation[t.axis - 1] = v;
        } else if (t.type == 2) {
            s.angles[t.axis - 1] =
                static_cast<float>(static_cast<double>(v / 180.0f) * 3.1415926536);
        }
    }
    return s;
}

// The pipeline's joints for a description whose joints drive no scene model:
// the rest transforms and orders the device derives from it, no pre- or
// post-rotations.
inline std::vector<PipelineJoint> UnboundJointsOf(const KVRNClass::AnimationData& d) {
    std::map<std::string, int> index;
    std::vector<PipelineJoint> out;
    for (const KVRNClass::JointData& joint : d.joints) {
        PipelineJoint j{};
        for (int n = 0; n < 3; ++n) {
            j.stream_order[n] = joint.rotation_order[static_cast<size_t>(2 - n)];
            j.model_order[n] = 3 - n;
        }
        j.has_parent = index.count(joint.parent_name) > 0;
        const float deg = 3.1415926536f / 180.0f;
        const float angles[3] = {joint.rest_rotation[0] * deg, joint.rest_rotation[1] * deg,
                                 joint.rest_rotation[2] * deg};
        static const int kSequence[3] = {3, 2, 1};
        BtCoordSystem rest;
        rest.setTranslationVector(
            BtPoint(joint.rest_offset[0], joint.rest_offset[1], joint.rest_offset[2]));
        rest.setRotationMatrix(BtComposeRotationMatrix(angles, kSequence));
        j.rest = rest;
        j.rest_e.setIdentity();
        j.parent_post_e.setIdentity();
        j.inv_pre_e.setIdentity();
        index.emplace(joint.name, static_cast<int>(out.size()));
        out.push_back(j);
    }
    return out;
}

}  // namespace kvrn_bench

#endif  // KVRN_BENCH_IN_PROCESS_H

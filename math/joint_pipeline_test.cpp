// The benchmark's two versions of the per-joint pipeline must compute the same
// thing, or the comparison between them means nothing.

#include "bench/joint_pipeline.h"

#include <gtest/gtest.h>

#include <vector>

#include "math/btangles.h"
#include "testing/math_helpers.h"

namespace {

using kvrn_testing::kFloatEps;

TEST(JointPipelineTest, OursAndEigenAgree) {
    const int joints = 32, frames = 16;
    const kvrn_bench::PipelineScene scene = kvrn_bench::makePipelineScene(joints, frames, 77);
    std::vector<kvrn_bench::PipelineOutput> ours(joints, {{0, 0, 0}, {0, 0, 0}});
    std::vector<kvrn_bench::PipelineOutput> eigen = ours;
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < joints; ++i) {
            const kvrn_bench::PipelineJoint& j = scene.joints[i];
            const kvrn_bench::PipelineSample& s = scene.samples[size_t(f) * joints + i];
            kvrn_bench::runJointOurs(j, s, &ours[i]);
            kvrn_bench::runJointEigen(j, s, &eigen[i]);
            // Three chained rotations and a decomposition in float.
            EXPECT_MAT3_NEAR(BtComposeRotationMatrix(ours[i].rotation, j.model_order),
                             BtComposeRotationMatrix(eigen[i].rotation, j.model_order),
                             64 * kFloatEps)
                << "joint " << i << " frame " << f;
            // Translations up to ~60 through two products.
            for (int n = 0; n < 3; ++n) {
                EXPECT_NEAR(ours[i].translation[n], eigen[i].translation[n], 1e-4);
            }
        }
    }
}

}  // namespace

#ifndef KVRN_BENCH_JOINT_PIPELINE_H
#define KVRN_BENCH_JOINT_PIPELINE_H

// The device's per-joint rotation pipeline, written twice over the same
// inputs: once with our math types and once with Eigen's fixed-size float
// types, for side-by-side benchmarks and for checking that both compute the
// same thing.
//
// Per joint and frame: compose the streamed angles in the joint's streamed
// order, put rotation and translation into a 4×4 transform, multiply it by the
// rest transform, turn the result by the parent's post-rotation and the
// joint's inverse pre-rotation, decompose in the bound model's order and take
// the angle set closest to the previous one.
//
// Our matrices act on row vectors, Eigen's on columns: each Eigen matrix is the
// transpose of ours and every product is reversed.

#include <Eigen/Geometry>

#include <cmath>
#include <random>
#include <vector>

#include "math/btangles.h"
#include "math/btcoordsys.h"
#include "math/btfloatmat.h"

namespace kvrn_bench {

// One joint's fixed data, in both forms.
struct PipelineJoint {
    int stream_order[3];
    int model_order[3];
    bool has_parent;
    Bt4X4FloatMat rest;
    Bt3X3FloatMat parent_post;
    Bt3X3FloatMat inv_pre;
    // Eigen's (transposed) copies.
    Eigen::Matrix4f rest_e;
    Eigen::Matrix3f parent_post_e;
    Eigen::Matrix3f inv_pre_e;
};

// One frame's streamed values for one joint: radians by axis, and a
// translation.
struct PipelineSample {
    float angles[3];
    float translation[3];
};

// A joint's running output: the previous angles going in, the new ones coming
// out, and the translation in the parent's frame.
struct PipelineOutput {
    float rotation[3];
    float translation[3];
};

inline void runJointOurs(const PipelineJoint& j, const PipelineSample& s, PipelineOutput* out) {
    BtCoordSystem m;
    m.setRotationMatrix(BtComposeRotationMatrix(s.angles, j.stream_order));
    m.setTranslationVector(BtPoint(s.translation[0], s.translation[1], s.translation[2]));
    Bt4X4FloatMat w;
    Bt4X4FloatMat::_multfunc(&w, m, j.rest);

    BtPoint p(w[3][0], w[3][1], w[3][2]);
    Bt3X3FloatMat r;
    w.getUpperLeft3X3Mat(&r);
    if (j.has_parent) {
        Bt3X3FloatMat::_multiply(&r, r, j.parent_post);
        Bt3X3FloatMat::_preMultPoint(&p, p, j.parent_post);
    }
    Bt3X3FloatMat::_multiply(&r, r, j.inv_pre);
    float candidate[3];
    BtGetDecomposedRotationMatrix(&candidate, j.model_order, r);
    BtGetClosestAngles(&out->rotation, out->rotation, candidate, j.model_order);
    out->translation[0] = p.x;
    out->translation[1] = p.y;
    out->translation[2] = p.z;
}

namespace detail {

// The same unwrapping and choice of solution, in Eigen's vocabulary.
inline Eigen::Vector3f closestEigen(const Eigen::Vector3f& prev, const Eigen::Vector3f& cand) {
    const float pi = 3.1415927f, turn = 6.2831855f;
    Eigen::Vector3f a = cand;
    Eigen::Vector3f b(cand(0) + pi, pi - cand(1), cand(2) + pi);
    for (int n = 0; n < 3; ++n) {
        const float hi = prev(n) + pi, lo = prev(n) - pi;
        while (a(n) > hi)
            a(n) -= turn;
        while (a(n) < lo)
            a(n) += turn;
        while (b(n) > hi)
            b(n) -= turn;
        while (b(n) < lo)
            b(n) += turn;
    }
    return (b - prev).squaredNorm() < (a - prev).squaredNorm() ? b : a;
}

}  // namespace detail

inline void runJointEigen(const PipelineJoint& j, const PipelineSample& s, PipelineOutput* out) {
    const int* so = j.stream_order;
    const Eigen::Matrix3f rot =
        (Eigen::AngleAxisf(s.angles[so[0] - 1], Eigen::Vector3f::Unit(so[0] - 1)) *
         Eigen::AngleAxisf(s.angles[so[1] - 1], Eigen::Vector3f::Unit(so[1] - 1)) *
         Eigen::AngleAxisf(s.angles[so[2] - 1], Eigen::Vector3f::Unit(so[2] - 1)))
            .toRotationMatrix();
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    m.topLeftCorner<3, 3>() = rot;
    m.topRightCorner<3, 1>() =
        Eigen::Vector3f(s.translation[0], s.translation[1], s.translation[2]);
    const Eigen::Matrix4f w = j.rest_e * m;

    Eigen::Vector3f p = w.topRightCorner<3, 1>();
    Eigen::Matrix3f r = w.topLeftCorner<3, 3>();
    if (j.has_parent) {
        r = j.parent_post_e * r;
        p = j.parent_post_e * p;
    }
    r = j.inv_pre_e * r;
    const int* mo = j.model_order;
    const Eigen::Vector3f seq = r.eulerAngles(mo[0] - 1, mo[1] - 1, mo[2] - 1);
    const Eigen::Vector3f prev(out->rotation[mo[0] - 1], out->rotation[mo[1] - 1],
                               out->rotation[mo[2] - 1]);
    const Eigen::Vector3f res = detail::closestEigen(prev, seq);
    out->rotation[mo[0] - 1] = res(0);
    out->rotation[mo[1] - 1] = res(1);
    out->rotation[mo[2] - 1] = res(2);
    out->translation[0] = p(0);
    out->translation[1] = p(1);
    out->translation[2] = p(2);
}

// A skeleton of `count` joints with random rest transforms, pre- and
// post-rotations and orders from the six rows of RotationOrders, and `frames`
// frames of smooth random motion. Deterministic for a seed.
struct PipelineScene {
    std::vector<PipelineJoint> joints;
    std::vector<PipelineSample> samples;  // frames × joints, frame after frame
    int frames = 0;
};

inline Eigen::Matrix3f transposedOf(const Bt3X3FloatMat& m) {
    Eigen::Matrix3f e;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            e(c, r) = m[r][c];
        }
    }
    return e;
}

inline PipelineScene makePipelineScene(int count, int frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> angle(-3.1f, 3.1f);
    std::uniform_real_distribution<float> offset(-20.0f, 20.0f);
    std::uniform_int_distribution<int> row(0, RotationOrders::Count - 1);
    PipelineScene scene;
    scene.frames = frames;
    for (int i = 0; i < count; ++i) {
        PipelineJoint j;
        const int(&so)[3] = RotationOrders::orders()[row(rng)];
        const int(&mo)[3] = RotationOrders::orders()[row(rng)];
        for (int n = 0; n < 3; ++n) {
            // The device composes in the streamed order taken in reverse.
            j.stream_order[n] = so[2 - n];
            j.model_order[n] = mo[2 - n];
        }
        j.has_parent = i > 0;
        const float ra[3] = {angle(rng), angle(rng) / 2, angle(rng)};
        const int xyz[3] = {1, 2, 3};
        BtCoordSystem rest;
        rest.setRotationMatrix(BtComposeRotationMatrix(ra, xyz));
        rest.setTranslationVector(BtPoint(offset(rng), offset(rng), offset(rng)));
        j.rest = rest;
        const float post[3] = {angle(rng), angle(rng) / 2, angle(rng)};
        const float pre[3] = {angle(rng), angle(rng) / 2, angle(rng)};
        j.parent_post = BtComposeRotationMatrix(post, xyz);
        j.inv_pre = BtComposeRotationMatrix(pre, xyz);
        j.inv_pre.transpose();
        j.rest_e = Eigen::Matrix4f::Identity();
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                j.rest_e(c, r) = j.rest[r][c];
            }
        }
        j.parent_post_e = transposedOf(j.parent_post);
        j.inv_pre_e = transposedOf(j.inv_pre);
        scene.joints.push_back(j);
    }
    std::uniform_real_distribution<float> step(-0.05f, 0.05f);
    std::vector<PipelineSample> current(count);
    for (PipelineSample& s : current) {
        for (int n = 0; n < 3; ++n) {
            s.angles[n] = angle(rng);
            s.translation[n] = offset(rng);
        }
    }
    for (int f = 0; f < frames; ++f) {
        for (PipelineSample& s : current) {
            for (int n = 0; n < 3; ++n) {
                s.angles[n] += step(rng);
                s.translation[n] += step(rng);
            }
            scene.samples.push_back(s);
        }
    }
    return scene;
}

}  // namespace kvrn_bench

#endif  // KVRN_BENCH_JOINT_PIPELINE_H

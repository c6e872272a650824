/*
 * Checks the 3×3 rotation and 4×4 rigid-transform classes against the same operations done by
 * Eigen in double precision. Random rotations start as Eigen quaternions, pass through fromEigen
 * into the row-vector layout, go through the operation under test and are compared with Eigen's
 * result, transposed where that was built for column vectors. The 4×4 matrices are read in place
 * through eig, which transposes nothing, so expected products are written in row-vector order: t *
 * me for a pre-operation, me * t for a post-operation. Each generator is local to its test and has
 * a fixed seed, so no test depends on another having run.
 */
#include "math/btcoordsys.h"

#include <gtest/gtest.h>
#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cmath>
#include <random>
#include <sstream>

#include "math/btangles.h"
#include "testing/math_helpers.h"

namespace {

using kvrn_testing::kFloatEps;
using Mat3d = Eigen::Matrix3d;
using Mat4d = Eigen::Matrix4d;
using Mat4f = Eigen::Matrix<float, 4, 4, Eigen::RowMajor>;

const double kPi = 3.141592653589793;

// Our matrices act on row vectors: ours is the transpose of Eigen's.
Bt3X3FloatMat fromEigen(const Mat3d& r) {
    // The constructor takes its elements row by row, so listing Eigen's first column first makes
    // it our first row. For 90° about Z, Eigen's r(1, 0) = 1 lands in [0][1].
    return Bt3X3FloatMat(float(r(0, 0)), float(r(1, 0)), float(r(2, 0)), float(r(0, 1)),
                         float(r(1, 1)), float(r(2, 1)), float(r(0, 2)), float(r(1, 2)),
                         float(r(2, 2)));
}

// Four independent normal samples, normalized, give rotations spread evenly over all orientations,
// with no preferred axis.
Eigen::Quaterniond randomQuat(std::mt19937& rng) {
    std::normal_distribution<double> n;
    Eigen::Quaterniond q(n(rng), n(rng), n(rng), n(rng));
    q.normalize();
    return q;
}

// A rotation plus a translation with components between -5 and 5, without scale or shear. The
// inverse test needs the orthonormal block this gives.
BtCoordSystem randomRigid(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-5, 5);
    BtCoordSystem m;
    m.setRotationMatrix(fromEigen(randomQuat(rng).toRotationMatrix()));
    m.setTranslationVector(BtPoint(u(rng), u(rng), u(rng)));
    return m;
}

// A view of m's own storage, not a copy, so m must outlive it. Row-major order in Mat4f makes
// element (r, c) here equal to m[r][c].
Eigen::Map<const Mat4f> eig(const Bt4X4FloatMat& m) {
    return Eigen::Map<const Mat4f>(m.data());
}

// The order array uses axis numbers from 1 and must name each axis once. For axis 1 it is {2, 3,
// 1}.
Bt3X3FloatMat elementary(int axis, float a) {
    float angles[3] = {0, 0, 0};
    angles[axis] = a;
    // The other two angles are 0, so this is the axis's elementary rotation.
    const int order[3] = {axis + 1, 1 + (axis + 1) % 3, 1 + (axis + 2) % 3};
    return BtComposeRotationMatrix(angles, order);
}

// Matrices of O(1) (rotations) through one or two products.
const double kTol = 16 * kFloatEps;

TEST(BtRotMatrixTest, QuaternionMatrixMatchesEigen) {
    std::mt19937 rng(1);
    for (int iter = 0; iter < 300; ++iter) {
        const Eigen::Quaterniond qe = randomQuat(rng);
        const BtQuaternion q(float(qe.w()), float(qe.x()), float(qe.y()), float(qe.z()));
        const BtRotMatrix m(q);
        EXPECT_MAT3_NEAR(m, qe.toRotationMatrix().transpose().eval(), kTol);
        // q and -q produce the same matrix, so the sign of q cannot be recovered and the
        // comparison is between rotations, not components.
        BtQuaternion back;
        m.getQuaternion(&back);
        EXPECT_SAME_ROTATION_QUAT(back, q, 64 * kFloatEps);
        BtRotMatrix again;
        again.setQuaternion(back);
        EXPECT_MAT3_NEAR(again, m, 32 * kFloatEps);
    }
    // The identity is compared exactly, which also fixes the sign: w must come back as +1.
    BtQuaternion id;
    BtRotMatrix().getQuaternion(&id);
    EXPECT_EQ(id, BtQuaternion(1, 0, 0, 0));
}

TEST(BtRotMatrixTest, AxisAngleMatchesEigen) {
    std::mt19937 rng(2);
    std::normal_distribution<double> n;
    // The range stays clear of both ends: very small angles are covered by the tiny-rotation test,
    // and at π the axes n and -n describe the same rotation, so the vector is no longer unique.
    std::uniform_real_distribution<double> angle(0.01, kPi - 1e-3);
    for (int iter = 0; iter < 300; ++iter) {
        const Eigen::Vector3d axis = Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized();
        const double a = angle(rng);
        // The vector's direction is the axis and its length is the angle in radians.
        const BtPoint r(float(axis(0) * a), float(axis(1) * a), float(axis(2) * a));
        BtRotMatrix m;
        m.setAxisAngle(r);
        EXPECT_MAT3_NEAR(m, Eigen::AngleAxisd(a, axis).toRotationMatrix().transpose().eval(), kTol);
        // The tolerance below is 64 eps up to a = π - 1 and then grows; at a = π - 0.001 it is
        // 1000 times wider.
        BtPoint back;
        m.getAxisAngle(&back);
        // Near π the axis is found from the sine of the half angle: ~eps / (π − a).
        EXPECT_POINT_NEAR(back, r, 64 * kFloatEps / std::fmin(1.0, kPi - a)) << a;
    }
    BtRotMatrix m;
    m.setAxisAngle(BtPoint(0.7f, 0, 0));
    EXPECT_MAT3_NEAR(m, elementary(0, 0.7f), 2 * kFloatEps);
    // A zero vector has no axis to normalize, and the result must still be exactly the identity.
    m.setAxisAngle(BtPoint(0, 0, 0));
    EXPECT_EQ(m, Bt3X3FloatMat::MultiplicativeIdentity);
}

// Below about 0.002 rad the vector part comes back unscaled: half the rotation.
TEST(BtRotMatrixTest, TinyRotationsGiveHalfTheVector) {
    BtRotMatrix m;
    m.setAxisAngle(BtPoint(0.001f, 0, 0));
    BtPoint r;
    m.getAxisAngle(&r);
    // Far below the 2.5e-4 between half and whole vector.
    EXPECT_POINT_NEAR(r, BtPoint(0.0005f, 0, 0), 1e-8);
    // The length is 0.0005 by the 3-4-5 ratio, still under the switch. Two components of opposite
    // sign show that direction and signs survive.
    m.setAxisAngle(BtPoint(0, -0.0003f, 0.0004f));
    m.getAxisAngle(&r);
    EXPECT_POINT_NEAR(r, BtPoint(0, -0.00015f, 0.0002f), 1e-8);
    // Just above the switch the full vector is returned.
    m.setAxisAngle(BtPoint(0, 0, 0.0025f));
    m.getAxisAngle(&r);
    EXPECT_POINT_NEAR(r, BtPoint(0, 0, 0.0025f), 1e-6);
}

// The in-place rotations must equal full products with the elementary matrix: on the left for the
// pre form, on the right for the post form. The angles are 0.3, 1.3 and 2.3, one for each axis.
TEST(BtRotMatrixTest, IncrementalRotationsAreElementaryProducts) {
    std::mt19937 rng(3);
    const Bt3X3FloatMat base = fromEigen(randomQuat(rng).toRotationMatrix());
    for (int axis = 0; axis < 3; ++axis) {
        const float a = 0.3f + axis;
        const Bt3X3FloatMat e = elementary(axis, a);
        Bt3X3FloatMat pre, post;
        Bt3X3FloatMat::_multiply(&pre, e, base);
        Bt3X3FloatMat::_multiply(&post, base, e);
        BtRotMatrix p = base, q = base;
        // Tables of member pointers let the loop index choose the axis, so their entries must stay
        // in X, Y, Z order.
        void (BtRotMatrix::*preOps[3])(float) = {&BtRotMatrix::preRotateX, &BtRotMatrix::preRotateY,
                                                 &BtRotMatrix::preRotateZ};
        void (BtRotMatrix::*postOps[3])(float) = {
            &BtRotMatrix::postRotateX, &BtRotMatrix::postRotateY, &BtRotMatrix::postRotateZ};
        (p.*preOps[axis])(a);
        (q.*postOps[axis])(a);
        EXPECT_MAT3_NEAR(p, pre, 4 * kFloatEps) << axis;
        EXPECT_MAT3_NEAR(q, post, 4 * kFloatEps) << axis;
    }
}

TEST(BtCoordSystemTest, TranslateScaleRotateAreTheirProducts) {
    std::mt19937 rng(4);
    const BtCoordSystem m = randomRigid(rng);
    const Mat4d me = eig(m).cast<double>();
    Mat4d t = Mat4d::Identity();
    t.row(3) << 0.5, -1.5, 2.0, 1.0;
    BtCoordSystem a = m;
    // Pre-translation goes through the rotation: row 3 gains 0.5 × row 0 - 1.5 × row 1 + 2 × row
    // 2.
    a.preTranslate(0.5f, -1.5f, 2.0f);
    EXPECT_MAT4_NEAR(a, (t * me).eval(), 16 * kFloatEps * 8);
    a = m;
    // Post-translation just adds (0.5, -1.5, 2) to row 3, because the last column of m is 0, 0, 0,
    // 1.
    a.postTranslate(0.5f, -1.5f, 2.0f);
    EXPECT_MAT4_NEAR(a, (me * t).eval(), 16 * kFloatEps * 8);
    a = m;
    const float v[3] = {0.5f, -1.5f, 2.0f};
    a.preTranslate(v);
    BtCoordSystem b = m;
    // The three single-axis steps can come in any order: each changes row 3 alone and reads one of
    // the unchanged rows 0 to 2.
    b.preTranslateX(0.5f);
    b.preTranslateY(-1.5f);
    b.preTranslateZ(2.0f);
    EXPECT_MAT4_NEAR(a, b, 16 * kFloatEps * 8);

    // Three different factors, one of them negative, would expose swapped axes or a lost sign.
    const Mat4d s = Eigen::Vector4d(2.0, 0.5, -3.0, 1.0).asDiagonal();
    a = m;
    a.preScale(2.0f, 0.5f, -3.0f);
    // One rounded product per element, values up to 15.
    EXPECT_MAT4_NEAR(a, (s * me).eval(), 16 * kFloatEps);
    a = m;
    // Scaling on the right multiplies columns, so the translation is scaled too: a z of 5 becomes
    // -15. Scaling on the left multiplies rows 0 to 2 and leaves the translation alone.
    a.postScale(2.0f, 0.5f, -3.0f);
    EXPECT_MAT4_NEAR(a, (me * s).eval(), 16 * kFloatEps);

    for (int axis = 0; axis < 3; ++axis) {
        // Gives -0.8, 0.2 and 1.2, so a negative angle is covered as well.
        const float ang = -0.8f + axis;
        Mat4d r = Mat4d::Identity();
        r.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(ang, Eigen::Vector3d::Unit(axis)).toRotationMatrix().transpose();
        void (BtCoordSystem::*preOps[3])(float) = {
            &BtCoordSystem::preRotateX, &BtCoordSystem::preRotateY, &BtCoordSystem::preRotateZ};
        void (BtCoordSystem::*postOps[3])(float) = {
            &BtCoordSystem::postRotateX, &BtCoordSystem::postRotateY, &BtCoordSystem::postRotateZ};
        a = m;
        (a.*preOps[axis])(ang);
        EXPECT_MAT4_NEAR(a, (r * me).eval(), kTol * 8) << axis;
        a = m;
        (a.*postOps[axis])(ang);
        EXPECT_MAT4_NEAR(a, (me * r).eval(), kTol * 8) << axis;

        // Unit length, since 0.2304 + 0.36 + 0.4096 = 1. The Eigen side normalizes again in double
        // to remove the rounding of the float components.
        const float unit[3] = {0.48f, -0.6f, 0.64f};
        Mat4d ra = Mat4d::Identity();
        ra.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(ang, Eigen::Vector3d(unit[0], unit[1], unit[2]).normalized())
                .toRotationMatrix()
                .transpose();
        a = m;
        a.preRotateAxis(unit, ang);
        EXPECT_MAT4_NEAR(a, (ra * me).eval(), kTol * 8) << axis;
        a = m;
        a.postRotateAxis(unit, ang);
        EXPECT_MAT4_NEAR(a, (me * ra).eval(), kTol * 8) << axis;
    }
    // A zero axis leaves cos a times the identity in the block.
    a = BtCoordSystem();
    // In the axis-angle formula the other two terms carry the axis as a factor and vanish, leaving
    // cos 1 ≈ 0.5403 on the diagonal.
    const float zero[3] = {0, 0, 0};
    a.preRotateAxis(zero, 1.0f);
    EXPECT_NEAR(a[0][0], std::cos(1.0), kFloatEps);
    EXPECT_EQ(a[0][1], 0.0f);
    EXPECT_EQ(a[3][3], 1.0f);
}

TEST(BtCoordSystemTest, RotationAboutAPointAndTranslationRow) {
    BtCoordSystem m;
    m.setTranslationVector(BtPoint(1, 0, 0));
    BtCoordSystem post = m, pre = m;
    // Rotating afterwards turns the translation as well: (1, 0, 0) by 90° about Z becomes (0, 1,
    // 0). Rotating first leaves row 3 untouched, hence the exact comparison for pre.
    post.postRotateZ(float(kPi / 2));
    pre.preRotateZ(float(kPi / 2));
    EXPECT_POINT_NEAR(post.translationVector(), BtPoint(0, 1, 0), 2 * kFloatEps);
    EXPECT_EQ(pre.translationVector(), BtPoint(1, 0, 0));

    std::mt19937 rng(5);
    BtCoordSystem r;
    r.setRotationMatrix(fromEigen(randomQuat(rng).toRotationMatrix()));
    const BtPoint p(2.0f, -1.0f, 0.5f);
    // Afterwards p must be a fixed point of the transform, which requires a translation of p - p ×
    // R.
    r.shiftRotationPoint(p);
    BtPoint q = p;
    q.applyMatrix(r);
    EXPECT_POINT_NEAR(q, p, 16 * kFloatEps * 4);
}

TEST(BtCoordSystemTest, OrthoNormalInverse) {
    std::mt19937 rng(6);
    for (int iter = 0; iter < 100; ++iter) {
        const BtCoordSystem m = randomRigid(rng);
        BtCoordSystem inv;
        BtOrthoNormalInvert(&inv, m);
        EXPECT_MAT4_NEAR(inv, eig(m).cast<double>().inverse().eval(), 64 * kFloatEps);
        Bt4X4FloatMat prod;
        Bt4X4FloatMat::_multiply(&prod, inv, m);
        EXPECT_MAT4_NEAR(prod, Mat4d::Identity(), 64 * kFloatEps);
        BtCoordSystem self = m;
        // Source and destination are the same object here; exact equality with inv shows that no
        // element is read after being overwritten.
        BtOrthoNormalInvert(&self, self);
        EXPECT_EQ(self, inv);
        // Validity is strict about the last column, so the inverse must hold exact values there,
        // not rounded ones.
        EXPECT_TRUE(inv.isValid());
    }
}

// Each case starts from a fresh identity and spoils one element. The last column is compared
// without tolerance, so even 1e-30 in place of 0 is rejected.
TEST(BtCoordSystemTest, Validity) {
    BtCoordSystem m;
    EXPECT_TRUE(m.isValid());
    m[3][3] = 0.999f;
    EXPECT_FALSE(m.isValid());
    m = BtCoordSystem();
    m[1][3] = 1e-30f;
    EXPECT_FALSE(m.isValid());
    m = BtCoordSystem();
    m[2][0] = NAN;
    EXPECT_FALSE(m.isValid());
}

// Against the orthogonal polar factor U·Vᵀ of the SVD, which is what
// m × (mᵀ m)^(−1/2) is.
TEST(BtReorthogonalizeTest, PullsDriftBackToThePolarFactor) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-2e-3f, 2e-3f);
    for (int iter = 0; iter < 100; ++iter) {
        Bt3X3FloatMat m = fromEigen(randomQuat(rng).toRotationMatrix());
        for (int i = 0; i < 9; ++i) {
            m.data()[i] += noise(rng);
        }
        // Copied without transposing, so the polar factor is already in our layout and is compared
        // directly.
        Mat3d me;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                me(r, c) = m[r][c];
            }
        }
        Eigen::JacobiSVD<Mat3d> svd(me, Eigen::ComputeFullU | Eigen::ComputeFullV);
        const Mat3d polar = svd.matrixU() * svd.matrixV().transpose();
        BtReorthogonalize(&m);
        EXPECT_MAT3_NEAR(m, polar, 32 * kFloatEps);
    }
    // A rotation scaled by 1.01: rows come back unit length.
    Bt3X3FloatMat s = fromEigen(randomQuat(rng).toRotationMatrix());
    // All singular values become 1.01, a larger drift than the noise above, while the polar factor
    // is still the original rotation.
    s.multiply(1.01f);
    BtCoordSystem cs;
    cs.setRotationMatrix(s);
    cs.reorthogonalize();
    for (int r = 0; r < 3; ++r) {
        // Summed in double so that rounding in the check itself stays far below the 8 eps allowed.
        const double len = std::sqrt(double(cs[r][0]) * cs[r][0] + double(cs[r][1]) * cs[r][1] +
                                     double(cs[r][2]) * cs[r][2]);
        EXPECT_NEAR(len, 1.0, 8 * kFloatEps) << r;
    }
}

// The stream operator's form differs from printOn: single spaces, no padding, and an empty line
// before the closing bracket. The translation appears as the last row.
TEST(BtCoordSystemTest, TextForms) {
    std::ostringstream out;
    out << BtRotMatrix();
    EXPECT_EQ(out.str(), "[\n  [ 1 0 0 ]\n  [ 0 1 0 ]\n  [ 0 0 1 ]\n\n]");
    std::ostringstream out4;
    BtCoordSystem c;
    c.setTranslationVector(BtPoint(1, 2, 3));
    out4 << c;
    EXPECT_EQ(out4.str(), "[\n  [ 1 0 0 0 ]\n  [ 0 1 0 0 ]\n  [ 0 0 1 0 ]\n  [ 1 2 3 1 ]\n\n]");
}

}  // namespace

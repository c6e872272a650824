/*
 * Checks quaternion algebra, rotation and slerp against Eigen in double, with fromEigen and
 * toEigen converting between the two. Rotation is also compared with the matrix built from the
 * same quaternion, which ties the two conventions together. Slerp has a reference of its own
 * because Eigen's takes the shorter arc and BtSlerp does not; Eigen's serves only where both take
 * the same path.
 */
#include "math/btquat.h"

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include <cmath>
#include <random>
#include <sstream>

#include "math/btcoordsys.h"
#include "testing/math_helpers.h"

namespace {

using kvrn_testing::kFloatEps;

BtQuaternion fromEigen(const Eigen::Quaterniond& q) {
    // Both constructors take w first, although Eigen stores its coefficients as x, y, z, w;
    // copying the raw coefficients would mix them up.
    return BtQuaternion(float(q.w()), float(q.x()), float(q.y()), float(q.z()));
}
Eigen::Quaterniond toEigen(const BtQuaternion& q) {
    return Eigen::Quaterniond(q.w, q.x, q.y, q.z);
}

BtQuaternion randomUnit(std::mt19937& rng) {
    std::normal_distribution<double> n;
    // Four independent normal values have no preferred direction, so after normalising the
    // rotations are spread evenly. Rounding to float leaves the length within a few ulps of 1.
    Eigen::Quaterniond q(n(rng), n(rng), n(rng), n(rng));
    q.normalize();
    return fromEigen(q);
}

TEST(BtQuaternionTest, AlgebraMatchesEigen) {
    std::mt19937 rng(1);
    for (int iter = 0; iter < 200; ++iter) {
        const BtQuaternion a = randomUnit(rng), b = randomUnit(rng);
        EXPECT_QUAT_NEAR(a * b, fromEigen(toEigen(a) * toEigen(b)), 8 * kFloatEps);
        EXPECT_QUAT_NEAR(a.inverse(), fromEigen(toEigen(a).conjugate()), 0.0);
        EXPECT_NEAR(BtDotProduct(a, b), toEigen(a).dot(toEigen(b)), 8 * kFloatEps);
        EXPECT_QUAT_NEAR(a * a.inverse(), BtQuaternion(1, 0, 0, 0), 8 * kFloatEps);
    }
    const BtQuaternion q(1, 2, 3, 4);
    EXPECT_EQ(-q, BtQuaternion(-1, -2, -3, -4));
    EXPECT_EQ(q * 2.0f, BtQuaternion(2, 4, 6, 8));
    EXPECT_EQ(q + q, BtQuaternion(2, 4, 6, 8));
}

TEST(BtQuaternionTest, RotateEqualsTheMatrixOfTheQuaternion) {
    const float h = float(std::sqrt(0.5));
    // A quarter turn about z: v × p = (0, h, 0), so t = (0, 2h, 0), w·t = (0, 1, 0) and v × t =
    // (-1, 0, 0), which added to p give (0, 1, 0).
    EXPECT_POINT_NEAR(BtRotate(BtPoint(1, 0, 0), BtQuaternion(h, 0, 0, h)), BtPoint(0, 1, 0),
                      2 * kFloatEps);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-3, 3);
    for (int iter = 0; iter < 200; ++iter) {
        const BtQuaternion q = randomUnit(rng);
        const BtPoint p(u(rng), u(rng), u(rng));
        BtPoint viaMatrix;
        Bt3X3FloatMat::_preMultPoint(&viaMatrix, p, BtRotMatrix(q));
        // Eigen rotates a column vector, while the matrix above multiplies a row vector from the
        // right; all three must turn the point the same way.
        const Eigen::Vector3d pe = toEigen(q) * Eigen::Vector3d(p.x, p.y, p.z);
        // Values up to ~5 through a handful of products.
        EXPECT_POINT_NEAR(BtRotate(p, q), viaMatrix, 64 * kFloatEps);
        EXPECT_POINT_NEAR(BtRotate(p, q), BtPoint(float(pe(0)), float(pe(1)), float(pe(2))),
                          64 * kFloatEps);
    }
}

// The textbook slerp, in double, without choosing the shorter arc.
BtQuaternion referenceSlerp(const BtQuaternion& a, const BtQuaternion& b, double t) {
    const Eigen::Vector4d va(a.w, a.x, a.y, a.z), vb(b.w, b.x, b.y, b.z);
    // Needs inputs that are not parallel, since sin(th) is the divisor; the caller skips pairs
    // with |dot| above 0.999.
    const double th = std::acos(va.dot(vb));
    const Eigen::Vector4d r = (std::sin((1 - t) * th) * va + std::sin(t * th) * vb) / std::sin(th);
    return BtQuaternion(float(r(0)), float(r(1)), float(r(2)), float(r(3)));
}

TEST(BtSlerpTest, MatchesEigenOnTheShorterArc) {
    std::mt19937 rng(3);
    int negative = 0;
    for (int iter = 0; iter < 400; ++iter) {
        const BtQuaternion a = randomUnit(rng), b = randomUnit(rng);
        const double d = BtDotProduct(a, b);
        if (std::fabs(d) > 0.999) {
            continue;
        }
        for (float t : {0.0f, 0.25f, 0.5f, 0.9f, 1.0f}) {
            const BtQuaternion s = BtSlerp(a, b, t);
            // sin θ ≥ 0.045 here: the division by it costs up to ~20 ulps.
            EXPECT_QUAT_NEAR(s, referenceSlerp(a, b, t), 512 * kFloatEps);
            if (d >= 0) {
                EXPECT_QUAT_NEAR(s, fromEigen(toEigen(a).slerp(t, toEigen(b))), 512 * kFloatEps);
            }
        }
        if (d < 0) {
            ++negative;
            // The longer arc: halfway lies on the far side, unlike Eigen's.
            const BtQuaternion mid = BtSlerp(a, b, 0.5f);
            // For unit inputs our midpoint lies along a + b and Eigen's along a - b. Those are
            // perpendicular, so the dot product is near 0, far below the limit.
            const BtQuaternion eigenMid = fromEigen(toEigen(a).slerp(0.5, toEigen(b)));
            EXPECT_LT(std::fabs(BtDotProduct(mid, eigenMid)), 0.99);
        }
    }
    // Guards against the longer-arc branch passing only because it hardly ever ran; about half of
    // the pairs should have a negative dot product.
    EXPECT_GT(negative, 50);
}

TEST(BtSlerpTest, EndpointsAndParallelInputs) {
    std::mt19937 rng(4);
    for (int iter = 0; iter < 50; ++iter) {
        const BtQuaternion a = randomUnit(rng), b = randomUnit(rng);
        EXPECT_QUAT_NEAR(BtSlerp(a, b, 0.0f), a, 64 * kFloatEps);
        EXPECT_QUAT_NEAR(BtSlerp(a, b, 1.0f), b, 64 * kFloatEps);
        // The dot product of a unit quaternion with itself is 1 to within an ulp
        // or two, on either side.
        EXPECT_QUAT_NEAR(BtSlerp(a, a, 0.3f), a, 64 * kFloatEps);
        // d·d beyond 1: the first input, never NaN.
        const BtQuaternion big = a * 1.001f;
        // Here d ≈ 1.002, so 1 - d·d is negative and its root NaN. The input is returned
        // untouched, hence the exact comparison.
        EXPECT_EQ(BtSlerp(big, big, 0.7f), big);
    }
}

TEST(BtQuaternionTest, TextForm) {
    std::ostringstream out;
    out << BtQuaternion(1, 0.5f, -2, 3);
    EXPECT_EQ(out.str(), "(1,[ 0.5  -2  3 ])");
}

}  // namespace

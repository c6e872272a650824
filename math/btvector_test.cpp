/*
 * Checks the products, the ordering and the text form of points, then the smoothing of point
 * lists. Products are compared with Eigen in double, smoothing with a direct evaluation of its
 * weights on an untouched copy of the input. That copy matters because BtSmooth works in place,
 * and reading values already replaced is the mistake it could most easily make.
 */
#include "math/btvector.h"

#include <gtest/gtest.h>
#include <Eigen/Dense>

#include <random>
#include <sstream>
#include <vector>

#include "base/btarray.h"
#include "testing/math_helpers.h"

namespace {

using kvrn_testing::kFloatEps;

Eigen::Vector3d e(const BtPoint& p) {
    return Eigen::Vector3d(p.x, p.y, p.z);
}

TEST(BtVectorTest, CrossAndDotMatchEigen) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-2, 2);
    for (int iter = 0; iter < 200; ++iter) {
        const BtPoint a(u(rng), u(rng), u(rng)), b(u(rng), u(rng), u(rng));
        BtPoint c;
        BtGetCrossProduct(&c, a, b);
        const Eigen::Vector3d ce = e(a).cross(e(b));
        // Two rounded products of values up to 2 and their difference.
        EXPECT_POINT_NEAR(c, BtPoint(float(ce(0)), float(ce(1)), float(ce(2))), 16 * kFloatEps);
        EXPECT_NEAR(BtDotProduct(a, b), e(a).dot(e(b)), 32 * kFloatEps);
        BtPoint aa = a, bb = b;
        // The output is the left factor, then the right one; writing x before y and z were
        // computed would spoil both.
        BtGetCrossProduct(&aa, aa, b);
        BtGetCrossProduct(&bb, a, bb);
        EXPECT_EQ(aa, c);
        EXPECT_EQ(bb, c);
    }
}

TEST(BtVectorTest, PerpendicularAndTriangleNormal) {
    BtPoint out;
    // The second factor is (1, -1, -1) = -v, so the product vanishes: callers can get a zero
    // vector from a non-zero input.
    BtArbitraryPerpendicular(&out, BtPoint(-1, 1, 1));
    EXPECT_EQ(out, BtPoint(0, 0, 0));
    BtArbitraryPerpendicular(&out, BtPoint(1, 0, 0));
    EXPECT_EQ(out, BtPoint(0, -1, 0));
    const BtPoint v(0.3f, -2.0f, 0.7f);
    BtArbitraryPerpendicular(&out, v);
    EXPECT_NEAR(BtDotProduct(out, v), 0.0, 16 * kFloatEps);

    // c - b = (-1, 1, 0) and a - b = (-1, 0, 0), whose cross product is (0, 0, 1):
    // counter-clockwise corners give a normal facing the viewer.
    EXPECT_EQ(BtTriangleNormal(BtPoint(0, 0, 0), BtPoint(1, 0, 0), BtPoint(0, 1, 0)),
              BtPoint(0, 0, 1));
    // Coinciding corners have no normal; the zero vector comes back undivided instead of as NaN.
    EXPECT_EQ(BtTriangleNormal(BtPoint(1, 2, 3), BtPoint(1, 2, 3), BtPoint(1, 2, 3)),
              BtPoint(0, 0, 0));
    const BtPoint n = BtTriangleNormal(BtPoint(0, 0, 0), BtPoint(3, 0, 0), BtPoint(0, 0, 5));
    EXPECT_POINT_NEAR(n, BtPoint(0, -1, 0), kFloatEps);
}

TEST(BtVectorTest, PointOrdering) {
    struct Case {
        BtPoint a, b;
        bool less;
    };
    // Each case is settled at a different stage. In the third, y decides (3 > 2) although z alone
    // would say the opposite.
    const Case cases[] = {
        {BtPoint(1, 5, 5), BtPoint(2, 0, 0), true},
        {BtPoint(1, 2, 3), BtPoint(1, 2, 4), true},
        {BtPoint(1, 3, 0), BtPoint(1, 2, 9), false},
        {BtPoint(1, 2, 3), BtPoint(1, 2, 3), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a < c.b, c.less);
        EXPECT_EQ(c.b > c.a, c.less);
    }
    const BtPoint p(1, 2, 3);
    EXPECT_FALSE(p < p);
    EXPECT_FALSE(p > p);
}

TEST(BtVectorTest, PointTextForm) {
    std::ostringstream out;
    out << BtPoint(1, -2.5f, 3);
    EXPECT_EQ(out.str(), "[ 1  -2.5  3 ]");
}

BtPoint weighted(const std::vector<BtPoint>& p, int i) {
    // Takes a pointer to member so that one formula serves x, y and z. The weights add up to 8, so
    // dividing by 8 leaves a constant list unchanged.
    auto f = [&](float BtPoint::*c) {
        return (-(p[i - 2].*c) + 4 * (p[i - 1].*c) + 2 * (p[i].*c) + 4 * (p[i + 1].*c) -
                (p[i + 2].*c)) /
               8;
    };
    return BtPoint(f(&BtPoint::x), f(&BtPoint::y), f(&BtPoint::z));
}

TEST(BtSmoothTest, WeightsOverTheOriginalValues) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-10, 10);
    // Five is the shortest list that changes, and only at index 2; the longer ones show whether
    // replaced values leak into later sums.
    for (int n : {5, 6, 9, 30}) {
        std::vector<BtPoint> orig(n);
        for (BtPoint& p : orig) {
            p = BtPoint(u(rng), u(rng), u(rng));
        }
        std::vector<BtPoint> pts = orig;
        BtSmooth(pts.data(), n);
        for (int i = 0; i < n; ++i) {
            if (i < 2 || i > n - 3) {
                EXPECT_EQ(pts[i], orig[i]) << n << " " << i;
            } else {
                EXPECT_POINT_NEAR(pts[i], weighted(orig, i), 64 * kFloatEps) << n << " " << i;
            }
        }
    }
}

TEST(BtSmoothTest, ShortListsStayAsTheyAre) {
    for (int n = 0; n <= 4; ++n) {
        // The buffer holds four points whatever n is, so a change made beyond n would show as
        // well.
        std::vector<BtPoint> pts = {BtPoint(1, 2, 3), BtPoint(-4, 0, 9), BtPoint(7, 7, 7),
                                    BtPoint(0, 0, 1)};
        const std::vector<BtPoint> orig = pts;
        BtSmooth(pts.data(), n);
        EXPECT_EQ(pts, orig) << n;
    }
    BtSmooth(static_cast<BtPoint*>(nullptr), 0);
    // The count alone would allow smoothing, so this reaches the null check.
    BtSmooth(static_cast<BtPoint*>(nullptr), 7);
}

// Anything with count() and [] works, as the base arrays do.
struct PointList {
    std::vector<BtPoint> v;
    int count() const { return int(v.size()); }
    const BtPoint& operator[](int i) const { return v[i]; }
};

TEST(BtSmoothTest, ArrayForm) {
    PointList list{
        {BtPoint(0, 0, 0), BtPoint(1, 0, 0), BtPoint(5, 0, 0), BtPoint(1, 0, 0), BtPoint(0, 0, 0)}};
    BtSmooth(&list);
    // The weights give -0 + 4·1 + 2·5 + 4·1 - 0 = 18, and 18 / 8 = 2.25, exact in float.
    EXPECT_EQ(list.v[2], BtPoint((4 + 10 + 4) / 8.0f, 0, 0));
    PointList empty;
    // With no elements there is no address of element 0 to take, so the count must be tested
    // before indexing.
    BtSmooth(&empty);
    BtSmooth(static_cast<const PointList*>(nullptr));
    PointList one{{BtPoint(1, 1, 1)}};
    BtSmooth(&one);
    EXPECT_EQ(one.v[0], BtPoint(1, 1, 1));

    BtArray<BtPoint> arr(5);
    arr[2] = BtPoint(5, 0, 0);
    arr[1] = arr[3] = BtPoint(1, 0, 0);
    const BtArray<BtPoint>* ptr = &arr;
    // The elements change even through a pointer to const, because BtSmooth casts the const away;
    // the array must therefore not be a truly constant object.
    BtSmooth(ptr);
    EXPECT_EQ(arr[2], BtPoint((4 + 10 + 4) / 8.0f, 0, 0));
    EXPECT_EQ(arr[0], BtPoint());
}

}  // namespace

#include "math/btangles.h"

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/btarray.h"
#include "testing/math_helpers.h"

// Oracle: Eigen in double precision. Eigen's matrices act on column vectors,
// ours on row vectors, so our matrix is the transpose of Eigen's, and our
// composition E(last) × E(middle) × E(first) is Eigen's
// R(first) · R(middle) · R(last).

namespace {

using kvrn_testing::kFloatEps;
using Mat3d = Eigen::Matrix3d;

const double kPi = 3.141592653589793;

struct Order {
    const char* name;
    int axes[3];
};

const Order kTaitBryan[] = {
    {"XYZ", {1, 2, 3}}, {"XZY", {1, 3, 2}}, {"YZX", {2, 3, 1}},
    {"YXZ", {2, 1, 3}}, {"ZXY", {3, 1, 2}}, {"ZYX", {3, 2, 1}},
};
const Order kProperEuler[] = {
    {"XYX", {1, 2, 1}}, {"XZX", {1, 3, 1}}, {"YXY", {2, 1, 2}},
    {"YZY", {2, 3, 2}}, {"ZXZ", {3, 1, 3}}, {"ZYZ", {3, 2, 3}},
};

std::vector<Order> allOrders() {
    std::vector<Order> v(std::begin(kTaitBryan), std::end(kTaitBryan));
    v.insert(v.end(), std::begin(kProperEuler), std::end(kProperEuler));
    return v;
}

Mat3d eigenAxis(int code, double a) {
    return Eigen::AngleAxisd(a, Eigen::Vector3d::Unit(code - 1)).toRotationMatrix();
}

// The rotation of an order sequence (first, middle, last) in Eigen's form.
Mat3d eigenSequence(const int (&order)[3], double first, double middle, double last) {
    return eigenAxis(order[0], first) * eigenAxis(order[1], middle) * eigenAxis(order[2], last);
}

// The rotation of a by-axis triple, as our composition reads it.
Mat3d eigenCompose(const int (&order)[3], const float (&angles)[3]) {
    return eigenSequence(order, angles[order[0] - 1], angles[order[1] - 1], angles[order[2] - 1]);
}

Bt3X3FloatMat fromEigen(const Mat3d& r) {
    // Transposed: our matrices act on row vectors.
    return Bt3X3FloatMat(float(r(0, 0)), float(r(1, 0)), float(r(2, 0)), float(r(0, 1)),
                         float(r(1, 1)), float(r(2, 1)), float(r(0, 2)), float(r(1, 2)),
                         float(r(2, 2)));
}

Bt3X3FloatMat randomRotation(std::mt19937& rng) {
    std::normal_distribution<double> n;
    Eigen::Quaterniond q(n(rng), n(rng), n(rng), n(rng));
    q.normalize();
    return fromEigen(q.toRotationMatrix());
}

// A triple with the first and last angles anywhere and the middle one strictly
// inside (lo, hi); for a proper Euler order the repeated axis takes one angle.
void randomTriple(std::mt19937& rng, const int (&order)[3], double lo, double hi,
                  float (*angles)[3]) {
    std::uniform_real_distribution<double> full(-kPi, kPi);
    std::uniform_real_distribution<double> mid(lo, hi);
    (*angles)[0] = float(full(rng));
    (*angles)[1] = float(full(rng));
    (*angles)[2] = float(full(rng));
    (*angles)[order[1] - 1] = float(mid(rng));
}

float sequenceAngle(const float (&angles)[3], const int (&order)[3], int n) {
    return angles[order[n] - 1];
}

// Composition: each element is a sum of at most two rounded products per
// elementary step over correctly rounded sines and cosines, a few ulps of 1 in
// all; 8 ulps leaves room without hiding a wrong sign or axis (those are O(1)).
const double kComposeTol = 8 * kFloatEps;
// Decompose then recompose: the composition error twice plus the arc tangents'
// rounding.
const double kRecomposeTol = 16 * kFloatEps;

TEST(BtAnglesTest, OrdersTableRows) {
    const RotationOrders::Table& t = RotationOrders::orders();
    for (int r = 0; r < RotationOrders::Count; ++r) {
        for (int n = 0; n < 3; ++n) {
            EXPECT_EQ(t[r][n], kTaitBryan[r].axes[n]) << kTaitBryan[r].name;
        }
    }
}

TEST(BtAnglesTest, CompositionMatchesEigenForEveryOrder) {
    std::mt19937 rng(1234);
    for (const Order& o : allOrders()) {
        for (int iter = 0; iter < 500; ++iter) {
            float angles[3];
            randomTriple(rng, o.axes, -kPi / 2, kPi / 2, &angles);
            const Bt3X3FloatMat m = BtComposeRotationMatrix(angles, o.axes);
            EXPECT_MAT3_NEAR(m, eigenCompose(o.axes, angles).transpose(), kComposeTol)
                << o.name << " angles " << angles[0] << " " << angles[1] << " " << angles[2];
        }
    }
}

TEST(BtAnglesTest, ArrayAndPointOverloadsCompose) {
    struct Indexable {
        float v[3];
        float operator[](int i) const { return v[i]; }
    };
    struct IntIndexable {
        int v[3];
        int operator[](int i) const { return v[i]; }
    };
    const float angles[3] = {0.3f, -1.1f, 2.4f};
    const int order[3] = {2, 3, 1};
    const Bt3X3FloatMat want = BtComposeRotationMatrix(angles, order);
    EXPECT_EQ(BtComposeRotationMatrix(Indexable{{0.3f, -1.1f, 2.4f}}, IntIndexable{{2, 3, 1}}),
              want);
    EXPECT_EQ(BtComposeRotationMatrix(BtPoint(0.3f, -1.1f, 2.4f), IntIndexable{{2, 3, 1}}), want);

    // The base arrays, as callers hold angle triples and orders.
    BtArray<float> fa(3);
    BtArray<int> oa(3);
    for (int n = 0; n < 3; ++n) {
        fa[n] = angles[n];
        oa[n] = order[n];
    }
    EXPECT_EQ(BtComposeRotationMatrix(fa, oa), want);
    EXPECT_EQ(BtComposeRotationMatrix(BtPoint(0.3f, -1.1f, 2.4f), oa), want);
}

// Away from gimbal lock the first and last angles are determined to about
// eps / cos(middle) (Tait–Bryan) or eps / sin(middle) (proper Euler): the
// tolerance follows that conditioning.
TEST(BtAnglesTest, DecompositionGivesTheTripleBack) {
    std::mt19937 rng(99);
    for (const Order& o : kTaitBryan) {
        for (int iter = 0; iter < 1000; ++iter) {
            float angles[3];
            randomTriple(rng, o.axes, -kPi / 2, kPi / 2, &angles);
            const Bt3X3FloatMat m = BtComposeRotationMatrix(angles, o.axes);
            float got[3] = {0, 0, 0};
            BtGetDecomposedRotationMatrix(&got, o.axes, m);
            const double cond = std::cos(double(sequenceAngle(angles, o.axes, 1)));
            EXPECT_ANGLES_NEAR(got, angles, 16 * kFloatEps / cond) << o.name;
        }
    }
    // A proper Euler triple by axis holds one angle for the repeated axis, so
    // the composition applies it twice; the decomposition finds it again, or
    // for a middle angle on the other side of 0 the twin (a + π, −b, a + π).
    for (const Order& o : kProperEuler) {
        for (int iter = 0; iter < 1000; ++iter) {
            float angles[3];
            randomTriple(rng, o.axes, -kPi / 2, kPi / 2, &angles);
            const Bt3X3FloatMat m = BtComposeRotationMatrix(angles, o.axes);
            float got[3] = {angles[0], angles[1], angles[2]};
            BtGetDecomposedRotationMatrix(&got, o.axes, m);
            const int i = o.axes[0] - 1, j = o.axes[1] - 1;
            const double tol = 16 * kFloatEps / std::fabs(std::sin(double(angles[j])));
            float want[3] = {angles[0], angles[1], angles[2]};
            if (std::signbit(got[j]) != std::signbit(angles[j])) {
                want[i] = float(angles[i] + kPi);
                want[j] = -angles[j];
            }
            EXPECT_ANGLES_NEAR(got, want, tol) << o.name;
        }
    }
}

TEST(BtAnglesTest, RecomposingAnyDecompositionGivesTheMatrixBack) {
    std::mt19937 rng(7);
    for (const Order& o : kTaitBryan) {
        for (int iter = 0; iter < 1000; ++iter) {
            const Bt3X3FloatMat m = randomRotation(rng);
            float got[3];
            BtGetDecomposedRotationMatrix(&got, o.axes, m);
            EXPECT_MAT3_NEAR(BtComposeRotationMatrix(got, o.axes), m, kRecomposeTol) << o.name;
        }
    }
    // Proper Euler matrices in general have different first and last angles;
    // the sequence form keeps both.
    for (const Order& o : kProperEuler) {
        for (int iter = 0; iter < 1000; ++iter) {
            const Bt3X3FloatMat m = randomRotation(rng);
            float seq[3];
            BtDecomposeRotationSequence(&seq, o.axes, m);
            EXPECT_MAT3_NEAR(m, eigenSequence(o.axes, seq[0], seq[1], seq[2]).transpose(),
                             kRecomposeTol)
                << o.name;
        }
    }
}

// Near gimbal lock the individual first and last angles are ill-determined,
// but the bands switch to their sum or difference, so the rotation survives.
TEST(BtAnglesTest, RecompositionHoldsNearGimbalLock) {
    std::mt19937 rng(5);
    const double offsets[] = {1e-3, 5e-4, 1e-4, 1e-5, 1e-6, 0.0};
    for (const Order& o : allOrders()) {
        const bool proper = o.axes[0] == o.axes[2];
        for (double off : offsets) {
            for (double sign : {-1.0, 1.0}) {
                for (int iter = 0; iter < 50; ++iter) {
                    std::uniform_real_distribution<double> full(-kPi, kPi);
                    std::uniform_real_distribution<double> jitter(-off, off);
                    // Tait–Bryan lock at ±π/2; proper Euler at 0 and π.
                    const double lock = proper ? (sign > 0 ? kPi : 0.0) : sign * kPi / 2;
                    const double middle = lock + jitter(rng);
                    const double first = full(rng), last = full(rng);
                    const Mat3d r = eigenSequence(o.axes, first, middle, last);
                    const Bt3X3FloatMat m = fromEigen(r);
                    float seq[3];
                    BtDecomposeRotationSequence(&seq, o.axes, m);
                    EXPECT_MAT3_NEAR(m, eigenSequence(o.axes, seq[0], seq[1], seq[2]).transpose(),
                                     kRecomposeTol)
                        << o.name << " middle " << middle;
                    if (!proper) {
                        float byAxis[3];
                        BtGetDecomposedRotationMatrix(&byAxis, o.axes, m);
                        EXPECT_MAT3_NEAR(BtComposeRotationMatrix(byAxis, o.axes), m, kRecomposeTol)
                            << o.name << " middle " << middle;
                    }
                }
            }
        }
    }
}

// Exact gimbal lock: the combined angle is split evenly between the first and
// the last axis.
TEST(BtAnglesTest, ExactGimbalLockSplitsTheCombinedAngle) {
    for (const Order& o : kTaitBryan) {
        for (float sign : {1.0f, -1.0f}) {
            float angles[3];
            angles[o.axes[0] - 1] = 0.5f;
            angles[o.axes[1] - 1] = sign * 1.5707964f;
            angles[o.axes[2] - 1] = 0.2f;
            Bt3X3FloatMat m = BtComposeRotationMatrix(angles, o.axes);
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    if (std::fabs(m[r][c]) < 1e-6f) {
                        m[r][c] = 0.0f;
                    }
                }
            }
            float got[3];
            BtGetDecomposedRotationMatrix(&got, o.axes, m);
            const float first = got[o.axes[0] - 1], middle = got[o.axes[1] - 1],
                        last = got[o.axes[2] - 1];
            EXPECT_EQ(middle, sign * 1.5707964f) << o.name;
            EXPECT_EQ(std::fabs(first), std::fabs(last)) << o.name;
            EXPECT_MAT3_NEAR(BtComposeRotationMatrix(got, o.axes), m, kRecomposeTol) << o.name;
        }
    }
    const int xyz[3] = {1, 2, 3};
    float angles[3] = {0.5f, 1.5707964f, 0.2f};
    Bt3X3FloatMat m = BtComposeRotationMatrix(angles, xyz);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (std::fabs(m[r][c]) < 1e-6f) {
                m[r][c] = 0.0f;
            }
        }
    }
    float got[3];
    BtGetDecomposedRotationMatrix(&got, xyz, m);
    EXPECT_NEAR(got[0], 0.35f, 4 * kFloatEps);
    EXPECT_NEAR(got[2], 0.35f, 4 * kFloatEps);
}

TEST(BtAnglesTest, IdentityDecomposesToZero) {
    for (const Order& o : kTaitBryan) {
        float got[3] = {9, 9, 9};
        BtGetDecomposedRotationMatrix(&got, o.axes, Bt3X3FloatMat::MultiplicativeIdentity);
        EXPECT_EQ(got[0], 0.0f) << o.name;
        EXPECT_EQ(got[1], 0.0f) << o.name;
        EXPECT_EQ(got[2], 0.0f) << o.name;
    }
}

TEST(BtAnglesTest, TwinTripleComposesTheSameMatrix) {
    std::mt19937 rng(11);
    for (const Order& o : kTaitBryan) {
        for (int iter = 0; iter < 200; ++iter) {
            float a[3];
            randomTriple(rng, o.axes, -kPi, kPi, &a);
            float twin[3];
            twin[o.axes[0] - 1] = a[o.axes[0] - 1] + float(kPi);
            twin[o.axes[1] - 1] = float(kPi) - a[o.axes[1] - 1];
            twin[o.axes[2] - 1] = a[o.axes[2] - 1] + float(kPi);
            EXPECT_MAT3_NEAR(BtComposeRotationMatrix(twin, o.axes),
                             BtComposeRotationMatrix(a, o.axes), kRecomposeTol)
                << o.name;
        }
    }
}

// Tait–Bryan decompositions overwrite all three elements; proper Euler ones
// leave the axis they do not use alone.
TEST(BtAnglesTest, DecompositionTouchesOnlyTheOrdersAxes) {
    std::mt19937 rng(3);
    for (const Order& o : allOrders()) {
        const Bt3X3FloatMat m = randomRotation(rng);
        float got[3] = {123.0f, 123.0f, 123.0f};
        BtGetDecomposedRotationMatrix(&got, o.axes, m);
        for (int axis = 0; axis < 3; ++axis) {
            const bool used =
                o.axes[0] - 1 == axis || o.axes[1] - 1 == axis || o.axes[2] - 1 == axis;
            if (used) {
                EXPECT_NE(got[axis], 123.0f) << o.name << " axis " << axis;
            } else {
                EXPECT_EQ(got[axis], 123.0f) << o.name << " axis " << axis;
            }
        }
        float seq[3];
        BtDecomposeRotationSequence(&seq, o.axes, m);
        EXPECT_EQ(got[o.axes[2] - 1], seq[2]) << o.name;
    }
}

TEST(BtAnglesTest, NotANumberDecomposesWithoutCrashing) {
    Bt3X3FloatMat m(NAN);
    float got[3] = {0, 0, 0};
    BtGetDecomposedRotationMatrix(&got, RotationOrders::orders()[0], m);
    EXPECT_TRUE(std::isnan(got[0]) && std::isnan(got[1]) && std::isnan(got[2]));
}

TEST(BtAnglesTest, FindA) {
    float a = 0;
    BtFindA(&a, 1.0f, -1.0f);
    EXPECT_EQ(a, std::atan2(1.0f, -1.0f));
}

// ---- closest angles ----------------------------------------------------------

double squaredDistance(const float (&x)[3], const float (&p)[3]) {
    double sum = 0;
    for (int n = 0; n < 3; ++n) {
        sum += (double(x[n]) - p[n]) * (double(x[n]) - p[n]);
    }
    return sum;
}

// The best any representative of a solution can do: each angle folded to
// within half a turn of the previous one.
double bestDistance(const float (&x)[3], const float (&p)[3]) {
    double sum = 0;
    for (int n = 0; n < 3; ++n) {
        const double d = kvrn_testing::angleDiff(x[n], p[n]);
        sum += d * d;
    }
    return sum;
}

TEST(BtClosestAnglesTest, ResultIsTheSameRotationAndNoFartherThanEitherSolution) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> prev(-4 * kPi, 4 * kPi);
    std::uniform_int_distribution<int> turns(-3, 3);
    for (const Order& o : kTaitBryan) {
        for (int iter = 0; iter < 500; ++iter) {
            const Bt3X3FloatMat m = randomRotation(rng);
            float c[3];
            BtGetDecomposedRotationMatrix(&c, o.axes, m);
            float twin[3];
            twin[o.axes[0] - 1] = c[o.axes[0] - 1] + float(kPi);
            twin[o.axes[1] - 1] = float(kPi) - c[o.axes[1] - 1];
            twin[o.axes[2] - 1] = c[o.axes[2] - 1] + float(kPi);
            const float p[3] = {float(prev(rng)), float(prev(rng)), float(prev(rng))};
            for (const float(*base)[3] : {&c, &twin}) {
                float moved[3];
                for (int n = 0; n < 3; ++n) {
                    moved[n] = float((*base)[n] + turns(rng) * 2 * kPi);
                }
                float r[3];
                BtGetClosestAngles(&r, p, moved, o.axes);
                // Angles up to ~20 rad carry ~2 ulps of 16 each.
                EXPECT_MAT3_NEAR(BtComposeRotationMatrix(r, o.axes), m, 64 * kFloatEps) << o.name;
                const double best = std::fmin(bestDistance(c, p), bestDistance(twin, p));
                EXPECT_LE(squaredDistance(r, p), best + 1e-4) << o.name;
            }
        }
    }
}

// The choice written out step by step, for finite angles a few turns apart.
void referenceClosest(float (*r)[3], const float (&p)[3], const float (&c)[3]) {
    const float pi = 3.1415927f, turn = 6.2831855f;
    float sets[2][3] = {{c[0], c[1], c[2]}, {c[0] + pi, pi - c[1], c[2] + pi}};
    float sums[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
        for (int n = 0; n < 3; ++n) {
            const float hi = p[n] + pi, lo = p[n] - pi;
            for (int guard = 0; sets[s][n] > hi && guard < 100; ++guard) {
                sets[s][n] -= turn;
            }
            for (int guard = 0; sets[s][n] < lo && guard < 100; ++guard) {
                sets[s][n] += turn;
            }
            const float d = sets[s][n] - p[n];
            sums[s] = float(double(sums[s]) + double(d) * double(d));
        }
    }
    const int pick = sums[1] < sums[0] ? 1 : 0;
    for (int n = 0; n < 3; ++n) {
        (*r)[n] = sets[pick][n];
    }
}

TEST(BtClosestAnglesTest, MatchesTheStepByStepChoiceExactly) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> prev(-40.0f, 40.0f);
    std::uniform_real_distribution<float> cand(-12.0f, 12.0f);
    std::uniform_real_distribution<float> near(-0.2f, 0.2f);
    for (int iter = 0; iter < 20000; ++iter) {
        const float p[3] = {prev(rng), prev(rng), prev(rng)};
        float c[3] = {cand(rng), cand(rng), cand(rng)};
        if (iter % 2) {
            // Frame-to-frame motion: the candidate a little off the previous
            // angles, folded into one turn as a decomposition gives it.
            for (int n = 0; n < 3; ++n) {
                c[n] = float(std::remainder(double(p[n] + near(rng)), 2 * kPi));
            }
        }
        float r[3], want[3];
        BtGetClosestAngles(&r, p, c);
        referenceClosest(&want, p, c);
        for (int n = 0; n < 3; ++n) {
            EXPECT_EQ(r[n], want[n]) << iter << " " << n;
        }
    }
}

TEST(BtClosestAnglesTest, UnwrapsByWholeTurns) {
    const int xyz[3] = {1, 2, 3};
    const float p[3] = {3.0f, 0.0f, 0.0f};
    const float c[3] = {-3.0f, 0.0f, 0.0f};
    float r[3];
    BtGetClosestAngles(&r, p, c, xyz);
    EXPECT_EQ(r[0], -3.0f + 6.2831855f);
    EXPECT_EQ(r[1], 0.0f);
    EXPECT_EQ(r[2], 0.0f);
}

TEST(BtClosestAnglesTest, TieKeepsTheCandidate) {
    const float half = 1.5707964f;
    const float p[3] = {half, half, half};
    const float c[3] = {0.0f, half, 0.0f};
    float r[3];
    BtGetClosestAngles(&r, p, c);
    EXPECT_EQ(r[0], 0.0f);
    EXPECT_EQ(r[1], half);
    EXPECT_EQ(r[2], 0.0f);
}

TEST(BtClosestAnglesTest, OrderOverloadGathersAndScattersByAxis) {
    // previous and candidate by axis for ZXY (3, 1, 2): sequence (z, x, y).
    const int zxy[3] = {3, 1, 2};
    const float p[3] = {0.1f, 0.2f, 6.0f};
    const float c[3] = {0.1f, 0.2f, -0.2f};
    float r[3];
    BtGetClosestAngles(&r, p, c, zxy);
    EXPECT_EQ(r[0], 0.1f);
    EXPECT_EQ(r[1], 0.2f);
    EXPECT_EQ(r[2], -0.2f + 6.2831855f);

    struct Arr {
        float v[3];
        float& operator[](int i) { return v[i]; }
        const float& operator[](int i) const { return v[i]; }
    };
    Arr ra{}, pa{{0.1f, 0.2f, 6.0f}}, ca{{0.1f, 0.2f, -0.2f}};
    struct IntArr {
        int v[3];
        int operator[](int i) const { return v[i]; }
    };
    BtGetClosestAngles(&ra, pa, ca, IntArr{{3, 1, 2}});
    EXPECT_EQ(ra[2], r[2]);

    BtArray<float> rb(3), pb(3), cb(3);
    BtArray<int> ob(3);
    for (int n = 0; n < 3; ++n) {
        pb[n] = p[n];
        cb[n] = c[n];
        ob[n] = zxy[n];
    }
    BtGetClosestAngles(&rb, pb, cb, ob);
    EXPECT_EQ(rb[0], r[0]);
    EXPECT_EQ(rb[1], r[1]);
    EXPECT_EQ(rb[2], r[2]);
    // In order sequence (z, x, y) there is nothing to gather.
    BtArray<float> sp(3), sc(3), sr(3);
    for (int n = 0; n < 3; ++n) {
        sp[n] = p[zxy[n] - 1];
        sc[n] = c[zxy[n] - 1];
    }
    BtGetClosestAngles(&sr, sp, sc);
    EXPECT_EQ(sr[0], r[2]);
    EXPECT_EQ(sr[1], r[0]);
    EXPECT_EQ(sr[2], r[1]);
}

TEST(BtClosestAnglesTest, ReappliedResultIsAFixedPoint) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> prev(-10, 10);
    for (const Order& o : kTaitBryan) {
        for (int iter = 0; iter < 100; ++iter) {
            const float p[3] = {float(prev(rng)), float(prev(rng)), float(prev(rng))};
            float c[3];
            BtGetDecomposedRotationMatrix(&c, o.axes, randomRotation(rng));
            float r[3], again[3];
            BtGetClosestAngles(&r, p, c, o.axes);
            BtGetClosestAngles(&again, r, c, o.axes);
            EXPECT_EQ(again[0], r[0]);
            EXPECT_EQ(again[1], r[1]);
            EXPECT_EQ(again[2], r[2]);
        }
    }
}

template <size_t N>
void closestAnglesOfAll(const float (&bad)[N], const float (&c)[3]) {
    alarm(10);
    const int xyz[3] = {1, 2, 3};
    float r[3];
    for (float b : bad) {
        const float p[3] = {b, b, b};
        BtGetClosestAngles(&r, p, c, xyz);
    }
    std::exit(0);
}

// Previous angles far outside any animation curve, or not numbers at all,
// must neither hang nor give another rotation.
TEST(BtClosestAnglesTest, HugeAndNonFinitePreviousAnglesTerminate) {
    const float bad[] = {1e5f, -3e6f, 1e7f, 1e30f, -1e38f, INFINITY, -INFINITY, NAN};
    const int xyz[3] = {1, 2, 3};
    const float c[3] = {0.4f, -0.3f, 2.9f};
    // In a child with an alarm, so that a hang fails the test instead of
    // stalling the suite.
    ASSERT_EXIT(closestAnglesOfAll(bad, c), ::testing::ExitedWithCode(0), "");

    const Bt3X3FloatMat m = BtComposeRotationMatrix(c, xyz);
    for (float b : bad) {
        const float p[3] = {b, 0.0f, b};
        float r[3];
        BtGetClosestAngles(&r, p, c, xyz);
        if (std::isfinite(b) && std::fabs(b) < 2097152.0f) {
            // Unwrapped next to b: the same rotation up to b's float spacing.
            const double ulp = std::nextafter(std::fabs(b), INFINITY) - std::fabs(b);
            EXPECT_LE(std::fabs(double(r[0]) - b), kPi + ulp) << b;
            EXPECT_MAT3_NEAR(BtComposeRotationMatrix(r, xyz), m, 2 * ulp) << b;
        } else {
            // Nothing to unwrap against: the angles stay those of one of the
            // two solutions, not moved by turns.
            EXPECT_LE(std::fabs(r[0]), 2 * kPi) << b;
            EXPECT_LE(std::fabs(r[2]), 2 * kPi) << b;
            EXPECT_MAT3_NEAR(BtComposeRotationMatrix(r, xyz), m, kRecomposeTol) << b;
        }
    }
}

}  // namespace

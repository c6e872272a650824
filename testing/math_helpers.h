/*
 * Compares matrices, points, angles and quaternions in GoogleTest and explains a mismatch with
 * both values, their difference and the tolerance. The macros go through EXPECT_PRED_FORMAT3,
 * which hands a comparison function the source text of its three arguments (ea, eb, et) and then
 * their values. The functions are templates wherever the operands are more than plain numbers, so
 * the two sides may have different types if both offer the element access used. Matrix sizes share
 * one comparison, and both quaternion checks share one report.
 */
#ifndef KVRN_TESTING_MATH_HELPERS_H
#define KVRN_TESTING_MATH_HELPERS_H

// Tolerance comparisons for matrices, points, angles and quaternions.
//
// The matrix helpers take anything indexable as m[r][c] (our matrices) or
// m(r, c) (Eigen), so our row-vector matrices compare directly with Eigen's
// transposes. Tolerances are absolute; the values compared are O(1), so they
// read as multiples of FLT_EPSILON (kFloatEps).
//
//   EXPECT_MAT3_NEAR(a, b, tol)     every |a[r][c] − b[r][c]| ≤ tol
//   EXPECT_MAT4_NEAR(a, b, tol)
//   EXPECT_POINT_NEAR(a, b, tol)    fields x, y, z
//   EXPECT_ANGLE_NEAR(a, b, tol)    radians, equal modulo whole turns
//   EXPECT_ANGLES_NEAR(a, b, tol)   three angles, each modulo whole turns
//   EXPECT_QUAT_NEAR(a, b, tol)     fields w, x, y, z
//   EXPECT_SAME_ROTATION_QUAT(a, b, tol)  q or −q

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <sstream>

namespace kvrn_testing {

// About 1.19e-7, the step between neighbouring floats just above 1. It is held as a double so that
// multiples of it lose nothing.
constexpr double kFloatEps = FLT_EPSILON;
constexpr double kTwoPi = 6.283185307179586;

// Drops out of overload resolution when m(r, c) doesn't compile, leaving the bracket form. The
// unnamed last parameter only ranks the two.
template <class M>
auto matElem(const M& m, int r, int c, int) -> decltype(static_cast<double>(m(r, c))) {
    return static_cast<double>(m(r, c));
}
template <class M>
auto matElem(const M& m, int r, int c, long) -> decltype(static_cast<double>(m[r][c])) {
    return static_cast<double>(m[r][c]);
}
template <class M>
double matElem(const M& m, int r, int c) {
    // The literal 0 is an int, an exact match for the first overload and a conversion for the long
    // one. A type that supports both forms therefore uses m(r, c) instead of being ambiguous.
    return matElem(m, r, c, 0);
}

// Looks only at the first N rows and columns, so a larger matrix can be checked by its upper left
// block. The largest single difference decides, not a sum or norm.
template <int N, class A, class B>
::testing::AssertionResult matNear(const char* ea, const char* eb, const char* et, const A& a,
                                   const B& b, double tol) {
    double worst = 0.0;
    int wr = 0, wc = 0;
    bool nan = false;
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) {
            const double d = std::fabs(matElem(a, r, c) - matElem(b, r, c));
            // A NaN compares false with everything, so without this branch it would be passed over
            // and the check could succeed. Once one is seen, later ordinary differences no longer
            // move the reported position. Equal infinities also land here, as their difference is
            // NaN.
            if (std::isnan(d)) {
                nan = true;
                wr = r;
                wc = c;
            } else if (d > worst && !nan) {
                worst = d;
                wr = r;
                wc = c;
            }
        }
    }
    if (!nan && worst <= tol) {
        return ::testing::AssertionSuccess();
    }
    std::ostringstream out;
    // Nine significant digits are enough to tell any two different floats apart.
    out.precision(9);
    out << ea << " and " << eb << " differ by " << (nan ? NAN : worst) << " at [" << wr << "]["
        << wc << "] (" << et << " = " << tol << ")\n";
    for (int r = 0; r < N; ++r) {
        out << "  ";
        for (int c = 0; c < N; ++c) {
            out << matElem(a, r, c) << " ";
        }
        out << " |  ";
        for (int c = 0; c < N; ++c) {
            out << matElem(b, r, c) << " ";
        }
        out << "\n";
    }
    return ::testing::AssertionFailure() << out.str();
}

template <class A, class B>
::testing::AssertionResult mat3Near(const char* ea, const char* eb, const char* et, const A& a,
                                    const B& b, double tol) {
    return matNear<3>(ea, eb, et, a, b, tol);
}
template <class A, class B>
::testing::AssertionResult mat4Near(const char* ea, const char* eb, const char* et, const A& a,
                                    const B& b, double tol) {
    return matNear<4>(ea, eb, et, a, b, tol);
}

// The difference a − b folded into [−π, π].
inline double angleDiff(double a, double b) {
    // remainder() rounds the quotient to the nearest whole number, so angles on either side of the
    // wrap come out close: 3.1 and -3.1 differ by 6.2, which folds to about -0.083. fmod() would
    // leave 6.2.
    return std::remainder(a - b, kTwoPi);
}

inline ::testing::AssertionResult angleNear(const char* ea, const char* eb, const char* et,
                                            double a, double b, double tol) {
    const double d = std::fabs(angleDiff(a, b));
    if (d <= tol) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << ea << " = " << a << " and " << eb << " = " << b << " differ by " << d
           << " modulo 2π (" << et << " = " << tol << ")";
}

// Each angle is compared on its own, so two triples that describe the same rotation with different
// angles fail. The report names the first element out of tolerance.
template <class A, class B>
::testing::AssertionResult anglesNear(const char* ea, const char* eb, const char* et, const A& a,
                                      const B& b, double tol) {
    for (int n = 0; n < 3; ++n) {
        const double d = std::fabs(angleDiff(a[n], b[n]));
        // Written as a negated <= so that a NaN difference fails; d > tol would let it through.
        if (!(d <= tol)) {
            std::ostringstream out;
            out.precision(9);
            out << ea << " = (" << a[0] << ", " << a[1] << ", " << a[2] << ") and " << eb << " = ("
                << b[0] << ", " << b[1] << ", " << b[2] << ") differ by " << d << " in element "
                << n << " modulo 2π (" << et << " = " << tol << ")";
            return ::testing::AssertionFailure() << out.str();
        }
    }
    return ::testing::AssertionSuccess();
}

template <class A, class B>
::testing::AssertionResult pointNear(const char* ea, const char* eb, const char* et, const A& a,
                                     const B& b, double tol) {
    // The distance is the largest coordinate difference, not the straight-line length: offsets of
    // 0.3, 0.4 and 0 give 0.4, not 0.5. The casts make float operands subtract in double.
    const double d =
        std::fmax(std::fmax(std::fabs(double(a.x) - b.x), std::fabs(double(a.y) - b.y)),
                  std::fabs(double(a.z) - b.z));
    if (d <= tol) {
        return ::testing::AssertionSuccess();
    }
    std::ostringstream out;
    out.precision(9);
    out << ea << " = (" << a.x << ", " << a.y << ", " << a.z << ") and " << eb << " = (" << b.x
        << ", " << b.y << ", " << b.z << ") differ by " << d << " (" << et << " = " << tol << ")";
    return ::testing::AssertionFailure() << out.str();
}

// Largest component difference between a and sign * b; a sign of -1 measures a against the negated
// b.
template <class A, class B>
double quatDist(const A& a, const B& b, double sign) {
    return std::fmax(
        std::fmax(std::fabs(double(a.w) - sign * b.w), std::fabs(double(a.x) - sign * b.x)),
        std::fmax(std::fabs(double(a.y) - sign * b.y), std::fabs(double(a.z) - sign * b.z)));
}

template <class A, class B>
::testing::AssertionResult quatResult(const char* ea, const char* eb, const char* et, const A& a,
                                      const B& b, double tol, double d) {
    if (d <= tol) {
        return ::testing::AssertionSuccess();
    }
    // Prints b as given. When sameRotationQuat matched the negated b more closely, d can be
    // smaller than the printed components suggest.
    std::ostringstream out;
    out.precision(9);
    out << ea << " = (" << a.w << ", " << a.x << ", " << a.y << ", " << a.z << ") and " << eb
        << " = (" << b.w << ", " << b.x << ", " << b.y << ", " << b.z << ") differ by " << d << " ("
        << et << " = " << tol << ")";
    return ::testing::AssertionFailure() << out.str();
}

template <class A, class B>
::testing::AssertionResult quatNear(const char* ea, const char* eb, const char* et, const A& a,
                                    const B& b, double tol) {
    return quatResult(ea, eb, et, a, b, tol, quatDist(a, b, 1.0));
}

// A quaternion and its negation turn space the same way, so the nearer of the two counts. For (1,
// 0, 0, 0) and (-1, 0, 0, 0) the distances are 2 and 0: this check passes where quatNear fails at
// a small tolerance.
template <class A, class B>
::testing::AssertionResult sameRotationQuat(const char* ea, const char* eb, const char* et,
                                            const A& a, const B& b, double tol) {
    return quatResult(ea, eb, et, a, b, tol, std::fmin(quatDist(a, b, 1.0), quatDist(a, b, -1.0)));
}

}  // namespace kvrn_testing

// The leading :: lets the macros be used from inside any namespace. A failure is recorded but the
// test goes on.
#define EXPECT_MAT3_NEAR(a, b, tol) EXPECT_PRED_FORMAT3(::kvrn_testing::mat3Near, a, b, tol)
#define EXPECT_MAT4_NEAR(a, b, tol) EXPECT_PRED_FORMAT3(::kvrn_testing::mat4Near, a, b, tol)
#define EXPECT_POINT_NEAR(a, b, tol) EXPECT_PRED_FORMAT3(::kvrn_testing::pointNear, a, b, tol)
#define EXPECT_ANGLE_NEAR(a, b, tol) EXPECT_PRED_FORMAT3(::kvrn_testing::angleNear, a, b, tol)
#define EXPECT_ANGLES_NEAR(a, b, tol) EXPECT_PRED_FORMAT3(::kvrn_testing::anglesNear, a, b, tol)
#define EXPECT_QUAT_NEAR(a, b, tol) EXPECT_PRED_FORMAT3(::kvrn_testing::quatNear, a, b, tol)
#define EXPECT_SAME_ROTATION_QUAT(a, b, tol) \
    EXPECT_PRED_FORMAT3(::kvrn_testing::sameRotationQuat, a, b, tol)

#endif  // KVRN_TESTING_MATH_HELPERS_H

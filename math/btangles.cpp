#include "math/btangles.h"

#include <cmath>

#include "math/btelementary.h"

namespace {

const RotationOrders::Table kOrders = {
    {1, 2, 3}, {1, 3, 2}, {2, 3, 1}, {2, 1, 3}, {3, 1, 2}, {3, 2, 1},
};

// Switch to the combined-angle formulas once the middle axis is within 45° of
// the gimbal lock.
constexpr double kBand = 0.70711;

constexpr float kPi = 3.1415927f;
constexpr float kTurn = 6.2831855f;
constexpr double kTwoPi = 6.283185307179586;

// Unwrapping steps a turn at a time up to 4096 turns apart, and jumps beyond.
constexpr float kMaxSteppedDistance = 4096.0f * kTurn;
// From here on a float is coarser than 1/4 rad: an unwrapped value would no
// longer describe the same rotation.
constexpr float kMaxUnwrapMagnitude = 2097152.0f;  // 2^21

float atan2d(float y, float x) {
    return static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)));
}

// x moved by whole turns into [p − π, p + π]: while above, a turn down; then
// while below, a turn up. The common case of at most one turn each way is done
// in the vector code below; this out-of-line general case takes any number of
// turns and the inputs that cannot be unwrapped at all. Angles that are not finite, or so
// far out that a float cannot carry the result, stay as they are; far apart
// ones jump by the exact turn count, rounded once, before the stepping.
[[gnu::noinline]] float unwrapSlow(float x, float p) {
    if (!(std::fabs(x - p) <= kMaxSteppedDistance)) {
        if (!std::isfinite(x) || !std::isfinite(p) || std::fabs(x) >= kMaxUnwrapMagnitude ||
            std::fabs(p) >= kMaxUnwrapMagnitude) {
            return x;
        }
        const double turns = (static_cast<double>(x) - p) / kTwoPi;
        x = static_cast<float>(x - std::nearbyint(turns) * kTwoPi);
    }
    const float hi = p + kPi;
    const float lo = p - kPi;
    // A step that no longer changes x (|x| far beyond a turn's resolution)
    // ends the loop instead of spinning.
    while (x > hi) {
        const float next = x - kTurn;
        if (next == x) {
            break;
        }
        x = next;
    }
    while (x < lo) {
        const float next = x + kTurn;
        if (next == x) {
            break;
        }
        x = next;
    }
    return x;
}

// Both candidate sets side by side in vector lanes (element 3 unused): the
// same comparisons, steps and roundings as one angle at a time.
typedef float V4f __attribute__((vector_size(16)));
typedef int V4i __attribute__((vector_size(16)));
typedef float V2f __attribute__((vector_size(8)));
typedef double V2d __attribute__((vector_size(16)));

// One turn down where above hi, then one turn up where below lo. Subtracting
// a masked turn leaves the other lanes exactly as they were (x − 0 is x, also
// for −0).
inline V4f stepOnce(V4f x, V4f hi, V4f lo) {
    const V4i turn = (V4i)(V4f{kTurn, kTurn, kTurn, kTurn});
    const V4i negTurn = (V4i)(V4f{-kTurn, -kTurn, -kTurn, -kTurn});
    x = x - (V4f)(turn & (x > hi));
    x = x - (V4f)(negTurn & (x < lo));
    return x;
}

// Lanes that one turn each way did not bring into range take the general case
// from their original value.
inline V4f finishUnwrap(V4f x, V4f orig, V4f p, V4f hi, V4f lo) {
    const V4i out = (x > hi) | (x < lo);
    if (out[0] | out[1] | out[2]) {
        for (int n = 0; n < 3; ++n) {
            if (out[n]) {
                x[n] = unwrapSlow(orig[n], p[n]);
            }
        }
    }
    return x;
}

inline void closestInSequence(float (*result)[3], const float (&previous)[3],
                              const float (&candidate)[3]) {
    const V4f p = {previous[0], previous[1], previous[2], 0.0f};
    const V4f hi = p + kPi;
    const V4f lo = p - kPi;
    const V4f a0 = {candidate[0], candidate[1], candidate[2], 0.0f};
    const V4f b0 = {candidate[0] + kPi, kPi - candidate[1], candidate[2] + kPi, 0.0f};
    const V4f a = finishUnwrap(stepOnce(a0, hi, lo), a0, p, hi, lo);
    const V4f b = finishUnwrap(stepOnce(b0, hi, lo), b0, p, hi, lo);
    // Squared distances: single-precision differences, squared and added in
    // double, the running sum rounded to single after every addition.
    const V4f da = a - p;
    const V4f db = b - p;
    V2d sum = {0.0, 0.0};
    for (int n = 0; n < 3; ++n) {
        const V2d d = {da[n], db[n]};
        sum = __builtin_convertvector(__builtin_convertvector(sum + d * d, V2f), V2d);
    }
    const V4f& chosen = sum[1] < sum[0] ? b : a;
    (*result)[0] = chosen[0];
    (*result)[1] = chosen[1];
    (*result)[2] = chosen[2];
}

inline void decomposeSequence(float (*seq)[3], const int (&order)[3], const Bt3X3FloatMat& m);

}  // namespace

const RotationOrders::Table& RotationOrders::orders() {
    return kOrders;
}

namespace {

// Composition with the axes fixed at compile time (any order, including the
// proper Euler ones): the row updates then touch fixed elements.
template <int A0, int A1, int A2>
inline Bt3X3FloatMat composeFixed(const float (&angles)[3]) {
    float s0, c0, s1, c1, s2, c2;
    btmath_detail::sinCos(angles[A0], &s0, &c0);
    btmath_detail::sinCos(angles[A1], &s1, &c1);
    btmath_detail::sinCos(angles[A2], &s2, &c2);
    constexpr int p = (A0 + 1) % 3;
    constexpr int q = (A0 + 2) % 3;
    Bt3X3FloatMat m(1.0f);
    m[p][p] = c0;
    m[p][q] = s0;
    m[q][p] = -s0;
    m[q][q] = c0;
    btmath_detail::preRotateRowsOf<A1, 3>(m, s1, c1);
    btmath_detail::preRotateRowsOf<A2, 3>(m, s2, c2);
    return m;
}

Bt3X3FloatMat composeAny(const float (&angles)[3], const int (&order)[3]) {
    const int a0 = order[0] - 1;
    float s, c;
    btmath_detail::sinCos(angles[a0], &s, &c);
    Bt3X3FloatMat m(1.0f);
    const int p = a0 == 2 ? 0 : a0 + 1;
    const int q = a0 == 0 ? 2 : a0 - 1;
    m[p][p] = c;
    m[p][q] = s;
    m[q][p] = -s;
    m[q][q] = c;
    for (int n = 1; n < 3; ++n) {
        const int a = order[n] - 1;
        btmath_detail::sinCos(angles[a], &s, &c);
        btmath_detail::preRotateRows<3>(m, a, s, c);
    }
    return m;
}

}  // namespace

Bt3X3FloatMat BtComposeRotationMatrix(const float (&angles)[3], const int (&order)[3]) {
    switch (order[0] * 100 + order[1] * 10 + order[2]) {
        case 123:
            return composeFixed<0, 1, 2>(angles);
        case 132:
            return composeFixed<0, 2, 1>(angles);
        case 231:
            return composeFixed<1, 2, 0>(angles);
        case 213:
            return composeFixed<1, 0, 2>(angles);
        case 312:
            return composeFixed<2, 0, 1>(angles);
        case 321:
            return composeFixed<2, 1, 0>(angles);
        default:
            return composeAny(angles, order);
    }
}

void BtDecomposeRotationSequence(float (*seq)[3], const int (&order)[3], const Bt3X3FloatMat& m) {
    decomposeSequence(seq, order, m);
}

namespace {

// Tait–Bryan decomposition with the axis indices fixed at compile time.
template <int I, int J, int K>
inline void decomposeTaitBryan(float (*seq)[3], const Bt3X3FloatMat& m) {
    float first, middle, last;
    const float mki = m[K][I];
    const float s = std::sqrt(m[K][J] * m[K][J] + m[K][K] * m[K][K]);
    middle = atan2d(mki, s);
    if (static_cast<double>(mki) >= kBand) {
        const float a = atan2d(m[I][J] + m[J][K], m[J][J] - m[I][K]);
        first = s == 0.0f ? 0.5f * a : atan2d(-m[K][J], m[K][K]);
        last = a - first;
    } else if (static_cast<double>(mki) > -kBand || std::isnan(mki)) {
        first = atan2d(-m[K][J], m[K][K]);
        last = atan2d(-m[J][I], m[I][I]);
    } else {
        const float a = atan2d(m[J][K] - m[I][J], m[J][J] + m[I][K]);
        first = s == 0.0f ? 0.5f * a : atan2d(-m[K][J], m[K][K]);
        last = first - a;
    }
    // Anti-cyclic orders: the middle axis does not follow the first one.
    if (J != (I + 1) % 3) {
        first = -first;
        middle = -middle;
        last = -last;
    }
    (*seq)[0] = first;
    (*seq)[1] = middle;
    (*seq)[2] = last;
}

// Proper Euler decomposition (first axis == last axis).
void decomposeProperEuler(float (*seq)[3], const int (&order)[3], const Bt3X3FloatMat& m) {
    const int i = order[0] - 1;
    const int j = order[1] - 1;
    float first, middle, last;
    int kk = order[0] % 3;
    if (kk == j) {
        kk = (order[2] + 1) % 3;
    }
    const float mii = m[i][i];
    const float s = std::sqrt(m[i][j] * m[i][j] + m[i][kk] * m[i][kk]);
    middle = atan2d(s, mii);
    if (static_cast<double>(mii) >= kBand) {
        const float a = atan2d(m[j][kk] - m[kk][j], m[j][j] + m[kk][kk]);
        first = s == 0.0f ? 0.5f * a : atan2d(m[i][j], -m[i][kk]);
        last = a - first;
    } else if (static_cast<double>(mii) > -kBand || std::isnan(mii)) {
        first = atan2d(m[i][j], -m[i][kk]);
        last = atan2d(m[j][i], m[kk][i]);
    } else {
        const float a = atan2d(m[j][kk] + m[kk][j], m[j][j] - m[kk][kk]);
        first = s == 0.0f ? 0.5f * a : atan2d(m[i][j], -m[i][kk]);
        last = first - a;
    }
    if (j != order[0] % 3) {
        first = -first;
        middle = -middle;
        last = -last;
    }
    (*seq)[0] = first;
    (*seq)[1] = middle;
    (*seq)[2] = last;
}

inline void decomposeSequence(float (*seq)[3], const int (&order)[3], const Bt3X3FloatMat& m) {
    switch (order[0] * 100 + order[1] * 10 + order[2]) {
        case 123:
            return decomposeTaitBryan<0, 1, 2>(seq, m);
        case 132:
            return decomposeTaitBryan<0, 2, 1>(seq, m);
        case 231:
            return decomposeTaitBryan<1, 2, 0>(seq, m);
        case 213:
            return decomposeTaitBryan<1, 0, 2>(seq, m);
        case 312:
            return decomposeTaitBryan<2, 0, 1>(seq, m);
        case 321:
            return decomposeTaitBryan<2, 1, 0>(seq, m);
        default:
            return decomposeProperEuler(seq, order, m);
    }
}

}  // namespace

void BtGetDecomposedRotationMatrix(float (*angles)[3], const int (&order)[3],
                                   const Bt3X3FloatMat& m) {
    float seq[3];
    decomposeSequence(&seq, order, m);
    (*angles)[order[0] - 1] = seq[0];
    (*angles)[order[1] - 1] = seq[1];
    (*angles)[order[2] - 1] = seq[2];
}

void BtGetClosestAngles(float (*result)[3], const float (&previous)[3],
                        const float (&candidate)[3]) {
    closestInSequence(result, previous, candidate);
}

void BtGetClosestAngles(float (*result)[3], const float (&previous)[3], const float (&candidate)[3],
                        const int (&order)[3]) {
    const int i = order[0] - 1;
    const int j = order[1] - 1;
    const int k = order[2] - 1;
    const float p[3] = {previous[i], previous[j], previous[k]};
    const float c[3] = {candidate[i], candidate[j], candidate[k]};
    float r[3];
    closestInSequence(&r, p, c);
    (*result)[i] = r[0];
    (*result)[j] = r[1];
    (*result)[k] = r[2];
}

void BtFindA(float* angle, float y, float x) {
    *angle = std::atan2(y, x);
}

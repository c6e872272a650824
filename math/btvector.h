#ifndef KVRN_MATH_BTVECTOR_H
#define KVRN_MATH_BTVECTOR_H

// Vector products on BtPoint, and point-list smoothing.

#include "math/btpoint.h"

// out = a × b; out may be a or b.
inline void BtGetCrossProduct(BtPoint* out, const BtPoint& a, const BtPoint& b) {
    const float x = a.y * b.z - a.z * b.y;
    const float y = a.z * b.x - a.x * b.z;
    const float z = a.x * b.y - a.y * b.x;
    out->x = x;
    out->y = y;
    out->z = z;
}

inline float BtDotProduct(const BtPoint& a, const BtPoint& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// out = v × (v.y, −v.z, v.x), not normalised; zero when v is parallel to that
// vector, for example v = (−1, 1, 1).
void BtArbitraryPerpendicular(BtPoint* out, const BtPoint& v);

// (c − b) × (a − b), normalised unless its length is 0.
BtPoint BtTriangleNormal(const BtPoint& a, const BtPoint& b, const BtPoint& c);

// Smooths points[0] … points[n − 1] in place with the weights
// (−1, 4, 2, 4, −1) / 8, all from the values before the call; the first two and
// the last two points stay. Fewer than five points: nothing changes (also for
// n < 2 and for a null pointer). Allocates nothing.
void BtSmooth(BtPoint* points, int n);

// The same on an array with count() and [] (such as BtArray<BtPoint>); the
// array's elements are changed, not the array.
template <class PointArray>
void BtSmooth(const PointArray* points) {
    if (points != nullptr && points->count() > 0) {
        BtSmooth(const_cast<BtPoint*>(&(*points)[0]), points->count());
    }
}

#endif  // KVRN_MATH_BTVECTOR_H

#ifndef KVRN_MATH_BTQUAT_H
#define KVRN_MATH_BTQUAT_H

// Quaternions (w, x, y, z): the rotation by angle a about the unit axis u is
// (cos(a/2), sin(a/2)·u). Single precision throughout.

#include <iosfwd>

#include "math/btpoint.h"

class BtQuaternion {
  public:
    constexpr BtQuaternion() : w(1.0f), x(0.0f), y(0.0f), z(0.0f) {}
    constexpr BtQuaternion(float qw, float qx, float qy, float qz) : w(qw), x(qx), y(qy), z(qz) {}
    constexpr BtQuaternion(float qw, const BtPoint& v) : w(qw), x(v.x), y(v.y), z(v.z) {}

    constexpr BtPoint vec() const { return BtPoint(x, y, z); }
    // The conjugate, which is the inverse of a unit quaternion.
    constexpr BtQuaternion inverse() const { return BtQuaternion(w, -x, -y, -z); }

    bool operator==(const BtQuaternion& o) const {
        return w == o.w && x == o.x && y == o.y && z == o.z;
    }
    bool operator!=(const BtQuaternion& o) const { return !(*this == o); }

    float w;
    float x;
    float y;
    float z;
};

inline BtQuaternion operator-(const BtQuaternion& q) {
    return BtQuaternion(-q.w, -q.x, -q.y, -q.z);
}
inline BtQuaternion operator*(const BtQuaternion& q, float s) {
    return BtQuaternion(q.w * s, q.x * s, q.y * s, q.z * s);
}
inline BtQuaternion operator+(const BtQuaternion& a, const BtQuaternion& b) {
    return BtQuaternion(a.w + b.w, a.x + b.x, a.y + b.y, a.z + b.z);
}
// The Hamilton product.
inline BtQuaternion operator*(const BtQuaternion& a, const BtQuaternion& b) {
    const float w = a.w * b.w - (a.x * b.x + a.y * b.y + a.z * b.z);
    const float x = a.w * b.x + b.w * a.x + (a.y * b.z - a.z * b.y);
    const float y = a.w * b.y + b.w * a.y + (a.z * b.x - a.x * b.z);
    const float z = a.w * b.z + b.w * a.z + (a.x * b.y - a.y * b.x);
    return BtQuaternion(w, x, y, z);
}

inline float BtDotProduct(const BtQuaternion& a, const BtQuaternion& b) {
    return (a.x * b.x + a.y * b.y + a.z * b.z) + a.w * b.w;
}

// p turned by q; for a unit q the same as p × BtRotMatrix(q).
BtPoint BtRotate(const BtPoint& p, const BtQuaternion& q);

// Spherical interpolation from a (t = 0) to b (t = 1). Neither input is
// negated, so for a negative dot product the longer arc is taken; when the two
// are parallel (or the dot product exceeds 1 by rounding) the result is a.
BtQuaternion BtSlerp(const BtQuaternion& a, const BtQuaternion& b, float t);

// "(w,[ x  y  z ])".
std::ostream& operator<<(std::ostream& out, const BtQuaternion& q);

#endif  // KVRN_MATH_BTQUAT_H

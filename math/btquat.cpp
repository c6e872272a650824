/*
 * Rotates points and interpolates quaternions in float; neither function normalises its inputs.
 */
#include "math/btquat.h"

#include <cmath>
#include <ostream>

#include "math/btvector.h"

BtPoint BtRotate(const BtPoint& p, const BtQuaternion& q) {
    // For a unit q = (w, v), q·p·q⁻¹ expands to p + w·t + v × t with t = 2(v × p).
    const BtPoint v = q.vec();
    BtPoint t;
    BtGetCrossProduct(&t, v, p);
    t = BtPoint(2.0f * t.x, 2.0f * t.y, 2.0f * t.z);
    BtPoint vt;
    BtGetCrossProduct(&vt, v, t);
    return BtPoint(p.x + q.w * t.x + vt.x, p.y + q.w * t.y + vt.y, p.z + q.w * t.z + vt.z);
}

BtQuaternion BtSlerp(const BtQuaternion& a, const BtQuaternion& b, float t) {
    const float d = BtDotProduct(a, b);
    const float s = std::sqrt(1.0f - d * d);
    const float theta = std::acos(d);
    // If |d| > 1 the root is NaN, which fails this test too and so leads to a.
    if (s > 0.0f) {
        const float ka = static_cast<float>(std::sin(static_cast<double>((1.0f - t) * theta)) /
                                            static_cast<double>(s));
        const float kb =
            static_cast<float>(std::sin(static_cast<double>(t * theta)) / static_cast<double>(s));
        return a * ka + b * kb;
    }
    return a;
}

std::ostream& operator<<(std::ostream& out, const BtQuaternion& q) {
    return out << "(" << q.w << "," << q.vec() << ")";
}

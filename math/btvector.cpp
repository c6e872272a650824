#include "math/btvector.h"

#include <cmath>

void BtArbitraryPerpendicular(BtPoint* out, const BtPoint& v) {
    BtGetCrossProduct(out, v, BtPoint(v.y, -v.z, v.x));
}

BtPoint BtTriangleNormal(const BtPoint& a, const BtPoint& b, const BtPoint& c) {
    const BtPoint cb(c.x - b.x, c.y - b.y, c.z - b.z);
    const BtPoint ab(a.x - b.x, a.y - b.y, a.z - b.z);
    BtPoint n;
    BtGetCrossProduct(&n, cb, ab);
    const float len = std::sqrt(BtDotProduct(n, n));
    if (len > 0.0f) {
        n.x /= len;
        n.y /= len;
        n.z /= len;
    }
    return n;
}

namespace {

float smoothed(float m2, float m1, float c, float p1, float p2) {
    return 0.5f * (0.5f * (m1 + p1) + 0.5f * (0.5f * ((2.0f * m1 - m2) + (2.0f * p1 - p2)) + c));
}

}  // namespace

void BtSmooth(BtPoint* points, int n) {
    if (points == nullptr || n <= 4) {
        return;
    }
    // Each new value needs the two originals before it, which have already
    // been replaced by then; a two-point window keeps them instead of a copy
    // of the whole list.
    BtPoint before2 = points[0];
    BtPoint before1 = points[1];
    for (int i = 2; i <= n - 3; ++i) {
        const BtPoint cur = points[i];
        const BtPoint& a1 = points[i + 1];
        const BtPoint& a2 = points[i + 2];
        points[i] = BtPoint(smoothed(before2.x, before1.x, cur.x, a1.x, a2.x),
                            smoothed(before2.y, before1.y, cur.y, a1.y, a2.y),
                            smoothed(before2.z, before1.z, cur.z, a1.z, a2.z));
        before2 = before1;
        before1 = cur;
    }
}

#ifndef KVRN_MATH_BTPOINT_H
#define KVRN_MATH_BTPOINT_H

#include <iosfwd>

class Bt3X3FloatMat;
class Bt4X4FloatMat;

// A point or direction in single precision. Points are row vectors: applying a
// matrix M means p × M.
class BtPoint {
  public:
    constexpr BtPoint() : x(0.0f), y(0.0f), z(0.0f) {}
    constexpr BtPoint(float px, float py, float pz) : x(px), y(py), z(pz) {}

    // Lexicographic on x, then y, then z; a point is neither less nor greater
    // than itself.
    bool operator<(const BtPoint& o) const {
        if (x < o.x) {
            return true;
        }
        if (o.x < x) {
            return false;
        }
        if (y < o.y) {
            return true;
        }
        if (o.y < y) {
            return false;
        }
        return z < o.z;
    }
    bool operator>(const BtPoint& o) const { return o < *this; }

    // Exact component-wise equality.
    bool operator==(const BtPoint& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(const BtPoint& o) const { return !(*this == o); }

    // The point becomes (p, 1) × m divided by its homogeneous weight.
    void applyMatrix(const Bt4X4FloatMat& m);
    // The point becomes p × m.
    void applyMatrix(const Bt3X3FloatMat& m);

    float x;
    float y;
    float z;
};

// "[ x  y  z ]" in the stream's current number format.
std::ostream& operator<<(std::ostream& out, const BtPoint& p);

#endif  // KVRN_MATH_BTPOINT_H

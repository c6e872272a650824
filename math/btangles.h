#ifndef KVRN_MATH_BTANGLES_H
#define KVRN_MATH_BTANGLES_H

// Euler angles <-> rotation matrices, and the choice among equivalent angle
// sets of the one nearest to the previous angles.
//
// Axis codes: 1 X, 2 Y, 3 Z. A rotation order is three axis codes (first,
// middle, last); REQUIRES: every entry is 1, 2 or 3. An angle triple holds
// radians indexed by axis (element 0 about X, ...), whatever the order.
//
// Matrices act on row vectors, and composition in an order is
// E(last) × E(middle) × E(first), E being the elementary rotation of each axis.
// All functions are reentrant and allocate nothing.

#include "math/btfloatmat.h"
#include "math/btpoint.h"

// The six Tait–Bryan orders; the row numbers are what the device exchanges with
// the host.
class RotationOrders {
  public:
    enum { XYZ = 0, XZY = 1, YZX = 2, YXZ = 3, ZXY = 4, ZYX = 5, Count = 6 };
    using Table = int[Count][3];
    static const Table& orders();
};

Bt3X3FloatMat BtComposeRotationMatrix(const float (&angles)[3], const int (&order)[3]);

// Array forms (anything indexable with [], such as BtArray): only the first
// three elements are read, without a size check.
template <class FloatArray, class IntArray>
Bt3X3FloatMat BtComposeRotationMatrix(const FloatArray& angles, const IntArray& order) {
    const float a[3] = {angles[0], angles[1], angles[2]};
    const int o[3] = {order[0], order[1], order[2]};
    return BtComposeRotationMatrix(a, o);
}
template <class IntArray>
Bt3X3FloatMat BtComposeRotationMatrix(const BtPoint& angles, const IntArray& order) {
    const float a[3] = {angles.x, angles.y, angles.z};
    const int o[3] = {order[0], order[1], order[2]};
    return BtComposeRotationMatrix(a, o);
}

// Writes the angles (by axis) whose composition in `order` gives m. For a
// Tait–Bryan order all three elements are written; for a proper Euler order
// (first axis == last axis) the last angle is stored over the first and the
// element of the axis missing from the order keeps its value.
void BtGetDecomposedRotationMatrix(float (*angles)[3], const int (&order)[3],
                                   const Bt3X3FloatMat& m);

// The same decomposition, written in order sequence: (*seq)[0] the first
// axis's angle, [1] the middle's, [2] the last's. Unlike the by-axis triple
// this keeps both angles of a proper Euler order.
void BtDecomposeRotationSequence(float (*seq)[3], const int (&order)[3], const Bt3X3FloatMat& m);

// From a freshly decomposed candidate and the previous triple of the same joint
// (both by axis), writes the equivalent triple nearest to the previous one:
// each angle moved by whole turns, and the alternative solution
// (first + π, π − middle, last + π) taken when it is strictly nearer.
// REQUIRES: a Tait–Bryan order (for a proper Euler order the alternative is not
// the same rotation). result may alias previous or candidate.
// Each angle is moved a turn at a time; more than 4096 turns apart it jumps
// by the exact turn count at once. Angles that are not finite, or so large
// that a float cannot hold an unwrapped angle to a useful precision (2^21 rad
// and beyond), stay as they are. It always terminates.
void BtGetClosestAngles(float (*result)[3], const float (&previous)[3], const float (&candidate)[3],
                        const int (&order)[3]);
// The same on triples already in order sequence (first, middle, last).
void BtGetClosestAngles(float (*result)[3], const float (&previous)[3],
                        const float (&candidate)[3]);

template <class FloatArray, class IntArray>
void BtGetClosestAngles(FloatArray* result, const FloatArray& previous, const FloatArray& candidate,
                        const IntArray& order) {
    const float p[3] = {previous[0], previous[1], previous[2]};
    const float c[3] = {candidate[0], candidate[1], candidate[2]};
    const int o[3] = {order[0], order[1], order[2]};
    float r[3];
    BtGetClosestAngles(&r, p, c, o);
    (*result)[0] = r[0];
    (*result)[1] = r[1];
    (*result)[2] = r[2];
}
template <class FloatArray>
void BtGetClosestAngles(FloatArray* result, const FloatArray& previous,
                        const FloatArray& candidate) {
    const float p[3] = {previous[0], previous[1], previous[2]};
    const float c[3] = {candidate[0], candidate[1], candidate[2]};
    float r[3];
    BtGetClosestAngles(&r, p, c);
    (*result)[0] = r[0];
    (*result)[1] = r[1];
    (*result)[2] = r[2];
}

// *angle = the single-precision atan2(y, x).
void BtFindA(float* angle, float y, float x);

#endif  // KVRN_MATH_BTANGLES_H

/*
 * Applies matrices through _preMultPoint with the point as both input and output, so that function
 * must tolerate aliasing.
 */
#include "math/btpoint.h"

#include <ostream>

#include "math/btfloatmat.h"

void BtPoint::applyMatrix(const Bt4X4FloatMat& m) {
    Bt4X4FloatMat::_preMultPoint(this, *this, m);
}

void BtPoint::applyMatrix(const Bt3X3FloatMat& m) {
    Bt3X3FloatMat::_preMultPoint(this, *this, m);
}

std::ostream& operator<<(std::ostream& out, const BtPoint& p) {
    return out << "[ " << p.x << "  " << p.y << "  " << p.z << " ]";
}

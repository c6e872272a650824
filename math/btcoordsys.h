#ifndef KVRN_MATH_BTCOORDSYS_H
#define KVRN_MATH_BTCOORDSYS_H

// Rotation matrices and rigid 4×4 transforms for row vectors (p × M, the
// translation in row 3). E_X, E_Y, E_Z are the elementary rotations of
// btangles.h; R(u, a) is the rotation by a about the unit axis u, which for
// u = X equals E_X(a). The incremental operations touch only the elements that
// change and allocate nothing.

#include <iosfwd>

#include "math/btfloatmat.h"
#include "math/btpoint.h"
#include "math/btquat.h"

class BtRotMatrix : public Bt3X3FloatMat {
  public:
    // The order used to go from a matrix to a quaternion.
    static const int sequence[3];

    constexpr BtRotMatrix() : Bt3X3FloatMat(1.0f) {}
    constexpr BtRotMatrix(const Bt3X3FloatMat& m) : Bt3X3FloatMat(m) {}
    // q is used as it is, not normalised.
    explicit BtRotMatrix(const BtQuaternion& q) { setQuaternion(q); }

    void setQuaternion(const BtQuaternion& q);
    // Through the X, Y, Z Euler angles; setQuaternion of the result gives the
    // matrix back.
    void getQuaternion(BtQuaternion* q) const;

    // The rotation vector (unit axis times angle, angle in [−π, π]). Below a
    // rotation of about 0.002 rad the quaternion's vector part is returned
    // unscaled, which is about half the rotation vector.
    void getAxisAngle(BtPoint* r) const;
    // R(r/|r|, |r|); the identity for a zero vector.
    void setAxisAngle(const BtPoint& r);

    // M = E(a) × M.
    void preRotateX(float a);
    void preRotateY(float a);
    void preRotateZ(float a);
    // M = M × E(a).
    void postRotateX(float a);
    void postRotateY(float a);
    void postRotateZ(float a);
};

class BtCoordSystem : public Bt4X4FloatMat {
  public:
    constexpr BtCoordSystem() : Bt4X4FloatMat(1.0f) {}
    constexpr BtCoordSystem(const Bt4X4FloatMat& m) : Bt4X4FloatMat(m) {}

    // M = T(v) × M.
    void preTranslateX(float d) { preTranslate(d, 0.0f, 0.0f); }
    void preTranslateY(float d) { preTranslate(0.0f, d, 0.0f); }
    void preTranslateZ(float d) { preTranslate(0.0f, 0.0f, d); }
    void preTranslate(float x, float y, float z);
    void preTranslate(const float (&v)[3]) { preTranslate(v[0], v[1], v[2]); }
    // M = M × T(v).
    void postTranslateX(float d) { postTranslate(d, 0.0f, 0.0f); }
    void postTranslateY(float d) { postTranslate(0.0f, d, 0.0f); }
    void postTranslateZ(float d) { postTranslate(0.0f, 0.0f, d); }
    void postTranslate(float x, float y, float z);
    void postTranslate(const float (&v)[3]) { postTranslate(v[0], v[1], v[2]); }

    // M = S × M and M = M × S.
    void preScale(float sx, float sy, float sz);
    void preScale(const float (&s)[3]) { preScale(s[0], s[1], s[2]); }
    void postScale(float sx, float sy, float sz);
    void postScale(const float (&s)[3]) { postScale(s[0], s[1], s[2]); }

    // M = E4(a) × M: the translation row stays.
    void preRotateX(float a);
    void preRotateY(float a);
    void preRotateZ(float a);
    // M = M × E4(a): the translation turns too.
    void postRotateX(float a);
    void postRotateY(float a);
    void postRotateZ(float a);
    // The axis is not normalised: pass a unit vector (a zero axis scales the
    // block by cos a).
    void preRotateAxis(const float (&axis)[3], float a);
    void postRotateAxis(const float (&axis)[3], float a);

    // M = T(−p) × M × T(p): the same motion turning about p.
    void shiftRotationPoint(const BtPoint& p);

    void getRotationMatrix(Bt3X3FloatMat* r) const { _extractRotMatrix(r, *this); }
    void setRotationMatrix(const Bt3X3FloatMat& r) { _replaceRotMatrix(this, r); }
    void getTranslationVector(BtPoint* t) const {
        t->x = _rows[3][0];
        t->y = _rows[3][1];
        t->z = _rows[3][2];
    }
    void setTranslationVector(const BtPoint& t) {
        _rows[3][0] = t.x;
        _rows[3][1] = t.y;
        _rows[3][2] = t.z;
    }
    BtPoint translationVector() const { return BtPoint(_rows[3][0], _rows[3][1], _rows[3][2]); }

    // No NaN, column 3 exactly (0, 0, 0, 1).
    bool isValid() const;
    void reorthogonalize();
};

// The inverse of a rigid transform: rotation transposed, translation −t × Rᵀ.
// out may be m.
void BtOrthoNormalInvert(BtCoordSystem* out, const BtCoordSystem& m);

// m becomes m × S with S ≈ (mᵀ × m)^(−1/2) from nine terms of the binomial
// series: pulls a slightly drifted rotation back to orthonormal.
void BtReorthogonalize(Bt3X3FloatMat* m);

std::ostream& operator<<(std::ostream& out, const BtRotMatrix& m);
std::ostream& operator<<(std::ostream& out, const BtCoordSystem& m);

static_assert(sizeof(BtRotMatrix) == sizeof(Bt3X3FloatMat), "BtRotMatrix adds no data");
static_assert(sizeof(BtCoordSystem) == sizeof(Bt4X4FloatMat), "BtCoordSystem adds no data");

#endif  // KVRN_MATH_BTCOORDSYS_H

/*
 * Builds 3×3 rotations and 4×4 transforms from quaternions, axis-angle vectors and incremental
 * steps, and converts rotations back. Matrix to quaternion goes through Euler angles from
 * btangles.h, and the rotation vector is then read off that quaternion. Axis-angle input, for both
 * matrix sizes, passes through one shared formula. Pre operations combine rows and post operations
 * combine columns, in place, so old values are saved wherever a write would overwrite a later
 * input. Rounding drift from many such steps is pulled back by a series correction.
 */
#include "math/btcoordsys.h"

#include <cmath>
#include <ostream>

#include "math/btangles.h"
#include "math/btelementary.h"

using btmath_detail::postRotateCols;
using btmath_detail::preRotateRows;
using btmath_detail::sinCos;

// Axis codes count from 1 here, unlike the rotate macros below, which count from 0. getQuaternion
// multiplies its half-angle quaternions in this same X, Y, Z order, so the two must change
// together.
const int BtRotMatrix::sequence[3] = {1, 2, 3};

namespace {

// R(u, a) for an axis that is used as given.
Bt3X3FloatMat axisAngleMatrix(float x, float y, float z, float a) {
    // Laid out for row vectors: for u = X the rows are (1, 0, 0), (0, c, s), (0, −s, c). The
    // diagonal reduces to 1 along the axis only if the axis has unit length.
    float s, c;
    sinCos(a, &s, &c);
    const float t = 1.0f - c;
    return Bt3X3FloatMat(t * x * x + c, t * x * y + z * s, t * x * z - y * s,  //
                         t * x * y - z * s, t * y * y + c, t * y * z + x * s,  //
                         t * x * z + y * s, t * y * z - x * s, t * z * z + c);
}

// Rows and Cols cannot be deduced from the matrix, so callers name them. Nothing is written after
// the closing bracket.
template <int Rows, int Cols, class Mat>
void printRows(std::ostream& out, const Mat& m) {
    out << "[\n";
    for (int r = 0; r < Rows; ++r) {
        out << "  [ ";
        for (int c = 0; c < Cols; ++c) {
            out << m[r][c] << " ";
        }
        out << "]\n";
    }
    out << "\n]";
}

}  // namespace

// ---- BtRotMatrix ---------------------------------------------------------------

void BtRotMatrix::setQuaternion(const BtQuaternion& q) {
    // The 1 − 2(...) diagonal assumes unit length: (w, x, y, z) = (0, 2, 0, 0) would give 1 − 2 ·
    // 4 = −7 where the unit quaternion gives −1.
    const float w = q.w, x = q.x, y = q.y, z = q.z;
    *this = Bt3X3FloatMat(1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + w * z),
                          2.0f * (x * z - w * y),  //
                          2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z),
                          2.0f * (y * z + w * x),  //
                          2.0f * (x * z + w * y), 2.0f * (y * z - w * x),
                          1.0f - 2.0f * (x * x + y * y));
}

void BtRotMatrix::getQuaternion(BtQuaternion* q) const {
    float angles[3] = {0.0f, 0.0f, 0.0f};
    BtGetDecomposedRotationMatrix(&angles, sequence, *this);
    float sx, cx, sy, cy, sz, cz;
    // A quaternion holds half the turn, so a 90° angle contributes cos 45° and sin 45°.
    sinCos(angles[0] / 2.0f, &sx, &cx);
    sinCos(angles[1] / 2.0f, &sy, &cy);
    sinCos(angles[2] / 2.0f, &sz, &cz);
    // The zero components are 0 times the sine so that a NaN angle spreads.
    const BtQuaternion qx(cx, sx, 0.0f * sx, 0.0f * sx);
    const BtQuaternion qy(cy, 0.0f * sy, sy, 0.0f * sy);
    const BtQuaternion qz(cz, 0.0f * sz, 0.0f * sz, sz);
    *q = (qx * qy) * qz;
}

void BtRotMatrix::getAxisAngle(BtPoint* r) const {
    BtQuaternion q;
    getQuaternion(&q);
    const float s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    // s is the sine of the half angle and w its cosine, so for s ≥ 0 the result lies in [0, 2π]. A
    // negative w gives more than π; the fold below then takes the shorter turn the other way. With
    // w = −0.5 and s = 0.866, 4.189 becomes −2.094, and the negative angle flips the axis.
    float angle = static_cast<float>(2.0 * std::atan2(static_cast<double>(s), q.w));
    if (static_cast<double>(angle) > 3.141592653589793) {
        angle = static_cast<float>(angle - 2.0 * 3.141592653589793);
    }
    // Keeps the division by s away from zero.
    if (static_cast<double>(s) > 0.001) {
        *r = BtPoint(q.x * angle / s, q.y * angle / s, q.z * angle / s);
    } else {
        *r = BtPoint(q.x, q.y, q.z);
    }
}

void BtRotMatrix::setAxisAngle(const BtPoint& r) {
    // Dividing by the length supplies the unit axis that axisAngleMatrix needs; the test below
    // keeps a zero length out of that division.
    const float theta = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
    if (theta > 0.0f) {
        *this = axisAngleMatrix(r.x / theta, r.y / theta, r.z / theta, theta);
    } else {
        *this = Bt3X3FloatMat(1.0f);
    }
}

#define KVRN_ROTATE_3(name, apply, axis) \
    void BtRotMatrix::name(float a) {    \
        float s, c;                      \
        sinCos(a, &s, &c);               \
        apply<3>(*this, axis, s, c);     \
    }
KVRN_ROTATE_3(preRotateX, preRotateRows, 0)
KVRN_ROTATE_3(preRotateY, preRotateRows, 1)
KVRN_ROTATE_3(preRotateZ, preRotateRows, 2)
KVRN_ROTATE_3(postRotateX, postRotateCols, 0)
KVRN_ROTATE_3(postRotateY, postRotateCols, 1)
KVRN_ROTATE_3(postRotateZ, postRotateCols, 2)
#undef KVRN_ROTATE_3

// ---- BtCoordSystem -------------------------------------------------------------

void BtCoordSystem::preTranslate(float x, float y, float z) {
    // Only row 3 is written and only rows 0 to 2 are read, so no copy is needed.
    for (int c = 0; c < 4; ++c) {
        _rows[3][c] += x * _rows[0][c] + y * _rows[1][c] + z * _rows[2][c];
    }
}

void BtCoordSystem::postTranslate(float x, float y, float z) {
    for (int r = 0; r < 4; ++r) {
        // Each row moves in proportion to its column 3 element. With column 3 at (0, 0, 0, 1),
        // only the translation row changes.
        const float w = _rows[r][3];
        _rows[r][0] += w * x;
        _rows[r][1] += w * y;
        _rows[r][2] += w * z;
    }
}

void BtCoordSystem::preScale(float sx, float sy, float sz) {
    // Row 3 is left out, so the translation keeps its length; postScale scales it as well.
    _rows[0].scale(sx);
    _rows[1].scale(sy);
    _rows[2].scale(sz);
}

void BtCoordSystem::postScale(float sx, float sy, float sz) {
    for (int r = 0; r < 4; ++r) {
        _rows[r][0] *= sx;
        _rows[r][1] *= sy;
        _rows[r][2] *= sz;
    }
}

#define KVRN_ROTATE_4(name, apply, axis) \
    void BtCoordSystem::name(float a) {  \
        float s, c;                      \
        sinCos(a, &s, &c);               \
        apply<4>(*this, axis, s, c);     \
    }
KVRN_ROTATE_4(preRotateX, preRotateRows, 0)
KVRN_ROTATE_4(preRotateY, preRotateRows, 1)
KVRN_ROTATE_4(preRotateZ, preRotateRows, 2)
KVRN_ROTATE_4(postRotateX, postRotateCols, 0)
KVRN_ROTATE_4(postRotateY, postRotateCols, 1)
KVRN_ROTATE_4(postRotateZ, postRotateCols, 2)
#undef KVRN_ROTATE_4

void BtCoordSystem::preRotateAxis(const float (&axis)[3], float a) {
    const Bt3X3FloatMat r = axisAngleMatrix(axis[0], axis[1], axis[2], a);
    // Each new row mixes all three old rows, so the originals must outlive the first write.
    const Bt4X4FloatMat m = *this;
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 4; ++c) {
            _rows[i][c] = r[i][0] * m[0][c] + r[i][1] * m[1][c] + r[i][2] * m[2][c];
        }
    }
}

void BtCoordSystem::postRotateAxis(const float (&axis)[3], float a) {
    const Bt3X3FloatMat r = axisAngleMatrix(axis[0], axis[1], axis[2], a);
    for (int i = 0; i < 4; ++i) {
        // Here one row at a time is enough, since a new element depends only on its own row.
        // Column 3 is not touched.
        const float m0 = _rows[i][0], m1 = _rows[i][1], m2 = _rows[i][2];
        for (int c = 0; c < 3; ++c) {
            _rows[i][c] = m0 * r[0][c] + m1 * r[1][c] + m2 * r[2][c];
        }
    }
}

void BtCoordSystem::shiftRotationPoint(const BtPoint& p) {
    // With column 3 at (0, 0, 0, 1), the translation becomes t − p × R + p. For a 90° Z turn with
    // t = 0 and p = (1, 0, 0), that is (1, −1, 0), which maps p back onto itself.
    preTranslate(-p.x, -p.y, -p.z);
    postTranslate(p.x, p.y, p.z);
}

bool BtCoordSystem::isValid() const {
    // The comparisons are exact, so even a rounding error in column 3 makes the transform invalid.
    return Bt4X4FloatMat::isValid() && _rows[0][3] == 0.0f && _rows[1][3] == 0.0f &&
           _rows[2][3] == 0.0f && _rows[3][3] == 1.0f;
}

void BtCoordSystem::reorthogonalize() {
    Bt3X3FloatMat r;
    getRotationMatrix(&r);
    BtReorthogonalize(&r);
    setRotationMatrix(r);
}

void BtOrthoNormalInvert(BtCoordSystem* out, const BtCoordSystem& m) {
    // The copy lets out and m be the same object; transposing in place would read elements already
    // overwritten.
    const BtCoordSystem src = m;
    BtCoordSystem& o = *out;
    const float tx = src[3][0], ty = src[3][1], tz = src[3][2];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            o[r][c] = src[c][r];
        }
        o[r][3] = 0.0f;
    }
    for (int j = 0; j < 3; ++j) {
        // Row j of the source is column j of the transpose. The result is an inverse only for an
        // orthonormal block: a uniform scale of 2 would stay 2 instead of becoming 0.5.
        o[3][j] = -(tx * src[j][0] + ty * src[j][1] + tz * src[j][2]);
    }
    o[3][3] = 1.0f;
}

void BtReorthogonalize(Bt3X3FloatMat* m) {
    // Coefficients of d to d⁹ in (1 + d)^(−1/2); the constant term 1 is the starting value of s.
    static const float kSeries[9] = {-1.0f / 2,      3.0f / 8,        -5.0f / 16,
                                     35.0f / 128,    -63.0f / 256,    231.0f / 1024,
                                     -429.0f / 2048, 6435.0f / 32768, -12155.0f / 65536};
    Bt3X3FloatMat mt;
    Bt3X3FloatMat::_transposeMatrix(&mt, *m);
    Bt3X3FloatMat d;
    Bt3X3FloatMat::_multiply(&d, mt, *m);
    // d measures the drift and is zero for an orthonormal matrix. The series converges only while
    // its eigenvalues stay below 1 in size, so this suits small errors, not arbitrary scales.
    Bt3X3FloatMat::_subMatrix(&d, d, Bt3X3FloatMat::MultiplicativeIdentity);
    Bt3X3FloatMat p(1.0f);
    Bt3X3FloatMat s(1.0f);
    for (int k = 0; k < 9; ++k) {
        // p holds the (k + 1)th power of d after this step. For a uniform scale of 1.01, d is
        // 0.0201 on the diagonal, s approaches 0.990099, and the product with m returns to 1.
        Bt3X3FloatMat::_multiply(&p, p, d);
        Bt3X3FloatMat term;
        Bt3X3FloatMat::_multScalar(&term, p, kSeries[k]);
        Bt3X3FloatMat::_addMatrix(&s, s, term);
    }
    Bt3X3FloatMat::_multiply(m, *m, s);
}

std::ostream& operator<<(std::ostream& out, const BtRotMatrix& m) {
    printRows<3, 3>(out, m);
    return out;
}

std::ostream& operator<<(std::ostream& out, const BtCoordSystem& m) {
    printRows<4, 4>(out, m);
    return out;
}

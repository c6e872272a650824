#ifndef KVRN_MATH_BTFLOATMAT_H
#define KVRN_MATH_BTFLOATMAT_H

#include <iosfwd>

#include "math/btpoint.h"

// Single-precision 3×3 matrix, row-major: (*this)[r][c] is row r, column c.
// Points are row vectors (p × M). A default-constructed matrix is the identity.
//
// The static array-level operations take the result first. Where marked
// "through a temporary" the result may be one of the operands.
class Bt3X3FloatMat {
  public:
    class BtRow {
      public:
        float& operator[](int c) { return _v[c]; }
        const float& operator[](int c) const { return _v[c]; }

        void scale(float s) {
            _v[0] *= s;
            _v[1] *= s;
            _v[2] *= s;
        }
        BtRow& operator/=(float s) {
            _v[0] /= s;
            _v[1] /= s;
            _v[2] /= s;
            return *this;
        }
        BtRow& operator-=(const BtRow& r) {
            _v[0] -= r._v[0];
            _v[1] -= r._v[1];
            _v[2] -= r._v[2];
            return *this;
        }
        // Exact; a NaN element is never equal.
        bool operator==(const BtRow& r) const {
            return _v[0] == r._v[0] && _v[1] == r._v[1] && _v[2] == r._v[2];
        }
        // "[" and the elements in fields of width 14 separated by two spaces, "]".
        void printOn(std::ostream& out) const;

        float _v[3];
    };

    static const Bt3X3FloatMat MultiplicativeIdentity;
    static const int Map[3];

    constexpr Bt3X3FloatMat() : Bt3X3FloatMat(1.0f) {}
    // s on the diagonal, 0 elsewhere.
    constexpr explicit Bt3X3FloatMat(float s) : _rows{{{s, 0, 0}}, {{0, s, 0}}, {{0, 0, s}}} {}
    constexpr Bt3X3FloatMat(float m00, float m01, float m02, float m10, float m11, float m12,
                            float m20, float m21, float m22)
        : _rows{{{m00, m01, m02}}, {{m10, m11, m12}}, {{m20, m21, m22}}} {}

    Bt3X3FloatMat& operator=(float s) {
        *this = Bt3X3FloatMat(s);
        return *this;
    }

    BtRow& operator[](int r) { return _rows[r]; }
    const BtRow& operator[](int r) const { return _rows[r]; }
    // The nine elements, row after row.
    float* data() { return &_rows[0]._v[0]; }
    const float* data() const { return &_rows[0]._v[0]; }

    // ---- array-level operations --------------------------------------------
    static void _copyMatrix(Bt3X3FloatMat* out, const Bt3X3FloatMat& a) { *out = a; }

    // a × b; through a temporary.
    static void _multiply(Bt3X3FloatMat* out, const Bt3X3FloatMat& a, const Bt3X3FloatMat& b) {
        const float a00 = a[0][0], a01 = a[0][1], a02 = a[0][2];
        const float a10 = a[1][0], a11 = a[1][1], a12 = a[1][2];
        const float a20 = a[2][0], a21 = a[2][1], a22 = a[2][2];
        const float b00 = b[0][0], b01 = b[0][1], b02 = b[0][2];
        const float b10 = b[1][0], b11 = b[1][1], b12 = b[1][2];
        const float b20 = b[2][0], b21 = b[2][1], b22 = b[2][2];
        Bt3X3FloatMat& o = *out;
        o[0][0] = a00 * b00 + a01 * b10 + a02 * b20;
        o[0][1] = a00 * b01 + a01 * b11 + a02 * b21;
        o[0][2] = a00 * b02 + a01 * b12 + a02 * b22;
        o[1][0] = a10 * b00 + a11 * b10 + a12 * b20;
        o[1][1] = a10 * b01 + a11 * b11 + a12 * b21;
        o[1][2] = a10 * b02 + a11 * b12 + a12 * b22;
        o[2][0] = a20 * b00 + a21 * b10 + a22 * b20;
        o[2][1] = a20 * b01 + a21 * b11 + a22 * b21;
        o[2][2] = a20 * b02 + a21 * b12 + a22 * b22;
    }
    static void _multScalar(Bt3X3FloatMat* out, const Bt3X3FloatMat& a, float s);
    static void _addFloat(Bt3X3FloatMat* out, const Bt3X3FloatMat& a, float s);
    static void _subFloat(Bt3X3FloatMat* out, const Bt3X3FloatMat& a, float s);
    static void _addMatrix(Bt3X3FloatMat* out, const Bt3X3FloatMat& a, const Bt3X3FloatMat& b);
    static void _subMatrix(Bt3X3FloatMat* out, const Bt3X3FloatMat& a, const Bt3X3FloatMat& b);
    // Through a temporary.
    static void _transposeMatrix(Bt3X3FloatMat* out, const Bt3X3FloatMat& a);

    // p × m; out may be p.
    static void _preMultPoint(BtPoint* out, const BtPoint& p, const Bt3X3FloatMat& m) {
        const float x = p.x, y = p.y, z = p.z;
        out->x = x * m[0][0] + y * m[1][0] + z * m[2][0];
        out->y = x * m[0][1] + y * m[1][1] + z * m[2][1];
        out->z = x * m[0][2] + y * m[1][2] + z * m[2][2];
    }
    // m × p (p as a column); out may be p.
    static void _postMultPoint(BtPoint* out, const Bt3X3FloatMat& m, const BtPoint& p) {
        const float x = p.x, y = p.y, z = p.z;
        out->x = m[0][0] * x + m[0][1] * y + m[0][2] * z;
        out->y = m[1][0] * x + m[1][1] * y + m[1][2] * z;
        out->z = m[2][0] * x + m[2][1] * y + m[2][2] * z;
    }

    // ---- members -----------------------------------------------------------
    void setDiagonal(float s) { _rows[0][0] = _rows[1][1] = _rows[2][2] = s; }
    void transpose() { _transposeMatrix(this, *this); }
    void multiply(float s) {
        _rows[0].scale(s);
        _rows[1].scale(s);
        _rows[2].scale(s);
    }
    void add(const Bt3X3FloatMat& m) { _addMatrix(this, *this, m); }

    // Exact element-wise equality; a NaN element is never equal.
    bool operator==(const Bt3X3FloatMat& m) const {
        return _rows[0] == m._rows[0] && _rows[1] == m._rows[1] && _rows[2] == m._rows[2];
    }
    bool operator!=(const Bt3X3FloatMat& m) const { return !(*this == m); }
    // True when no element is NaN.
    bool isValid() const;

    // The Euler angles (by axis) whose composition in `order` gives this
    // matrix; see BtGetDecomposedRotationMatrix.
    void findAngles(float (*angles)[3], const int (&order)[3]) const;

    // "[\n", the rows separated by "\n ", "\n]".
    void printOn(std::ostream& out) const;

    BtRow _rows[3];
};

// Single-precision 4×4 matrix, row-major. As a transform for row vectors it
// keeps rotation and scale in the upper-left 3×3 block and the translation in
// row 3; applying A then B is A × B. A default-constructed matrix is the
// identity.
class Bt4X4FloatMat {
  public:
    class BtRow {
      public:
        float& operator[](int c) { return _v[c]; }
        const float& operator[](int c) const { return _v[c]; }
        void scale(float s) {
            _v[0] *= s;
            _v[1] *= s;
            _v[2] *= s;
            _v[3] *= s;
        }
        bool operator==(const BtRow& r) const {
            return _v[0] == r._v[0] && _v[1] == r._v[1] && _v[2] == r._v[2] && _v[3] == r._v[3];
        }
        void printOn(std::ostream& out) const;

        float _v[4];
    };

    using MultFunc = void (*)(Bt4X4FloatMat* out, const Bt4X4FloatMat& a, const Bt4X4FloatMat& b);

    static const Bt4X4FloatMat MultiplicativeIdentity;
    static const int Map[4];
    // The 4×4 product used by the device; a faster implementation with the
    // semantics of _multiply (out may alias an operand) can be installed here.
    static MultFunc _multfunc;

    constexpr Bt4X4FloatMat() : Bt4X4FloatMat(1.0f) {}
    constexpr explicit Bt4X4FloatMat(float s)
        : _rows{{{s, 0, 0, 0}}, {{0, s, 0, 0}}, {{0, 0, s, 0}}, {{0, 0, 0, s}}} {}
    constexpr Bt4X4FloatMat(float m00, float m01, float m02, float m03, float m10, float m11,
                            float m12, float m13, float m20, float m21, float m22, float m23,
                            float m30, float m31, float m32, float m33)
        : _rows{{{m00, m01, m02, m03}},
                {{m10, m11, m12, m13}},
                {{m20, m21, m22, m23}},
                {{m30, m31, m32, m33}}} {}

    Bt4X4FloatMat& operator=(float s) {
        *this = Bt4X4FloatMat(s);
        return *this;
    }

    BtRow& operator[](int r) { return _rows[r]; }
    const BtRow& operator[](int r) const { return _rows[r]; }
    float* data() { return &_rows[0]._v[0]; }
    const float* data() const { return &_rows[0]._v[0]; }

    // ---- array-level operations --------------------------------------------
    static void _copyMatrix(Bt4X4FloatMat* out, const Bt4X4FloatMat& a) { *out = a; }
    static void _copyVector(float (*out)[4], const float (&v)[4]) {
        (*out)[0] = v[0];
        (*out)[1] = v[1];
        (*out)[2] = v[2];
        (*out)[3] = v[3];
    }
    // a × b; through a temporary.
    static void _multiply(Bt4X4FloatMat* out, const Bt4X4FloatMat& a, const Bt4X4FloatMat& b);
    static void _addFloat(Bt4X4FloatMat* out, const Bt4X4FloatMat& a, float s);
    static void _addMatrix(Bt4X4FloatMat* out, const Bt4X4FloatMat& a, const Bt4X4FloatMat& b);
    static void _subMatrix(Bt4X4FloatMat* out, const Bt4X4FloatMat& a, const Bt4X4FloatMat& b);
    // Through a temporary.
    static void _transposeMatrix(Bt4X4FloatMat* out, const Bt4X4FloatMat& a);

    // (p, 1) × m divided by the resulting weight; out may be p.
    static void _preMultPoint(BtPoint* out, const BtPoint& p, const Bt4X4FloatMat& m) {
        const float x = p.x, y = p.y, z = p.z;
        const float w = x * m[0][3] + y * m[1][3] + z * m[2][3] + m[3][3];
        out->x = (x * m[0][0] + y * m[1][0] + z * m[2][0] + m[3][0]) / w;
        out->y = (x * m[0][1] + y * m[1][1] + z * m[2][1] + m[3][1]) / w;
        out->z = (x * m[0][2] + y * m[1][2] + z * m[2][2] + m[3][2]) / w;
    }
    // m × (p, 1) divided by the resulting fourth component; out may be p.
    static void _postMultPoint(BtPoint* out, const Bt4X4FloatMat& m, const BtPoint& p) {
        const float x = p.x, y = p.y, z = p.z;
        const float w = m[3][0] * x + m[3][1] * y + m[3][2] * z + m[3][3];
        out->x = (m[0][0] * x + m[0][1] * y + m[0][2] * z + m[0][3]) / w;
        out->y = (m[1][0] * x + m[1][1] * y + m[1][2] * z + m[1][3]) / w;
        out->z = (m[2][0] * x + m[2][1] * y + m[2][2] * z + m[2][3]) / w;
    }
    // v × m and m × v; through a temporary.
    static void _preMultVector(float (*out)[4], const float (&v)[4], const Bt4X4FloatMat& m);
    static void _postMultVector(float (*out)[4], const Bt4X4FloatMat& m, const float (&v)[4]);

    static void _extractRotMatrix(Bt3X3FloatMat* out3, const Bt4X4FloatMat& m) {
        Bt3X3FloatMat& o = *out3;
        o[0][0] = m[0][0];
        o[0][1] = m[0][1];
        o[0][2] = m[0][2];
        o[1][0] = m[1][0];
        o[1][1] = m[1][1];
        o[1][2] = m[1][2];
        o[2][0] = m[2][0];
        o[2][1] = m[2][1];
        o[2][2] = m[2][2];
    }
    static void _replaceRotMatrix(Bt4X4FloatMat* m, const Bt3X3FloatMat& r3) {
        Bt4X4FloatMat& o = *m;
        o[0][0] = r3[0][0];
        o[0][1] = r3[0][1];
        o[0][2] = r3[0][2];
        o[1][0] = r3[1][0];
        o[1][1] = r3[1][1];
        o[1][2] = r3[1][2];
        o[2][0] = r3[2][0];
        o[2][1] = r3[2][1];
        o[2][2] = r3[2][2];
    }

    // Determinant and cofactors by expansion along the first listed row. A
    // sub-matrix is named by n row indices and n column indices (n ≥ 1);
    // (r, c) are positions in those lists.
    static float _matrixDeterminant(const Bt4X4FloatMat& m);
    static float _matrixCofactor(const Bt4X4FloatMat& m, int r, int c);
    static float _matrixSubDeterminant(const Bt4X4FloatMat& m, const int* rows, const int* cols,
                                       int n);
    static float _matrixSubMinor(const Bt4X4FloatMat& m, const int* rows, const int* cols, int n,
                                 int r, int c);
    static float _matrixSubCofactor(const Bt4X4FloatMat& m, const int* rows, const int* cols, int n,
                                    int r, int c);

    // The inverse by cofactors over the determinant, which is not tested: a
    // singular matrix gives infinite or NaN elements. out may be m.
    static void _invertMatrix(Bt4X4FloatMat* out, const Bt4X4FloatMat& m);

    // The n integers of in without the one at index pos (n - 1 are written).
    static void _removePosFromIntVec(int* out, const int* in, int n, int pos);

    // The angle with sine s and cosine sign of c: asin(clamp(s)), mirrored to
    // π − a when c < 0.
    static float _sinCosAngle(float s, float c);

    // ---- members -----------------------------------------------------------
    void setDiagonal(float s) { _rows[0][0] = _rows[1][1] = _rows[2][2] = _rows[3][3] = s; }
    void transpose() { _transposeMatrix(this, *this); }
    void multiply(float s) {
        _rows[0].scale(s);
        _rows[1].scale(s);
        _rows[2].scale(s);
        _rows[3].scale(s);
    }
    bool operator==(const Bt4X4FloatMat& m) const {
        return _rows[0] == m._rows[0] && _rows[1] == m._rows[1] && _rows[2] == m._rows[2] &&
               _rows[3] == m._rows[3];
    }
    bool operator!=(const Bt4X4FloatMat& m) const { return !(*this == m); }
    bool isValid() const;

    void getUpperLeft3X3Mat(Bt3X3FloatMat* out) const { _extractRotMatrix(out, *this); }
    void setUpperLeft3X3Mat(const Bt3X3FloatMat& r) { _replaceRotMatrix(this, r); }
    // Euler angles of the upper-left 3×3 block.
    void findAngles(float (*angles)[3], const int (&order)[3]) const;

    void invert() { _invertMatrix(this, *this); }
    // Replaces the matrix by its adjugate (transpose of the cofactor matrix).
    void adjoint();

    void printOn(std::ostream& out) const;

    float _subDeterminant(const int* rows, const int* cols, int n) const {
        return _matrixSubDeterminant(*this, rows, cols, n);
    }
    float _subMinor(const int* rows, const int* cols, int n, int r, int c) const {
        return _matrixSubMinor(*this, rows, cols, n, r, c);
    }
    float _subCofactor(const int* rows, const int* cols, int n, int r, int c) const {
        return _matrixSubCofactor(*this, rows, cols, n, r, c);
    }

    BtRow _rows[4];
};

static_assert(sizeof(Bt3X3FloatMat) == 9 * sizeof(float), "Bt3X3FloatMat holds nine floats");
static_assert(sizeof(Bt4X4FloatMat) == 16 * sizeof(float), "Bt4X4FloatMat holds sixteen floats");

#endif  // KVRN_MATH_BTFLOATMAT_H

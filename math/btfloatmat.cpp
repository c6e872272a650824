/*
 * Implements the larger operations of the 3×3 and 4×4 float matrices: element-wise arithmetic,
 * transposes, the 4×4 products, determinants, inversion, Euler angles and text output.
 * Determinants come from a recursion in which a sub-determinant asks for cofactors, a cofactor for
 * its minor, and a minor for a sub-determinant one size smaller; inversion and the adjugate are
 * built from the same cofactors. Operations that read elements after other positions have been
 * written collect their result in a local first, which is what lets the output be one of the
 * inputs.
 */
#include "math/btfloatmat.h"

#include <cmath>
#include <iomanip>
#include <ostream>

#include "math/btangles.h"

// The constexpr constructor makes this a constant initialization, so static initializers in other
// source files can already use it.
const Bt3X3FloatMat Bt3X3FloatMat::MultiplicativeIdentity(1.0f);
const int Bt3X3FloatMat::Map[3] = {0, 1, 2};

const Bt4X4FloatMat Bt4X4FloatMat::MultiplicativeIdentity(1.0f);
// Lists every index in order, so passing it for both rows and columns selects the whole matrix in
// the sub-determinant functions.
const int Bt4X4FloatMat::Map[4] = {0, 1, 2, 3};
// Replacing the pointer affects only calls made through it; direct calls to _multiply are
// unchanged. It is not atomic, so install a replacement before other threads multiply.
Bt4X4FloatMat::MultFunc Bt4X4FloatMat::_multfunc = &Bt4X4FloatMat::_multiply;

// ---- Bt3X3FloatMat -----------------------------------------------------------

void Bt3X3FloatMat::BtRow::printOn(std::ostream& out) const {
    // setw applies to the next item only, so it is repeated. A longer number widens its field
    // instead of being cut.
    out << "[" << std::setw(14) << _v[0] << "  " << std::setw(14) << _v[1] << "  " << std::setw(14)
        << _v[2] << "]" << std::flush;
}

// No temporary is needed when out is a: each element is read just before its own slot is written.
// The same holds for the sums and differences below.
void Bt3X3FloatMat::_multScalar(Bt3X3FloatMat* out, const Bt3X3FloatMat& a, float s) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            (*out)[r][c] = a[r][c] * s;
        }
    }
}

// Adds s to all nine elements, not just the diagonal: the identity plus 1 has 2 on the diagonal
// and 1 elsewhere.
void Bt3X3FloatMat::_addFloat(Bt3X3FloatMat* out, const Bt3X3FloatMat& a, float s) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            (*out)[r][c] = a[r][c] + s;
        }
    }
}

void Bt3X3FloatMat::_subFloat(Bt3X3FloatMat* out, const Bt3X3FloatMat& a, float s) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            (*out)[r][c] = a[r][c] - s;
        }
    }
}

void Bt3X3FloatMat::_addMatrix(Bt3X3FloatMat* out, const Bt3X3FloatMat& a, const Bt3X3FloatMat& b) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            (*out)[r][c] = a[r][c] + b[r][c];
        }
    }
}

void Bt3X3FloatMat::_subMatrix(Bt3X3FloatMat* out, const Bt3X3FloatMat& a, const Bt3X3FloatMat& b) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            (*out)[r][c] = a[r][c] - b[r][c];
        }
    }
}

void Bt3X3FloatMat::_transposeMatrix(Bt3X3FloatMat* out, const Bt3X3FloatMat& a) {
    // All nine elements are read before out is written. Written directly in place, [0][1] would be
    // lost before [1][0] needed it.
    const Bt3X3FloatMat t(a[0][0], a[1][0], a[2][0], a[0][1], a[1][1], a[2][1], a[0][2], a[1][2],
                          a[2][2]);
    *out = t;
}

bool Bt3X3FloatMat::isValid() const {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Only NaN is rejected; infinities pass.
            if (std::isnan(_rows[r][c])) {
                return false;
            }
        }
    }
    return true;
}

void Bt3X3FloatMat::findAngles(float (*angles)[3], const int (&order)[3]) const {
    BtGetDecomposedRotationMatrix(angles, order, *this);
}

void Bt3X3FloatMat::printOn(std::ostream& out) const {
    out << "[\n";
    _rows[0].printOn(out);
    for (int r = 1; r < 3; ++r) {
        // The extra space lines up later rows in the text, while the first row starts directly
        // after the newline.
        out << "\n ";
        _rows[r].printOn(out);
    }
    out << "\n]" << std::flush;
}

// ---- Bt4X4FloatMat -----------------------------------------------------------

void Bt4X4FloatMat::BtRow::printOn(std::ostream& out) const {
    out << "[" << std::setw(14) << _v[0] << "  " << std::setw(14) << _v[1] << "  " << std::setw(14)
        << _v[2] << "  " << std::setw(14) << _v[3] << "]" << std::flush;
}

void Bt4X4FloatMat::_multiply(Bt4X4FloatMat* out, const Bt4X4FloatMat& a, const Bt4X4FloatMat& b) {
    // Row i of the product is a row-weighted sum of b's rows; written this way
    // the compiler keeps each row in one vector register.
    Bt4X4FloatMat t(0.0f);
    for (int i = 0; i < 4; ++i) {
        // When a is an affine transform, a3 is 0 in rows 0 to 2 and 1 in row 3, so only row 3
        // picks up b's translation.
        const float a0 = a[i][0], a1 = a[i][1], a2 = a[i][2], a3 = a[i][3];
        for (int j = 0; j < 4; ++j) {
            t[i][j] = a0 * b[0][j] + a1 * b[1][j] + a2 * b[2][j] + a3 * b[3][j];
        }
    }
    *out = t;
}

void Bt4X4FloatMat::_addFloat(Bt4X4FloatMat* out, const Bt4X4FloatMat& a, float s) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            (*out)[r][c] = a[r][c] + s;
        }
    }
}

void Bt4X4FloatMat::_addMatrix(Bt4X4FloatMat* out, const Bt4X4FloatMat& a, const Bt4X4FloatMat& b) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            (*out)[r][c] = a[r][c] + b[r][c];
        }
    }
}

void Bt4X4FloatMat::_subMatrix(Bt4X4FloatMat* out, const Bt4X4FloatMat& a, const Bt4X4FloatMat& b) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            (*out)[r][c] = a[r][c] - b[r][c];
        }
    }
}

void Bt4X4FloatMat::_transposeMatrix(Bt4X4FloatMat* out, const Bt4X4FloatMat& a) {
    Bt4X4FloatMat t(0.0f);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            t[r][c] = a[c][r];
        }
    }
    *out = t;
}

// All four components are returned as computed, with no division by the weight as in
// _preMultPoint.
void Bt4X4FloatMat::_preMultVector(float (*out)[4], const float (&v)[4], const Bt4X4FloatMat& m) {
    float t[4];
    for (int j = 0; j < 4; ++j) {
        t[j] = v[0] * m[0][j] + v[1] * m[1][j] + v[2] * m[2][j] + v[3] * m[3][j];
    }
    _copyVector(out, t);
}

void Bt4X4FloatMat::_postMultVector(float (*out)[4], const Bt4X4FloatMat& m, const float (&v)[4]) {
    float t[4];
    for (int i = 0; i < 4; ++i) {
        t[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2] + m[i][3] * v[3];
    }
    _copyVector(out, t);
}

float Bt4X4FloatMat::_matrixDeterminant(const Bt4X4FloatMat& m) {
    return _matrixSubDeterminant(m, Map, Map, 4);
}

float Bt4X4FloatMat::_matrixCofactor(const Bt4X4FloatMat& m, int r, int c) {
    return _matrixSubCofactor(m, Map, Map, 4, r, c);
}

// Expands along the first listed row until one element is left. For n = 2 this gives the familiar
// m00 × m11 - m01 × m10; a full 4×4 matrix reaches 24 single elements.
float Bt4X4FloatMat::_matrixSubDeterminant(const Bt4X4FloatMat& m, const int* rows, const int* cols,
                                           int n) {
    if (n == 1) {
        return m[rows[0]][cols[0]];
    }
    float det = 0.0f;
    for (int j = 0; j < n; ++j) {
        det += m[rows[0]][cols[j]] * _matrixSubCofactor(m, rows, cols, n, 0, j);
    }
    return det;
}

// Drops position r from the row list and c from the column list; the matrix itself is never
// copied. The expansion does not get here with n = 1, because that case returns earlier.
float Bt4X4FloatMat::_matrixSubMinor(const Bt4X4FloatMat& m, const int* rows, const int* cols,
                                     int n, int r, int c) {
    int sub_rows[4];
    int sub_cols[4];
    _removePosFromIntVec(sub_rows, rows, n, r);
    _removePosFromIntVec(sub_cols, cols, n, c);
    return _matrixSubDeterminant(m, sub_rows, sub_cols, n - 1);
}

float Bt4X4FloatMat::_matrixSubCofactor(const Bt4X4FloatMat& m, const int* rows, const int* cols,
                                        int n, int r, int c) {
    const float minor = _matrixSubMinor(m, rows, cols, n, r, c);
    // The sign follows positions in the lists, not matrix indices: with rows {1, 2} and columns
    // {0, 2}, position (0, 0) is m[1][0] and keeps a plus sign.
    return ((r + c) % 2 != 0) ? -minor : minor;
}

void Bt4X4FloatMat::_invertMatrix(Bt4X4FloatMat* out, const Bt4X4FloatMat& m) {
    const float det = _matrixDeterminant(m);
    Bt4X4FloatMat t(0.0f);
    // Cofactors of the transpose, taken in place, are the adjugate of m. For diag(2, 1, 1, 1) the
    // determinant is 2 and the cofactor at (0, 0) is 1, giving 0.5.
    _transposeMatrix(&t, m);
    Bt4X4FloatMat inv(0.0f);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            inv[r][c] = _matrixCofactor(t, r, c) / det;
        }
    }
    *out = inv;
}

// Keeps the order of the rest: {0, 1, 2, 3} without position 1 is {0, 2, 3}. A pos outside the
// list removes nothing, and out then receives n values.
void Bt4X4FloatMat::_removePosFromIntVec(int* out, const int* in, int n, int pos) {
    int k = 0;
    for (int i = 0; i < n; ++i) {
        if (i != pos) {
            out[k++] = in[i];
        }
    }
}

float Bt4X4FloatMat::_sinCosAngle(float s, float c) {
    // Rounding can push a sine slightly past 1, where asin would return NaN. A NaN input fails
    // both comparisons and passes through.
    const float clamped = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
    float a = std::asin(clamped);
    // Results run from -π/2 to 3π/2. With s = 0.5 and c < 0, asin gives 0.5236 and the result is
    // 2.618; c = 0 is not mirrored.
    if (c < 0.0f) {
        a = static_cast<float>(3.141592653589793 - a);
    }
    return a;
}

bool Bt4X4FloatMat::isValid() const {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (std::isnan(_rows[r][c])) {
                return false;
            }
        }
    }
    return true;
}

void Bt4X4FloatMat::findAngles(float (*angles)[3], const int (&order)[3]) const {
    Bt3X3FloatMat r;
    // Only the rotation block is copied, so translation has no effect; any scale in the block is
    // passed on as it is.
    _extractRotMatrix(&r, *this);
    BtGetDecomposedRotationMatrix(angles, order, r);
}

void Bt4X4FloatMat::adjoint() {
    Bt4X4FloatMat adj(0.0f);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            // Swapping c and r does the transposing. Results go to adj because every cofactor
            // needs the original elements. Nothing is divided, so a singular matrix works too;
            // diag(2, 1, 1, 1) becomes diag(1, 2, 2, 2).
            adj[r][c] = _matrixCofactor(*this, c, r);
        }
    }
    *this = adj;
}

void Bt4X4FloatMat::printOn(std::ostream& out) const {
    out << "[\n";
    _rows[0].printOn(out);
    for (int r = 1; r < 4; ++r) {
        out << "\n ";
        _rows[r].printOn(out);
    }
    out << "\n]" << std::flush;
}

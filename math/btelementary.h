#ifndef KVRN_MATH_BTELEMENTARY_H
#define KVRN_MATH_BTELEMENTARY_H

// Elementary rotations applied in place, touching only the rows or columns
// that change. Shared by the Euler-angle composition and the incremental
// rotations of the matrix classes; not part of the library's interface.
//
// For the axis with index a (0 X, 1 Y, 2 Z) let p = (a + 1) % 3 and
// q = (a + 2) % 3. The elementary matrix E(angle) has E[p][p] = E[q][q] = c,
// E[p][q] = s, E[q][p] = -s and 1 at [a][a].

#include <cmath>

namespace btmath_detail {

inline void sinCos(float angle, float* s, float* c) {
    *s = std::sin(angle);
    *c = std::cos(angle);
}

// M = E × M for a matrix with `Cols` columns: rows p and q mix.
template <int Cols, class Mat>
inline void preRotateRows(Mat& m, int axis, float s, float c) {
    const int p = axis == 2 ? 0 : axis + 1;
    const int q = axis == 0 ? 2 : axis - 1;
    for (int j = 0; j < Cols; ++j) {
        const float mp = m[p][j];
        const float mq = m[q][j];
        m[p][j] = c * mp + s * mq;
        m[q][j] = c * mq - s * mp;
    }
}

// M = M × E for a matrix with `Rows` rows: columns p and q mix.
template <int Rows, class Mat>
inline void postRotateCols(Mat& m, int axis, float s, float c) {
    const int p = axis == 2 ? 0 : axis + 1;
    const int q = axis == 0 ? 2 : axis - 1;
    for (int i = 0; i < Rows; ++i) {
        const float mp = m[i][p];
        const float mq = m[i][q];
        m[i][p] = c * mp - s * mq;
        m[i][q] = s * mp + c * mq;
    }
}

}  // namespace btmath_detail

#endif  // KVRN_MATH_BTELEMENTARY_H

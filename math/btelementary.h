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
template <int Axis, int Cols, class Mat>
inline void preRotateRowsOf(Mat& m, float s, float c) {
    constexpr int p = (Axis + 1) % 3;
    constexpr int q = (Axis + 2) % 3;
    for (int j = 0; j < Cols; ++j) {
        const float mp = m[p][j];
        const float mq = m[q][j];
        m[p][j] = c * mp + s * mq;
        m[q][j] = c * mq - s * mp;
    }
}

// M = M × E for a matrix with `Rows` rows: columns p and q mix.
template <int Axis, int Rows, class Mat>
inline void postRotateColsOf(Mat& m, float s, float c) {
    constexpr int p = (Axis + 1) % 3;
    constexpr int q = (Axis + 2) % 3;
    for (int i = 0; i < Rows; ++i) {
        const float mp = m[i][p];
        const float mq = m[i][q];
        m[i][p] = c * mp - s * mq;
        m[i][q] = s * mp + c * mq;
    }
}

// The same for an axis index known only at run time (0, 1 or 2).
template <int Cols, class Mat>
inline void preRotateRows(Mat& m, int axis, float s, float c) {
    switch (axis) {
        case 0:
            preRotateRowsOf<0, Cols>(m, s, c);
            break;
        case 1:
            preRotateRowsOf<1, Cols>(m, s, c);
            break;
        default:
            preRotateRowsOf<2, Cols>(m, s, c);
            break;
    }
}

template <int Rows, class Mat>
inline void postRotateCols(Mat& m, int axis, float s, float c) {
    switch (axis) {
        case 0:
            postRotateColsOf<0, Rows>(m, s, c);
            break;
        case 1:
            postRotateColsOf<1, Rows>(m, s, c);
            break;
        default:
            postRotateColsOf<2, Rows>(m, s, c);
            break;
    }
}

}  // namespace btmath_detail

#endif  // KVRN_MATH_BTELEMENTARY_H

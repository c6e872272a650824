/*
 * Checks the 3×3 and 4×4 float matrices against the same computation done by Eigen, in double
 * wherever rounding would blur the comparison. Inputs are drawn from generators with fixed seeds,
 * so a run can be repeated exactly, and eig() lets Eigen read our storage in place. Tolerances
 * scale with kFloatEps and the size of the values. Exact equality is asked for where a result
 * takes a single rounding or where two routes must run the same arithmetic, as with calls whose
 * output is also an input.
 */
#include "math/btfloatmat.h"

#include <gtest/gtest.h>
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include "math/btangles.h"
#include "testing/math_helpers.h"

namespace {

using kvrn_testing::kFloatEps;
using Mat3f = Eigen::Matrix<float, 3, 3, Eigen::RowMajor>;
using Mat4f = Eigen::Matrix<float, 4, 4, Eigen::RowMajor>;
using Mat4d = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;

// Nothing keeps the result away from singular, so these matrices serve only in products, sums,
// transposes and the like, never in an inverse.
Bt3X3FloatMat random3(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1, 1);
    Bt3X3FloatMat m;
    for (int i = 0; i < 9; ++i) {
        m.data()[i] = u(rng);
    }
    return m;
}

// Well conditioned: random entries in [-1, 1] plus 4 on the diagonal.
Bt4X4FloatMat random4(std::mt19937& rng, float diag = 4.0f) {
    std::uniform_real_distribution<float> u(-1, 1);
    Bt4X4FloatMat m;
    for (int i = 0; i < 16; ++i) {
        m.data()[i] = u(rng);
    }
    // With diag = 4 the diagonal lies in [3, 5] while the other three entries of a row add up to
    // at most 3 in size, so the diagonal dominates barring the most extreme draw. With diag = 0
    // there is no such bound and the matrix may be nearly singular.
    for (int i = 0; i < 4; ++i) {
        m[i][i] += diag;
    }
    return m;
}

// Our storage is row-major, so a row-major Eigen map reads the same matrix.
Eigen::Map<const Mat3f> eig(const Bt3X3FloatMat& m) {
    // The map refers to m's storage and copies nothing, so it must not outlive m.
    return Eigen::Map<const Mat3f>(m.data());
}
Eigen::Map<const Mat4f> eig(const Bt4X4FloatMat& m) {
    return Eigen::Map<const Mat4f>(m.data());
}

// A product of O(1) matrices: each element sums 3 or 4 rounded products.
const double kProductTol = 4 * kFloatEps * 4;

TEST(BtFloatMatTest, ProductsMatchEigenAndToleratesAliasing) {
    std::mt19937 rng(1);
    for (int iter = 0; iter < 200; ++iter) {
        const Bt3X3FloatMat a = random3(rng), b = random3(rng);
        Bt3X3FloatMat c;
        Bt3X3FloatMat::_multiply(&c, a, b);
        // The factors are widened before they are multiplied, so the error measured is that of the
        // float product and not of the reference.
        EXPECT_MAT3_NEAR(c, (eig(a).cast<double>() * eig(b).cast<double>()).eval(), kProductTol);
        // Output as left factor, as right factor and as both at once: a product that wrote
        // elements before it had read the whole input would fail here. The comparison is exact
        // because aliasing must not change the arithmetic.
        Bt3X3FloatMat left = a, right = b, both = a;
        Bt3X3FloatMat::_multiply(&left, left, b);
        Bt3X3FloatMat::_multiply(&right, a, right);
        Bt3X3FloatMat::_multiply(&both, both, both);
        Bt3X3FloatMat square;
        Bt3X3FloatMat::_multiply(&square, a, a);
        EXPECT_EQ(left, c);
        EXPECT_EQ(right, c);
        EXPECT_EQ(both, square);

        // A zero diag keeps the entries in [-1, 1], which kProductTol depends on: four products of
        // size at most 1 sum to at most 4. With the default diag an entry could reach 5 and the
        // sums would outgrow the tolerance.
        const Bt4X4FloatMat p = random4(rng, 0.0f), q = random4(rng, 0.0f);
        Bt4X4FloatMat r;
        Bt4X4FloatMat::_multiply(&r, p, q);
        EXPECT_MAT4_NEAR(r, (eig(p).cast<double>() * eig(q).cast<double>()).eval(), kProductTol);
        Bt4X4FloatMat pl = p, qr = q;
        Bt4X4FloatMat::_multiply(&pl, pl, q);
        Bt4X4FloatMat::_multiply(&qr, p, qr);
        EXPECT_EQ(pl, r);
        EXPECT_EQ(qr, r);
        Bt4X4FloatMat viaFunc;
        Bt4X4FloatMat::_multfunc(&viaFunc, p, q);
        EXPECT_EQ(viaFunc, r);
    }
    // Compares the function pointer itself, so this also fails if something run earlier in the
    // process left another function in it.
    EXPECT_EQ(Bt4X4FloatMat::_multfunc, &Bt4X4FloatMat::_multiply);
}

TEST(BtFloatMatTest, ElementWiseAndTranspose) {
    std::mt19937 rng(2);
    const Bt3X3FloatMat a = random3(rng), b = random3(rng);
    Bt3X3FloatMat out;
    Bt3X3FloatMat::_addMatrix(&out, a, b);
    // Zero tolerance is right for these operations: each element takes one float operation, and
    // Eigen's float version rounds it the same way.
    EXPECT_MAT3_NEAR(out, (eig(a) + eig(b)).eval(), 0.0);
    Bt3X3FloatMat::_subMatrix(&out, a, b);
    EXPECT_MAT3_NEAR(out, (eig(a) - eig(b)).eval(), 0.0);
    Bt3X3FloatMat::_multScalar(&out, a, 2.5f);
    EXPECT_MAT3_NEAR(out, (eig(a) * 2.5f).eval(), 0.0);
    Bt3X3FloatMat::_addFloat(&out, a, 0.5f);
    EXPECT_MAT3_NEAR(out, (eig(a).array() + 0.5f).matrix().eval(), 0.0);
    Bt3X3FloatMat::_subFloat(&out, a, 0.5f);
    EXPECT_MAT3_NEAR(out, (eig(a).array() - 0.5f).matrix().eval(), 0.0);
    Bt3X3FloatMat t = a;
    // In place, each off-diagonal pair has to be swapped; plain copying would overwrite one of the
    // two before it was read.
    Bt3X3FloatMat::_transposeMatrix(&t, t);
    EXPECT_MAT3_NEAR(t, eig(a).transpose().eval(), 0.0);
    Bt3X3FloatMat m = a;
    m.multiply(-2.0f);
    EXPECT_MAT3_NEAR(m, (eig(a) * -2.0f).eval(), 0.0);
    m = a;
    m.add(b);
    EXPECT_MAT3_NEAR(m, (eig(a) + eig(b)).eval(), 0.0);
    // Assigning a scalar gives that multiple of the identity, not a matrix filled with it.
    m = 3.0f;
    EXPECT_EQ(m, Bt3X3FloatMat(3, 0, 0, 0, 3, 0, 0, 0, 3));
    m = a;
    // Unlike the assignment above, this leaves the elements off the diagonal as they were.
    m.setDiagonal(7.0f);
    EXPECT_EQ(m[0][0], 7.0f);
    EXPECT_EQ(m[0][1], a[0][1]);

    const Bt4X4FloatMat p = random4(rng), q = random4(rng);
    Bt4X4FloatMat o;
    Bt4X4FloatMat::_addMatrix(&o, p, q);
    EXPECT_MAT4_NEAR(o, (eig(p) + eig(q)).eval(), 0.0);
    Bt4X4FloatMat::_subMatrix(&o, p, q);
    EXPECT_MAT4_NEAR(o, (eig(p) - eig(q)).eval(), 0.0);
    Bt4X4FloatMat::_addFloat(&o, p, 1.5f);
    EXPECT_MAT4_NEAR(o, (eig(p).array() + 1.5f).matrix().eval(), 0.0);
    Bt4X4FloatMat pt = p;
    pt.transpose();
    EXPECT_MAT4_NEAR(pt, eig(p).transpose().eval(), 0.0);
}

TEST(BtFloatMatTest, PointAndVectorProducts) {
    std::mt19937 rng(3);
    const Bt3X3FloatMat m = random3(rng);
    const BtPoint p(0.3f, -1.2f, 2.0f);
    const Eigen::RowVector3d pe(p.x, p.y, p.z);
    BtPoint out;
    Bt3X3FloatMat::_preMultPoint(&out, p, m);
    // The row form p × M and the column form M × p differ for a general matrix, so each has its
    // own reference. With entries in [-1, 1] a component is at most 0.3 + 1.2 + 2.0 = 3.5 in size,
    // which the tolerance allows for.
    const Eigen::RowVector3d pre = pe * eig(m).cast<double>();
    EXPECT_POINT_NEAR(out, BtPoint(float(pre(0)), float(pre(1)), float(pre(2))), 16 * kFloatEps);
    Bt3X3FloatMat::_postMultPoint(&out, m, p);
    const Eigen::Vector3d post = eig(m).cast<double>() * pe.transpose();
    EXPECT_POINT_NEAR(out, BtPoint(float(post(0)), float(post(1)), float(post(2))), 16 * kFloatEps);
    BtPoint alias = p;
    Bt3X3FloatMat::_preMultPoint(&alias, alias, m);
    // out still holds the column product, so the row product is computed again before the in-place
    // results are compared with it.
    Bt3X3FloatMat::_preMultPoint(&out, p, m);
    EXPECT_EQ(alias, out);
    BtPoint applied = p;
    applied.applyMatrix(m);
    EXPECT_EQ(applied, out);

    // Translation in row 3 moves a point under p × M.
    Bt4X4FloatMat t;
    t[3][0] = 1;
    t[3][1] = 2;
    t[3][2] = 3;
    // The default matrix is the identity, so (1, 1, 1, 1) × t is (1 + 1, 1 + 2, 1 + 3, 1); the
    // weight stays 1 and the division changes nothing.
    Bt4X4FloatMat::_preMultPoint(&out, BtPoint(1, 1, 1), t);
    EXPECT_EQ(out, BtPoint(2, 3, 4));
    BtPoint moved(1, 1, 1);
    moved.applyMatrix(t);
    EXPECT_EQ(moved, BtPoint(2, 3, 4));
    // The column form reads the translation from column 3; the weight divides.
    Bt4X4FloatMat c;
    c[0][3] = 1;
    c[1][3] = 2;
    c[2][3] = 3;
    c[3][3] = 2;
    // The sums are 1 + 1, 1 + 2 and 1 + 3 with weight 2, giving (2, 3, 4) / 2 = (1, 1.5, 2).
    Bt4X4FloatMat::_postMultPoint(&out, c, BtPoint(1, 1, 1));
    EXPECT_EQ(out, BtPoint(1, 1.5f, 2));

    const Bt4X4FloatMat g = random4(rng);
    const float v[4] = {0.5f, -1.0f, 2.0f, 1.0f};
    float r[4];
    // The four-element form returns the weight as an ordinary fourth component, without dividing
    // by it, so r[3] is compared too.
    Bt4X4FloatMat::_preMultVector(&r, v, g);
    const Eigen::RowVector4d ve(v[0], v[1], v[2], v[3]);
    const Eigen::RowVector4d vpre = ve * eig(g).cast<double>();
    const Eigen::Vector4d vpost = eig(g).cast<double>() * ve.transpose();
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(r[i], vpre(i), 64 * kFloatEps);
    }
    float same[4] = {v[0], v[1], v[2], v[3]};
    // The same array is input and output here, so all four values must be read before the first is
    // replaced.
    Bt4X4FloatMat::_postMultVector(&same, g, same);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(same[i], vpost(i), 64 * kFloatEps);
    }
}

// Cofactor expansion sums 24 four-fold products: errors grow with the
// Hadamard bound (the product of the row lengths), at most a few dozen ulps of
// it.
TEST(BtFloatMatTest, DeterminantInverseAndAdjugateMatchEigen) {
    std::mt19937 rng(4);
    for (int iter = 0; iter < 200; ++iter) {
        // Even rounds may be nearly singular and test only the determinant and the adjugate, whose
        // errors stay bounded by the Hadamard product. The inverse also divides by the
        // determinant, so it is left to the odd rounds.
        const Bt4X4FloatMat m = random4(rng, iter % 2 ? 4.0f : 0.0f);
        const Mat4d e = eig(m).cast<double>();
        double hadamard = 1;
        for (int r = 0; r < 4; ++r) {
            hadamard *= e.row(r).norm();
        }
        const double det = e.determinant();
        EXPECT_NEAR(Bt4X4FloatMat::_matrixDeterminant(m), det, 32 * kFloatEps * hadamard);

        Bt4X4FloatMat adj = m;
        adj.adjoint();
        // Since M⁻¹ = adj(M) / det(M), the adjugate is recovered by multiplying back, in double.
        const Mat4d adjE = det * e.inverse();
        EXPECT_MAT4_NEAR(adj, adjE, 32 * kFloatEps * hadamard);
        // adj(M) × M = det(M) × I, as the definition has it.
        Bt4X4FloatMat prod;
        Bt4X4FloatMat::_multiply(&prod, adj, m);
        EXPECT_MAT4_NEAR(prod, (det * Mat4d::Identity()).eval(), 64 * kFloatEps * hadamard);

        if (iter % 2) {  // the well-conditioned ones
            Bt4X4FloatMat inv;
            Bt4X4FloatMat::_invertMatrix(&inv, m);
            EXPECT_MAT4_NEAR(inv, e.inverse().eval(), 64 * kFloatEps);
            Bt4X4FloatMat self = m;
            self.invert();
            EXPECT_EQ(self, inv);
            for (int r = 0; r < 4; ++r) {
                for (int c = 0; c < 4; ++c) {
                    const double cof = Bt4X4FloatMat::_matrixCofactor(m, r, c);
                    // The indices are swapped because the adjugate is the transpose of the
                    // cofactor matrix.
                    EXPECT_NEAR(cof, adjE(c, r), 32 * kFloatEps * hadamard);
                }
            }
        }
    }
    Bt4X4FloatMat id;
    id.invert();
    EXPECT_EQ(id, Bt4X4FloatMat::MultiplicativeIdentity);
    // A singular matrix is not guarded against.
    Bt4X4FloatMat zero(0.0f);
    zero.invert();
    EXPECT_FALSE(zero.isValid());
}

TEST(BtFloatMatTest, SubDeterminantsOnIndexLists) {
    // Lower triangular, so the determinant is the product of the diagonal, 2·3·5·7 = 210.
    const Bt4X4FloatMat m(2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 5, 0, 1, 1, 1, 7);
    const int rows[2] = {1, 2};
    const int cols[2] = {1, 2};
    // Rows and columns 1 and 2 select the block (3, 0; 0, 5), with determinant 15. The last two
    // arguments of the minor and the cofactor are positions in the lists, not matrix indices:
    // position 0, 0 strikes out row 1 and column 1 and leaves 5.
    EXPECT_EQ(m._subDeterminant(rows, cols, 2), 15.0f);
    EXPECT_EQ(m._subMinor(rows, cols, 2, 0, 0), 5.0f);
    // Leaves the 0 at row 2, column 1 with a negative sign. Since -0 == 0, this does not test the
    // sign.
    EXPECT_EQ(m._subCofactor(rows, cols, 2, 0, 1), -0.0f);
    EXPECT_EQ(Bt4X4FloatMat::_matrixDeterminant(m), 210.0f);
    int out[3];
    const int in[4] = {10, 11, 12, 13};
    // Drops the entry at position 1, so the output needs room for one element fewer than the
    // input.
    Bt4X4FloatMat::_removePosFromIntVec(out, in, 4, 1);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[1], 12);
    EXPECT_EQ(out[2], 13);
}

TEST(BtFloatMatTest, SinCosAngle) {
    // Angles are expected between -π/2 and 3π/2, not between -π and π: 3.25 must come back as 3.25
    // and not as 3.25 - 2π ≈ -3.03.
    for (double a = -1.5; a < 4.6; a += 0.25) {
        EXPECT_NEAR(Bt4X4FloatMat::_sinCosAngle(float(std::sin(a)), float(std::cos(a))),
                    a < 1.5707963 || a > 4.712 ? std::remainder(a, 6.283185307179586) : a, 1e-3)
            << a;
    }
    // A sine beyond ±1 counts as ±1 and gives ±π/2, where asin of the raw value would be NaN.
    EXPECT_EQ(Bt4X4FloatMat::_sinCosAngle(1.5f, 1.0f), float(std::asin(1.0f)));
    EXPECT_EQ(Bt4X4FloatMat::_sinCosAngle(-1.5f, 1.0f), float(std::asin(-1.0f)));
}

TEST(BtFloatMatTest, EqualityAndValidity) {
    Bt3X3FloatMat a;
    EXPECT_EQ(a, Bt3X3FloatMat::MultiplicativeIdentity);
    EXPECT_TRUE(a.isValid());
    a[1][2] = NAN;
    EXPECT_FALSE(a.isValid());
    // NaN is unequal to itself, so a matrix holding one does not even equal itself.
    EXPECT_FALSE(a == a);
    Bt4X4FloatMat b;
    EXPECT_TRUE(b.isValid());
    // The last element, so the check has to cover the whole matrix, including the bottom row.
    b[3][3] = NAN;
    EXPECT_FALSE(b.isValid());
    EXPECT_FALSE(b == b);

    Bt3X3FloatMat::BtRow row{{2, 4, 6}};
    row /= 2.0f;
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the braces.
    EXPECT_TRUE((row == Bt3X3FloatMat::BtRow{{1, 2, 3}}));
    row -= Bt3X3FloatMat::BtRow{{1, 1, 1}};
    EXPECT_TRUE((row == Bt3X3FloatMat::BtRow{{0, 1, 2}}));
    row.scale(3);
    EXPECT_TRUE((row == Bt3X3FloatMat::BtRow{{0, 3, 6}}));
}

TEST(BtFloatMatTest, FindAnglesOfBothSizes) {
    const int order[3] = {3, 1, 2};
    const float angles[3] = {0.2f, -0.4f, 1.1f};
    const Bt3X3FloatMat r = BtComposeRotationMatrix(angles, order);
    float a3[3], a4[3], direct[3];
    r.findAngles(&a3, order);
    Bt4X4FloatMat m;
    m.setUpperLeft3X3Mat(r);
    // An entry outside the upper left block must affect neither the angles nor the block read back
    // below.
    m[3][0] = 5;
    m.findAngles(&a4, order);
    BtGetDecomposedRotationMatrix(&direct, order, r);
    for (int n = 0; n < 3; ++n) {
        // Both sizes must agree bit for bit with the direct decomposition, not merely describe the
        // same rotation.
        EXPECT_EQ(a3[n], direct[n]);
        EXPECT_EQ(a4[n], direct[n]);
    }
    Bt3X3FloatMat back;
    m.getUpperLeft3X3Mat(&back);
    EXPECT_EQ(back, r);
}

TEST(BtFloatMatTest, TextForm) {
    std::ostringstream out;
    Bt3X3FloatMat(1, 2, 3, 4, 5, 6, 7, 8, 9).printOn(out);
    const std::string row0 = "[             1               2               3]";
    // The first row starts at the margin and the later ones after one space, a difference that
    // code parsing or comparing this text would notice.
    EXPECT_EQ(out.str(), "[\n" + row0 +
                             "\n [             4               5               6]"
                             "\n [             7               8               9]\n]");
    std::ostringstream out4;
    Bt4X4FloatMat().printOn(out4);
    const std::string text = out4.str();
    EXPECT_EQ(text.substr(0, 2), "[\n");
    // One line break after the opening bracket and one after each of the four rows.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

}  // namespace

// Factorisations and the inverse used by the conversion model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "modules/filters/conversion_matrix.h"
#include "norvix/norvix_dense_vector.h"

using norvix::Matrix;

namespace {

// From rows, as written on paper.
Matrix<float> fromRows(int n, const std::vector<float>& values) {
    // The list is row by row and must hold at least n * n values: with n = 2, {4, 7, 2, 6} puts 7
    // at (0, 1).
    Matrix<float> m(n, n, 0.0f);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) m(r, c) = values[r * n + c];
    return m;
}

Matrix<float> transposed(const Matrix<float>& m) {
    Matrix<float> t(m.cols(), m.rows(), 0.0f);
    for (int r = 0; r < m.rows(); ++r)
        for (int c = 0; c < m.cols(); ++c) t(c, r) = m(r, c);
    return t;
}

// A shape mismatch ends this helper before any element is read out of range, but the calling test
// carries on.
void expectNear(const Matrix<float>& a, const Matrix<float>& b, double tol, const char* what) {
    ASSERT_EQ(a.rows(), b.rows()) << what;
    ASSERT_EQ(a.cols(), b.cols()) << what;
    for (int r = 0; r < a.rows(); ++r)
        for (int c = 0; c < a.cols(); ++c) EXPECT_NEAR(a(r, c), b(r, c), tol) << what << " (" << r << ", " << c << ")";
}

}  // namespace

TEST(ConversionMatrix, CholeskyTable) {
    const struct {
        int n;
        std::vector<float> a, r;
    } cases[] = {
        {3, {4, 0, 0, 0, 9, 0, 0, 0, 16}, {2, 0, 0, 0, 3, 0, 0, 0, 4}},
        {2, {4, 2, 2, 4}, {2, 1, 0, std::sqrt(3.0f)}},
        {1, {2.25f}, {1.5f}},
        {3, {4, 2, 0, 2, 5, 3, 0, 3, 10}, {2, 1, 0, 0, 2, 1.5f, 0, 0, std::sqrt(7.75f)}},
    };
    // R is upper triangular with R^T R = A. For {4, 2, 2, 4}: R(0,0) = 2, R(0,1) = 2 / 2 = 1 and
    // R(1,1) = sqrt(4 - 1). Multiplying back checks the factor independently of the table.
    for (const auto& c : cases) {
        const Matrix<float> A = fromRows(c.n, c.a);
        Matrix<float> R, invR;
        ASSERT_TRUE(choleskyFactor(A, R));
        expectNear(R, fromRows(c.n, c.r), 1e-6, "R");
        expectNear(norvix::product(transposed(R), R), A, 1e-5, "R^T R");
        ASSERT_TRUE(inv(R, invR));
        Matrix<float> I(c.n, c.n, 0.0f);
        for (int k = 0; k < c.n; ++k) I(k, k) = 1.0f;
        expectNear(norvix::product(R, invR), I, 1e-6, "R inv(R)");
    }
}

TEST(ConversionMatrix, LdlKeepsTheProductRuleAndCholeskyRefuses) {
    const struct {
        int n;
        std::vector<float> a;
        int ldlResult;
        bool cholesky;
    } cases[] = {
        {2, {1, 2, 2, 1}, 0, false},        // indefinite: pivots 1, -3
        {2, {-1, 0, 0, -1}, 1, false},      // negative definite passes the product rule only
        {1, {-4}, 1, false},                // a single pivot has no product to check
        {2, {0, 0, 0, 0}, 0, false},        //
        {2, {4, 2, 2, 4}, 1, true},
    };
    for (const auto& c : cases) {
        const Matrix<float> A = fromRows(c.n, c.a);
        norvix::Vector<float> pivots;
        Matrix<float> L, invL, R;
        // With two pivots the result depends on the sign of their product: 1 * -3 gives 0, while
        // -1 * -1 and 4 * 3 give 1. A result of 1 therefore does not prove that the matrix is
        // positive definite; choleskyFactor() is the stricter test.
        EXPECT_EQ(ldlDecompose(A, pivots, L, invL), c.ldlResult) << c.a[0] << " " << c.a[1];
        EXPECT_EQ(choleskyFactor(A, R), c.cholesky) << c.a[0] << " " << c.a[1];
    }
    const Matrix<float> A = fromRows(3, {4, 2, 0, 2, 5, 3, 0, 3, 10});
    norvix::Vector<float> pivots;
    Matrix<float> L, invL;
    ASSERT_EQ(ldlDecompose(A, pivots, L, invL), 1);
    // The pivots are 4, 5 - 2 * 2 / 4 = 4 and 10 - 3 * 3 / 4 = 7.75. Each step is exact in single
    // precision, so equality is compared without a tolerance.
    EXPECT_EQ(std::vector<float>(pivots.begin(), pivots.end()), (std::vector<float>{4, 4, 7.75f}));
    Matrix<float> I(3, 3, 0.0f);
    for (int k = 0; k < 3; ++k) I(k, k) = 1.0f;
    expectNear(norvix::product(L, invL), I, 1e-6, "L inv(L)");
}

TEST(ConversionMatrix, InverseTable) {
    Matrix<float> out;
    ASSERT_TRUE(inv(fromRows(2, {4, 7, 2, 6}), out));
    // The determinant is 4 * 6 - 7 * 2 = 10, so the inverse is {6, -7, -2, 4} / 10.
    expectNear(out, fromRows(2, {0.6f, -0.7f, -0.2f, 0.4f}), 1e-6, "inverse");
    ASSERT_TRUE(inv(fromRows(1, {0.5f}), out));
    EXPECT_NEAR(out(0, 0), 2.0f, 1e-6);

    // Nearly singular: one warning, a finite result.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(inv(fromRows(2, {1, 0, 0, 1e-9f}), out));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: inv():: Matrix is close to singular or badly scaled.\nResults may be inaccurate \n");
    // Neighbouring floats near 1e9 are 64 apart, hence the wide absolute tolerance.
    EXPECT_NEAR(out(1, 1), 1e9f, 1e3);

    // Exactly singular or non-finite: refused, the output untouched.
    Matrix<float> kept = fromRows(1, {7});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(inv(fromRows(2, {1, 1, 1, 1}), kept));
    // The text is dropped unchecked, but the call is needed to end the capture and restore stderr.
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(inv(fromRows(2, {1, 0, 0, std::numeric_limits<float>::quiet_NaN()}), kept));
    EXPECT_EQ(kept(0, 0), 7.0f);
}

TEST(ConversionMatrix, SvdReportsSuccess) {
    Matrix<float> U, Vt;
    norvix::Vector<float> s;
    // Here 0 means success, unlike the other factorisations, where it means refusal. Singular
    // values are not negative, so -2 appears as 2 and its sign moves into U or Vt.
    EXPECT_EQ(svdDecompose(fromRows(2, {3, 0, 0, -2}), U, s, Vt), 0);
    EXPECT_EQ(std::vector<float>(s.begin(), s.end()), (std::vector<float>{3, 2}));
    EXPECT_EQ(U.rows(), 2);
    EXPECT_EQ(Vt.cols(), 2);
}

// Matrix operations: in-place transpose, blocks, element-wise arithmetic, zeros, and vector times matrix.
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "norvix/norvix_dense_vector.h"
#include "norvix_test_util.h"

using namespace norvix;
using norvixtest::errorText;

namespace {

// From rows, as written on paper.
template <class T = float>
Matrix<T> fromRows(int rows, int cols, const std::vector<T>& v) {
    // Elements are set through m(r, c), so the tests do not depend on the storage order. In a 2 x
    // 3 matrix, m(1, 0) takes v[3]. A braced list does not deduce T, so float applies unless the
    // caller names another type; v needs rows * cols values.
    Matrix<T> m(rows, cols, T());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) m(r, c) = v[r * cols + c];
    return m;
}

// The inverse of fromRows: it reads row by row through m(r, c), and a matrix without elements
// gives an empty list.
template <class T>
std::vector<T> rowsOf(const Matrix<T>& m) {
    std::vector<T> out;
    for (int r = 0; r < m.rows(); ++r)
        for (int c = 0; c < m.cols(); ++c) out.push_back(m(r, c));
    return out;
}

// A vector times a matrix gives a matrix; it never falls into the element-wise operator*.
static_assert(std::is_same_v<decltype(std::declval<const Vector<float>&>() * std::declval<const Matrix<float>&>()),
                             Matrix<float>>);
// With a double vector and a float matrix the result takes the wider type, so precision is not cut
// to that of the matrix.
static_assert(std::is_same_v<decltype(std::declval<const Vector<double>&>() * std::declval<const Matrix<float>&>()),
                             Matrix<double>>);
}  // namespace

TEST(NorvixMatrix, TransposeInPlace) {
    Matrix<float> square = fromRows(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    square.transpose();
    EXPECT_EQ(rowsOf(square), (std::vector<float>{1, 4, 7, 2, 5, 8, 3, 6, 9}));
    // A matrix that is not square changes its shape as well, so swapping mirrored elements is not
    // enough: 2, at (0, 1) before, has to end at (1, 0) of a 3 x 2 matrix.
    Matrix<float> wide = fromRows(2, 3, {1, 2, 3, 4, 5, 6});
    wide.transpose();
    ASSERT_EQ(wide.rows(), 3);
    ASSERT_EQ(wide.cols(), 2);
    EXPECT_EQ(rowsOf(wide), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    // Even without elements the dimensions are exchanged.
    Matrix<float> empty(0, 4);
    empty.transpose();
    EXPECT_EQ(empty.rows(), 4);
    EXPECT_EQ(empty.cols(), 0);
}

TEST(NorvixMatrix, BlocksByRowAndColumnRange) {
    const Matrix<float> m = fromRows(3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const struct {
        // First and last row, then first and last column, both ends included: 0 to 1 is two rows.
        // A last index one below the first is a valid empty range, so rows 1 to 0 with columns 0
        // to 3 give 0 x 4.
        int r0, r1, c0, c1;
        int rows, cols;
        std::vector<float> values;
    } cases[] = {
        {0, 1, 0, 1, 2, 2, {1, 2, 5, 6}},
        {1, 2, 2, 3, 2, 2, {7, 8, 11, 12}},
        {2, 2, 0, 3, 1, 4, {9, 10, 11, 12}},
        {0, 2, 1, 1, 3, 1, {2, 6, 10}},
        {1, 0, 0, 3, 0, 4, {}},
    };
    for (const auto& c : cases) {
        const Matrix<float> b = m.block(c.r0, c.r1, c.c0, c.c1);
        EXPECT_EQ(b.rows(), c.rows);
        EXPECT_EQ(b.cols(), c.cols);
        EXPECT_EQ(rowsOf(b), c.values);
    }
    // Row 3 is one past the last of three rows; the call below goes one before the first.
    EXPECT_EQ(errorText([&] { m.block(0, 3, 0, 0); }),
              "norvix error: Matrix::block:: row or column range out of the matrix\n");
    EXPECT_EQ(errorText([&] { m.block(-1, 0, 0, 0); }),
              "norvix error: Matrix::block:: row or column range out of the matrix\n");
}

TEST(NorvixMatrix, ElementWiseFormulasAndZeros) {
    // Sums, differences and scaling are the element-wise formulas, assigned to a matrix.
    const Matrix<float> a = fromRows(2, 2, {1, 2, 3, 4});
    const Matrix<float> b = fromRows(2, 2, {10, 20, 30, 40});
    // Starts without a size and takes its shape from the formula assigned to it.
    Matrix<float> c;
    c = a + b;
    EXPECT_EQ(rowsOf(c), (std::vector<float>{11, 22, 33, 44}));
    c = b - a;
    EXPECT_EQ(rowsOf(c), (std::vector<float>{9, 18, 27, 36}));
    c = 0.5f * b;
    EXPECT_EQ(rowsOf(c), (std::vector<float>{5, 10, 15, 20}));
    // Scaling and difference in one formula, element by element: 10 - 2 * 1 = 8 up to 40 - 2 * 4 =
    // 32.
    c = b - 2.0f * a;
    EXPECT_EQ(rowsOf(c), (std::vector<float>{8, 16, 24, 32}));
    ASSERT_EQ(c.rows(), 2);
    ASSERT_EQ(c.cols(), 2);

    Matrix<double> z = fromRows<double>(1, 2, {7, 8});
    // The target is 1 x 2 beforehand, so the assignment has to replace both its shape and its old
    // values 7 and 8.
    z = Zeros<double>(3, 2);
    ASSERT_EQ(z.rows(), 3);
    ASSERT_EQ(z.cols(), 2);
    EXPECT_EQ(rowsOf(z), std::vector<double>(6, 0.0));
}

TEST(NorvixMatrix, VectorTimesMatrixTable) {
    const Matrix<float> m = fromRows(3, 2, {1, 2, 3, 4, 5, 6});
    // A row of 3 times 3 x 2: 1 x 2.
    const Matrix<float> r = Vector<float>{1, 10, 100} * m;
    ASSERT_EQ(r.rows(), 1);
    ASSERT_EQ(r.cols(), 2);
    EXPECT_EQ(rowsOf(r), (std::vector<float>{531, 642}));
    // The tiny third factor shows that the sum is kept in double: near 1.25 floats are about
    // 1.2e-7 apart and would lose the 5e-10. The expected values are added in the same order, as
    // exact equality requires.
    const Matrix<double> rd = Vector<double>{0.5, 0.25, 1e-10} * m;
    EXPECT_EQ(rowsOf(rd), (std::vector<double>{0.5 + 0.75 + 5e-10, 1.0 + 1.0 + 6e-10}));
    // A column of 3 times 1 x 2: the 3 x 2 outer product.
    const Matrix<float> outer = Vector<float>({1, 2, 3}, true) * fromRows(1, 2, {10, -1});
    ASSERT_EQ(outer.rows(), 3);
    ASSERT_EQ(outer.cols(), 2);
    EXPECT_EQ(rowsOf(outer), (std::vector<float>{10, -1, 20, -2, 30, -3}));
    // A row of 2 does not match the three matrix rows. The column below fails for another reason:
    // it needs a matrix with a single row.
    EXPECT_EQ(errorText([&] { (void)(Vector<float>{1, 2} * m); }),
              "norvix error: operator*(Vector,Matrix):: the row vector's length differs from the matrix's row count\n");
    EXPECT_EQ(errorText([&] { (void)(Vector<double>({1, 2}, true) * m); }),
              "norvix error: operator*(Vector,Matrix):: a column vector needs a matrix of one row\n");
}

TEST(NorvixExpr, StridedViewWithVectorTakesTheVectorsShape) {
    const Vector<float> data{1, 2, 3, 4, 5, 6};
    const Vector<float> column({10, 20, 30}, true);
    Vector<float> out;
    // Indices 0, 2 and 4, with the last one included, give 1 + 10, 3 + 20 and 5 + 30.
    out = data(Slice<INDEX>(0, 4, 2)) + column;  // 1, 3, 5 against a column
    EXPECT_TRUE(out.isColumn());
    ASSERT_EQ(out.size(), 3);
    EXPECT_EQ(out[0], 11.0f);
    EXPECT_EQ(out[1], 23.0f);
    EXPECT_EQ(out[2], 35.0f);
    const Vector<float> row{1, 1};
    // Going down by 3 from index 5 visits 5 and 2, and the next would be -1. out therefore shrinks
    // from the three elements it held to two and turns back into a row.
    out = data(Slice<INDEX>(5, 0, -3)) - row;  // 6, 3
    EXPECT_FALSE(out.isColumn());
    EXPECT_EQ(out.size(), 2);
    EXPECT_EQ(out[0], 5.0f);
    EXPECT_EQ(out[1], 2.0f);
}

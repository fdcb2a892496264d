// Column-major matrices: element (r, c) is element r + c * rows of the data.
#pragma once

#include <cstdint>
#include <utility>

#include "norvix/norvix_storage.h"
#include "norvix/norvix_views.h"

namespace norvix {

template <class T>
class Matrix {
public:
    static constexpr bool kNorvixOperand = true;
    using value_type = T;

    // The default matrix is 0 x 1 over an empty owned block.
    Matrix() : mStorage(newStorageBlock<T>(), true), mExtents{0, 1} {}
    Matrix(int rows, int cols, const T& fill = T()) : mStorage(newStorageBlock<T>(), true), mExtents{0, 0} {
        block()->resize(toCount(rows, cols), fill);
        setShape(rows, cols);
    }
    // Sharing copy, as for vectors.
    Matrix(const Matrix& other) noexcept
        : mStorage(other.mStorage), mData(other.mData), mExtents{other.mExtents[0], other.mExtents[1]},
          mStep(other.mStep), mText(other.mText) {}
    // Assignment copies the elements (resizing when the shape differs).
    Matrix& operator=(const Matrix& other) {
        if (this != &other) {
            if (other.rows() != rows() || other.cols() != cols()) resize_nokeep(other.rows(), other.cols());
            mText = other.mText;
            if (mData != other.mData) {
                for (std::size_t k = 0; k < size(); ++k) mData[k] = other.mData[k];
            }
        }
        return *this;
    }

    int rows() const { return mExtents[0]; }
    int cols() const { return mExtents[1]; }
    const int32_t* extents() const { return mExtentsPtr; }
    std::size_t size() const { return std::size_t(mExtents[0]) * std::size_t(mExtents[1]); }
    T* data() const { return mData; }
    int step() const { return mStep; }
    bool text() const { return mText; }
    void setText(bool text) { mText = text; }
    int useCount() const { return mStorage.useCount(); }

    T& operator()(int r, int c) const {
        NORVIX_CHECK(r >= 0 && r < rows() && c >= 0 && c < cols(), "Matrix index out of range");
        return mData[r + std::ptrdiff_t(c) * mExtents[0]];
    }

    // Keeps every element at its (row, column); new cells get the fill value.
    void resize(int newRows, int newCols, const T& fill = T());
    void resize_zero(int newRows, int newCols) { resize(newRows, newCols, T()); }
    // Resizes the block to rows * cols without keeping the two-dimensional layout.
    void resize_nokeep(int newRows, int newCols) {
        if (newRows == rows() && newCols == cols()) return;
        block()->resize(toCount(newRows, newCols));
        setShape(newRows, newCols);
    }
    // 0 x 0; the storage stays for later growth.
    void clear() {
        block()->resize(0);
        setShape(0, 0);
    }
    // Room for rows x cols cells without changing the shape.
    void reserve(int forRows, int forCols) {
        block()->reserve(toCount(forRows, forCols));
        setShape(rows(), cols());
    }
    std::size_t capacity() const { return block()->capacity(); }
    // Copies rows * cols elements from a matrix of the same shape.
    void assignData(const Matrix& other) {
        NORVIX_CHECK(other.rows() == rows() && other.cols() == cols(), "assignData needs equal shapes");
        if (mData == other.mData) return;
        for (std::size_t k = 0; k < size(); ++k) mData[k] = other.mData[k];
    }

    // Row r: step = rows, count = columns.
    VectorSlice<T> row(int r) const {
        NORVIX_CHECK(r >= 0 && r < rows(), "Matrix row out of range");
        const int n = cols();
        const int length = n == 0 ? 0 : (n - 1) * rows() + 1;
        return VectorSlice<T>(mData + r, length, rows() > 0 ? rows() : 1, false, mText);
    }
    // Rows first..last of column c, contiguous, as a column.
    VectorRef<T> column(int c, int first, int last) const {
        NORVIX_CHECK(c >= 0 && c < cols(), "Matrix column out of range");
        const int count = last < first ? 0 : last - first + 1;
        NORVIX_CHECK(count == 0 || (first >= 0 && last < rows()), "Matrix column rows out of range");
        return VectorRef<T>(mData + (count ? first + std::ptrdiff_t(c) * rows() : 0), count, true, mText);
    }
    VectorRef<T> column(int c) const { return column(c, 0, rows() - 1); }

    // Rows r0..r1 and columns c0..c1 (inclusive) as a matrix of their own.
    Matrix block(int r0, int r1, int c0, int c1) const;
    // Exchanges rows and columns in place.
    void transpose();
    // An element-wise formula (Zeros, sums of matrices, ...) of the formula's shape; defined with the formulas.
    template <class X>
        requires X::kExpr
    Matrix& operator=(const X& x);

private:
    StorageBlock<T>* block() const { return static_cast<StorageBlock<T>*>(mStorage.storage()); }
    static std::size_t toCount(int rows, int cols) {
        if (rows < 0 || cols < 0) detail::throwLengthError();
        const std::size_t n = std::size_t(rows) * std::size_t(cols);
        if (n > StorageBlock<T>::max_size()) detail::throwLengthError();
        return n;
    }
    void setShape(int rows, int cols) {
        mExtents[0] = rows;
        mExtents[1] = cols;
        mData = block()->size() ? block()->begin() : nullptr;
    }

    SharedStorage mStorage;
    T* mData = nullptr;
    int32_t mExtents[2];
    int32_t* mExtentsPtr = mExtents;  // always this matrix's own pair
    int32_t mStep = 1;
    bool mText = false;
};

template <class T>
void Matrix<T>::resize(int newRows, int newCols, const T& fill) {
    const std::size_t needed = toCount(newRows, newCols);
    const std::ptrdiff_t r = rows(), c = cols(), R = newRows, C = newCols;
    const T value(fill);  // the fill may be an element of this matrix
    if (needed > block()->size()) block()->resize(needed);
    T* d = block()->begin();
    if (R > r) {
        // Columns move from the last to the first so that nothing is overwritten before it moves.
        for (std::ptrdiff_t j = C - 1; j >= 0; --j) {
            if (j >= c) {
                for (std::ptrdiff_t i = 0; i < R; ++i) d[j * R + i] = value;
                continue;
            }
            for (std::ptrdiff_t i = r; i < R; ++i) d[j * R + i] = value;
            for (std::ptrdiff_t i = r - 1; i >= 0; --i) d[j * R + i] = d[j * r + i];
        }
    } else {
        if (R < r) {
            const std::ptrdiff_t kept = c < C ? c : C;
            for (std::ptrdiff_t j = 1; j < kept; ++j) {
                for (std::ptrdiff_t i = 0; i < R; ++i) d[j * R + i] = d[j * r + i];
            }
        }
        for (std::ptrdiff_t j = c; j < C; ++j) {
            for (std::ptrdiff_t i = 0; i < R; ++i) d[j * R + i] = value;
        }
    }
    if (block()->size() > needed) block()->resize(needed);
    setShape(newRows, newCols);
}

template <class T>
Matrix<T> Matrix<T>::block(int r0, int r1, int c0, int c1) const {
    const int nr = r1 < r0 ? 0 : r1 - r0 + 1, nc = c1 < c0 ? 0 : c1 - c0 + 1;
    if ((nr && (r0 < 0 || r1 >= rows())) || (nc && (c0 < 0 || c1 >= cols())))
        throwError("Matrix::block:: row or column range out of the matrix\n");
    Matrix<T> out(nr, nc, T());
    for (int c = 0; c < nc; ++c)
        for (int r = 0; r < nr; ++r) out(r, c) = (*this)(r0 + r, c0 + c);
    return out;
}

template <class T>
void Matrix<T>::transpose() {
    const int r = rows(), c = cols();
    if (r == c) {
        for (int j = 1; j < c; ++j)
            for (int i = 0; i < j; ++i) std::swap(mData[i + std::ptrdiff_t(j) * r], mData[j + std::ptrdiff_t(i) * r]);
        return;
    }
    const Matrix<T> copy = block(0, r - 1, 0, c - 1);
    setShape(c, r);
    for (int j = 0; j < r; ++j)
        for (int i = 0; i < c; ++i) (*this)(i, j) = copy(j, i);
}

// Matrix product A B (a named function: operator* between norvix operands is element-wise).
template <class T>
Matrix<T> product(const Matrix<T>& A, const Matrix<T>& B) {
    if (A.cols() != B.rows()) throwError("product:: inner dimensions of the matrices differ\n");
    Matrix<T> C(A.rows(), B.cols(), T());
    for (int c = 0; c < B.cols(); ++c)
        for (int k = 0; k < A.cols(); ++k) {
            const T b = B(k, c);
            for (int r = 0; r < A.rows(); ++r) C(r, c) += A(r, k) * b;
        }
    return C;
}

}  // namespace norvix

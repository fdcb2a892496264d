// The dense vector: shared aligned storage, a row/column orientation and a text flag.
#pragma once

#include <complex>
#include <cstddef>
#include <type_traits>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <utility>

#include "norvix/norvix_storage.h"
#include "norvix/norvix_views.h"

namespace norvix {

struct DeepCopy {};
inline constexpr DeepCopy deepCopy{};

template <class T>
class IndirectSlice;

namespace detail {
// The header path named by the two-dimensional resize error.
inline constexpr const char* kDenseVectorHeader = "norvix/norvix_dense_vector.h";
[[noreturn]] void throw2dResizeError();
}  // namespace detail

template <class T>
class Vector {
public:
    static constexpr bool kNorvixOperand = true;
    using value_type = T;

    // Empty row vector over a fresh owned block.
    Vector() : mStorage(newStorageBlock<T>(), true) {}
    explicit Vector(int n, const T& value = T(), bool column = false, bool text = false)
        : mColumn(column), mText(text), mStorage(newStorageBlock<T>(), true) {
        resize_fill(n, value);
    }
    Vector(std::initializer_list<T> values, bool column = false) : mColumn(column), mStorage(newStorageBlock<T>(), true) {
        block()->reserve(values.size());
        for (const T& v : values) block()->push_back(v);
        sync();
    }
    // Over a block made elsewhere; a block with owns 0 is never freed by the vector family.
    Vector(StorageBlock<T>* block, bool owns, bool column = false) : mColumn(column), mStorage(block, owns) { sync(); }
    // Sharing copy: one more reference to the same block, no element copied.
    Vector(const Vector& other) noexcept
        : mData(other.mData), mSize(other.mSize), mColumn(other.mColumn), mText(other.mText),
          mStorage(other.mStorage) {}
    // Deep copy into a fresh owned block.
    Vector(const Vector& other, DeepCopy) : mColumn(other.mColumn), mText(other.mText), mStorage(newStorageBlock<T>(), true) {
        copyElementsFrom(other);
    }
    // A new vector holding the value of a formula, view or matrix.
    template <Operand X>
    Vector(const X& x);
    ~Vector() = default;

    // Assignment copies the elements into this vector's own block.
    Vector& operator=(const Vector& other) {
        if (this != &other) {
            mColumn = other.mColumn;
            mText = other.mText;
            copyElementsFrom(other);
        }
        return *this;
    }
    // Assignment of a formula, view or matrix: orientation rule, resize, one pass in storage order.
    template <Operand X>
    Vector& operator=(const X& x);
    // Fill with a broadcast value; the size is kept.
    template <Scalar S>
    Vector& operator=(const S& value) {
        const T v(value);
        T* const data = mData;  // local copies: byte stores could alias the members
        const int n = mSize;
        for (int k = 0; k < n; ++k) data[k] = v;
        return *this;
    }
    template <class X>
    Vector& operator+=(const X& x);
    template <class X>
    Vector& operator-=(const X& x);
    template <class X>
    Vector& operator*=(const X& x);
    template <class X>
    Vector& operator/=(const X& x);

    // Sizing
    void resize(int n) {
        if (n == mSize) return;
        block()->resize(toCount(n));
        sync();
    }
    void resize_fill(int n, const T& value) {
        block()->resize(toCount(n), value);
        sync();
    }
    void resizeIfChanged(int n, const T& value) {
        if (n != mSize) resize_fill(n, value);
    }
    void reserve(int n) {
        block()->reserve(toCount(n));
        sync();
    }
    void push_back(const T& value) {
        block()->push_back(value);
        sync();
    }
    // Empties the vector but keeps its capacity, its orientation and its data pointer.
    void clear() {
        block()->clear();
        mSize = 0;
        mText = false;
    }
    // Rows x cols as a vector: both above 1 is refused; a 1 x 1 or empty request keeps the orientation.
    void resize_2d(int rows, int cols) {
        if (rows > 1 && cols > 1) detail::throw2dResizeError();
        resize(rows * cols);
        if (rows > 1 || cols > 1) mColumn = rows > 1;
    }
    // Copies rows x cols values laid out column by column, with the orientation rule.
    void assignData(const T* source, int rows, int cols) {
        bool column = mColumn, text = mText;
        detail::adjustOrientation(rows, cols, column, text, "NorVixVectorAR:: ");
        mColumn = column;
        mText = text;
        resize(rows * cols);
        for (int k = 0; k < mSize; ++k) mData[k] = source[k];
    }

    // Access
    int size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    T* data() const { return mData; }
    bool orientation() const { return mColumn; }
    bool isColumn() const { return mColumn; }
    bool text() const { return mText; }
    void setOrientation(bool column) { mColumn = column; }
    void setText(bool text) { mText = text; }
    // Exchanges elements, size, flags and storage with another vector; no element is copied.
    void swap(Vector& other) noexcept {
        std::swap(mData, other.mData);
        std::swap(mSize, other.mSize);
        std::swap(mColumn, other.mColumn);
        std::swap(mText, other.mText);
        mStorage.swap(other.mStorage);
    }
    int rows() const { return mColumn ? mSize : 1; }
    int cols() const { return mColumn ? 1 : mSize; }
    // The real parts of the first half (n/2 rounded up) of a complex-double vector, read in place.
    VectorSlice<double> halfRealView() const
        requires std::is_same_v<T, std::complex<double>>
    {
        return VectorSlice<double>(reinterpret_cast<double*>(mData), mSize, 2, mColumn, mText);
    }
    int capacity() const { return int(block()->capacity()); }
    int useCount() const { return mStorage.useCount(); }
    const SharedStorage& storage() const { return mStorage; }
    bool sharesStorageWith(const Vector& other) const { return mStorage.storage() == other.mStorage.storage(); }
    T* begin() const { return mData; }
    T* end() const { return mData + mSize; }

    T& operator[](int k) const {
        NORVIX_CHECK(k >= 0 && k < mSize, "Vector index out of range");
        NORVIX_CHECK(mData == block()->begin() && std::size_t(mSize) == block()->size(),
                     "Vector used after its storage was resized through another copy");
        return mData[k];
    }
    T& operator()(int k) const { return (*this)[k]; }

    // Views; each becomes invalid when this vector's block is reallocated.
    VectorRef<T> ref() const { return VectorRef<T>(mData, mSize, mColumn, mText); }
    VectorRange<T> operator()(const Range<INDEX>& r) const {
        NORVIX_CHECK(r.size() == 0 || (r.first >= 0 && r.last < mSize), "Vector range out of bounds");
        return VectorRange<T>(mData + (r.size() ? r.first : 0), r.size(), mColumn, mText);
    }
    VectorSlice<T> operator()(const Slice<INDEX>& s) const {
        NORVIX_CHECK(s.count == 0 || (s.smallest() >= 0 && s.largest() < mSize), "Vector slice out of bounds");
        const int step = s.step;
        const int length = s.count == 0 ? 0 : (s.count - 1) * (step < 0 ? -step : step) + 1;
        return VectorSlice<T>(mData + (s.count ? s.first : 0), length, step, mColumn, mText);
    }
    IndirectSlice<T> operator()(const Vector<int>& indices) const;

private:
    StorageBlock<T>* block() const { return static_cast<StorageBlock<T>*>(mStorage.storage()); }
    // Negative counts are beyond every block's limit.
    static std::size_t toCount(int n) {
        if (n < 0) detail::throwLengthError();
        return std::size_t(n);
    }
    void sync() {
        mSize = int32_t(block()->size());
        mData = mSize ? block()->begin() : nullptr;
    }
    void copyElementsFrom(const Vector& other) {
        if (other.mSize != mSize) resize(other.mSize);
        if (mData == other.mData) return;
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (mSize) std::memmove(static_cast<void*>(mData), static_cast<const void*>(other.mData), std::size_t(mSize) * sizeof(T));
        } else {
            for (int k = 0; k < mSize; ++k) mData[k] = other.mData[k];
        }
    }

    T* mData = nullptr;
    int32_t mSize = 0;
    bool mColumn = false;  // 1: column vector (size x 1); 0: row vector (1 x size)
    bool mText = false;    // the elements hold characters; affects printing only
    SharedStorage mStorage;
};

// The view of a vector through an int index vector; it holds a shared copy of the indices.
template <class T>
class IndirectSlice {
public:
    static constexpr bool kNorvixOperand = true;
    using value_type = T;

    IndirectSlice(T* data, int size, int step, const Vector<int>& indices)
        : mData(data), mSize(size), mStep(step), mIndices(indices), mColumn(indices.isColumn()) {}
    IndirectSlice(const IndirectSlice&) = default;
    IndirectSlice& operator=(const IndirectSlice& other) { return assignFrom(other); }
    template <Operand X>
    IndirectSlice& operator=(const X& x) { return assignFrom(x); }
    template <Scalar S>
    IndirectSlice& operator=(const S& value) {
        for (int k = 0; k < size(); ++k) (*this)[k] = T(value);
        return *this;
    }

    int size() const { return mIndices.size(); }
    T* data() const { return mData; }
    int baseSize() const { return mSize; }
    int step() const { return mStep; }
    const Vector<int>& indices() const { return mIndices; }
    bool orientation() const { return mColumn; }
    bool isColumn() const { return mColumn; }
    bool text() const { return mText; }
    void setOrientation(bool column) { mColumn = column; }
    int rows() const { return mColumn ? size() : 1; }
    int cols() const { return mColumn ? 1 : size(); }

    T& operator[](int k) const {
        const int index = mIndices[k];
        NORVIX_CHECK(index >= 0 && index < mSize, "IndirectSlice index out of range");
        return mData[std::ptrdiff_t(index) * mStep];
    }
    T& operator()(int k) const { return (*this)[k]; }

private:
    template <class X>
    IndirectSlice& assignFrom(const X& x);

    T* mData;
    int32_t mSize;
    int32_t mStep;
    Vector<int> mIndices;
    bool mColumn;
    bool mText = false;
};

template <class T>
IndirectSlice<T> Vector<T>::operator()(const Vector<int>& indices) const {
    return IndirectSlice<T>(mData, mSize, 1, indices);
}

// A plain copy of a vector's fields that takes no reference; valid only while the vector lives.
template <class T>
struct VectorAlias {
    static constexpr bool kNorvixOperand = true;
    using value_type = T;

    explicit VectorAlias(const Vector<T>& v)
        : data(v.data()), size_(v.size()), column(v.isColumn()), text(v.text()),
          storage(v.storage().storage()), count(v.storage().countPointer()) {}
    int size() const { return size_; }
    int rows() const { return column ? size_ : 1; }
    int cols() const { return column ? 1 : size_; }
    T& operator[](int k) const { return data[k]; }

    T* data;
    int32_t size_;
    bool column;
    bool text;
    StorageBlockBase* storage;
    const int32_t* count;
};

template <class T>
TransposeView<T> transpose(const Vector<T>& v) {
    return TransposeView<T>(v.data(), v.size(), v.isColumn(), v.text());
}

// Double vectors over storage that never reallocates; new elements are 0.0 and growing past
// the room raises std::length_error.
class StaticVector : public Vector<double> {
public:
    StaticVector(double* buffer, int capacity, int n = 0)
        : Vector<double>(new StorageBlock<double>(buffer, std::size_t(capacity < 0 ? 0 : capacity)), true) {
        resize(n);
    }
    StaticVector(const StaticVector&) = delete;
    using Vector<double>::operator=;
};

template <int N>
class InlineVector : public Vector<double> {
public:
    explicit InlineVector(int n = 0) : Vector<double>(new StorageBlock<double>(mBuffer, N), true) { resize(n); }
    InlineVector(const InlineVector&) = delete;
    using Vector<double>::operator=;

private:
    alignas(16) double mBuffer[N];
};

// Text form: "rows x cols", then the bracketed elements; text vectors print their characters.
std::ostream& operator<<(std::ostream& os, const Vector<float>& v);
std::ostream& operator<<(std::ostream& os, const VectorSlice<float>& v);
std::ostream& operator<<(std::ostream& os, const Vector<double>& v);

}  // namespace norvix

// Index ranges, slices and the non-owning views of vector and matrix elements.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "norvix/norvix_storage.h"

namespace norvix {

using INDEX = int32_t;

template <class T>
inline constexpr bool is_complex_v = false;
template <class T>
inline constexpr bool is_complex_v<std::complex<T>> = true;

// Numbers that may stand beside a vector in a formula.
template <class X>
concept Scalar = std::is_arithmetic_v<X> || is_complex_v<X>;

// Vectors, views, matrices, ranges and expression nodes all carry this tag.
template <class X>
concept Operand = requires { X::kNorvixOperand; };

namespace detail {
[[noreturn]] void throwOrientationError(const char* prefix);
[[noreturn]] void throwSliceStepError();

// The target shape rule for a result of R x C; throws (prefix + text) before anything changes.
inline void adjustOrientation(int rows, int cols, bool& column, bool& text, const char* prefix) {
    if (rows < 2) {
        text = false;
        if (rows == 0) {
            column = true;
        } else if (cols != 1) {
            column = false;
        }
    } else if (cols < 2) {
        text = false;
        column = true;
    } else {
        throwOrientationError(prefix);
    }
}

inline bool isAligned16(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 15u) == 0; }
}  // namespace detail

// Index range first..last, both inclusive; empty when last < first.
template <class I = INDEX>
struct Range {
    static constexpr bool kNorvixOperand = true;
    I first = 0;
    I last = -1;
    bool column = false;

    constexpr Range() = default;
    constexpr Range(I f, I l, bool col = false) : first(f), last(l), column(col) {}
    constexpr int size() const { return last < first ? 0 : int(last - first + 1); }
    constexpr bool operator==(const Range& o) const { return first == o.first && last == o.last; }
};

// first:step:last, normalised so that last is the last index reached (or first - step when empty).
template <class I = INDEX>
struct Slice {
    I first;
    I last;
    bool column = false;
    I step;
    int count;

    Slice(I f, I l, I s = 1, bool col = false) : first(f), last(l), column(col), step(s), count(0) {
        if ((l >= f && s > 0) || (f >= l && s < 0)) {
            count = int((l - f) / s) + 1;
            last = f + s * (count - 1);
        } else if (s == 0) {
            detail::throwSliceStepError();
        } else {
            last = f - s;
        }
    }
    I smallest() const { return step > 0 ? first : last; }
    I largest() const { return step > 0 ? last : first; }
};

// A slice in one-based first:step:last form (defaults first 1, step 1).
template <class I = INDEX>
struct OneBasedSlice {
    I first;
    I step;
    I last;
    bool column;

    explicit OneBasedSlice(I l, bool col = false) : OneBasedSlice(1, 1, l, col) {}
    OneBasedSlice(I f, I s, I l, bool col = false) : first(f), step(s), last(l), column(col) {
        Slice<I> normal(f, l, s, col);
        last = normal.last;
    }
    int count() const { return Slice<I>(first, last, step).count; }
    // Zero-based offsets of the two ends.
    I smallest() const { return (step <= 0 ? last : first) - 1; }
    I largest() const { return (step <= 0 ? first : last) - 1; }
    Slice<I> zeroBased() const { return Slice<I>(first - 1, last - 1, step, column); }
};

template <class T>
class Vector;

// Strided view: element k is data[k * step]; the step may be negative.
template <class T>
class VectorSlice {
public:
    static constexpr bool kNorvixOperand = true;
    using value_type = T;

    VectorSlice() = default;
    // count = (length - 1) / |step| + 1, or 0 for length 0.
    VectorSlice(T* data, int length, int step = 1, bool column = false, bool text = false)
        : mData(data), mCount(length <= 0 ? 0 : (length - 1) / (step < 0 ? -step : step) + 1), mStep(step),
          mColumn(column), mText(text) {
        if (step == 0) detail::throwSliceStepError();
    }
    VectorSlice(const VectorSlice&) = default;
    // Assignment writes elements; it never re-points the view.
    VectorSlice& operator=(const VectorSlice& other) { return assignFrom(other); }
    template <Operand X>
    VectorSlice& operator=(const X& x) { return assignFrom(x); }
    template <Scalar S>
    VectorSlice& operator=(const S& value) {
        for (int k = 0; k < mCount; ++k) mData[std::ptrdiff_t(k) * mStep] = T(value);
        return *this;
    }
    template <class X>
    VectorSlice& operator+=(const X& x);
    template <class X>
    VectorSlice& operator-=(const X& x);
    template <class X>
    VectorSlice& operator*=(const X& x);
    template <class X>
    VectorSlice& operator/=(const X& x);

    int size() const { return mCount; }
    T* data() const { return mData; }
    int step() const { return mStep; }
    bool orientation() const { return mColumn; }
    bool isColumn() const { return mColumn; }
    bool text() const { return mText; }
    void setOrientation(bool column) { mColumn = column; }
    void setText(bool text) { mText = text; }
    int rows() const { return mColumn ? mCount : 1; }
    int cols() const { return mColumn ? 1 : mCount; }
    bool isAlignedUnitStride() const { return mStep == 1 && detail::isAligned16(mData); }

    T& operator[](int k) const {
        NORVIX_CHECK(k >= 0 && k < mCount, "VectorSlice index out of range");
        return mData[std::ptrdiff_t(k) * mStep];
    }
    T& operator()(int k) const { return (*this)[k]; }
    T sum() const {
        T s = T();
        for (int k = 0; k < mCount; ++k) s += mData[std::ptrdiff_t(k) * mStep];
        return s;
    }

private:
    template <class X>
    VectorSlice& assignFrom(const X& x);

    T* mData = nullptr;
    int32_t mCount = 0;
    int32_t mStep = 1;
    bool mColumn = false;
    bool mText = false;
};

// Contiguous views: the whole of a vector (VectorRef), its transpose, and a range of it.
template <class T, class Kind>
class ContiguousView {
public:
    static constexpr bool kNorvixOperand = true;
    using value_type = T;

    ContiguousView() = default;
    ContiguousView(T* data, int length, bool column = false, bool text = false)
        : mData(data), mLength(length < 0 ? 0 : length), mColumn(column), mText(text) {}
    ContiguousView(const ContiguousView&) = default;
    ContiguousView& operator=(const ContiguousView& other) { return assignFrom(other); }
    template <Operand X>
    ContiguousView& operator=(const X& x) { return assignFrom(x); }
    template <Scalar S>
    ContiguousView& operator=(const S& value) {
        for (int k = 0; k < mLength; ++k) mData[k] = T(value);
        return *this;
    }
    template <class X>
    ContiguousView& operator+=(const X& x);
    template <class X>
    ContiguousView& operator-=(const X& x);
    template <class X>
    ContiguousView& operator*=(const X& x);
    template <class X>
    ContiguousView& operator/=(const X& x);

    int size() const { return mLength; }
    T* data() const { return mData; }
    int step() const { return 1; }
    bool orientation() const { return mColumn; }
    bool isColumn() const { return mColumn; }
    bool text() const { return mText; }
    void setOrientation(bool column) { mColumn = column; }
    void setText(bool text) { mText = text; }
    int rows() const { return mColumn ? mLength : 1; }
    int cols() const { return mColumn ? 1 : mLength; }
    bool isAlignedUnitStride() const { return detail::isAligned16(mData); }
    T* begin() const { return mData; }
    T* end() const { return mData + mLength; }

    T& operator[](int k) const {
        NORVIX_CHECK(k >= 0 && k < mLength, "view index out of range");
        return mData[k];
    }
    T& operator()(int k) const { return (*this)[k]; }

    // Four-lane exponential of a float source, library exponential for the last elements.
    template <class Src>
    void assignExp(const Src& source)
        requires std::is_same_v<T, float>;

private:
    template <class X>
    ContiguousView& assignFrom(const X& x);

    T* mData = nullptr;
    int32_t mLength = 0;
    bool mColumn = false;
    bool mText = false;
};

struct RefKind {
    static constexpr const char* kPrefix = "NorVixVector:: ";
};
struct RangeKind {
    static constexpr const char* kPrefix = "VectorRange:: ";
};

template <class T>
using VectorRef = ContiguousView<T, RefKind>;
// Elements first..last of a vector, read and written in place.
template <class T>
using VectorRange = ContiguousView<T, RangeKind>;

// The same data with the orientation inverted.
template <class T>
class TransposeView : public ContiguousView<T, RefKind> {
public:
    using ContiguousView<T, RefKind>::operator=;
    TransposeView(T* data, int length, bool column, bool text)
        : ContiguousView<T, RefKind>(data, length, !column, text) {}
};

}  // namespace norvix

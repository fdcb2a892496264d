// Stand-alone vector routines: ramps, phase unwrapping, zero padding, Nyquist packing, IIR
// filtering, sorting with an index and linear interpolation.
#pragma once

#include <cmath>
#include <complex>
#include <algorithm>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <vector>

#include "norvix/norvix_error.h"
#include "norvix/norvix_expr.h"

namespace norvix {

namespace detail {
[[noreturn]] void throwFilterOutputTooSmall(int inputSize, int outputSize);
[[noreturn]] void throwSortInPlace();
[[noreturn]] void throwInterpOutputTooSmall();
[[noreturn]] void throwInterpSizeMismatch();
[[noreturn]] void throwInterpEmpty(bool pointForm);
[[noreturn]] void throwPaddedTargetTooSmall();
[[noreturn]] void throwConvResultTooSmall(int resultSize, int needed);

// Index sort by value, ties broken by the smaller index (a stable result).
void sortIndices(const float* data, std::ptrdiff_t step, int n, int* index, bool descending);
void sortIndices(const double* data, std::ptrdiff_t step, int n, int* index, bool descending);
void sortIndices(const int* data, std::ptrdiff_t step, int n, int* index, bool descending);

template <class C>
std::ptrdiff_t stepOf(const C& c) {
    if constexpr (requires { c.step(); }) {
        return c.step();
    } else {
        return 1;
    }
}

inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr double kSegmentEpsilon = 1.1920928955078125e-07;  // 2^-23
}  // namespace detail

// n values a + k * (b - a) / max(n - 1, 1), the last one b itself.
template <class T = float>
Vector<T> linspace(T a, T b, int n) {
    Vector<T> v(n < 0 ? 0 : n);
    const T step = (b - a) / T(n - 1 > 1 ? n - 1 : 1);
    for (int k = 0; k + 1 < n; ++k) v[k] = a + T(k) * step;
    if (n > 0) v[n - 1] = b;
    return v;
}

// Phase unwrapping from in into out (which may be the same container): a step beyond pi is
// reduced by the nearest multiple of 2 pi (halves away from zero), in double precision with
// single-precision constants.
template <class In, class Out>
void unwrap(const In& in, Out& out) {
    const int n = in.size();
    NORVIX_CHECK(out.size() >= n, "unwrap output too short");
    if (n == 0) return;
    double previous = double(in[0]);
    out[0] = in[0];
    for (int k = 1; k < n; ++k) {
        double x = double(in[k]);
        const double d = x - previous;
        const double ad = std::fabs(d);
        if (ad > double(detail::kPi)) {
            const double turns = std::floor(ad / double(detail::kTwoPi) + 0.5);
            x -= (d < 0 ? -turns : turns) * double(detail::kTwoPi);
        }
        out[k] = x;
        previous = x;
    }
}
template <class V>
void unwrap(V& v) { unwrap(v, v); }
template <class V>
void unwrap(V&& v) requires(!std::is_lvalue_reference_v<V>) { unwrap(v, v); }

// x - 2 pi round(x / 2 pi) for each element, halves away from zero.
template <class V>
void wrapPhase(V&& v) {
    const int n = v.size();
    for (int k = 0; k < n; ++k) {
        const float x = v[k];
        v[k] = x - detail::kTwoPi * norvix::round(x / detail::kTwoPi);
    }
}

// The first min(L, n) values of the source, then zeros up to n target elements. The target is
// not resized. When source and target share their data only the tail is cleared.
template <class Src, class Dst>
void copyZeroPadded(int n, const Src& source, Dst&& target) {
    const auto e = asNode(source);
    const int rows = e.rows(), cols = e.cols();
    if (rows >= 2 && cols >= 2) detail::throwOrientationError("VectorRange:: ");
    if (n > target.size()) detail::throwPaddedTargetTooSmall();
    const long length = long(rows) * cols;
    const long copied = length < n ? length : n;
    using T = std::remove_cvref_t<decltype(*target.data())>;
    T* dst = target.data();
    const std::ptrdiff_t step = detail::stepOf(target);
    bool shared = false;
    if constexpr (requires { source.data(); }) {
        shared = static_cast<const void*>(source.data()) == static_cast<const void*>(dst) && step == detail::stepOf(source);
    }
    if (!shared && copied > 0) detail::evaluate(dst, step, copied, e);
    for (long k = copied; k < n; ++k) dst[k * step] = T();
}

// Packed real-FFT layout: the Nyquist value goes into the imaginary part of bin 0.
template <class V>
void packNyquist(V&& spectrum, int n) {
    if (n % 2 == 0) {
        NORVIX_CHECK(spectrum.size() > n / 2, "packNyquist spectrum too short");
        auto& nyquist = spectrum[n / 2];
        spectrum[0].imag(nyquist.real());
        nyquist = {};
    } else {
        NORVIX_CHECK(spectrum.size() > (n - 1) / 2, "packNyquist spectrum too short");
        auto& last = spectrum[(n - 1) / 2];
        spectrum[0].imag(last.imag());
        last.imag(0);
    }
}

// IIR filtering in transposed direct form II. The state (max(len b, len a) - 1 values) carries
// from call to call; b and a are taken divided by a[0] when it differs from 1 by more than 2^-23.
template <class B, class A, class X, class Y, class Z>
void filter_vec(const B& b, const A& a, const X& x, Y&& y, Z&& state) {
    const int nx = x.size();
    if (y.size() < nx) detail::throwFilterOutputTooSmall(nx, y.size());
    const int nb = b.size(), na = a.size();
    const int order = (nb > na ? nb : na) - 1;
    if (order < 0) return;
    if constexpr (requires { state.resize(order); }) {
        if (state.size() != order) state.resize(order);
    }
    NORVIX_CHECK(state.size() >= order, "filter_vec state too short");
    const double a0 = na > 0 ? double(a[0]) : 1.0;
    const bool normalise = std::fabs(a0 - 1.0) > detail::kSegmentEpsilon;
    auto bk = [&](int k) { const double v = k < nb ? double(b[k]) : 0.0; return normalise ? v / a0 : v; };
    auto ak = [&](int k) { const double v = k < na ? double(a[k]) : 0.0; return normalise ? v / a0 : v; };
    using S = std::remove_cvref_t<decltype(state[0])>;
    for (int n = 0; n < nx; ++n) {
        const double xn = double(x[n]);
        const double yn = bk(0) * xn + (order > 0 ? double(state[0]) : 0.0);
        for (int k = 1; k < order; ++k) state[k - 1] = S(bk(k) * xn + double(state[k]) - ak(k) * yn);
        if (order > 0) state[order - 1] = S(bk(order) * xn - ak(order) * yn);
        y[n] = yn;
    }
}

// IIR filtering with spaced taps: a0 y[n] = sum b[k] x[n - k ns] - sum_{k>=1} a[k] y[n - k nd], in
// transposed form over a float state z of at least max((nb - 1) ns, (na - 1) nd) values carried from
// call to call. A contribution added at z[k s - 1] reaches z[0] after k s - 1 shifts, so it enters the
// output k s samples later. b and a are taken divided by a[0] when it differs from 1 by more than
// FLT_EPSILON. Steps must be positive; a step of 0 is the slice error of the tap slices.
template <class B, class A, class X, class Z, class Y>
void filter_vec(const B& b, const A& a, const X& x, Z&& z, Y&& y, int ns, int nd) {
    const float a0 = float(a[0]);
    const bool normalise = std::fabs(a0 - 1.0f) > 1.1920929e-07f;
    auto bk = [&](int k) { return normalise ? float(b[k]) / a0 : float(b[k]); };
    auto ak = [&](int k) { return normalise ? float(a[k]) / a0 : float(a[k]); };
    const int nx = int(x.size());
    if (int(y.size()) < nx) detail::throwFilterOutputTooSmall(nx, int(y.size()));
    if (ns == 0 || nd == 0) detail::throwSliceStepError();
    if (ns < 0 || nd < 0) throw error("filter_vec:: negative tap step \n");
    const int nb = int(b.size()), na = int(a.size());
    const long numberLength = long(nb - 1) * ns, denominatorLength = long(na - 1) * nd;
    const long L = numberLength > denominatorLength ? numberLength : denominatorLength;
    if (long(z.size()) < L) throw error("filter_vec:: state vector too short \n");
    const float b0 = bk(0);
    if (L == 0) {
        for (int n = 0; n < nx; ++n) y[n] = b0 * float(x[n]);
        return;
    }
    const bool onePass = ns == nd && nb == na;
    for (int n = 0; n < nx; ++n) {
        const float xn = float(x[n]);
        const float yn = b0 * xn + float(z[0]);
        y[n] = yn;
        for (long j = 0; j + 1 < L; ++j) z[j] = z[j + 1];
        z[L - 1] = 0.0f;
        if (onePass) {
            for (int k = 1; k < nb; ++k) z[long(k) * ns - 1] += bk(k) * xn - ak(k) * yn;
        } else {
            for (int k = 1; k < nb; ++k) z[long(k) * ns - 1] += bk(k) * xn;
            for (int k = 1; k < na; ++k) z[long(k) * nd - 1] -= ak(k) * yn;
        }
    }
}

// Sorts datain into dataout with the permutation in outind; mode "D"/"d..." sorts descending.
// Ties keep their input order. Input and output must not be the same data.
template <class Tin, class Tout, class Tind>
void sort(const Tin& datain, Tout& dataout, Tind& outind, const char* mode = nullptr) {
    if (static_cast<const void*>(&datain) == static_cast<const void*>(&dataout) ||
        static_cast<const void*>(datain.data()) == static_cast<const void*>(dataout.data())) {
        if (datain.size() > 0 || static_cast<const void*>(&datain) == static_cast<const void*>(&dataout)) {
            detail::throwSortInPlace();
        }
    }
    const int n = datain.size();
    const int rows = datain.isColumn() ? n : 1, cols = datain.isColumn() ? 1 : n;
    outind.resize_2d(rows, cols);
    for (int k = 0; k < n; ++k) outind[k] = k;
    const bool descending = mode && (mode[0] == 'D' || mode[0] == 'd');
    if (n >= 2) detail::sortIndices(datain.data(), detail::stepOf(datain), n, outind.data(), descending);
    dataout.resize_2d(rows, cols);
    for (int k = 0; k < n; ++k) dataout[k] = datain[outind[k]];
}

// The elements of a vector read as their absolute values, in place: the values argument of the
// second form of interp1m.
template <class T>
class AbsoluteValues {
public:
    explicit AbsoluteValues(const Vector<T>& v) : mData(v.data()), mRows(v.rows()), mCols(v.cols()) {}
    int size() const { return mRows * mCols; }
    int rows() const { return mRows; }
    int cols() const { return mCols; }
    T operator[](int k) const { return std::abs(mData[k]); }

private:
    const T* mData;
    int mRows, mCols;
};

template <class T>
AbsoluteValues<T> absolute_values(const Vector<T>& v) { return AbsoluteValues<T>(v); }

// Linear interpolation of yin over the increasing abscissae xin at every abscissa of xout
// (increasing). Ends take the end values; a segment of at most 2^-23 takes its left value.
template <class XIn, class YIn, class XOut, class Out>
void interp1m(const XIn& xin, const YIn& yin, const XOut& xout, Out&& out) {
    const auto e = asNode(xout);
    const int rows = e.rows(), cols = e.cols();
    const long n = long(rows) * cols;
    if (out.size() < n) detail::throwInterpOutputTooSmall();
    if (n == 0) return;
    const int m = xin.size();
    if (m != yin.size()) detail::throwInterpSizeMismatch();
    if (m == 0) detail::throwInterpEmpty(false);
    if constexpr (requires { out.resize_2d(rows, cols); }) out.resize_2d(rows, cols);
    using T = std::remove_cvref_t<decltype(out[0])>;
    const double y0 = double(yin[0]);
    if (m == 1) {
        for (long i = 0; i < n; ++i) out[int(i)] = T(y0);
        return;
    }
    const double x0 = double(xin[0]);
    long i = 0;
    for (; i < n && !(double(e.template at<false>(i)) > x0); ++i) out[int(i)] = T(y0);
    int j = 1;
    for (; i < n; ++i) {
        const double x = double(e.template at<false>(i));
        while (j < m && x > double(xin[j])) ++j;
        if (j == m) {
            out[int(i)] = T(double(yin[m - 1]));
            continue;
        }
        const double xl = double(xin[j - 1]), xr = double(xin[j]);
        const double yl = double(yin[j - 1]), yr = double(yin[j]);
        out[int(i)] = T(xr - xl > detail::kSegmentEpsilon ? (yl * (xr - x) + yr * (x - xl)) / (xr - xl) : yl);
    }
}

// The same rule at one abscissa, the segment found by bisection.
template <class XIn, class YIn>
float interp1m(const XIn& xin, const YIn& yin, double x) {
    const int m = xin.size();
    if (m != yin.size()) detail::throwInterpSizeMismatch();
    if (m == 0) detail::throwInterpEmpty(true);
    if (!(x > double(xin[0]))) return float(yin[0]);
    if (x >= double(xin[m - 1])) return float(yin[m - 1]);
    int lo = 0, hi = m - 1;
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        if (x > double(xin[mid])) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const double xl = double(xin[lo]), xr = double(xin[hi]);
    const double yl = double(yin[lo]), yr = double(yin[hi]);
    return float(xr - xl > detail::kSegmentEpsilon ? (yl * (xr - x) + yr * (x - xl)) / (xr - xl) : yl);
}

// Histogram over the intervals of the increasing edges: a value v counts in entry j when
// edges[j] <= v < edges[j + 1]; a value equal to the last edge counts in the last entry. Values
// outside [first edge, last edge] and values that are not a number are skipped. With clear the
// counts start from zero, else they accumulate.
template <class V, class E, class C>
void histc(const V& values, const E& edges, C& counts, bool clear) {
    const int m = edges.size();
    if (counts.size() != m) throwError("histc:: edge and output array must have the same number of elements!");
    if (clear)
        for (int j = 0; j < m; ++j) counts[j] = 0;
    if (m == 0) return;
    const double first = double(edges[0]), last = double(edges[m - 1]);
    const int n = values.size();
    for (int i = 0; i < n; ++i) {
        const double v = double(values[i]);
        if (!(v >= first && v <= last)) continue;  // also NaN
        if (v == last) {
            counts[m - 1] += 1;
            continue;
        }
        int lo = 0, hi = m - 1;  // edges[lo] <= v < edges[hi]
        while (hi - lo > 1) {
            const int mid = lo + (hi - lo) / 2;
            if (v >= double(edges[mid])) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        counts[lo] += 1;
    }
}

// Median of a float vector: the smallest n/2 + 1 values are partially sorted into a work vector
// (the argument is left as it is); an even count gives the mean of the two middle values, an
// empty vector a quiet NaN.
template <class V>
float median(const V& values) {
    const int n = values.size();
    if (n == 0) return std::numeric_limits<float>::quiet_NaN();
    const int m = n / 2 + 1;
    std::vector<float> all(n);
    for (int i = 0; i < n; ++i) all[i] = float(values[i]);
    std::vector<float> work(m);
    std::partial_sort_copy(all.begin(), all.end(), work.begin(), work.end());
    if (n % 2 == 1) return work[m - 1];
    return 0.5f * (work[m - 2] + work[m - 1]);
}

namespace detail {
inline long double maskedPower(bool on, double x, int p) {
    const long double v = on ? (long double)(x) : 0.0L;
    if (p == 0) return 1.0L;
    long double r = 1.0L;
    for (int k = 0; k < (p < 0 ? -p : p); ++k) r *= v;
    return p < 0 ? 1.0L / r : r;
}
}  // namespace detail

// Sum over i of ((mask[i] > c ? 1 : 0) x[i])^p, the mask read as signed bytes, summed in
// extended precision; 0 for empty vectors.
template <class M, class X>
float maskedPowerSum(const M& mask, int c, const X& x, int p) {
    const int n = std::min<int>(mask.size(), x.size());
    long double sum = 0.0L;
    for (int i = 0; i < n; ++i)
        sum += detail::maskedPower(int(static_cast<signed char>(mask[i])) > c, double(x[i]), p);
    return float(sum);
}

// Sum over i of (i0 + i) ((mask[i] > c ? 1 : 0) x[i])^p, rounded to float after every term.
template <class M, class X>
float indexWeightedMaskedPowerSum(int i0, const M& mask, int c, const X& x, int p) {
    const int n = std::min<int>(mask.size(), x.size());
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum = float(sum + double(i0 + i) *
                              double(detail::maskedPower(int(static_cast<signed char>(mask[i])) > c, double(x[i]), p)));
    return sum;
}

// FIR filtering (numerator only) in transposed form. The state z (len b - 1 values, possibly a view
// into another vector) carries from call to call; y keeps its length, elements past len x untouched.
inline void filter_vec(const Vector<double>& b, const Vector<double>& x, const VectorSlice<double>& z,
                       Vector<double>& y) {
    const int nx = int(x.size());
    if (int(y.size()) < nx) detail::throwFilterOutputTooSmall(nx, int(y.size()));
    const int nb = int(b.size());
    if (nb < 2) {
        const double b0 = nb > 0 ? double(b[0]) : 0.0;
        y.resize(nx);
        y.setOrientation(x.isColumn());
        for (int k = 0; k < nx; ++k) y[k] = b0 * double(x[k]);
        return;
    }
    const int q = int(z.size());
    NORVIX_CHECK(q >= nb - 1, "filter_vec state too short");
    const double b0 = double(b[0]);
    for (int k = 0; k < nx; ++k) {
        const double v = double(x[k]);
        y[k] = b0 * v + double(z[0]);
        for (int i = 1; i < q; ++i) z[i - 1] = double(b[i]) * v + double(z[i]);
        z[q - 1] = double(b[q]) * v;
    }
}

// Full convolution of B and C into A (at least len B + len C - 1 elements), the shorter operand
// serving as the filter (C on equal lengths); A takes B's orientation.
inline void conv(const Vector<double>& B, const Vector<double>& C, Vector<double>& A) {
    const int n = B.size() + C.size() - 1;
    if (A.size() < n) detail::throwConvResultTooSmall(A.size(), n);
    A.setOrientation(B.isColumn());
    const bool cFilters = C.size() <= B.size();
    const Vector<double>& filter = cFilters ? C : B;
    const Vector<double>& signal = cFilters ? B : C;
    if (filter.size() == 1) {
        const double f0 = filter[0];
        A.resize(signal.size());
        A.setOrientation(signal.isColumn());
        for (int k = 0; k < signal.size(); ++k) A[k] = f0 * signal[k];
        return;
    }
    const int L = signal.size();
    for (int k = L; k < A.size(); ++k) A[k] = 0.0;
    VectorSlice<double> tail(A.data() + L, A.size() - L);
    filter_vec(filter, signal, tail, A);
}

inline Vector<double> conv(const Vector<double>& B, const Vector<double>& C) {
    Vector<double> A(B.size() + C.size() - 1, 0.0, B.isColumn());
    conv(B, C, A);
    return A;
}

}  // namespace norvix

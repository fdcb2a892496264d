// Vector FFT routines: copy a vector, view or formula into the destination, zero-padded or cut to
// the FFT length, and transform it there in place with the FFT service. The only part of the
// library that calls the FFT service; programs that include it link the dsp area.
//
// Destinations are float or complex-float vectors and contiguous views (or the raw data of one)
// for the real routines, complex-double ones for fft_vec. Their storage must already hold n
// elements of their kind (n floats, or n complex doubles); they are never resized.
#pragma once

#include <complex>
#include <type_traits>

#include "dsp/spekra_fft.h"
#include "norvix/norvix_dense_vector.h"

namespace norvix {

namespace detail {

template <class D>
using ElementOf = std::remove_cvref_t<decltype(*std::declval<D&>().data())>;

template <class D>
auto* rawData(D& destination) {
    if constexpr (std::is_pointer_v<std::remove_cvref_t<D>>) {
        return destination;
    } else {
        return destination.data();
    }
}

// The storage of a vector or view seen as elements of type T (the floats of a complex vector, for
// instance). A raw pointer carries no size: it is taken to hold n elements, as its caller vouches.
template <class T, class D>
VectorRef<T> elementsOf(D& container, int n) {
    auto* data = rawData(container);
    using E = std::remove_cvref_t<decltype(*data)>;
    static_assert(sizeof(E) % sizeof(T) == 0, "an element does not hold whole elements of the transform");
    int count = n;
    if constexpr (!std::is_pointer_v<std::remove_cvref_t<D>>) count = container.size() * int(sizeof(E) / sizeof(T));
    return VectorRef<T>(reinterpret_cast<T*>(data), count);
}

}  // namespace detail

// destination := packed forward real FFT of the source's first n values, zero-padded to n.
template <class Src, class Dst>
Dst realfft_vec(const Src& source, Dst&& destination, int n, spekra::PlanHandle* plan = nullptr) {
    VectorRef<float> target = detail::elementsOf<float>(destination, n);
    copyZeroPadded(n, source, target);
    if (!spekra::realfft(target.data(), target.data(), n, 1, plan)) throw error("realfft_vec:: Error in realfft");
    return std::forward<Dst>(destination);
}

// destination := inverse real FFT (scaled by 1/n) of the packed half spectrum held in the complex
// source; bins the source does not hold count as zero.
template <class Src, class Dst>
Dst realifft_vec(const Src& source, Dst&& destination, int n, spekra::PlanHandle* plan = nullptr) {
    VectorRef<float> target = detail::elementsOf<float>(destination, n);
    const int half = n / 2;
    const VectorRef<float> spectrum = detail::elementsOf<float>(source, 0);
    if (n > target.size()) detail::throwPaddedTargetTooSmall();
    if (n > 0 && n % 2 == 1) {
        // The odd-length layout keeps bin m's real part in the last element.
        target[n - 1] = source.size() > half ? spectrum[n - 1] : 0.0f;
    }
    copyZeroPadded(2 * half, spectrum, target);
    if (!spekra::realfft(target.data(), target.data(), n, -1, plan)) throw error("realifft_vec:: Error in realfft");
    return std::forward<Dst>(destination);
}

// destination := forward complex FFT (double precision) of the source's first n values,
// zero-padded to n; the source is a complex formula such as scalar * complex vector * float vector.
template <class Src, class Dst>
    requires(!std::is_arithmetic_v<std::remove_cvref_t<Dst>>)
Dst fft_vec(const Src& source, Dst&& destination, int n, spekra::PlanHandle* plan = nullptr) {
    VectorRef<std::complex<double>> target = detail::elementsOf<std::complex<double>>(destination, n);
    copyZeroPadded(n, source, target);
    auto* values = reinterpret_cast<double*>(target.data());
    if (!spekra::complexfft_double(values, values, n, 1, plan)) throw error("fft_vec:: Error in complexfft");
    return std::forward<Dst>(destination);
}

// A new spectrum of the smallest power of two n >= max(r, 2) (r = 0: the length of x) bins, the input
// zero-padded or cut to n values; forward and unscaled, in x's orientation.
inline Vector<std::complex<double>> fft_vec(const Vector<double>& x, int r, spekra::PlanHandle* plan = nullptr) {
    const int target = r != 0 ? r : x.size();
    int n = 2;
    while (n < target) n *= 2;
    Vector<std::complex<double>> result(n, std::complex<double>(), x.isColumn());
    const int count = x.size() < n ? x.size() : n;
    for (int k = 0; k < count; ++k) result[k] = std::complex<double>(x[k], 0.0);
    auto* values = reinterpret_cast<double*>(result.data());
    if (!spekra::complexfft_double(values, values, n, 1, plan)) throw error("fft_vec:: Error in complexfft");
    return result;
}

// A new complex vector holding the inverse transform (scaled by 1/n) of the real input, same length.
inline Vector<std::complex<double>> ifft_vec(const Vector<double>& x, spekra::PlanHandle* plan = nullptr) {
    const int n = x.size();
    Vector<std::complex<double>> result(n, std::complex<double>(), x.isColumn());
    for (int k = 0; k < n; ++k) result[k] = std::complex<double>(x[k], 0.0);
    auto* values = reinterpret_cast<double*>(result.data());
    if (n > 0 && !spekra::complexfft_double(values, values, n, -1, plan)) throw error("ifft_vec:: Error in complexfft");
    return result;
}

}  // namespace norvix

// Reference transforms and signals for the FFT tests: a plain DFT in double precision.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace fftref {

using Spectrum = std::vector<std::complex<double>>;

// X[k] = sum x[j] e^(-2 pi i j k / n); the exponent index is reduced exactly before the table look-up.
inline Spectrum dft(const Spectrum& x, int sign = -1) {
    // A sign of +1 gives the inverse transform without the 1/n factor. An empty input gives an
    // empty output.
    const std::size_t n = x.size();
    std::vector<std::complex<double>> twiddle(n);
    for (std::size_t m = 0; m < n; ++m) {
        const double angle = sign * 2.0 * M_PI * static_cast<double>(m) / static_cast<double>(n);
        twiddle[m] = {std::cos(angle), std::sin(angle)};
    }
    Spectrum out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        std::size_t index = 0;
        for (std::size_t j = 0; j < n; ++j) {
            sum += x[j] * twiddle[index];
            // The index is j * k mod n. Both index and k are below n, so their sum stays below 2n
            // and one subtraction is enough: n = 8, k = 5 runs 0, 5, 2, 7, 4.
            index += k;
            if (index >= n) index -= n;
        }
        out[k] = sum;
    }
    return out;
}

template <typename T>
Spectrum realToComplex(const std::vector<T>& x) {
    return Spectrum(x.begin(), x.end());
}

// The packed layout of a real signal's spectrum.
inline std::vector<double> pack(const Spectrum& X) {
    const int n = static_cast<int>(X.size());
    std::vector<double> b(n);
    // X must hold at least one bin, since bin 0 is read whatever the size.
    b[0] = X[0].real();
    if (n == 1) return b;
    if (n % 2 == 0) {
        // For even n, bins 0 and n / 2 of a real signal are purely real and share the first two
        // slots. With n = 8, b[2] to b[7] hold X[1] to X[3].
        b[1] = X[n / 2].real();
        for (int k = 1; k < n / 2; ++k) {
            b[2 * k] = X[k].real();
            b[2 * k + 1] = X[k].imag();
        }
    } else {
        const int m = (n - 1) / 2;
        // Odd n has no bin at n / 2, so the last bin is split between b[1] and the end: with n =
        // 5, b[1] and b[4] hold X[2], b[2] and b[3] hold X[1].
        b[1] = X[m].imag();
        for (int k = 1; k < m; ++k) {
            b[2 * k] = X[k].real();
            b[2 * k + 1] = X[k].imag();
        }
        b[n - 1] = X[m].real();
    }
    return b;
}

template <typename T>
std::vector<T> randomSignal(std::size_t count, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<T> x(count);
    // Values are drawn as doubles and then converted, so one seed gives the same signal in float
    // and double up to rounding.
    for (auto& v : x) v = static_cast<T>(dist(engine));
    return x;
}

template <typename A, typename B>
double maxAbsDiff(const A& a, const B& b, std::size_t count) {
    double worst = 0.0;
    for (std::size_t i = 0; i < count; ++i) worst = std::max(worst, std::fabs(double(a[i]) - double(b[i])));
    return worst;
}

template <typename A>
double maxAbs(const A& a, std::size_t count) {
    double worst = 0.0;
    for (std::size_t i = 0; i < count; ++i) worst = std::max(worst, std::fabs(double(a[i])));
    return worst;
}

}  // namespace fftref

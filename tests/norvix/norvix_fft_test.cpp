/*
 * Tests the vector front end of the Fourier transforms against direct calls of spekra::realfft, a
 * reference DFT, and forward and inverse round trips. Sources may be vectors, views or formulas,
 * and destinations real vectors, complex vectors or raw pointers, with a real spectrum of length n
 * stored as n packed floats. Comparisons are bitwise where both sides should run the same
 * transform on the same input, and use a tolerance elsewhere. The last test checks that a refused
 * call leaves its destination as it was.
 */
#include "norvix/norvix_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/fft_reference.h"
#include "dsp/spekra_fft.h"

namespace {

using CFloat = std::complex<float>;
using CDouble = std::complex<double>;

norvix::Vector<float> randomVector(int n, unsigned seed) {
    const auto values = fftref::randomSignal<float>(n, seed);
    norvix::Vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = values[i];
    return v;
}

// Takes its input by value because the transform is given a writable pointer. padded must hold at
// least n floats. A failed transform marks the test as failed but still returns b.
std::vector<float> serviceForward(std::vector<float> padded, int n) {
    std::vector<float> b(n);
    EXPECT_TRUE(spekra::realfft(padded.data(), b.data(), n, 1, nullptr));
    return b;
}

// Stricter than ==, as it separates 0 from -0. The length comes from b, so a must point to at
// least that many floats.
bool sameBits(const float* a, const std::vector<float>& b) { return std::memcmp(a, b.data(), b.size() * sizeof(float)) == 0; }

template <class T>
bool allEqual(const norvix::Vector<T>& v, T value) {
    return std::all_of(v.begin(), v.end(), [&](const T& e) { return e == value; });
}

TEST(NorvixFft, SourceIsPaddedOrCutToTheLength) {
    // One source on either side of the transform length: 1000 values are followed by 24 zeros, and
    // of 2048 the first 1024 are used.
    for (int length : {1000, 2048}) {
        SCOPED_TRACE(length);
        const norvix::Vector<float> x = randomVector(length, 11);
        std::vector<float> padded(x.begin(), x.begin() + std::min(length, 1024));
        padded.resize(1024, 0.0f);
        const std::vector<float> expected = serviceForward(padded, 1024);

        // Prefilled with 5 so that an element left unwritten would show in the comparison.
        norvix::Vector<float> out(1024, 5.0f);
        norvix::realfft_vec(x, out, 1024);
        EXPECT_TRUE(sameBits(out.data(), expected));

        norvix::Vector<CFloat> complexOut(512);  // a complex destination takes the packed floats
        norvix::realfft_vec(x, complexOut.ref(), 1024);
        // The standard lets an array of std::complex<float> be read as twice as many floats, so
        // 512 elements match the 1024 expected values.
        EXPECT_TRUE(sameBits(reinterpret_cast<float*>(complexOut.data()), expected));

        norvix::Vector<float> raw(1024);
        // A bare pointer carries no size, so the caller has to provide room for all 1024 floats.
        norvix::realfft_vec(x, raw.data(), 1024);
        EXPECT_TRUE(sameBits(raw.data(), expected));
    }
}

TEST(NorvixFft, SameVectorIsTransformedInPlace) {
    norvix::Vector<float> x = randomVector(256, 12);
    // Computed first, since the call below overwrites its own source.
    const std::vector<float> expected = serviceForward(std::vector<float>(x.begin(), x.end()), 256);
    float* const data = x.data();
    const int capacity = x.capacity();
    norvix::Vector<float>& result = norvix::realfft_vec(x, x, 256);
    EXPECT_EQ(&result, &x);
    // Unchanged address and capacity show that the result was written into the existing storage,
    // not into a new buffer.
    EXPECT_EQ(x.data(), data);
    EXPECT_EQ(x.capacity(), capacity);
    EXPECT_EQ(x.size(), 256);
    EXPECT_TRUE(sameBits(x.data(), expected));
}

TEST(NorvixFft, WindowedViewEqualsMultiplyingFirst) {
    const norvix::Vector<float> signal = randomVector(1500, 13);
    const norvix::Vector<float> window = randomVector(1024, 14);
    // Both ends are included, 100 to 1123, which makes 1024 samples, the length of the window.
    const auto frame = signal(norvix::Range<>(100, 1123));
    norvix::Vector<float> product = frame * window;
    norvix::Vector<CFloat> direct(512), multiplied(512);
    // The source is an unevaluated product; it has to give the same bits as the stored product on
    // the next line.
    norvix::realfft_vec(frame * window, direct.ref(), 1024);
    norvix::realfft_vec(product, multiplied, 1024);
    EXPECT_EQ(0, std::memcmp(direct.data(), multiplied.data(), 1024 * sizeof(float)));
}

TEST(NorvixFft, InverseReturnsTheSignal) {
    struct Case {
        int n;
        int bins;  // complex values of the spectrum vector
    };
    // The packed spectrum has n floats. 1024 fill 512 complex values exactly, while 9 need five,
    // leaving the last imaginary part spare.
    for (const Case c : {Case{1024, 512}, Case{9, 5}}) {
        SCOPED_TRACE(c.n);
        const norvix::Vector<float> x = randomVector(c.n, 15);
        norvix::Vector<CFloat> spectrum(c.bins);
        norvix::realfft_vec(x, spectrum, c.n);
        norvix::Vector<float> back(c.n, 9.0f);
        // The inverse includes the scaling, so the signal returns without a division by n.
        norvix::realifft_vec(spectrum, back, c.n);
        for (int i = 0; i < c.n; ++i) EXPECT_NEAR(back[i], x[i], 4e-6) << i;
    }
}

TEST(NorvixFft, MissingBinsCountAsZero) {
    const int n = 64;
    // The comparison needs elements 20 to 31 of fullSpectrum to be zero from construction, as they
    // are not assigned below.
    norvix::Vector<CFloat> shortSpectrum(20), fullSpectrum(32);
    for (int k = 0; k < 20; ++k) shortSpectrum[k] = fullSpectrum[k] = CFloat(std::cos(0.3f * k), std::sin(0.7f * k));
    // Different fill values ensure that leftovers in the destinations could not agree by chance.
    norvix::Vector<float> a(n, 1.0f), b(n, 2.0f);
    norvix::realifft_vec(shortSpectrum, a, n);
    norvix::realifft_vec(fullSpectrum, b, n);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), n * sizeof(float)));

    // Odd length: the last element (bin m's real part) is zero too when the source stops short.
    norvix::Vector<CFloat> four(4);
    for (int k = 0; k < 4; ++k) four[k] = CFloat(1.0f + k, -0.5f * k);
    norvix::Vector<CFloat> five(5);
    for (int k = 0; k < 4; ++k) five[k] = four[k];
    norvix::Vector<float> c(9), d(9);
    norvix::realifft_vec(four, c, 9);
    norvix::realifft_vec(five, d, 9);
    EXPECT_EQ(0, std::memcmp(c.data(), d.data(), 9 * sizeof(float)));
}

TEST(NorvixFft, ComplexFormulaAgainstAReferenceDft) {
    const int n = 100;
    const auto re = fftref::randomSignal<double>(n, 16), im = fftref::randomSignal<double>(n, 17);
    norvix::Vector<CDouble> values(n);
    norvix::Vector<float> weights = randomVector(n, 18);
    fftref::Spectrum input(n);
    for (int j = 0; j < n; ++j) {
        values[j] = CDouble(re[j], im[j]);
        // The reference evaluates the same product in double, widening the float weights first.
        input[j] = 2.0 * values[j] * double(weights[j]);
    }
    const fftref::Spectrum X = fftref::dft(input);
    double peak = 0.0;
    for (const auto& v : X) peak = std::max(peak, std::abs(v));

    // Larger than the transform, so only the first n values are compared.
    norvix::Vector<CDouble> out(128);
    norvix::fft_vec(2.0 * values * weights, out, n);
    // The error is measured against the largest bin, because a bin whose terms nearly cancel can
    // be far smaller than its rounding error.
    for (int k = 0; k < n; ++k) EXPECT_LE(std::abs(out[k] - X[k]), 1e-12 * peak) << k;
}

TEST(NorvixFft, RefusalsLeaveTheDestinationAlone) {
    // A 2 x 3 matrix is neither a row nor a column, so it cannot serve as a source vector.
    const norvix::Matrix<float> matrix(2, 3, 1.0f);
    norvix::Vector<float> out(8, 7.0f);
    try {
        norvix::realfft_vec(matrix, out, 8);
        FAIL() << "no error";
    } catch (const norvix::error& e) {
        EXPECT_STREQ(e.what(),
                     "norvix error: VectorRange:: adjustment of orientation failed for 2d argument object "
                     "Vector<>::operator=(OBJS)\n");
    }
    EXPECT_TRUE(allEqual(out, 7.0f)) << "destination changed";

    const norvix::Vector<float> x = randomVector(16, 19);
    EXPECT_THROW(norvix::realfft_vec(x, out, 16), norvix::error);  // a destination of 8 floats is too small
    // The output has room for 8 floats, but the inverse would produce 15.
    EXPECT_THROW(norvix::realifft_vec(norvix::Vector<CFloat>(8), out, 15), norvix::error);
    EXPECT_TRUE(allEqual(out, 7.0f));

    const norvix::Vector<CFloat> spectrum(8, CFloat(1.0f, 1.0f));
    norvix::Vector<CDouble> complexOut(16, CDouble(3.0, 3.0));
    const norvix::Vector<CDouble> values(16, CDouble(1.0, 0.0));
    // Zero, a negative even and a negative odd length, so a parity test alone cannot let one
    // through.
    for (int n : {0, -4, -3}) {
        SCOPED_TRACE(n);
        struct Call {
            // The lambdas capture by reference, n included, so they must run within the same pass
            // of the loop.
            std::function<void()> run;
            const char* text;
        };
        const Call calls[] = {
            {[&] { norvix::realfft_vec(x, out, n); }, "norvix error: realfft_vec:: Error in realfft"},
            {[&] { norvix::realifft_vec(spectrum, out, n); }, "norvix error: realifft_vec:: Error in realfft"},
            {[&] { norvix::fft_vec(1.0 * values * x, complexOut, n); }, "norvix error: fft_vec:: Error in complexfft"},
        };
        for (const Call& call : calls) {
            try {
                call.run();
                // Unlike FAIL, this does not leave the test, so the remaining calls and the
                // destination checks still run.
                ADD_FAILURE() << "no error for " << call.text;
            } catch (const norvix::error& e) {
                EXPECT_STREQ(e.what(), call.text);
            }
        }
        EXPECT_TRUE(allEqual(out, 7.0f));
        EXPECT_TRUE(allEqual(complexOut, CDouble(3.0, 3.0)));
    }
}

}  // namespace

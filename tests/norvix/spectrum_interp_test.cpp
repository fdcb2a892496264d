// The allocating forward and inverse FFT forms, the half real view, interpolation with absolute
// values and the smallest element.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <type_traits>
#include <vector>

#include "norvix/norvix_dense_vector.h"
#include "norvix/norvix_fft.h"
#include "dsp/lpc.h"
#include "norvix_test_util.h"

using norvix::Vector;
using norvixtest::errorText;
using cd = std::complex<double>;

namespace {

// No sample is zero and no two are equal, so a sample that is dropped, doubled or misplaced
// changes the spectrum.
Vector<double> ramp(int n) {
    Vector<double> v(n);
    for (int k = 0; k < n; ++k) v[k] = 1.0 + 0.5 * k;
    return v;
}

// The forward transform by definition.
cd bin(const Vector<double>& x, int count, int n, int k) {
    // Only the first count samples are added while the angle uses the full length n, which equals
    // padding with zeros up to n.
    cd s = 0.0;
    for (int m = 0; m < count; ++m) s += x[m] * std::polar(1.0, -2.0 * M_PI * m * k / n);
    return s;
}

}  // namespace

TEST(AllocatingFft, SizesAndCut) {
    // A length r of 0 means the input's own length; the result is then rounded up to a power of
    // two of at least 2. So 5 samples with r = 0 give 8 bins, r = 100 gives 128 and r = 1 gives 2.
    // An input of 200 samples with 128 bins is cut to its first 128.
    const struct {
        int length, r, bins;
    } cases[] = {{5, 0, 8}, {5, 1, 2}, {5, 2, 2}, {5, 100, 128}, {5, 128, 128}, {200, 100, 128}, {0, 0, 2}};
    for (const auto& c : cases) {
        const Vector<double> x = ramp(c.length);
        const Vector<cd> X = norvix::fft_vec(x, c.r);
        ASSERT_EQ(X.size(), c.bins) << c.length << " / " << c.r;
        const int used = c.length < c.bins ? c.length : c.bins;
        // The first, second and last bins stand for the rest, since the direct sum is slow. The
        // tolerance grows with the input length, as the rounding error does.
        for (int k : {0, 1, c.bins - 1}) EXPECT_LT(std::abs(X[k] - bin(x, used, c.bins, k)), 1e-9 * (1 + c.length));
    }
    // One sample padded to four is an impulse, whose spectrum is 1 in each bin.
    const Vector<cd> one = norvix::fft_vec(Vector<double>{1.0}, 4, nullptr);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(one[k], cd(1.0, 0.0));
    EXPECT_TRUE(norvix::fft_vec(Vector<double>({1.0, 2.0}, true), 0).isColumn());
}

TEST(AllocatingFft, BothFormsResolve) {
    const Vector<double> x{1.0, 0.0, 0.0, 0.0};
    // The second argument selects the form: an integer length allocates a result, a vector is the
    // destination. The calls inside decltype are not executed, so these lines check overload
    // choice and return type at compile time.
    static_assert(std::is_same_v<decltype(norvix::fft_vec(x, 4)), Vector<cd>>);
    static_assert(std::is_same_v<decltype(norvix::fft_vec(x, 4, nullptr)), Vector<cd>>);
    Vector<cd> destination(4);
    static_assert(std::is_same_v<decltype(norvix::fft_vec(x, destination, 4)), Vector<cd>&>);
    // This is the call that fills the destination.
    norvix::fft_vec(x, destination, 4);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(destination[k], cd(1.0, 0.0));
}

TEST(InverseFft, Table) {
    // The inverse divides by the length: four ones give 1 at index 0, and an impulse gives 0.25
    // throughout. Lengths 1 and 0 keep their size, unlike in the forward form, which has at least
    // two bins.
    const struct {
        std::vector<double> x;
        std::vector<cd> expected;
    } cases[] = {
        {{1, 1, 1, 1}, {1, 0, 0, 0}},
        {{1, 0, 0, 0}, {0.25, 0.25, 0.25, 0.25}},
        {{3.5}, {3.5}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        Vector<double> x(int(c.x.size()));
        for (size_t k = 0; k < c.x.size(); ++k) x[int(k)] = c.x[k];
        const Vector<cd> y = norvix::ifft_vec(x, nullptr);
        ASSERT_EQ(y.size(), int(c.expected.size()));
        for (int k = 0; k < y.size(); ++k) EXPECT_LT(std::abs(y[k] - c.expected[k]), 1e-15);
    }
}

TEST(HalfRealView, CountsAndValues) {
    // The view has (n + 1) / 2 elements, so 8 and 7 both give 4.
    const struct {
        int n, count;
    } cases[] = {{8, 4}, {7, 4}, {1, 1}, {0, 0}};
    for (const auto& c : cases) {
        Vector<cd> v(c.n);
        // Real and imaginary parts lie side by side in memory, so a view with the wrong step would
        // read one of the -1 entries.
        for (int k = 0; k < c.n; ++k) v[k] = cd(10.0 + k, -1.0);
        const norvix::VectorSlice<double> half = v.halfRealView();
        ASSERT_EQ(half.size(), c.count) << c.n;
        for (int k = 0; k < c.count; ++k) EXPECT_EQ(half[k], 10.0 + k);
    }
}

TEST(Interp1m, BothFormsTable) {
    const Vector<float> xin{0.0f, 1.0f, 2.0f}, y{0.0f, 10.0f, 20.0f}, yNegative{0.0f, -10.0f, -20.0f};
    const Vector<float> xout{-1.0f, 0.0f, 0.5f, 2.0f, 3.0f};
    const std::vector<float> expected{0, 0, 5, 20, 20};
    Vector<float> out(5);
    norvix::interp1m(xin, y, xout, out);
    EXPECT_EQ(std::vector<float>(out.begin(), out.end()), expected);
    Vector<float> outAbs(5);
    // The absolute values turn 0, -10, -20 into the ordinates of the first call, so both forms
    // must agree. The source vector is checked afterwards to show that it was not modified.
    norvix::interp1m(xin, norvix::absolute_values(yNegative), xout, outAbs);
    EXPECT_EQ(std::vector<float>(outAbs.begin(), outAbs.end()), expected);
    EXPECT_EQ(yNegative[1], -10.0f);
}

TEST(Interp1m, EdgeCases) {
    Vector<float> out(2);
    // Abscissae closer than 2^-23 give the left value.
    const float next = std::nextafter(1.0f, 2.0f);
    // The value next lies 2^-23 above 1, so a gap of exactly that size already counts as too
    // small. Both positions coincide with the last point, yet the result is the left value 4 and
    // not 8.
    norvix::interp1m(Vector<float>{0.0f, 1.0f, next}, Vector<float>{0.0f, 4.0f, 8.0f}, Vector<float>{next, next}, out);
    EXPECT_EQ(out[0], 4.0f);
    // One point: every output takes it (its absolute value in the second form).
    norvix::interp1m(Vector<float>{1.0f}, norvix::absolute_values(Vector<float>{-3.0f}), Vector<float>{0.0f, 5.0f}, out);
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], 3.0f);
    // An empty request returns at once, even with mismatched inputs.
    Vector<float> none;
    EXPECT_EQ(errorText([&] { norvix::interp1m(Vector<float>{1.0f}, Vector<float>{1.0f, 2.0f}, Vector<float>(), none); }),
              "<no error>");
    // A short output is refused before the other tests.
    Vector<float> shortOut(1);
    EXPECT_EQ(errorText([&] { norvix::interp1m(Vector<float>(), Vector<float>{1.0f}, Vector<float>{1.0f, 2.0f}, shortOut); }),
              "norvix error: interp1m: output container does not hold enough elements for the result!\n");
}

TEST(MinValue, DoubleTable) {
    const double nan = std::nan("");
    EXPECT_EQ(norvix::min_value(Vector<double>{3.0, 1.0, 1.0, 2.0}), 1.0);
    // Comparisons with NaN are false, so a NaN in front is never replaced by a smaller value,
    // while a later one never replaces the current minimum. That is why {1, NaN, 0} still gives 0.
    EXPECT_TRUE(std::isnan(norvix::min_value(Vector<double>{nan, 1.0})));
    EXPECT_EQ(norvix::min_value(Vector<double>{1.0, nan, 0.0}), 0.0);
    EXPECT_EQ(errorText([&] { norvix::min_value(Vector<double>()); }),
              "norvix error: min/max_elem called for empty vector \n");
}

TEST(HalfRealView, LevinsonOnInverseTransformOfAllPolePower) {
    // P[k] = 1 / |A(e^(j 2 pi k / 1024))|^2 gives back A and a unit error power.
    const double A[] = {1.0, -1.2, 0.72};
    const int n = 1024;
    Vector<double> power(n);
    for (int k = 0; k < n; ++k) {
        cd s = 0.0;
        for (int m = 0; m < 3; ++m) s += A[m] * std::polar(1.0, -2.0 * M_PI * k * m / n);
        power[k] = 1.0 / std::norm(s);
    }
    // The inverse transform of a power spectrum is the autocorrelation. Its values are real here,
    // so dropping the imaginary parts loses nothing.
    const Vector<cd> lags = norvix::ifft_vec(power, nullptr);
    Vector<double> a(3);
    // The view refers to the storage of lags, which therefore has to stay alive during the call.
    // Three coefficients mean order 2, with a[0] = 1 included.
    const double E = levinson(lags.halfRealView(), a);
    for (int m = 0; m < 3; ++m) EXPECT_NEAR(a[m], A[m], 1e-9);
    EXPECT_NEAR(E, 1.0, 1e-9);
}

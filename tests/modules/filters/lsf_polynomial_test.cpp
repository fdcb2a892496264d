// Leja root order, polynomial from roots and LSF back to prediction polynomials.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/lpc.h"
#include "dsp/lsf.h"
#include "modules/filters/lsf_polynomial.h"
#include "norvix/norvix_dense_vector.h"

using norvix::Vector;

namespace {

// Checks the way from line spectral frequencies back to prediction coefficients in stages: the
// order in which roots are multiplied, the maximum search over an index view, the expansion of
// roots into coefficients, and the full conversion. The order vector is made by leja_order_regular
// for the same p and then handed to lsf2poly, so it can be reused for further sets of that size.
// Expected values come from fixed tables, a closed form for order 2, the minimum phase property,
// and a round trip from autocorrelation lags through levinson and poly2lsf_cm.
constexpr double kPi = std::numbers::pi;

std::vector<int> ints(const Vector<int>& v) { return std::vector<int>(v.begin(), v.end()); }

// Turns the outcome into text so that success and failure can both be compared. Only norvix::error
// is caught; another exception would escape and fail the test.
std::string errorText(auto f) {
    try {
        f();
    } catch (const norvix::error& e) {
        return e.what();
    }
    return "<no error>";
}

// Reflection coefficients by stepping down from order p; true when all have |k| < 1.
bool minimumPhase(std::vector<double> a) {
    // The last coefficient of the order m polynomial is its reflection coefficient k, and the step
    // below yields the polynomial of order m - 1. For {1, -0.9483, 0.1932}, k is 0.1932 and the
    // remaining coefficient is -0.9483 / 1.1932, about -0.795; both are below 1 in size, so the
    // result is true.
    for (int m = int(a.size()) - 1; m >= 1; --m) {
        const double k = a[m];
        // The negated test also rejects NaN, and it has to come before the division, which would
        // be by zero at k = 1 or -1.
        if (!(std::fabs(k) < 1.0)) return false;
        std::vector<double> b(m);
        for (int i = 0; i < m; ++i) b[i] = (a[i] - k * a[m - i]) / (1.0 - k * k);
        a = b;
    }
    return true;
}

// Autocorrelation of 1 / |A|^2 on n bins, A a product of resonances (radius, angle).
Vector<double> vowelLags(int count, int n = 1024) {
    // Three resonances with their conjugates give a real polynomial of order 6. The radii are
    // below 1, so A has no zero on the unit circle and the power stays finite.
    const double poles[][2] = {{0.97, 0.12 * kPi}, {0.95, 0.35 * kPi}, {0.9, 0.6 * kPi}};
    std::vector<double> power(n);
    for (int k = 0; k < n; ++k) {
        const std::complex<double> z = std::polar(1.0, -2.0 * kPi * k / n);
        std::complex<double> A = 1.0;
        for (const auto& p : poles) {
            const std::complex<double> r = std::polar(p[0], p[1]);
            A *= (1.0 - r * z) * (1.0 - std::conj(r) * z);
        }
        power[k] = 1.0 / std::norm(A);
    }
    Vector<double> lags(count);
    for (int i = 0; i < count; ++i) {
        double s = 0.0;
        // The power spectrum of a real polynomial is even, so the inverse transform needs no more
        // than the cosine. Sampling on n bins folds lags n apart onto each other, which is
        // harmless here: 0.97 to the power 1024 is about 3e-14.
        for (int k = 0; k < n; ++k) s += power[k] * std::cos(2.0 * kPi * k * i / n);
        lags[i] = s / n;
    }
    return lags;
}

}  // namespace

TEST(LejaOrder, RegularTables) {
    // An odd p is rounded up to an even number of entries, so p = 1 shares its table with 2, and 3
    // with 4.
    const struct {
        int p;
        std::vector<int> expected;
    } cases[] = {
        {1, {0, 1}},
        {2, {0, 1}},
        {3, {0, 3, 1, 2}},
        {4, {0, 3, 1, 2}},
        {8, {0, 7, 2, 5, 3, 4, 6, 1}},
        {16, {0, 15, 4, 11, 6, 9, 13, 2, 7, 8, 14, 3, 12, 5, 10, 1}},
    };
    for (const auto& c : cases) {
        Vector<int> order;
        leja_order_regular(c.p, order);
        EXPECT_EQ(ints(order), c.expected) << "p = " << c.p;
    }
}

TEST(LejaOrder, SizesArePermutationsAndFlagsStay) {
    // The third argument makes this a column vector. The same object is used as the size goes from
    // 3 to 6, 8, 10, 44 and back to 10, and it must stay a column throughout.
    Vector<int> order(3, 7, true);
    for (int p : {5, 7, 10, 44, 9}) {
        leja_order_regular(p, order);
        const int M = p % 2 ? p + 1 : p;
        ASSERT_EQ(order.size(), M) << "p = " << p;
        std::vector<int> sorted = ints(order);
        // Once sorted, entry k equals k exactly when each index from 0 to M - 1 occurs once,
        // without gaps or repeats.
        std::sort(sorted.begin(), sorted.end());
        for (int k = 0; k < M; ++k) EXPECT_EQ(sorted[k], k) << "p = " << p;
        EXPECT_EQ(order[0], 0);
        EXPECT_TRUE(order.isColumn());
    }
}

TEST(LejaOrder, MaxElemOverIndexView) {
    // The result of max_elem is a position in the index list, not in d. For {2, 1} both values are
    // 5, and the answer 0 stands for the first listed index, which is element 2 of d.
    const Vector<float> d{3.0f, 5.0f, 5.0f, std::nanf(""), 1.0f};
    const struct {
        std::vector<int> indices;
        int expected;
    } cases[] = {
        {{0, 1, 2}, 1},     // earliest of equal values
        {{2, 1}, 0},        //
        {{0, 3, 4}, 0},     // a NaN never replaces the best
        {{4, 3, 2}, 2},     //
    };
    for (const auto& c : cases) {
        Vector<int> indices(int(c.indices.size()));
        for (size_t k = 0; k < c.indices.size(); ++k) indices[int(k)] = c.indices[k];
        EXPECT_EQ(norvix::max_elem(d(indices)), c.expected);
    }
    const Vector<int> none;
    EXPECT_EQ(errorText([&] { norvix::max_elem(d(none)); }),
              "norvix error: min/max_elem called for empty vector \n");
}

TEST(Poly, RootTable) {
    // Five nines make leftovers visible: poly has to set the length as well as the values, down to
    // the single 1 for no roots.
    Vector<double> out(5, 9.0);
    poly(Vector<std::complex<double>>(), out);
    EXPECT_EQ(std::vector<double>(out.begin(), out.end()), (std::vector<double>{1}));
    poly(Vector<std::complex<double>>{1.0, -1.0}, out);
    EXPECT_EQ(std::vector<double>(out.begin(), out.end()), (std::vector<double>{1, 0, -1}));
    // The roots i, -i and 2 give (z^2 + 1)(z - 2) = z^3 - 2z^2 + z - 2. The conjugate pair cancels
    // its imaginary parts, which is why a real output can hold the result.
    poly(Vector<std::complex<double>>{{0.0, 1.0}, {0.0, -1.0}, 2.0}, out);
    EXPECT_EQ(std::vector<double>(out.begin(), out.end()), (std::vector<double>{1, -2, 1, -2}));
}

TEST(Lsf2Poly, RegularFrequenciesGiveTrivialPolynomial) {
    for (int p = 2; p <= 44; p += 2) {
        Vector<double> lsf(p);
        // For A = 1 the sum and difference polynomials are 1 + z^-(p+1) and 1 - z^-(p+1), whose
        // roots lie at multiples of pi / (p + 1). These evenly spaced frequencies must therefore
        // lead back to 1 followed by p zeros.
        for (int k = 0; k < p; ++k) lsf[k] = (k + 1) * kPi / (p + 1);
        Vector<int> order;
        leja_order_regular(p, order);
        // Starts with the wrong length and nonzero values, so the conversion must resize to p + 1
        // and overwrite what was there.
        Vector<double> a(3, 5.0);
        lsf2poly(lsf, a, order);
        ASSERT_EQ(a.size(), p + 1);
        EXPECT_FALSE(a.isColumn());
        EXPECT_NEAR(a[0], 1.0, 1e-8) << "p = " << p;
        for (int j = 1; j <= p; ++j) EXPECT_NEAR(a[j], 0.0, 1e-8) << "p = " << p << ", j = " << j;
    }
}

TEST(Lsf2Poly, KnownSecondOrder) {
    Vector<double> a;
    lsf2poly(Vector<double>{0.5, 1.5}, a, Vector<int>{0, 1});
    // For order 2, A is half the sum of (1 + z^-1)(1 - 2 cos(0.5) z^-1 + z^-2) and (1 - z^-1)(1 -
    // 2 cos(1.5) z^-1 + z^-2). The z^-3 terms cancel, leaving these three coefficients.
    const double expected[] = {1.0, -(std::cos(0.5) + std::cos(1.5)), 1.0 - std::cos(0.5) + std::cos(1.5)};
    ASSERT_EQ(a.size(), 3);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(a[j], expected[j], 1e-12);
    EXPECT_NEAR(a[1], -0.9483198, 1e-7);
    EXPECT_NEAR(a[2], 0.1931546, 1e-7);
}

TEST(Lsf2Poly, RandomSetsAreMinimumPhase) {
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> u(0.0, kPi);
    Vector<int> order;
    leja_order_regular(10, order);
    for (int t = 0; t < 20; ++t) {
        std::vector<double> w(10);
        for (auto& x : w) x = u(rng);
        // Minimum phase follows from the roots of the two polynomials alternating around the unit
        // circle, so the frequencies must be in rising order before they are shared out.
        std::sort(w.begin(), w.end());
        Vector<double> lsf(10), a;
        for (int k = 0; k < 10; ++k) lsf[k] = w[k];
        lsf2poly(lsf, a, order);
        EXPECT_TRUE(minimumPhase(std::vector<double>(a.begin(), a.end()))) << "set " << t;
    }
}

TEST(Lsf2Poly, MisfittingOrderLeavesOutputAlone) {
    Vector<int> order;
    leja_order_regular(3, order);  // 4 entries: more than the 2 difference roots of an odd order
    Vector<double> a{7.0, 8.0};
    EXPECT_NE(errorText([&] { lsf2poly(Vector<double>{0.5, 1.0, 1.5}, a, order); }), "<no error>");
    // The old two values must survive the error, so a misfitting order has to be noticed before
    // the output is resized or written.
    EXPECT_EQ(std::vector<double>(a.begin(), a.end()), (std::vector<double>{7, 8}));
}

TEST(Lsf2Poly, RoundTripThroughLineSpectralFrequencies) {
    for (int p : {10, 20}) {
        // Order p needs lags 0 to p, hence p + 1 of them.
        const Vector<double> lags = vowelLags(p + 1);
        Vector<double> a(p + 1);
        levinson(lags, a);
        Vector<double> lsf, back;
        poly2lsf_cm(a, lsf);
        ASSERT_EQ(lsf.size(), p);
        Vector<int> order;
        leja_order_regular(p, order);
        lsf2poly(lsf, back, order);
        ASSERT_EQ(back.size(), p + 1);
        for (int j = 0; j <= p; ++j) EXPECT_NEAR(back[j], a[j], 1e-8) << "p = " << p << ", j = " << j;
    }
}

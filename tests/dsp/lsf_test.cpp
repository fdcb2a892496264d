// Line spectral frequencies and all-pole fits against polynomials with known roots.
#include "dsp/lsf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "norvix/norvix_error.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

norvix::Vector<double> vec(std::initializer_list<double> values) { return norvix::Vector<double>(values); }

// A(z) with the given poles and their conjugates (coefficients a0 = 1 .. ap).
norvix::Vector<double> polyFromPoles(const std::vector<std::complex<double>>& poles) {
    std::vector<std::complex<double>> c{1.0};
    auto multiply = [&](std::complex<double> root) {
        c.push_back(0.0);
        // Multiplies by (1 - root z^-1) in place. Running downwards means c[i - 1] still holds its
        // old value when it is used.
        for (size_t i = c.size() - 1; i >= 1; --i) c[i] -= root * c[i - 1];
    };
    for (const auto& p : poles) {
        multiply(p);
        multiply(std::conj(p));
    }
    norvix::Vector<double> a(int(c.size()));
    // Each root comes with its conjugate, so the imaginary parts cancel but for rounding and can
    // be dropped.
    for (size_t i = 0; i < c.size(); ++i) a[int(i)] = c[i].real();
    return a;
}

norvix::Vector<double> randomStable(int p, unsigned seed) {
    std::mt19937 gen(seed);
    // Radii below 1 make the polynomial stable, and the angles keep every pole away from the real
    // axis, so each one forms a true conjugate pair.
    std::uniform_real_distribution<double> radius(0.3, 0.95), angle(0.05, kPi - 0.05);
    std::vector<std::complex<double>> poles;
    // Poles are added in pairs, so p must be even; an odd p would give order p - 1.
    for (int i = 0; i < p / 2; ++i) poles.push_back(std::polar(radius(gen), angle(gen)));
    return polyFromPoles(poles);
}

// Returns an empty string on success. The half-order roots come back through xP and xQ, so a test
// can look at them after a failure as well.
std::string newtonError(const norvix::Vector<double>& a, norvix::Vector<double>& xP, norvix::Vector<double>& xQ) {
    norvix::Vector<double> lsf;
    try {
        poly2lsf_newton(a, lsf, xP, xQ, 1e-12, 64, false);
    } catch (const norvix::error& e) {
        return e.what();
    }
    return "";
}

TEST(LineSpectralFrequencies, FlatPolynomialsGiveEvenlySpacedFrequencies) {
    struct Case {
        int p;
    } cases[] = {{2}, {4}, {8}};
    for (const Case& c : cases) {
        norvix::Vector<double> a(c.p + 1, 0.0);
        a[0] = 1.0;
        norvix::Vector<double> newton, companion, xP, xQ;
        poly2lsf_newton(a, newton, xP, xQ, 1e-12, 64, false);
        poly2lsf_cm(a, companion);
        ASSERT_EQ(newton.size(), c.p);
        ASSERT_EQ(companion.size(), c.p);
        for (int k = 0; k < c.p; ++k) {
            // For A = 1 the sum and difference polynomials are 1 + z^-(p+1) and 1 - z^-(p+1).
            // Their roots lie at multiples of pi / (p + 1), and those at 0 and pi are left out: p
            // 2 gives pi/3 and 2pi/3.
            const double expected = (k + 1) * kPi / (c.p + 1);
            EXPECT_NEAR(newton[k], expected, 1e-12) << "p " << c.p << " k " << k;
            EXPECT_NEAR(companion[k], expected, 1e-12) << "p " << c.p << " k " << k;
        }
    }
}

TEST(LineSpectralFrequencies, MethodsAgreeOnRandomStablePolynomials) {
    // At p 44 the degree-22 polynomials in x = 2 cos w lose digits near x = +-2, so Newton's roots
    // carry errors near 1e-7 there.
    struct Case {
        int p;
        unsigned seed;
        double tolerance;
    } cases[] = {{10, 1, 1e-9}, {20, 2, 1e-9}, {20, 5, 1e-9}, {44, 3, 1e-6}, {44, 4, 1e-6}};
    for (const Case& c : cases) {
        const norvix::Vector<double> a = randomStable(c.p, c.seed);
        norvix::Vector<double> newton, companion, xP, xQ;
        poly2lsf_newton(a, newton, xP, xQ, -1, 64, false);
        poly2lsf_cm(a, companion);
        ASSERT_EQ(newton.size(), c.p);
        ASSERT_EQ(companion.size(), c.p);
        for (int k = 0; k < c.p; ++k) {
            EXPECT_NEAR(newton[k], companion[k], c.tolerance) << "p " << c.p << " k " << k;
            // The frequencies must rise strictly and stay between 0 and pi, the ordering that
            // belongs to a stable polynomial.
            EXPECT_GT(newton[k], k == 0 ? 0.0 : newton[k - 1]) << "p " << c.p << " k " << k;
        }
        EXPECT_LT(newton[c.p - 1], kPi);
    }
}

TEST(LineSpectralFrequencies, CompanionMethodTakesOddOrders) {
    // p 3: the difference polynomial gives pi/2, the sum polynomial pi/4 and 3pi/4.
    norvix::Vector<double> lsf;
    poly2lsf_cm(vec({1, 0, 0, 0}), lsf);
    ASSERT_EQ(lsf.size(), 3);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(lsf[k], (k + 1) * kPi / 4, 1e-12);
    // A leading coefficient other than 1 is divided out.
    poly2lsf_cm(vec({2, 0, 0, 0}), lsf);
    ASSERT_EQ(lsf.size(), 3);
    EXPECT_NEAR(lsf[1], kPi / 2, 1e-12);
}

TEST(LineSpectralFrequencies, NewtonFailures) {
    norvix::Vector<double> xP, xQ;
    EXPECT_EQ(newtonError(vec({1, 0, 0, 0}), xP, xQ), "norvix error: poly2lsf_newton::Odd order not yet implemented");
    // A root of A outside the unit circle puts the half-order roots at x = -4 and 4.
    EXPECT_EQ(newtonError(vec({1, 0, 5}), xP, xQ),
              "norvix error: Divergence occured in Newton's method for LSF computation");
    // The roots are stored before the error is raised. For 1 + 5 z^-2 the sum polynomial is (1 +
    // z^-1)(1 + 4 z^-1 + z^-2) and the difference polynomial (1 - z^-1)(1 - 4 z^-1 + z^-2), so x =
    // z + 1/z is -4 and 4. A frequency needs x = 2 cos w within -2 to 2, so neither has one.
    ASSERT_EQ(xP.size(), 1);
    EXPECT_NEAR(xP[0], -4.0, 1e-12);
    EXPECT_NEAR(xQ[0], 4.0, 1e-12);
}

TEST(LineSpectralFrequencies, WarmStartAtTheRootsNeedsOneSweep) {
    const norvix::Vector<double> a = randomStable(12, 7);
    norvix::Vector<double> converged, xP, xQ;
    poly2lsf_newton(a, converged, xP, xQ, 1e-12, 64, false);
    norvix::Vector<double> oneSweep;
    // The last argument starts Newton from the values already in xP and xQ, so these must be the
    // ones the call above left for the same polynomial. The limit of one sweep would not do for a
    // cold start.
    poly2lsf_newton(a, oneSweep, xP, xQ, 1e-12, 1, true);
    for (int k = 0; k < 12; ++k) EXPECT_NEAR(oneSweep[k], converged[k], 1e-14) << k;
}

TEST(LineSpectralFrequencies, ToleranceMinusOneIsTwoToTheMinus104) {
    // This is the square of the double epsilon 2^-52.
    EXPECT_EQ(std::ldexp(1.0, -104), 4.930380657631324e-32);
    const norvix::Vector<double> a = randomStable(20, 9);
    norvix::Vector<double> byFlag, byValue, xP, xQ, xP2, xQ2;
    poly2lsf_newton(a, byFlag, xP, xQ, -1, 64, false);
    poly2lsf_newton(a, byValue, xP2, xQ2, std::ldexp(1.0, -104), 64, false);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(byFlag[k], byValue[k]) << k;
}

TEST(PolynomialRoutines, ComplexArg) {
    struct Case {
        // The origin has no direction; 0 is the value expected for it.
        double re, im, expected;
    } cases[] = {{0, 1, kPi / 2}, {0, -1, -kPi / 2}, {0, 0, 0}, {-1, 0, kPi}, {1, 1, kPi / 4}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(complexArg({c.re, c.im}), c.expected) << c.re << " " << c.im;
}

TEST(PolynomialRoutines, RootsKeepZeroRootsAndUnfilledEntries) {
    norvix::Vector<std::complex<double>> r;
    roots(vec({0, 1, -3, 2, 0}), r);
    // The coefficients are those of z^3 - 3z^2 + 2z = z (z - 1)(z - 2) behind a leading zero. The
    // result is sized by the input, 5 - 1 = 4: the zero root comes first, then the two
    // eigenvalues, and the entry lost to the leading zero stays 0.
    ASSERT_EQ(r.size(), 4);
    EXPECT_EQ(r[0], std::complex<double>(0, 0));
    std::vector<double> eigen{r[1].real(), r[2].real()};
    // Sorted because this test does not depend on the order in which the eigenvalues are found.
    std::sort(eigen.begin(), eigen.end());
    EXPECT_NEAR(eigen[0], 1.0, 1e-12);
    EXPECT_NEAR(eigen[1], 2.0, 1e-12);
    EXPECT_EQ(r[1].imag(), 0.0);
    EXPECT_EQ(r[3], std::complex<double>(0, 0));
    roots(vec({0, 0}), r);
    // r still held four roots, so a polynomial of zeros has to shrink it to nothing.
    EXPECT_EQ(r.size(), 0);
    // z^2 + 1: the conjugate pair with the positive imaginary part first.
    roots(vec({1, 0, 1}), r);
    ASSERT_EQ(r.size(), 2);
    EXPECT_NEAR(r[0].imag(), 1.0, 1e-12);
    EXPECT_NEAR(r[1].imag(), -1.0, 1e-12);
}

TEST(PolynomialRoutines, EigRefusesMatricesWithoutEigenvalues) {
    norvix::Vector<std::complex<double>> values;
    std::string message;
    try {
        // A 2 by 2 matrix of NaN has no eigenvalues to converge to, and this must end in an error.
        eig(norvix::Vector<double>(4, std::nan("")), 2, values);
    } catch (const norvix::error& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "norvix error: eig: eigenvalue computation failed");
    eig(vec({2, 0, 0, 3}), 2, values);
    ASSERT_EQ(values.size(), 2);
    EXPECT_EQ(values[0], std::complex<double>(2, 0));
    EXPECT_EQ(values[1], std::complex<double>(3, 0));
}

TEST(PolynomialRoutines, Deconv) {
    struct Case {
        norvix::Vector<double> b, a;
        std::vector<double> quotient;
    } cases[] = {
        {vec({1, 0, 0, -1}), vec({1, -1}), {1, 1, 1}},
        {vec({1, 0, 0, 1}), vec({1, 1}), {1, -1, 1}},
        {vec({2, 0, -2}), vec({1, 0, -1}), {2}},
    };
    // The quotient has size(b) - size(a) + 1 terms: z^3 - 1 over z - 1 is z^2 + z + 1, so 4 - 2 +
    // 1 = 3.
    for (const Case& c : cases) {
        norvix::Vector<double> q;
        deconv(c.b, c.a, q);
        ASSERT_EQ(q.size(), int(c.quotient.size()));
        for (int i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], c.quotient[i], 1e-15);
    }
    // Filled with 7.0 to show that a numerator shorter than the denominator writes zeros and does
    // not leave the old contents.
    norvix::Vector<double> q(3, 7.0);
    deconv(vec({1, 2}), vec({1, 2, 3}), q);
    ASSERT_EQ(q.size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q[i], 0.0);
}

TEST(AllPoleFit, RecoversAKnownModelFromItsLogEnvelope) {
    std::vector<std::complex<double>> poles;
    const double radii[] = {0.98, 0.95, 0.9, 0.85, 0.8, 0.7};
    const double angles[] = {0.2, 0.5, 1.0, 1.6, 2.2, 2.8};
    for (int i = 0; i < 6; ++i) poles.push_back(std::polar(radii[i], angles[i]));
    const norvix::Vector<double> A = polyFromPoles(poles);
    const double G = 0.37;
    // 1025 bins cover 0 to pi inclusive for a transform of 2048: 2048 / 2 + 1.
    const int bins = 1025, N = 2048;
    std::vector<float> logEnv(bins);
    for (int k = 0; k < bins; ++k) {
        std::complex<double> response = 0.0;
        for (int i = 0; i < A.size(); ++i) response += A[i] * std::polar(1.0, -2 * kPi * k * i / N);
        // The envelope is the natural logarithm of the magnitude G / |A|, neither decibels nor
        // power.
        logEnv[k] = float(std::log(G / std::abs(response)));
    }
    // Six pole pairs make order 12, hence 13 coefficients with the leading 1.
    norvix::Vector<double> a(13);
    const double gain = allPoleFromLogEnvelope(logEnv.data(), bins, a);
    for (int i = 0; i < 13; ++i) EXPECT_NEAR(a[i], A[i], 1e-6) << i;
    // 0.01 dB is a gain error of about 0.12 percent.
    EXPECT_NEAR(20 * std::log10(gain / G), 0.0, 0.01);

    std::vector<float> flat(bins, -0.5f);
    // a still holds the fitted model, so the checks also show that the old coefficients are
    // overwritten. A constant envelope has no shape to predict, and the whole level goes into the
    // gain, exp(-0.5) = 0.607.
    const double flatGain = allPoleFromLogEnvelope(flat.data(), bins, a);
    EXPECT_EQ(a[0], 1.0);
    for (int i = 1; i < 13; ++i) EXPECT_NEAR(a[i], 0.0, 1e-12) << i;
    EXPECT_NEAR(flatGain, std::exp(-0.5), 1e-6);
}

}  // namespace

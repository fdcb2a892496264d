// Linear prediction: the autocorrelation routes and the Levinson recursion against worked
// examples and a direct solve of the normal equations.
#include "dsp/lpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "norvix/norvix_error.h"

namespace {

norvix::Vector<double> vec(std::initializer_list<double> values) { return norvix::Vector<double>(values); }

// Returns an empty string when nothing is thrown, so a missing error fails the comparison with the
// expected message.
std::string errorOf(const norvix::Vector<double>& r, norvix::Vector<double>& a) {
    try {
        levinson(r, a);
    } catch (const norvix::error& e) {
        return e.what();
    }
    return "";
}

// The Toeplitz system R a = -r by Gaussian elimination with partial pivoting.
std::vector<double> solveNormalEquations(const norvix::Vector<double>& r, int p) {
    // Each row holds p matrix entries and the right-hand side in column p, so row swaps and
    // eliminations carry both along.
    std::vector<std::vector<double>> m(p, std::vector<double>(p + 1));
    for (int i = 0; i < p; ++i) {
        for (int j = 0; j < p; ++j) m[i][j] = r[std::abs(i - j)];
        m[i][p] = -r[i + 1];
    }
    for (int c = 0; c < p; ++c) {
        int pivot = c;
        for (int i = c + 1; i < p; ++i)
            if (std::fabs(m[i][c]) > std::fabs(m[pivot][c])) pivot = i;
        std::swap(m[c], m[pivot]);
        for (int i = c + 1; i < p; ++i) {
            const double f = m[i][c] / m[c][c];
            for (int j = c; j <= p; ++j) m[i][j] -= f * m[c][j];
        }
    }
    std::vector<double> a(p);
    // Back substitution: row i needs the unknowns after it, so the loop runs from the last row up.
    for (int i = p - 1; i >= 0; --i) {
        double s = m[i][p];
        for (int j = i + 1; j < p; ++j) s -= m[i][j] * a[j];
        a[i] = s / m[i][i];
    }
    return a;
}

TEST(Levinson, WorkedExamples) {
    struct Case {
        const char* name;
        norvix::Vector<double> r;
        int n;
        std::vector<double> a;
        double err;
    };
    // 1e-310 is below the smallest normal double, about 2.2e-308, yet it is not zero.
    const double tiny = 1e-310;
    // Worked for {2, 1, 0}: k1 = -1/2 leaves the error 2 * (1 - 1/4) = 1.5; then k2 = 0.5 / 1.5 =
    // 1/3, a1 = -1/2 - 1/6 = -2/3, and the error is 1.5 * (1 - 1/9) = 4/3. When lag 0 is negative,
    // zero or subnormal the predictor stays flat, and with more than one coefficient the result is
    // lag 0 minus lag 1, as in -1 - 0.5 = -1.5.
    const Case cases[] = {
        {"second order", vec({2, 1, 0}), 3, {1, -2.0 / 3, 1.0 / 3}, 4.0 / 3},
        {"first order is enough", vec({1, 0.5, 0.25}), 3, {1, -0.5, 0}, 0.75},
        {"zero lags", vec({0, 0, 0}), 3, {1, 0, 0}, 0.0},
        {"negative first lag", vec({-1, 0.5}), 2, {1, 0}, -1.5},
        {"order 0", vec({2, 1}), 1, {1}, 2.0},
        {"order 0, subnormal lag", vec({tiny, 0}), 1, {1}, tiny},
        {"single subnormal lag", vec({tiny}), 1, {1}, tiny},
        {"subnormal lag, longer output", vec({tiny, 0.25, 0.5}), 3, {1, 0, 0}, tiny - 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 7.0 fill exposes a coefficient that is never written, above all where 0 is expected.
        norvix::Vector<double> a(c.n, 7.0);
        const double err = levinson(c.r, a);
        ASSERT_EQ(a.size(), c.n);
        for (int k = 0; k < c.n; ++k) EXPECT_NEAR(a[k], c.a[k], 1e-15) << k;
        EXPECT_NEAR(err, c.err, 1e-15);
    }
}

TEST(Levinson, SingleLagIsTheOnlyOneRead) {
    // A lag after the view's end would be read through the stride: make it poison.
    double storage[3] = {1e-310, std::nan(""), std::nan("")};
    norvix::Vector<double> a(1);
    // One lag at stride 2. NaN compares unequal to everything, so a later lag that found its way
    // into the result would fail these checks.
    EXPECT_EQ(levinson(storage, 1, 2, a), 1e-310);
    EXPECT_EQ(a[0], 1.0);
}

TEST(Levinson, RefusesBadSizesBeforeTouchingTheOutput) {
    const std::string tooLong =
        "norvix error: levinson error: Input autocorr vector needs to contain at least as many elements as outvec.";
    const std::string empty = "norvix error: levinson error: output vector needs to contain at least one element.";
    struct Case {
        const char* name;
        norvix::Vector<double> r;
        int n;
        std::string message;
    };
    // An empty output gets its own message whether or not there are lags, so the last two rows
    // expect the same text.
    const Case cases[] = {
        {"more coefficients than lags", vec({1, 0.5}), 3, tooLong},
        {"no coefficients", vec({1, 0.5}), 0, empty},
        {"no coefficients and no lags", norvix::Vector<double>(), 0, empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        norvix::Vector<double> a(c.n, 7.0);
        EXPECT_EQ(errorOf(c.r, a), c.message);
        for (int k = 0; k < c.n; ++k) EXPECT_EQ(a[k], 7.0);
    }
}

TEST(Levinson, ColumnCoefficientsComeBackAsARow) {
    // The third argument makes the vectors columns. The output of three coefficients is turned
    // into a row, while the output of one keeps its orientation.
    norvix::Vector<double> three(3, 0.0, true), one(1, 0.0, true);
    levinson(vec({2, 1, 0}), three);
    levinson(vec({2, 1, 0}), one);
    EXPECT_FALSE(three.isColumn());
    EXPECT_TRUE(one.isColumn());
}

TEST(Levinson, StridedLagsGiveTheDenseResult) {
    const norvix::Vector<double> dense = vec({3, 1.2, -0.4, 0.3, 0.05});
    // The lags sit at the even positions with 99 between them, so reading without the stride gives
    // a clearly different result.
    norvix::Vector<double> interleaved(10);
    for (int k = 0; k < 5; ++k) {
        interleaved[2 * k] = dense[k];
        interleaved[2 * k + 1] = 99.0;
    }
    norvix::Vector<double> a(5), b(5);
    const double e1 = levinson(dense, a);
    const norvix::VectorSlice<double> view(interleaved.data(), 10, 2);
    const double e2 = levinson(view, b);
    // The comparison is exact: the stride may change where a lag is read, but not the arithmetic
    // or its order.
    EXPECT_EQ(e1, e2);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(a[k], b[k]);
}

TEST(Levinson, MatchesADirectSolveForRandomBlocks) {
    // The engine's sequence is fixed by the seed, but the normal distribution's algorithm is left
    // to the library, so the samples can differ between platforms. The test compares two solutions
    // for the same lags and relies on no particular sample.
    std::mt19937 rng(4);
    std::normal_distribution<double> noise;
    for (int p = 1; p <= 40; ++p) {
        SCOPED_TRACE(p);
        norvix::Vector<double> x(400);
        for (int j = 0; j < x.size(); ++j) x[j] = noise(rng) + (j ? 0.6 * x[j - 1] : 0.0);
        norvix::Vector<double> r(p + 1);
        for (int i = 0; i <= p; ++i) {
            double s = 0;
            for (int j = 0; j + i < x.size(); ++j) s += x[j] * x[j + i];
            // Dividing by the full length rather than by the number of products keeps the Toeplitz
            // matrix positive semidefinite; with noise like this the elimination then finds usable
            // pivots.
            r[i] = s / x.size();
        }
        norvix::Vector<double> a(p + 1);
        levinson(r, a);
        const std::vector<double> expected = solveNormalEquations(r, p);
        // The bound is absolute for coefficients up to 1 and relative above that.
        for (int k = 1; k <= p; ++k) EXPECT_NEAR(a[k], expected[k - 1], 1e-9 * std::max(1.0, std::fabs(expected[k - 1])));
    }
}

TEST(LpcVec, RouteAndLength) {
    struct Case {
        int M, p, L;
        bool direct;
    };
    // L is the first power of two not below twice the larger of p + 1 and M - 1: for M 1024 that
    // is 2 * 1023 = 2046, so 2048. The direct route is chosen by L divided by the order, with
    // order 0 counted as 1, so few lags on a long block are summed directly.
    const Case cases[] = {
        {1024, 30, 2048, true},    // 2048 / 30 = 68
        {1024, 200, 2048, false},  // 2048 / 200 = 10
        {1024, 0, 2048, true},
        {1, 0, 2, false},  // 2 max(1, 0) = 2; 2 / 1 < 20
        {0, 0, 2, false},
        {10, 40, 128, false},  // 2 max(41, 9) = 82
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.M << " " << c.p);
        EXPECT_EQ(lpcTransformLength(c.M, c.p), c.L);
        EXPECT_EQ(lpcDirectRoute(c.M, c.p), c.direct);
    }
}

TEST(LpcVec, BothRoutesGiveTheBiasedAutocorrelation) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-1, 1);
    norvix::Vector<double> x(1024);
    for (int j = 0; j < x.size(); ++j) x[j] = u(rng);
    // As in the route table, 30 takes the direct sums and 200 the transform.
    for (int p : {30, 200}) {
        SCOPED_TRACE(p);
        norvix::Vector<double> a, r;
        const double err = lpc_vec(x, p, a, r, nullptr);
        EXPECT_EQ(a.size(), p + 1);
        // The transform route leaves r at the full transform length, so a caller must take the
        // order from a, not from the size of r.
        EXPECT_EQ(r.size(), p == 30 ? p + 1 : 2048);
        for (int i = 0; i <= p; ++i) {
            double s = 0;
            for (int j = 0; j + i < x.size(); ++j) s += x[j] * x[j + i];
            s /= x.size();
            EXPECT_NEAR(r[i], s, 1e-9 * std::fabs(r[0])) << i;
        }
        norvix::Vector<double> b(p + 1);
        // Levinson reads as many lags as its output has coefficients, so the longer r of the
        // transform route can be passed on as it is.
        EXPECT_DOUBLE_EQ(levinson(r, b), err);
        EXPECT_EQ(a[0], 1.0);
    }
}

TEST(LpcVec, RecoversAnAutoregressiveProcess) {
    // x[t] = 1.3 x[t-1] - 0.6 x[t-2] + e[t]: A(z) = 1 - 1.3 z^-1 + 0.6 z^-2, error power 1.
    std::mt19937 rng(2);
    std::normal_distribution<double> noise;
    // With 20000 samples the coefficients scatter by about sqrt((1 - 0.36) / 20000) = 0.006 and
    // the error power by about sqrt(2 / 20000) = 0.01, so the bounds below are about five
    // deviations wide.
    norvix::Vector<double> x(20000);
    for (int t = 0; t < x.size(); ++t)
        x[t] = noise(rng) + (t > 0 ? 1.3 * x[t - 1] : 0.0) - (t > 1 ? 0.6 * x[t - 2] : 0.0);
    norvix::Vector<double> a, r;
    const double err = lpc_vec(x, 2, a, r, nullptr);
    EXPECT_NEAR(a[1], -1.3, 0.03);
    EXPECT_NEAR(a[2], 0.6, 0.03);
    EXPECT_NEAR(err, 1.0, 0.05);
}

// The reflection coefficients of a prediction-error filter (step-down recursion): all inside
// (-1, 1) exactly when the all-pole model is stable.
std::vector<double> reflections(const norvix::Vector<double>& a) {
    // The last coefficient of order m is the reflection k[m]; removing its share gives the filter
    // of order m - 1. For {1, -2/3, 1/3}, k2 = 1/3 and d = 8/9, so the next coefficient is (-2/3 +
    // 2/9) / (8/9) = -1/2 = k1.
    std::vector<double> c(a.data(), a.data() + a.size()), k(a.size(), 0.0);
    for (int m = int(c.size()) - 1; m >= 1; --m) {
        k[size_t(m)] = c[size_t(m)];
        const double d = 1.0 - k[size_t(m)] * k[size_t(m)];
        // Written as a negation so that NaN stops the loop too. The offending k is already stored,
        // so the caller still sees it; the lower orders stay 0.
        if (!(d > 0.0)) break;
        std::vector<double> lower(static_cast<size_t>(m), 0.0);
        for (int i = 0; i < m; ++i) lower[size_t(i)] = (c[size_t(i)] - k[size_t(m)] * c[size_t(m - i)]) / d;
        c = lower;
    }
    return k;
}

TEST(LpcVec, ModelStaysStableWhereThePlainRecursionFails) {
    // A noise-free float signal: a 130 Hz pulse train through a tilt and five resonators,
    // Hann-windowed, 1024 samples at 44.1 kHz. At order 30 its lags are singular in double
    // precision and the plain recursion leaves the unit circle (reflections of 5 to 90).
    norvix::Vector<double> x(1024);
    {
        std::vector<double> s(20000, 0.0);
        for (double t = 0.0; t < 20000; t += 44100.0 / 130.0) s[size_t(t)] = 1.0;
        double previous = 0.0;
        for (double& v : s) v = previous = v + 0.97 * previous;
        const double formants[5][2] = {{730, 60}, {1090, 100}, {2440, 120}, {3400, 150}, {4000, 200}};
        for (const auto& f : formants) {
            // A resonance of bandwidth B has its poles at radius exp(-pi B / rate), so a narrower
            // band lies closer to the unit circle.
            const double radius = std::exp(-M_PI * f[1] / 44100.0);
            const double a1 = 2 * radius * std::cos(2 * M_PI * f[0] / 44100.0), a2 = -radius * radius;
            double y1 = 0, y2 = 0;
            for (double& v : s) {
                const double y = (1 - radius) * v + a1 * y1 + a2 * y2;
                y2 = y1;
                y1 = y;
                v = y;
            }
        }
        // Starting at sample 8000 lets the filters settle: even the narrowest band, 60 Hz, has
        // decayed by about e^-34. The cast to float adds the rounding that a float input would
        // carry.
        for (int j = 0; j < x.size(); ++j)
            x[j] = double(float(s[size_t(8000 + j)] * 0.002)) * (0.5 - 0.5 * std::cos(2 * M_PI * j / x.size()));
    }
    norvix::Vector<double> a, r;
    const double err = lpc_vec(x, 30, a, r, nullptr);
    norvix::Vector<double> plain(31);
    levinson(r, plain);
    double worst = 0.0;
    for (double k : reflections(plain)) worst = std::max(worst, std::fabs(k));
    // Guards the premise: if the plain recursion were stable on this block, the checks below would
    // prove nothing about the mended one.
    ASSERT_GT(worst, 1.0) << "the block no longer shows the fault";
    EXPECT_GT(err, 0.0);
    EXPECT_LT(err, 1e-6 * r[0]);
    for (double k : reflections(a)) EXPECT_LT(std::fabs(k), 1.0);
}

TEST(LevinsonStable, KeepsStableModelsAndMendsTheOthers) {
    // Lags that give a stable model: exactly what levinson gives.
    for (const norvix::Vector<double>& r : {vec({2, 1, 0}), vec({1, 0.5, 0.25}), vec({3, -1, 0.5, 0.2})}) {
        norvix::Vector<double> a(r.size()), b(r.size());
        // Equality is exact, so lags that are already stable must not be altered at all, not even
        // by a tiny floor.
        EXPECT_EQ(levinsonStable(r, a), levinson(r, b));
        for (int k = 0; k < a.size(); ++k) EXPECT_EQ(a[k], b[k]);
    }
    // Lags of no signal (|r2| > r0 after order 1): the plain recursion gives k2 = 1.53; a floor
    // on lag 0 brings the model back inside the unit circle with a positive error.
    const norvix::Vector<double> bad = vec({1, 0.5, -0.9});
    // Order 1 gives a1 = -0.5 and the error 0.75; order 2 then has -0.9 - 0.5 * 0.5 = -1.15, so k2
    // = 1.15 / 0.75. The last coefficient equals k2, which is why plain[2] alone shows the
    // instability.
    norvix::Vector<double> plain(3), a(3);
    levinson(bad, plain);
    EXPECT_GT(std::fabs(plain[2]), 1.0);
    EXPECT_GT(levinsonStable(bad, a), 0.0);
    for (double k : reflections(a)) EXPECT_LT(std::fabs(k), 1.0);
    // Lags that no floor mends: the flat model.
    const norvix::Vector<double> nan = vec({std::nan(""), 0.5});
    norvix::Vector<double> flat(2);
    // The error is reported as NaN while the coefficients stay usable, so a caller has to look at
    // the return value to notice bad lags.
    EXPECT_TRUE(std::isnan(levinsonStable(nan, flat)));
    EXPECT_EQ(flat[0], 1.0);
    EXPECT_EQ(flat[1], 0.0);
    // The degenerate lags and the size errors stay those of levinson.
    norvix::Vector<double> zero(3);
    EXPECT_EQ(levinsonStable(vec({0, 0, 0}), zero), 0.0);
    norvix::Vector<double> tooMany(4);
    EXPECT_THROW(levinsonStable(vec({1, 0.5}), tooMany), norvix::error);
}

TEST(LpcVec, SilentBlockGivesZeroPower) {
    norvix::Vector<double> x(256, 0.0), a, r;
    // All lags are zero here, so this takes the zero-lag case of the recursion instead of dividing
    // by lag 0.
    EXPECT_EQ(lpc_vec(x, 12, a, r, nullptr), 0.0);
    EXPECT_EQ(a[0], 1.0);
    for (int k = 1; k < a.size(); ++k) EXPECT_EQ(a[k], 0.0);
}

}  // namespace

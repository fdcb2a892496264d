// The discrete cepstrum core: fits of known log-cosine envelopes, the limits of the order and the
// points, the failing normal matrix, and the envelope written on the bins of a frame.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/cepdis.h"
#include "test_support.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kRate = 44100.0f;
const std::string kWarning = "NORVIXcepdis_param:: non positive definitiv MaTrix encountered!";

norvix::VectorSlice<float> view(std::vector<float>& v, int step = 1) {
    const int n = static_cast<int>(v.size()) / step;
    return norvix::VectorSlice<float>(v.data(), n == 0 ? 0 : (n - 1) * step + 1, step);
}

struct Fit {
    std::vector<float> c;
    std::string warnings;
};

// Fits p + 1 coefficients to the points and returns them with what was printed.
Fit fit(std::vector<float> F, std::vector<float> A, std::vector<float> W, int p) {
    norvix::Vector<float> c(p + 1, 7.0f);
    krvtest::CapturedErrors errors;
    cepdis_param(view(W), view(F), kRate, view(A), c);
    Fit result;
    for (int k = 0; k < c.size(); ++k) result.c.push_back(c[k]);
    result.warnings = errors.text();
    return result;
}

// Points spread evenly over [0, top] Hz sampled from ln A = 1 + 0.5 cos w.
void cosine_points(int m, double top, std::vector<float>& F, std::vector<float>& A) {
    for (int i = 0; i < m; ++i) {
        const double f = top * i / (m - 1);
        F.push_back(static_cast<float>(f));
        A.push_back(static_cast<float>(std::exp(1.0 + 0.5 * std::cos(2 * kPi * f / kRate))));
    }
}

TEST(Cepdis, FitsOfKnownPoints) {
    struct Case {
        const char* name;
        int p;
        std::vector<float> expected;  // empty: only finite
        double tolerance;
    };
    std::vector<float> F, A;
    cosine_points(200, kRate / 2, F, A);
    const std::vector<float> ones(200, 1.0f);

    Fit even = fit(F, A, ones, 2);
    EXPECT_TRUE(even.warnings.empty());
    const float expected[] = {1.0f, 0.5f, 0.0f};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(even.c[k], expected[k], 1e-3) << k;

    // Over half the band the penalty already moves c[1] measurably.
    std::vector<float> Fh, Ah;
    cosine_points(200, kRate / 4, Fh, Ah);
    Fit half = fit(Fh, Ah, ones, 2);
    EXPECT_GT(std::fabs(half.c[1] - 0.5f), 1e-3);
    EXPECT_LT(std::fabs(half.c[1] - 0.5f), 1e-2);

    // One point of amplitude 1: a zero right-hand side.
    Fit unit = fit({1000.0f}, {1.0f}, {1.0f}, 2);
    for (float v : unit.c) EXPECT_EQ(v, 0.0f);
    EXPECT_TRUE(unit.warnings.empty());

    // Fewer points than coefficients: the penalty keeps every later pivot positive.
    Fit few = fit({1000.0f}, {2.0f}, {1.0f}, 20);
    ASSERT_EQ(few.c.size(), 21u);
    for (float v : few.c) EXPECT_TRUE(std::isfinite(v));
    EXPECT_TRUE(few.warnings.empty());
    double sum = 0;
    for (int k = 0; k <= 20; ++k) sum += few.c[k] * std::cos(k * 2 * kPi * 1000.0 / kRate);
    EXPECT_NEAR(sum, std::log(2.0), 0.05);
}

TEST(Cepdis, PointsAtTheBandEdges) {
    // x = 1 at 0 Hz and -1 at sr / 2: ln A(0) = c0 + c1 + c2, ln A(pi) = c0 - c1 + c2.
    Fit edges = fit({0.0f, kRate / 2}, {std::exp(1.0f), std::exp(-1.0f)}, {1.0f, 1.0f}, 2);
    EXPECT_TRUE(edges.warnings.empty());
    EXPECT_NEAR(edges.c[0] + edges.c[1] + edges.c[2], 1.0, 0.01);
    EXPECT_NEAR(edges.c[0] - edges.c[1] + edges.c[2], -1.0, 0.01);
    // A point above sr / 2 folds like its mirror frequency.
    Fit below = fit({5000.0f, 9000.0f}, {3.0f, 0.5f}, {1.0f, 1.0f}, 4);
    Fit above = fit({5000.0f, kRate - 9000.0f}, {3.0f, 0.5f}, {1.0f, 1.0f}, 4);
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(below.c[k], above.c[k], 1e-4) << k;
}

TEST(Cepdis, OrdersBelowTwo) {
    // Order 0: the weighted mean of the log amplitudes.
    Fit zero = fit({100.0f, 3000.0f}, {std::exp(1.0f), std::exp(3.0f)}, {1.0f, 1.0f}, 0);
    ASSERT_EQ(zero.c.size(), 1u);
    EXPECT_NEAR(zero.c[0], 2.0, 1e-4);
    Fit one = fit({0.0f, kRate / 2}, {std::exp(2.0f), 1.0f}, {1.0f, 1.0f}, 1);
    ASSERT_EQ(one.c.size(), 2u);
    EXPECT_NEAR(one.c[0], 1.0, 0.01);
    EXPECT_NEAR(one.c[1], 1.0, 0.01);
    EXPECT_TRUE(one.warnings.empty());
}

TEST(Cepdis, FailingMatrixGivesZeroAndOneWarning) {
    struct Case {
        const char* name;
        std::vector<float> W;
    };
    const Case cases[] = {
        {"negative weight", {1.0f, -5.0f, 1.0f}},
        {"all weights zero", {0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fit r = fit({500.0f, 2000.0f, 7000.0f}, {2.0f, 3.0f, 0.5f}, c.W, 6);
        for (float v : r.c) EXPECT_EQ(v, 0.0f);
        EXPECT_EQ(r.warnings, kWarning);  // once, no line break added
    }
    // No point at all: the same.
    Fit none = fit({}, {}, {}, 3);
    for (float v : none.c) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(none.warnings, kWarning);
}

TEST(Cepdis, NormalMatrixMatchesDirectSums) {
    const int m = 37, n = 25;
    norvix::Vector<float> W(m), x(m);
    std::vector<double> w(m);
    for (int i = 0; i < m; ++i) {
        w[i] = 2 * kPi * (150.0 * (i + 1) + 7.3 * i * i) / kRate;
        x[i] = static_cast<float>(std::cos(w[i]));
        W[i] = 0.2f + 0.05f * (i % 7);
    }
    norvix::Matrix<float> M(n, n);
    cepdis_normal_matrix(W, x, M);
    double largest = 0;
    std::vector<double> direct(n * n);
    for (int j = 0; j < n; ++j)
        for (int l = 0; l < n; ++l) {
            double s = 0;
            for (int i = 0; i < m; ++i) s += W[i] * std::cos(j * w[i]) * std::cos(l * w[i]);
            direct[j * n + l] = s;
            largest = std::max(largest, std::fabs(s));
        }
    for (int j = 0; j < n; ++j)
        for (int l = 0; l < n; ++l) EXPECT_NEAR(M(j, l), direct[j * n + l], 1e-5 * largest) << j << "," << l;
}

TEST(Cepdis, CosineSumsAlwaysFormThree) {
    norvix::Vector<float> y(2), x(2), s(1);
    y[0] = 1.0f;
    y[1] = 2.0f;
    x[0] = 0.5f;
    x[1] = -1.0f;
    cepdis_cosine_sums(y, x, s);
    ASSERT_EQ(s.size(), 3);
    EXPECT_FLOAT_EQ(s[0], 3.0f);
    EXPECT_FLOAT_EQ(s[1], 0.5f - 2.0f);
    EXPECT_FLOAT_EQ(s[2], (2 * 0.25f - 1) + 2.0f * 1.0f);
}

TEST(Cepdis, EnvelopeOnTheBins) {
    const int a = 33, N = 2 * a - 2;
    std::vector<float> pairs(2 * a, 0.0f);
    pairs[2 * (a - 1)] = 7.0f;  // the Nyquist amplitude stays
    auto out = view(pairs, 2);
    norvix::Vector<float> c(3);
    c[0] = 1.0f;
    c[1] = 0.5f;
    c[2] = -0.25f;
    cepdis_cepstrum_to_envelope(c, out);
    for (int k = 0; k < a - 1; ++k) {
        const double w = 2 * kPi * k / N;
        EXPECT_NEAR(out[k], std::exp(1.0 + 0.5 * std::cos(w) - 0.25 * std::cos(2 * w)), 1e-4) << k;
    }
    EXPECT_EQ(out[a - 1], 7.0f);

    // Through the whole chain: one point of amplitude 1 gives 1.0 at bins 0 .. a - 2.
    std::vector<float> F{3000.0f}, A{1.0f};
    norvix::Vector<float> coefs(3);
    cepdis_envelope(view(F), view(A), out, kRate, coefs);
    for (int k = 0; k < a - 1; ++k) EXPECT_EQ(out[k], 1.0f) << k;
    EXPECT_EQ(out[a - 1], 7.0f);
}

}  // namespace

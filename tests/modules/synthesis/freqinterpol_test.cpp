// Half-bin interpolation of spectra: the Kaiser-windowed kernel, the interpolation against a
// transform of twice the length, the FIR routine's forms and errors, and the per-window
// autocorrelation tables of the shape-invariant processing.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "modules/synthesis/freqinterpol.h"
#include "synth_fixture.h"

namespace {

using Cplx = std::complex<float>;
using freqinterp::Conjugated;
using freqinterp::CplxSlice;
using freqinterp::CplxVector;
using synth_test::Synth;

// Centred spectrum (time origin at the window centre) of w zero-padded to n, bins 0 .. n/2 - 1.
CplxVector centredSpectrum(const std::vector<float>& w, int n) {
    CplxVector P(n / 2, Cplx(0, 0));
    float* packed = reinterpret_cast<float*>(P.data());
    std::copy(w.begin(), w.end(), packed);
    spekra::realfft(packed, packed, n, 1, nullptr);
    P[0].imag(0.0f);
    spekra::spectrumCenterShift(P.data(), P.data() + n / 2, P.data(), int(w.size()), n, 1);
    return P;
}

std::vector<float> hann(int L) {
    std::vector<float> w(L);
    generateWindow(kWindowHanning, L, w.data(), 0.0f, nullptr, nullptr, nullptr, nullptr);
    return w;
}

TEST(FreqInterpolation, KernelDesign) {
    Synth s;
    Module_Synthese& m = s.make();
    for (int N : {256, 1024, 4096}) {
        SCOPED_TRACE(N);
        norvix::Vector<float> b;
        float gain = 0.0f;
        m.designFreqInterpFilter(N, b, gain, 60.0f, 0.07f);
        ASSERT_EQ(b.size(), 28);  // M = 55: (M + 1) / 2 coefficients
        for (int k = 0; k < 28; ++k) EXPECT_EQ(b[k], b[27 - k]) << k;
        EXPECT_GT(b[13], 0.0f);
        for (int k = 0; k < 13; ++k) EXPECT_LT(std::fabs(b[k]), b[13]) << k;
        EXPECT_NEAR(gain, 1.0f, 2 * FLT_EPSILON);
    }
}

// A Hann window of 64 samples in a 256-point transform: the half bins must agree with the
// 512-point transform within -60 dB of the peak, wherever the filter has seen m/2 bins above.
TEST(FreqInterpolation, HalfBinsMatchTheLongerTransform) {
    const int N = 256, L = 64, p = N / 4;
    Synth s(N, {L});
    Module_Synthese& m = s.make();
    norvix::Vector<float> b;
    float gain = 0.0f;
    m.designFreqInterpFilter(N, b, gain, 60.0f, 0.07f);
    const int half = b.size() / 2;

    const std::vector<float> w = hann(L);
    CplxVector x = centredSpectrum(w, N);
    const CplxVector fine = centredSpectrum(w, 2 * N);
    CplxVector y;
    m.freqInterpolateByTwo(b, gain, x, y, p);
    ASSERT_EQ(y.size(), N);

    const float peak = std::abs(fine[0]);
    for (int k = 0; k + half <= p; ++k) {
        EXPECT_LT(std::abs(y[2 * k + 1] - fine[2 * k + 1]), peak * 1e-3f) << "half bin " << k;
        EXPECT_EQ(y[2 * k], x[k]) << "bin " << k;  // gain within 2 FLT_EPSILON of 1
    }
    // Above p the given bins are copied and the odd positions past the flush stay 0.
    for (int k = p + 1; k < N / 2; ++k) EXPECT_EQ(y[2 * k], x[k]);
    for (int j = 2 * (p + 1) + 1 + 2 * b.size(); j < N; j += 2) EXPECT_EQ(y[j], Cplx(0, 0)) << j;

    // In place gives the same values.
    CplxVector same(x, norvix::deepCopy);
    m.freqInterpolateByTwo(b, gain, same, same, p);
    ASSERT_EQ(same.size(), y.size());
    for (int j = 0; j < y.size(); ++j) EXPECT_EQ(same[j], y[j]) << j;
}

TEST(FreqInterpolation, GainAppliesToTheGivenBinsOnly) {
    Synth s(256, {64});
    Module_Synthese& m = s.make();
    norvix::Vector<float> b;
    float gain = 0.0f;
    m.designFreqInterpFilter(256, b, gain, 60.0f, 0.07f);
    const CplxVector x = centredSpectrum(hann(64), 256);
    const struct {
        float g;
        bool scaled;
    } cases[] = {{1.0f, false}, {1.0f + FLT_EPSILON, false}, {1.0f + 4 * FLT_EPSILON, true}, {0.5f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.g);
        CplxVector y;
        m.freqInterpolateByTwo(b, c.g, x, y, 20);
        for (int k = 0; k <= 20; ++k) EXPECT_EQ(y[2 * k], c.scaled ? x[k] * c.g : x[k]) << k;
        EXPECT_EQ(y[42], x[21]);
    }
}

// A spectrum shorter than the mirror warm-up reads: missing bins count as zero, which gives the
// values of the same spectrum padded with zeros.
TEST(FreqInterpolation, ShortSpectrumReadsMissingBinsAsZero) {
    Synth s(256, {64});
    Module_Synthese& m = s.make();
    norvix::Vector<float> b;
    float gain = 0.0f;
    m.designFreqInterpFilter(256, b, gain, 60.0f, 0.07f);
    const int n = 10;
    CplxVector x(n, Cplx(0, 0)), padded(b.size() + 3, Cplx(0, 0));
    for (int k = 0; k < n; ++k) x[k] = padded[k] = Cplx(std::cos(0.3f * k), std::sin(0.7f * k));
    CplxVector y, yPadded;
    m.freqInterpolateByTwo(b, gain, x, y, n - 1);
    m.freqInterpolateByTwo(b, gain, padded, yPadded, n - 1);
    ASSERT_EQ(y.size(), 2 * n);
    for (int j = 0; j < 2 * n; ++j) EXPECT_EQ(y[j], yPadded[j]) << j;
}

TEST(FreqInterpolation, FilterForms) {
    const norvix::Vector<float> b{0.5f, 0.25f, 0.125f};
    CplxVector data(8, Cplx(0, 0));
    for (int k = 0; k < 8; ++k) data[k] = Cplx(float(k + 1), float(-k));
    auto expected = [&](const std::vector<Cplx>& in) {
        std::vector<Cplx> out(in.size());
        for (size_t n = 0; n < in.size(); ++n)
            for (size_t j = 0; j < 3 && j <= n; ++j) out[n] += b[int(j)] * in[n - j];
        return out;
    };
    // Strided input (every second value) into a dense output, then the conjugated form.
    {
        CplxVector z(2, Cplx(0, 0)), y(4, Cplx(0, 0));
        filter_vec(b, CplxSlice(data.data(), 7, 2), z, y);
        const auto want = expected({data[0], data[2], data[4], data[6]});
        for (int n = 0; n < 4; ++n) EXPECT_EQ(y[n], want[n]) << n;
        CplxVector zc(2, Cplx(0, 0)), yc(4, Cplx(0, 0));
        filter_vec(b, Conjugated{CplxSlice(data.data() + 6, 7, -2)}, zc, yc);
        const auto wantc = expected({std::conj(data[6]), std::conj(data[4]), std::conj(data[2]), std::conj(data[0])});
        for (int n = 0; n < 4; ++n) EXPECT_EQ(yc[n], wantc[n]) << n;
    }
    // The state carries over: two halves equal one pass; strided output.
    {
        CplxVector z(2, Cplx(0, 0)), out(16, Cplx(0, 0));
        filter_vec(b, CplxSlice(data.data(), 4, 1), z, CplxSlice(out.data(), 7, 2));
        filter_vec(b, CplxSlice(data.data() + 4, 4, 1), z, CplxSlice(out.data() + 8, 7, 2));
        const auto want = expected(std::vector<Cplx>(data.data(), data.data() + 8));
        for (int n = 0; n < 8; ++n) EXPECT_EQ(out[2 * n], want[n]) << n;
        for (int n = 0; n < 8; ++n) EXPECT_EQ(out[2 * n + 1], Cplx(0, 0)) << n;
    }
    // One coefficient: a plain scaling that leaves the state alone and sizes a dense output.
    {
        const norvix::Vector<float> one{2.0f};
        CplxVector z(3, Cplx(7, 7)), y(20, Cplx(0, 0));
        filter_vec(one, CplxSlice(data.data(), 8, 1), z, y);
        ASSERT_EQ(y.size(), 8);
        for (int n = 0; n < 8; ++n) EXPECT_EQ(y[n], 2.0f * data[n]);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(z[j], Cplx(7, 7));
        CplxVector out(8, Cplx(0, 0));
        filter_vec(one, data, z, CplxSlice(out.data(), 8, 1));
        for (int n = 0; n < 8; ++n) EXPECT_EQ(out[n], 2.0f * data[n]);
    }
}

TEST(FreqInterpolation, OutputTooShortThrows) {
    const norvix::Vector<float> b{0.5f, 0.25f};
    CplxVector data(8, Cplx(1, 0)), z(1, Cplx(0, 0)), y(3, Cplx(0, 0));
    testing::internal::CaptureStderr();
    std::string what;
    try {
        filter_vec(b, CplxSlice(data.data(), 8, 1), z, y);
    } catch (const norvix::error& e) {
        what = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "filter_vec:: input size 8 does not fit in output container of size 3 \n");
    EXPECT_NE(what.find("ERROR:: output vector size too small \n"), std::string::npos) << what;
}

// Circular autocorrelation of w zero-padded to N at lag t, normalised to 1 at lag 0.
double directAutocorrelation(const norvix::Vector<float>& w, int N, int t) {
    auto at = [&](int j) { return j < w.size() ? double(w[j]) : 0.0; };
    double r = 0, r0 = 0;
    for (int j = 0; j < N; ++j) {
        r += at(j) * at((j + t) % N);
        r0 += at(j) * at(j);
    }
    return r / r0;
}

TEST(ShapeWindowTables, LagLimitsAndNormalisation) {
    const int N = 1024;
    const struct {
        std::vector<int> sizes;
        int S;
    } cases[] = {{{256, 512}, 2}, {{512}, 4}, {{700, 1024}, 2}, {{300}, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "S " << c.S << " first window " << c.sizes[0]);
        Synth s(N, c.sizes);
        Module_Synthese& m = s.make();
        m.mShapeInv = c.S;
        m.initShapeWindowTables();
        const int count = int(c.sizes.size());
        ASSERT_EQ(int(m.mvShapeCorrWeight.size()), count);
        ASSERT_EQ(int(m.mvShapeCorrNorm2.size()), count);
        ASSERT_EQ(m.mvFreqInterpGain.size(), count);
        const int L = c.S * N;
        for (int i = 0; i < count; ++i) {
            const int C = c.sizes[i];
            SCOPED_TRACE(C);
            const int M1 = int(c.S * 0.85 * C), M2 = int(c.S * 0.3 * C);
            const auto& r1 = m.mvShapeCorrWeight[i];
            const auto& r2 = m.mvShapeCorrWeight2[i];
            const auto& inv1 = m.mvShapeCorrNorm[i];
            const auto& inv2 = m.mvShapeCorrNorm2[i];
            ASSERT_EQ(r1.size(), L);
            ASSERT_EQ(inv1.size(), L);
            ASSERT_EQ(r2.size(), 2 * L);
            ASSERT_EQ(inv2.size(), 2 * L);
            EXPECT_EQ(r1[0], 1.0f);
            EXPECT_EQ(r2[0], 1.0f);
            EXPECT_EQ(inv1[0], 1.0f);
            for (int t = 0; t < L; ++t) {
                const bool zeroedNorm = t >= M1 && t <= L - M1;
                const bool zeroedWeight = t >= M2 && t <= L - M2;
                if (zeroedNorm) {
                    EXPECT_EQ(inv1[t], 0.0f) << t;
                } else {
                    EXPECT_GT(inv1[t], 0.0f) << t;
                }
                if (zeroedWeight) {
                    EXPECT_EQ(r1[t], 0.0f) << t;
                }
            }
            for (int t = 0; t < 2 * L; ++t) {
                if (t >= M1 && t <= 2 * L - M1) {
                    EXPECT_EQ(inv2[t], 0.0f) << t;
                }
                if (t >= M2 && t <= 2 * L - M2) {
                    EXPECT_EQ(r2[t], 0.0f) << t;
                }
            }
            if (2 * M1 > L) {  // a long window: nothing of the inverse zeroed
                for (int t = 0; t < L; ++t) EXPECT_GT(inv1[t], 0.0f) << t;
            }
            const auto& w = s.window(i).window();
            for (int t = 0; t * c.S < M2; t += 7) EXPECT_NEAR(r1[t * c.S], directAutocorrelation(w, N, t), 1e-4) << t;
            // The fine table spans 2N samples: no wrap-around.
            for (int t = 0; t * c.S < M2; t += 7)
                EXPECT_NEAR(r2[t * c.S], directAutocorrelation(w, 2 * N, t), 2e-3) << t;
            ASSERT_EQ(m.mvFreqInterpKernel[i].size(), 28);
            for (int k = 0; k < 28; ++k) EXPECT_EQ(m.mvFreqInterpKernel[i][k], m.mvFreqInterpKernel[0][k]);
        }
    }
}

}  // namespace

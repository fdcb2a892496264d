// Per-frame envelope estimation of the FFT analysis (linear prediction and true envelope) on
// hand-built frames, and the true-envelope order per frame. 44.1 kHz, N = 2048.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <random>
#include <string>

#include "dsp/spekra_fft.h"
#include "dsp/true_envelope.h"
#include "modules/analysis/fft_method_fixture.h"
#include "norvix/norvix_error.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

namespace {

using fft_test::FftSetup;

constexpr int kN = 2048;
constexpr int kBins = kN / 2 + 1;
constexpr double kPi = 3.141592653589793;
// Log envelope value expected for empty frames, kept in single precision because expectEmpty
// compares it exactly.
const float kEmpty = std::log(100.0f * FLT_MIN);  // -82.73138

// Holds one Fft and one frame. The analysis settings are written before makeAndConnect so that the
// Fft is set up with them; the tests then adjust single members of the Fft directly.
struct EnvelopeSetup {
    // trueEnvelope: the true-envelope method (code 267) with the plain lifter, else LPC.
    explicit EnvelopeSetup(bool trueEnvelope, bool phase = true) : s({{"hanning", kN}}, kN) {
        AnalysisParams& a = s.g.mAnalysis[0];
        s.g.mProc.mTransFlag = true;
        a.mSpectrumRep = 0x200;
        a.mEnvP = phase;
        if (trueEnvelope) {
            a.mEnvTE = true;
            a.mEnvMethod = 267;
            a.mEnvMo = 0;
        }
        fft = &s.makeAndConnect();
        frame.mHeader.mExt.mWinLength = kN;
        frame.mHeader.mSampleRate = fft_test::kRate;
    }
    // Works in place: mEnv goes in as 1025 linear amplitudes for the true envelope, or as 2048
    // signal samples for linear prediction, and comes out as 1025 natural-log values. Another run
    // therefore needs env() filled again.
    void run() { fft->calcEnvelope(frame, frame.mEnv, frame.mEnvPha); }
    norvix::Vector<float>& env() { return frame.mEnv.mvPart; }
    norvix::Vector<float>& phase() { return frame.mEnvPha.mvPart; }
    void setOrder(const char* text) { fft->mLpcOrder.initParam(text, s.g.mHostUserData, 0, 30.0f); }

    FftSetup s;
    Fft* fft;
    AnaFrame frame{kN + 2, 0x200};
};

// An amplitude spectrum with a few formant-like bumps.
norvix::Vector<float> bumpySpectrum() {
    norvix::Vector<float> a(kBins);
    for (int k = 0; k < kBins; ++k) {
        const double f = k * fft_test::kRate / kN;
        // Bins are 21.5 Hz apart, so the bumps peak near bins 34 and 113. The offset 0.01 keeps
        // the logarithm finite where the ripple is zero, as at bin 0.
        a[k] = float(0.01 + std::exp(-std::pow((f - 730) / 150, 2)) + 0.5 * std::exp(-std::pow((f - 2440) / 300, 2)) +
                     0.3 * std::fabs(std::sin(k * 0.37)));
    }
    return a;
}

void expectEmpty(EnvelopeSetup& e, bool phase) {
    ASSERT_EQ(e.env().size(), kBins);
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(e.env()[k], kEmpty) << k;
    if (phase) {
        ASSERT_EQ(e.phase().size(), kBins);
        for (int k = 0; k < kBins; ++k) ASSERT_EQ(e.phase()[k], 0.0f) << k;
    }
}

TEST(CalcEnvelope, EmptyFramesGetTheFloor) {
    struct Case {
        const char* name;
        bool trueEnvelope;
        bool zeroFlag;
        float amplitude;
    };
    const Case cases[] = {
        {"true envelope, silent frame", true, true, 0.5f},
        {"true envelope, amplitudes at the floor", true, false, 100.0f * FLT_MIN},
        {"true envelope, amplitudes zero", true, false, 0.0f},
        {"linear prediction, zero signal", false, false, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvelopeSetup e(c.trueEnvelope);
        // The first case pairs the flag with amplitudes of 0.5, so the flag by itself must be
        // enough; the others get there through their values.
        e.frame.mZeroFrame = c.zeroFlag;
        e.env().resize(c.trueEnvelope ? kBins : kN);
        e.env() = c.amplitude;
        // A wrong length and a nonzero value, so the check afterwards shows that the phase is both
        // resized and cleared.
        e.phase().resize(7);
        e.phase() = 3.0f;
        e.run();
        expectEmpty(e, true);
        if (c.trueEnvelope) {
            EXPECT_TRUE(e.fft->mTrueEnv->mvCepstrum.empty());  // not estimated
        }
    }
}

TEST(CalcEnvelope, TrueEnvelopeOrderAndBand) {
    struct Case {
        const char* name;
        bool automatic;
        int base;
        double f0;
        double vuf;
        int order;
        double band;
    };
    // The automatic order is rate / (2 F0), here 44100 / 200 = 220.5 giving 220, and replaces the
    // base if it is higher. An F0 of 0 is an unvoiced frame and keeps the base. The band is the
    // voicing limit over Nyquist, 5512.5 / 22050 = 0.25; a limit of -1 or NaN gives the full band,
    // 1.
    const Case cases[] = {
        {"fixed order", false, 30, -1.0, -1.0, 30, 1.0},
        {"automatic from 100 Hz", true, 30, 100.0, 5512.5, 220, 0.25},
        {"automatic never lowers the base", true, 300, 100.0, -1.0, 300, 1.0},
        {"unvoiced frame keeps the base", true, 30, 0.0, 1000.0, 30, 2000.0 / 44100.0},
        {"unknown F0 without automatic order", false, 40, -1.0, std::nan(""), 40, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvelopeSetup e(true);
        e.fft->mAutoOrder = c.automatic;
        e.fft->mTEnvOrder = c.base;
        e.frame.mHeader.mExt.mF0 = c.f0;
        e.frame.mHeader.mExt.mVUFreq = c.vuf;
        e.env() = bumpySpectrum();
        e.run();
        const TrueEnvelope& te = *e.fft->mTrueEnv;
        EXPECT_EQ(te.mOrder, c.order);
        EXPECT_DOUBLE_EQ(te.mBandLimit, c.band);
        EXPECT_EQ(te.mMaxSize, kN);
        ASSERT_EQ(e.env().size(), kBins);
        ASSERT_EQ(e.phase().size(), kBins);
        EXPECT_EQ(e.phase()[kBins - 1], 0.0f);
        // The envelope rests on the spectrum's peaks: never far below the log amplitudes.
        const norvix::Vector<float> a = bumpySpectrum();
        // Up to 50 of the 1025 bins may lie more than 0.5 in natural log, about 4.3 dB, under the
        // spectrum.
        int below = 0;
        for (int k = 0; k < kBins; ++k) below += e.env()[k] < std::log(a[k]) - 0.5;
        EXPECT_LT(below, kBins / 20);
        EXPECT_EQ(e.frame.mHeader.mExt.mInfo, 0);  // no cepstrum output
    }
}

TEST(CalcEnvelope, AutomaticOrderNeedsAnF0) {
    EnvelopeSetup e(true);
    e.fft->mAutoOrder = true;
    // -1 is an unknown F0, unlike 0, which is an unvoiced frame and raises no error.
    e.frame.mHeader.mExt.mF0 = -1.0;
    e.env() = bumpySpectrum();
    try {
        e.run();
        ADD_FAILURE() << "no error";
    } catch (const krv::ParameterError& error) {
        EXPECT_STREQ(error.what(),
                     "Korvane::Parameter Error::calcEnvelope:: parameter error:: automatic envelope order selection "
                     "can only be used if -F0 is known, you should specify a F0 bpf on the command line.");
        EXPECT_EQ(error.exitValue(), -1);
    }
}

TEST(CalcEnvelope, CepstrumOutputForTheTrueEnvelopeAnalysis) {
    EnvelopeSetup e(true);
    // With this flag the estimator's cepstrum also goes into the frame's header and mInfo becomes
    // 3 instead of 0.
    e.fft->mTEnvOutput = true;
    e.env() = bumpySpectrum();
    e.run();
    EXPECT_EQ(e.frame.mHeader.mExt.mInfo, 3);
    ASSERT_EQ(e.frame.mHeader.mExt.mSpecInfo.size(), e.fft->mTrueEnv->mvCepstrum.size());
    EXPECT_EQ(e.frame.mHeader.mExt.mSpecInfo[0], e.fft->mTrueEnv->mvCepstrum[0]);
}

TEST(CalcEnvelope, PlanIsGivenBackWhenTheEstimationThrows) {
    EnvelopeSetup e(true);
    ASSERT_NE(e.fft->mPlanHandle, nullptr);
    bool threw = false;
    // The transform length used by the estimation is not assumed here: the powers of two from 64
    // to 4096 are made to fail in turn until one throws. The plan must be given back after runs
    // that succeed as well.
    for (int n = 64; n <= 4096 && !threw; n *= 2) {
        spekra::testing::failTransforms(false, n);
        e.env() = bumpySpectrum();
        try {
            e.run();
        } catch (const norvix::error&) {
            threw = true;
        }
        EXPECT_EQ(e.fft->mPlanHandle->plan, nullptr) << n;
        EXPECT_EQ(e.fft->mPlanHandle->precision, spekra::PlanHandle::kNothing) << n;
    }
    // The failure switch outlives this test, so it is turned off again before later tests use
    // transforms.
    spekra::testing::failTransforms(false, 0);
    EXPECT_TRUE(threw);
}

TEST(CalcEnvelope, LinearPredictionOrders) {
    std::mt19937 rng(5);
    std::normal_distribution<double> noise;
    norvix::Vector<float> signal(kN);
    double meanSquare = 0;
    for (int j = 0; j < kN; ++j) {
        signal[j] = float(0.1 * noise(rng));
        meanSquare += double(signal[j]) * signal[j];
    }
    meanSquare /= kN;
    struct Case {
        const char* order;
        int coefficients;
    };
    // There is one coefficient more than the order. Orders are held between 0 and 2047 and
    // fractions dropped: 5000 gives 2048 coefficients, -2 gives 1, and 12.9 counts as 12 and gives
    // 13.
    const Case cases[] = {{"0", 1}, {"5000", kN}, {"-2", 1}, {"12.9", 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        EnvelopeSetup e(false);
        e.setOrder(c.order);
        e.env() = signal;
        e.run();
        EXPECT_EQ(e.fft->mLpcCoefs.size(), c.coefficients);
        ASSERT_EQ(e.env().size(), kBins);
        ASSERT_EQ(e.phase().size(), kBins);
        EXPECT_EQ(e.phase()[kBins - 1], 0.0f);
        if (c.coefficients == 1) {
            // At order 0 the model is a flat spectrum with the signal's energy: kN times the mean
            // square is the sum of squares, and half its logarithm is the log amplitude.
            const float flat = float(0.5 * std::log(kN * meanSquare));
            for (int k = 0; k < kBins; ++k) ASSERT_NEAR(e.env()[k], flat, 1e-4) << k;
        }
    }
}

// AR(10) of five resonances: A(z) = prod (1 - 2 r cos(w) z^-1 + r^2 z^-2). Moderate radii: the
// response of the estimated A is taken in single precision by the method.
std::vector<double> arCoefficients() {
    const double poles[5][2] = {{0.8, 730}, {0.75, 1800}, {0.75, 3500}, {0.7, 6000}, {0.6, 10000}};
    std::vector<double> a = {1.0};
    // Convolving with a second-order section adds two coefficients per pole pair, so the five
    // pairs yield 11, with a[0] = 1.
    for (const auto& pole : poles) {
        const double w = 2 * kPi * pole[1] / fft_test::kRate;
        const double section[3] = {1.0, -2 * pole[0] * std::cos(w), pole[0] * pole[0]};
        std::vector<double> product(a.size() + 2, 0.0);
        for (size_t i = 0; i < a.size(); ++i)
            for (int j = 0; j < 3; ++j) product[i + j] += a[i] * section[j];
        a = product;
    }
    return a;
}

struct Deviation {
    double rms;
    double worst;
};

// The order-10 LPC envelope of the excitation filtered by 1 / A and Hann-windowed, against the
// log response of 1 / A in dB after removing the mean difference (the gain), below 0.9 Nyquist.
Deviation lpcDeviation(const std::vector<double>& excitation) {
    const std::vector<double> a = arCoefficients();
    std::vector<double> x(excitation.size(), 0.0);
    for (size_t t = 0; t < x.size(); ++t) {
        // Recursion for 1 / A: the excitation less the weighted past outputs, where outputs before
        // the start count as zero.
        double v = excitation[t];
        for (int i = 1; i <= 10; ++i)
            if (t >= size_t(i)) v -= a[i] * x[t - i];
        x[t] = v;
    }
    EnvelopeSetup e(false, false);
    e.setOrder("10");
    // Keeps the last 2048 samples, so the noise input loses its first 1000 with the filter's
    // start-up. The excitation needs at least kN samples, or this unsigned difference wraps.
    const size_t skip = x.size() - kN;
    norvix::Vector<float> frame(kN);
    for (int j = 0; j < kN; ++j) frame[j] = float(x[skip + j] * (0.5 - 0.5 * std::cos(2 * kPi * j / (kN - 1))));
    e.env() = frame;
    e.run();

    const int top = int(0.9 * kN / 2);
    std::vector<double> diff(top);
    double mean = 0;
    for (int k = 0; k < top; ++k) {
        std::complex<double> A = 0;
        for (int i = 0; i <= 10; ++i) A += a[i] * std::polar(1.0, -2 * kPi * i * k / kN);
        // The envelope is log|1 / A| plus a gain, so adding log|A| leaves gain and error; 20 / ln
        // 10 = 8.69 converts natural log to dB.
        diff[k] = 20 / std::log(10.0) * (e.env()[k] + std::log(std::abs(A)));
        mean += diff[k] / top;
    }
    Deviation d{0, 0};
    for (double v : diff) {
        d.rms += (v - mean) * (v - mean) / top;
        d.worst = std::max(d.worst, std::fabs(v - mean));
    }
    d.rms = std::sqrt(d.rms);
    return d;
}

TEST(CalcEnvelope, LinearPredictionFollowsTheGeneratingFilter) {
    // One pulse at the window centre: the windowed response carries the filter's autocorrelation,
    // so the estimate is close to exact.
    std::vector<double> pulse(kN, 0.0);
    // The Hann window is almost 1 here, and with radii up to 0.8 the response fades quickly (0.8
    // to the power 50 is about 1e-5), so the window barely alters it.
    pulse[kN / 2] = 1.0;
    const Deviation exact = lpcDeviation(pulse);
    EXPECT_LT(exact.rms, 0.2);
    EXPECT_LT(exact.worst, 0.5);

    // White noise: one realisation of 2048 samples scatters by about 0.5 to 0.8 dB RMS and up to
    // nearly 3 dB at single bins, whatever the seed.
    std::mt19937 rng(11);
    std::normal_distribution<double> noise;
    std::vector<double> white(kN + 1000);
    for (double& v : white) v = noise(rng);
    const Deviation random = lpcDeviation(white);
    EXPECT_LT(random.rms, 1.0);
    EXPECT_LT(random.worst, 3.0);
}

TEST(CalcEnvelope, ComplexLayoutIsFatal) {
    EnvelopeSetup e(false);
    e.fft->mRepresentation = 0x100;
    e.env() = bumpySpectrum();
    const std::string text = fft_test::fatal_text([&] { e.run(); });
    EXPECT_NE(text.find(lang_getmessage("analyse-fft:no_complexspectralpreserve")), std::string::npos) << text;
}

TEST(TEnvOrder, FixedAndControlledOrders) {
    struct Case {
        const char* name;
        const char* control;  // null: none
        bool f0max;
        int fixed;
        int expected;
    };
    // With f0max the control is an F0 and the order is rate / (2 F0): 100 Hz gives 220.5 and so
    // 220, 10 Hz would give 2205 and stops at kN / 2 - 1 = 1023, 30000 Hz gives 1. Without f0max
    // the control is the order itself, rounded and held between 0 and 1023.
    const Case cases[] = {
        {"no control", nullptr, false, 30, 30},
        {"f0max 100 Hz, tie to even", "100", true, 30, 220},
        {"f0max 10 Hz, raised to the lowest F0", "10", true, 30, 1023},
        {"f0max above Nyquist", "30000", true, 30, 1},
        {"order 2000", "2000", false, 30, 1023},
        {"order -3", "-3", false, 30, 0},
        {"order 12.5, tie to even", "12.5", false, 30, 12},
        {"order 13.5, tie to even", "13.5", false, 30, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvelopeSetup e(true);
        e.fft->mTEnvOrder = c.fixed;
        if (c.control) e.fft->mOrderControl.initParamStrict(c.control, e.s.g.mHostUserData, 0, 0.0f);
        e.fft->mOrderControlIsF0 = c.f0max;
        EXPECT_EQ(e.fft->getTEnvOrder(e.frame), c.expected);
    }
}

TEST(TEnvOrder, NotANumberF0IsTheLowestF0) {
    EnvelopeSetup e(true);
    e.s.g.mHostUserData.resize(1);
    // The control reads slot 0 of the host data, so the slot is created first and can be set to
    // NaN after parsing. The result equals that of the too low 10 Hz above.
    e.fft->mOrderControl.initParamStrict("@0@", e.s.g.mHostUserData, 0, 0.0f);
    e.s.g.mHostUserData[0] = std::nan("");
    e.fft->mOrderControlIsF0 = true;
    EXPECT_EQ(e.fft->getTEnvOrder(e.frame), 1023);
}

}  // namespace

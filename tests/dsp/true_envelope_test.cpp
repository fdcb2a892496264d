/*
 * Checks the true-envelope estimator from its size planning to its finished output, against closed
 * formulas, direct double-precision sums or a second estimator. Frame tests build an Estimator,
 * which sets window, options and window size before the first frame, then call getTrueEnv and read
 * the output along with public members such as the cepstrum, the phase view and the iteration
 * count. Single steps (transform, clipping, axis warping, end blending) are called directly, with
 * the members they read filled in by hand. Transform failures are injected through a switch
 * outside the estimator, which has to be turned off again before the next frame.
 */
#include "dsp/true_envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "dsp/spekra_fft.h"
#include "harmonic_spectrum.h"
#include "norvix/norvix_error.h"
#include "runtime/krverror.h"

namespace {

using norvix::Vector;

// This is ln(10) / 20. The log spectra are natural logarithms of amplitudes while thresholds are
// passed in dB, so a 2 dB threshold is compared with residuals as about 0.230.
constexpr double kNeperPerDb = 0.11512925464970224;

Vector<float> toVector(const std::vector<float>& values) {
    Vector<float> v(int(values.size()));
    for (int i = 0; i < v.size(); ++i) v[i] = values[i];
    return v;
}

std::vector<float> toStd(const Vector<float>& v) { return std::vector<float>(v.begin(), v.end()); }

// The message of a norvix error thrown by `body`, or "" when nothing was thrown.
template <class F>
std::string norvixMessage(F body) {
    // Only norvix::error is turned into text. Any other exception leaves the helper and fails the
    // calling test.
    try {
        body();
    } catch (const norvix::error& e) {
        return e.what();
    }
    return "";
}

// An estimator set up as the FFT analysis sets it: log input, a window of `maxSize` samples.
struct Estimator {
    TrueEnvelope te;
    explicit Estimator(int flags, int maxSize = 1024) {
        te.setCepWindow(flags);
        // The window bits are masked out here because setCepWindow has already settled them. With
        // 0x5 it keeps 0x1 and drops 0x4, and adding the raw flags would bring 0x4 back.
        te.mFlags |= flags & ~(TrueEnvelope::kHamming | TrueEnvelope::kNuttall);
        te.mMaxSize = maxSize;
    }
};

// A linear interpolation of v at a fractional position.
double at(const Vector<float>& v, double position) {
    // The clamp lets the last position use the final pair of values with a fraction of 1 instead
    // of reading past the end. The vector needs at least two elements and the position must not be
    // negative.
    const int i = std::min(int(position), v.size() - 2);
    const double f = position - i;
    return (1 - f) * v[i] + f * v[i + 1];
}

TEST(TrueEnvelope, Defaults) {
    TrueEnvelope te;
    EXPECT_EQ(te.mLifterType, 0);
    EXPECT_EQ(te.mOrderFactor, 1.0);
    EXPECT_EQ(te.mFlags, 0);
    // The value -1 differs from any flag set used here, so a new estimator never looks as if its
    // tables were already prepared for flags 0.
    EXPECT_EQ(te.mFlagsUsed, -1);
    EXPECT_EQ(te.mPresmoothFactor, 2);
    EXPECT_EQ(te.mMaxIter, 200);
    EXPECT_EQ(te.mBandLimit, 1.0);
    EXPECT_EQ(te.mLastOrderCorrection, 1.0);
    EXPECT_DOUBLE_EQ(te.mMsPerSample, 1000.0 / 44100.0);
    EXPECT_DOUBLE_EQ(te.mMsPerSampleRef, 1000.0 / 44100.0);
    EXPECT_TRUE(te.mvRotation.empty());
    EXPECT_EQ(te.mPhaseView.size(), 0);
}

// Bit 0x1 selects lifter type 3 with order factor 1.2, and bit 0x4 selects type 16 with 1.8. When
// both are set, 0x4 is cleared while unrelated bits survive, as in 0xA05, which is stored as
// 0xA01.
TEST(TrueEnvelope, CepstralWindowChoice) {
    const struct {
        int bits, type;
        double factor;
        int stored;
    } cases[] = {
        {0x1 | 0x4, 3, 1.2, 0x1},  // hamming wins
        {0x4, 16, 1.8, 0x4},
        {0x1, 3, 1.2, 0x1},
        {0x0, 0, 1.0, 0x0},
        {0x201, 3, 1.2, 0x201},
        {0x20A, 0, 1.0, 0x20A},
        {0xA05, 3, 1.2, 0xA01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        TrueEnvelope te;
        EXPECT_EQ(te.setCepWindow(c.bits), c.stored);
        EXPECT_EQ(te.mFlags, c.stored);
        EXPECT_EQ(te.mLifterType, c.type);
        EXPECT_EQ(te.mOrderFactor, c.factor);
    }
}

TEST(TrueEnvelope, SizesWithoutLifterOrOptions) {
    TrueEnvelope te;
    te.mMaxSize = 2048;
    EXPECT_EQ(te.setSize(30, 2048), 0);
    EXPECT_EQ(te.mCepFftSize, 1024);
    EXPECT_EQ(te.mOrder, 30);
    EXPECT_EQ(te.mInputSize, 2048);
    EXPECT_EQ(te.mWorkFftSize, 256);
    // The table has M / 2 + 1 = 129 entries for the work size M = 256. They are unit phasors
    // spaced by the finer angle of the 1024-point cepstral grid, as the loop at the end checks.
    EXPECT_EQ(te.mvExpTable.size(), 129);
    EXPECT_EQ(te.mvSynth.size(), 1024);
    EXPECT_TRUE(te.mvLifter.empty());
    ASSERT_EQ(te.mvBinMap.size(), 513);
    // The cepstral grid has 1024 points against 2048 for the input, so one grid step is two bins:
    // point 1 lies on bin 2 and point 512 on bin 1024.
    EXPECT_EQ(te.mvBinMap[1], 2.0f);
    EXPECT_EQ(te.mvBinMap[512], 1024.0f);
    ASSERT_EQ(te.mvHalfIndex.size(), 1025);
    EXPECT_EQ(te.mvHalfIndex[1024], 1024.0f);
    EXPECT_EQ(te.mFlagsUsed, 0);
    for (int k = 0; k <= 128; ++k) {
        const double a = 2 * M_PI * k / 1024;
        EXPECT_NEAR(te.mvExpTable[k].real(), std::cos(a), 1e-6);
        EXPECT_NEAR(te.mvExpTable[k].imag(), std::sin(a), 1e-6);
    }
}

// The column t is round((order - 1) x factor x correction + 1), where the correction q applies
// with option 0x2 only. Hamming 40 gives 47.8, so 48; with 0x2 it gives about 9.69, so 10. The
// column zoom is M / 2 + 1 where the work size M is smaller than the cepstral size c, and 0 where
// the two are equal.
TEST(TrueEnvelope, SizesForOrdersAndOptions) {
    const double q = TrueEnvelope().orderCorrection(2048);
    const struct {
        const char* name;
        int flags, order, t, c, M, zoom;
    } cases[] = {
        {"hamming 40", 0x1, 40, 48, 512, 512, 0},
        {"hamming 20", 0x1, 20, 24, 512, 256, 129},
        {"rectangular 30", 0x0, 30, 30, 512, 256, 129},
        {"rectangular 300", 0x0, 300, 300, 1024, 1024, 0},
        {"rectangular mellog 30", 0x2, 30, int(std::lround(29 * q + 1)), 512, 256, 129},
        {"hamming mellog 40", 0x3, 40, int(std::lround(39 * 1.2 * q + 1)), 512, 512, 0},
        {"nuttall 40", 0x4, 40, int(std::lround(39 * 1.8 + 1)), 512, 512, 0},
        {"hamming full size", 0x21, 20, 24, 512, 512, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrueEnvelope te;
        te.setCepWindow(c.flags);
        te.mMaxSize = 1024;
        te.setSize(c.order, 2048);
        EXPECT_EQ(te.mOrder, c.t);
        EXPECT_EQ(te.mCepFftSize, c.c);
        EXPECT_EQ(te.mWorkFftSize, c.M);
        EXPECT_EQ(te.mvExpTable.size(), c.zoom);
        // Bits 0x1 and 0x4 are the two window bits. Without either the lifter is rectangular and
        // no table is stored; with one it holds the lags 0 .. t, so t + 1 values.
        EXPECT_EQ(te.mvLifter.size(), c.flags & 0x5 ? c.t + 1 : 0);
        if (c.zoom) {
            // The last entry reaches the angle 2 pi x 128 / 512 = pi / 2 in the zoomed cases,
            // which shows that the spacing follows c and not M.
            const std::complex<float> last = te.mvExpTable[c.zoom - 1];
            EXPECT_NEAR(std::arg(last), 2 * M_PI * (c.zoom - 1) / c.c, 1e-6);
        }
    }
    EXPECT_NEAR(q, 0.185638, 1e-6);
}

TEST(TrueEnvelope, RepeatedSetSizeTouchesNothing) {
    TrueEnvelope te;
    te.setCepWindow(0x201);
    te.mMaxSize = 2048;
    te.setSize(30, 2048);
    ASSERT_EQ(te.mvLifter.size(), te.mOrder + 1);
    const float* lifter = te.mvLifter.data();
    te.mvLifter[1] = 42.0f;  // a rebuild would overwrite it
    te.mvExpTable.clear();   // and refill this
    // The same order, length and flags count as prepared, so the tampered tables above have to
    // survive. The call still returns the flags.
    EXPECT_EQ(te.setSize(30, 2048), 0x201);
    EXPECT_EQ(te.mvLifter.data(), lifter);
    EXPECT_EQ(te.mvLifter[1], 42.0f);
    EXPECT_TRUE(te.mvExpTable.empty());
    // Another order does rebuild.
    te.setSize(20, 2048);
    EXPECT_NE(te.mvLifter[1], 42.0f);
    EXPECT_FALSE(te.mvExpTable.empty());
}

TEST(TrueEnvelope, HammingLifterScalesTheOrder) {
    TrueEnvelope te;
    te.setCepWindow(0x1);
    te.mMaxSize = 2048;
    te.setSize(30, 2048);
    // round((30 - 1) x 1.2 + 1) = 36
    EXPECT_EQ(te.mOrder, 36);
    ASSERT_EQ(te.mvLifter.size(), 37);
    EXPECT_EQ(te.mvLifter[0], 1.0f);
    EXPECT_EQ(te.mLifterTypeUsed, 3);
    for (int j = 0; j <= 36; ++j) {
        // The lifter is the right half of a symmetric window of 2 x 36 + 1 points. At lag 0 the
        // cosine is -1 and the weight 0.54 + 0.46 = 1; at lag 36 it is 1 and the weight 0.08.
        const double x = 2 * M_PI * (36 + j) / 72.0;
        EXPECT_NEAR(te.mvLifter[j], (0.54 - 0.46 * std::cos(x)) / 1.0, 1e-6) << j;
    }
    EXPECT_NEAR(te.mvLifter[36], 0.08, 1e-6);
}

TEST(TrueEnvelope, NuttallLifterEndsAtZero) {
    TrueEnvelope te;
    te.setCepWindow(0x4);
    te.mMaxSize = 1024;
    te.setSize(40, 2048);
    ASSERT_EQ(te.mvLifter.size(), 72);  // t = round(39 x 1.8 + 1) = 71
    EXPECT_EQ(te.mvLifter[0], 1.0f);
    EXPECT_NEAR(te.mvLifter[71], 0.0f, 1e-6);
    // The decrease has to be strict at each lag, so a plateau or a ripple near the zero end fails
    // as well.
    for (int j = 1; j <= 71; ++j) EXPECT_LT(te.mvLifter[j], te.mvLifter[j - 1]) << j;
}

TEST(TrueEnvelope, OrderBelowOnePreparesSizesOnly) {
    TrueEnvelope te;
    te.setCepWindow(0x1);
    te.mMaxSize = 2048;
    te.setSize(0, 2048);
    EXPECT_EQ(te.mCepFftSize, 1024);
    EXPECT_EQ(te.mInputSize, 2048);
    EXPECT_TRUE(te.mvLifter.empty());
    EXPECT_TRUE(te.mvRotation.empty());
    EXPECT_TRUE(te.mvExpTable.empty());
    // The flags in use stay at -1 because no table was built. The sizes above are nevertheless
    // set.
    EXPECT_EQ(te.mFlagsUsed, -1);
}

TEST(TrueEnvelope, OrderBelowOneKeepsWhatAnEarlierOrderPrepared) {
    for (int order : {0, -5}) {
        SCOPED_TRACE(order);
        TrueEnvelope te;
        te.setCepWindow(0x1);
        te.mMaxSize = 1024;
        te.setSize(20, 2048);
        const std::vector<float> lifter = toStd(te.mvLifter);
        const int work = te.mWorkFftSize;
        const int zoom = te.mvExpTable.size();
        // An order below one after a valid one must neither clear nor rebuild: work size, lifter
        // and zoom table stay as order 20 left them.
        te.setSize(order, 2048);
        EXPECT_EQ(te.mWorkFftSize, work);
        EXPECT_EQ(toStd(te.mvLifter), lifter);
        EXPECT_EQ(te.mvExpTable.size(), zoom);
        EXPECT_EQ(te.mvRotation.size(), 1025);
    }
}

TEST(TrueEnvelope, OrderCorrectionAndTimeStep) {
    TrueEnvelope te;
    EXPECT_NEAR(te.orderCorrection(2048), 0.185638, 1e-6);
    te.mvAxis.resize(5);
    te.mvWarpMap.resize(5);
    // Setting the time step it already has keeps the cached axis. The vectors were resized by hand
    // only to make clearing visible.
    te.setMsPerSample(1000.0 / 44100.0);
    EXPECT_EQ(te.mvAxis.size(), 5);
    EXPECT_EQ(te.mvWarpMap.size(), 5);
    // A new time step empties both axis vectors, since they depend on the sampling rate, while the
    // reference step stays at 44100 Hz.
    te.setMsPerSample(1000.0 / 48000.0);
    EXPECT_TRUE(te.mvAxis.empty());
    EXPECT_TRUE(te.mvWarpMap.empty());
    EXPECT_DOUBLE_EQ(te.mMsPerSampleRef, 1000.0 / 44100.0);
    // The order correction takes part in the sizes with option 0x2.
    TrueEnvelope mel;
    mel.setCepWindow(0x2);
    mel.mMaxSize = 2048;
    mel.setSize(30, 2048);
    // The product is 29 x 0.185638 + 1 = 6.38, so the order used becomes 6.
    EXPECT_EQ(mel.mOrder, int(std::round(29 * mel.orderCorrection(2048) + 1)));
}

TEST(TrueEnvelope, RotationTableIsCosineAndSineAndNeverShrinks) {
    TrueEnvelope te;
    te.mMaxSize = 2048;
    te.setSize(30, 2048);
    ASSERT_EQ(te.mvRotation.size(), 1025);
    const double theta = double(3.1415927f) / 1024;
    // Entry 0 does not hold the trivial pair (1, 0) but the step of the trigonometric recurrence:
    // -2 sin^2(theta / 2), which equals cos(theta) - 1 without the cancellation, and sin(theta).
    // Code that indexes the table must treat k = 0 separately.
    EXPECT_NEAR(te.mvRotation[0].real(), -2 * std::pow(std::sin(theta / 2), 2), 1e-9);
    EXPECT_NEAR(te.mvRotation[0].imag(), std::sin(theta), 1e-9);
    for (int k = 1; k <= 1024; ++k) {
        EXPECT_NEAR(te.mvRotation[k].real(), std::cos(k * theta), 1e-6) << k;
        EXPECT_NEAR(te.mvRotation[k].imag(), std::sin(k * theta), 1e-6) << k;
    }
    // A shorter input needs fewer entries, yet the table keeps its 1025, so alternating between
    // lengths does not rebuild it.
    te.setSize(30, 512);
    EXPECT_EQ(te.mvRotation.size(), 1025);
}

// --- Input lengths and loading ---

TEST(TrueEnvelopeInput, LengthsThatAreNotAPowerOfTwoPlusOneAreRefused) {
    // The values 4 and 6 sit on either side of the valid length 5 = 2^2 + 1, and 1024 is one short
    // of 1025.
    for (int L : {1000, 1024, 4, 6}) {
        SCOPED_TRACE(L);
        Estimator e(0xA01);
        Vector<float> in(L, 0.5f), out(7, 9.0f);
        // The stale cepstrum shows the two halves of a refusal: the estimator's old result is
        // cleared while the caller's output keeps its size and contents.
        e.te.mvCepstrum.resize(3);
        EXPECT_EQ(norvixMessage([&] { e.te.getTrueEnv(in, out, 2.0, 20, nullptr); }),
                  "norvix error: getTrueEnv error:: input vector has to have length 2^N+1 !");
        EXPECT_EQ(toStd(out), std::vector<float>(7, 9.0f));
        EXPECT_TRUE(e.te.mvCepstrum.empty());
    }
}

TEST(TrueEnvelopeInput, ShortInputs) {
    Estimator e(0xA01);
    Vector<float> out(4, 9.0f);
    // An empty input is not an error: it returns order 0 and empties both the output and the
    // cepstrum. A single value, below, is copied through unchanged.
    EXPECT_EQ(e.te.getTrueEnv(Vector<float>(), out, 2.0, 20, nullptr), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(e.te.mvCepstrum.empty());

    Vector<float> one(1, -3.5f);
    EXPECT_EQ(e.te.getTrueEnv(one, out, 2.0, 20, nullptr), 0);
    EXPECT_EQ(toStd(out), std::vector<float>{-3.5f});
    EXPECT_TRUE(e.te.mvCepstrum.empty());
    EXPECT_EQ(e.te.mPhaseView.size(), 0);

    Vector<float> accepted(1025, 0.25f);
    // Order 20 with the hamming factor gives round(19 x 1.2 + 1) = 24. The return value is that
    // last lag, so the cepstrum holds 25 values including lag 0.
    EXPECT_EQ(e.te.getTrueEnv(accepted, out, 2.0, 20, nullptr), 24);
    EXPECT_EQ(out.size(), 1025);
    EXPECT_EQ(e.te.mvCepstrum.size(), 25);
}

// Zeros are filled on the logarithmic scale: between ln 1 = 0 and ln e^3 = 3 the two missing bins
// become 1 and 2. Zeros before the first or after the last value take the log of the nearest one.
// FLT_MIN itself still counts as a value when another bin is larger.
TEST(TrueEnvelopeInput, LinearInputLoadsAsLogarithms) {
    const struct {
        const char* name;
        std::vector<float> in;
        std::vector<float> logs;
    } cases[] = {
        {"gap between logarithms", {1.0f, 0.0f, 0.0f, float(std::exp(3.0)), 1.0f}, {0, 1, 2, 3, 0}},
        {"leading and trailing zeros", {0.0f, 2.0f, 0.0f, 0.0f, 0.0f}, std::vector<float>(5, float(std::log(2.0)))},
        {"no zeros", {1.0f, float(std::exp(1.0)), float(std::exp(-2.0)), 1.0f, float(std::exp(0.5))},
         {0, 1, -2, 0, 0.5f}},
        {"a value at FLT_MIN is a value", {FLT_MIN, 1.0f, 1.0f, 1.0f, 1.0f},
         {float(std::log(double(FLT_MIN))), 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The presmoothing keeps the grid as it stood before the first pass: on the nofast path the
        // loaded spectrum itself.
        TrueEnvelope te;
        // The flag for log input is left out, so getTrueEnv takes the logarithms itself. The
        // window size of 8 matches the five bins, 2 x (5 - 1).
        te.mFlags = TrueEnvelope::kNoFast | TrueEnvelope::kPresmooth;
        te.mMaxSize = 8;
        Vector<float> out;
        te.getTrueEnv(toVector(c.in), out, 2.0, 4, nullptr);
        ASSERT_EQ(te.mvSavedSpectrum.size(), 5);
        for (int i = 0; i < 5; ++i) EXPECT_NEAR(te.mvSavedSpectrum[i], c.logs[i], 2e-6) << i;
        EXPECT_EQ(out.size(), 5);
    }
}

TEST(TrueEnvelopeInput, SilentLinearFrame) {
    // All zeros, and at most FLT_MIN everywhere, are silence.
    const struct {
        int flags;
        float tiny;
    } cases[] = {{0x0, 0.0f}, {0x400, 0.0f}, {0x410, 0.0f}, {0x401, 0.0f}, {0x0, FLT_MIN}, {0x400, FLT_MIN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " " + std::to_string(c.tiny));
        Estimator e(c.flags);
        Vector<float> in(1025, 0.0f);
        // A single bin at FLT_MIN must not lift the frame out of silence.
        in[7] = c.tiny;
        Vector<float> out;
        const int t = e.te.getTrueEnv(in, out, 2.0, 20, nullptr);
        EXPECT_EQ(t, e.te.mOrder);
        EXPECT_EQ(toStd(out), std::vector<float>(1025, 1.0f));
        // A silent frame stores t zeros, one fewer than the t + 1 coefficients of an ordinary
        // frame, although the returned order is the same.
        EXPECT_EQ(toStd(e.te.mvCepstrum), std::vector<float>(t, 0.0f));
        if (c.flags & 0x400) {
            EXPECT_EQ(toStd(e.te.mvPhase), std::vector<float>(1025, 0.0f));
            EXPECT_EQ(e.te.mPhaseView.size(), 1025);
            // The view refers to the estimator's own phase vector, so it is valid only as long as
            // that vector is neither resized nor destroyed.
            EXPECT_EQ(e.te.mPhaseView.data(), e.te.mvPhase.data());
        } else {
            EXPECT_TRUE(e.te.mvPhase.empty());
            EXPECT_EQ(e.te.mPhaseView.size(), 0);
        }
    }
}

// --- The paths on known spectra ---

struct PathCase {
    const char* name;
    int flags;  // besides log input
    int order;
    bool full;  // the cepstral grid is the bin grid
};

// Order 430 is chosen for its size: round(429 x 1.2 + 1) = 516 lags do not fit the 513 points of a
// 1024-point cepstrum, so the size becomes 2048 and the cepstral grid coincides with the 1025
// bins.
const PathCase kPaths[] = {
    {"nofast", 0x11, 40, false},
    {"decimated", 0x1, 40, false},
    {"full", 0x1, 430, true},
};

// A constant has energy in lag 0 alone, so the first smoothing reproduces it and the residual is
// already below the threshold. Lag 0 must then hold the level 2 itself, which fixes the scaling of
// the cepstrum, and the phase is zero because it comes from the lags above 0.
TEST(TrueEnvelopePaths, FlatLogSpectrumTakesOneIteration) {
    for (const auto& p : kPaths) {
        for (int extra : {0x0, 0x200, 0x400}) {
            SCOPED_TRACE(std::string(p.name) + " " + std::to_string(extra));
            Estimator e(p.flags | extra | 0x800);
            Vector<float> in(1025, 2.0f), out;
            const int t = e.te.getTrueEnv(in, out, 1.0, p.order, nullptr);
            EXPECT_EQ(e.te.mCepFftSize == 2048, p.full);
            EXPECT_EQ(e.te.mIterations, 1);
            EXPECT_LE(e.te.mLastDiff, 1e-5);
            ASSERT_EQ(out.size(), 1025);
            for (int i = 0; i < 1025; ++i) ASSERT_NEAR(out[i], 2.0f, 1e-5) << i;
            ASSERT_EQ(e.te.mvCepstrum.size(), t + 1);
            EXPECT_NEAR(e.te.mvCepstrum[0], 2.0f, 1e-5);
            for (int k = 1; k <= t; ++k) ASSERT_NEAR(e.te.mvCepstrum[k], 0.0f, 1e-5) << k;
            if (extra & 0x400) {
                ASSERT_EQ(e.te.mPhaseView.size(), 1025);
                for (int i = 0; i < 1025; ++i) ASSERT_NEAR(e.te.mPhaseView[i], 0.0f, 1e-5) << i;
            }
        }
    }
}

struct Estimate {
    Vector<float> out;
    std::vector<float> residual;
    float lastDiff;
    int iterations;
    int blendWidth;
    int cepSize;
};

// The estimator lives only for this call, so what the tests read later is copied out of it. A
// limit of 1 iteration gives plain cepstral smoothing.
Estimate estimate(const krvtest::HarmonicSpectrum& h, int flags, int order, double thresholdDb, int maxIter = 200) {
    Estimator e(flags | 0x800);
    e.te.mMaxIter = maxIter;
    Estimate result;
    e.te.getTrueEnv(toVector(h.logAmplitude), result.out, thresholdDb, order, nullptr);
    result.residual = toStd(e.te.mvResidual);
    result.lastDiff = e.te.mLastDiff;
    result.iterations = e.te.mIterations;
    result.blendWidth = e.te.mBlendWidth;
    result.cepSize = e.te.mCepFftSize;
    return result;
}

TEST(TrueEnvelopePaths, HarmonicSpectrumConvergesAndRestsOnThePeaks) {
    const krvtest::HarmonicSpectrum h = krvtest::makeHarmonicSpectrum();
    // Full-size cepstra with the lin-log axis need the order factor of the nuttall lifter.
    const struct {
        const char* name;
        int flags, order;
        bool bins;  // the iteration grid is the bin axis
    } paths[] = {
        {"nofast", 0x11, 40, true},
        {"decimated", 0x1, 40, false},
        {"nofast high order", 0x11, 430, true},
        {"full", 0x1, 430, true},
    };
    for (const auto& p : paths) {
        for (int presmooth : {0, 0x200}) {
            for (int mellog : {0, 0x2}) {
                for (double thresholdDb : {0.5, 2.0, 3.0}) {
                    const std::string name = std::string(p.name) + (presmooth ? " presmooth" : "") +
                                             (mellog ? " mellog" : "") + " " + std::to_string(thresholdDb);
                    SCOPED_TRACE(name);
                    int flags = p.flags | presmooth | mellog;
                    int order = p.order;
                    // Option 0x2 multiplies the order by about 0.186, so hamming 430 would shrink
                    // to 97 lags and leave the full-size path. The nuttall factor with order 1600
                    // gives 1599 x 1.8 x 0.185638 + 1, about 535 lags, which again needs the
                    // 2048-point cepstrum.
                    if (mellog && p.order > 400) {
                        flags = (flags & ~0x1) | 0x4;
                        order = 1600;
                    }
                    const double thr = thresholdDb * kNeperPerDb;
                    const Estimate r = estimate(h, flags, order, thresholdDb);
                    // Reaching the limit of 200 iterations is an accepted end, so the stricter
                    // checks below run only for the cases that converged.
                    EXPECT_TRUE(r.lastDiff <= thr || r.iterations == 200) << r.lastDiff << " " << r.iterations;
                    if (!(p.flags & 0x10)) {
                        EXPECT_EQ(r.cepSize == 2048, p.order > 400);
                    }
                    const bool converged = r.lastDiff <= thr;
                    if (converged && !(p.flags & 0x10)) {
                        for (float v : r.residual) ASSERT_LE(v, thr);
                    }
                    if (converged && p.bins && !mellog) {
                        // Presmoothing replaces the spectrum near both ends by a blend with the
                        // first envelope, so peaks there need not be met. One extra bin beyond the
                        // blend width is left out on each side.
                        const int skip = presmooth ? r.blendWidth + 1 : 0;
                        for (int bin : h.peakBin) {
                            if (bin < skip || bin > 1024 - skip) continue;
                            EXPECT_LE(h.logAmplitude[bin] - r.out[bin], thr + 1e-4) << bin;
                        }
                    }
                }
            }
        }
    }
}

TEST(TrueEnvelopePaths, FastPathsAgreeWithTheNofastPathAtTheHarmonics) {
    // The fast paths cover the harmonics at least as the nofast path does, within the threshold.
    // They may lie higher: the control factor enlarges the increments, and the decimated grid
    // holds window maxima (4 bins here), which widen the sharp formant peaks, so that its envelope
    // bridges the valleys between formants higher, by up to about 0.6 nepers at order 40.
    const krvtest::HarmonicSpectrum h = krvtest::makeHarmonicSpectrum();
    const struct {
        const char* name;
        int fast, order;
        double above;
    } cases[] = {
        {"decimated", 0x1, 40, 0.6},
        {"decimated, control sqrt", 0x41, 40, 0.6},
        {"decimated, no control", 0x9, 40, 0.6},
        {"decimated, order f0", 0x1, 147, 0.6},
        {"full", 0x1, 430, 0.25},
    };
    for (const auto& c : cases) {
        for (int presmooth : {0, 0x200}) {
            for (double thresholdDb : {0.5, 2.0, 3.0}) {
                SCOPED_TRACE(std::string(c.name) + (presmooth ? " presmooth " : " ") + std::to_string(thresholdDb));
                const double thr = thresholdDb * kNeperPerDb;
                const Estimate fast = estimate(h, c.fast | presmooth, c.order, thresholdDb);
                // The comparison run keeps the window bit and the presmoothing but drops the
                // control bits 0x8 and 0x40, so the cases with different controls are measured
                // against the same kind of nofast run.
                const Estimate slow = estimate(h, (c.fast & 0x1) | 0x10 | presmooth, c.order, thresholdDb);
                ASSERT_LE(slow.lastDiff, thr);
                // Both extremes start at zero, so an envelope lying above the other everywhere
                // yields lowest = 0 and passes the lower bound.
                double lowest = 0.0, highest = 0.0, mean = 0.0;
                for (int bin : h.peakBin) {
                    const double difference = fast.out[bin] - slow.out[bin];
                    lowest = std::min(lowest, difference);
                    highest = std::max(highest, difference);
                    mean += std::fabs(difference) / h.peakBin.size();
                }
                EXPECT_GE(lowest, -(thr + 0.05));
                EXPECT_LE(highest, c.above);
                EXPECT_LE(mean, thr / 2 + 0.05);
            }
        }
    }
}

TEST(TrueEnvelopePaths, TrueEnvelopeFindsTheFilterWhereOneSmoothingFallsShort) {
    const krvtest::HarmonicSpectrum h = krvtest::makeHarmonicSpectrum();
    // Half the harmonic period in samples. The hamming factor extends it to 176 lags, still well
    // below the full period of about 294, where the cepstral peak of the harmonics lies, so the
    // lifter cannot follow single partials.
    const int order = int(h.sampleRate / (2 * h.f0));  // 147
    const double toDb = 20 / std::log(10.0);
    auto errors = [&](const Vector<float>& envelope, double& rms, double& belowPeaks) {
        double squares = 0.0, below = 0.0;
        // Above about 7 kHz the window's leakage from the strong low harmonics lies over the partials.
        const std::size_t count = std::size_t(6000.0 / h.f0);
        for (std::size_t k = 0; k < count; ++k) {
            const double error = (at(envelope, h.harmonicBin[k]) - h.trueLog[k]) * toDb;
            squares += error * error;
            // Positive when the envelope runs under the spectrum at the peak. It is a signed mean
            // and measures the shortfall, whereas the squared error above compares with the known
            // filter at the fractional harmonic position.
            below += (h.logAmplitude[h.peakBin[k]] - envelope[h.peakBin[k]]) * toDb;
        }
        rms = std::sqrt(squares / count);
        belowPeaks = below / count;
    };
    for (int flags : {0x201, 0x1, 0x211}) {
        SCOPED_TRACE(flags);
        const Estimate trueEnvelope = estimate(h, flags, order, 2.0);
        const Estimate smoothing = estimate(h, flags, order, 2.0, 1);
        double rmsTrue, belowTrue, rmsSmooth, belowSmooth;
        errors(trueEnvelope.out, rmsTrue, belowTrue);
        errors(smoothing.out, rmsSmooth, belowSmooth);
        EXPECT_LE(rmsTrue, 2.0);
        EXPECT_LT(rmsTrue, rmsSmooth);
        // Plain smoothing averages peaks with the valleys between them, so it has to lie clearly
        // below the peaks; otherwise the test spectrum would not separate the two methods.
        EXPECT_GT(belowSmooth, 2.0);
    }
}

// Direct evaluation of the cepstrum on the C-point grid, in double precision.
void evaluate(const Vector<float>& cepstrum, int C, std::vector<double>& envelope, std::vector<double>& phase) {
    // The cepstrum is stored one-sided. Lag 0 counts once and each later lag twice, for itself and
    // its mirror image; the negative sine sum of the same coefficients is the minimum phase that
    // belongs to the envelope.
    envelope.assign(C / 2 + 1, 0.0);
    phase.assign(C / 2 + 1, 0.0);
    for (int m = 0; m <= C / 2; ++m) {
        double e = cepstrum[0], p = 0.0;
        for (int k = 1; k < cepstrum.size(); ++k) {
            e += 2 * cepstrum[k] * std::cos(2 * M_PI * k * m / C);
            p -= 2 * cepstrum[k] * std::sin(2 * M_PI * k * m / C);
        }
        envelope[m] = e;
        phase[m] = p;
    }
}

TEST(TrueEnvelopeSynthesis, DecimatedOutputIsTheCepstrumOnTheCepstralGrid) {
    const krvtest::HarmonicSpectrum h = krvtest::makeHarmonicSpectrum();
    // Rectangular lifter, order 16: M = 128; the window size sets C.
    const struct {
        int maxSize, C;
    } cases[] = {{256, 128}, {512, 256}, {1024, 512}, {2048, 1024}};
    // The cepstral size is half the window size here, so the four cases run from no zoom (C = M =
    // 128) to an eightfold one (C = 1024).
    for (const auto& c : cases) {
        for (int flags : {0x800, 0xC00, 0xA00, 0xE00}) {
            SCOPED_TRACE(std::to_string(c.C) + " " + std::to_string(flags));
            Estimator e(flags, c.maxSize);
            Vector<float> out;
            e.te.getTrueEnv(toVector(h.logAmplitude), out, 2.0, 16, nullptr);
            ASSERT_EQ(e.te.mWorkFftSize, 128);
            ASSERT_EQ(e.te.mCepFftSize, c.C);
            std::vector<double> envelope, phase;
            evaluate(e.te.mvCepstrum, c.C, envelope, phase);
            const int step = 2048 / c.C;
            ASSERT_EQ(out.size(), 1025);
            for (int bin = 0; bin <= 1024; ++bin) {
                // The clamp keeps m + 1 inside the grid at the last bin. For C = 128 a step is 16
                // bins, so bin 1024 gives m = 63 instead of 64 and a fraction of (1024 - 1008) /
                // 16 = 1.
                const int m = std::min(bin / step, c.C / 2 - 1);
                const double f = double(bin - m * step) / step;
                const double expected = (1 - f) * envelope[m] + f * envelope[m + 1];
                ASSERT_NEAR(out[bin], expected, 1e-4) << bin;
                if (flags & 0x400) {
                    const double expectedPhase = (1 - f) * phase[m] + f * phase[m + 1];
                    ASSERT_NEAR(e.te.mPhaseView[bin], expectedPhase, 1e-4) << bin;
                }
            }
            if (flags & 0x400) {
                EXPECT_EQ(e.te.mPhaseView.size(), 1025);
                // The sine of pi times a whole lag is zero, so the phase has to vanish at the top
                // bin whatever the cepstrum holds.
                EXPECT_NEAR(e.te.mPhaseView[1024], 0.0, 1e-4);
            } else {
                EXPECT_TRUE(e.te.mvPhase.empty());
            }
        }
    }
}

TEST(TrueEnvelopeSynthesis, FullAndNofastOutputsAreTheCepstrumOnTheBins) {
    const krvtest::HarmonicSpectrum h = krvtest::makeHarmonicSpectrum();
    for (int flags : {0x801, 0xC01, 0x811, 0xC11}) {
        SCOPED_TRACE(flags);
        Estimator e(flags);
        Vector<float> out;
        e.te.getTrueEnv(toVector(h.logAmplitude), out, 2.0, 430, nullptr);
        // The 2048-point size makes grid points and bins the same, so the comparison below needs
        // no interpolation.
        ASSERT_EQ(e.te.mCepFftSize, 2048);
        std::vector<double> envelope, phase;
        evaluate(e.te.mvCepstrum, 2048, envelope, phase);
        for (int bin = 0; bin <= 1024; ++bin) {
            ASSERT_NEAR(out[bin], envelope[bin], 2e-4) << bin;
            if (flags & 0x400) {
                ASSERT_NEAR(e.te.mPhaseView[bin], phase[bin], 2e-4) << bin;
            }
        }
    }
}

// --- The cosine transform and the residual clipping ---

std::vector<double> referenceDct(const std::vector<double>& x) {
    const int n = int(x.size()) - 1;
    std::vector<double> X(n + 1);
    for (int k = 0; k <= n; ++k) {
        // This is the cosine transform with halved end points (DCT-I), without any scaling. The
        // factor of the last point is cos(pi k), which is just the sign given by the parity of k.
        double sum = (x[0] + (k % 2 ? -x[n] : x[n])) / 2;
        for (int j = 1; j < n; ++j) sum += x[j] * std::cos(M_PI * double(j) * k / n);
        X[k] = sum;
    }
    return X;
}

TEST(TrueEnvelopeDct, MatchesTheDefinitionAndInvertsItself) {
    TrueEnvelope te;
    te.mMaxSize = 4096;
    te.setSize(8, 4096);  // twiddles for transforms of up to 2049 points
    ASSERT_EQ(te.mvRotation.size(), 2049);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-3.0, 3.0);
    // The sizes run from two points (n = 1), where there is no inner sample, to 2049, the largest
    // the prepared table covers.
    for (int n = 1; n <= 2048; n *= 2) {
        SCOPED_TRACE(n);
        std::vector<double> x(n + 1);
        for (double& v : x) v = uniform(random);
        Vector<float> values(n + 1);
        for (int i = 0; i <= n; ++i) values[i] = float(x[i]);
        const std::vector<double> X = referenceDct(x);
        double scale = 0.0;
        for (double v : X) scale = std::max(scale, std::fabs(v));
        te.dct(values, 1, nullptr);
        for (int k = 0; k <= n; ++k) ASSERT_NEAR(values[k], X[k], 1e-4 * scale) << k;
        // Applying the plain sum twice would return n / 2 times the input, so direction -1 has to
        // include the factor 2 / n itself.
        te.dct(values, -1, nullptr);
        double size = 0.0;
        for (double v : x) size = std::max(size, std::fabs(v));
        // The tolerance grows with the number of transform stages. Using 2n keeps it above zero
        // for n = 1, where log2(2) = 1.
        for (int i = 0; i <= n; ++i) ASSERT_NEAR(values[i], x[i], 1e-5 * size * std::log2(2.0 * n)) << i;
    }
}

TEST(TrueEnvelopeDct, SmallTransformsOnAFreshEstimatorBuildTheirTwiddles) {
    // No setSize call comes first, so dct has to create the table it needs for five points.
    TrueEnvelope te;
    Vector<float> values{1.0f, 2.0f, -1.0f, 0.5f, 4.0f};
    const std::vector<double> X = referenceDct({1.0, 2.0, -1.0, 0.5, 4.0});
    te.dct(values, 1, nullptr);
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(values[k], X[k], 1e-5) << k;
}

TEST(TrueEnvelopeClip, ResidualAboveTheEnvelope) {
    const struct {
        const char* name;
        int flags;
        double bandLimit;
        std::vector<float> x, y, clipped;
        float largest;
    } cases[] = {
        {"whole band", 0x0, 1.0, {3, 1, 2}, {1, 2, 2}, {2, 0, 0}, 2.0f},
        {"band limit without its option", 0x0, 0.5, {3, 1, 5, 4}, {1, 2, 2, 2}, {2, 0, 3, 2}, 3.0f},
        {"half band", 0x100, 0.5, {3, 1, 5, 4}, {1, 2, 2, 2}, {2, 0, 0, 0}, 2.0f},
        {"tie rounds to even", 0x100, 0.625, {3, 1, 5, 4}, {1, 2, 2, 2}, {2, 0, 0, 0}, 2.0f},
        {"three quarters", 0x100, 0.75, {3, 1, 5, 4}, {1, 2, 2, 2}, {2, 0, 3, 0}, 3.0f},
        {"nothing above", 0x0, 1.0, {1, 1}, {2, 3}, {0, 0}, 0.0f},
        {"empty band", 0x100, 0.0, {3, 4}, {1, 1}, {0, 0}, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrueEnvelope te;
        te.mFlags = c.flags;
        te.mBandLimit = c.bandLimit;
        Vector<float> x = toVector(c.x);
        EXPECT_EQ(te.clipDiffMax(x, toVector(c.y)), c.largest);
        EXPECT_EQ(toStd(x), c.clipped);
    }
}

TEST(TrueEnvelopeClip, BandLimitKeepsTheUpperBandOutOfTheFit) {
    // A strong peak above the band limit does not hold the estimation up, and the envelope does not
    // climb onto it as it does without the option.
    const krvtest::HarmonicSpectrum h = krvtest::makeHarmonicSpectrum();
    std::vector<float> spectrum = h.logAmplitude;
    // The peak sits at bins 800 to 809, well above half of the 1025 bins, where the limit of 0.5
    // cuts.
    for (int k = 800; k < 810; ++k) spectrum[k] = 5.0f;
    const double thr = 2.0 * kNeperPerDb;
    for (int path : {0x0, 0x10}) {
        SCOPED_TRACE(path);
        Estimator limited(0x901 | path), whole(0x801 | path);
        limited.te.mBandLimit = 0.5;
        // The limit is set on both estimators, so the option bit 0x100 is the sole difference
        // between them.
        whole.te.mBandLimit = 0.5;
        Vector<float> a, b;
        limited.te.getTrueEnv(toVector(spectrum), a, 2.0, 40, nullptr);
        whole.te.getTrueEnv(toVector(spectrum), b, 2.0, 40, nullptr);
        EXPECT_LE(limited.te.mLastDiff, thr);
        EXPECT_LT(a[805], 5.0 - thr);
        EXPECT_GE(b[805], 5.0 - thr);
    }
}

TEST(TrueEnvelopeClip, DecimationAboveTheBandLimitTakesTheScaledMean) {
    // A flat log spectrum of 2: the grid holds 2 below the limit and 2 x 1.182689819799568 above;
    // the first smoothing shows both levels away from the step.
    const double scaled = 2.0 * 1.182689819799568;
    const struct {
        const char* name;
        int flags;
        double bandLimit, low, high;
    } cases[] = {
        {"half band", 0x900, 0.5, 2.0, scaled},
        {"quarter band", 0x900, 0.25, 2.0, scaled},
        {"option off", 0x800, 0.5, 2.0, 2.0},
        {"whole band", 0x900, 1.0, 2.0, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Estimator e(c.flags);
        e.te.mBandLimit = c.bandLimit;
        Vector<float> in(1025, 2.0f), out;
        e.te.getTrueEnv(in, out, 2.0, 40, nullptr);
        // Only a cepstral grid coarser than the bins is decimated, and the scaled mean belongs to
        // that decimation.
        ASSERT_LT(e.te.mCepFftSize, 2048);
        const int edge = int(1024 * c.bandLimit);
        EXPECT_NEAR(out[edge / 2], c.low, 0.02);
        // The probes lie midway inside the lower and the upper band, away from the smoothed step:
        // bins 256 and 769 for half a band. With the whole band the second index would be 1025,
        // past the end, so it is held at 1000.
        EXPECT_NEAR(out[std::min((edge + 1024) / 2 + 1, 1000)], c.high, 0.02);
    }
}

// --- The lin-log axis ---

TEST(TrueEnvelopeWarp, AxisAt44100) {
    TrueEnvelope te;
    te.setupAxes(1025);
    EXPECT_NEAR(te.mLastOrderCorrection, 0.18564, 1e-5);
    ASSERT_EQ(te.mvAxis.size(), 1025);
    ASSERT_EQ(te.mvWarpMap.size(), 1025);
    EXPECT_EQ(te.mvAxis[1024], 1024.0f);
    EXPECT_EQ(te.mvWarpMap[0], 0.0f);
    // The low end is a straight line with slope 1 / 0.18564: bin 46 (990.5 Hz) lands at 46 /
    // 0.18564 = 247.79. Bin 47 (1012 Hz) would reach 253.18 on that line but lies at 253.16, so
    // the logarithmic part starts between the two, near 1 kHz.
    EXPECT_NEAR(te.mvWarpMap[46], 247.79, 0.01);
    EXPECT_NEAR(te.mvWarpMap[47], 253.16, 0.01);
    EXPECT_EQ(te.mvWarpMap[1024], 1024.0f);
    // A strictly rising map is what makes the warping invertible.
    for (int k = 1; k < 1025; ++k) ASSERT_GT(te.mvWarpMap[k], te.mvWarpMap[k - 1]) << k;
}

TEST(TrueEnvelopeWarp, ResamplingBothWays) {
    const struct {
        double rate;
        int n;
        // At 2000 and 1000 Hz the whole band lies at or below 1 kHz, in the straight part of the
        // axis, so warping must return the values bit for bit.
        bool identity;
    } cases[] = {{44100, 1025, false}, {48000, 513, false}, {2000, 257, true}, {1000, 129, true}, {44100, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.n));
        TrueEnvelope te;
        te.setMsPerSample(1000.0 / c.rate);
        Vector<float> v(c.n);
        // A slowly varying curve, because interpolating there and back is not exact; a rougher one
        // would exceed the tolerance of 0.01 in the round trip.
        for (int k = 0; k < c.n; ++k) v[k] = float(std::sin(0.01 * k) - 0.001 * k);
        const std::vector<float> original = toStd(v);
        te.binsToWarpedInPlace(v);
        if (c.identity) {
            EXPECT_EQ(toStd(v), original);
        }
        EXPECT_EQ(v[0], original[0]);
        EXPECT_EQ(v[c.n - 1], original[c.n - 1]);
        te.warpedToBinsInPlace(v);
        EXPECT_EQ(v[0], original[0]);
        EXPECT_EQ(v[c.n - 1], original[c.n - 1]);
        if (c.identity) {
            EXPECT_EQ(toStd(v), original);
        }
        for (int k = 0; k < c.n; ++k) EXPECT_NEAR(v[k], original[k], 0.01) << k;

        // The other forms give the in-place result.
        Vector<float> warped(original.size()), viaCopy, viaView;
        for (int k = 0; k < c.n; ++k) warped[k] = original[k];
        te.warpedToBins(warped, viaCopy);
        // The values stand at the odd positions and 7.0 fills the even ones, so a form that
        // ignores the start or the step picks up sevens and fails.
        Vector<float> interleaved(2 * c.n, 7.0f);
        for (int k = 0; k < c.n; ++k) interleaved[2 * k + 1] = original[k];
        te.warpedExprToBins(norvix::VectorSlice<float>(interleaved.data() + 1, 2 * c.n - 1, 2), viaView);
        // This output already has its final length, while the two vectors above start empty and
        // have to be sized by the call.
        Vector<float> viaRef(c.n);
        te.warpedExprToBins(norvix::VectorSlice<float>(interleaved.data() + 1, 2 * c.n - 1, 2), viaRef.ref());
        // The in-place form comes last because it overwrites the vector that the copying form
        // reads as input.
        te.warpedToBinsInPlace(warped);
        EXPECT_EQ(toStd(viaCopy), toStd(warped));
        EXPECT_EQ(toStd(viaView), toStd(warped));
        EXPECT_EQ(toStd(viaRef), toStd(warped));
    }
}

TEST(TrueEnvelopeWarp, AxisIsCachedPerLengthAndRate) {
    TrueEnvelope te;
    te.setupAxes(1025);
    te.mvWarpMap[5] = -1.0f;  // a rebuild would restore it
    te.setupAxes(1025);
    // Setting the unchanged rate between two calls must not drop the axis, so the marked entry has
    // to survive.
    te.setMsPerSample(1000.0 / 44100.0);
    te.setupAxes(1025);
    EXPECT_EQ(te.mvWarpMap[5], -1.0f);
    te.setMsPerSample(1000.0 / 48000.0);
    te.setupAxes(1025);
    EXPECT_GT(te.mvWarpMap[5], 5.0f);
    EXPECT_NEAR(te.mLastOrderCorrection, te.orderCorrection(2048), 1e-12);
    te.mvWarpMap[5] = -1.0f;
    // The rate is the same but the length differs, which alone has to force a rebuild.
    te.setupAxes(513);
    EXPECT_EQ(te.mvWarpMap.size(), 513);
    EXPECT_GT(te.mvWarpMap[5], 5.0f);
}

// --- Presmoothing ---

TEST(TrueEnvelopePresmooth, EndBandWidths) {
    const krvtest::HarmonicSpectrum h = krvtest::makeHarmonicSpectrum();
    const struct {
        const char* name;
        int flags, order, maxSize, width;
    } cases[] = {
        {"decimated: M / (t x 2)", 0xA01, 20, 1024, 256 / (24 * 2)},
        {"decimated, factor 3", 0xA01, 20, 1024, 256 / (24 * 3)},
        {"nofast: 2N / window", 0xA11, 20, 1024, 4},
        {"nofast without a window size", 0xA11, 20, 0, 2},
        {"nofast with a window of 4 samples", 0xA11, 20, 4, 512},
        {"decimated with a window of 4 samples", 0xA01, 1, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Estimator e(c.flags, c.maxSize);
        if (std::string(c.name).find("factor 3") != std::string::npos) e.te.mPresmoothFactor = 3;
        Vector<float> out;
        e.te.getTrueEnv(toVector(h.logAmplitude), out, 2.0, c.order, nullptr);
        EXPECT_EQ(e.te.mBlendWidth, c.width);
        ASSERT_EQ(out.size(), 1025);
        // The widths tried include 0 and the maximum, and neither may leave an infinite or
        // undefined value in the output.
        for (int i = 0; i <= 1024; ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
    }
}

TEST(TrueEnvelopePresmooth, EndBandsBlendTheFirstPassEnvelopeIntoTheSpectrum) {
    const double thr = 2.0 * kNeperPerDb;
    // With 33 points and a width of 4 the end bands are points 0 .. 4 and 28 .. 32; the points
    // between must equal the saved spectrum.
    const int S = 33, R = 4;
    const struct {
        const char* name;
        bool nofast;
        // An end is blended only when the envelope lies above the spectrum there by more than the
        // threshold, about 0.230. So 0.1, 0.2 and the negative gap leave their end untouched, and
        // each end is decided on its own.
        float lowGap, highGap;  // V0 - X at the band ends
    } cases[] = {
        {"linear, low end 20 dB under", false, 20 * float(kNeperPerDb), 0.0f},
        {"linear, both ends under", false, 20 * float(kNeperPerDb), 1.0f},
        {"quadratic, low end 20 dB under", true, 20 * float(kNeperPerDb), 0.1f},
        {"quadratic, high end under", true, -1.0f, 2.0f},
        {"differences within the threshold", false, 0.2f, 0.2f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrueEnvelope te;
        te.mBlendWidth = R;
        te.mvSavedSpectrum.resize(S);
        te.mvSynth.resize(S);
        for (int k = 0; k < S; ++k) {
            te.mvSavedSpectrum[k] = float(std::sin(0.3 * k));
            te.mvSynth[k] = 1.5f - 0.01f * k;
        }
        te.mvSynth[0] = te.mvSavedSpectrum[0] + c.lowGap;
        te.mvSynth[S - 1] = te.mvSavedSpectrum[S - 1] + c.highGap;
        // The fill of 99 makes a point that was never written show up.
        Vector<float> grid(S, 99.0f);
        te.blendPresmoothEnds(grid, thr, c.nofast);
        const float* X = te.mvSavedSpectrum.data();
        const float* V0 = te.mvSynth.data();
        for (int k = 0; k < S; ++k) {
            double expected = X[k];
            if (k <= R && c.lowGap > thr) {
                // At the outermost point the envelope counts fully and at k = R the spectrum does.
                // For k = 1 the spectrum's weight is 0.25 in the linear form and 0.0625 in the
                // quadratic one, so the quadratic form stays with the envelope longer.
                const double b = c.nofast ? std::pow(double(k) / R, 2) : double(k) / R;
                expected = b * X[k] + (1 - b) * V0[k];
            }
            const int top = k - (S - 1 - R);
            if (top >= 0 && c.highGap > thr) {
                // The mirror image of the low end, with b now the weight of the envelope: two
                // points into the band it is 0.5 in the linear form and 1 - 0.25 = 0.75 in the
                // quadratic one.
                const double b = c.nofast ? 1 - std::pow(1 - double(top) / R, 2) : double(top) / R;
                expected = (1 - b) * X[k] + b * V0[k];
            }
            EXPECT_NEAR(grid[k], expected, 1e-6) << k;
        }
        EXPECT_EQ(grid[R], X[R]);
        EXPECT_EQ(grid[S - 1 - R], X[S - 1 - R]);
    }
}

TEST(TrueEnvelopePresmooth, DeepNotchAtZeroHertzDoesNotPullTheEnvelopeDown) {
    // The 0 Hz bin 20 dB under its neighbourhood: the second pass starts from the first pass's
    // envelope there, so the envelope at 0 Hz stays near the neighbouring level.
    const krvtest::HarmonicSpectrum h = krvtest::makeHarmonicSpectrum();
    std::vector<float> spectrum = h.logAmplitude;
    // Bin 8 lies outside the notch, so the level it is measured from does not change while the
    // loop writes bins 0 .. 3.
    for (int k = 0; k < 4; ++k) spectrum[k] = spectrum[8] - float(20 * kNeperPerDb);
    for (int flags : {0xA01, 0xA11}) {
        SCOPED_TRACE(flags);
        Estimator with(flags), without(flags & ~0x200);
        Vector<float> a, b;
        with.te.getTrueEnv(toVector(spectrum), a, 2.0, 40, nullptr);
        without.te.getTrueEnv(toVector(spectrum), b, 2.0, 40, nullptr);
        EXPECT_GE(a[0], b[0]);
        // Staying near the notch would pass the comparison above if both envelopes dropped alike,
        // so the result also has to lie at least 2 dB over the notch.
        EXPECT_GE(a[0], spectrum[0] + 2.0 * kNeperPerDb);
    }
}

// --- Faults and failures ---

TEST(TrueEnvelopeFaults, OrdersBelowOneCountAsOne) {
    const krvtest::HarmonicSpectrum h = krvtest::makeHarmonicSpectrum();
    for (int flags : {0xA01, 0xA11, 0x800, 0xC02}) {
        SCOPED_TRACE(flags);
        Estimator reference(flags);
        Vector<float> expected;
        const int t = reference.te.getTrueEnv(toVector(h.logAmplitude), expected, 2.0, 1, nullptr);
        for (int order : {0, -3}) {
            Estimator e(flags);
            Vector<float> out;
            EXPECT_EQ(e.te.getTrueEnv(toVector(h.logAmplitude), out, 2.0, order, nullptr), t);
            EXPECT_EQ(toStd(out), toStd(expected));
            EXPECT_EQ(toStd(e.te.mvCepstrum), toStd(reference.te.mvCepstrum));
        }
    }
}

TEST(TrueEnvelopeFaults, IterationLimitBelowOneIsAnInternalError) {
    for (int limit : {0, -1}) {
        Estimator e(0xA11);
        e.te.mMaxIter = limit;
        // The length 513 is valid, so the error can only come from the iteration limit, and the
        // caller's output must keep its three values.
        Vector<float> in(513, 1.0f), out(3, 9.0f);
        try {
            e.te.getTrueEnv(in, out, 2.0, 20, nullptr);
            ADD_FAILURE() << "no error";
        } catch (const krv::InternalError& error) {
            EXPECT_NE(std::string(error.what()).find("TrueEnvelope"), std::string::npos);
        }
        EXPECT_EQ(toStd(out), std::vector<float>(3, 9.0f));
    }
}

TEST(TrueEnvelopeFaults, RefusedLengthLeavesTheTablesForTheNextCall) {
    const krvtest::HarmonicSpectrum h = krvtest::makeHarmonicSpectrum(150.0, 1024, 512);
    Estimator fresh(0xA01), e(0xA01);
    Vector<float> expected, out;
    fresh.te.getTrueEnv(toVector(h.logAmplitude), expected, 2.0, 20, nullptr);
    Vector<float> wrong(1000, 1.0f);
    // The refused call is the first one this estimator sees, so the next frame has to build its
    // tables exactly as the fresh estimator did.
    EXPECT_THROW(e.te.getTrueEnv(wrong, out, 2.0, 20, nullptr), norvix::error);
    e.te.getTrueEnv(toVector(h.logAmplitude), out, 2.0, 20, nullptr);
    EXPECT_EQ(toStd(out), toStd(expected));
}

TEST(TrueEnvelopeFaults, TransformFailuresNameWhereAndLeaveTheEstimatorUsable) {
    const krvtest::HarmonicSpectrum h = krvtest::makeHarmonicSpectrum();
    const struct {
        const char* name;
        int flags, maxSize;
        bool complex;
        int length;
        const char* message;
    } cases[] = {
        {"cosine transform", 0xA01, 1024, false, 64, "dct:: Error in realfft"},
        {"zoomed real transform", 0x800, 1024, false, 128, "getTrueEnvL:: Error in realfft"},
        {"zoomed complex transform", 0xC00, 1024, true, 128, "getTrueEnvL:: Error in complexfft"},
        {"complex transform", 0xC00, 256, true, 128, "getTrueEnvL:: Error in complexfft"},
        {"nofast phase", 0xC10, 1024, false, 2048, "realfft_vec:: Error in realfft"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Estimator fresh(c.flags, c.maxSize), e(c.flags, c.maxSize);
        Vector<float> expected, out;
        // The reference result is computed before the failure is armed, since the switch is not
        // tied to one estimator and would hit this run too.
        fresh.te.getTrueEnv(toVector(h.logAmplitude), expected, 2.0, 16, nullptr);
        spekra::testing::failTransforms(c.complex, c.length);
        const Vector<float> in = toVector(h.logAmplitude);
        const std::string message = norvixMessage([&] { e.te.getTrueEnv(in, out, 2.0, 16, nullptr); });
        // Disarmed straight after the failing call, because the repeat below uses the same
        // transform length and has to succeed.
        spekra::testing::failTransforms(false, 0);
        EXPECT_EQ(message, std::string("norvix error: ") + c.message);
        e.te.getTrueEnv(toVector(h.logAmplitude), out, 2.0, 16, nullptr);
        // Exact equality shows that the aborted frame left nothing behind that alters the next
        // one.
        EXPECT_EQ(toStd(out), toStd(expected));
        EXPECT_EQ(toStd(e.te.mvCepstrum), toStd(fresh.te.mvCepstrum));
    }
}

// --- Plans ---

int plansOfSingleCache() {
    int plans = 0;
    // Sums over the entries of the cache, so a new plan is noticed whichever entry it lands in.
    for (const auto& entry : spekra::testing::cacheEntries(spekra::PlanHandle::kSingle)) plans += entry.plans;
    return plans;
}

TEST(TrueEnvelopePlans, ResultsDoNotDependOnThePlanHandle) {
    const krvtest::HarmonicSpectrum h = krvtest::makeHarmonicSpectrum();
    for (int flags : {0xA01, 0xE01, 0xA11, 0xE11, 0xE03, 0xC00}) {
        SCOPED_TRACE(flags);
        spekra::PlanHandle* handle = spekra::newPlanHandle();
        Estimator a(flags), b(flags);
        Vector<float> outA, outB;
        a.te.getTrueEnv(toVector(h.logAmplitude), outA, 2.0, 30, nullptr);
        b.te.getTrueEnv(toVector(h.logAmplitude), outB, 2.0, 30, handle);
        spekra::releasePlanHandle(handle);
        // Equality is exact, not within a tolerance: a handle may change where a plan comes from
        // but not a single bit of the result. The phases are compared as well and are both empty
        // when not requested.
        EXPECT_EQ(toStd(outA), toStd(outB));
        EXPECT_EQ(toStd(a.te.mvCepstrum), toStd(b.te.mvCepstrum));
        EXPECT_EQ(toStd(a.te.mvPhase), toStd(b.te.mvPhase));

        // A second frame of the same size makes no plan.
        const int plans = plansOfSingleCache();
        b.te.getTrueEnv(toVector(h.logAmplitude), outB, 2.0, 30, handle);
        spekra::releasePlanHandle(handle);
        a.te.getTrueEnv(toVector(h.logAmplitude), outA, 2.0, 30, nullptr);
        // The count was taken after both estimators had run one frame. Since then one frame ran
        // with the handle and one without, and neither may add a plan.
        EXPECT_EQ(plansOfSingleCache(), plans);
        spekra::deletePlanHandle(handle);
    }
}

}  // namespace

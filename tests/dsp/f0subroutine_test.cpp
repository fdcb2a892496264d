/*
 * Checks an F0 object along its whole run: the setters fill a shared state, prepare() derives bin
 * widths, bands and sizes from it, allocate() reserves the buffers, and processFrame() turns a
 * spectrum into f0 records in two slot arrays. Several tests skip processFrame() and call a stage
 * directly on f0.state(); the order still counts there, because the pickers leave their peaks in
 * the state for the next stage to read. Spectra are float pairs, bin k having its amplitude at
 * index 2k. Failures are judged both by the exception and by the printed text, which
 * krvtest::CapturedErrors collects.
 */
#include "dsp/f0subroutine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "f0_fixtures.h"
#include "harmonic_spectrum.h"
#include "runtime/krverror.h"
#include "test_support.h"

namespace {

using namespace f0test;
using f0lib::State;

// The default normalisation level of 50 dB as an amplitude ratio: 10^(50/20) = 316.2278.
constexpr float kNormThres = 316.227766f;

// A small geometry for hand-made spectra: 17 bins of 100 Hz, band from bin 0 to bin 16.
void smallGeometry(F0& f0) {
    // 3200 Hz over 32 FFT points gives the 100 Hz bins, so a peak's frequency divided by 100 is
    // its position in bins. An Fmax of 0 stands for half the sample rate, 1600 Hz, which is bin
    // 16. The 17 bins also give a peak capacity of 8, the dummy entry included.
    f0.resetDefaults();
    f0.setSampleRate(3200);
    f0.setFftGeometry(32, 17);
    f0.setFreqLimits(0, 50, 200, -1);
    ready(f0);
}

// Before prepare() the state holds plain defaults, and Fmax is still 0. prepare() replaces that 0
// by half the sample rate, 16000 / 2 = 8000 Hz, and with no FFT size given takes the bin width
// from the bin count: 16000 / (2 x 512) = 15.625 Hz.
TEST(F0Configuration, FreshObject) {
    F0 f0;
    const State& st = f0.state();
    EXPECT_EQ(st.sampleRate, 16000.0f);
    EXPECT_EQ(st.binCount, 512);
    EXPECT_EQ(st.peakCapacity, 256);
    EXPECT_NEAR(f0.getNormThres(), 50.0f, 1e-4);
    EXPECT_EQ(f0.getF0min(), 50.0f);
    EXPECT_EQ(f0.getF0max(), 200.0f);
    EXPECT_EQ(f0.getFmax(), 0.0f);
    EXPECT_TRUE(f0.isUseHisto());
    EXPECT_FALSE(f0.isPeakSalience());
    EXPECT_FALSE(f0.isDIP());
    EXPECT_EQ(st.candidateCount, 1);
    f0.prepare();
    EXPECT_EQ(st.binWidth, 15.625f);
    EXPECT_EQ(f0.getFmax(), 8000.0f);
}

// The setter stores 10^(dB/20) and the getter converts back, so -20 dB is held as 0.1. The guard
// for tiny ratios keeps the getter from taking the logarithm of something at or near zero.
TEST(F0Configuration, NormalisationLevelInDecibels) {
    const struct {
        double dB;
        float ratio;
        float readBack;
    } cases[] = {
        {50, 316.2278f, 50.0f},
        {0, 1.0f, 0.0f},
        {-20, 0.1f, -20.0f},
        {-500, 0.0f, 0.0f},  // a ratio below 1e-20 reads back as 0 dB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dB);
        F0 f0;
        f0.setNormThres(c.dB);
        // The tolerance is relative, plus 1e-20 for the last row: -500 dB is 10^-25, which must
        // pass against an expected 0, where a purely relative tolerance would leave no room at
        // all.
        EXPECT_NEAR(f0.state().normthres, c.ratio, c.ratio * 1e-6 + 1e-20);
        EXPECT_NEAR(f0.getNormThres(), c.readBack, 1e-4);
    }
}

// The three criterion setters share one clamp to the range 1 to 3, made on the unsigned value. A
// negative count therefore ends at the top and not at the bottom: -1 becomes 4294967295 and is cut
// to 3, whereas 0 is raised to 1.
TEST(F0Configuration, CandidateCountIsClampedAsUnsigned) {
    const struct {
        int given, stored;
    } cases[] = {{1, 1}, {2, 2}, {3, 3}, {7, 3}, {0, 1}, {-1, 3}, {std::numeric_limits<int>::min(), 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        F0 f0;
        f0.setSpecParams(0.26, 0.14, 40, c.given, 0.5);
        EXPECT_EQ(f0.state().candidateCount, c.stored);
        f0.setDIPr(1, 1, 1, 1, 0.5, 229, c.given);
        EXPECT_EQ(f0.state().candidateCount, c.stored);
        f0.setDeviationParams(0.3, 0.9, 7, 0.5, c.given);
        EXPECT_EQ(f0.state().candidateCount, c.stored);
    }
}

// The three setters exclude one another and the last call decides the criterion. The calls run on
// one object on purpose, so that what an earlier criterion left behind is seen to be replaced.
TEST(F0Configuration, CriterionSelection) {
    F0 f0;
    const State& st = f0.state();

    // A weight of 0 switches its criterion off, while one positive weight is enough for the call
    // to be accepted.
    f0.setDIPr(0, 1, 1, 1, 0.5, 229, 1);
    EXPECT_TRUE(st.useDiffStat);
    EXPECT_FALSE(st.useIprimes);
    EXPECT_TRUE(f0.isDIP());
    EXPECT_EQ(f0.getIprimesWeight(), 0.0f);
    EXPECT_EQ(f0.getDiffStatWeight(), 1.0f);
    EXPECT_EQ(f0.getErbFreqCtrl(), 229.0f);

    // The negative weight is stored as 0, so it cannot turn its criterion into a bonus. The first
    // weight of 0.25 keeps the call valid.
    f0.setDIPr(0.25, -2, 1, 1, 0.7, 100, 1);
    EXPECT_EQ(f0.getIprimesWeight(), 0.25f);
    EXPECT_EQ(f0.getDiffStatWeight(), 0.0f);
    EXPECT_EQ(f0.getWfexp(), 0.7f);

    // Leaving the weighted criteria puts both weights back to 1; the 0.25 and 0 from the call
    // before do not survive.
    f0.setSpecParams(0.26, 0.14, 40, 7, 0.5);
    EXPECT_FALSE(f0.isDIP());
    EXPECT_FALSE(st.pathMode);
    EXPECT_EQ(st.iprimesWeight, 1.0f);
    EXPECT_EQ(st.diffStatWeight, 1.0f);
    EXPECT_EQ(f0.getSpecma(), 0.26f);
    EXPECT_EQ(f0.getEnvwei(), 0.14f);
    EXPECT_EQ(f0.getCgnorm(), 40.0f);
    EXPECT_EQ(st.preExp, 0.5f);

    // setDIPr() comes first so that there is a weighted criterion for setDeviationParams() to
    // switch off.
    f0.setDIPr(1, 1, 1, 1, 0.5, 229, 1);
    f0.setDeviationParams(0.3, 0.9, 7, 0.5, 2);
    EXPECT_TRUE(st.pathMode);
    EXPECT_FALSE(f0.isDIP());
    EXPECT_EQ(st.iprimesWeight, 1.0f);
    EXPECT_EQ(st.candidateCount, 2);
    EXPECT_EQ(st.dfStd, 0.3f);
    EXPECT_EQ(st.maxAbsFreqDif, 0.9f);

    // The way back: choosing the weighted criteria has to clear the path mode as well.
    f0.setDIPr(1, 0, 1, 1, 0.5, 229, 1);
    EXPECT_FALSE(st.pathMode);
}

// Pins how far a rejected call gets. The object is not rolled back: a caller that catches the
// exception goes on with both weights at 0 and with the new exponent and anti-harmonic weight, but
// with the old values of the later parameters.
TEST(F0Configuration, WeightedCriteriaNeedAPositiveWeight) {
    F0 f0;
    // The candidate count of 2 differs from the default 1 and from the 3 passed below, so the last
    // check can tell an untouched count from a reset or an overwritten one.
    f0.setSpecParams(0.26, 0.14, 40, 2, 0.5);
    f0.setFreqLimits(3500, 50, 1000, -1);
    try {
        f0.setDIPr(0, 0, 0.75, 3, 0.9, 100, 3);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "F0::setDIPr at least one of the weights for iprimes and freq_diff_stat has to be > 0");
    }
    const State& st = f0.state();
    // Stored before the check ...
    EXPECT_EQ(st.iprimesWeight, 0.0f);
    EXPECT_EQ(st.diffStatWeight, 0.0f);
    EXPECT_FALSE(st.useIprimes);
    EXPECT_FALSE(st.useDiffStat);
    EXPECT_EQ(st.preExp, 0.75f);
    EXPECT_EQ(st.antiHarmonicWeight, 3.0f);
    // ... and nothing after it.
    EXPECT_EQ(st.wfexp, 0.5f);
    EXPECT_EQ(st.erbFreqCtrl, 229.0f);
    EXPECT_EQ(st.candidateCount, 2);
}

// The setters move the checked settings away from their defaults first, since a field that already
// held its default would prove nothing. prepare() is called so that the derived values (bin width,
// Ftop, N) are filled too and have to be reset with the rest.
TEST(F0Configuration, ResetWritesEveryDefault) {
    F0 f0;
    f0.setUseHisto(false);
    f0.setPeakSalience(true);
    f0.setTolerance(0.1f);
    f0.setSampleRate(48000);
    f0.setFftGeometry(4096, 2049);
    f0.setFreqLimits(5000, 80, 400, 30);
    f0.setNormThres(20);
    f0.setSubFactor(4);
    f0.setHarmoFloor(0.5);
    f0.setDeviationParams(0.5, 0.5, 3, 1, 3);
    f0.prepare();
    f0.resetDefaults();
    const State& st = f0.state();
    const f0lib::Params defaults;
    EXPECT_EQ(st.usehisto, defaults.usehisto);
    EXPECT_EQ(st.usePeakSalience, defaults.usePeakSalience);
    EXPECT_EQ(st.tolerance, 0.4f);
    EXPECT_EQ(st.sampleRate, 16000.0f);
    // An FFT size of 0 means "not given"; prepare() then works from the bin count.
    EXPECT_EQ(st.fftSize, 0);
    EXPECT_EQ(st.binCount, 512);
    EXPECT_EQ(st.binWidth, 15.625f);
    EXPECT_EQ(st.Fmax, 0.0f);
    EXPECT_EQ(st.lowLimit, -1.0f);
    EXPECT_EQ(st.subFactor, 2.0f);
    EXPECT_EQ(st.harmoFloor, 0.3f);
    EXPECT_FALSE(st.pathMode);
    EXPECT_EQ(st.dfStd, 0.3f);
    EXPECT_EQ(st.candidateCount, 1);
    // Ftop and N go back to 0, so the geometry has to be prepared again before it can be used.
    EXPECT_EQ(st.Ftop, 0.0f);
    EXPECT_EQ(st.N, 0);
    EXPECT_NEAR(f0.getNormThres(), 50.0f, 1e-4);
}

TEST(F0Configuration, PreparedGeometry) {
    // Rules behind the expected columns: Ftop = factor x Fmax, N = Ftop / f0min, capacity = bins /
    // 2, and band limits are divided by the bin width and truncated. For the analysis band: 4 x
    // 3500 = 14000, 14000 / 50 = 280, 100 / 21.53 = 4.6 gives bin 4, 3500 / 21.53 = 162.5 gives
    // bin 162. A low limit of -1 derives the low bin from f0min. In the last row 9000 / 125 = 72
    // is cut to the bin count 33, one past the last bin, and so is the low bin; Fmax itself stays
    // 9000.
    const struct {
        const char* name;
        double sampleRate;
        int fftSize, bins;
        double factor, Fmax, f0min, lowLimit;
        float binWidth, expectFmax, Ftop;
        long long N;
        int lowBin, highBin, capacity;
    } cases[] = {
        {"Fmax from the sample rate", 44100, 2048, 1025, 2, 0, 50, -1, 21.533203125f, 22050, 44100, 882, 0, 1024, 512},
        {"analysis band", 44100, 2048, 1025, 4, 3500, 50, 100, 21.533203125f, 3500, 14000, 280, 4, 162, 512},
        {"no FFT size", 44100, 0, 1025, 2, 3500, 50, -1, 44100.0f / 2048, 3500, 7000, 140, 0, 162, 512},
        {"no FFT size, odd count", 44100, 0, 513, 2, 3500, 50, -1, 44100.0f / 1024, 3500, 7000, 140, 0, 81, 256},
        {"FFT size wins", 44100, 1024, 1025, 2, 3500, 50, -1, 44100.0f / 1024, 3500, 7000, 140, 0, 81, 512},
        {"low band from f0min", 44100, 2048, 1025, 4, 3500, 400, -1, 21.533203125f, 3500, 14000, 35, 4, 162, 512},
        {"band beyond the spectrum", 8000, 64, 33, 2, 9000, 50, 20000, 125.0f, 9000, 18000, 360, 33, 33, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F0 f0;
        f0.setSampleRate(c.sampleRate);
        f0.setFftGeometry(c.fftSize, c.bins);
        f0.setSubFactor(c.factor);
        f0.setFreqLimits(c.Fmax, c.f0min, 1000, c.lowLimit);
        // The setters just store their values; the fields checked below exist after this call.
        f0.prepare();
        const State& st = f0.state();
        EXPECT_EQ(st.binWidth, c.binWidth);
        EXPECT_EQ(st.Fmax, c.expectFmax);
        EXPECT_EQ(st.Ftop, c.Ftop);
        EXPECT_EQ(st.N, c.N);
        EXPECT_EQ(st.lowBin, c.lowBin);
        EXPECT_EQ(st.highBin, c.highBin);
        EXPECT_EQ(st.peakCapacity, c.capacity);
    }
}

// The samples stand at 0, 1, 2 and 3, and the position is counted from the first of them. Samples
// 0, 1, 0, 0 lie on x(x - 2)(x - 3) / 2, whose slope is zero at (10 - sqrt(28)) / 6 = 0.78475. For
// 0, 1, 1, 0 the cubic coefficient vanishes and x(3 - x) / 2 peaks at 1.5 with 1.125; the usual
// root formula would divide by zero there.
TEST(F0Lagrange, MaximumOfTheCubic) {
    const struct {
        double y[4];
        double position, value, tolerance;
    } cases[] = {
        {{0, 1, 1, 0}, 1.5, 1.125, 1e-12},  // no cubic term: the parabola
        {{0, 1, 0, 0}, 0.78475, 1.05631, 1e-5},
        {{1, 2, 3, 2}, 2.15470, 3.02640, 1e-5},
        {{3, 5, 5, 3}, 1.5, 5.25, 1e-12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.y[1]);
        krvtest::CapturedErrors errors;
        const f0lib::Interpolated r = f0lib::lagrange(c.y[0], c.y[1], c.y[2], c.y[3]);
        EXPECT_NEAR(r.position, c.position, c.tolerance);
        EXPECT_NEAR(r.value, c.value, c.tolerance);
        EXPECT_EQ(errors.text(), "");
    }
}

// An abscissa beyond the window is reported but does not stop the run, unlike a negative
// discriminant. These samples have the slope 1.01667 - 0.05 x^2, which is zero at about 4.51, past
// the last sample at 3.
TEST(F0Lagrange, PositionOutsideTheWindowIsReportedAndReturned) {
    krvtest::CapturedErrors errors;
    // Rising to a maximum beyond the last sample.
    const f0lib::Interpolated r = f0lib::lagrange(0, 1, 1.9, 2.6);
    EXPECT_GT(r.position, 3.0);
    EXPECT_TRUE(std::isfinite(r.value));
    EXPECT_EQ(errors.text(), "error:lagrange->abscisse en dehors des limites \n");
}

// The cubic through 0, 1, 2, 4 is 4/3 x - x^2 / 2 + x^3 / 6. Its slope never falls below 5/6, so
// there is no maximum, and the discriminant 0.25 - 3 x (1/6) x (4/3) is negative. The three
// coefficients appear in the text after the four samples.
TEST(F0Lagrange, NegativeDiscriminantEndsTheRun) {
    krvtest::CapturedErrors errors;
    try {
        f0lib::lagrange(0, 1, 2, 4);
        FAIL() << "no exception";
    } catch (const krv::KRVError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        const std::string expected =
            "error:lagrange->descriminant negatif 0.000000e+00 1.000000e+00 2.000000e+00 4.000000e+00, "
            "1.333333e+00 -5.000000e-01 1.666667e-01 4.000000e+00\n";
        // The exception carries the printed text, newline included, behind the prefix "F0::".
        EXPECT_EQ(std::string(e.what()), "F0::" + expected);
        EXPECT_EQ(errors.text(), expected);
    }
}

// A not-a-number compares false with everything, so a check that merely asks whether the
// discriminant is below zero would let it through. The error has to be raised for an undefined
// discriminant too.
TEST(F0Lagrange, UndefinedWindowFromThePickerEndsTheRun) {
    // Without a positive amplitude the spectrum is not normalised, and a not-a-number sample
    // reaches the interpolation through the window of a clear maximum at bin 1.
    F0 f0;
    smallGeometry(f0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> spectrum = pairsOf({-2, -1, -3, nan, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4});
    krvtest::CapturedErrors errors;
    F0SlotArray a{}, b{};
    try {
        f0.processFrame(0, spectrum.data(), a, b);
        FAIL() << "no exception";
    } catch (const krv::KRVError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        // Just the start of the text is compared, up to the two ordinary samples, because the way
        // a not-a-number is printed differs between platforms.
        EXPECT_EQ(errors.text().rfind("error:lagrange->descriminant negatif -2.000000e+00 -1.000000e+00", 0), 0u)
            << errors.text();
    }
}

// A silent frame must neither divide by its zero maximum nor be lifted to the floor of 1 that
// normalisation otherwise applies: the spectrum stays all zero, the gain is 1 and no peak is
// found.
TEST(F0Normalisation, SpectrumOfZeros) {
    F0 f0;
    configure(f0, 3500, 50, 1000);
    ready(f0);
    std::vector<float> spectrum(2 * kBins, 0.0f);
    F0SlotArray a, b;
    // Both arrays start with recognisable values, so the checks can tell a cleared record from one
    // that was left alone.
    for (F0SlotArray* slots : {&a, &b})
        for (F0Slot& slot : *slots) slot.fill(F0Candidate{123.0f, 7.0f, 5.0f, 3.0f});
    f0.processFrame(0, spectrum.data(), a, b);
    for (float v : spectrum) EXPECT_EQ(v, 0.0f);
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(a[s][0].f0, 0.0f);
        EXPECT_EQ(a[s][1].f0, 0.0f);  // the first array is cleared whole
        EXPECT_EQ(a[s][0].score, 0.0f);
        EXPECT_EQ(b[s][0].f0, 0.0f);
        EXPECT_EQ(b[s][0].score, 7.0f);  // the second array only receives the no-f0 value
        EXPECT_EQ(b[s][1].f0, 123.0f);
    }
    // A fresh buffer for calling the two stages on their own, apart from processFrame().
    std::vector<float> again(2 * kBins, 0.0f);
    EXPECT_EQ(f0lib::normaliseSpectrum(f0.state(), again.data()), 1.0);
    EXPECT_EQ(f0lib::pickPeaksFourPoint(f0.state(), again.data()), 0);
}

// The gain comes from the maximum within the band, here 316.23 / 3 = 105.4, and is applied to all
// bins. Results below 1 are raised to 1, which keeps later levels in dB from going negative, and
// bins below the band are held at the level so that they cannot outgrow the band maximum.
TEST(F0Normalisation, BandMaximumScaledToTheLevel) {
    F0 f0;
    configure(f0, 3500, 50, 1000);
    f0.setFreqLimits(3500, 50, 1000, 500);  // low bin 23
    ready(f0);
    State& st = f0.state();
    ASSERT_EQ(st.lowBin, 23);
    std::vector<float> spectrum(2 * kBins);
    // A spread of values that stays below 2.9, so the 3.0 set at bin 100 remains the maximum.
    for (int k = 0; k < kBins; ++k) spectrum[2 * k] = 2.9f * static_cast<float>((k * 37) % 101) / 101.0f;
    spectrum[2 * 5] = 6.0f;    // below the band: held at the level
    spectrum[2 * 10] = 0.5f;   // below the band, under the level after scaling
    spectrum[2 * 100] = 3.0f;  // the band maximum
    spectrum[2 * 700] = 3.0f;  // an equal maximum later: the first one wins
    const std::vector<float> original = spectrum;

    const double gain = f0lib::normaliseSpectrum(st, spectrum.data());
    EXPECT_NEAR(gain, kNormThres / 3.0, 1e-4);
    // The state keeps where the maximum was, in Hz, and its amplitude before scaling.
    EXPECT_EQ(st.scratchPos, static_cast<float>(100 * st.binWidth));
    EXPECT_EQ(st.scratchValue, 3.0f);
    for (int k = 0; k < kBins; ++k) {
        SCOPED_TRACE(k);
        // Same order as the rule: scale, raise to the floor of 1, then limit the bins below the
        // band.
        double expected = std::max(original[2 * k] * kNormThres / 3.0, 1.0);
        if (k < st.lowBin) expected = std::min(expected, double(kNormThres));
        EXPECT_NEAR(spectrum[2 * k], expected, expected * 1e-6);
        EXPECT_EQ(spectrum[2 * k + 1], 0.0f);
    }
    // Scaling alone would give 6 / 3 x 316.23 = 632.5; the limit brings it to the level exactly.
    EXPECT_EQ(spectrum[2 * 5], kNormThres);
}

// Decides which shapes count as a peak and where the four-sample window starts. The plateau 50,
// 100, 100, 50 from bin 4 has its maximum at 4 + 1.5 bins, 550 Hz, with amplitude 106.25, above
// both samples. In the alternating row the odd bins 1 to 13 give seven peaks; a maximum at bin 15
// does not count, as the samples looked at reach two bins past it, to bin 17, and the last bin is
// 16.
TEST(F0Pickers, FourPointCases) {
    const float c = 50, h = 100;
    const struct {
        const char* name;
        std::vector<float> amplitudes;  // 17 bins
        int count;
        int start;  // where the first peak's window starts
    } cases[] = {
        // A plateau over bins 5 and 6 is interpolated from bin 4.
        {"plateau", {1, 1, 1, 1, c, h, h, c, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, 4},
        {"plateau within the tolerance", {1, 1, 1, 1, c, h, 99.99995f, c, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, 4},
        // Two maxima closer than two bins never both count.
        {"falling step", {1, 1, 1, 1, c, h, 99.0f, c, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, 4},
        {"rising step", {1, 1, 1, 1, c, 99.0f, h, c, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, 4},
        {"three-bin plateau", {1, 1, 1, 1, c, h, h, h, c, 1, 1, 1, 1, 1, 1, 1, 1}, 0, -1},
        // At bin 1 there is no bin k - 1: the window starts at 0.
        {"first bin", {10, h, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, 0},
        {"alternating", {1, 9, 1, 9, 1, 9, 1, 9, 1, 9, 1, 9, 1, 9, 1, 9, 1}, 7, 0},
        {"peak at the scan's end", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, c, h, c}, 0, -1},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        F0 f0;
        smallGeometry(f0);
        std::vector<float> spectrum;
        for (float a : t.amplitudes) spectrum.insert(spectrum.end(), {a, 0.0f});
        const int n = f0lib::pickPeaksFourPoint(f0.state(), spectrum.data());
        ASSERT_EQ(n, t.count);
        const State& st = f0.state();
        // A start of -1 marks the rows without a peak, where there is no window to compare.
        if (t.start >= 0) {
            const float* a = &t.amplitudes[static_cast<size_t>(t.start)];
            const f0lib::Interpolated top = f0lib::lagrange(a[0], a[1], a[2], a[3]);
            EXPECT_NEAR(st.peaks[1].freq, (t.start + top.position) * 100.0, 1e-3);
            EXPECT_NEAR(st.peaks[1].amp, top.value, 1e-4);
        }
        // Maxima are at least two bins apart, and interpolation may bring neighbours closer; 1.5
        // bins is the margin allowed.
        for (int i = 2; i <= n; ++i) EXPECT_GE(st.peaks[i].freq - st.peaks[i - 1].freq, 150.0);
    }
    // The dummy before the peaks.
    F0 f0;
    smallGeometry(f0);
    std::vector<float> spectrum = pairsOf({1, 1, 1, 1, c, h, c, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    ASSERT_EQ(f0lib::pickPeaksFourPoint(f0.state(), spectrum.data()), 1);
    // Real peaks are numbered from 1, which leaves 0 free to mean "no peak" in tables of peak
    // numbers. The dummy at 0 has amplitude 1 and therefore level 0 dB, so it can be read like any
    // other entry.
    EXPECT_EQ(f0.state().peaks[0].freq, 0.0f);
    EXPECT_EQ(f0.state().peaks[0].level, 0.0f);
    EXPECT_EQ(f0.state().peaks[0].amp, 1.0f);
}

TEST(F0Pickers, FourPointWindowOfAClearMaximum) {
    // Peak at bin 6 (k = 5); the window starts at 4 or 5 by the side samples am = a(4) and a3 = a(8).
    const struct {
        float am, a0, a2, a3;
        int start;
    } cases[] = {
        {10, 40, 60, 70, 4},  // a0 > am, a3 > a2
        {30, 40, 60, 20, 4},  // a0 > am, am > a3
        {10, 40, 60, 20, 5},  // a0 > am otherwise
        {50, 40, 60, 55, 5},  // a0 <= am, a3 > am but not above a2
        {50, 40, 20, 55, 4},  // a0 <= am, a3 above both
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        F0 f0;
        smallGeometry(f0);
        std::vector<float> spectrum = pairsOf({1, 1, 1, 1, c.am, c.a0, 100, c.a2, c.a3, 1, 1, 1, 1, 1, 1, 1, 1});
        krvtest::CapturedErrors errors;
        const int n = f0lib::pickPeaksFourPoint(f0.state(), spectrum.data());
        // The side samples can form peaks of their own, for instance bin 4 when am is 50 and a0 is
        // 40, so the number of the peak at bin 6 varies and it is looked up by frequency.
        int found = 0;
        for (int i = 1; i <= n; ++i)
            if (f0.state().peaks[i].freq > 500 && f0.state().peaks[i].freq < 700) found = i;
        ASSERT_GT(found, 0);
        const f0lib::Peak& peak = f0.state().peaks[found];
        // Neighbouring bins are two floats apart, hence the steps of 2 in the window below.
        const float* a = spectrum.data();
        const f0lib::Interpolated r =
            f0lib::lagrange(a[2 * c.start], a[2 * c.start + 2], a[2 * c.start + 4], a[2 * c.start + 6]);
        EXPECT_NEAR(peak.freq, (c.start + r.position) * 100.0, 1e-3);
        EXPECT_NEAR(peak.amp, r.value, 1e-3);
        EXPECT_NEAR(peak.level, 20 * std::log10(r.value), 1e-4);
    }
}

// This picker fits a parabola through a maximum and its two neighbours, starting at bin 2. In the
// log parabola row the offset is -0.5 x ln 2 / ln 8 = -1/6, so the peak lies at 5.8333 bins.
TEST(F0Pickers, ThreePointCases) {
    // The limit on the offset lies just short of half a bin. The two peaks of a plateau at bins 2
    // and 3 thus stay in rising order, at 2.49999994 and 2.50000006, and do not coincide or cross.
    const double kClamp = 0.49999994;
    const struct {
        const char* name;
        std::vector<float> amplitudes;  // 17 bins; the scan starts at bin 2
        std::vector<double> positions;  // in bins
        double tolerance;
    } cases[] = {
        // A plateau at the first bin scanned gives two adjacent peaks, clamped half a bin off.
        {"plateau at the first bin", {1, 1, 10, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {2 + kClamp, 3 - kClamp}, 1e-7},
        // Elsewhere a plateau is one peak, at its second bin.
        {"plateau later", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 10, 10, 1, 1, 1, 1, 1}, {11 - kClamp}, 1e-7},
        {"symmetric", {1, 1, 1, 1, 1, 5, 10, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {6}, 1e-9},
        // ln 4, ln 8, ln 2 -> offset 0.5 ln 2 / ln(8/64) x -1
        {"log parabola", {1, 1, 1, 1, 1, 4, 8, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {6 - 0.5 * std::log(2.0) / std::log(8.0)}, 1e-6},
        {"before the scan", {1, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {}, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        F0 f0;
        smallGeometry(f0);
        f0.setPeakSalience(true);
        std::vector<float> spectrum;
        for (float a : t.amplitudes) spectrum.insert(spectrum.end(), {a, 0.0f});
        const int n = f0lib::pickPeaksThreePoint(f0.state(), spectrum.data());
        ASSERT_EQ(n, static_cast<int>(t.positions.size()));
        for (int i = 0; i < n; ++i) EXPECT_NEAR(f0.state().peaks[i + 1].freq / 100.0, t.positions[i], t.tolerance);
    }
}

// The logarithm of zero is minus infinity and would spoil the fit, so one zero among the three
// samples is enough to keep it linear. For 1, 4, 0 the curvature is -7 and the offset 0.5 x 1 / -7
// = -0.0714, which gives 492.86 Hz and amplitude 4.018.
TEST(F0Pickers, ThreePointParabolaDomain) {
    // A zero sample keeps the parabola linear; positive samples, however small, take logarithms.
    const struct {
        const char* name;
        float left, centre, right;
        bool logarithmic;
    } cases[] = {
        {"zero on the right", 1, 4, 0, false},
        {"zero on the left", 0, 4, 3, false},
        {"tiny on the left", 1e-30f, 4, 1, true},
        {"all large", 2, 4, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F0 f0;
        smallGeometry(f0);
        std::vector<float> spectrum = pairsOf({0, 0, 0, 0, c.left, c.centre, c.right, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        ASSERT_EQ(f0lib::pickPeaksThreePoint(f0.state(), spectrum.data()), 1);
        double l = c.left, m = c.centre, r = c.right;
        if (c.logarithmic) l = std::log(l), m = std::log(m), r = std::log(r);
        const double curvature = l - 2 * m + r;
        const double d = 0.5 * (l - r) / curvature;
        double value = m + 0.5 * (r - l) * d + 0.5 * curvature * d * d;
        // The fit was made on logarithms, so its top has to be turned back into an amplitude; the
        // position needs no such step.
        if (c.logarithmic) value = std::exp(value);
        EXPECT_NEAR(f0.state().peaks[1].freq / 100.0, 5 + d, 1e-6);
        EXPECT_NEAR(f0.state().peaks[1].amp, value, value * 1e-6);
    }
}

TEST(F0Pickers, PeakListNeverOverflows) {
    // Alternating bins fill the list: peak capacity - 1 peaks after the dummy. The three-point
    // picker also meets a plateau at its first bin, which gives it one peak more than the room.
    for (bool salience : {false, true}) {
        SCOPED_TRACE(salience);
        F0 f0;
        // An Fmax of 0 opens the band up to half the sample rate, so that there are enough maxima
        // to fill the list.
        configure(f0, 0, 50, 1000, false);
        f0.setPeakSalience(salience);
        ready(f0);
        std::vector<float> spectrum(2 * kBins);
        for (int k = 0; k < kBins; ++k) spectrum[2 * k] = k % 2 ? 1.0f : 0.25f;
        // Swapping bins 1 and 2 puts the plateau on bins 2 and 3, where the three-point scan
        // begins.
        if (salience) spectrum[2 * 1] = 0.25f, spectrum[2 * 2] = 1.0f;
        f0lib::normaliseSpectrum(f0.state(), spectrum.data());
        const int n = salience ? f0lib::pickPeaksThreePoint(f0.state(), spectrum.data())
                               : f0lib::pickPeaksFourPoint(f0.state(), spectrum.data());
        EXPECT_EQ(n, f0.state().peakCapacity - 1);
        EXPECT_EQ(f0.state().peaks.size(), static_cast<size_t>(f0.state().peakCapacity));
        if (salience) {  // the plateau's two peaks meet half-way
            EXPECT_NEAR(f0.state().peaks[2].freq - f0.state().peaks[1].freq, 0.0, 1e-3);
        }
        // The stages after the picker have to cope with a full list too; getting through the frame
        // without an exception is the whole check.
        F0SlotArray a{}, b{};
        f0.processFrame(0, spectrum.data(), a, b);
    }
}

// A lobe is summed outward from the peak until it meets a floor bin of 1, which is not added, or a
// bin where the slope turns upward. That valley bin is shared: bin 10 with amplitude 2 gives 1 to
// the peak at bin 8 and 1 to the peak at bin 12, so it is not counted twice.
TEST(F0Pickers, LobeSums) {
    F0 f0;
    smallGeometry(f0);
    f0.setPeakSalience(true);
    // Bins:         0  1  2  3  4   5  6  7  8  9  10 11 12 13 14 15 16
    std::vector<float> spectrum = pairsOf({1, 1, 1, 5, 10, 5, 1, 3, 8, 4, 2, 6, 9, 4, 2, 1, 1});
    State& st = f0.state();
    // Has to run before computeLobeSums(), which starts from the peak frequencies left in the
    // state.
    const int n = f0lib::pickPeaksThreePoint(st, spectrum.data());
    ASSERT_EQ(n, 3);
    f0lib::computeLobeSums(st, spectrum.data(), n);
    // Bin 4: both sides stop at the floor bins 2 and 6.
    EXPECT_FLOAT_EQ(st.peaks[1].lobeSum, 5 + 10 + 5);
    // Bin 8: down to the floor at 6; up, bin 10 is half counted where the slope turns upward.
    EXPECT_FLOAT_EQ(st.peaks[2].lobeSum, 3 + 8 + 4 + 0.5f * 2);
    // Bin 12 is interpolated below 12, so the sums start at bin 11: down, bin 10 again half; up,
    // the walk ends before bin 14 (bin count - 3), which would otherwise be added.
    EXPECT_LT(st.peaks[3].freq, 1200.0f);
    // In numbers 6 + 1 + 9 + 4 = 20. The left neighbour 6 is larger than the right one 4, which
    // pulls the interpolated peak below bin 12.
    EXPECT_FLOAT_EQ(st.peaks[3].lobeSum, 6 + 0.5f * 2 + 9 + 4);
}

// The first record with the highest score among the candidate-count slots.
const F0Candidate& bestRecord(const F0SlotArray& slots) {
    // Looks at record 0 of a slot alone and so relies on a slot having its best record first. The
    // strict comparison keeps the earlier slot on a tie.
    const F0Candidate* best = &slots[0][0];
    for (const F0Slot& slot : slots)
        if (slot[0].score > best->score) best = &slot[0];
    return *best;
}

// Crosses three ways of scoring with five spectra. The missing-fundamental tones show that the
// answer comes from the spacing of the partials, as there is no peak at the f0 itself.
TEST(F0Estimate, TonesOfKnownFundamental) {
    // A voiced frame through a real FFT: Hann side lobes, formant-shaped harmonics up to Nyquist.
    const krvtest::HarmonicSpectrum voiced = krvtest::makeHarmonicSpectrum(150.0);
    std::vector<float> voicedPairs;
    // The generator delivers natural logarithms; the analysis expects linear amplitudes in pairs.
    for (float logAmplitude : voiced.logAmplitude) voicedPairs.insert(voicedPairs.end(), {std::exp(logAmplitude), 0.0f});
    std::vector<float> noisy = hannSpectrum(kBins, kBinWidth, harmonicSeries(150, 3400));
    addNoise(noisy, 0.03);  // about -30 dB below the partials
    const struct {
        const char* name;
        std::vector<float> spectrum;
        double f0;
    } tones[] = {
        {"harmonic series", hannSpectrum(kBins, kBinWidth, harmonicSeries(230, 3400)), 230},
        {"missing fundamental", hannSpectrum(kBins, kBinWidth, harmonicRange(200, 2, 17)), 200},
        {"missing fundamental and second", hannSpectrum(kBins, kBinWidth, harmonicRange(180, 3, 18)), 180},
        {"noise floor", noisy, 150},
        {"windowed voiced frame", voicedPairs, 150},
    };
    const struct {
        const char* name;
        bool usehisto;
        std::function<void(F0&)> select;
    } methods[] = {
        {"histogram", true, [](F0&) {}},
        {"spectral match", false, [](F0& f) { f.setSpecParams(0.26, 0.14, 40, 1, 0.5); }},
        {"per-harmonic path", false, [](F0& f) { f.setDeviationParams(0.3, 0.9, 0, 0.5, 1); }},
    };
    for (const auto& m : methods) {
        for (const auto& t : tones) {
            SCOPED_TRACE(testing::Message() << m.name << ", " << t.name);
            F0 f0;
            configure(f0, 3500, 50, 1000, m.usehisto);
            m.select(f0);
            ready(f0);
            // Normalisation rewrites the buffer it is given, so each method gets its own copy of
            // the tone.
            std::vector<float> spectrum = t.spectrum;
            F0SlotArray a{}, b{};
            f0.processFrame(0, spectrum.data(), a, b);
            // 0.5 % is 0.75 Hz at 150 Hz, far too narrow for an octave error (75 or 300 Hz) to
            // pass.
            EXPECT_NEAR(bestRecord(a).f0, t.f0, 0.005 * t.f0);
        }
    }
}

// Buffers refused by the allocation hook in the tests below.
f0lib::Buffer gRefused;
// Returning true refuses the buffer. A plain function cannot capture anything, so the choice
// travels through the global, which a case must set before allocate() runs. The hook itself is set
// on the case's own F0, so a leftover choice does not affect the cases without a hook.
bool refuseOne(f0lib::Buffer which) { return which == gRefused; }

// Covers refused buffers and sizes that are rejected by computation. With factor 4, an f0min of
// 1e-6 asks for 88200 / 1e-6 = 8.8e10 rows, more than an int holds, and a factor of 0 gives none.
// With the histogram off, 8.8e8 points still fit an int, so the maxima are the first buffer to
// fail. The printed text has tabs, a newline and in places a leading number, which the exception
// text leaves out.
TEST(F0Allocation, FailuresEndTheRunWithTheirText) {
    const struct {
        const char* name;
        std::function<void(F0&)> setUp;
        const char* printed;
        const char* message;
    } cases[] = {
        {"peak list refused",
         [](F0& f) { gRefused = f0lib::Buffer::Peaks, f.state().allocationHook = refuseOne; },
         "\terreur: allocation memoire pour pics\n", "F0::erreur: allocation memoire pour pics"},
        {"histogram refused",
         [](F0& f) { gRefused = f0lib::Buffer::HistoBlock, f.state().allocationHook = refuseOne; },
         "0  \terreur: allocation memoire pour histo\n", "F0::erreur: allocation memoire pour histo"},
        {"sums refused",
         [](F0& f) { gRefused = f0lib::Buffer::HistoSums, f.state().allocationHook = refuseOne; },
         "\terreur: allocation memoire pour somme_histo\n", "F0::erreur: allocation memoire pour somme_histo"},
        {"maxima refused",
         [](F0& f) { gRefused = f0lib::Buffer::HistoMaxima, f.state().allocationHook = refuseOne; },
         "\terreur: allocation memoire pour pics_histo\n", "F0::erreur: allocation memoire pour pics_histo"},
        // f0min 1e-4: 1.4e8 rows of 1024 cells, far beyond the block limit; nothing is touched.
        {"tiny f0min", [](F0& f) { f.setFreqLimits(3500, 1e-4, 1000, -1); },
         "0  \terreur: allocation memoire pour histo\n", "F0::erreur: allocation memoire pour histo"},
        {"row count beyond an int", [](F0& f) { f.setFreqLimits(22050, 1e-6, 1000, -1); },
         "\terreur: allocation memoire pour histo\n", "F0::erreur: allocation memoire pour histo"},
        {"no row", [](F0& f) { f.setSubFactor(0); }, "\terreur: allocation memoire pour histo\n",
         "F0::erreur: allocation memoire pour histo"},
        {"maxima beyond the limit", [](F0& f) { f.setUseHisto(false), f.setFreqLimits(22050, 1e-4, 1000, -1); },
         "\terreur: allocation memoire pour pics_histo\n", "F0::erreur: allocation memoire pour pics_histo"},
        {"peak list beyond the limit", [](F0& f) { f.setFftGeometry(0, (1 << 28) + 2); },
         "\terreur: allocation memoire pour pics\n", "F0::erreur: allocation memoire pour pics"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F0 f0;
        configure(f0, 3500, 50, 1000);
        c.setUp(f0);
        // Comes after the case's set-up because the sizes that allocate() checks are derived here.
        // An impossible size passes prepare() and is refused by allocate().
        f0.prepare();
        krvtest::CapturedErrors errors;
        try {
            f0.allocate();
            ADD_FAILURE() << "no exception";
        } catch (const krv::KRVError& e) {
            EXPECT_EQ(e.exitValue(), -1);
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(errors.text(), c.printed);
    }
}

// prepare() alone does not make the object usable, and a later prepare() with another geometry
// makes the earlier allocation invalid again. Both times the frame must be refused before any
// buffer is used.
TEST(F0Allocation, FrameBeforeAllocationIsRefused) {
    F0 f0;
    configure(f0, 3500, 50, 1000);
    f0.prepare();
    std::vector<float> spectrum(2 * kBins, 1.0f);
    F0SlotArray a{}, b{};
    EXPECT_THROW(f0.processFrame(0, spectrum.data(), a, b), krv::KRVError);
    f0.allocate();
    f0.setUseHisto(false);
    f0.processFrame(0, spectrum.data(), a, b);  // the histogram is not needed
    f0.setUseHisto(true);
    // 2049 bins call for 1024 peak entries, and no allocate() follows for them, so the next frame
    // has to throw.
    f0.setFftGeometry(4096, 2049);
    f0.prepare();
    EXPECT_THROW(f0.processFrame(0, spectrum.data(), a, b), krv::KRVError);
}

}  // namespace

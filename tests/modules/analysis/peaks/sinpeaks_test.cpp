// Sinusoid/noise classification of spectral peaks: the spread measure, the classifier's edge
// cases, the calibration on white noise, the raw voiced/unvoiced frequency and the per-frame
// pass over queued frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dsp/rand48.h"
#include "dsp/spectrum_kernels.h"
#include "modules/analysis/fft_method_fixture.h"
#include "modules/analysis/peaks/sinpeaks.h"
#include "norvix/norvix_fft.h"

namespace {

using namespace fft_test;

// ---- Frames made by hand ----

// An amplitude/phase frame of N = 2 (B - 1) with the given amplitudes and peak lists; the region
// bounds start as the minima.
std::unique_ptr<AnaFrame> handFrame(const std::vector<float>& amplitudes, const std::vector<int>& maxima,
                                    const std::vector<int>& minima) {
    const int B = static_cast<int>(amplitudes.size());
    // 2 B floats hold B amplitude/phase pairs, which is N + 2 for N = 2 (B - 1). Peak i owns the
    // bins from bound i up to, but not including, bound i + 1, so the minima need one entry more
    // than the maxima.
    auto frame = std::make_unique<AnaFrame>(2 * B, kReprAmpPhase);
    for (int k = 0; k < B; ++k) frame->mRealView[k] = amplitudes[k];
    frame->mvMaxPos.resize(static_cast<int>(maxima.size()));
    for (size_t i = 0; i < maxima.size(); ++i) frame->mvMaxPos[int(i)] = maxima[i];
    frame->mvMinPos.resize(static_cast<int>(minima.size()));
    for (size_t i = 0; i < minima.size(); ++i) frame->mvMinPos[int(i)] = minima[i];
    frame->mvMinPosAdj = frame->mvMinPos;
    return frame;
}

// One windowed block through the real FFT into magnitudes, with its minima and maxima; the
// region bounds start as the minima.
void spectrumFrame(AnaFrame& frame, const std::vector<float>& block, const norvix::Vector<float>& window, int N) {
    norvix::Vector<float> x(static_cast<int>(block.size()));
    // Samples beyond the window's end become 0, so a window shorter than the block acts as if it
    // were zero-padded.
    for (int k = 0; k < x.size(); ++k) x[k] = block[k] * (k < window.size() ? window[k] : 0.0f);
    frame.resize(N + 2);
    frame.mCode = kReprAmpPhase;
    // The views are set up again after the resize, since they refer to the frame's data, which a
    // resize may move.
    frame.setComplexViews();
    norvix::realfft_vec(x, frame.mData, N);
    // Works in place: the complex spectrum in mData is overwritten by its magnitudes, so a caller
    // that needs the phases has to take them earlier.
    cartToMagnitudeComplex(N, frame.mData.data(), reinterpret_cast<std::complex<float>*>(frame.mData.data()));
    frame.mHeader.mExt.mWinLength = window.size();
    frame.updateMinMax();
    // The classifier moves these bounds. A frame reused for the next block needs fresh ones, or
    // the shifts made for the previous spectrum would carry over.
    frame.mvMinPosAdj = frame.mvMinPos;
}

// The generator is taken by reference, so successive blocks continue one sequence and do not
// repeat the same noise.
std::vector<float> noiseBlock(Rand48& generator, int n, double scale = 1.0) {
    std::vector<float> x(n);
    for (float& v : x) v = static_cast<float>(scale * (2.0 * generator.next() - 1.0));
    return x;
}

std::vector<float> sineBlock(double frequency, int n, double amplitude = 0.5, int offset = 0) {
    std::vector<float> x(n);
    // The offset moves the block along the same endless tone, which changes the starting phase and
    // not the frequency.
    for (int k = 0; k < n; ++k) x[k] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * (k + offset) / kRate));
    return x;
}

// A method with a linear table spread = k * probability, so that T = k * level.
void linearTable(Fft& fft, float k) {
    fft.mvNoiseNBDProb = norvix::Vector<float>{0.0f, 1.0f};
    fft.noiseSpreadEdges = norvix::Vector<float>{0.0f, k};
    // No level equals -1, so the next classification has to derive T and W from the new table.
    // Without this it would keep the values of the old table whenever the level had not changed.
    fft.cachedNoiseLevel = -1.0f;
}

// ---- The generator ----

TEST(SinPeaks, GeneratorFollowsTheDrand48Sequence) {
    // srand48 puts the seed above the fixed low word 0x330E, so seed 1 gives the state 0x1330E
    // that a new Rand48 starts from.
    srand48(1);
    Rand48 generator;
    EXPECT_EQ(generator.state(), 0x1330Eu);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(long(generator.nextBits()), lrand48()) << k;
}

// ---- peakSpread ----

TEST(SinPeaks, PeakSpreadTable) {
    struct Case {
        const char* name;
        std::vector<float> region;
        float peak;
        float expected;  // NaN: not a number expected
    };
    const float nan = std::nanf("");
    // n equal bins have the index variance (n^2 - 1) / 12, and the spread is its root divided by
    // n: sqrt(24 / 12) / 5 = 0.283 for five bins. A common factor in the amplitudes cancels, so
    // the five bins of 2.0 with peak 1.0 still follow the formula. A variance that rounds below
    // zero gives 1.0, which no low threshold accepts, and not the NaN of a negative root.
    const Case cases[] = {
        {"one bin", {0.7f}, 0.7f, 0.0f},
        {"three equal bins", {1.0f, 1.0f, 1.0f}, 1.0f, float(std::sqrt(8.0 / 12.0) / 3.0)},
        {"five equal bins", {2.0f, 2.0f, 2.0f, 2.0f, 2.0f}, 1.0f, float(std::sqrt(24.0 / 12.0) / 5.0)},
        {"a clean peak is narrow", {1e-3f, 1.0f, 1e-3f}, 1.0f, 0.0f},
        {"no bins", {}, 1.0f, nan},
        // One weight of 1e4 beside two of about 5e-9: the variance cancels to -2.2e-16.
        {"variance rounding below zero", {8.387721027247608e-05f, 1.0f, 8.38304404169321e-05f}, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        norvix::Vector<float> v(static_cast<int>(c.region.size()));
        for (int k = 0; k < v.size(); ++k) v[k] = c.region[k];
        const float spread = peakSpread(norvix::VectorSlice<float>(v.data(), v.size()), c.peak);
        // NaN compares unequal to everything, so EXPECT_NEAR could not confirm it.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(spread));
        } else {
            EXPECT_NEAR(spread, c.expected, 1e-5);
        }
    }
    // Three equal bins: sqrt((n^2 - 1) / 12) / n.
    norvix::Vector<float> three{1.0f, 1.0f, 1.0f};
    EXPECT_NEAR(peakSpread(norvix::VectorSlice<float>(three.data(), 3), 1.0f), 0.27217f, 1e-5);
    // A strided view reads every second value.
    norvix::Vector<float> pairs{1.0f, 9.0f, 1.0f, 9.0f, 1.0f};
    // The bounds of binRange are inclusive: 0 to 2 yields three bins. The values of 9 between them
    // would change the result if the stride were ignored.
    EXPECT_NEAR(peakSpread(binRange(norvix::VectorSlice<float>(pairs.data(), 5, 2), 0, 2), 1.0f), 0.27217f, 1e-5);
    // A last bin below the first gives an empty range, not a negative size.
    EXPECT_EQ(binRange(norvix::VectorSlice<float>(pairs.data(), 5, 2), 2, 1).size(), 0);
}

// ---- classifyPeaks ----

struct Classified {
    // Widened from bytes to int, so that failures print numbers and not characters.
    std::vector<int> labels;
    // The region bounds as the classifier left them, which can differ from the minima.
    std::vector<int> bounds;
    // The lowest labelled bin, or -1 when no bin is labelled.
    int first;
    float energy;
};

Classified classify(Fft& fft, AnaFrame& frame) {
    Classified c{};
    // Impossible start values: a test that expects -1 and 0 then proves that classifyPeaks set
    // both outputs even when it found nothing.
    c.first = 99;
    c.energy = 99.0f;
    // The frame's own adjusted bounds are both input and output, so a second call on the same
    // frame starts from the shifted bounds.
    fft.classifyPeaks(frame, frame.mvIsSin, c.first, c.energy, frame.mvMinPosAdj);
    c.labels.assign(frame.mvIsSin.begin(), frame.mvIsSin.end());
    c.bounds.assign(frame.mvMinPosAdj.begin(), frame.mvMinPosAdj.end());
    return c;
}

TEST(SinPeaks, ClassifierEdgeCases) {
    FftSetup setup;
    Fft& fft = setup.make();
    linearTable(fft, 0.5f);  // level 0.1: T = 0.05

    {
        SCOPED_TRACE("no peaks");
        // Without peaks the labels are still sized to the 5 bins and cleared, and T is still
        // derived: 0.5 * 0.1 = 0.05.
        auto f = handFrame({1, 2, 3, 4, 5}, {}, {0});
        const Classified c = classify(fft, *f);
        EXPECT_EQ(c.labels, std::vector<int>(5, 0));
        EXPECT_EQ(c.first, -1);
        EXPECT_EQ(c.energy, 0.0f);
        EXPECT_FLOAT_EQ(fft.sinThreshold, 0.05f);
        EXPECT_EQ(fft.sinFadeWidth, 0.0f);
    }
    {
        SCOPED_TRACE("end of data keeps the labels");
        auto f = handFrame({0, 0, 1, 0, 0}, {2}, {0, 4});
        f->mvIsSin.resize(5);
        // A value the classifier does not produce here; finding it unchanged shows that an end
        // frame is left before the labels are reset.
        f->mvIsSin = uint8_t(7);
        f->mHeader.mEndOfData = 1;
        const Classified c = classify(fft, *f);
        EXPECT_EQ(c.labels, std::vector<int>(5, 7));
        EXPECT_EQ(c.first, -1);
        EXPECT_EQ(c.energy, 0.0f);
    }
    {
        SCOPED_TRACE("a clean peak is a sinusoid");
        auto f = handFrame({0, 0.001f, 1, 0.001f, 0, 0, 0}, {2}, {0, 4});
        // Bounds are exclusive at the top, so raising the last one from 4 to 5 brings bin 4 into
        // the region and bins 0 to 4 are labelled.
        f->mvMinPosAdj[1] = 5;
        const Classified c = classify(fft, *f);
        EXPECT_EQ(c.labels, (std::vector<int>{63, 63, 63, 63, 63, 0, 0}));
        EXPECT_EQ(c.first, 0);
        EXPECT_FLOAT_EQ(c.energy, 1.0f);
    }
    {
        SCOPED_TRACE("bin 1 louder than bin 2: the first peak is not examined");
        // Bin 1 holds 1 and bin 2 holds 0.5, so the work starts with the second peak. Its region
        // is bins 3 to 7, which makes 3 the first sinusoidal bin.
        auto f = handFrame({0, 1, 0.5f, 0, 0.001f, 1, 0.001f, 0, 0}, {1, 5}, {0, 3, 8});
        const Classified c = classify(fft, *f);
        EXPECT_EQ(c.labels, (std::vector<int>{0, 0, 0, 63, 63, 63, 63, 63, 0}));
        EXPECT_EQ(c.first, 3);
        EXPECT_FLOAT_EQ(c.energy, 1.0f);
    }
    {
        SCOPED_TRACE("a negligible peak is never a sinusoid");
        // The weak peak stands alone in its region, so its spread would be small enough to pass;
        // it is refused for its level, 1e-10 beside a peak of 1.
        auto f = handFrame({0, 0, 1e-10f, 0, 0, 0.001f, 1, 0.001f, 0}, {2, 6}, {0, 4, 8});
        const Classified c = classify(fft, *f);
        EXPECT_EQ(c.labels, (std::vector<int>{0, 0, 0, 0, 63, 63, 63, 63, 0}));
        EXPECT_EQ(c.first, 4);
        EXPECT_FLOAT_EQ(c.energy, 1.0f);
    }
    {
        SCOPED_TRACE("a noise peak above a sinusoid cedes its boundary bin");
        // Peak 0 clean at bin 2 (bounds 0..3), peak 1 flat noise at bins 4..8 (minimum at 4).
        auto f = handFrame({0, 0.001f, 1, 0.001f, 0.05f, 0.6f, 0.6f, 0.7f, 0.5f, 0}, {2, 7}, {0, 4, 9});
        const Classified c = classify(fft, *f);
        EXPECT_EQ(c.labels, (std::vector<int>{63, 63, 63, 63, 63, 0, 0, 0, 0, 0}));
        // The shared bound moves from 4 to 5: the minimum at bin 4 now belongs to the sinusoid
        // below, and the noise region begins one bin later.
        EXPECT_EQ(c.bounds, (std::vector<int>{0, 5, 9}));
        EXPECT_EQ(c.first, 0);
        // Classified again, the sinusoid takes no bin back: its boundary bin is already labelled
        // by itself, and the noise peak starts at its raised bound.
        const Classified again = classify(fft, *f);
        EXPECT_EQ(again.labels, c.labels);
        EXPECT_EQ(again.bounds, c.bounds);
    }
    {
        SCOPED_TRACE("a sinusoid takes back an unlabelled boundary bin");
        auto f = handFrame({0, 0.6f, 0.7f, 0.6f, 0, 0.001f, 1, 0.001f, 0}, {2, 6}, {0, 4, 8});
        f->mvMinPosAdj[1] = 5;  // raised before, bin 4 unlabelled
        const Classified c = classify(fft, *f);
        // The bound returns from 5 to 4, so the sinusoid's region again starts at its minimum and
        // bin 4 receives its label.
        EXPECT_EQ(c.bounds, (std::vector<int>{0, 4, 8}));
        EXPECT_EQ(c.first, 4);
        EXPECT_EQ(c.labels, (std::vector<int>{0, 0, 0, 0, 63, 63, 63, 63, 0}));
    }
    {
        SCOPED_TRACE("an empty region is not a sinusoid");
        // The region starts at 3 and ends before 1, so it has no bins. The spread of no bins is
        // NaN, and a comparison with T must not let that pass as a sinusoid.
        auto f = handFrame({0, 0.001f, 1, 0.001f, 0}, {2}, {3, 1});
        const Classified c = classify(fft, *f);
        EXPECT_EQ(c.labels, std::vector<int>(5, 0));
        EXPECT_EQ(c.first, -1);
    }
}

TEST(SinPeaks, FadeZoneGradesTheLabels) {
    FftSetup setup;
    setup.g.mAnalysis[0].mVuErrlev = "0.1,0.05";
    Fft& fft = setup.make();

    // A two-bin region whose spread O is known; the table puts T - O just below or above W.
    auto f = handFrame({0.0f, 0.3f, 1.0f, 0.0f}, {2}, {1, 2});
    // Bins 1 and 2 form the region, the same two values that are measured directly below to get O.
    f->mvMinPosAdj[0] = 1;
    f->mvMinPosAdj[1] = 3;
    norvix::Vector<float> region{0.3f, 1.0f};
    const float O = peakSpread(norvix::VectorSlice<float>(region.data(), 2), 1.0f);
    ASSERT_GT(O, 0.001f);
    struct Case {
        const char* name;
        float wOverO;  // W / O; T = 2 W with level 0.1 and fade 0.05
        int label;
    };
    // With T = 2 W the label is 63 (T - O) / W, cut to an integer and limited to 0 and 63. For W =
    // 0.999 O, T - O is 0.998 O, the quotient 0.99900 and the label 62. For W = O / 1.5, T is
    // 1.333 O, the quotient just above 0.5 and the label 31. For W = 0.45 O, T is 0.9 O and lies
    // below the spread, so the label is 0.
    const Case cases[] = {
        {"T - O just below W", 0.999f, 62},
        {"T - O above W", 1.01f, 63},
        {"T - O half of W", 1.0f / 1.5f + 1e-4f, 31},
        {"T below O", 0.45f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On the linear table W = k * 0.05, so this k makes W exactly the wanted multiple of O.
        linearTable(fft, O * c.wOverO / 0.05f);
        const Classified r = classify(fft, *f);
        EXPECT_NEAR(fft.sinFadeWidth, O * c.wOverO, 1e-6);
        EXPECT_EQ(r.labels[2], c.label) << (fft.sinThreshold - O) / fft.sinFadeWidth;
    }

    // The same level with another fade keeps T and W.
    linearTable(fft, 1.0f);
    classify(fft, *f);
    const float T = fft.sinThreshold, W = fft.sinFadeWidth;
    EXPECT_FLOAT_EQ(W, 0.05f);
    // The cache is keyed on the level alone. A fade that changes by itself therefore has no effect
    // until the level changes too.
    fft.mNoiseErrLevelFade.initParam(std::string("0.02"), setup.g.mHostUserData, 0, 0.0f);
    classify(fft, *f);
    EXPECT_EQ(fft.sinThreshold, T);
    EXPECT_EQ(fft.sinFadeWidth, W);
    // A new level recomputes both.
    fft.mNoiseErrLevel.initParam(std::string("0.2"), setup.g.mHostUserData, 0, 0.1f);
    classify(fft, *f);
    // With k = 1, T is the level 0.2, and W is 0.2 - (0.2 - 0.02) = 0.02, so the fade set earlier
    // takes effect now.
    EXPECT_FLOAT_EQ(fft.sinThreshold, 0.2f);
    EXPECT_FLOAT_EQ(fft.sinFadeWidth, 0.02f);
}

// ---- Calibration ----

// Needs peaks through "-vu_remix 1,1".
struct Calibrated {
    explicit Calibrated(const char* errlev = "", int window = 1024, int fftSize = 1024, float nument = 6.0f,
                        int channels = 1)
        : setup({{"hanning", window}}, fftSize) {
        // These options have to be in place before make(), because connecting the method runs the
        // calibration with them.
        setup.g.mAnalysis[0].mVuRemix = "1,1";
        setup.g.mAnalysis[0].mVuErrlev = errlev;
        setup.g.mAnalysis[0].mVuNument = nument;
        setup.g.mNumChannels = channels;
    }
    Fft& make(int channel = 0) { return setup.makeAndConnect(channel); }
    FftSetup setup;
};

TEST(SinPeaks, CalibrationTables) {
    Calibrated a;
    Fft& fft = a.make();
    const int n = fft.mvNoiseNBDProb.size();
    ASSERT_GE(n, 3);
    ASSERT_EQ(fft.noiseSpreadEdges.size(), n);
    ASSERT_EQ(fft.noiseSpreadHist.size(), 201);
    // One leading probability 0, increasing, the first probability 1 at the end.
    EXPECT_EQ(fft.mvNoiseNBDProb[0], 0.0f);
    // A single leading 0 and a single closing 1 keep the table unambiguous: level 0 finds one edge
    // and level 1 finds one edge.
    EXPECT_GT(fft.mvNoiseNBDProb[1], 0.0f);
    EXPECT_EQ(fft.mvNoiseNBDProb[n - 1], 1.0f);
    EXPECT_LT(fft.mvNoiseNBDProb[n - 2], 1.0f);
    for (int k = 1; k < n; ++k) {
        EXPECT_GE(fft.mvNoiseNBDProb[k], fft.mvNoiseNBDProb[k - 1]);
        // The edges lie one histogram step apart, 1/400 = 0.0025.
        EXPECT_NEAR(fft.noiseSpreadEdges[k] - fft.noiseSpreadEdges[k - 1], 1.0 / 400, 1e-6);
    }
    long counted = 0;
    for (int k = 0; k < 201; ++k) counted += fft.noiseSpreadHist[k];
    EXPECT_GE(counted, 40000);
    // Level 0.1: 10 % of the noise spreads lie below T.
    EXPECT_GT(fft.sinThreshold, fft.noiseSpreadEdges[0]);
    // Exact equality is meant: the same interpolation over the same table has to give the same
    // float.
    EXPECT_EQ(fft.sinThreshold, norvix::interp1m(fft.mvNoiseNBDProb, fft.noiseSpreadEdges, 0.1));
    EXPECT_EQ(fft.cachedNoiseLevel, 0.1f);
    EXPECT_EQ(fft.sinFadeWidth, 0.0f);
    EXPECT_GT(fft.noiseBandRatio, 0.0f);
    EXPECT_LT(fft.noiseBandRatio, 1.0f);
    // A generator that has left its initial state shows that noise was really drawn; the test of
    // the refused band uses the opposite check.
    EXPECT_NE(fft.mNoiseGenerator.state(), Rand48::kInitialState);
    // The reporting channel published its thresholds.
    EXPECT_EQ(a.setup.g.mSinThresholds[0], fft.sinThreshold);
    EXPECT_EQ(a.setup.g.mSinThresholds[1], fft.sinFadeWidth);
    EXPECT_EQ(a.setup.g.mSinThresholds[2], fft.noiseBandRatio);

    // Two methods built alike draw the same noise.
    Calibrated b;
    // Each method owns a generator that starts from the same state, so equality to the last bit is
    // expected. A generator shared between methods would give the second one different noise.
    Fft& twin = b.make();
    ASSERT_EQ(twin.mvNoiseNBDProb.size(), n);
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(twin.mvNoiseNBDProb[k], fft.mvNoiseNBDProb[k]);
        EXPECT_EQ(twin.noiseSpreadEdges[k], fft.noiseSpreadEdges[k]);
    }
    EXPECT_EQ(twin.sinThreshold, fft.sinThreshold);
    EXPECT_EQ(twin.noiseBandRatio, fft.noiseBandRatio);
}

TEST(SinPeaks, CalibrationLevelsAndFade) {
    {
        SCOPED_TRACE("level 0: the first kept edge");
        Calibrated a("0");
        Fft& fft = a.make();
        // The table begins with probability 0, so looking up level 0 returns the first edge
        // itself.
        EXPECT_EQ(fft.sinThreshold, fft.noiseSpreadEdges[0]);
    }
    {
        SCOPED_TRACE("a fade larger than the level: the widest fade zone");
        Calibrated a("0.1,0.5");
        Fft& fft = a.make();
        // The level minus the fade is 0.1 - 0.5 = -0.4, below the table. The lower end of the fade
        // zone is held at the first edge, which limits W to T minus that edge.
        EXPECT_FLOAT_EQ(fft.sinFadeWidth, fft.sinThreshold - fft.noiseSpreadEdges[0]);
        EXPECT_GT(fft.sinFadeWidth, 0.0f);
    }
    {
        SCOPED_TRACE("a fade inside the level");
        Calibrated a("0.3,0.1");
        Fft& fft = a.make();
        // The lower end of the fade zone is looked up at 0.3 - 0.1 = 0.2.
        EXPECT_FLOAT_EQ(fft.sinFadeWidth,
                        fft.sinThreshold - norvix::interp1m(fft.mvNoiseNBDProb, fft.noiseSpreadEdges, 0.2));
    }
}

TEST(SinPeaks, EveryChannelCalibratesOnlyOneReports) {
    Calibrated a("", 1024, 1024, 6.0f, 2);
    // Selects the second channel to publish, so that the order of construction alone cannot decide
    // who reports.
    a.setup.g.mSinThresholdChannel = 1;
    Fft& first = a.make(0);
    // The value -1 still stands after channel 0 has calibrated: it computes thresholds for itself
    // but does not publish them.
    EXPECT_EQ(a.setup.g.mSinThresholds[0], -1.0f);  // channel 0 does not report
    Fft& second = a.make(1);
    ASSERT_FALSE(first.mvNoiseNBDProb.empty());
    ASSERT_EQ(first.mvNoiseNBDProb.size(), second.mvNoiseNBDProb.size());
    for (int k = 0; k < first.mvNoiseNBDProb.size(); ++k)
        EXPECT_EQ(first.mvNoiseNBDProb[k], second.mvNoiseNBDProb[k]);
    EXPECT_EQ(first.sinThreshold, second.sinThreshold);
    EXPECT_EQ(a.setup.g.mSinThresholds[0], second.sinThreshold);
    EXPECT_EQ(a.setup.g.mSinThresholds[2], second.noiseBandRatio);

    // Both classify a clean peak as a sinusoid.
    for (Fft* fft : {&first, &second}) {
        auto f = handFrame({0, 0.001f, 1, 0.001f, 0, 0}, {2}, {0, 4});
        // Checks that the channel which does not report has usable thresholds of its own.
        EXPECT_EQ(classify(*fft, *f).labels[2], 63);
    }
}

TEST(SinPeaks, BandTooWideFailsBeforeAnyNoise) {
    // Hanning 1024: about 4 bins per main lobe, 200 of them reach N / 2 = 512.
    Calibrated a("", 1024, 1024, 200.0f);
    // Built and connected in separate steps, because the error is thrown while connecting and fft
    // is still needed for the checks afterwards.
    Fft& fft = a.setup.make();
    try {
        a.setup.connect();
        FAIL() << "no error";
    } catch (const krv_2_99_94::ParameterError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Korvane::Parameter Error::Fft::adaptSinThresholds\n") +
                                             lang_getmessage("analyse-fft:vu_nument_too_small"));
        EXPECT_EQ(e.exitValue(), -1);
    }
    // The width is checked first: an untouched generator and an empty table show that the
    // calibration had not begun.
    EXPECT_EQ(fft.mNoiseGenerator.state(), Rand48::kInitialState);
    EXPECT_TRUE(fft.mvNoiseNBDProb.empty());
}

TEST(SinPeaks, BandJustBelowHalfTheFftStillEnds) {
    Calibrated probe;
    // The main-lobe width is known only after a connection, so a first method is built to measure
    // it.
    const float b = probe.make().mBWSing;  // one window: b is the method's main-lobe width
    const int N = 1024;
    // Chosen so that bands times lobe width rounds to 511 bins, one below the limit of N / 2 =
    // 512. The calibration must still finish with so little room left for the band.
    Calibrated a("", 1024, N, float((N / 2 - 1) / double(b)));
    Fft& fft = a.make();
    EXPECT_EQ(std::lround(fft.mVoicingBands * b), N / 2 - 1);
    EXPECT_GE(fft.noiseBandRatio, 0.0f);
    EXPECT_LE(fft.noiseBandRatio, 1.0f);
}

// Every noise spread is 1.0: no probability ever rises above 0.
class FlatSpreadFft : public Fft {
public:
    using Fft::Fft;
    // Replaces the measured spread of the calibration noise. A value of 1.0 lies above the table's
    // range, so the cumulative probability stays 0 throughout.
    float noisePeakSpread(const norvix::VectorSlice<float>&, float) const override { return 1.0f; }
};

TEST(SinPeaks, NoSpreadBelowOneIsAnInternalError) {
    Calibrated a;
    a.setup.make<FlatSpreadFft>();
    try {
        a.setup.connect();
        FAIL() << "no error";
    } catch (const krv_2_99_94::InternalError& e) {
        // With a table of zeros no level can be looked up, so the connection has to fail and not
        // continue with a meaningless threshold.
        const std::string text = e.what();
        EXPECT_NE(text.find("Fft::adaptSinThresholds\n"), std::string::npos) << text;
        EXPECT_NE(text.find("all elements of mvNoiseNBDProb are zero\n"), std::string::npos) << text;
        EXPECT_EQ(e.exitValue(), -1);
    }
}

// ---- Classification against the calibration ----

TEST(SinPeaks, NoisePeaksPassAtTheNoiseErrorLevel) {
    // T is the point below which the given share of noise spreads lies. Fresh noise from another
    // seed should therefore be mistaken for sinusoids at that same rate: about 10 % of the peaks
    // at level 0.1 and 30 % at 0.3, within 2 points.
    for (const char* level : {"0.1", "0.3"}) {
        SCOPED_TRACE(level);
        Calibrated a(level, 2048, 2048);
        Fft& fft = a.make();
        const norvix::Vector<float>& window = fft.getWindow(2048).window();
        Rand48 generator(0x5eed1234);
        AnaFrame frame(2050, kReprAmpPhase);
        long peaks = 0, passed = 0;
        for (int block = 0; block < 200; ++block) {
            spectrumFrame(frame, noiseBlock(generator, 2048), window, 2048);
            Classified c = classify(fft, frame);
            for (int i = 0; i < frame.mvMaxPos.size(); ++i) {
                ++peaks;
                // No fade is given, so W is 0 and a label is either 0 or 63; counting labels above
                // 0 counts whole decisions.
                if (c.labels[frame.mvMaxPos[i]] > 0) ++passed;
            }
        }
        EXPECT_NEAR(double(passed) / peaks, std::atof(level), 0.02) << passed << " of " << peaks;
    }
}

TEST(SinPeaks, ToneRegionIsFullySinusoidal) {
    Calibrated a;
    Fft& fft = a.make();
    const norvix::Vector<float>& window = fft.getWindow(1024).window();
    AnaFrame frame(1026, kReprAmpPhase);
    // Different positions in the tone give different phases at the block's edges, on which the
    // result must not depend.
    for (int offset : {0, 256, 5000, 11111}) {
        SCOPED_TRACE(offset);
        spectrumFrame(frame, sineBlock(440.0, 1024, 0.5, offset), window, 1024);
        const Classified c = classify(fft, frame);
        int peak = -1;
        for (int i = 0; i < frame.mvMaxPos.size(); ++i)
            if (frame.mvMaxPos[i] == 10) peak = i;
        ASSERT_GE(peak, 0);
        for (int k = c.bounds[peak]; k < c.bounds[peak + 1]; ++k) EXPECT_EQ(c.labels[k], 63) << k;
        // Equality also shows that none of the small peaks below the tone was labelled.
        EXPECT_EQ(c.first, c.bounds[peak]);
        EXPECT_GT(c.energy, 0.0f);
    }
}

// ---- estimateRawVUF ----

// A method with its sizes set by hand: N = 64 at 44.1 kHz (bin width 689 Hz), b = 2 bins.
struct VufMethod {
    explicit VufMethod(const char* f0lim = "", const char* lowLimit = "") {
        // The method is made but not connected, so no calibration runs and the sizes and limits
        // below stay as written. The option strings have to be set before make(), which reads
        // them.
        setup.g.mAnalysis[0].mVuF0lim = f0lim;
        setup.g.mAnalysis[0].mVuF0limHi = lowLimit;
        Fft& f = setup.make();
        f.mFftSize = 64;
        f.mSampleRate = kRate;
        f.mBinWidth = static_cast<float>(kRate / 64);
        f.mMaxWinLength = f.mMinWinLength = 64;
        f.mBWSing = 2.0f;
        // A band is 2 lobes of 2 bins, so 4 bins, the same width as the peak regions of vufFrame.
        f.mVoicingBands = 2.0f;  // bands of 4 bins, step 4
        f.mVoicingThreshold = 0.3f;
        f.mVoicingFreqLo = 4000.0f;
        f.mVoicingFreqHi = 20000.0f;
        // A baseline of 0 means that noise alone is expected to put no energy into sinusoidal
        // bins.
        f.noiseBandRatio = 0.0f;
        fft = &f;
    }
    FftSetup setup;
    Fft* fft;
};

// 33 bins, peaks every 4 bins from bin 2 (regions 0-4, 4-8, ...), labels given per peak.
std::unique_ptr<AnaFrame> vufFrame(const std::vector<int>& peakLabels) {
    std::vector<float> amp(33, 0.1f);
    std::vector<int> maxima, minima{0};
    for (int i = 0; i < 8; ++i) {
        // Peaks at 2, 6, ... 30 lie between minima at 0, 4, ... 32. The closing bin 32 belongs to
        // no region and keeps label 0.
        maxima.push_back(4 * i + 2);
        minima.push_back(4 * i + 4);
        amp[4 * i + 2] = 1.0f;
    }
    auto f = handFrame(amp, maxima, minima);
    f->mvIsSin.resize(33);
    f->mvIsSin = uint8_t(0);
    for (int i = 0; i < 8; ++i)
        for (int k = 4 * i; k < 4 * i + 4; ++k) f->mvIsSin[k] = static_cast<uint8_t>(peakLabels[i]);
    f->mHeader.mExt.mWinLength = 64;
    // A negative f0 means unknown; tests that need one set it afterwards.
    f->mHeader.mExt.mF0 = -1.0;
    return f;
}

TEST(SinPeaks, RawVufEdgeCases) {
    const double df = kRate / 64;
    const std::vector<int> low3{63, 63, 63, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        const char* f0lim;
        const char* lowLimit;
        std::vector<int> labels;
        double f0;
        int first;
        bool zero;
        bool noPeaks;
        float bands;  // mVoicingBands
        double vuf;
        double sinLim;  // -7: unchanged
    };
    // Frequencies are written as bins times df = 689.06 Hz, so 12 df is the upper end of the third
    // region. The early exits (no sinusoid, no peaks, no signal) leave sinLim at -7, the others
    // set it to f0 + 2 df, or to 0 for f0 = 0. In the last case 33 harmonics of 200 Hz reach 6600
    // Hz, bin 9, and the labelled top region starts at bin 28. Only the lowest region then counts
    // and the result is 4 df.
    const Case cases[] = {
        {"no sinusoidal bin", "", "", low3, 100.0, -1, false, false, 2.0f, 0.0, -7.0},
        {"no peaks", "", "", low3, 100.0, 0, false, true, 2.0f, 0.0, -7.0},
        {"a frame without signal", "", "", low3, 100.0, 0, true, false, 2.0f, 0.0, -7.0},
        {"forced partials with f0 0", "", "", low3, 0.0, 0, false, false, 2.0f, 0.0, 0.0},
        {"f0 negative: nothing forced", "", "", low3, -1.0, 0, false, false, 2.0f, 12 * df, -1.0 + 2 * df},
        {"sinusoids only in the fade zone", "", "", {62, 62, 62, 0, 0, 0, 0, 0}, -1.0, 0, false, false, 2.0f, 0.0,
         -1.0 + 2 * df},
        // f0 = 2 bins: harmonic 1 at bin 2 (region 0-4), harmonic 2 at bin 4 (labelled, region 4-8).
        {"the first band reaches the last bin", "2", "", low3, 2 * df, 0, false, false, 20.0f, 8 * df, 4 * df},
        {"first sinusoid above the lowest harmonic", "", "1", {0, 0, 63, 63, 0, 0, 0, 0}, 2 * df, 8, false, false,
         2.0f, 0.0, 4 * df},
        {"a huge number of forced harmonics", "100000", "", {63, 0, 0, 0, 0, 0, 0, 63}, 2 * df, 0, false, false, 20.0f,
         32 * df, 4 * df},
        // f0 200 Hz: the harmonics are capped at B = 33, the first lies in bin 0 (peak 0).
        {"a huge number of harmonics of 200 Hz", "100000", "", {63, 0, 0, 0, 0, 0, 0, 63}, 200.0, 0, false, false,
         20.0f, 4 * df, 200.0 + 2 * df},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VufMethod m(c.f0lim, c.lowLimit);
        m.fft->mVoicingBands = c.bands;
        auto f = vufFrame(c.labels);
        f->mZeroFrame = c.zero;
        f->mHeader.mExt.mF0 = c.f0;
        // Cleared after the frame is built, so the labels are still present and the missing peaks
        // alone have to cause the result 0.
        if (c.noPeaks) f->mvMaxPos.clear();
        // No case produces -7 by calculation, so it reveals whether the call wrote the limit.
        double sinLim = -7.0;
        const float vuf = m.fft->estimateRawVUF(*f, c.first, sinLim);
        EXPECT_NEAR(vuf, c.vuf, 1e-2);
        EXPECT_NEAR(sinLim, c.sinLim, 1e-6);
    }
}

TEST(SinPeaks, RawVufFollowsTheVoicedBands) {
    const double df = kRate / 64;
    struct Case {
        const char* name;
        std::vector<int> labels;
        float base;
        float hi;  // Hz
        double vuf;
    };
    // A failing band does not end the search: with a gap in the second region the result still
    // reaches 12 df. Raising the baseline from 0 to 0.95 costs one band of 4 bins, 12 df to 8 df.
    // An upper frequency of 12000 Hz is bin 17 (12000 / 689.06 = 17.4), which is why fully
    // sinusoidal labels stop at 16 df there and go on to 28 df with 20000 Hz.
    const Case cases[] = {
        {"three low sinusoids", {63, 63, 63, 0, 0, 0, 0, 0}, 0.0f, 20000.0f, 12 * df},
        {"a gap: the bands over the gap fail, a later one passes", {63, 0, 63, 0, 0, 0, 0, 0}, 0.0f, 20000.0f,
         12 * df},
        {"a high noise baseline fails the partly sinusoidal band", {63, 63, 63, 0, 0, 0, 0, 0}, 0.95f, 20000.0f,
         8 * df},
        {"all sinusoidal, up to the last band", {63, 63, 63, 63, 63, 63, 63, 63}, 0.0f, 20000.0f, 28 * df},
        // binHi = 17: the band centred at bin 18 is not examined; the one before ends at bin 16.
        {"bands centred above the upper frequency are not examined", {63, 63, 63, 63, 63, 63, 63, 63}, 0.0f,
         12000.0f, 16 * df},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VufMethod m;
        m.fft->noiseBandRatio = c.base;
        m.fft->mVoicingFreqHi = c.hi;
        auto f = vufFrame(c.labels);
        double sinLim = 0.0;
        EXPECT_NEAR(m.fft->estimateRawVUF(*f, 0, sinLim), c.vuf, 1e-2);
    }
}

// ---- The pass over queued frames ----

struct Pass {
    explicit Pass(bool voicing) {
        Fft& f = setup.make();
        // The table is filled by hand because the method is not connected; without it the
        // classifier would have no threshold.
        linearTable(f, 0.5f);
        f.mFftSize = 8;
        f.mSampleRate = kRate;
        f.mBinWidth = static_cast<float>(kRate / 8);
        f.mMaxWinLength = f.mMinWinLength = 8;
        f.mBWSing = 1.0f;
        f.mVoicingBands = 1.0f;
        f.mVoicingFreqLo = 4000.0f;
        f.mVoicingFreqHi = 20000.0f;
        f.mVoicingFileOut = voicing;
        // Keeps the labels in demand when voicing is off, so the pass still has work to do.
        f.mTransposeMode = 2;  // peaks without voicing
        fft = &f;
    }
    // Frames of 5 bins with a clean peak at bin 2 (region 0..4) and a packed spectrum.
    AnaFrame* add(double vuf, bool complexSpectrum = true) {
        auto f = handFrame({0, 0.001f, 1, 0.001f, 0}, {2}, {0, 4});
        // Extends the region over bin 4, so that all five bins, the Nyquist bin included, are
        // labelled.
        f->mvMinPosAdj[1] = 5;
        f->mHeader.mExt.mVUFreq = vuf;
        f->mHeader.mExt.mWinLength = 8;
        if (complexSpectrum) {
            f->mvOriCplx.resize(4);
            // Four elements pack the five bins of an 8-point FFT: element 0 holds the real value
            // of bin 0 and, as its imaginary part, that of bin 4. The values are (1, -1), (2, -2),
            // (3, -3) and (4, -4).
            for (int k = 0; k < 4; ++k) f->mvOriCplx[k] = std::complex<float>(float(k + 1), float(-k - 1));
        }
        // The queue takes the frame over; the returned pointer is just for inspecting it later.
        AnaFrame* raw = f.release();
        fft->mFrameQueue.push_back(raw);
        return raw;
    }
    void run() {
        // Set here and not in the constructor, because begin() of a still empty queue would not
        // lead to the frames added later.
        fft->mClassifyIt = fft->mFrameQueue.begin();
        fft->afpClassifySinusoids();
    }
    FftSetup setup;
    Fft* fft;
};

TEST(SinPeaks, PassWithoutVoicing) {
    Pass p(false);
    ASSERT_FALSE(p.fft->needsVUF());
    // A frequency of 0 or more is a given one, and -4 asks for an estimate. Without voicing the
    // pass moves a given value to mVUFreqEstimate and leaves -4 in the header; a frame that asked
    // gets the estimate 0.
    AnaFrame* given = p.add(1500.0);
    AnaFrame* asked = p.add(-4.0);
    p.run();
    EXPECT_EQ(p.fft->mClassifyIt, p.fft->mFrameQueue.end());
    EXPECT_EQ(given->mVUFreqEstimate, 1500.0f);
    EXPECT_EQ(given->mHeader.mExt.mVUFreq, -4.0);
    EXPECT_EQ(asked->mVUFreqEstimate, 0.0f);
    EXPECT_EQ(asked->mHeader.mExt.mVUFreq, -4.0);
    EXPECT_FALSE(p.fft->vufEstimating);
    // Labels and the sinusoidal spectrum: bins 0..4 labelled, bin 0 real part, bin 4 = N/2 the
    // Nyquist value from the imaginary part of element 0.
    EXPECT_EQ(std::vector<int>(given->mvIsSin.begin(), given->mvIsSin.end()), std::vector<int>(5, 63));
    const auto& s = given->mHeader.mExt.mSinCplx;
    ASSERT_EQ(s.size(), 5);
    EXPECT_EQ(s[0], std::complex<float>(1.0f, 0.0f));
    EXPECT_EQ(s[1], std::complex<float>(2.0f, -2.0f));
    EXPECT_EQ(s[3], std::complex<float>(4.0f, -4.0f));
    // Bin 4 is the imaginary part of element 0, -1, placed as a real value; bin 0 likewise keeps
    // no imaginary part.
    EXPECT_EQ(s[4], std::complex<float>(-1.0f, 0.0f));
    EXPECT_EQ(given->mHeader.mExt.mSinCplxRefPos, -1);
    EXPECT_EQ(given->mHeader.mExt.mLastSinBin, 4);
}

TEST(SinPeaks, PassSinusoidalSpectrumFollowsTheLabels) {
    Pass p(false);
    // Noise at bins 3..4: a flat second peak.
    auto f = handFrame({0, 0.001f, 1, 0.6f, 0.6f}, {2, 3}, {0, 2, 4});
    f->mvOriCplx.resize(4);
    for (int k = 0; k < 4; ++k) f->mvOriCplx[k] = std::complex<float>(float(k + 1), 0.5f);
    AnaFrame* frame = f.release();
    p.fft->mFrameQueue.push_back(frame);
    AnaFrame* bare = p.add(0.0, false);
    // Marker values: the pass would overwrite both if it built a sinusoidal spectrum for this
    // frame.
    bare->mHeader.mExt.mLastSinBin = 17;
    bare->mHeader.mExt.mSinCplxRefPos = 1;
    p.run();
    const std::vector<int> labels(frame->mvIsSin.begin(), frame->mvIsSin.end());
    const auto& s = frame->mHeader.mExt.mSinCplx;
    ASSERT_EQ(s.size(), 5);
    // The expected spectrum is derived from the labels the pass produced, so the test checks that
    // the two agree and does not fix which bins are sinusoidal.
    int last = -1;
    for (int k = 0; k < 5; ++k) {
        if (labels[k] > 0) last = k;
        if (labels[k] == 0) {
            EXPECT_EQ(s[k], std::complex<float>(0.0f)) << k;
        } else if (k == 0) {
            EXPECT_EQ(s[k], std::complex<float>(frame->mvOriCplx[0].real(), 0.0f));
        } else {
            EXPECT_EQ(s[k], frame->mvOriCplx[k]) << k;
        }
    }
    EXPECT_EQ(frame->mHeader.mExt.mLastSinBin, last);
    // Without a complex spectrum the frame keeps both.
    EXPECT_EQ(bare->mHeader.mExt.mLastSinBin, 17);
    EXPECT_EQ(bare->mHeader.mExt.mSinCplxRefPos, 1);
    EXPECT_TRUE(bare->mHeader.mExt.mSinCplx.empty());
}

TEST(SinPeaks, PassWithVoicing) {
    {
        SCOPED_TRACE("given frequencies while nothing asked for an estimate");
        Pass p(true);
        AnaFrame* given = p.add(1500.0);
        // A leftover value that has to be reset to 0, since no limit is computed while no estimate
        // is wanted.
        given->mHeader.mExt.mVU_SinLimFreq = 99.0;
        p.run();
        EXPECT_EQ(given->mVUFreqEstimate, 1500.0f);
        EXPECT_EQ(given->mHeader.mExt.mVUFreq, 0.0);
        EXPECT_EQ(given->mHeader.mExt.mVU_SinLimFreq, 0.0);
        EXPECT_FALSE(p.fft->vufEstimating);
    }
    {
        SCOPED_TRACE("once asked, every later frame is estimated");
        Pass p(true);
        // The order matters: the frame that asks comes first and switches estimation on, and the
        // given frame after it is then estimated too while its header keeps 1500.
        AnaFrame* asked = p.add(-4.0);
        AnaFrame* given = p.add(1500.0);
        p.run();
        EXPECT_TRUE(p.fft->vufEstimating);
        // f0 unknown (-1): the sinusoidal limit is f0 + b * bin width.
        EXPECT_NEAR(asked->mHeader.mExt.mVU_SinLimFreq, -1.0 + kRate / 8, 1e-6);
        EXPECT_NEAR(given->mHeader.mExt.mVU_SinLimFreq, -1.0 + kRate / 8, 1e-6);
        EXPECT_EQ(given->mHeader.mExt.mVUFreq, 1500.0);
        EXPECT_EQ(asked->mHeader.mExt.mVUFreq, -4.0);
    }
    {
        SCOPED_TRACE("the end of data stops the pass");
        Pass p(true);
        AnaFrame* end = p.add(-4.0);
        end->mHeader.mEndOfData = 1;
        AnaFrame* after = p.add(-4.0);
        p.run();
        EXPECT_TRUE(after->mvIsSin.empty());
        EXPECT_TRUE(end->mvIsSin.empty());
        // The iterator has stepped past the end frame and rests on the one after it, which a later
        // call would take up; neither frame received labels.
        EXPECT_EQ(p.fft->mClassifyIt, ++p.fft->mFrameQueue.begin());
    }
    {
        SCOPED_TRACE("a remix below the voicing frequency asks for it");
        Pass p(false);
        p.fft->mMixBelowVuf = true;
        EXPECT_TRUE(p.fft->needsVUF());
        AnaFrame* asked = p.add(-4.0);
        p.run();
        EXPECT_TRUE(p.fft->vufEstimating);
        EXPECT_EQ(asked->mHeader.mExt.mVUFreq, -4.0);
        EXPECT_NEAR(asked->mHeader.mExt.mVU_SinLimFreq, -1.0 + kRate / 8, 1e-6);

        // As "-vu_remix 1,1,V" sets it; the gains alone do not ask for the voicing.
        for (const auto& [remix, voicing] : {std::pair{"1,1,V", true}, std::pair{"1,1", false}}) {
            FftSetup setup;
            setup.g.mAnalysis[0].mVuRemix = remix;
            // Making the method is enough, as the option is read there; no connection is needed.
            EXPECT_EQ(setup.make().needsVUF(), voicing) << remix;
        }
    }
}

TEST(SinPeaks, PassNeedsTheExtendedHeader) {
    Pass p(false);
    auto* bare = new AnaFrame();
    // Marks the extended header as absent, so the pass has to raise an error before it reads f0 or
    // voicing data from it.
    bare->mHeader.mExtValid = 0;
    p.fft->mFrameQueue.push_back(bare);
    p.fft->mClassifyIt = p.fft->mFrameQueue.begin();
    try {
        p.fft->afpClassifySinusoids();
        FAIL() << "no error";
    } catch (const krv_2_99_94::KRVError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("Fft::afpClassifySinusoids"), std::string::npos) << text;
        EXPECT_NE(text.find("cannot retrieve extended header info\n"), std::string::npos) << text;
        EXPECT_EQ(e.exitValue(), -1);
    }
}

}  // namespace

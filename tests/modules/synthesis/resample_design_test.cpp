// The resampler's filter design, kernel table, kernel choice and factory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "resample_fixture.h"
#include "runtime/langmessages.h"
#include "test_support.h"

using namespace resample_test;

namespace {

// Builds resamplers from known settings and compares their filter, kernel table, rate range and
// buffer sizes with worked numbers, without running a signal through them. Tests that need a
// transposition or modulation put it into the rig's settings first and then call make, which sets
// the parameters and connects the module. Rates run opposite to cents: +1200 cents halves the
// output rate, so the highest transposition gives the lowest rate, and that rate together with the
// attenuation decides the filter length. The connection and factory tests use a module of their
// own instead of the rig.
struct DesignCase {
    double attenuation;
    double ratio;     // lowest output rate / input rate
    bool byCents;     // reach the ratio with a transposition instead of a target rate
    int phases;       // P
    double beta;
    int halfLength;   // a
    int printedSize;  // 2a + 1
    double printedAttenuation;
};

class ResamplerDesign : public ::testing::TestWithParam<DesignCase> {};

TEST_P(ResamplerDesign, FollowsTheAttenuationAndRatio) {
    const DesignCase& c = GetParam();
    Rig rig;
    if (c.byCents) {
        // Inverts rate = input rate / 2^(cents / 1200): a ratio of 0.5 needs +1200 cents. It has
        // to be set before make, which works out the range.
        rig.g.mBPF.setConstant(BPT_TRANSPOSITION, -1200.0 * std::log2(c.ratio));
        rig.make(0.0, true, static_cast<float>(c.attenuation));
    } else {
        rig.make(c.ratio * kRate, false, static_cast<float>(c.attenuation));
    }
    const Module_Resampler& r = *rig.module;
    EXPECT_EQ(r.mPhases, c.phases);
    // The table gives beta to five decimals, so the tolerance is half a unit of the last one.
    EXPECT_NEAR(r.mBeta, c.beta, 5e-6);
    EXPECT_EQ(r.mHalfLength, c.halfLength);
    EXPECT_EQ(2 * r.mHalfLength + 1, c.printedSize);
    EXPECT_DOUBLE_EQ(r.mStopAtt, c.printedAttenuation);
    // The transition width shrinks with the ratio only when the rate goes down: ratio 0.5 gives pi
    // / 20, while ratios of 1 and above stay at pi / 10.
    EXPECT_FLOAT_EQ(r.mWidth, static_cast<float>(std::min(1.0, c.ratio) * M_PI / 10.0));
    // The window is sampled P times per input sample, so 70 dB at ratio 1 needs 89 * 29 = 2581
    // values.
    EXPECT_EQ(r.mWindow.size(), (2 * c.halfLength + 1) * c.phases);
    EXPECT_STREQ(r.mWindow.name(), "kaiser");
}

// Beta at 50 dB and above is 0.1102 * (A - 8.7): 70 dB gives 6.75526, and 50 dB itself still takes
// this branch with 4.55126. 40 dB falls in the middle branch of the Kaiser formula, and 20 dB is
// low enough for beta 0. Halving the ratio at 70 dB moves the half length from 44 to 87. The last
// row is the extreme ratio, where the design ends with one phase and reports 10 dB instead of the
// 70 asked for.
INSTANTIATE_TEST_SUITE_P(Table, ResamplerDesign,
                         ::testing::Values(DesignCase{70, 1, false, 29, 6.75526, 44, 89, 70},
                                           DesignCase{70, 0.5, true, 29, 6.75526, 87, 175, 70},
                                           DesignCase{90, 1, false, 89, 8.95926, 58, 117, 90},
                                           DesignCase{40, 1, false, 5, 3.39532, 23, 47, 40},
                                           DesignCase{20, 1, false, 3, 0, 9, 19, 20},
                                           DesignCase{50, 1, false, 9, 4.55126, 30, 61, 50},
                                           DesignCase{70, 0.001, false, 1, 0, 5573, 11147, 10}));

TEST(ResamplerDesign, FrameAndBufferSizesFollowTheHighestRate) {
    Rig rig(512);
    rig.g.mBPF.setConstant(BPT_TRANSPOSITION, -1200.0);  // output rate up to twice the input's
    const Module_Resampler& r = rig.make(0.0, true);
    // The half length follows the lowest rate, here the input rate, so it is that of 70 dB at
    // ratio 1 although the output rate can double.
    const size_t a = 44;
    EXPECT_DOUBLE_EQ(r.mHighestRate, 2 * kRate);
    EXPECT_DOUBLE_EQ(r.mLowestRate, kRate);  // the reference transposition 0 is always covered
    // With a = 44 and frames of 512 the output frame and the staging buffer hold 88 + 4096 = 4184
    // samples, and the history holds 1024 + 176 + 2 = 1202.
    EXPECT_EQ(rig.module->mOutFrame->mLimit, static_cast<int>(2 * a + 2 * 4 * 512));
    EXPECT_EQ(r.mStaging.size(), 2 * a + 2 * 4 * 512);
    EXPECT_EQ(r.mHistory.size(), 2 * 512 + 4 * a + 2);
    // The history counts as filled by one half length before any input arrives.
    EXPECT_EQ(r.mHistoryFill, a);
    EXPECT_EQ(rig.module->mKind, kKindProcessing);
    EXPECT_EQ(rig.module->mOutFrame->mCode, 4096u);
    EXPECT_EQ(rig.module->mOutFrame->mHeader.mSampleRate, kRate);
}

// The table's transposition is left alone, so the 1200 cents of the reference are what pulls the
// lowest rate down to half. The half length is then the 87 of the ratio 0.5 design.
TEST(ResamplerDesign, ReferenceTranspositionWidensTheRange) {
    Rig rig;
    const Module_Resampler& r = rig.make(0.0, true, 70.0f, 1200.0f);
    EXPECT_DOUBLE_EQ(r.mLowestRate, kRate / 2);
    EXPECT_EQ(r.mHalfLength, 87);
}

// A stored pitch modulation of 50 cents widens both ends; its amplitude counts only with a rate.
TEST(ResamplerDesign, StoredPitchModulationWidensTheRange) {
    const struct {
        double frequency;
        double transposition;
        double highCents;  // the highest transposition the range covers
        double lowCents;
    } cases[] = {
        {5.0, 0.0, 50.0, -50.0},
        {5.0, 700.0, 750.0, 0.0},  // the reference transposition 0 stays the lower end
        {0.0, 0.0, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frequency);
        Rig rig;
        rig.g.mBPF.setConstant(BPT_TRANSPOSITION, c.transposition);
        rig.g.mProc.mResMinPitchModFreq = c.frequency;
        rig.g.mProc.mResMaxPitchModAmp = 50.0;
        const Module_Resampler& r = rig.make(0.0, true);
        // The high end in cents gives the low end in rate: +50 cents is 44100 / 1.0293, about
        // 42845 Hz, and -50 cents is about 45392 Hz.
        EXPECT_NEAR(r.mLowestRate, kRate / std::exp2(c.highCents / 1200.0), 1e-9);
        EXPECT_NEAR(r.mHighestRate, kRate / std::exp2(c.lowCents / 1200.0), 1e-9);
    }
}

TEST(ResamplerDesign, TargetRateZeroOrBelowIsTheInputRate) {
    for (double target : {0.0, -8000.0}) {
        Rig rig;
        const Module_Resampler& r = rig.make(target, false);
        EXPECT_EQ(r.mOutputRate, kRate) << target;
        EXPECT_EQ(r.mLowestRate, kRate);
        EXPECT_EQ(r.mHalfLength, 44);
    }
}

// ---- Kernel table

struct KernelCase {
    // The tolerance bounds how far a phase's tap sum may be from 1. It is wider for 40 dB, where a
    // stop-band level of 10^(-40/20) = 0.01 is of the same size.
    double attenuation;
    bool transpose;
    double cents;
    double tolerance;
};

class ResamplerKernels : public ::testing::TestWithParam<KernelCase> {};

TEST_P(ResamplerKernels, PhasesSumToOneAndTheLastColumnIsZero) {
    const KernelCase& c = GetParam();
    Rig rig;
    rig.g.mBPF.setConstant(BPT_TRANSPOSITION, c.cents);
    const Module_Resampler& r = rig.make(0.0, c.transpose, static_cast<float>(c.attenuation));
    const int P = r.mPhases;
    // A row has two taps more than the 2a + 1 of the filter: 91 for a half length of 44.
    const size_t taps = 2 * static_cast<size_t>(r.mHalfLength) + 3;
    ASSERT_EQ(r.mKernelTable.size(), 21 * P * taps);
    for (int k = 0; k < 21; ++k) {
        // The kernel pointers refer into the one table and own nothing. With 29 phases of 91 taps,
        // kernel k starts at k * 2639.
        ASSERT_EQ(r.mKernels[k], r.mKernelTable.data() + k * P * taps);
        for (int q = 0; q < P; ++q) {
            const float* phase = r.mKernels[k] + q * taps;
            EXPECT_EQ(phase[taps - 1], 0.0f) << "kernel " << k << " phase " << q;
            // The tap sum is the gain for a constant input. If it differed between phases, a
            // constant would come out with a ripple that follows the fractional position. The
            // start value 0.0 makes the addition run in double.
            const double sum = std::accumulate(phase, phase + taps, 0.0);
            EXPECT_NEAR(sum, 1.0, c.tolerance) << "kernel " << k << " phase " << q;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Designs, ResamplerKernels,
                         ::testing::Values(KernelCase{70, false, 0, 1e-4}, KernelCase{70, true, 1200, 1e-4},
                                           KernelCase{90, true, 700, 1e-4}, KernelCase{40, true, -1200, 1e-2}));

TEST(ResamplerKernels, WithoutTranspositionLaterKernelsCopyKernelZero) {
    Rig rig;
    const Module_Resampler& r = rig.make(kRate / 3, false);  // down-sampling: the cut-offs differ
    const size_t size = r.mPhases * (2 * static_cast<size_t>(r.mHalfLength) + 3);
    EXPECT_GT(r.mCutoffStep, 0.0);
    // Kernel 1 has its own cut-off and must differ from kernel 0, which also shows that the
    // equality below is not just a table of identical kernels.
    EXPECT_FALSE(std::equal(r.mKernels[0], r.mKernels[0] + size, r.mKernels[1]));
    for (int k = 2; k < 21; ++k) EXPECT_TRUE(std::equal(r.mKernels[0], r.mKernels[0] + size, r.mKernels[k])) << k;
}

// The centre tap of phase 0 is h(0) scaled: the cut-off over pi, times P over the tap sum.
TEST(ResamplerKernels, CutoffsRiseFromTheLowestToPi) {
    Rig rig;
    rig.g.mBPF.setConstant(BPT_TRANSPOSITION, 1200.0);
    const Module_Resampler& r = rig.make(0.0, true);
    const double wc = M_PI / 2;
    // +1200 cents puts the lowest rate at half the input rate, hence a lowest cut-off of pi / 2
    // and 20 steps of pi / 40 up to pi.
    EXPECT_DOUBLE_EQ(r.mLowCutoff, wc);
    EXPECT_DOUBLE_EQ(r.mCutoffStep, (M_PI - wc) / 20);
    const size_t taps = 2 * static_cast<size_t>(r.mHalfLength) + 3;
    double previous = 0.0;
    for (int k = 0; k < 21; ++k) {
        // Index a + 1 is the middle of the 2a + 3 taps: 88 of 177 for a half length of 87.
        const double centre = r.mKernels[k][r.mHalfLength + 1];
        // A wider pass band has a taller centre tap; the tap is near the cut-off over pi.
        const double cutoff = wc + k * r.mCutoffStep - r.mWidth / 2.0;
        // The width is pi / 20, so kernel 0 expects 0.5 - 0.025 = 0.475 and kernel 20 expects
        // 0.975. Neighbours are 0.025 apart, more than the tolerance, so a kernel in the wrong
        // place fails.
        EXPECT_NEAR(centre, cutoff / M_PI, 0.01) << k;
        EXPECT_GT(centre, previous) << k;
        previous = centre;
        (void)taps;
    }
}

TEST(ResamplerKernels, NoCutoffRangeMeansStepZero) {
    Rig rig;
    const Module_Resampler& r = rig.make(0.0, true);  // transposition 0: wc = pi
    EXPECT_EQ(r.mCutoffStep, 0.0);
    // With a step of zero the index cannot come from dividing by the step, so even a rate far
    // below the range must give kernel 0.
    EXPECT_EQ(r.chooseKernel(kRate / 4), 0);
}

TEST(ResamplerKernels, ChoiceFollowsTheSegmentRate) {
    Rig rig;
    rig.g.mBPF.setConstant(BPT_TRANSPOSITION, 1200.0);  // wc = pi / 2
    const Module_Resampler& r = rig.make(0.0, true);
    // One kernel step is 0.025 of the input rate, counted from 0.5 and rounded down: 0.76 gives
    // 10.4, so 10, and 0.999 gives 19.96, so 19. Rates outside the range are held at kernels 0 and
    // 20.
    struct {
        double rate;
        int kernel;
    } cases[] = {{0.76 * kRate, 10}, {0.49 * kRate, 0}, {0.5 * kRate, 0}, {0.53 * kRate, 1},
                 {kRate, 20},        {2 * kRate, 20},   {0.999 * kRate, 19}};
    for (const auto& c : cases) EXPECT_EQ(r.chooseKernel(c.rate), c.kernel) << c.rate / kRate;
}

// ---- Connection and factory

TEST(ResamplerConnect, RefusesFramesThatAreNotSignals) {
    // The messages must be loaded before the expected text is built from them.
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    Globals g;
    // The frame carries code 0x200, where the signal frames of the rig carry 4096.
    DataFrame spectrum(1026, 0x200, true);
    Module_Resampler r(&g, 0);
    r.setParams(0.0, false, 70.0f, 0.0f, 0);
    const std::string expected = std::string("\n*** ERROR: ") + lang_getmessage("resampler:connectformaterror") + "\n";
    try {
        r.connect(&spectrum);
        ADD_FAILURE() << "no error";
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        EXPECT_EQ(std::string(e.what()), expected);
    }
}

struct SwitchCase {
    bool transposing;
    int mode;
    bool expected;
};

TEST(ResamplerFactory, TranspositionSwitchFollowsTheRunAndItsMode) {
    const SwitchCase cases[] = {{true, 0, true}, {true, 1, true}, {true, 2, false}, {false, 0, false}};
    for (const SwitchCase& c : cases) {
        Globals g;
        g.mTransposing = c.transposing;
        g.mAnalysis[0].mTransMode = c.mode;
        // The factory hands over a module the caller must delete. It is not connected here, so the
        // checks see what the factory alone sets.
        std::unique_ptr<Module_Resampler> r(new_resampler(&g, 0));
        EXPECT_EQ(r->mTranspose, c.expected) << c.transposing << " " << c.mode;
        EXPECT_EQ(r->mKind, kKindProcessing);
        EXPECT_STREQ(r->mDescription, "temporal resampling module");
        EXPECT_EQ(r->mType, 1280u);
        EXPECT_EQ(r->mFormat, 4096u);
    }
}

TEST(ResamplerFactory, TakesTheResamplingSettingsAndTheInputBegin) {
    Globals g;
    g.mProc.mResS = 90.0;
    g.mProc.mResM = -700.0;
    TimePosition begin;
    // The start is expected in samples: 22050, not the 0.5 seconds beside it. The history
    // reference and the output count begin at the same place.
    begin.samples = 22050;
    begin.seconds = 0.5;
    g.mFirstInputBegin = &begin;
    std::unique_ptr<Module_Resampler> r(new_resampler(&g, 1));
    EXPECT_EQ(r->mStopAtt, 90.0);
    EXPECT_EQ(r->mReference, -700.0);
    // The factory leaves the target at 0, which stands for the input rate.
    EXPECT_EQ(r->mTargetRate, 0.0);
    EXPECT_EQ(r->mStartSample, 22050);
    EXPECT_EQ(r->mHistoryRef, 22050);
    EXPECT_EQ(r->mOutCount, 22050);
    EXPECT_EQ(r->mChannel, 1);
    EXPECT_TRUE(r->mFirstPending);
    EXPECT_EQ(module_cast<Module_Resampler>(r.get()), r.get());

    // Without an input begin the start must be the marker value, not sample 0, which is a valid
    // start.
    g.mFirstInputBegin = nullptr;
    std::unique_ptr<Module_Resampler> unknown(new_resampler(&g, 0));
    EXPECT_EQ(unknown->mStartSample, kResamplerStartUnknown);
}

}  // namespace

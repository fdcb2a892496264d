// Application of an envelope change: the exponential kernel against the double-precision path,
// the amplitude change, the low-band clearing, the phase change with and without frequencies
// (the limited follow-up, the first frame, the same control time, frozen hops) and the refusal of
// a change that is not in the log domain.
#include "modules/analysis/envelope/envapply.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "modules/anaframe.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace {

using krv::EnvelopeProcessor;

constexpr double kPi = 3.141592653589793;

// Distance in units in the last place between two positive floats.
int64_t ulps(float a, float b) {
    // Bit patterns of positive floats, read as integers, rise in the same order as the floats, and
    // neighbours differ by 1: 1.0f is 0x3F800000 and the next float 0x3F800001. The order breaks
    // for negative values. memcpy reads the bits without breaking the aliasing rules.
    int32_t ia, ib;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    return std::llabs(int64_t(ia) - int64_t(ib));
}

TEST(EnvelopeExp, KernelAgreesWithTheDoublePrecisionPath) {
    int64_t worst = 0;
    // The sweep stays between ln FLT_MIN (about -87.34) and ln FLT_MAX (about 88.72), where
    // results are normal floats; the limits beyond are in the case table below. The lanes are
    // 0.003 apart, so a mixed-up lane would show as an error.
    for (double x0 = -87.0; x0 <= 88.0; x0 += 0.0137) {
        float x[4], e[4];
        for (int i = 0; i < 4; ++i) x[i] = float(x0 + 0.003 * i);
        envelopeExp4(x, e);
        for (int i = 0; i < 4; ++i) {
            const float reference = float(std::min(std::exp(double(x[i])), double(FLT_MAX)));
            worst = std::max(worst, ulps(e[i], reference));
        }
    }
    EXPECT_LE(worst, 2);

    // One input with the result expected from each path. 88.8 lies just above ln FLT_MAX, and both
    // paths stop at FLT_MAX there instead of giving infinity.
    struct Case {
        float x;
        float kernel;
        float scalar;
    };
    // Below ln FLT_MIN the kernel gives 0, the double-precision path the subnormal value.
    const Case cases[] = {{0.0f, 1.0f, 1.0f},
                          {-200.0f, 0.0f, 0.0f},
                          {100.0f, FLT_MAX, FLT_MAX},
                          {88.8f, FLT_MAX, FLT_MAX},
                          {-87.4f, 0.0f, float(std::exp(double(-87.4f)))}};
    for (const Case& c : cases) {
        float x[4] = {c.x, c.x, c.x, c.x}, e[4];
        envelopeExp4(x, e);
        for (float v : e) EXPECT_EQ(v, c.kernel) << c.x;
        // With an amplitude of 1 the result of scaleByExp is the exponential factor itself.
        EXPECT_EQ(scaleByExp(1.0f, float(c.x)), c.scalar) << c.x;
    }
    // The even entries are scaled and the odd ones must come through bit for bit. Pair 1 gives 2 *
    // exp(ln 2) = 4, and pair 3 gives 4 * exp(-200) = 0.
    float pairs[8] = {1, 0.5f, 2, -1, 3, 2, 4, 3.25f};
    const float x[4] = {0, std::log(2.0f), 0, -200};
    scalePairs4(pairs, x);
    EXPECT_EQ(pairs[0], 1.0f);
    EXPECT_NEAR(pairs[2], 4.0f, 4e-6);
    EXPECT_EQ(pairs[6], 0.0f);
    EXPECT_EQ(pairs[1], 0.5f);
    EXPECT_EQ(pairs[3], -1.0f);
    EXPECT_EQ(pairs[5], 2.0f);
    EXPECT_EQ(pairs[7], 3.25f);
}

struct Apply {
    // Builds a processor and a frame that applyEnv leaves unchanged until a test alters something:
    // the envelope is 0 in the log domain, a factor of 1, and no phase envelope is set. For N =
    // 2048 the frame gets 2050 values, which are 1025 bins of two values. Amplitudes and phases
    // are ramps over k, so a value that lands in the wrong bin is noticed.
    explicit Apply(int N = 2048, uint32_t code = kReprAmpPhase) : frame(N + 2, code) {
        krvtest::load_built_catalogue();
        p.mGlobals = &g;
        p.mFftSize = N;
        p.mSampleRate = 44100.0;
        p.mInvSampleRate = 1.0 / 44100.0;
        p.mBinWidth = float(44100.0 / N);
        L = N / 2 + 1;
        for (int k = 0; k < L; ++k) {
            frame.mRealView[k] = 1.0f + 0.01f * k;
            frame.mImagView[k] = 0.001f * k;
        }
        frame.mHeader.transp_factors = norvix::Vector<double>{1.0, 1.0};
        frame.mHeader.mExt.mWinLength = N;
        // A hop of 512 is a quarter of the 2048 window and so not one of the frozen hops; the
        // phase-following test derives its limit from it.
        frame.mHeader.inframeStep = 512;
        frame.mEnv.mvPart = norvix::Vector<float>(L, 0.0f);
        frame.mEnv.mIsLog = 1;
        frame.mEnv.mCont = 15;
    }
    Globals g;
    EnvelopeProcessor p;
    AnaFrame frame;
    int L = 0;
};

TEST(ApplyEnv, AmplitudeChange) {
    struct Case {
        const char* name;
        bool vector;
        float change;
    };
    const Case cases[] = {{"zero, 4-wide", true, 0.0f},   {"zero, scalar", false, 0.0f},
                          {"-200, 4-wide", true, -200.0f}, {"+100, scalar", false, 100.0f},
                          {"+100, 4-wide", true, 100.0f},  {"ln 3, 4-wide", true, std::log(3.0f)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Apply a;
        // This flag selects the four-wide or the scalar path; the table runs both with a change of
        // 0 and of +100.
        a.g.mVectorCode[2] = c.vector;
        ASSERT_EQ(a.frame.mRealView.size(), 1025);
        // Assigning a scalar sets every bin and keeps the length of 1025.
        a.frame.mEnv.mvPart = c.change;
        a.p.applyEnv(a.frame, nullptr);
        for (int k = 0; k < a.L; ++k) {
            const float before = 1.0f + 0.01f * k;
            // The product is rounded once: beyond FLT_MAX it is infinite.
            const float expected = float(double(before) * std::min(std::exp(double(c.change)), double(FLT_MAX)));
            // Compared exactly, as the difference of two infinities is NaN and fits no tolerance.
            // For +100 the factor stops at FLT_MAX: bin 0 has amplitude 1 and stays finite, while
            // bin 1 with 1.01 already overflows.
            if (c.change == 0.0f || std::isinf(expected)) {
                ASSERT_EQ(a.frame.mRealView[k], c.change == 0.0f ? before : expected) << k;
            } else if (false) {
                ASSERT_EQ(a.frame.mRealView[k], before) << k;
            } else {
                // The absolute 1e-30 matters for a change of -200, where the expected float is 0
                // and a relative tolerance would shrink to nothing.
                ASSERT_NEAR(a.frame.mRealView[k], expected, 2.5e-7 * expected + 1e-30) << k;
            }
            ASSERT_EQ(a.frame.mImagView[k], 0.001f * k) << k;  // no phase change: phases untouched
        }
    }
    // Bin 1024 of 1025 goes through the scalar path: the same value either way.
    Apply v, s;
    v.g.mVectorCode[2] = true;
    s.g.mVectorCode[2] = false;
    for (Apply* a : {&v, &s}) {
        // A ramp from -5 to 5.24 gives each bin a different factor, so neighbouring lanes cannot
        // be exchanged unnoticed.
        for (int k = 0; k < a->L; ++k) a->frame.mEnv.mvPart[k] = 0.01f * k - 5.0f;
        a->p.applyEnv(a->frame, nullptr);
    }
    // 1024 is 256 blocks of four, which leaves the last bin over. It must match exactly, whereas
    // the other bins may differ by the 2 units allowed to the kernel.
    EXPECT_EQ(v.frame.mRealView[1024], s.frame.mRealView[1024]);
    for (int k = 0; k < 1024; ++k) ASSERT_LE(ulps(v.frame.mRealView[k], s.frame.mRealView[k]), 2) << k;
}

TEST(ApplyEnv, LowBandClearing) {
    // A negative trFilt is a multiple of F0 and clears only when a transposition factor is above
    // 1; a 1.5 beside a 1.0 is enough. A positive value is a frequency in Hz, and 0 turns the
    // clearing off. lastCleared is itself cleared.
    struct Case {
        const char* name;
        float trFilt;
        std::vector<double> factors;
        bool endOfData;
        int lastCleared;  // -1: none
    };
    const Case cases[] = {
        {"-2 F0, transposed upwards", -2.0f, {1.0, 1.5}, false, 10},
        {"-2 F0, not upwards", -2.0f, {1.0, 0.9}, false, -1},
        {"end of data still cleared", -2.0f, {1.5, 1.5}, true, 10},
        {"in Hz", 95.0f, {2.0}, false, 5},
        {"above Nyquist clears every bin", 30000.0f, {2.0}, false, 1024},
        {"off", 0.0f, {2.0}, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Apply a;
        // At 20 Hz per bin, 95 Hz is 4.75 bins and bin 5 is the last one cleared; 30000 Hz would
        // be bin 1500 and is limited to the last bin, 1024.
        a.p.mBinWidth = 20.0f;  // F0 100 and -2: 200 Hz is bin 10
        a.p.mTrFilt = c.trFilt;
        a.frame.mHeader.mExt.mF0 = 100.0;
        a.frame.mHeader.transp_factors.resize(int(c.factors.size()));
        for (size_t i = 0; i < c.factors.size(); ++i) a.frame.mHeader.transp_factors[int(i)] = c.factors[i];
        a.frame.mHeader.mEndOfData = c.endOfData;
        a.frame.mEnv.mvPart = 1.0f;  // an envelope change that must not happen at end of data
        a.p.applyEnv(a.frame, nullptr);
        const int last = std::min(c.lastCleared, a.L - 1);
        // At the end of data the envelope is skipped but the low band is still cleared; otherwise
        // the change of 1 scales the remaining bins by e.
        const float scale = c.endOfData ? 1.0f : std::exp(1.0f);
        for (int k = 0; k < a.L; ++k) {
            if (k <= last && c.lastCleared >= 0) {
                ASSERT_EQ(a.frame.mRealView[k], 0.0f) << k;
            } else {
                ASSERT_NEAR(a.frame.mRealView[k], (1.0f + 0.01f * k) * scale, 1e-5 * (1 + k)) << k;
            }
            // Clearing sets the amplitude alone; even a cleared bin keeps its phase.
            ASSERT_EQ(a.frame.mImagView[k], 0.001f * k) << k;
        }
        if (c.lastCleared == 1024) {
            EXPECT_EQ(a.frame.mRealView[a.L - 1], 0.0f);
        }
    }
}

TEST(ApplyEnv, PhaseChangeWithoutFrequencies) {
    Apply a;
    a.frame.mFreqReady = 0;
    // Without frequencies the whole phase change is added at once, with no rate limit. Bin 0 gets
    // 0 + 3, which is below pi and stays; bin 5 gets 3 + 3 = 6, which wraps to about -0.283.
    a.frame.mEnvPha.mvPart = norvix::Vector<float>(a.L, 3.0f);
    a.frame.mImagView[5] = 3.0f;
    a.p.applyEnv(a.frame, nullptr);
    EXPECT_NEAR(a.frame.mImagView[0], 3.0f, 1e-6);
    EXPECT_NEAR(a.frame.mImagView[5], 6.0f - 2 * kPi, 1e-5);  // wrapped
    // mWorkBins holds the phase applied so far when following at a limited rate; this path has no
    // use for it and must not create it.
    EXPECT_TRUE(a.p.mWorkBins.empty());
}

TEST(ApplyEnv, FollowsThePhaseEnvelopeAtALimitedRate) {
    // h 512, W 2048, F 1: limit pi/2 per frame, d = sr / (1024 pi).
    Apply a(2048, kReprAmpFreq);
    ASSERT_TRUE(a.frame.mFreqReady);
    a.frame.mFreq = 100.0f;
    // Hz per radian of phase change over one hop, about 13.71. At the limit of pi/2 this gives
    // 44100 / 2048, about 21.53 Hz.
    const double d = 44100.0 / (2 * kPi * 512);
    a.frame.mEnvPha.mvPart = norvix::Vector<float>(a.L, 0.0f);
    // First followed frame of the run: the full change at once.
    a.frame.mEnvPha.mvPart[7] = 1.0f;
    a.frame.mHeader.inSegEndTime = 0.0;
    // mWorkBins is still empty and there is no previous frame, so bin 7 takes its 1 rad without
    // being held back. Bin 8 has no change and keeps its frequency exactly.
    a.p.applyEnv(a.frame, nullptr);
    EXPECT_NEAR(a.frame.mFreq[7], 100.0 + d * 1.0, 1e-3);
    EXPECT_NEAR(a.frame.mImagView[7], 0.007f + 1.0f, 1e-6);
    EXPECT_EQ(a.frame.mFreq[8], 100.0f);

    // A jump of 3 rad: pi/2 now (frequency up by sr/2048), the rest next frame.
    AnaFrame second = a.frame;
    // With the phases at zero, what applyEnv leaves in mImagView is the applied phase itself.
    for (int k = 0; k < a.L; ++k) second.mImagView[k] = 0.0f;
    second.mFreq = 100.0f;
    second.mEnvPha.mvPart = 0.0f;
    second.mEnvPha.mvPart[7] = 1.0f;
    second.mEnvPha.mvPart[9] = 3.0f;
    // The control time must move on, since an unchanged one makes applyEnv repeat the previous
    // frame's frequencies.
    second.mHeader.inSegEndTime = 0.01;
    a.p.applyEnv(second, &a.frame);
    EXPECT_NEAR(second.mFreq[9], 100.0 + 44100.0 / 2048.0, 1e-2);
    EXPECT_NEAR(second.mImagView[9], kPi / 2, 1e-6);
    EXPECT_EQ(second.mFreq[7], 100.0f);  // already applied: no change
    EXPECT_NEAR(second.mImagView[7], 1.0f, 1e-6);

    // The copy keeps the 3 rad target of bin 9. Of it 3 - pi/2, about 1.429 rad, is left, which is
    // under the limit and so is taken whole, raising the frequency by about 19.6 Hz.
    AnaFrame third = second;
    for (int k = 0; k < a.L; ++k) third.mImagView[k] = 0.0f;
    third.mFreq = 100.0f;
    third.mHeader.inSegEndTime = 0.02;
    a.p.applyEnv(third, &second);
    EXPECT_NEAR(third.mFreq[9], 100.0 + d * (3.0 - kPi / 2), 1e-2);
    EXPECT_NEAR(third.mImagView[9], 3.0f, 1e-6);

    // The same control time: the previous frame's frequencies, the applied phase unchanged.
    AnaFrame repeat = third;
    for (int k = 0; k < a.L; ++k) repeat.mImagView[k] = 0.0f;
    repeat.mFreq = 50.0f;
    // The new target of -3 and the frequency of 50 are there to be ignored: frequencies must come
    // from third, and the phase added is still the 3 rad reached before.
    repeat.mEnvPha.mvPart[9] = -3.0f;
    // A deep copy, because a vector sharing storage with mWorkBins would follow every change and
    // the comparison below could not fail.
    const norvix::Vector<float> kept(a.p.mWorkBins, norvix::DeepCopy{});
    a.p.applyEnv(repeat, &third);
    for (int k = 0; k < a.L; ++k) ASSERT_EQ(repeat.mFreq[k], third.mFreq[k]);
    for (int k = 0; k < a.L; ++k) ASSERT_EQ(a.p.mWorkBins[k], kept[k]);
    EXPECT_NEAR(repeat.mImagView[9], 3.0f, 1e-6);
}

TEST(ApplyEnv, FrozenHopsAndEmptyPhase) {
    struct Case {
        const char* name;
        double hop;
    };
    // Both ends of the usable hop range: half a sample, and 0.8 * 2048 = 1638.4 samples.
    const Case cases[] = {{"hop below 1", 0.5}, {"hop at 0.8 W", 0.8 * 2048}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Apply a(2048, kReprAmpFreq);
        a.frame.mFreq = 100.0f;
        // A state that is already filled keeps this away from the first-frame case. The target of
        // 2 rad must not move it from 0.25, yet that 0.25 is still added to the phases while the
        // frequencies stay.
        a.p.mWorkBins = norvix::Vector<float>(a.L, 0.25f);
        a.frame.mEnvPha.mvPart = norvix::Vector<float>(a.L, 2.0f);
        a.frame.mHeader.inframeStep = c.hop;
        a.p.applyEnv(a.frame, nullptr);
        for (int k = 0; k < a.L; ++k) {
            ASSERT_EQ(a.p.mWorkBins[k], 0.25f);
            ASSERT_EQ(a.frame.mFreq[k], 100.0f);
            ASSERT_NEAR(a.frame.mImagView[k], 0.001f * k + 0.25f, 1e-6);
        }
    }
    // No phase change at all: phases, frequencies and the state stay.
    Apply a(2048, kReprAmpFreq);
    a.frame.mFreq = 100.0f;
    // The fixture sets no phase envelope, so the follow-up must not even allocate its state.
    a.p.applyEnv(a.frame, nullptr);
    EXPECT_TRUE(a.p.mWorkBins.empty());
    for (int k = 0; k < a.L; ++k) ASSERT_EQ(a.frame.mImagView[k], 0.001f * k);
}

TEST(ApplyEnv, RefusesALinearChange) {
    Apply a;
    a.frame.mEnv.mIsLog = 0;
    // A change of 1 would scale the amplitudes by e if it were applied, so the check of bin 3
    // shows that the refusal comes before any write.
    a.frame.mEnv.mvPart = 1.0f;
    try {
        a.p.applyEnv(a.frame, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const krv::InternalError& e) {
        // Searches for the message instead of comparing it whole, so text around it does not
        // matter.
        EXPECT_NE(std::string(e.what()).find("applyEnv:: this is a bug, the envelope should be in log at this point\n"),
                  std::string::npos);
        EXPECT_EQ(e.exitValue(), -1);
    }
    EXPECT_EQ(a.frame.mRealView[3], 1.03f);  // nothing changed
}

}  // namespace

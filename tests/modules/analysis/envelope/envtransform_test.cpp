// The envelope transformation: refusals without an envelope, silent frames, the change as the
// difference of transformed and estimated envelopes, the excitation bookkeeping and its failures.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "modules/anaframe.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace {

using krv::EnvelopeProcessor;

constexpr int kN = 256;
// Bins 0 to 128, the half spectrum with both ends included, so kL - 1 is the Nyquist bin.
constexpr int kL = kN / 2 + 1;

// A processor and a frame with a complete log envelope, from which each test changes the fields
// its case is about. The processor keeps a pointer to g in the same object, so a copied Transform
// would still point into the first one; g is declared before p and so outlives it.
struct Transform {
    Transform() : frame(kN + 2, kReprAmpPhase) {
        krvtest::load_built_catalogue();
        p.mGlobals = &g;
        p.mFftSize = kN;
        p.mSampleRate = 44100.0;
        p.mInvSampleRate = 1.0 / 44100.0;
        p.mBinWidth = float(44100.0 / kN);
        frame.mEnergyNormFact = 0.5f;
        frame.mHeader.mExt.mF0 = 200.0;
        frame.mHeader.mExt.mVUFreq = 4000.0;
        frame.mEnv.mvPart = norvix::Vector<float>(kL);
        // A straight slope shows which bin was read: a value of -0.2 belongs to bin 20.
        for (int k = 0; k < kL; ++k) frame.mEnv.mvPart[k] = -0.01f * k;
        // 15 stands for a complete envelope. Tests that split the envelope give its parts as 10
        // and 5, which together make 15.
        frame.mEnv.mCont = 15;
        frame.mEnv.mIsLog = 1;
        frame.mEnv.mEnergyNormFact = 0.5f;
        frame.mEnvPha.mvPart = norvix::Vector<float>(kL);
        // At 3 per bin the phase passes 2 pi by bin 3, so a wrapped result would differ clearly
        // from the plain one.
        for (int k = 0; k < kL; ++k) frame.mEnvPha.mvPart[k] = 3.0f * k;
        frame.mEnvPha.mCont = 15;
    }
    void define(ParameterHandler& handler, const char* text) {
        handler.setText(text);
        handler.read(g.mHostUserData, 0, 1.0f);
    }
    // The exception text of a transformation that must fail.
    std::string failure(bool writeOut = false) {
        // The peak processor is null here, which matters once the components are complete and the
        // peaks have to be rebuilt. An exception of another type is not caught and fails the test
        // by itself.
        try {
            p.transformEnvelope(frame, nullptr, writeOut, false);
        } catch (const krv::KRVError& e) {
            return std::string(e.what()) + "|" + std::to_string(e.category());
        }
        return "no error";
    }
    Globals g;
    EnvelopeProcessor p;
    AnaFrame frame;
};

TEST(TransformEnvelope, WithoutAnEnvelope) {
    struct Case {
        const char* name;
        double G;
        const char* scale;
        std::string expected;
    };
    // 1.0000001 is 1e-7 away from 1, less than 2^-23 (about 1.19e-7), so it counts as no
    // transposition. In the same way a scaling of 1 asks for nothing and needs no envelope.
    const Case cases[] = {
        {"no request", 1.0, nullptr, "no error"},
        {"transposition within epsilon", 1.0000001, nullptr, "no error"},
        {"transposition", 2.0, nullptr,
         " Fft::transformEnvelope:: envelope transposition requested but no envelope available!!|32"},
        {"scaling", 1.0, "1.5", " Fft::transformEnvelope:: envelope scaling requested but no envelope available!!|32"},
        {"scaling of 1", 1.0, "1", "no error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transform t;
        // Cleared after the constructor has filled it, so the rest of the frame stays valid and
        // the refusal can come from the envelope alone.
        t.frame.mEnv.clear();
        t.frame.mHeader.transp_ke_factor = c.G;
        if (c.scale) t.define(t.p.mEnvScale, c.scale);
        EXPECT_EQ(t.failure(), c.expected);
    }
}

TEST(TransformEnvelope, ChangeOfATransposedFrame) {
    // G 2, no corner: the transformed envelope reads bin 2k; the change is transformed - estimated,
    // the phase change a plain difference (no unwrapping).
    Transform t;
    t.p.mKeepPhase = true;
    t.frame.mHeader.transp_ke_factor = 2.0;
    t.p.transformEnvelope(t.frame, nullptr, false, false);
    for (int k = 0; k < kL; ++k) {
        // Bin 10 reads bin 20, giving -0.2 + 0.1 = -0.1. Bin 100 would read 200, is held at 128
        // and gives -1.28 + 1.0 = -0.28. The call overwrites mEnv and mEnvPha with the change, so
        // the expected values come from the formulas and not from the frame.
        const int src = std::min(2 * k, kL - 1);
        ASSERT_NEAR(t.frame.mEnv.mvPart[k], -0.01f * src + 0.01f * k, 1e-5) << k;
        ASSERT_NEAR(t.frame.mEnvPha.mvPart[k], 3.0f * src - 3.0f * k, 1e-3) << k;
    }
    EXPECT_EQ(t.frame.mEnv.mCont, 15);
    EXPECT_EQ(t.frame.mEnv.mIsLog, 1);
}

TEST(TransformEnvelope, SilentFrame) {
    Transform t;
    t.p.mKeepPhase = true;
    t.frame.mZeroFrame = 1;
    t.frame.mHeader.transp_ke_factor = 2.0;  // no warping on silence
    t.p.transformEnvelope(t.frame, nullptr, false, false);
    for (int k = 0; k < kL; ++k) {
        // Exact zeros: with the warping applied, bin 10 would hold about -0.1 in amplitude and 30
        // in phase.
        ASSERT_EQ(t.frame.mEnv.mvPart[k], 0.0f);
        ASSERT_EQ(t.frame.mEnvPha.mvPart[k], 0.0f);
    }
}

TEST(TransformEnvelope, ExcitationBookkeeping) {
    // A target Rd of 0 leaves the source as it was, but the put-back rules still apply: the source
    // goes back into both envelopes and the change is 0.
    Transform t;
    // A linear source of 1 is 0 in logarithms, so putting it back into a log envelope leaves the
    // values as they are.
    t.frame.mExSourceFilAmp.mvPart = norvix::Vector<float>(kL, 1.0f);
    t.frame.mExSourceFilAmp.mCont = 1;
    t.frame.mExSourceFilAmp.mIsLog = 0;
    // The second half of this test sets this level to 0 and gets a source that is not put back.
    t.frame.mSourceNoiseLevel = 1.0f;
    t.p.mGlottalTargetSet = true;
    t.define(t.p.mGlottRdNew, "0");
    t.p.transformEnvelope(t.frame, nullptr, false, false);
    for (int k = 0; k < kL; ++k) ASSERT_NEAR(t.frame.mEnv.mvPart[k], 0.0f, 1e-6) << k;
    EXPECT_EQ(t.frame.mEnv.mCont, 15);
    EXPECT_EQ(t.frame.mExSourceFilAmp.mCont, 1);
    EXPECT_EQ(t.frame.mExSourceFilAmp.mvPart[3], 1.0f);

    // Written out, a source of part 1 that is not put back leaves the result incomplete.
    Transform w;
    w.frame.mExSourceFilAmp.mvPart = norvix::Vector<float>(kL, 1.0f);
    w.frame.mExSourceFilAmp.mCont = 1;
    w.frame.mExSourceFilAmp.mIsLog = 0;
    w.frame.mSourceNoiseLevel = 0.0f;
    // The text is compared whole, with its closing line break, and 33 is the category of an
    // internal error.
    EXPECT_EQ(w.failure(true),
              "Korvane::InternalError::krv::EnvelopeProcessor::transformEnvelope:: output envelop is not complete\n|33");
}

// The complete envelope goes to the harmonic replacement, with the harmonics up to the
// voiced/unvoiced frequency, transposed or not as "-rnd_vufke" says; the transformation goes on.
TEST(TransformEnvelope, ShapeInvariantExcitationRebuildsThePeaksFirst) {
    struct Case {
        bool keepVuf;
        int harmonics;
    };
    // F0 200 Hz, VUF 4000 Hz, transposition 2: the limit is 2000 Hz, or 4000 Hz.
    for (const Case& c : {Case{true, 9}, Case{false, 19}}) {
        SCOPED_TRACE(c.keepVuf);
        Transform t;
        // Built on the globals of t and declared after it, so it is destroyed before them.
        PeakProcessor peaks(&t.g, t.g.mAnalysis[0], 0, 0);
        peaks.connect(kN, 44100.0);
        t.p.mExSourceActive = true;
        t.p.mShapeInvariant = true;
        t.p.mRndVufke = c.keepVuf;
        t.frame.mHeader.transp_ke_factor = 2.0;
        // Lower than both limits and without effect on the count: below 1000 Hz there would be 4
        // harmonics of 200 Hz.
        t.frame.mHeader.mExt.mVU_SinLimFreq = 1000.0;
        // The filter parts 10 and the source parts 5 add up to 15, in amplitude and in phase, so
        // the completeness checks pass and the peaks are reached.
        t.frame.mEnv.mCont = 10;
        t.frame.mEnvPha.mCont = 10;
        t.frame.mExSourceFilAmp.mvPart = norvix::Vector<float>(kL, 0.0f);
        t.frame.mExSourceFilAmp.mCont = 5;
        t.frame.mExSourceFilAmp.mIsLog = 1;
        t.frame.mExSourcePha.mvPart = norvix::Vector<float>(kL, 0.0f);
        t.frame.mExSourcePha.mCont = 5;
        t.p.transformEnvelope(t.frame, &peaks, false, false);
        // Harmonics strictly below the limit: 200 to 1800 Hz are 9 below 2000 Hz, and 200 to 3800
        // Hz are 19 below 4000 Hz. The one on the limit is not counted.
        EXPECT_EQ(peaks.mHarmPeakBin.size(), c.harmonics);
        EXPECT_EQ(peaks.mPrevPhase.size(), kL);
        // The source was joined for the peaks, yet the change left in mEnv still covers its own
        // parts 10.
        EXPECT_EQ(t.frame.mEnv.mCont, 10);
    }
}

// The checks run in order: amplitude parts, phase parts, then the peak processor. Each later case
// therefore has to satisfy the checks before it, which is why the phase cases carry the complete
// amplitude 10 and 5.
TEST(TransformEnvelope, IncompleteComponents) {
    struct Case {
        const char* name;
        // Component marks that should reach 15: 6 with 1 gives 7 and 8 with 1 gives 9, so both are
        // refused, while 10 with 5 is complete.
        int env, source;
        bool keepPhase;
        int envPha, sourcePha;
        const char* text;
    };
    const Case cases[] = {
        {"filter and source", 6, 1, false, 0, 0, "mExSourceFilAmp + ana->mEnv do not create complete envelope"},
        {"filter, source and radiation", 8, 1, false, 0, 0,
         "mExSourceFilAmp + ana->mEnv + mRadiationAmp do not create complete envelope"},
        {"phase parts", 10, 5, true, 6, 1, "ana->mExSourcePha + ana->mEnvPha do not create complete envelope"},
        {"phase parts and radiation", 10, 5, true, 8, 1,
         "ana->mExSourcePha + ana->mEnvPha + Radiation do not create complete envelope"},
        {"complete, without a peak processor", 10, 5, true, 10, 5, "no peak processor to rebuild the peaks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transform t;
        t.p.mExSourceActive = true;
        t.p.mShapeInvariant = true;
        t.p.mKeepPhase = c.keepPhase;
        t.p.mRadiationAmp.mvPart = norvix::Vector<float>(kL, 1.0f);
        t.frame.mEnv.mCont = c.env;
        t.frame.mEnvPha.mCont = c.envPha;
        t.frame.mExSourceFilAmp.mvPart = norvix::Vector<float>(kL, 0.0f);
        t.frame.mExSourceFilAmp.mCont = c.source;
        t.frame.mExSourceFilAmp.mIsLog = 1;
        t.frame.mExSourcePha.mvPart = norvix::Vector<float>(kL, 0.0f);
        t.frame.mExSourcePha.mCont = c.sourcePha;
        // failure() passes no peak processor, which is the very fault the last case expects.
        const std::string text = t.failure();
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_NE(text.find("|33"), std::string::npos) << text;
    }
    // Keeping the phase requires a phase envelope even when the amplitude envelope is complete and
    // no excitation is active.
    Transform t;
    t.p.mKeepPhase = true;
    t.frame.mEnvPha.clear();
    EXPECT_EQ(t.failure(), "Korvane::InternalError::error::transformEnvelope::No phase component present in signal "
                           "envelope.|33");
}

}  // namespace

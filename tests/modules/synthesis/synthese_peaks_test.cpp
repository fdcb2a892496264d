// The peak processing that "-syntr" moves into the synthesis: which frames it leaves alone, the
// phase memory of silent frames, the centring of the complex spectrum and its errors.
#include <gtest/gtest.h>

#include <complex>
#include <string>

#include "modules/anaframe.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/krverror.h"
#include "synth_fixture.h"

namespace {

using namespace synth_test;
using Complex = std::complex<float>;
constexpr int kN = 1024;
constexpr int kBins = kN / 2 + 1;

// A frame of the synthesis input's size with phases 0.01 b, a packed complex spectrum of ramps and
// no peaks.
void fillFrame(AnaFrame& F, int refPos) {
    F.mData.resize(kN + 2);
    F.setComplexViews();
    for (int b = 0; b < kBins; ++b) {
        F.mRealView[b] = 1.0f;
        F.mImagView[b] = 0.01f * b;
    }
    F.mFreq.resize_fill(kBins, 0.0f);
    F.mvOriCplx.resize(kN / 2);
    for (int b = 0; b < kN / 2; ++b) F.mvOriCplx[b] = Complex(1.0f + b, 0.5f * b);
    F.mOriCplxRefPos = refPos;
    F.mvIsSin.resize_fill(kBins, uint8_t(0));
    F.mvMaxPos.clear();
    F.mvMinPosAdj.resize_fill(1, 0);
    FrameHeader& h = F.mHeader;
    h.mSampleRate = kRate;
    h.mTime = h.inSegEndTime = 0.1;
    h.frameStep = h.inframeStep = 256;
    h.origTimes.resize_fill(2, 0.1);
    h.origTimes[0] = 0.09;
    h.transp_factors.resize_fill(2, 1.0);
    h.pc_stretch_factors.resize_fill(1, 1.0);
    h.mExt.mWinLength = kN;
}

struct PeakSynth : Synth {
    // "-syntr" with the given remix, residual flag and transposition mode.
    Module_Synthese& make(const char* remix, bool residual, int transposeMode) {
        g.mAnalysis[0].mSynTr = true;
        g.mAnalysis[0].mVuRemix = std::string(remix);  // a move: GCC 12 warns falsely on assigning the literal
        g.mAnalysis[0].mVuRes = residual;
        g.mAnalysis[0].mTransMode = transposeMode;
        g.mPeakSLInfo[0].resize(g.mWindows[0].size());
        return Synth::make();
    }
};

TEST(SynthesisPeaks, FramesLeftAlone) {
    struct Case {
        const char* name;
        bool syntr, end;
    };
    for (const Case& c : {Case{"without -syntr", false, false}, Case{"closing frame", true, true}}) {
        SCOPED_TRACE(c.name);
        PeakSynth s;
        Module_Synthese& m = c.syntr ? s.make("0", true, 0) : s.Synth::make();
        AnaFrame F(kN + 2, 0x800);
        fillFrame(F, 0);  // a frame that would otherwise fail
        F.mHeader.mEndOfData = c.end;
        m.sfpProcessPeaks(F);
        EXPECT_EQ(F.mOriCplxRefPos, 0);
        EXPECT_EQ(F.mRealView[3], 1.0f);
        EXPECT_EQ(F.mvOriCplx[3], Complex(4.0f, 1.5f));
    }
}

TEST(SynthesisPeaks, SilentFrameInSpectralMode) {
    PeakSynth s;
    Module_Synthese& m = s.make("", false, 2);
    AnaFrame F(kN + 2, 0x800);
    fillFrame(F, 0);
    F.mZeroFrame = 1;
    m.mvPeakPhaseDelta.resize_fill(kBins, 3.0f);
    m.mvPeakPrevPhase.resize_fill(kBins, 3.0f);
    m.sfpProcessPeaks(F);
    ASSERT_EQ(m.mvPeakPrevPhase.size(), kBins);
    for (int b = 0; b < kBins; ++b) {
        ASSERT_EQ(m.mvPeakPrevPhase[b], F.mImagView[b]);
        ASSERT_EQ(m.mvPeakPhaseDelta[b], 0.0f);
    }
    EXPECT_EQ(F.mOriCplxRefPos, 0);  // not shifted, not centred
}

// The residual remix works on the centred spectrum: a centred frame stays, another is moved
// once, an uninitialised one is refused.
TEST(SynthesisPeaks, CentringOfTheComplexSpectrum) {
    for (int refPos : {1, 2, 0}) {
        SCOPED_TRACE(refPos);
        PeakSynth s;
        Module_Synthese& m = s.make("0.5", true, 0);
        AnaFrame F(kN + 2, 0x800);
        fillFrame(F, refPos);
        F.mvIsSin[1] = 63;
        if (refPos == 0) {
            try {
                m.sfpProcessPeaks(F);
                ADD_FAILURE() << "no error";
            } catch (const krv::InternalError& e) {
                EXPECT_NE(std::string(e.what()).find("sfpProcessPeaks:: uninitialized ana->mOriCplxRefPos\n"),
                          std::string::npos);
                EXPECT_EQ(e.exitValue(), -1);
            }
            continue;
        }
        m.sfpProcessPeaks(F);
        EXPECT_EQ(F.mOriCplxRefPos, 1);
        bool same = true;
        for (int b = 0; b < kN / 2; ++b) same = same && F.mvOriCplx[b] == Complex(1.0f + b, 0.5f * b);
        EXPECT_EQ(same, refPos == 1);
        // Only bin 0 of a frame without peaks carries the noise level (1 here).
        EXPECT_EQ(F.mRealView[5], 1.0f);
    }
}

// A synthesis input that is not an analysis frame is refused when "-syntr" needs one.
TEST(SynthesisPeaks, InputMustBeAnAnalysisFrame) {
    PeakSynth s;
    DataFrame plain(kN + 2, 0x800, true);
    plain.mHeader.mSampleRate = kRate;
    plain.mHeader.mExt.mWinLength = kN;
    s.g.mAnalysis[0].mSynTr = true;
    std::unique_ptr<Module_Synthese> m(new_synthetiseur(&s.g, 0));
    m->connect(&plain);
    try {
        m->run(true);
        ADD_FAILURE() << "no error";
    } catch (const krv::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("Module_Synthese::run:: error synthesizer processing requested but input "
                                             "frame tag 0 cannot be cast to DataFrameAna \n"),
                  std::string::npos)
            << e.what();
        EXPECT_EQ(e.exitValue(), -1);
    }
}

}  // namespace

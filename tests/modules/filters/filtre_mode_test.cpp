// The chain response: how the last combining filter applies the merged gains and phase terms
// in each representation, the frequency correction, the reset, and the silent-frame short cut.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "modules/filters/filter_frames.h"
#include "modules/filters/filtre_mode.h"
#include "paramfile_fixture.h"

using namespace krvtest::filters;

namespace {

// Writes a prescribed response for bins 0 .. 3 and counts its runs.
class ResponseFilter : public Module_Filtre_Mode {
public:
    ResponseFilter(Globals& g, bool changesPhase, int mode = kCombineMul)
        : Module_Filtre_Mode(nullptr, g.mFilterLinks[0], g.mFilterChainFlag[0], true, mode, false, &g, true, false,
                             0, 0, 513) {
        // Clearing ampOnly is what makes a run raise mFilterChainFlag[0]; left as the base
        // constructor sets it, the flag stays false and the phase terms have no effect.
        if (changesPhase) ampOnly = 0;
    }
    void run_ad() override {
        ++runs;
        // Only the leading bins are written; the rest keep the gain of -1 that marks an untouched
        // bin. There is no bounds check, so pairs must not be longer than the response, which
        // connect sizes to 513 entries.
        for (size_t k = 0; k < pairs.size(); ++k) response[k] = pairs[k];
    }
    std::vector<ResponsePair> pairs;
    int runs = 0;
};

// The globals are declared first and so destroyed last, because the filter works on the response
// vector and flag inside them. The filter goes before the frame it was connected to.
class ChainResponse : public ::testing::Test {
protected:
    static void SetUpTestSuite() { lang_loadmessages(KRV_BINARY_DIR "/bin/", "english"); }

    // Builds a new frame and a new filter on the same globals. A test that calls this again must
    // first clear the response and the flag, or the second filter starts from what the first one
    // left.
    ResponseFilter& connect(uint32_t repr, bool changesPhase) {
        frame = make_frame(repr, 1.0);
        filter = std::make_unique<ResponseFilter>(g, changesPhase);
        filter->connect(frame.get());
        return *filter;
    }
    const DataFrame& out() const { return *filter->mOutFrame; }

    Globals g;
    std::unique_ptr<DataFrame> frame;
    std::unique_ptr<ResponseFilter> filter;
};

// The same gain that each pair gets back after a frame, as EveryPairIsResetAfterTheFrame checks.
constexpr float kUnset = -1.0f;

}  // namespace

TEST_F(ChainResponse, GainsOnlyWithoutThePhaseFlag) {
    for (uint32_t repr : {kReprAmpPhase, kReprAmpFreq, kReprAmpFreqSync}) {
        SCOPED_TRACE(repr);
        ResponseFilter& f = connect(repr, false);
        ASSERT_EQ(g.mFilterLinks[0].size(), static_cast<size_t>(kBins));
        // One pair for each kind of gain: unset, a cut, a negative zero and a boost. Negative zero
        // is not below zero, so it counts as a real gain and silences bin 2 instead of leaving it
        // alone. The 0.7 phase terms must have no effect without the flag.
        f.pairs = {{kUnset, 0.7f}, {0.5f, 0.7f}, {-0.0f, 0.7f}, {2.0f, 0.0f}};
        ASSERT_EQ(f.run(true), kRunFrame);
        EXPECT_FALSE(g.mFilterChainFlag[0]);
        const float expected[] = {amplitude_of(0), 0.5f * amplitude_of(1), 0.0f, 2.0f * amplitude_of(3)};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(out().mRealView[k], expected[k]) << k;
            EXPECT_EQ(out().mImagView[k], phase_of(k)) << k;
        }
        for (int k = 4; k < kBins; ++k) ASSERT_EQ(out().mRealView[k], amplitude_of(k));
        if (repr != kReprAmpPhase) {
            // The frequencies move to the output.
            ASSERT_EQ(out().mFreq.size(), kBins);
            EXPECT_EQ(out().mFreq[7], 70.0f);
        }
        // The next filter shares these globals, so the response and the flag are put back to their
        // state before connect.
        g.mFilterLinks[0].clear();
        g.mFilterChainFlag[0] = false;
    }
}

TEST_F(ChainResponse, PhaseTermsWithThePhaseFlag) {
    const float p = 0.25f;
    struct Case {
        uint32_t repr;
        bool unsetTakesPhase;  // 0x800 adds the phase term to every bin and wraps
    };
    for (Case c : {Case{kReprAmpPhase, false}, Case{kReprAmpFreq, false}, Case{kReprAmpFreqSync, true}}) {
        SCOPED_TRACE(c.repr);
        ResponseFilter& f = connect(c.repr, true);
        // Close to pi on purpose: with the term 0.5 the sum is 3.5, which the wrapping
        // representation must bring back to 3.5 - 2 pi, about -2.783, while the other two keep
        // 3.5.
        frame->mImagView[2] = 3.0f;
        f.pairs = {{kUnset, p}, {0.5f, p}, {1.0f, 0.5f}};
        ASSERT_EQ(f.run(true), kRunFrame);
        EXPECT_TRUE(g.mFilterChainFlag[0]);
        EXPECT_EQ(out().mRealView[0], amplitude_of(0));
        // Bin 0 has a phase term but no gain. Two representations skip such a bin altogether,
        // while the third still adds 0.25 to its phase.
        EXPECT_FLOAT_EQ(out().mImagView[0], c.unsetTakesPhase ? phase_of(0) + p : phase_of(0));
        EXPECT_EQ(out().mRealView[1], 0.5f * amplitude_of(1));
        EXPECT_FLOAT_EQ(out().mImagView[1], phase_of(1) + p);
        const float raised = 3.5f;
        EXPECT_FLOAT_EQ(out().mImagView[2],
                        c.unsetTakesPhase ? raised - 2.0f * std::numbers::pi_v<float> : raised);
        g.mFilterLinks[0].clear();
        g.mFilterChainFlag[0] = false;
    }
}

TEST_F(ChainResponse, FrequencyCorrectionFollowsTheChangeOfThePhaseTerms) {
    struct Case {
        double step;
        bool corrected;
    };
    // The sign of the step does not matter, but its size does: 1 is too small, and at 10240 Hz the
    // upper limit lies between 819 and 820 samples. Outside that range the frequencies must stay
    // as they were.
    for (Case c : {Case{256.0, true}, Case{-256.0, true}, Case{1.0, false}, Case{819.0, true}, Case{820.0, false}}) {
        SCOPED_TRACE(c.step);
        ResponseFilter& f = connect(kReprAmpFreq, true);
        frame->mHeader.frameStep = c.step;
        // Turns a phase change per step into Hz. For a step of 256 it is 10240 / (256 * 2 pi),
        // about 6.366, so the term 0.3 moves bin 0 by about 1.91 Hz. Zero makes the formulas below
        // expect no shift.
        const double factor = c.corrected ? kRate / (c.step * 2.0 * std::numbers::pi) : 0.0;
        f.pairs = {{1.0f, 0.3f}, {kUnset, -0.2f}};
        ASSERT_EQ(f.run(true), kRunFrame);
        EXPECT_EQ(f.hop, c.corrected ? c.step : 0.0);
        EXPECT_FLOAT_EQ(out().mFreq[0], static_cast<float>(0.0 + 0.3 * factor));
        // Bin 1 has no gain, yet its phase term still shifts the frequency: 10 - 0.2 * 6.366 is
        // about 8.73 Hz for a step of 256.
        EXPECT_FLOAT_EQ(out().mFreq[1], static_cast<float>(10.0 - 0.2 * factor));
        EXPECT_EQ(out().mFreq[2], 20.0f);

        // Next frame: the change since the previous frame counts.
        refill(*frame, 1.025);
        // The first run moved the frequencies to the output and refill does not touch them, so
        // they are written again before the second run.
        for (int k = 0; k < kBins; ++k) frame->mFreq[k] = 10.0f * k;
        f.pairs = {{1.0f, 0.5f}, {kUnset, -0.2f}};
        ASSERT_EQ(f.run(true), kRunFrame);
        // Bin 0 went from 0.3 to 0.5, so only 0.2 counts, about 1.27 Hz for a step of 256. Bin 1
        // kept its term and must return to exactly 10 Hz.
        EXPECT_NEAR(out().mFreq[0], 0.0 + 0.2 * factor, 1e-3);
        EXPECT_FLOAT_EQ(out().mFreq[1], 10.0f);
        g.mFilterLinks[0].clear();
        g.mFilterChainFlag[0] = false;
    }
}

TEST_F(ChainResponse, EveryPairIsResetAfterTheFrame) {
    ResponseFilter& f = connect(kReprAmpPhase, true);
    f.pairs = {{0.0f, 1.0f}, {0.5f, -1.0f}, {3.0f, 2.0f}};
    ASSERT_EQ(f.run(true), kRunFrame);
    // Covers all 513 pairs, written or not. A pair left over would leak this frame's gain or phase
    // into the next one.
    for (const ResponsePair& pair : g.mFilterLinks[0]) {
        ASSERT_EQ(pair.gain, -1.0f);
        ASSERT_EQ(pair.phase, 0.0f);
    }
}

TEST_F(ChainResponse, SilentFrameSkipsAllWork) {
    ResponseFilter& f = connect(kReprAmpPhase, false);
    // A marker value: had the run copied or scaled the spectrum, the nines would be gone. Only the
    // silence flag and the time may reach the output.
    f.mOutFrame->mData = 9.0f;
    frame->mZeroFrame = 1;
    frame->mHeader.mTime = 2.5;
    f.pairs = {{0.0f, 0.0f}};
    ASSERT_EQ(f.run(true), kRunFrame);
    EXPECT_EQ(f.runs, 0);
    EXPECT_EQ(out().mZeroFrame, 1);
    EXPECT_EQ(out().mHeader.mTime, 2.5);
    for (int k = 0; k < kLimit; ++k) ASSERT_EQ(out().mData[k], 9.0f);
}

TEST_F(ChainResponse, ShapeInvariantModeCarriesTheUnfilteredFrequenciesAndPhases) {
    g.mProc.mShape = 1;
    ResponseFilter& f = connect(kReprAmpFreq, true);
    f.pairs = {{0.5f, 1.0f}};
    ASSERT_EQ(f.run(true), kRunFrame);
    const FrameExtHeader& ext = out().mHeader.mExt;
    ASSERT_EQ(ext.mSinFre.size(), kBins);
    ASSERT_EQ(ext.mSinPha.size(), kBins);
    for (int k = 0; k < kBins; ++k) {
        ASSERT_EQ(ext.mSinFre[k], 10.0f * k);
        // The phase term of 1.0 in bin 0 must not show up here: the vectors hold the values from
        // before the response is applied.
        ASSERT_EQ(ext.mSinPha[k], phase_of(k));
    }
    // A copy of the header carries them along.
    FrameHeader copy(true);
    copy = out().mHeader;
    EXPECT_EQ(copy.mExt.mSinFre.size(), kBins);
    // The copy must own its vectors, or writing to one header would change the other.
    EXPECT_FALSE(copy.mExt.mSinFre.sharesStorageWith(ext.mSinFre));
}

TEST_F(ChainResponse, WithoutShapeInvariantModeTheVectorsStayEmpty) {
    ResponseFilter& f = connect(kReprAmpFreq, true);
    f.pairs = {{0.5f, 1.0f}};
    ASSERT_EQ(f.run(true), kRunFrame);
    EXPECT_TRUE(out().mHeader.mExt.mSinFre.empty());
}

TEST_F(ChainResponse, DirectModeLeavesTheResponseEmpty) {
    frame = make_frame(kReprAmpPhase, 0.0);
    // In the other mode used here connect sizes the response to one pair per bin; this mode must
    // not touch it.
    ResponseFilter f(g, false, kCombineDirect);
    f.connect(frame.get());
    EXPECT_TRUE(g.mFilterLinks[0].empty());
}

TEST_F(ChainResponse, InnerFilterWorksOnItsInputFrame) {
    frame = make_frame(kReprComplex, 0.0);
    ResponseFilter inner(g, false);
    inner.apply = false;
    // With apply off there is no output frame of its own: connect hands back the input, and the
    // run works directly in it.
    EXPECT_EQ(inner.connect(frame.get()), frame.get());
    EXPECT_EQ(inner.mOutFrame, frame.get());
    inner.pairs = {{0.5f, 0.0f}};
    ASSERT_EQ(inner.run(true), kRunFrame);
    // Converted in place; the response is left for the last filter.
    EXPECT_EQ(frame->mCode & kReprMask, kReprAmpPhase);
    EXPECT_EQ(g.mFilterLinks[0][0].gain, 0.5f);
    frame->mHeader.mEndOfData = 1;
    EXPECT_EQ(inner.run(true), kRunEnd);
}

TEST_F(ChainResponse, Failures) {
    ResponseFilter& f = connect(kReprAmpPhase, false);
    // The code is changed after connect, so the check has to happen in each run and not just once.
    frame->mCode = kReprSignal;
    EXPECT_EQ(krvtest::fatalText([&] { f.run(true); }), krvtest::errorText("filtre:badffttype"));

    auto plain = make_frame(kReprAmpPhase, 0.5, false);
    for (bool apply : {true, false}) {
        ResponseFilter other(g, false);
        other.apply = apply;
        // Connecting a frame without the extended header succeeds; the error comes only from run,
        // for both the last filter and an inner one.
        other.connect(plain.get());
        try {
            other.run(true);
            ADD_FAILURE() << "no error";
        } catch (const krv::KRVError& e) {
            EXPECT_NE(std::string(e.what()).find("Module_Filtre_Mode::run"), std::string::npos) << e.what();
        }
    }
}

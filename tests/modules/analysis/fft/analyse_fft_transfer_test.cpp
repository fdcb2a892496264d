// The spectrum transfer from a hand-made FFT frame into an analysis frame.
#include <gtest/gtest.h>

#include <cfloat>
#include <complex>
#include <string>

#include "modules/analysis/fft_method_fixture.h"

namespace {

using namespace fft_test;
using krv_2_99_94::KRVError;

// Checks how one FFT frame is turned into an analysis frame: which return code it gives, which
// vectors it fills, scales or leaves empty, and which inputs it refuses. A hand-filled input goes
// through the connected analysis method, and the tests compare the module's output frame with it
// value by value. Settings that decide what the method prepares have to be in place before it is
// connected; changes to the input frame or to the method's own members come afterwards, just
// before the run. The later tests call the region shift and the envelope decision directly,
// without a transfer.
constexpr int N = 64;
constexpr int M = 48;
constexpr int kBins = N / 2 + 1;

// An FFT frame with every member filled with recognisable values.
struct Input {
    // N + 2 = 66 floats hold 33 interleaved pairs, one for each bin from 0 to N/2.
    Input() : frame(N + 2) {
        FrameHeader& h = frame.mHeader;
        h.mSampleRate = kRate;
        h.mTime = 0.25;
        h.mExt.mWinLength = M;
        h.mExt.mNormFact = 2.0f;
        // Must differ from 1: a transfer that hands out an envelope rejects a factor of 1 as not
        // initialized, as RefusedInputs shows.
        frame.mEnergyNormFact = 3.0f;
        frame.sizeComplex(N);
        for (int k = 0; k < N / 2; ++k) frame.mCplx[k] = {float(k + 1), float(-k)};
        frame.sizeAmpPhase(N, true, true);
        for (int k = 0; k < kBins; ++k) {
            frame.mAmpPhase[2 * k] = 1.0f + (k % 7);  // peaks at 6, 13, 20, 27
            frame.mAmpPhase[2 * k + 1] = 0.01f * k;
        }
        frame.mFreq.resize(kBins);
        for (int k = 0; k < kBins; ++k) frame.mFreq[k] = float(k * kRate / N);
        frame.mTrend.resize(N / 2);
        for (int k = 0; k < N / 2; ++k) frame.mTrend[k] = {float(k), 1.0f};
        frame.sizeTreass(N);
        frame.sizeTreassD(N);
        frame.sizeFreass(N);
        for (int k = 0; k < kBins; ++k) {
            // Three different slopes, so that vectors mixed up in the transfer show: at bin 4 they
            // hold 4, -4 and 2.
            frame.mTreass[k] = float(k);
            frame.mTreassD[k] = float(-k);
            frame.mFreass[k] = 0.5f * k;
        }
        frame.mData.resize(M);
        for (int j = 0; j < M; ++j) frame.mData[j] = 0.1f * j;
    }
    FftFrame frame;
};

// One connected method with its own input frame. The fft and out pointers refer to objects reached
// through s, so they are valid only as long as the Transfer lives.
struct Transfer {
    explicit Transfer(int representation, const std::function<void(Globals&)>& set = {}) : s({{"hanning", M}}, N) {
        s.g.mAnalysis[0].mSpectrumRep = representation;
        s.g.mAnalysis[0].mVuNument = 2.0f;  // a voicing band that fits the 64-point FFT
        // Runs after the defaults above, so a test can override them, and before the connection,
        // so the method is set up with the test's values.
        if (set) set(s.g);
        fft = &s.makeAndConnect();
        out = castToAnaFrame(s.module().mOutFrame);
    }
    int run() { return fft->transferFrame(in.frame, *out); }
    FftSetup s;
    Input in;
    Fft* fft;
    AnaFrame* out;
};

// The return value tells the kinds of frame apart: -1 for end of data, 0 for a zero signal, 1 for
// a normal frame. Here the marker 7 in the output data has to survive, which shows that the
// spectrum is not touched.
TEST(FftTransfer, EndOfDataCopiesTheHeaderOnly) {
    Transfer t(0x800);
    t.out->mData[5] = 7.0f;
    t.in.frame.mHeader.mEndOfData = 1;
    EXPECT_EQ(t.run(), -1);
    EXPECT_EQ(t.out->mHeader.mEndOfData, 1);
    EXPECT_EQ(t.out->mHeader.mTime, 0.25);
    EXPECT_EQ(t.out->mData[5], 7.0f);
}

TEST(FftTransfer, ComplexViewScaledByTheNormalisation) {
    for (bool normalise : {false, true}) {
        Transfer t(0x100);
        t.s.module().mSpecNorm[0] = t.s.module().mSpecNorm[1] = normalise;
        EXPECT_EQ(t.run(), 1);
        // The factor is the header's mNormFact of 2, applied only when normalisation is on: pair 3
        // is {4, -3} in the input and {8, -6} in the normalised view. The energy factor 3 is
        // passed on but does not scale the view.
        const float S = normalise ? 2.0f : 1.0f;
        EXPECT_EQ(t.out->mZeroFrame, 0);
        EXPECT_EQ(t.out->mSpecNormOn, normalise ? 1 : 0);
        EXPECT_EQ(t.out->mEnergyNormFact, 3.0f);
        for (int k = 0; k < N / 2; ++k) ASSERT_EQ(t.out->mCplxView[k], t.in.frame.mCplx[k] * S) << k;
        EXPECT_EQ(t.out->mCplxView[N / 2], std::complex<float>(0.0f));  // the last pair stays 0
        EXPECT_TRUE(t.out->mvMaxPos.empty());
    }
}

TEST(FftTransfer, NormalisationScalesAmplitudesAndReassignmentButNotPhases) {
    Transfer t(0x800, [](Globals& g) {
        g.mAnalysis[0].mVuRemix = "0.5";  // complex trend and time reassignment
        g.mAnalysis[0].mOTFlag = true;    // and its derivative (algorithm 5)
        g.mAnalysis[0].mNs = true;
        g.mAnalysis[0].mDataOutSelected = true;
    });
    t.fft->mReassignment = true;  // as the reassigned-spectrum analysis sets it
    ASSERT_EQ(t.run(), 1);
    const AnaFrame& a = *t.out;
    for (int k = 0; k < kBins; ++k) {
        ASSERT_EQ(a.mRealView[k], 2.0f * t.in.frame.mAmpPhase[2 * k]) << k;
        ASSERT_EQ(a.mImagView[k], t.in.frame.mAmpPhase[2 * k + 1]) << k;
        ASSERT_EQ(a.mFreq[k], t.in.frame.mFreq[k]) << k;
        ASSERT_EQ(a.mvTimeReass[k], 2.0f * k) << k;
        // The derivative keeps its input value although the time reassignment next to it is
        // doubled: at bin 4 the two are -4 and 8.
        ASSERT_EQ(a.mvTimeReassDeriv[k], float(-k)) << k;
        ASSERT_EQ(a.mvFreqReass[k], 2.0f * 0.5f * k) << k;
    }
    ASSERT_EQ(a.mvOriCplx.size(), N / 2);
    // The values come from the trend and not from mCplx: entry 3 is {3, 1} scaled to {6, 2}, where
    // mCplx would have given {8, -6}.
    for (int k = 0; k < N / 2; ++k) ASSERT_EQ(a.mvOriCplx[k], std::complex<float>(2.0f * k, 2.0f)) << k;
    EXPECT_EQ(a.mOriCplxRefPos, -1);
    // Each peak lies between two minima and neighbours share one, so there is one more minimum
    // than there are peaks.
    EXPECT_EQ(a.mvMaxPos.size() + 1, a.mvMinPos.size());
    EXPECT_EQ(a.mvMinPosAdj.size(), a.mvMinPos.size());
}

TEST(FftTransfer, AmplitudePhaseFindsPeaksOnlyWhenSomethingNeedsThem) {
    Transfer plain(0x200);
    ASSERT_EQ(plain.run(), 1);
    EXPECT_TRUE(plain.out->mvMaxPos.empty());
    EXPECT_TRUE(plain.out->mvMinPos.empty());
    EXPECT_TRUE(plain.out->mvMinPosAdj.empty());
    EXPECT_TRUE(plain.out->mFreq.empty());

    // The same representation as above; the processor setting alone makes the peak search run.
    Transfer randomised(0x200, [](Globals& g) { g.mProc.mRndForce = true; });
    ASSERT_EQ(randomised.run(), 1);
    EXPECT_FALSE(randomised.out->mvMaxPos.empty());
    // Without frequencies the inner boundaries stay, the last one moves up.
    const AnaFrame& a = *randomised.out;
    for (int i = 0; i + 1 < a.mvMinPos.size(); ++i) EXPECT_EQ(a.mvMinPosAdj[i], a.mvMinPos[i]);
    EXPECT_EQ(a.mvMinPosAdj[a.mvMinPos.size() - 1], a.mvMinPos[a.mvMinPos.size() - 1] + 1);
}

TEST(FftTransfer, ZeroSignalFrame) {
    Transfer t(0x800, [](Globals& g) {
        g.mAnalysis[0].mVuRemix = "0.5";
        g.mAnalysis[0].mOTFlag = true;
        g.mProc.mTransFlag = true;  // an envelope-only processor
    });
    t.fft->mReassignment = true;
    t.in.frame.mZeroFrame = 1;
    t.in.frame.mHeader.transp_ke_factor = 1.5;  // a transposed frame needs an envelope
    // Stale contents from an earlier frame: the 9s and the info value 4 must be gone after the
    // transfer, since the output frame is reused.
    t.out->mData = 9.0f;
    t.out->mHeader.mExt.mInfo = 4;
    ASSERT_EQ(t.run(), 0);
    const AnaFrame& a = *t.out;
    EXPECT_EQ(a.mZeroFrame, 1);
    for (int k = 0; k < N + 2; ++k) ASSERT_EQ(a.mData[k], 0.0f);
    // A zero frame still gets its vectors at full size, filled with zeros, while the peak and
    // boundary lists are empty. Code that indexes by bin can therefore read it like any other
    // frame.
    ASSERT_EQ(a.mFreq.size(), kBins);
    for (int k = 0; k < kBins; ++k) {
        ASSERT_EQ(a.mFreq[k], 0.0f);
        ASSERT_EQ(a.mvTimeReass[k], 0.0f);
        ASSERT_EQ(a.mvTimeReassDeriv[k], 0.0f);
        ASSERT_EQ(a.mvFreqReass[k], 0.0f);
    }
    ASSERT_EQ(a.mvOriCplx.size(), N / 2);
    for (int k = 0; k < N / 2; ++k) ASSERT_EQ(a.mvOriCplx[k], std::complex<float>(0.0f));
    EXPECT_EQ(a.mOriCplxRefPos, -1);
    EXPECT_TRUE(a.mvMaxPos.empty());
    EXPECT_TRUE(a.mvMinPos.empty());
    EXPECT_TRUE(a.mvMinPosAdj.empty());
    EXPECT_EQ(a.mHeader.mExt.mInfo, 0);
    EXPECT_EQ(a.mEnergyNormFact, 3.0f);
    ASSERT_EQ(a.mEnv.mvPart.size(), M);  // LPC: one value per window sample
    for (int j = 0; j < M; ++j) ASSERT_EQ(a.mEnv.mvPart[j], 0.0f);
    EXPECT_EQ(a.mEnv.mCont, 15);
}

TEST(FftTransfer, RegionShifts) {
    const struct {
        bool frequencies;
        float at5;
        std::vector<int> adjusted;
    } cases[] = {{true, 4.6f, {1, 6, 10}}, {true, 5.2f, {1, 5, 10}}, {false, 0.0f, {1, 5, 10}}};
    for (const auto& c : cases) {
        Transfer t(0x800);
        AnaFrame frame(N + 2, 0x800);
        frame.mvMinPos = norvix::Vector<int>{1, 5, 9};
        frame.mvMaxPos = norvix::Vector<int>{3, 7};
        // An empty frequency vector is how a frame says that it has no frequencies, so the third
        // case leaves it empty and its 0.0 is never used.
        frame.mFreq.clear();
        if (c.frequencies) {
            frame.mFreq.resize(kBins);
            frame.mFreq[5] = float(c.at5 * kRate / N);
        }
        t.fft->countRegionShifts(frame);
        EXPECT_EQ(std::vector<int>(frame.mvMinPosAdj.begin(), frame.mvMinPosAdj.end()), c.adjusted) << c.at5;
    }
}

TEST(FftTransfer, EnvelopeInput) {
    auto transposing = [](Globals& g) { g.mProc.mTransFlag = true; };
    {
        Transfer lpc(0x800, transposing);
        lpc.in.frame.mHeader.transp_ke_factor = 2.0;
        ASSERT_EQ(lpc.run(), 1);
        ASSERT_EQ(lpc.out->mEnv.mvPart.size(), M);
        // The LPC input is the windowed signal itself, M values copied unchanged, whereas the
        // cepstral input below has one amplitude per bin.
        for (int j = 0; j < M; ++j) ASSERT_EQ(lpc.out->mEnv.mvPart[j], 0.1f * j);
        EXPECT_EQ(lpc.out->mEnv.mCont, 15);
        EXPECT_EQ(lpc.out->mEnv.mIsLog, 0);
        EXPECT_EQ(lpc.out->mEnv.mEnergyNormFact, 3.0f);
        EXPECT_TRUE(lpc.fft->mEnvInputSeen);
    }
    {
        Transfer cepstral(0x800, [](Globals& g) {
            g.mProc.mTransFlag = true;
            g.mAnalysis[0].mEnvMethod = 267;
        });
        cepstral.in.frame.mHeader.transp_ke_factor = 2.0;
        ASSERT_EQ(cepstral.run(), 1);
        ASSERT_EQ(cepstral.out->mEnv.mvPart.size(), kBins);
        // Compared with the output view and not with the input, so any scaling applied to the
        // amplitudes must be in the envelope input too.
        for (int k = 0; k < kBins; ++k) ASSERT_EQ(cepstral.out->mEnv.mvPart[k], cepstral.out->mRealView[k]);
    }
    {
        // The processor is the same as in the LPC case but the transposition factor is left alone,
        // so no envelope is prepared and mEnvInputSeen stays false.
        Transfer untransposed(0x800, transposing);
        ASSERT_EQ(untransposed.run(), 1);
        EXPECT_TRUE(untransposed.out->mEnv.mvPart.empty());
        EXPECT_EQ(untransposed.out->mEnv.mCont, 0);
        EXPECT_FALSE(untransposed.fft->mEnvInputSeen);
    }
}

TEST(FftTransfer, FramesThatNeedAnEnvelope) {
    // Without a processor that uses an envelope, even a factor of 2 asks for none.
    Transfer none(0x800);
    FftFrame frame(N + 2);
    frame.mHeader.transp_ke_factor = 2.0;
    EXPECT_FALSE(none.fft->needsEnvelopeForFrame(frame));

    Transfer envelopeOnly(0x800, [](Globals& g) { g.mProc.mTransFlag = true; });
    const struct {
        double factor;
        bool needed;
    } cases[] = {{1.0, false}, {1.0 + double(FLT_EPSILON), false}, {1.0 + 2.5e-7, true}, {1.0 - 2.5e-7, true}, {0.5, true}};
    for (const auto& c : cases) {
        frame.mHeader.transp_ke_factor = c.factor;
        EXPECT_EQ(envelopeOnly.fft->needsEnvelopeForFrame(frame), c.needed) << c.factor;
    }
    // With this flag off the factor no longer matters: an envelope is needed even at exactly 1.
    envelopeOnly.fft->mEnvOnly = false;  // a full processor
    frame.mHeader.transp_ke_factor = 1.0;
    EXPECT_TRUE(envelopeOnly.fft->needsEnvelopeForFrame(frame));
}

TEST(FftTransfer, RefusedInputs) {
    {
        // The complex view cannot be combined with an envelope, so a transposed frame ends in a
        // fatal message here, while the same processor with 0x800 is served.
        Transfer t(0x100, [](Globals& g) { g.mProc.mTransFlag = true; });
        t.in.frame.mHeader.transp_ke_factor = 2.0;
        EXPECT_EQ(fatal_text([&] { t.run(); }),
                  "\n*** ERROR: " + std::string(lang_getmessage("analyse-fft:no_complexspectralpreserve")) + "\n");
    }
    {
        Transfer t(0x800, [](Globals& g) { g.mProc.mTransFlag = true; });
        t.in.frame.mHeader.transp_ke_factor = 2.0;
        t.in.frame.mEnergyNormFact = 1.0f;
        // This refusal is an exception and not a fatal message, so its category and exit value are
        // checked along with the text.
        try {
            t.run();
            ADD_FAILURE() << "accepted";
        } catch (const KRVError& e) {
            EXPECT_EQ(std::string(e.what()), "EnvComponent<IS_PHASE==false>::assignComponent::enerNormFact not initialized");
            EXPECT_EQ(e.category(), 48);
            EXPECT_EQ(e.exitValue(), -1);
        }
    }
    {
        Transfer t(0x800);
        t.in.frame.mHeader.mExt.mWinLength = N + 1;
        EXPECT_EQ(fatal_text([&] { t.run(); }), formatted("analyse-fft:windowtoobig", N + 1, N));
        // The limit is the FFT size: 65 samples are refused for N = 64 and 64 pass. The second run
        // uses the same objects, so a refused frame must leave the method usable.
        t.in.frame.mHeader.mExt.mWinLength = N;  // equal is accepted
        EXPECT_EQ(t.run(), 1);
    }
    {
        Transfer t(0x800);
        // Set after the connection, so that the unknown representation is met by the transfer
        // itself.
        t.fft->mRepresentation = 0x1000;
        EXPECT_EQ(fatal_text([&] { t.run(); }),
                  "\n*** ERROR: " + std::string(lang_getmessage("analyse-fft:badffttype")) + "\n");
    }
}

}  // namespace

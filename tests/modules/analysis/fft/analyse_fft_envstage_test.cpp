// The envelope stage of the FFT analysis on a queue of generated frames: the positions before the
// first envelope input, frames without envelope, the Rd parameter (0, a constant, estimated with
// and without Viterbi smoothing, a segment closed by a frame that is not estimated and by the
// frame limit), the neutral source, the hold-back, the phase saving and the synthesis-side mode.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "modules/analysis/fft_method_fixture.h"
#include "modules/analysis/glottal/glottal_fixtures.h"
#include "test_support.h"

namespace {

constexpr int kN = 256;
constexpr int kBins = kN / 2 + 1;
constexpr double kF0 = 500.0;
constexpr double kHop = 128.0;

struct Stage {
    // rd: the "-envrd" text (empty: no glottal model); viterbi: "-envrd_par vit".
    explicit Stage(const std::string& rd = "", bool viterbi = false, bool keepPhase = false)
        : s({{"hanning", kN}}, kN) {
        AnalysisParams& a = s.g.mAnalysis[0];
        s.g.mProc.mTransFlag = true;
        a.mSpectrumRep = 0x200;
        a.mEnvP = keepPhase;
        a.mEnvTE = true;
        a.mEnvMethod = 267;
        a.mEnvMo = 0;
        a.mEnvRd = rd;
        if (viterbi) a.mEnvRdPar = "vit";
        fft = &s.makeAndConnect();
        // The queue starts empty here and owns the frames that push gives it (as in the analysis
        // with look-ahead, whatever these settings choose).
        while (!fft->mFrameQueue.empty()) fft->mFrameQueue.pop_front();
        fft->mFrameQueue.setOwnsItems(true);
        const krv::ComplexVector S = krvtest::syntheticHarmonics(1.2f, 16, kF0, 0.3);
        lobes = std::make_unique<krvtest::LobeFrame>(S, kF0, kN, fft_test::kRate);
    }
    ~Stage() {
        while (!fft->mFrameQueue.empty()) fft->mFrameQueue.pop_front();
    }

    // A frame at time t: voiced (F0 500 Hz) or not, with the envelope input of the true envelope.
    AnaFrame* frame(double t, bool voiced = true, bool envelope = true, bool endOfData = false) {
        auto* f = new AnaFrame(kN + 2, 0x200);
        f->mHeader.mTime = t;
        f->mHeader.inSegEndTime = t;
        f->mHeader.inframeStep = kHop;
        f->mHeader.mSampleRate = fft_test::kRate;
        f->mHeader.mEndOfData = endOfData;
        f->mHeader.transp_factors = norvix::Vector<double>{1.0, 1.0};
        FrameExtHeader& ext = f->mHeader.mExt;
        ext.mWinLength = kN;
        ext.mF0 = voiced ? kF0 : 0.0;
        ext.mVUFreq = voiced ? 8000.0 : 0.0;
        for (int k = 0; k < kBins; ++k) {
            f->mRealView[k] = lobes->amp[size_t(k)];
            f->mImagView[k] = lobes->phase[size_t(k)];
        }
        f->mvIsSin = lobes->flags;
        f->mEnergyNormFact = 0.5f;
        if (envelope) f->mEnv.assignComponent(f->mRealView, 15, false, 0.5f);
        return f;
    }
    // Queues the frame, marks every queued frame ready and runs the stage; then releases the
    // frames before every position the stage still needs, as the analysis does.
    Fft::Position push(AnaFrame* f) {
        Fft& m = *fft;
        const bool first = m.mFrameQueue.empty();
        m.mFrameQueue.push_back(f);
        if (first) {
            m.setAllPositions(m.mFrameQueue.begin());
            m.mEnvSegmentStart = m.mFrameQueue.end();
        } else {
            m.advanceEndPositions();
        }
        m.mVufIt = m.mPhaseSyncIt = m.mFrameQueue.end();
        Fft::Position keep;
        m.afpModifyEnv(keep);
        lastKeep = keep;
        // The peak stage follows the envelope stage.
        m.mPeakIt = m.mEnvIt;
        while (!m.mFrameQueue.empty()) {
            const Fft::Position front = m.mFrameQueue.begin();
            if (front == keep || front == m.mEnvIt || front == m.mEnvSegmentStart || front == m.mEnvScanIt) break;
            released.push_back(copyResult(**front));
            m.mFrameQueue.pop_front();
        }
        largestQueue = std::max(largestQueue, int(m.mFrameQueue.size()));
        return keep;
    }
    struct Result {
        double rd, score;
        float level;
        int sourceParts;
        int envParts;
    };
    static Result copyResult(const AnaFrame& f) {
        return {f.mHeader.mExt.mRd, f.mHeader.mExt.mRdscore, f.mSourceNoiseLevel, f.mExSourceFilAmp.mCont,
                f.mEnv.mCont};
    }

    fft_test::FftSetup s;
    Fft* fft = nullptr;
    std::unique_ptr<krvtest::LobeFrame> lobes;
    Fft::Position lastKeep;
    std::vector<Result> released;
    int largestQueue = 0;
};

TEST(EnvelopeStage, BeforeTheFirstEnvelopeInputOnlyThePositionsMove) {
    Stage st;
    st.fft->mEnvInputSeen = false;
    st.push(st.frame(0.0));
    st.push(st.frame(0.01));
    EXPECT_TRUE(st.fft->mEnvIt == st.fft->mFrameQueue.end());
    EXPECT_TRUE(st.fft->mEnvScanIt == st.fft->mFrameQueue.end());
    EXPECT_TRUE(st.lastKeep == st.fft->mFrameQueue.end());
    // Nothing was estimated: the inputs are still linear.
    EXPECT_EQ(st.released.size(), 2u);
    EXPECT_EQ(st.released[0].envParts, 15);
}

TEST(EnvelopeStage, FramesWithoutEnvelopeLeaveAtOnce) {
    Stage st;
    st.fft->mEnvInputSeen = true;
    for (int i = 0; i < 3; ++i) st.push(st.frame(0.01 * i, true, false));
    EXPECT_TRUE(st.lastKeep == st.fft->mFrameQueue.end());
    EXPECT_EQ(st.released.size(), 3u);
}

TEST(EnvelopeStage, RdParameter) {
    struct Case {
        const char* name;
        std::string rd;
        bool voiced;
        double expectedRd;  // NaN: estimated, in [0.3, 5.5]
        bool source;
    };
    const Case cases[] = {
        {"0: no source", "0", true, 0.0, false},
        {"a constant", "1.7", true, 1.7, true},
        {"estimated", "-1", true, NAN, true},
        {"unvoiced keeps its value", "-1", false, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage st(c.rd);
        st.fft->mEnvInputSeen = true;
        st.fft->mEnvProcessor->mRdEstimator.mLastRd = 2.0;
        AnaFrame* f = st.frame(0.1, c.voiced);
        st.push(f);
        ASSERT_TRUE(st.fft->mEnvIt == st.fft->mFrameQueue.end());
        const FrameExtHeader& ext = f->mHeader.mExt;
        if (std::isnan(c.expectedRd)) {
            EXPECT_GE(ext.mRd, 0.3);
            EXPECT_LE(ext.mRd, 5.5);
            const float cost = st.fft->mEnvProcessor->mRdEstimator.mCost;
            EXPECT_NEAR(ext.mRdscore, 1.0f - std::sqrt(cost) / 3.1415927f, 1e-6);
        } else {
            EXPECT_NEAR(ext.mRd, c.expectedRd, 1e-6);
        }
        if (!c.voiced) {
            EXPECT_EQ(st.fft->mEnvProcessor->mRdEstimator.mLastRd, -1.0);
        }
        // With a source the envelope holds the filter alone; without, a neutral source.
        EXPECT_EQ(f->mSourceNoiseLevel > 0.0f, c.source);
        EXPECT_EQ(f->mExSourceFilAmp.mCont, c.source ? 5 : 0);
        EXPECT_EQ(f->mExSourceFilAmp.mvPart.size(), kBins);
        if (!c.source) {
            EXPECT_EQ(f->mSourceNoiseLevel, 0.0f);
            EXPECT_EQ(f->mExSourceFilAmp.mIsLog, 1);
            EXPECT_EQ(f->mExSourceFilAmp.mvPart[3], 0.0f);
        }
        EXPECT_EQ(ext.mGCI, -1.0);
        EXPECT_EQ(f->mEnv.mIsLog, 1);
        EXPECT_EQ(f->mEnv.mCont, c.source ? 10 : 15);
    }
}

TEST(EnvelopeStage, InvalidRdInTheSecondPass) {
    Stage st("1");
    st.fft->mEnvInputSeen = true;
    AnaFrame* f = st.frame(0.1);
    // The first pass sets Rd; a value below 0 reaching the second pass is an inconsistency.
    st.fft->mFrameQueue.push_back(f);
    st.fft->setAllPositions(st.fft->mFrameQueue.begin());
    st.fft->mEnvSegmentStart = st.fft->mFrameQueue.end();
    st.fft->mVufIt = st.fft->mPhaseSyncIt = st.fft->mFrameQueue.end();
    f->mHeader.mExt.mRd = -0.5;
    st.fft->mEnvScanIt = st.fft->mFrameQueue.end();  // first pass already done
    Fft::Position keep;
    try {
        st.fft->afpModifyEnv(keep);
        ADD_FAILURE() << "no error";
    } catch (const krv::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("afpModifyEnv::invalid rd value in DataFrame"), std::string::npos);
        EXPECT_EQ(e.exitValue(), -1);
    }
}

TEST(EnvelopeStage, ViterbiSegmentsLeaveDecodedAfterTheirEnd) {
    krvtest::TempDir dir;
    // Estimated up to 0.1 s, a fixed Rd from there on: the fixed frames close the open segment.
    const std::string rd = dir.write("rd.txt", "0 -1\n0.1 -1\n0.1001 1.5\n1 1.5\n").string();
    Stage st(rd, true);
    st.fft->mEnvInputSeen = true;
    ASSERT_TRUE(st.fft->mEnvProcessor->mRdEstimator.mViterbi);
    const int frames = 12;
    for (int i = 0; i < frames; ++i) {
        st.push(st.frame(0.02 * i));
        // While the segment is open its frames wait.
        if (i < 6) {
            EXPECT_TRUE(st.released.empty()) << i;
            EXPECT_FALSE(st.fft->mEnvSegmentStart == st.fft->mFrameQueue.end()) << i;
        }
    }
    st.push(st.frame(0.02 * frames, false, false, true));
    // The frame last decided stays queued until the next call (the schedule keeps it).
    ASSERT_GE(st.released.size(), size_t(frames - 1));
    for (size_t i = 0; i < size_t(frames - 1); ++i) {
        const double t = 0.02 * double(i);
        if (t <= 0.1) {
            EXPECT_GE(st.released[i].rd, 0.3) << i;
            EXPECT_LE(st.released[i].rd, 5.5) << i;
            EXPECT_GT(st.released[i].score, 0.0) << i;
        } else {
            EXPECT_EQ(st.released[i].rd, 1.5) << i;
        }
    }
}

TEST(EnvelopeStage, UnvoicedFrameClosesTheSegment) {
    Stage st("-1", true);
    st.fft->mEnvInputSeen = true;
    for (int i = 0; i < 4; ++i) st.push(st.frame(0.01 * i));
    EXPECT_TRUE(st.released.empty());
    st.push(st.frame(0.04, false));
    ASSERT_EQ(st.released.size(), 4u);
    for (const Stage::Result& r : st.released) {
        EXPECT_GE(r.rd, 0.3);
        EXPECT_LE(r.rd, 5.5);
    }
}

TEST(EnvelopeStage, LongSegmentsDecodeInPieces) {
    Stage st("-1", true);
    st.fft->mEnvInputSeen = true;
    const int frames = 5000;
    for (int i = 0; i < frames; ++i) st.push(st.frame(0.001 * i));
    // The first piece of 4096 frames has left; the rest waits for the end of the segment.
    EXPECT_EQ(st.released.size(), size_t(Fft::kMaxRdSegmentFrames));
    EXPECT_LE(st.largestQueue, Fft::kMaxRdSegmentFrames + 2);
    EXPECT_LE(int(st.fft->mEnvProcessor->mRdEstimator.mCostQueue.size()), Fft::kMaxRdSegmentFrames);
    st.push(st.frame(0.001 * frames, false, false, true));
    ASSERT_EQ(st.released.size(), size_t(frames - 1));
    for (const Stage::Result& r : st.released) ASSERT_GE(r.rd, 0.3);
}

TEST(EnvelopeStage, HoldBackWhileThePhaseEnvelopeIsFollowed) {
    Stage st("", false, true);
    st.fft->mEnvInputSeen = true;
    st.push(st.frame(0.0));
    const Fft::Position keep = st.push(st.frame(0.01));
    // Both frames are done; the last one stays for its successor's phase follow-up.
    EXPECT_TRUE(st.fft->mEnvIt == st.fft->mFrameQueue.end());
    ASSERT_FALSE(keep == st.fft->mFrameQueue.end());
    EXPECT_EQ((*keep)->mHeader.mTime, 0.01);
}

TEST(EnvelopeStage, SynthesisSideTransformation) {
    Stage st;
    st.fft->mEnvInputSeen = true;
    st.fft->mSynTransform = true;
    AnaFrame* f = st.frame(0.0);
    st.push(f);
    // Estimated (log), not transformed (the envelope is not a change of 0), no weights.
    EXPECT_EQ(f->mEnv.mIsLog, 1);
    float largest = -1e30f;
    for (int k = 0; k < kBins; ++k) largest = std::max(largest, std::fabs(f->mEnv.mvPart[k]));
    EXPECT_GT(largest, 1.0f);
    EXPECT_EQ(f->mFirstPartialAmpRatio, -1.0f);
    EXPECT_EQ(f->mVoiced_Energy_Before_Envelope, -1.0f);
    // Phases were kept for the synthesis.
    EXPECT_EQ(f->mHeader.mExt.mSinPha.size(), kBins);
}

}  // namespace

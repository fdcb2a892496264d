// The FFT analysis method per frame, behind a sound input and the pre-FFT module: direct mode,
// look-ahead, a stage that holds frames back, two channels, reset and the frequency unwrapping.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "modules/analysis/fft_method_fixture.h"
#include "modules/idata/ica-num-num.h"
#include "modules/idata/idata_fixtures.h"
#include "modules/patch.h"

namespace {

using namespace fft_test;

// A look-ahead method whose classification pass only unwraps the frequencies, as it does without
// peaks, and whose voicing stage holds nothing back: the queue then delivers exactly the frames
// of the direct mode.
class UnclassifiedFft : public Fft {
public:
    using Fft::Fft;
    void afpClassifySinusoids() override { unwrapQueuedFrames(); }
    void finalizeVUF(Position& needed) override {
        mVufIt = mVufLimit;
        needed = mVufLimit;
    }
};

// Holds the last three queued frames back until the end of data is queued.
class HoldBackFft : public UnclassifiedFft {
public:
    using UnclassifiedFft::UnclassifiedFft;
    void afpProcessPeaks(Position& needed) override {
        const Position end = mFrameQueue.end();
        if (mPeakIt == end) mPeakIt = mEnvIt;
        int pending = 0;
        for (Position p = mPeakIt; p != end; ++p) ++pending;
        const bool ending = !mFrameQueue.empty() && mFrameQueue.back()->mHeader.mEndOfData;
        while (mPeakIt != end && (pending > 3 || ending)) {
            ++mPeakIt;
            --pending;
        }
        needed = mPeakIt;
    }
};

struct Step {
    int status;
    bool withInput;
    std::unique_ptr<AnaFrame> frame;  // for the statuses that produce a frame, and the end
};

struct Chain {
    Patch* patch = nullptr;
    Module* channel = nullptr;
    Fft_Module* pre = nullptr;
    Module_Analyseur* analysis = nullptr;
    Fft& fft() const { return *static_cast<Fft*>(analysis->mMethod.get()); }
    AnaFrame& output() const { return *castToAnaFrame(analysis->mOutFrame); }
    FftFrame& spectrum() const { return *static_cast<FftFrame*>(pre->mOutFrame); }
};

class AnalysisRun {
public:
    // A 1 s file of sines (440 Hz, and 660 Hz on a second channel), window 1024, hop 256.
    explicit AnalysisRun(int channels = 1, int window = 1024, int fftSize = 1024, double hop = 256,
                         double frequency = 440.0) {
        krvtest::load_built_catalogue();
        const auto file = idata_test::write_sound(
            dir.path() / "sine.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, channels, 44100, [frequency](int i, int c) {
                return 0.5 * std::sin(2 * M_PI * (c == 0 ? frequency : 660.0) * i / kRate);
            });
        idata_test::window_mode(g, file.string(), window, hop);
        g.mNumChannels = channels;
        g.mAnalysis[0].mFftSize = fftSize;
        g.mChannelState[0].assign(channels, nullptr);
        g.mInput[0].mCentred = false;  // the first window starts at the first sample
    }
    ~AnalysisRun() {
        for (Chain& c : chains) delete c.patch;
    }

    template <class T = Fft>
    void build() {
        for (int c = 0; c < g.mNumChannels; ++c) {
            Chain chain;
            chain.channel = new_canal_num_num(&g, &g.mInput[0], c, 0);
            chain.patch = new_patch(chain.channel);
            chain.pre = new_fft_preprocessor(&g, c, 0, g.mAnalysis[0], false);
            pushModule(chain.patch, chain.pre);
            chain.analysis = make_fft_module<T>(g, c, 0);
            pushModule(chain.patch, chain.analysis);
            chains.push_back(chain);
        }
    }

    // One input frame through the chain; the analysis module's status.
    int stepWithInput(int c = 0) {
        Chain& chain = chains.at(c);
        chain.channel->run(true);
        chain.pre->run(true);
        const int status = chain.analysis->run(true);
        record(c, status, true);
        if (!chain.spectrum().mHeader.mEndOfData) spectra[c].emplace_back(new FftFrame(chain.spectrum()));
        return status;
    }
    int stepWithout(int c = 0) {
        const int status = chains.at(c).analysis->run(false);
        record(c, status, false);
        return status;
    }

    // Input steps, each followed by steps without input while more frames are ready, to the end.
    void runToEnd(int c = 0) {
        for (int guard = 0; guard < 100000; ++guard) {
            int status = stepWithInput(c);
            while (status == kRunMore) status = stepWithout(c);
            if (status == kRunEnd) return;
        }
        FAIL() << "no end";
    }

    // The frames delivered, in order (end frame excluded).
    std::vector<const AnaFrame*> delivered(int c = 0) const {
        std::vector<const AnaFrame*> out;
        for (const Step& s : steps[c])
            if ((s.status == kRunFrame || s.status == kRunMore) && s.frame) out.push_back(s.frame.get());
        return out;
    }

    Globals g;
    krvtest::TempDir dir;
    std::vector<Chain> chains;
    std::vector<Step> steps[2];
    std::vector<std::unique_ptr<FftFrame>> spectra[2];

private:
    void record(int c, int status, bool withInput) {
        Step s{status, withInput, nullptr};
        if (status == kRunFrame || status == kRunMore || status == kRunEnd)
            s.frame = std::make_unique<AnaFrame>(chains[c].output());
        steps[c].push_back(std::move(s));
    }
};

// Field by field: the values of the frames and what the analysis found in them.
void expect_same_frames(const std::vector<const AnaFrame*>& a, const std::vector<const AnaFrame*>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        const AnaFrame& x = *a[i];
        const AnaFrame& y = *b[i];
        EXPECT_EQ(x.mHeader.mTime, y.mHeader.mTime);
        ASSERT_EQ(x.mData.size(), y.mData.size());
        for (int k = 0; k < x.mData.size(); ++k) ASSERT_EQ(x.mData[k], y.mData[k]) << k;
        ASSERT_EQ(x.mFreq.size(), y.mFreq.size());
        for (int k = 0; k < x.mFreq.size(); ++k) ASSERT_EQ(x.mFreq[k], y.mFreq[k]) << k;
        EXPECT_EQ(std::vector<int>(x.mvMaxPos.begin(), x.mvMaxPos.end()),
                  std::vector<int>(y.mvMaxPos.begin(), y.mvMaxPos.end()));
        EXPECT_EQ(std::vector<int>(x.mvMinPosAdj.begin(), x.mvMinPosAdj.end()),
                  std::vector<int>(y.mvMinPosAdj.begin(), y.mvMinPosAdj.end()));
        EXPECT_EQ(x.mZeroFrame, y.mZeroFrame);
        EXPECT_EQ(x.mCode, y.mCode);
        EXPECT_EQ(std::vector<int>(x.mvPhSyncOffset.begin(), x.mvPhSyncOffset.end()),
                  std::vector<int>(y.mvPhSyncOffset.begin(), y.mvPhSyncOffset.end()));
    }
}

// The 440 Hz peak lies at bin 10.22: bin 10 keeps its phase and every other bin of its region
// that is locked follows bin 10, its neighbours first of all.
void expect_locked_at_bin_10(const AnaFrame& a) {
    const int N = 1024;
    ASSERT_EQ(a.mvPhSyncOffset.size(), N / 2 + 1);
    int peak = -1;
    for (int p = 0; p < a.mvMaxPos.size(); ++p)
        if (a.mvMaxPos[p] == 10) peak = p;
    ASSERT_GE(peak, 0);
    const int lo = a.mvMinPosAdj[peak], hi = a.mvMinPosAdj[peak + 1] - 1;
    EXPECT_EQ(a.mvPhSyncOffset[10], 0);
    EXPECT_EQ(a.mvPhSyncOffset[9], 1);
    EXPECT_EQ(a.mvPhSyncOffset[11], -1);
    for (int k = lo; k <= hi; ++k) {
        if (a.mvPhSyncOffset[k] != 0) {
            EXPECT_EQ(k + a.mvPhSyncOffset[k], 10) << k;
        }
    }
}

void check_direct_frames(AnalysisRun& run, uint32_t representation) {
    const auto frames = run.delivered();
    ASSERT_EQ(frames.size(), run.spectra[0].size());
    ASSERT_GT(frames.size(), 100u);
    for (const Step& s : run.steps[0]) {
        if (s.status == kRunEnd) break;
        EXPECT_EQ(s.status, kRunFrame);
        EXPECT_TRUE(s.withInput);
    }
    const int N = 1024;
    size_t whole = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const AnaFrame& a = *frames[i];
        const FftFrame& f = *run.spectra[0][i];
        EXPECT_EQ(a.mHeader.mTime, f.mHeader.mTime);
        EXPECT_EQ(a.mCode, representation);
        if (representation == 0x800 && !a.mZeroFrame) {
            // The first frame has no earlier phase to measure its frequencies against.
            if (i > 0) expect_locked_at_bin_10(a);
        } else if (representation != 0x800) {
            EXPECT_TRUE(a.mvPhSyncOffset.empty());
        }
        if (representation == 0x100) {
            for (int k = 0; k < N / 2; ++k) ASSERT_EQ(a.mCplxView[k], f.mCplxView[k]) << k;
            continue;
        }
        // Frequencies as the pre-FFT module gave them, or unwrapped by whole ambiguity steps in
        // peak regions wider than the hop allows (the first frame is never unwrapped).
        const double ambiguity = kRate / f.mHeader.inframeStep;
        for (int k = 0; k <= N / 2; ++k) {
            ASSERT_EQ(a.mRealView[k], f.mAmpPhase[2 * k]) << k;
            ASSERT_EQ(a.mImagView[k], f.mAmpPhase[2 * k + 1]) << k;
            const double steps = (double(a.mFreq[k]) - f.mFreq[k]) / ambiguity;
            if (i == 0 || (k >= 9 && k <= 11)) {
                ASSERT_EQ(a.mFreq[k], f.mFreq[k]) << k;
            } else {
                ASSERT_NEAR(steps, std::nearbyint(steps), 1e-4) << k;
            }
        }
        // Frames of whole windows of the sine: the peak at 440 Hz.
        if (i == 0 || a.mZeroFrame || f.mHeader.mSampleCount < 1024) continue;
        ++whole;
        for (int k = 9; k <= 11; ++k) EXPECT_NEAR(a.mFreq[k], 440.0, 0.1) << k;
        const std::vector<int> peaks(a.mvMaxPos.begin(), a.mvMaxPos.end());
        EXPECT_NE(std::find(peaks.begin(), peaks.end(), 10), peaks.end());
        ASSERT_EQ(a.mvMinPos.size(), a.mvMaxPos.size() + 1);
        ASSERT_EQ(a.mvMinPosAdj.size(), a.mvMinPos.size());
        EXPECT_EQ(a.mvMinPosAdj[a.mvMinPosAdj.size() - 1], a.mvMinPos[a.mvMinPos.size() - 1] + 1);
    }
    if (representation != 0x100) {
        EXPECT_GT(whole, 150u);
    }
}

TEST(FftRun, DirectModeDeliversEveryFrameAsItCame) {
    for (uint32_t representation : {0x100u, 0x800u}) {
        SCOPED_TRACE(representation);
        AnalysisRun run;
        run.g.mAnalysis[0].mSpectrumRep = int(representation);
        run.build();
        ASSERT_FALSE(run.chains[0].fft().mLookAhead);
        run.runToEnd();
        check_direct_frames(run, representation);

        // After the end: -1 with the end mark, nothing else changes.
        AnaFrame& out = run.chains[0].output();
        const AnaFrame before(out);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(run.stepWithInput(), kRunEnd);
            EXPECT_EQ(out.mHeader.mEndOfData, 1);
        }
        for (int k = 0; k < out.mData.size(); ++k) ASSERT_EQ(out.mData[k], before.mData[k]);
        EXPECT_TRUE(run.chains[0].fft().mFrameQueue.empty());
    }
}

TEST(FftRun, LookAheadWithoutHoldingStagesGivesTheDirectFrames) {
    AnalysisRun direct;
    direct.g.mAnalysis[0].mSpectrumRep = 0x800;
    direct.build();
    direct.runToEnd();

    AnalysisRun ahead;
    ahead.g.mAnalysis[0].mSpectrumRep = 0x800;
    ahead.g.mProc.mRndForce = true;
    ahead.build<UnclassifiedFft>();
    Fft& fft = ahead.chains[0].fft();
    ASSERT_TRUE(fft.mLookAhead);
    ASSERT_EQ(fft.mFrameQueue.size(), 1);
    const AnaFrame* placeholder = fft.mFrameQueue.front();
    EXPECT_EQ(ahead.stepWithInput(), kRunFrame);
    for (const AnaFrame* f : fft.mFrameQueue) EXPECT_NE(f, placeholder);
    EXPECT_EQ(fft.mFrameQueue.size(), 0);
    EXPECT_EQ(fft.mFrameQueue.freeCount(), 2);
    ahead.runToEnd();
    // One node per frame object: no frame was made after start-up.
    EXPECT_EQ(fft.mFrameQueue.size() + fft.mFrameQueue.freeCount(), 2);
    for (const Step& s : ahead.steps[0]) {
        if (s.status != kRunEnd) {
            EXPECT_EQ(s.status, kRunFrame);
        }
    }
    expect_same_frames(ahead.delivered(), direct.delivered());
}

TEST(FftRun, StageThatHoldsFramesBack) {
    AnalysisRun run;
    run.g.mAnalysis[0].mSpectrumRep = 0x800;
    run.g.mProc.mRndForce = true;
    run.build<HoldBackFft>();
    Fft& fft = run.chains[0].fft();
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(run.stepWithInput(), kRunNeedInput) << k;
        EXPECT_EQ(run.chains[0].output().mHeader.mEndOfData, 0);
    }
    EXPECT_EQ(fft.mFrameQueue.size(), 3);  // the placeholder is gone
    int nodes = 0;
    for (int k = 0; k < 20; ++k) {
        const int status = run.stepWithInput();
        EXPECT_TRUE(status == kRunFrame || status == kRunMore) << status;
        if (k == 5) nodes = fft.mFrameQueue.size() + fft.mFrameQueue.freeCount();
    }
    EXPECT_EQ(fft.mFrameQueue.size() + fft.mFrameQueue.freeCount(), nodes);

    // To the end of the input, then the held frames without input.
    int status;
    do {
        status = run.stepWithInput();
    } while (status != kRunMore && status != kRunEnd);
    const int queued = fft.mFrameQueue.size();
    EXPECT_TRUE(fft.mFrameQueue.back()->mHeader.mEndOfData);
    // A second end of data queues nothing.
    status = run.stepWithInput();
    EXPECT_EQ(fft.mFrameQueue.size(), queued - 1);  // one more frame delivered, none queued
    while (status != kRunEnd) status = run.stepWithout();

    AnalysisRun direct;
    direct.g.mAnalysis[0].mSpectrumRep = 0x800;
    direct.build();
    direct.runToEnd();
    expect_same_frames(run.delivered(), direct.delivered());
    EXPECT_EQ(run.stepWithout(), kRunEnd);
}

TEST(FftRun, TwoChannelsAreSynchronisedByTheLastOne) {
    auto setup = [](AnalysisRun& run) {
        run.g.mAnalysis[0].mSpectrumRep = 0x800;
        run.g.mProc.mRndForce = true;
        run.build<UnclassifiedFft>();
    };
    AnalysisRun together(2);
    setup(together);
    ASSERT_TRUE(together.chains[1].fft().mLookAhead);
    for (int guard = 0; guard < 1000; ++guard) {
        const int first = together.stepWithInput(0);
        const int second = together.stepWithInput(1);
        if (first == kRunEnd && second == kRunEnd) break;
        ASSERT_EQ(first, kRunResume);
        ASSERT_EQ(second, kRunResume);
        // Every frame is still queued in both channels.
        EXPECT_GE(together.chains[0].fft().mFrameQueue.size(), 1);
        EXPECT_EQ(together.stepWithout(0), kRunFrame);
        EXPECT_EQ(together.stepWithout(1), kRunFrame);
    }
    EXPECT_EQ(together.g.mChannelState[0][0], &together.chains[0].fft());
    EXPECT_EQ(together.g.mChannelState[0][1], &together.chains[1].fft());

    AnalysisRun alone(2);
    alone.g.mAnalysis[0].mTdNosync = true;  // and no inter-channel phase: one channel at a time
    setup(alone);
    alone.runToEnd(0);
    alone.runToEnd(1);
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        for (const Step& s : alone.steps[c]) {
            if (s.status != kRunEnd) {
            EXPECT_EQ(s.status, kRunFrame);
        }
        }
        expect_same_frames(together.delivered(c), alone.delivered(c));
    }
}

TEST(FftRun, SelectedChannelUsesTheSingleChannelMode) {
    AnalysisRun run(2);
    run.g.mAnalysis[0].mSpectrumRep = 0x800;
    run.g.mProc.mRndForce = true;
    run.g.mInput[0].mChannelGiven = true;
    run.build<UnclassifiedFft>();
    EXPECT_EQ(run.stepWithInput(0), kRunFrame);
}

TEST(FftRun, BrokenBookkeepingIsRefused) {
    {
        // The registry of the input has no entry for the channel.
        AnalysisRun run;
        run.g.mProc.mRndForce = true;
        run.build<UnclassifiedFft>();
        run.g.mChannelState[0].clear();
        EXPECT_EQ(fatal_text([&] { run.stepWithInput(); }),
                  "fft analysis connect: global transinfo not properly initialized 0 >= 0 \n");
    }
    {
        // A call without input when nothing is queued has no output position.
        AnalysisRun run;
        run.g.mProc.mRndForce = true;
        run.build<UnclassifiedFft>();
        ASSERT_EQ(run.stepWithInput(), kRunFrame);
        ASSERT_TRUE(run.chains[0].fft().mFrameQueue.empty());
        try {
            run.chains[0].fft().run_analysis(nullptr, &run.chains[0].output());
            ADD_FAILURE() << "returned";
        } catch (const krv_2_99_94::InternalError& e) {
            EXPECT_EQ(e.exitValue(), -1);
            EXPECT_EQ(std::string(e.what()),
                      krv_2_99_94::InternalError("Fft::run_analysis::error", "output iterator reached end of frame store",
                                                 -1)
                          .what());
        }
    }
}

TEST(FftRun, ResetGivesTheSameFramesAgain) {
    for (bool lookAhead : {false, true}) {
        SCOPED_TRACE(lookAhead);
        AnalysisRun run;
        run.g.mAnalysis[0].mSpectrumRep = 0x800;
        run.g.mProc.mRndForce = lookAhead;
        run.build();
        run.runToEnd();
        const auto first = run.delivered();
        const size_t count = first.size();
        for (Module* m : run.chains[0].patch->mModules) m->reset();
        Fft& fft = run.chains[0].fft();
        if (lookAhead) {
            ASSERT_EQ(fft.mFrameQueue.size(), 1);
            EXPECT_EQ(fft.mFrameQueue.front()->mHeader.mTime, Fft::kUndefinedTime);
        } else {
            EXPECT_TRUE(fft.mFrameQueue.empty());
        }
        EXPECT_FALSE(fft.mFinished);
        run.runToEnd();
        const auto all = run.delivered();
        ASSERT_EQ(all.size(), 2 * count);
        expect_same_frames(std::vector<const AnaFrame*>(all.begin(), all.begin() + count),
                           std::vector<const AnaFrame*>(all.begin() + count, all.end()));
    }
}

// With an envelope change whose phase is followed from frame to frame, a reset forgets the
// applied phase envelope, so that the second pass gives the first one's frames again.
TEST(FftRun, ResetWithAnEnvelopeChangeGivesTheSameFramesAgain) {
    AnalysisRun run;
    run.g.mAnalysis[0].mSpectrumRep = 0x400;
    run.g.mAnalysis[0].mEnvScal = "1.5";
    run.g.mAnalysis[0].mEnvP = true;
    run.g.mProc.mRndForce = true;
    run.build();
    ASSERT_TRUE(run.chains[0].fft().mEnvProcessor);
    run.runToEnd();
    const auto first = run.delivered();
    const size_t count = first.size();
    EXPECT_FALSE(run.chains[0].fft().mEnvProcessor->mWorkBins.empty());
    for (Module* m : run.chains[0].patch->mModules) m->reset();
    EXPECT_TRUE(run.chains[0].fft().mEnvProcessor->mWorkBins.empty());
    run.runToEnd();
    const auto all = run.delivered();
    ASSERT_EQ(all.size(), 2 * count);
    expect_same_frames(std::vector<const AnaFrame*>(all.begin(), all.begin() + count),
                       std::vector<const AnaFrame*>(all.begin() + count, all.end()));
}

// A sine in a short window zero-padded into a long FFT with a long hop: far from the peak the
// phase difference gives the frequency one ambiguity step (sr / hop) off; the queued frames hold
// the true frequency.
TEST(FftRun, FrequenciesFarFromThePeakAreUnwrapped) {
    AnalysisRun run(1, 256, 2048, 128, 1000.0);
    run.g.mAnalysis[0].mSpectrumRep = 0x400;
    run.build();
    run.runToEnd();
    const auto frames = run.delivered();
    ASSERT_GT(frames.size(), 10u);
    const double step = kRate / 128;
    const double peak = 1000.0 * 2048 / kRate;
    int unwrapped = 0;
    for (size_t i = 2; i + 2 < frames.size(); ++i) {
        const AnaFrame& a = *frames[i];
        const FftFrame& f = *run.spectra[0][i];
        for (int k = int(peak) - 12; k <= int(peak) + 12; ++k) {
            ASSERT_NEAR(a.mFreq[k], 1000.0, 2.0) << i << " " << k;
            if (std::fabs(std::fabs(f.mFreq[k] - 1000.0) - step) < 2.0) ++unwrapped;
        }
    }
    EXPECT_GT(unwrapped, 0);
    // The first frame after construction is left as the pre-FFT module gave it.
    const AnaFrame& first = *frames[0];
    for (int k = 0; k < first.mFreq.size(); ++k) ASSERT_EQ(first.mFreq[k], run.spectra[0][0]->mFreq[k]);
}

}  // namespace

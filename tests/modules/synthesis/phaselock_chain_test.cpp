// Chains built in the test (sound input, pre-FFT, FFT analysis in the phase-locked representation,
// synthesis, a recording output) and run by the scheduler: a sine's peak region locks on its
// loudest bin, identical channels stay identical, and with inter-channel synchronisation a 30
// degree lead of the right channel survives the resynthesis, alike on one thread and on two.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "modules/analysis/fft-module.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/idata/ica-num-num.h"
#include "modules/idata/idata_fixtures.h"
#include "modules/partpatch.h"
#include "modules/patch.h"
#include "modules/synthesis/synthese.h"
#include "modules/threadconnect.h"
#include "part_workers.h"
#include "platform/thread.h"
#include "runtime/settings/globals.h"
#include "synth_fixture.h"
#include "test_support.h"

namespace {

constexpr int kRate = 44100;

using synth_test::BlockRecorder;

// Keeps a copy of every analysis frame.
class AnalysisRecorder : public Module {
public:
    explicit AnalysisRecorder(Globals* settings) : Module(settings, 0, 0, 1792) {
        mKind = kKindOutput;
        mDescription = "analysis recorder";
    }
    int run(bool) override {
        const DataFrameAna* in = castToDataFrameAna(mInFrame);
        if (!in || in->mHeader.mEndOfData) return kRunEnd;
        frames.emplace_back(*in);
        return kRunFrame;
    }
    std::vector<DataFrameAna> frames;
};

std::complex<double> tone(const std::vector<float>& x, double frequency, int first, int last) {
    std::complex<double> sum = 0.0;
    const int n = last - first;
    for (int i = first; i < last; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (i - first) / n);
        sum += w * double(x[i]) * std::polar(1.0, -2 * M_PI * frequency * i / kRate);
    }
    return sum;
}

struct StereoRun {
    // threads: a junction between analysis and synthesis puts the synthesis of both channels on a
    // second thread. representation: that of the analysis frames.
    StereoRun(double rightLead, bool icps, double stretch = 1.0, bool threads = false, int representation = 0x800) {
        krvtest::load_built_catalogue();
        const auto file = idata_test::write_sound(dir.path() / "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kRate,
                                                  [rightLead](int i, int c) {
                                                      double v = 0.0;
                                                      for (int k = 1; k <= 4; ++k)
                                                          v += 0.2 / k *
                                                               std::sin(2 * M_PI * 220.0 * k * i / kRate +
                                                                        (c == 1 ? rightLead : 0.0));
                                                      return v;
                                                  });
        for (int size : {1024}) {
            g.mWindows[0].push_back(g.mWindowBuilder("hanning", size));
            g.mWindowSizes[0].push_back(size);
            g.mWinSizeMax[0] = size;
        }
        g.mPeakSLInfo[0].resize(1);
        g.mWindowsBuilt[0] = true;
        idata_test::window_mode(g, file.string(), 1024, 256);
        g.mNumChannels = 2;
        g.mAnalysis[0].mFftSize = 1024;
        g.mAnalysis[0].mSpectrumRep = representation;
        g.mChannelState[0].assign(2, nullptr);
        g.mSynOversamp = 7;
        g.mSynSkip = 10;
        if (icps) g.mProc.mIcps = 1000.0;
        g.mBPF.setConstant(BPT_DILATION, stretch);
        for (int c = 0; c < 2; ++c) {
            Patch* patch = new_patch(new_canal_num_num(&g, &g.mInput[0], c, 0));
            pushModule(patch, new_fft_preprocessor(&g, c, 0, g.mAnalysis[0], false));
            pushModule(patch, new_fft(g.mAnalysis[0], &g, c, 0));
            if (threads) pushModule(patch, new_thread_connect(&g, c, 0));
            pushModule(patch, new_synthetiseur(&g, c));
            recorders[c] = new BlockRecorder(&g, c);
            pushModule(patch, recorders[c]);
            g.mPatches.push_back(patch);
        }
    }
    ~StereoRun() {
        g.mThreadParts.clear();  // joins a worker a failed run left behind
        for (Patch* p : g.mPatches) delete p;
        g.mPatches.clear();
    }
    void run() {
        ASSERT_TRUE(P_handle::prepareThreads(&g));
        krvtest::start_part_workers(g);
        g.mThreadParts[0]->run(-1);
        for (auto& part : g.mThreadParts) ASSERT_EQ(part->mStatus, PartPatch::kAllFinished) << part->mIndex;
    }
    const std::vector<float>& out(int c) const { return recorders[c]->samples; }

    Globals g;
    krvtest::TempDir dir;
    BlockRecorder* recorders[2] = {};
};

// 440 Hz is bin 10.22 of a 1024-point spectrum: its region locks on bin 10, and after decoding
// each attached bin has bin 10's propagated phase plus its analysed difference.
TEST(PhaseLockChains, PeakRegionOfASineLocksOnItsLoudestBin) {
    krvtest::load_built_catalogue();
    krvtest::TempDir dir;
    const auto file = idata_test::write_sound(dir.path() / "sine.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate / 4,
                                              [](int i, int) { return 0.5 * std::sin(2 * M_PI * 440.0 * i / kRate); });
    Globals g;
    g.mWindows[0].push_back(g.mWindowBuilder("hanning", 1024));
    g.mWindowSizes[0].push_back(1024);
    g.mWinSizeMax[0] = 1024;
    g.mPeakSLInfo[0].resize(1);
    g.mWindowsBuilt[0] = true;
    idata_test::window_mode(g, file.string(), 1024, 256);
    g.mAnalysis[0].mFftSize = 1024;
    g.mAnalysis[0].mSpectrumRep = 0x800;
    g.mChannelState[0].assign(1, nullptr);
    Patch* patch = new_patch(new_canal_num_num(&g, &g.mInput[0], 0, 0));
    pushModule(patch, new_fft_preprocessor(&g, 0, 0, g.mAnalysis[0], false));
    pushModule(patch, new_fft(g.mAnalysis[0], &g, 0, 0));
    auto* recorder = new AnalysisRecorder(&g);
    pushModule(patch, recorder);
    g.mPatches.push_back(patch);
    ASSERT_TRUE(P_handle::prepareThreads(&g));
    g.mThreadParts[0]->run(-1);

    int inside = 0;
    const DataFrameAna* middle = nullptr;
    for (const DataFrameAna& f : recorder->frames) {
        if (f.mZeroFrame) continue;
        SCOPED_TRACE(f.mHeader.mTime);
        ASSERT_EQ(f.mvPhSyncOffset.size(), 513);
        // The peak that owns bin 10, and its region.
        int w = 0;
        while (w + 1 < int(f.mvMinPosAdj.size()) && f.mvMinPosAdj[w + 1] <= 10) ++w;
        ASSERT_LT(w + 1, int(f.mvMinPosAdj.size()));
        // Frames that reach past either end of the sound see a clipped sine.
        const double centre = f.mHeader.mTime * kRate;
        if (centre < 512 || centre > kRate / 4 - 512) continue;
        ASSERT_EQ(f.mvMaxPos[w], 10);
        ++inside;
        EXPECT_EQ(f.mvPhSyncOffset[10], 0);
        EXPECT_EQ(f.mvPhSyncOffset[9], 1);
        EXPECT_EQ(f.mvPhSyncOffset[11], -1);
        for (int k = f.mvMinPosAdj[w]; k < f.mvMinPosAdj[w + 1]; ++k)
            if (f.mvPhSyncOffset[k] != 0) {
                EXPECT_EQ(k + f.mvPhSyncOffset[k], 10) << k;
            }
        if (inside == 10) middle = &f;
    }
    EXPECT_GT(inside, 20);
    ASSERT_NE(middle, nullptr);
    synth_test::Synth s;
    s.input = *middle;
    for (Patch* p : g.mPatches) delete p;  // the recorder and its frames with them
    g.mPatches.clear();

    Module_Synthese& m = s.make();
    s.describe(3, 256);
    m.mvSynPhase.resize_fill(513, 0.0f);
    for (int k = 0; k < 513; ++k) m.mvSynPhase[k] = 0.01f * k;
    SynthFrame frame(&m, 1024, 1024, 1024, kRate);
    frame.decode(m, s.input, 0, false, true, 256.0);
    int attached = 0;
    for (int k = 0; k < 513; ++k) {
        const int o = s.input.mvPhSyncOffset[k];
        if (o == 0) continue;
        ++attached;
        const float analysed = s.input.mData[2 * k + 1] - s.input.mData[2 * (k + o) + 1];
        const float d = m.mvSynPhase[k] - (m.mvSynPhase[k + o] + analysed);
        EXPECT_NEAR(std::remainder(d, 2 * M_PI), 0.0, 1e-4) << k;
    }
    EXPECT_GE(attached, 2);
}

TEST(PhaseLockChains, IdenticalChannelsStayIdentical) {
    for (bool icps : {false, true}) {
        SCOPED_TRACE(icps);
        StereoRun run(0.0, icps, 2.0);
        run.run();
        ASSERT_GT(run.out(0).size(), 30000u);
        ASSERT_EQ(run.out(0).size(), run.out(1).size());
        float largest = 0.0f;
        for (size_t i = 0; i < run.out(0).size(); ++i)
            largest = std::max(largest, std::fabs(run.out(0)[i] - run.out(1)[i]));
        EXPECT_LE(largest, 1e-6f);
    }
}

// Stretched by 2, the bins of the right channel follow the left channel's phases plus the analysed
// difference; without the synchronisation each channel's phases drift on their own (the control).
TEST(PhaseLockChains, InterChannelPhaseIsKeptWhenSynchronised) {
    for (bool icps : {false, true}) {
        SCOPED_TRACE(icps);
        StereoRun run(M_PI / 6, icps, 2.0);
        run.run();
        const std::vector<float>& left = run.out(0);
        const std::vector<float>& right = run.out(1);
        ASSERT_EQ(left.size(), right.size());
        ASSERT_GT(left.size(), 80000u);
        const int first = int(left.size() / 5), last = int(left.size() * 4 / 5);
        double largest = 0.0;
        for (int k = 1; k <= 4; ++k) {
            const double f = 220.0 * k;
            const double degrees = std::arg(tone(right, f, first, last) / tone(left, f, first, last)) * 180 / M_PI;
            if (icps) {
                EXPECT_NEAR(degrees, 30.0, 0.1) << f;
            }
            largest = std::max(largest, std::fabs(degrees - 30.0));
        }
        if (!icps) {
            EXPECT_GT(largest, 1.0);
        }
    }
}

// The analysis of both channels in one part and their synthesis in another, on two threads: the
// same samples as on one thread.
TEST(PhaseLockChains, TwoThreadsGiveTheSameSamples) {
    for (double lead : {0.0, M_PI / 6}) {
        SCOPED_TRACE(lead);
        StereoRun one(lead, true, 2.0);
        one.run();
        StereoRun two(lead, true, 2.0, true);
        two.run();
        ASSERT_EQ(two.g.mThreadParts.size(), 2u);
        for (int c = 0; c < 2; ++c) {
            ASSERT_EQ(one.out(c).size(), two.out(c).size());
            for (size_t i = 0; i < one.out(c).size(); ++i) ASSERT_EQ(one.out(c)[i], two.out(c)[i]) << c << " " << i;
        }
    }
}

// Frames without intra-channel offsets cannot be locked across channels: they are not, and the
// run ends as the run without -icps does, sample for sample.
TEST(PhaseLockChains, InterChannelLockingNeedsLockedPeakRegions) {
    StereoRun locked(M_PI / 6, true, 2.0, false, 0x400);
    locked.run();
    StereoRun plain(M_PI / 6, false, 2.0, false, 0x400);
    plain.run();
    for (int c = 0; c < 2; ++c) {
        ASSERT_GT(plain.out(c).size(), std::size_t(kRate));
        EXPECT_TRUE(locked.out(c) == plain.out(c)) << c;
    }
}

}  // namespace

// Two-channel chains built in the test (sound input, pre-FFT, FFT analysis in the phase-locked
// representation, synthesis, a recording output) and run by the scheduler: identical channels
// stay identical, and with inter-channel synchronisation a 30 degree lead of the right channel
// survives the resynthesis.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <complex>
#include <vector>

#include "driver/globals.h"
#include "modules/analysis/analyse-fft.h"
#include "modules/analysis/fft-module.h"
#include "modules/idata/ica-num-num.h"
#include "modules/idata/idata_fixtures.h"
#include "modules/partpatch.h"
#include "modules/patch.h"
#include "modules/synthesis/synthese.h"
#include "test_support.h"

namespace {

constexpr int kRate = 44100;

// Keeps the samples of every block the synthesis emits.
class BlockRecorder : public Module {
public:
    BlockRecorder(Globals* settings, int channel) : Module(settings, channel, 0, 1792) {
        mKind = kKindOutput;
        mDescription = "block recorder";
    }
    int run(bool) override {
        const DataFrame& in = *mInFrame;
        if (in.mHeader.mEndOfData) return kRunEnd;
        const int n = std::min<int>(in.mHeader.mSampleCount, in.mData.size());
        samples.insert(samples.end(), in.mData.data(), in.mData.data() + n);
        return kRunFrame;
    }
    std::vector<float> samples;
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
    StereoRun(double rightLead, bool icps, double stretch = 1.0) {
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
        g.mAnalysis[0].mSpectrumRep = 0x800;
        g.mChannelState[0].assign(2, nullptr);
        g.mSynOversamp = 7;
        g.mSynSkip = 10;
        if (icps) g.mProc.mIcps = 1000.0;
        g.mBPF.setConstant(BPT_DILATION, stretch);
        for (int c = 0; c < 2; ++c) {
            Patch* patch = new_patch(new_canal_num_num(&g, &g.mInput[0], c, 0));
            pushModule(patch, new_fft_preprocessor(&g, c, 0, g.mAnalysis[0], false));
            pushModule(patch, new_fft(g.mAnalysis[0], &g, c, 0));
            pushModule(patch, new_synthetiseur(&g, c));
            recorders[c] = new BlockRecorder(&g, c);
            pushModule(patch, recorders[c]);
            g.mPatches.push_back(patch);
        }
    }
    ~StereoRun() {
        for (Patch* p : g.mPatches) delete p;
        g.mPatches.clear();
    }
    void run() {
        ASSERT_TRUE(P_handle::prepareThreads(&g));
        g.mThreadParts[0]->run(-1);
        ASSERT_EQ(g.mThreadParts[0]->mStatus, PartPatch::kAllFinished);
    }
    const std::vector<float>& out(int c) const { return recorders[c]->samples; }

    Globals g;
    krvtest::TempDir dir;
    BlockRecorder* recorders[2] = {};
};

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

}  // namespace

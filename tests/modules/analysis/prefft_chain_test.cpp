// The pre-FFT module behind the real sound-file input channel, run by the scheduler to the end of
// a 1 s sine file: the chain "-Araw" builds, read frame by frame.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modules/analysis/fft-module.h"
#include "modules/fftframe.h"
#include "modules/idata/idata_fixtures.h"

using namespace idata_test;

namespace {

// What the analysis would read of each FftFrame.
struct FftRecord {
    int signal, complex, trend, pairs, freq, fr, tr, dd;
    int windowLength;
    float normFact;
    std::vector<float> frequencies, pairValues;
    uint8_t silent, end;
};

// Ends the chain and keeps a copy of what each frame held, so the test can check the frames after
// the scheduler has stopped.
class FftSink : public Module {
public:
    explicit FftSink(Globals* settings) : Module(settings, 0, 0, 1792) {
        mKind = kKindOutput;
        mDescription = "fft frame sink";
    }
    // The downcast needs the module before this one to deliver FftFrame objects. The frame that
    // carries the end flag is recorded too, before the run stops.
    int run(bool) override {
        const auto& f = *static_cast<const FftFrame*>(mInFrame);
        records.push_back({f.mData.size(), f.mCplxView.size(), f.mTrend.size(), f.mAmpPhase.size(), f.mFreq.size(),
                           f.mFreass.size(), f.mTreass.size(), f.mTreassD.size(), f.mHeader.mExt.mWinLength,
                           f.mHeader.mExt.mNormFact, std::vector<float>(f.mFreq.begin(), f.mFreq.end()),
                           std::vector<float>(f.mAmpPhase.begin(), f.mAmpPhase.end()), f.mZeroFrame,
                           f.mHeader.mEndOfData});
        return f.mHeader.mEndOfData ? kRunEnd : kRunFrame;
    }
    std::vector<FftRecord> records;
};

TEST(PreFftChain, SineFileThroughTheInputChannelAndThePreFftModule) {
    krvtest::load_built_catalogue();
    krvtest::TempDir dir;
    const auto file = write_sound(dir.path() / "sine.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100,
                                  [](int i, int) { return 0.5 * std::sin(2 * M_PI * 440.0 * i / kRate); });
    Globals g;
    window_mode(g, file.string(), 1024, 256);
    g.mBPF.setConstant(BPT_WINSIZE_IN1, 1024 / kRate);
    // 30 = 2 + 4 + 8 + 16, so four representation bits are set at once.
    g.mRawAnalysis[0] = 30;  // complex, amplitudes, phases, frequencies

    Module* channel = new_canal_num_num(&g, &g.mInput[0], 0, 0);
    Patch* patch = new_patch(channel);
    g.mPatches.push_back(patch);
    Fft_Module* preFft = new_fft_preprocessor(&g, 0, 0, g.mAnalysis[0], false);
    pushModule(patch, preFft);
    auto* sink = new FftSink(&g);
    pushModule(patch, sink);
    ASSERT_TRUE(P_handle::prepareThreads(&g));
    g.mThreadParts[0]->run(-1);

    EXPECT_EQ(preFft->mFftSize, 1024);
    const auto& r = sink->records;
    ASSERT_GT(r.size(), 100u);
    EXPECT_TRUE(r.back().end);
    int inside = 0;
    // The last record is the end marker and is left out.
    for (size_t i = 0; i + 1 < r.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i].signal, 0);
        // With an FFT size of 1024 there are 1024 / 2 = 512 packed complex values, but 513 bins
        // for the pairs (2 x 513 = 1026) and the frequencies.
        EXPECT_EQ(r[i].complex, 512);
        EXPECT_EQ(r[i].trend, 0);
        EXPECT_EQ(r[i].pairs, 1026);
        EXPECT_EQ(r[i].freq, 513);
        // Sizes cannot be negative, so a zero sum means that all three are empty.
        EXPECT_EQ(r[i].fr + r[i].tr + r[i].dd, 0);
        EXPECT_EQ(r[i].windowLength, 1024);
        if (r[i].silent || i < 8 || i + 12 > r.size()) continue;  // frames that reach past the sound
        ++inside;
        // 440 Hz lies at bin 440 / 43.07 = 10.2. Bin centres are 43 Hz apart, so agreement within
        // 0.1 Hz on three bins shows measured frequencies.
        for (int k = 9; k <= 11; ++k) EXPECT_NEAR(r[i].frequencies[k], 440.0, 0.1) << k;
    }
    // One second at a step of 256 gives about 172 frames, which leaves well over 100 after the
    // margins.
    EXPECT_GT(inside, 100);
    for (Patch* p : g.mPatches) delete p;
    g.mPatches.clear();
}

}  // namespace

// The classification pass in a real analysis chain (sound input, pre-FFT module, FFT analysis
// with look-ahead) on generated signals: the raw voiced/unvoiced frequency of harmonics over
// high-passed noise and of white noise, and the labels of a spectral-domain transposition.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "dsp/rand48.h"
#include "modules/analysis/fft_method_fixture.h"
#include "modules/idata/ica-num-num.h"
#include "modules/idata/idata_fixtures.h"
#include "modules/patch.h"
#include "highpassed_noise.h"

namespace {

using namespace fft_test;

struct Seen {
    double time;
    float rawVuf;
    double vuf;
    int labels;
    bool zero;
    bool end;
    int samples;
};

// Records every frame as it leaves the classification (before the voicing finalisation).
class RecordingFft : public Fft {
public:
    using Fft::Fft;
    void finalizeVUF(Position& needed) override {
        for (Position p = mVufIt; p != mVufLimit; ++p) {
            const AnaFrame& f = **p;
            seen.push_back({f.mHeader.mTime, f.mVUFreqEstimate, f.mHeader.mExt.mVUFreq, f.mvIsSin.size(),
                            bool(f.mZeroFrame), bool(f.mHeader.mEndOfData), f.mHeader.mSampleCount});
        }
        Fft::finalizeVUF(needed);
    }
    std::vector<Seen> seen;
};

class ClassifiedRun {
public:
    ClassifiedRun(const std::function<double(int)>& signal, int frames, int window = 1024, int fftSize = 1024) {
        krvtest::load_built_catalogue();
        const auto file = idata_test::write_sound(dir.path() / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, frames,
                                                  [&](int i, int) { return signal(i); });
        idata_test::window_mode(g, file.string(), window, window / 4.0);
        g.mNumChannels = 1;
        g.mAnalysis[0].mFftSize = fftSize;
        g.mChannelState[0].assign(1, nullptr);
        g.mInput[0].mCentred = false;
    }
    ~ClassifiedRun() { delete patch; }

    RecordingFft& build() {
        channel = new_canal_num_num(&g, &g.mInput[0], 0, 0);
        patch = new_patch(channel);
        pre = new_fft_preprocessor(&g, 0, 0, g.mAnalysis[0], false);
        pushModule(patch, pre);
        analysis = make_fft_module<RecordingFft>(g, 0, 0);
        pushModule(patch, analysis);
        return *static_cast<RecordingFft*>(analysis->mMethod.get());
    }
    void runToEnd() {
        for (int guard = 0; guard < 100000; ++guard) {
            channel->run(true);
            pre->run(true);
            int status = analysis->run(true);
            while (status == kRunMore) status = analysis->run(false);
            if (status == kRunEnd) return;
        }
        FAIL() << "no end";
    }

    Globals g;
    krvtest::TempDir dir;
    Patch* patch = nullptr;
    Module* channel = nullptr;
    Fft_Module* pre = nullptr;
    Module_Analyseur* analysis = nullptr;
};

double harmonics(int i) {
    double x = 0.0;
    for (int k = 1; k <= 15; ++k) x += 0.1 * std::sin(2 * M_PI * 200.0 * k * i / kRate);
    return x;
}

// Frames of whole windows well inside the signal.
std::vector<const Seen*> middleFrames(const RecordingFft& fft, double from, double to) {
    std::vector<const Seen*> out;
    for (const Seen& s : fft.seen)
        if (!s.end && !s.zero && s.time >= from && s.time <= to) out.push_back(&s);
    return out;
}

TEST(SinPeaksChain, HarmonicsOverNoiseAreVoicedUpToTheirLastPartial) {
    const int n = 66150;  // 1.5 s
    const double harmonicsRms = 0.1 * std::sqrt(15 / 2.0);
    const std::vector<double> noise = krvtest::highPassedNoise(n, 3200.0, harmonicsRms / 10.0, 0x2468ace, kRate);
    // Hanning 2048: bands of about 640 Hz, so that false sinusoids of the noise rarely share a
    // band with the last partial.
    ClassifiedRun run([&](int i) { return harmonics(i) + noise[i]; }, n, 2048, 2048);
    run.g.mProc.mShape = 1;  // the voicing switch of "-shape": amplitude/frequency frames with peaks
    RecordingFft& fft = run.build();
    ASSERT_TRUE(fft.needsVUF());
    ASSERT_TRUE(fft.mLookAhead);
    run.runToEnd();

    const auto frames = middleFrames(fft, 0.2, 1.2);
    ASSERT_GT(frames.size(), 50u);
    int inside = 0;
    for (const Seen* s : frames) {
        EXPECT_GT(s->labels, 0);
        if (s->rawVuf >= 2500.0f && s->rawVuf <= 3500.0f) ++inside;
    }
    EXPECT_GE(inside, 0.8 * frames.size()) << inside << " of " << frames.size();
    EXPECT_TRUE(fft.vufEstimating);
}

TEST(SinPeaksChain, WhiteNoiseIsUnvoiced) {
    Rand48 generator(0x13579);
    std::vector<double> noise(44100);
    for (double& v : noise) v = 0.1 * std::sqrt(3.0) * (2.0 * generator.next() - 1.0);  // RMS 0.1
    ClassifiedRun run([&](int i) { return noise[i]; }, 44100);
    run.g.mProc.mShape = 1;
    RecordingFft& fft = run.build();
    run.runToEnd();
    const auto frames = middleFrames(fft, 0.05, 0.9);
    ASSERT_GT(frames.size(), 100u);
    int zero = 0;
    for (const Seen* s : frames)
        if (s->rawVuf == 0.0f) ++zero;
    EXPECT_GE(zero, 0.8 * frames.size()) << zero << " of " << frames.size();
}

// A spectral-domain transposition needs the labels on every frame.
TEST(SinPeaksChain, SpectralTranspositionLabelsEveryFrame) {
    ClassifiedRun run([](int i) { return harmonics(i); }, 22050);
    run.g.mAnalysis[0].mTransMode = 2;
    run.g.mProc.mRndForce = true;  // look-ahead, so that the frames pass the recorder
    RecordingFft& fft = run.build();
    ASSERT_TRUE(fft.needsPeaks());
    run.runToEnd();
    ASSERT_GT(fft.seen.size(), 50u);
    for (const Seen& s : fft.seen)
        if (!s.end && s.time > Fft::kUndefinedTime) {
            EXPECT_EQ(s.labels, 513) << s.time;
        }
}

}  // namespace

// The settled voiced/unvoiced frequency in a real analysis chain (sound input, pre-FFT module,
// FFT analysis with forced phase randomisation, so that the frequency is needed): harmonics
// over high-passed noise, white noise, a pure tone and the voicing factor.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "dsp/rand48.h"
#include "modules/analysis/fft_method_fixture.h"
#include "modules/idata/ica-num-num.h"
#include "modules/idata/idata_fixtures.h"
#include "modules/patch.h"
#include "highpassed_noise.h"

namespace {

namespace fs = std::filesystem;
using namespace fft_test;

// One settled frame: the end time of its input segment in seconds and the frequency in Hz.
struct Settled {
    double time;
    double vuf;
};

// Records every frame the settling stage settles.
class SettledFft : public Fft {
public:
    using Fft::Fft;
    // The base call moves mVufIt past the frames it settles, so the position is saved first and
    // the frames between the old and new positions are recorded. End-of-data and silent frames are
    // left out.
    void finalizeVUF(Position& needed) override {
        Position from = mVufIt;
        Fft::finalizeVUF(needed);
        for (Position p = from; p != mVufIt && p != mFrameQueue.end(); ++p) {
            const AnaFrame& f = **p;
            if (f.mHeader.mEndOfData || f.mZeroFrame) continue;
            seen.push_back({f.mHeader.inSegEndTime, f.mHeader.mExt.mVUFreq});
        }
    }
    std::vector<Settled> seen;
};

// Builds and runs one chain on a generated signal. The constructor only writes the sound and fills
// g; the modules are created in run(), so a test may still change g between the two.
class SettledRun {
public:
    SettledRun(const std::function<double(int)>& signal, int frames, int window, int fftSize,
               int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
        krvtest::load_built_catalogue();
        const auto file = idata_test::write_sound(dir.path() / "in.wav", format, 1, frames,
                                                  [&](int i, int) { return signal(i); });
        idata_test::window_mode(g, file.string(), window, window / 4.0);
        g.mNumChannels = 1;
        g.mAnalysis[0].mFftSize = fftSize;
        g.mChannelState[0].assign(1, nullptr);
        g.mInput[0].mCentred = false;
        g.mProc.mRndForce = true;
        g.mAnalysis[0].mSpectrumRep = kReprAmpFreq;  // as the synthesis asks for it
    }
    // The patch is deleted in the body, while g and dir still exist, since members are destroyed
    // afterwards. Without a call of run() the pointer is null and nothing happens.
    ~SettledRun() { delete patch; }

    // Modules are pushed in the order of the data flow. The returned reference points into the
    // analysis module, so use it only while this object lives.
    SettledFft& run() {
        channel = new_canal_num_num(&g, &g.mInput[0], 0, 0);
        patch = new_patch(channel);
        pre = new_fft_preprocessor(&g, 0, 0, g.mAnalysis[0], false);
        pushModule(patch, pre);
        analysis = make_fft_module<SettledFft>(g, 0, 0);
        pushModule(patch, analysis);
        SettledFft& fft = *static_cast<SettledFft*>(analysis->mMethod.get());
        EXPECT_TRUE(fft.needsVUF());
        // Bounds the loop, so that a chain that doesn't reach its end fails the test instead of
        // hanging it.
        for (int guard = 0; guard < 100000; ++guard) {
            channel->run(true);
            pre->run(true);
            // The argument is true for the first call of a pass and false for the repeats, which
            // go on until the analysis has no more to do with the current input.
            int status = analysis->run(true);
            while (status == kRunMore) status = analysis->run(false);
            if (status == kRunEnd) return fft;
        }
        ADD_FAILURE() << "no end";
        return fft;
    }
    // Keeps the values with times in [from, to], so that the tests can leave out the frames at the
    // signal's edges.
    std::vector<double> middle(const SettledFft& fft, double from, double to) const {
        std::vector<double> out;
        for (const Settled& s : fft.seen)
            if (s.time >= from && s.time <= to) out.push_back(s.vuf);
        return out;
    }

    Globals g;
    krvtest::TempDir dir;
    Patch* patch = nullptr;
    Module* channel = nullptr;
    Fft_Module* pre = nullptr;
    Module_Analyseur* analysis = nullptr;
};

// Fifteen equal partials from 200 to 3000 Hz, amplitude 0.1 each; their RMS is 0.1 * sqrt(15 / 2),
// about 0.27.
double harmonics(int i) {
    double x = 0.0;
    for (int k = 1; k <= 15; ++k) x += 0.1 * std::sin(2 * M_PI * 200.0 * k * i / kRate);
    return x;
}

// Both limits are included, so equal limits count exact matches, as the white noise test does with
// 0.
int countIn(const std::vector<double>& v, double lo, double hi) {
    int n = 0;
    for (double x : v) n += x >= lo && x <= hi;
    return n;
}

TEST(VufSettlingChain, HarmonicsOverNoiseSettleAtTheLastPartial) {
    const int n = 66150;
    // The noise level is a tenth of the harmonics' RMS, about 0.027, and its 3200 Hz edge lies
    // just above the last partial at 3000 Hz.
    const std::vector<double> noise = krvtest::highPassedNoise(n, 3200.0, 0.1 * std::sqrt(15 / 2.0) / 10.0, 0x2468ace, kRate);
    SettledRun run([&](int i) { return harmonics(i) + noise[i]; }, n, 2048, 2048);
    const SettledFft& fft = run.run();
    const auto v = run.middle(fft, 0.2, 1.2);
    ASSERT_GT(v.size(), 50u);
    EXPECT_GE(countIn(v, 2500.0, 3500.0), 0.8 * v.size());
}

TEST(VufSettlingChain, WhiteNoiseSettlesAtZero) {
    Rand48 generator(0x13579);
    std::vector<double> noise(44100);
    // Uniform values in -1 to 1 have an RMS of 1 / sqrt(3), so the factor sqrt(3) makes the RMS
    // 0.1.
    for (double& v : noise) v = 0.1 * std::sqrt(3.0) * (2.0 * generator.next() - 1.0);
    SettledRun run([&](int i) { return noise[i]; }, 44100, 1024, 1024);
    const SettledFft& fft = run.run();
    const auto v = run.middle(fft, 0.05, 0.9);
    ASSERT_GT(v.size(), 100u);
    EXPECT_GE(countIn(v, 0.0, 0.0), 0.8 * v.size());
}

// A tone over noise 60 dB down: the band that holds the tone passes, and the noise peaks in it
// that pass as sinusoids (the noise error level) may carry the value up to the band's end, one
// voicing band (6 main lobes) above the tone at most.
TEST(VufSettlingChain, ToneSettlesWithinOneBandAboveItsFrequency) {
    Rand48 generator(0x5eed);
    std::vector<double> noise(44100);
    for (double& v : noise) v = 0.5e-3 * std::sqrt(3.0) * (2.0 * generator.next() - 1.0);
    SettledRun run([&](int i) { return 0.5 * std::sin(2 * M_PI * 440.0 * i / kRate) + noise[i]; }, 44100, 1024, 1024);
    const SettledFft& fft = run.run();
    const auto v = run.middle(fft, 0.05, 0.9);
    ASSERT_GT(v.size(), 100u);
    // Main lobe width in Hz. The range below allows seven lobes above the tone, one more than the
    // band's six.
    const double lobe = fft.mainLobeBins(1024) * fft.mBinWidth;
    EXPECT_GE(countIn(v, 440.0, 440.0 + 7 * lobe), 0.8 * v.size()) << lobe;
}

TEST(VufSettlingChain, VoicingFactorScalesEveryValue) {
    auto signal = [](int i) { return harmonics(i); };
    SettledRun one(signal, 22050, 1024, 1024);
    const SettledFft& a = one.run();
    SettledRun two(signal, 22050, 1024, 1024);
    // Has to be set before run(), which creates the analysis from g.
    two.g.mAnalysis[0].mVuFac = 2.0f;
    const SettledFft& b = two.run();
    ASSERT_EQ(a.seen.size(), b.seen.size());
    ASSERT_GT(a.seen.size(), 10u);
    // Frames are paired by index, hence the size check above. Both sides are compared as float,
    // where doubling is exact.
    for (size_t k = 0; k < a.seen.size(); ++k) EXPECT_EQ(float(b.seen[k].vuf), float(a.seen[k].vuf) * 2.0f) << k;
}

TEST(VufSettlingChain, GivenFrequencySettlesAsItIs) {
    SettledRun run([](int i) { return harmonics(i); }, 22050, 1024, 1024);
    const fs::path file = run.dir.path() / "vuf300.txt";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // run. Its two equal points span 0 to 10 s, well past the half second of sound.
    std::ofstream(file) << "0 300\n10 300\n";
    run.g.mInput[0].mVufFile = file.string();
    const SettledFft& fft = run.run();
    ASSERT_GT(fft.seen.size(), 10u);
    for (const Settled& s : fft.seen) EXPECT_EQ(s.vuf, 300.0) << s.time;
}

}  // namespace

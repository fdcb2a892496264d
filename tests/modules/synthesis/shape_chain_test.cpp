// Shape-invariant synthesis in whole chains (sound input, pre-FFT, FFT analysis with phase
// locking, synthesis, a recording output) run by the scheduler: a stretched pulse train keeps the
// waveform of its periods, and with inter-channel synchronisation both channels take the shape
// master's delay record, alike on one thread and on two.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <functional>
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

struct ShapeRun {
    struct Setup {
        int channels = 1;
        std::function<double(int, int)> signal;  // sample i of channel c
        double seconds = 1.0;
        int window = 1024;
        double stretch = 1.5;
        int shape = 4;
        bool icps = false;
        bool threads = false;  // synthesis of every channel on a second thread
    };
    explicit ShapeRun(const Setup& setup) : channels(setup.channels) {
        krvtest::load_built_catalogue();
        const auto file = idata_test::write_sound(dir.path() / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, channels,
                                                  int(setup.seconds * kRate), setup.signal);
        g.mWindows[0].push_back(g.mWindowBuilder("hanning", setup.window));
        g.mWindowSizes[0].push_back(setup.window);
        g.mWinSizeMax[0] = setup.window;
        g.mPeakSLInfo[0].resize(1);
        g.mWindowsBuilt[0] = true;
        idata_test::window_mode(g, file.string(), setup.window, setup.window / 8);
        g.mNumChannels = channels;
        g.mAnalysis[0].mFftSize = setup.window;
        g.mAnalysis[0].mSpectrumRep = 0x800;
        g.mChannelState[0].assign(channels, nullptr);
        g.mSynOversamp = 7;
        g.mSynSkip = 10;
        g.mProc.mShape = setup.shape;
        if (setup.icps) g.mProc.mIcps = 1000.0;
        g.mBPF.setConstant(BPT_DILATION, setup.stretch);
        for (int c = 0; c < channels; ++c) {
            Patch* patch = new_patch(new_canal_num_num(&g, &g.mInput[0], c, 0));
            pushModule(patch, new_fft_preprocessor(&g, c, 0, g.mAnalysis[0], false));
            pushModule(patch, new_fft(g.mAnalysis[0], &g, c, 0));
            if (setup.threads) pushModule(patch, new_thread_connect(&g, c, 0));
            pushModule(patch, new_synthetiseur(&g, c));
            recorders.push_back(new BlockRecorder(&g, c));
            pushModule(patch, recorders.back());
            g.mPatches.push_back(patch);
        }
    }
    ~ShapeRun() {
        g.mThreadParts.clear();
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
    Module_Synthese& synthesis(int c) {
        for (Module_Synthese* m : g.mSynthModules)
            if (m->mChannel == c) return *m;
        throw std::runtime_error("no synthesis module");
    }

    int channels;
    Globals g;
    krvtest::TempDir dir;
    std::vector<BlockRecorder*> recorders;
};

// 100 Hz pulses through the one-pole low-pass y = x + 0.9 y' (what is left of older pulses is
// below 1e-20).
double pulses(int i, int) { return 0.08 * std::pow(0.9, i % 441); }

double normalised(const std::vector<float>& a, size_t ia, const std::vector<float>& b, size_t ib, size_t n) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (size_t i = 0; i < n; ++i) {
        ab += double(a[ia + i]) * b[ib + i];
        aa += double(a[ia + i]) * a[ia + i];
        bb += double(b[ib + i]) * b[ib + i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// x low-passed at 10 kHz: a Blackman-windowed sinc of 201 taps (the same delay for every signal).
std::vector<float> below10k(const std::vector<float>& x) {
    const int half = 100;
    const double fc = 10000.0 / kRate;
    std::vector<double> h(2 * half + 1);
    for (int k = -half; k <= half; ++k) {
        const double sinc = k == 0 ? 2 * fc : std::sin(2 * M_PI * fc * k) / (M_PI * k);
        h[size_t(k + half)] = sinc * (0.42 + 0.5 * std::cos(M_PI * k / half) + 0.08 * std::cos(2 * M_PI * k / half));
    }
    std::vector<float> y(x.size(), 0.0f);
    for (size_t i = 0; i < x.size(); ++i) {
        double s = 0.0;
        for (int k = -half; k <= half; ++k) {
            const long j = long(i) - k;
            if (j >= 0 && j < long(x.size())) s += h[size_t(k + half)] * x[size_t(j)];
        }
        y[i] = float(s);
    }
    return y;
}

// Mean over the 10 ms blocks of the output (a window away from both ends) of the best normalised
// correlation with one input period, over every alignment; with `band`, both below 10 kHz.
double period_correlation(const std::vector<float>& output, int window, bool band = false) {
    std::vector<float> in(40 * 441);
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(pulses(int(i), 0));
    if (band) in = below10k(in);
    in = std::vector<float>(in.begin() + 20 * 441, in.begin() + 23 * 441);
    const std::vector<float> out = band ? below10k(output) : output;
    double total = 0.0;
    int count = 0;
    for (size_t s = window; s + 441 + window <= out.size(); s += 441) {
        double best = -1.0;
        for (size_t l = 0; l < 441; ++l) best = std::max(best, normalised(out, s, in, l, 441));
        total += best;
        ++count;
    }
    return count ? total / count : 0.0;
}

// With a window that resolves the 100 Hz partials the stretched periods keep the input's waveform:
// below 10 kHz (inside the voiced band) within 5e-4 of a perfect correlation, where a plain
// stretch of the same chain loses 1e-3 to 1.4e-2; over the whole band what is lost comes from the
// randomisation above the voiced limit. The duration is the stretch's within one window.
TEST(ShapeChains, StretchedPulseTrainKeepsItsPeriodWaveform) {
    for (double stretch : {1.37, 1.5, 2.0}) {
        for (int shape : {0, 4, 8}) {
            SCOPED_TRACE(testing::Message() << "stretch " << stretch << ", shape " << shape);
            ShapeRun::Setup setup;
            setup.signal = pulses;
            setup.window = 2048;
            setup.shape = shape;
            setup.stretch = stretch;
            ShapeRun run(setup);
            run.run();
            const std::vector<float>& out = run.out(0);
            EXPECT_NEAR(double(out.size()), stretch * kRate, 2048.0);
            const double band = period_correlation(out, 2048, true);
            if (shape == 0) {
                EXPECT_LT(band, 0.999);  // the measure tells a plain stretch from a shape-invariant one
                continue;
            }
            EXPECT_GE(band, 0.9995);
            EXPECT_GE(period_correlation(out, 2048), 0.97);
            EXPECT_EQ(run.synthesis(0).mSharedShapeRecords, 0);  // one channel: every frame estimates its own
        }
    }
}

// Two channels under inter-channel synchronisation: the synthesis on a second thread gives the
// same samples as on one, and every frame of both channels takes the shape master's record.
TEST(ShapeChains, BothChannelsTakeTheMastersRecordOnOneThreadOrTwo) {
    ShapeRun::Setup setup;
    setup.channels = 2;
    setup.icps = true;
    setup.signal = [](int i, int c) {
        double v = 0.0;
        for (int k = 1; k <= 4; ++k) v += 0.2 / k * std::sin(2 * M_PI * 220.0 * k * i / kRate + (c == 1 ? 0.5 : 0.0));
        return v;
    };
    ShapeRun one(setup);
    one.run();
    setup.threads = true;
    ShapeRun two(setup);
    two.run();
    ASSERT_EQ(two.g.mThreadParts.size(), 2u);
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        ASSERT_GT(one.out(c).size(), 60000u);
        ASSERT_EQ(one.out(c).size(), two.out(c).size());
        for (size_t i = 0; i < one.out(c).size(); ++i) ASSERT_EQ(one.out(c)[i], two.out(c)[i]) << i;
        for (ShapeRun* run : {&one, &two}) {
            const Module_Synthese& m = run->synthesis(c);
            const int frames = int(m.mShapeFrameNumber + 1);
            EXPECT_GT(frames, 50);
            EXPECT_EQ(m.mSharedShapeRecords, frames);
        }
    }
}

}  // namespace

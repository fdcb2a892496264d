// A mono sound written by the test, run through the sound input, the pre-FFT module and the
// FFT analysis with transient detection; every delivered frame is kept. Window 1024, hop 256,
// N = 1024, the first window at the first sample.
#pragma once

#include <sndfile.h>

#include <functional>
#include <memory>
#include <vector>

#include "modules/analysis/fft_method_fixture.h"
#include "modules/idata/ica-num-num.h"
#include "modules/idata/idata_fixtures.h"
#include "modules/patch.h"

namespace fft_screening {

using fft_test::kRate;

constexpr int kN = 1024;
constexpr int kBins = kN / 2 + 1;
constexpr int kHop = 256;
constexpr double kCentre = 511.5;  // of a window of 1024 samples

class ScreeningRun {
public:
    ScreeningRun(int frames, const std::function<double(int)>& sample,
                 const std::function<void(AnalysisParams&)>& configure = {}) {
        krvtest::load_built_catalogue();
        const auto file = idata_test::write_sound(dir.path() / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, frames,
                                                  [&](int i, int) { return sample(i); });
        idata_test::window_mode(g, file.string(), kN, kHop);
        g.mNumChannels = 1;
        g.mAnalysis[0].mFftSize = kN;
        g.mAnalysis[0].mOTFlag = true;
        g.mChannelState[0].assign(1, nullptr);
        g.mInput[0].mCentred = false;
        if (configure) configure(g.mAnalysis[0]);
        channel = new_canal_num_num(&g, &g.mInput[0], 0, 0);
        patch = new_patch(channel);
        pre = new_fft_preprocessor(&g, 0, 0, g.mAnalysis[0], false);
        pushModule(patch, pre);
        analysis = fft_test::make_fft_module(g, 0, 0);
        pushModule(patch, analysis);
    }
    ~ScreeningRun() { delete patch; }

    Fft& fft() const { return *static_cast<Fft*>(analysis->mMethod.get()); }

    void runToEnd() {
        for (int guard = 0; guard < 100000; ++guard) {
            channel->run(true);
            pre->run(true);
            int status = analysis->run(true);
            keep(status);
            while (status == kRunMore) keep(status = analysis->run(false));
            if (status == kRunEnd) return;
        }
        FAIL() << "no end";
    }

    // The window of frame k starts at sample k x hop.
    double centreOf(size_t k) const { return double(k) * kHop + kCentre; }

    Globals g;
    krvtest::TempDir dir;
    Patch* patch = nullptr;
    Module* channel = nullptr;
    Fft_Module* pre = nullptr;
    Module_Analyseur* analysis = nullptr;
    std::vector<std::unique_ptr<AnaFrame>> frames;

private:
    void keep(int status) {
        if (status != kRunFrame && status != kRunMore) return;
        frames.push_back(std::make_unique<AnaFrame>(*castToAnaFrame(analysis->mOutFrame)));
    }
};

}  // namespace fft_screening

// A sound file through the input channel and the pre-FFT module into one analysis module made by
// a method factory; every step's status and a copy of the output frame are kept.
#pragma once

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fft_method_fixture.h"
#include "modules/idata/ica-num-num.h"
#include "modules/idata/idata_fixtures.h"
#include "modules/patch.h"

namespace freeze_test {

using namespace fft_test;
using Factory = Module_Analyseur* (*)(const AnalysisParams&, Globals*, int, int);

struct Step {
    int status;
    std::unique_ptr<DataFrame> frame;
};

class MethodRun {
public:
    // A mono file of `seconds` at 44.1 kHz from the sample function; window 1024, N 1024, hop 256.
    MethodRun(const std::function<double(double)>& signal, double seconds, int window = 1024, double hop = 256) {
        krvtest::load_built_catalogue();
        const int frames = static_cast<int>(seconds * kRate);
        const auto file = idata_test::write_sound(dir.path() / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, frames,
                                                  [&](int i, int) { return signal(i / kRate); });
        idata_test::window_mode(g, file.string(), window, hop);
        g.mNumChannels = 1;
        g.mAnalysis[0].mFftSize = window;
        g.mAnalysis[0].mSpectrumRep = 0x400;
        g.mChannelState[0].assign(1, nullptr);
        g.mInput[0].mCentred = false;
    }
    ~MethodRun() { delete patch; }

    void build(Factory factory) {
        channel = new_canal_num_num(&g, &g.mInput[0], 0, 0);
        patch = new_patch(channel);
        pre = new_fft_preprocessor(&g, 0, 0, g.mAnalysis[0], false);
        pushModule(patch, pre);
        analysis = factory(g.mAnalysis[0], &g, 0, 0);
        try {
            pushModule(patch, analysis);
        } catch (...) {
            // A refused connection leaves the module outside the patch.
            delete analysis;
            analysis = nullptr;
            throw;
        }
    }
    template <class T>
    T& method() {
        return *static_cast<T*>(analysis->mMethod.get());
    }

    // Input steps, each followed by steps without input while more frames are pending, to the end.
    void runToEnd(int limit = 100000) {
        for (int guard = 0; guard < limit; ++guard) {
            channel->run(true);
            pre->run(true);
            int status = step(true);
            while (status == kRunMore) status = step(false);
            if (status == kRunEnd) return;
        }
        FAIL() << "no end";
    }
    int step(bool input) {
        const int status = analysis->run(input);
        Step s{status, nullptr};
        if (status == kRunFrame || status == kRunMore || status == kRunEnd)
            s.frame = std::make_unique<DataFrame>(*analysis->mOutFrame);
        steps.push_back(std::move(s));
        return status;
    }
    // The frames delivered, in order (end frame excluded).
    std::vector<const DataFrame*> delivered() const {
        std::vector<const DataFrame*> out;
        for (const Step& s : steps)
            if ((s.status == kRunFrame || s.status == kRunMore) && s.frame) out.push_back(s.frame.get());
        return out;
    }

    Globals g;
    krvtest::TempDir dir;
    Patch* patch = nullptr;
    Module* channel = nullptr;
    Module* pre = nullptr;
    Module_Analyseur* analysis = nullptr;
    std::vector<Step> steps;
};

// What a parameter line shows of a formatted "label: value" text: the value.
inline std::string printed_value(const std::string& text) {
    const auto colon = text.find(": ");
    return colon == std::string::npos ? text : text.substr(colon + 2);
}

inline double sine(double t, double f) { return 0.5 * std::sin(2 * M_PI * f * t); }
// A sine gliding linearly from f0 to f1 over `seconds`.
inline double glide(double t, double f0, double f1, double seconds) {
    return 0.5 * std::sin(2 * M_PI * (f0 * t + 0.5 * (f1 - f0) / seconds * t * t));
}

}  // namespace freeze_test

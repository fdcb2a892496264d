// Small hand-made frames for the mixer tests: 9 bins of 1000 Hz (16 kHz, FFT size 16),
// amplitude 1 + k / 10 and phase k / 100 in bin k; frequency k * 1000 Hz where the code has one.
#pragma once

#include <memory>
#include <string>

#include "modules/connexion.h"
#include "modules/mixers/mixer.h"
#include "runtime/settings/globals.h"

namespace krvtest::mixers {

constexpr int kLimit = 18;
constexpr int kBins = kLimit / 2;

inline std::unique_ptr<DataFrame> make_frame(uint32_t code, double time = 0.0, uint32_t kind = 256) {
    auto frame = std::make_unique<DataFrame>(kLimit, code, true);
    frame->mHeader.mSampleRate = 16000.0;
    frame->mHeader.mTime = time;
    frame->mKind = kind;
    frame->mData.resize(kLimit);
    frame->setComplexViews();
    for (int k = 0; k < kBins; ++k) {
        frame->mRealView[k] = 1.0f + 0.1f * k;
        frame->mImagView[k] = 0.01f * k;
    }
    const uint32_t repr = code & kReprMask;
    if (repr == kReprAmpFreq || repr == kReprAmpFreqSync) {
        frame->mFreq.resize(kBins);
        for (int k = 0; k < kBins; ++k) frame->mFreq[k] = 1000.0f * k;
        frame->mFreqReady = 1;
    }
    return frame;
}

// A mixer joined to its two frames as add_patch joins it.
struct MixerRig {
    MixerRig(Module_Mixer* made, uint32_t leftCode, uint32_t rightCode, uint32_t rightKind = 256)
        : mixer(made), left(make_frame(leftCode)), right(make_frame(rightCode, 0.0, rightKind)) {
        mixer->mInFrame = left.get();
        mixer->mInFrameRight = right.get();
        mixer->mOutFrame = new_dataframe(kLimit, 0, true);
        mixer->fftSize = kLimit - 2;
        mixer->binWidth = 1000.0;
    }
    DataFrame& out() { return *mixer->mOutFrame; }
    int step(double time) {
        left->mHeader.mTime = time;
        right->mHeader.mTime = time;
        return mixer->run(true);
    }

    std::unique_ptr<Module_Mixer> mixer;
    std::unique_ptr<DataFrame> left;
    std::unique_ptr<DataFrame> right;
};

inline ProcessingParams params_for(int type) {
    ProcessingParams p;
    p.mMixerType = type;
    return p;
}

}  // namespace krvtest::mixers

// Hand-made spectrum frames for the filter tests: 513 bins of 10 Hz (10240 Hz, FFT size 1024),
// amplitude 1 + k / 1000 and phase k / 1000 in bin k, so that every bin can be told apart.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "modules/connexion.h"
#include "runtime/settings/globals.h"

namespace krvtest::filters {

constexpr int kLimit = 1026;
constexpr int kBins = kLimit / 2;
constexpr double kRate = 10240.0;

inline float amplitude_of(int k) { return 1.0f + static_cast<float>(k) / 1000.0f; }
inline float phase_of(int k) { return static_cast<float>(k) / 1000.0f; }

// A frame of code repr at time t; the frequency vector is filled (bin k: 10 k Hz) for the
// amplitude/frequency codes.
inline std::unique_ptr<DataFrame> make_frame(uint32_t repr, double time, bool extended = true) {
    auto frame = std::make_unique<DataFrame>(kLimit, repr, extended);
    frame->mHeader.mSampleRate = kRate;
    frame->mHeader.mTime = time;
    frame->mHeader.frameStep = 256.0;
    frame->mHeader.inframeStep = 256.0;
    if (extended) {
        frame->mHeader.mExt.mWinLength = 1024;
        frame->mHeader.mExt.mNormFact = 1.0f;
    }
    frame->mData.resize(kLimit);
    frame->setComplexViews();
    for (int k = 0; k < kBins; ++k) {
        frame->mRealView[k] = amplitude_of(k);
        frame->mImagView[k] = phase_of(k);
    }
    if (repr == kReprAmpFreq || repr == kReprAmpFreqSync) {
        frame->mFreq.resize(kBins);
        for (int k = 0; k < kBins; ++k) frame->mFreq[k] = 10.0f * k;
        frame->mFreqReady = 1;
    }
    return frame;
}

// Rewrites the frame for another time, with fresh amplitudes and phases.
inline void refill(DataFrame& frame, double time) {
    frame.mHeader.mTime = time;
    for (int k = 0; k < kBins; ++k) {
        frame.mRealView[k] = amplitude_of(k);
        frame.mImagView[k] = phase_of(k);
    }
}

}  // namespace krvtest::filters

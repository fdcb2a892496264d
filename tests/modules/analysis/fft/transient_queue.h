// Hand-built frame queues for the transient decision: an FFT method whose band test and whose
// inverse FFT of the transient timing are scripted by the test, and frames of 1024 samples, hop
// 256, at 44 100 Hz with chosen amplitudes and candidate bins.
#pragma once

#include <functional>
#include <vector>

#include "modules/analysis/fft_method_fixture.h"

namespace transient_queue {

constexpr int kBins = 513;
constexpr double kHopTime = 256.0 / fft_test::kRate;
constexpr double kOpen = 4611686018427387904.0;

class ScriptedFft : public Fft {
public:
    using Fft::Fft;

    int transientBandTest(const AnaFrame& frame, double act, const AnaFrame*, const AnaFrame*, double& centre,
                          bool& boundary) override {
        ++tests;
        acts.push_back(act);
        centre = centreTime;
        boundary = boundaryFlag;
        mvSignifBands.clear();
        return act > 0.0 && significant ? significant(frame) : 0;
    }

    std::function<int(const AnaFrame&)> significant;
    double centreTime = -kOpen;
    bool boundaryFlag = false;
    int tests = 0;
    std::vector<double> acts;
    // The envelope the timing finds: its maximum sits at sample `peak` of the window.
    int peak = 900;

protected:
    bool inverseTransientFft(float* data, int n) override {
        for (int i = 0; i < n; ++i) data[i] = i == peak ? 1.0f : (i < peak ? 0.01f : 0.0f);
        return true;
    }
};

// A frame at time t with amplitude `level` on every bin and candidates at the bins first .. last.
inline AnaFrame* frame_at(double t, float level = 1.0f, int first = 0, int last = -1) {
    auto* f = new AnaFrame(1026, 0x800);
    f->mZeroFrame = 0;
    f->mHeader.mTime = t;
    f->mHeader.inSegEndTime = t;
    f->mHeader.frameStep = 256;
    f->mHeader.mExt.mWinLength = 1024;
    f->mHeader.mSampleCount = 1024;
    f->mHeader.origTimes.push_back(t);
    for (int k = 0; k < kBins; ++k) {
        f->mRealView[k] = level;
        f->mImagView[k] = 0.0f;
    }
    f->mFreq.resize_fill(kBins, 0.0f);
    for (int k = 0; k < kBins; ++k) f->mFreq[k] = float(k * fft_test::kRate / 1024);
    f->mvTransMask.resize_fill(kBins, 0);
    for (int k = first; k <= last; ++k) f->mvTransMask[k] = 1;
    f->mvTransSnapAmp = f->mRealView;
    f->mvIsTransC.resize_fill(kBins, 0);
    return f;
}

inline void set_bins(norvix::Vector<uint8_t>& mask, int first, int last) {
    mask.resize(kBins);
    mask = uint8_t(0);
    for (int k = first; k <= last; ++k) mask[k] = 1;
}

inline int count_set(const norvix::Vector<uint8_t>& mask) {
    int n = 0;
    for (uint8_t b : mask) n += b != 0;
    return n;
}

// An FFT method with detection (and preservation unless said) and a queue of the given frames.
struct Queue {
    explicit Queue(bool preserve = true) {
        setup.g.mAnalysis[0].mOTFlag = true;
        setup.g.mAnalysis[0].mP = preserve;
        fft = &setup.makeAndConnect<ScriptedFft>();
        fft->mKeepScale = false;
        fft->mClickLength = -1.0f;
        // No placeholder: the tests build the whole queue.
        while (!fft->mFrameQueue.empty()) fft->mFrameQueue.pop_front();
    }
    AnaFrame& add(AnaFrame* frame) {
        fft->mFrameQueue.push_back(frame);
        return *frame;
    }
    // The cursor on frame `index`; every frame screened unless `screened` says how many.
    void ready(int index, int screened = -1) {
        fft->mTransDetIt = position(index);
        fft->mTransPeakIt = screened < 0 ? fft->mFrameQueue.end() : position(screened);
    }
    Fft::Position position(int index) {
        Fft::Position p = fft->mFrameQueue.begin();
        for (int k = 0; k < index; ++k) ++p;
        return p;
    }
    Fft::Position run(bool sync = false) {
        Fft::Position needed;
        fft->detectTransients(needed, sync);
        return needed;
    }

    fft_test::FftSetup setup;
    ScriptedFft* fft = nullptr;
};

}  // namespace transient_queue

/*
 * Keeps one transformed block in several spectral forms, each in a vector of the frame's own, and
 * points the inherited pair, real and imaginary views at those vectors. The views hold raw
 * pointers, so the methods that size or clear a viewed vector also re-point its views, and
 * assignTo does so after copying. A view of length 0 marks a part that is not present, and copying
 * carries that state over.
 */
#include "modules/fftframe.h"

#include <algorithm>

FftFrame::FftFrame(int limit) : DataFrame(limit, 0, true) {
    mTag = kFrameFft;
    mCode = kReprAll;
}

// The base gets only the extended-header flag, which is fixed at creation; assignTo then copies
// the contents.
FftFrame::FftFrame(const FftFrame& other) : DataFrame(static_cast<bool>(other.mHeader.mExtValid)) {
    mTag = kFrameFft;
    FftFrame::assignTo(other);
}

DataFrame* FftFrame::clone() const { return new FftFrame(*this); }

void FftFrame::assignTo(const DataFrame& source) {
    if (&source == this) return;
    DataFrame::assignTo(source);
    const FftFrame* fft = source.mTag == kFrameFft ? static_cast<const FftFrame*>(&source) : nullptr;
    // The tag decides whether the source has these vectors. Any other kind of frame leaves them
    // empty and the energy factor at -1.
    if (fft) {
        mCplx = fft->mCplx;
        mTrend = fft->mTrend;
        mAmpPhase = fft->mAmpPhase;
        mFreass = fft->mFreass;
        mTreass = fft->mTreass;
        mTreassD = fft->mTreassD;
        mEnergyNormFact = fft->mEnergyNormFact;
    } else {
        mCplx.clear();
        mTrend.clear();
        mAmpPhase.clear();
        mFreass.clear();
        mTreass.clear();
        mTreassD.clear();
        mEnergyNormFact = -1.0f;
    }
    // The source's pairs view may lie over a main buffer longer than our spectrum: never let the
    // view reach past the spectrum it points into.
    pointPairsView(std::min(source.mCplxView.size(), mCplx.size()));
    // The copied views must point into this frame's mAmpPhase, so only their presence is taken
    // from the source.
    if (fft && !mAmpPhase.empty()) {
        if (fft->mRealView.size() > 0) {
            setRealView();
        } else {
            resetRealView();
        }
        if (fft->mImagView.size() > 0) {
            setImagView();
        } else {
            resetImagView();
        }
    } else {
        mAmpPhase.clear();
        resetRealView();
        resetImagView();
    }
}

void FftFrame::pointPairsView(int count) {
    repoint_view(mCplxView, mCplx.data(), count, 1, mCplx.orientation(), mCplx.text());
}

void FftFrame::sizeComplex(int fftSize) {
    mCplx.resize(fftSize / 2);
    pointPairsView(mCplx.size());
}

void FftFrame::clearComplex() {
    mCplx.clear();
    pointPairsView(0);
}

void FftFrame::sizeAmpPhase(int fftSize, bool amplitudes, bool phases) {
    // For fftSize 1024 this gives 1026 floats, or 513 pairs for bins 0 to 512.
    mAmpPhase.resize(fftSize + 2);
    if (amplitudes) {
        setRealView();
    } else {
        resetRealView();
    }
    if (phases) {
        setImagView();
    } else {
        resetImagView();
    }
}

void FftFrame::clearAmpPhase() {
    mAmpPhase.clear();
    resetRealView();
    resetImagView();
}

void FftFrame::sizeFreass(int fftSize) { mFreass.resize(fftSize / 2 + 1); }

void FftFrame::sizeTreass(int fftSize) { mTreass.resize(fftSize / 2 + 1); }

void FftFrame::sizeTreassD(int fftSize) { mTreassD.resize(fftSize / 2 + 1); }

void FftFrame::sizeFrequency(int fftSize) {
    mFreq.resize(fftSize / 2 + 1);
    mFreqReady = 1;
}

void FftFrame::setRealView() {
    repoint_view(mRealView, mAmpPhase.data(), mAmpPhase.size(), 2, mAmpPhase.orientation(),
                                           mAmpPhase.text());
}

void FftFrame::resetRealView() {
    repoint_view(mRealView, mAmpPhase.data(), 0, 1, mAmpPhase.orientation(), mAmpPhase.text());
}

void FftFrame::setImagView() {
    const int n = mAmpPhase.size();
    float* data = mAmpPhase.data();
    // The view starts at the second float, so its span is one shorter; below two floats it stays
    // empty.
    repoint_view(mImagView, n < 2 ? data : data + 1, n < 2 ? 0 : n - 1, 2, mAmpPhase.orientation(),
                                           mAmpPhase.text());
}

void FftFrame::resetImagView() {
    repoint_view(mImagView, mAmpPhase.data(), 0, 1, mAmpPhase.orientation(), mAmpPhase.text());
}

void FftFrame::prepareWorkBuffer() {
    if (mFreqReady) return;
    // The size comes from the real view, so that view must be set first.
    mFreq.resize(mRealView.size());
    mFreqReady = 1;
}

void FftFrame::clearWorkBuffer() {
    mFreq.clear();
    mFreqReady = 0;
}

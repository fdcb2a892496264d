// The frame stages of the FFT analysis method. Until the peak, transient, voicing and envelope
// processing exist, each stage passes the frames on unchanged and only moves its position to its
// limit; the classification pass already unwraps peak frequencies.
#include "driver/globals.h"
#include "driver/krverror.h"
#include "modules/analysis/analyse-fft.h"

void Fft::afpClassifySinusoids() {
    if (!needsPeaks()) {
        unwrapQueuedFrames();
        return;
    }
    // The classification of the peaks comes with the peak processing; the frequencies are
    // unwrapped as they are without it, so that the frames are the same with and without peaks.
    const Position end = mFrameQueue.end();
    const bool unwrap = needsFreqUnwrap();
    while (mClassifyIt != end) {
        AnaFrame& frame = **mClassifyIt;
        ++mClassifyIt;
        if (frame.mHeader.mEndOfData) break;
        if (unwrap && !frame.mZeroFrame) frame.unwrapPeakFrequencies(mFftSize);
    }
}

void Fft::unwrapQueuedFrames() {
    const Position end = mFrameQueue.end();
    if (!needsFreqUnwrap()) {
        mClassifyIt = end;
        return;
    }
    for (; mClassifyIt != end; ++mClassifyIt) {
        AnaFrame& frame = **mClassifyIt;
        if (!frame.mZeroFrame && !frame.mHeader.mEndOfData) frame.unwrapPeakFrequencies(mFftSize);
    }
}

void Fft::moveFrameTransDet(Position& needed) {
    mTransMoveScanIt = mTransMoveLimit;
    mTransMoveIt = mTransMoveLimit;
    needed = mTransMoveIt;
}

void Fft::finalizeVUF(Position& needed) {
    mVufIt = mVufLimit;
    needed = mVufIt;
}

void Fft::afpModifyEnv(Position& needed) {
    mEnvScanIt = mVufIt;
    mEnvIt = mVufIt;
    needed = mFrameQueue.end();
}

void Fft::afpProcessPeaks(Position& needed) {
    mPeakIt = mEnvIt;
    needed = mFrameQueue.end();
}

void Fft::adaptSinThresholds(int, float) {}

// Settles the transient marks of all channels together; comes with the transient detection.
void moveSyncFrameTransDet(std::vector<Fft*>&) {
    throw krv::InternalError("moveSyncFrameTransDet", " is not available in this version\n", -1);
}

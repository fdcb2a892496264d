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

void Fft::detectTransientPeaks() { mTransPeakIt = mClassifyIt; }

void Fft::detectTransients(Position& needed, bool /*sync*/) {
    mTransDetIt = mTransPeakIt;
    needed = mFrameQueue.end();
}

void Fft::moveFrameTransDet(Position& needed) {
    mTransMoveScanIt = mTransMoveLimit;
    mTransMoveIt = mTransMoveLimit;
    needed = mTransMoveIt;
}

Fft::Position Fft::syncPhaseFrames() {
    mPhaseSyncIt = mTransMoveIt;
    return mPhaseSyncIt;
}

void Fft::afpSyncAllChannels(Position& phasePosition, Position& settledPosition) {
    const Position end = mFrameQueue.end();
    phasePosition = mPhaseSyncIt;
    if (mPhaseSyncIt != end && mPhaseSyncIt != mFrameQueue.begin() && !(*mPhaseSyncIt)->mHeader.mEndOfData)
        --phasePosition;

    Globals& g = settings();
    if (mChannel != g.mNumChannels - 1) {
        settledPosition = mTransMoveIt;
        return;
    }
    // The last channel settles every channel: without transient detection all positions move
    // together, and the phase stage follows them.
    for (Fft* method : g.mChannelState[input()]) {
        if (!method) continue;
        method->mTransPeakIt = method->mClassifyIt;
        method->mTransDetIt = method->mTransPeakIt;
        method->mTransMoveLimit = method->mTransDetIt;
        method->mTransMoveScanIt = method->mTransMoveLimit;
        method->mTransMoveIt = method->mTransMoveScanIt;
        method->syncPhaseFrames();
        method->mVufLimit = method->mPhaseSyncIt;
    }
    phasePosition = mPhaseSyncIt;
    settledPosition = mTransMoveIt;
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

void Fft::getTDBands() {
    mHistBandCount = 0;
    mHarmBandsOn = false;
}

void Fft::adaptSinThresholds(int, float) {}

// Settles the transient marks of all channels together; comes with the transient detection.
void moveSyncFrameTransDet(std::vector<Fft*>&) {
    throw krv::InternalError("moveSyncFrameTransDet", " is not available in this version\n", -1);
}

// The frame stages of the FFT analysis method. Until the transient and envelope processing
// exist, each stage passes the frames on and only moves its position to its limit; without peaks
// the classification pass only unwraps peak frequencies, and the envelope stage estimates
// envelopes.
#include "driver/globals.h"
#include "driver/krverror.h"
#include "modules/analysis/analyse-fft.h"
#include "modules/analysis/envprocessor.h"

// The classification pass without peaks (with peaks it is in sinpeaks.cpp).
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

// Until the envelope transformation exists, the stage estimates the envelope of every frame that
// carries an envelope input and passes the frames on.
void Fft::afpModifyEnv(Position& needed) {
    const bool keepPhase = mEnvProcessor && mEnvProcessor->mKeepPhase;
    for (; mEnvIt != mVufIt; ++mEnvIt) {
        AnaFrame& frame = **mEnvIt;
        if (frame.mHeader.mEndOfData || frame.mEnv.mCont == 0 || frame.mEnv.mIsLog) continue;
        calcEnvelope(frame, frame.mEnv, frame.mEnvPha);
        frame.mEnv.mIsLog = 1;
        frame.mEnv.mCont = 15;
        if (keepPhase) frame.mEnvPha.mCont = 15;
    }
    mEnvScanIt = mVufIt;
    needed = mFrameQueue.end();
}

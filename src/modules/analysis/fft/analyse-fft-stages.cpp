// The frame stages of the FFT analysis method. Until the transient processing exists, each stage
// passes the frames on and only moves its position to its limit; without peaks the classification
// pass only unwraps peak frequencies.
#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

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


// Gains on the peaks of a frame that is not shifted. So far only the bookkeeping that every
// frame gets: the phase memory for the next frame and the cleared phase offsets.
#include "modules/anaframe.h"
#include "modules/analysis/peakprocessor.h"

void PeakProcessor::scalePeaks(AnaFrame& frame, int /*input*/, bool sinMixDefined, float /*sinGain*/,
                               float /*noiseGain*/, bool /*useResidual*/, double /*limitFreq*/,
                               norvix::Vector<float>& prevPhases, norvix::Vector<float>* phaseOffsets) {
    if (frame.mZeroFrame || frame.mHeader.mEndOfData) return;
    if (!sinMixDefined && !mPreserveTransients) return;
    if (phaseOffsets) *phaseOffsets = 0.0f;
    const norvix::VectorSlice<float>& phase = frame.mImagView;
    prevPhases.resize(phase.size());
    for (int k = 0; k < phase.size(); ++k) prevPhases[k] = phase[k];
}

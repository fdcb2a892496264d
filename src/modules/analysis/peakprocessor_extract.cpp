// The sinusoidal parameters of a frame's peaks, for the resynthesis from sinusoids.
#include "driver/krverror.h"
#include "modules/anaframe.h"
#include "modules/analysis/peakprocessor.h"

// Not reachable yet: the synthesis refuses the sinusoidal-parameter mode.
void PeakProcessor::extractSinusoidalParameters(AnaFrame& /*frame*/, const PeakSLInfo2& /*info*/,
                                                const norvix::Vector<uint8_t>& /*transMask*/, int /*input*/,
                                                int /*windowLength*/) {
    throw krv::InternalError("PeakProcessor::extractSinusoidalParameters::not available\n", -1);
}

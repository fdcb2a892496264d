/*
 * Chooses between spectral transposition and resampling for one frame; only mode 1 needs to read
 * the header.
 */
#include "modules/analysis/peaks/peak_mode.h"

#include <cfloat>

#include "dsp/segment_means.h"
#include "modules/connexion.h"

bool peakModeActive(const FrameHeaderBase& header, int transposeMode) {
    if (transposeMode == 2) return true;
    if (transposeMode != 1) return false;
    const double mean = meanInverseTransposition(header.origTimes, header.transp_factors, header.mSampleRate);
    // The tolerance keeps an untransposed frame in peak mode when its mean rounds to just above 1.
    return mean < 1.0 + FLT_EPSILON;
}

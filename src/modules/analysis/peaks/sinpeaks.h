// Sinusoid/noise classification of spectral peaks: the spread measure of a peak region. The
// classifier, its noise calibration, the raw voiced/unvoiced frequency and the per-frame pass
// are members of Fft (sinpeaks.cpp).
#pragma once

#include "norvix/norvix_dense_vector.h"

// Spread of the energy of a peak region about its centre, in units of the region width: the
// weighted standard deviation of the bin index with weights (10 x / peak)^4. A clean sinusoid
// gives a small value, a flat noise region a large one; 1.0 when rounding makes the variance
// negative, NaN for an empty region.
float peakSpread(const norvix::VectorSlice<float>& region, float peak);

// The bins lo .. hi (inclusive) of a strided view; empty when hi < lo.
norvix::VectorSlice<float> binRange(const norvix::VectorSlice<float>& view, int lo, int hi);

// Peak picking on a sampled spectrum or envelope: strict local maxima, optionally standing above
// both neighbouring valleys by a factor, refined by parabolic interpolation.
#pragma once

#include "norvix/norvix_views.h"

// Scans bins 1 .. n - 3 of amps upward and writes at most nmax peaks in increasing frequency:
// ampsOut[j] the interpolated value, freqs[j] (bin + offset) x binWidth. A threshold below 1 keeps
// only peaks for which threshold x peak exceeds both valleys (a walk reaching an edge passes).
// Returns the number of peaks.
int pickSpectralPeaks(const norvix::VectorSlice<float>& amps, norvix::VectorSlice<float>& ampsOut, float* freqs,
                      float binWidth, float threshold, int nmax);
// The same with the frequencies written into a strided column.
int pickFormantPeaks(const norvix::VectorSlice<float>& amps, norvix::VectorSlice<float>& ampsOut,
                     norvix::VectorSlice<float>& freqs, float binWidth, float threshold, int nmax);

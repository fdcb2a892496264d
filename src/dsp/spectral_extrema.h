// The local maxima of an amplitude spectrum and the minima that bound each maximum's region.
#pragma once

#include <cstdint>

#include "norvix/norvix_dense_vector.h"

// Fills maxima with the bins of the local maxima (a plateau gives its middle bin) and minima
// with the region limits around them: minima[j] lies before maxima[j] and minima[j + 1] after it,
// so that there is one minimum more than maxima. Bins 0 and count - 1 are never scanned for
// counts of 3 or more. Returns the number of minima; a result whose counts do not differ by one
// ends the run (fatal error "analyse-fft:updateMinMax").
int findSpectralExtrema(const norvix::VectorSlice<float>& values, norvix::Vector<int32_t>& minima,
                        norvix::Vector<int32_t>& maxima);
int findSpectralExtrema(const norvix::Vector<float>& values, norvix::Vector<int32_t>& minima,
                        norvix::Vector<int32_t>& maxima);

// The final check of the finder: fatal unless minCount == maxCount + 1.
void checkSpectralExtremaCounts(int maxCount, int minCount);

// Critical bands (a Bark-like scale) over the bins of a spectrum.
#pragma once

#include "norvix/norvix_dense_vector.h"

// Appends one bin range per band to bands, for n bins of width binWidth Hz. The first band is
// always appended (even when it reaches past bin n - 1: users clip); bins above the last edge
// below n belong to no band.
void makeCriticalBands(norvix::Vector<norvix::Range<norvix::INDEX>>& bands, int n, double binWidth);

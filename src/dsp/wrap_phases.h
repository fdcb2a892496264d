// Phase wrapping of whole vectors into the principal range.
#pragma once

#include "norvix/norvix_dense_vector.h"

// y - 2 pi nint(y / 2 pi) for every element, in single precision, halves to even.
void wrapPhases(norvix::Vector<float>& phases);

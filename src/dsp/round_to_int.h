// Float-to-integer conversion of bin indices and sizes: nearest integer in the current rounding
// mode (round to nearest, ties to even, on every thread of a run).
#pragma once

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline int round_to_int(double x) {
#if defined(__SSE2__)
    return _mm_cvtsd_si32(_mm_set_sd(x));  // out-of-range values give INT_MIN, never undefined behaviour
#else
    return int(std::lrint(x));
#endif
}

// Four-lane element kernels: each call reads four floats and writes four (any alignment).
// The __m128 forms are in norvix/norvix_sse.h.
#pragma once

namespace norvix {

// e^x; above 88.72283 (ln of the largest float) +inf; NaN passes through.
void exp4_sse(const float* in, float* out);
// cos x; infinite or NaN inputs give NaN.
void cos4f(const float* in, float* out);
// log2 x; 0 gives -inf, +inf and NaN pass through, negative inputs give NaN.
void fastLog2x4(const float* in, float* out);
// log10 x, the base-2 kernel scaled by log10(2).
void fastLog10x4(const float* in, float* out);

}  // namespace norvix

/*
 * Gives the four-float kernels one pointer interface, computed in a single SSE register where the
 * compiler targets SSE2 and lane by lane elsewhere.
 */
#include "norvix/norvix_kernels.h"

#include "norvix/norvix_sse.h"

namespace norvix {

#if defined(__SSE2__)
// The inner call picks the __m128 overload, so this does not recurse.
void exp4_sse(const float* in, float* out) { _mm_storeu_ps(out, exp4_sse(_mm_loadu_ps(in))); }
void cos4f(const float* in, float* out) { _mm_storeu_ps(out, cos4f(_mm_loadu_ps(in))); }
void fastLog2x4(const float* in, float* out) { _mm_storeu_ps(out, fastLog2x4(_mm_loadu_ps(in))); }
void fastLog10x4(const float* in, float* out) { _mm_storeu_ps(out, fastLog10x4(_mm_loadu_ps(in))); }
#else
// Each lane is stored before the next is read, so out may equal in but must not partly overlap it.
void exp4_sse(const float* in, float* out) {
    for (int k = 0; k < 4; ++k) out[k] = kernel::expScalar(in[k]);
}
void cos4f(const float* in, float* out) {
    for (int k = 0; k < 4; ++k) out[k] = kernel::cosScalar(in[k]);
}
void fastLog2x4(const float* in, float* out) {
    for (int k = 0; k < 4; ++k) out[k] = kernel::log2Scalar(in[k]);
}
void fastLog10x4(const float* in, float* out) {
    for (int k = 0; k < 4; ++k) out[k] = kernel::log2Scalar(in[k]) * kernel::kLog10of2;
}
#endif

}  // namespace norvix

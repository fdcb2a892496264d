#include "dsp/pair_copy.h"

#include "platform/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KRV_PAIR_COPY_AVX2 1
#endif

namespace pair_copy {

// Each value is one rounding at any vector width.
KRV_WIDE_CLONES
int copyPairsScaled(const float* __restrict src, float* __restrict dst, int count, float scale) {
    const int end = count - count % 2;
    for (int k = 0; k < end; k += 2) {
        dst[k] = src[k] * scale;
        dst[k + 1] = src[k + 1];
    }
    return end;
}

#ifdef KRV_PAIR_COPY_AVX2
namespace {

// The compiler's own vector form of the loop above shuffles the pairs apart and back; here each
// block of eight values is multiplied whole and the phases are blended back unchanged.
__attribute__((target("avx2"))) int copyPairsScaledWide(const float* __restrict src, float* __restrict dst,
                                                        int count, float scale) {
    const int end = count - count % 2;
    const __m256 s = _mm256_set1_ps(scale);
    int k = 0;
    for (; k + 16 <= end; k += 16) {
        const __m256 a = _mm256_loadu_ps(src + k);
        const __m256 b = _mm256_loadu_ps(src + k + 8);
        _mm256_storeu_ps(dst + k, _mm256_blend_ps(a, _mm256_mul_ps(a, s), 0x55));
        _mm256_storeu_ps(dst + k + 8, _mm256_blend_ps(b, _mm256_mul_ps(b, s), 0x55));
    }
    return k + copyPairsScaled(src + k, dst + k, end - k, scale);
}

}  // namespace
#endif

int copyPairsScaledAvx2(const float* src, float* dst, int count, float scale) {
#ifdef KRV_PAIR_COPY_AVX2
    if (cpu_features::avx2()) return copyPairsScaledWide(src, dst, count, scale);
#endif
    return copyPairsScaled(src, dst, count, scale);
}

}  // namespace pair_copy

// The eight-lane inner products of the resampler, for processors with AVX2 and FMA. Only these
// functions are compiled for that instruction set, and they are reached only after the
// processor has been asked.
#include "modules/synthesis/resample_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace {

#define KRV_AVX2 __attribute__((target("avx2,fma")))

// Lane masks for a tail of r < 8 taps: eight set words, then eight clear ones, read from 8 - r.
alignas(64) const int kTailMask[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

KRV_AVX2 inline __m256i tail_mask(size_t r) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTailMask + 8 - r));
}

KRV_AVX2 inline float horizontal_sum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

KRV_AVX2 float dot_avx2(const float* k, const float* h, size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(k + i), _mm256_loadu_ps(h + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(k + i + 8), _mm256_loadu_ps(h + i + 8), s1);
        s2 = _mm256_fmadd_ps(_mm256_loadu_ps(k + i + 16), _mm256_loadu_ps(h + i + 16), s2);
        s3 = _mm256_fmadd_ps(_mm256_loadu_ps(k + i + 24), _mm256_loadu_ps(h + i + 24), s3);
    }
    if (i + 16 <= n) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(k + i), _mm256_loadu_ps(h + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(k + i + 8), _mm256_loadu_ps(h + i + 8), s1);
        i += 16;
    }
    if (i + 8 <= n) {
        s2 = _mm256_fmadd_ps(_mm256_loadu_ps(k + i), _mm256_loadu_ps(h + i), s2);
        i += 8;
    }
    if (i < n) {
        // Masked loads touch no memory past the end.
        const __m256i mask = tail_mask(n - i);
        s3 = _mm256_fmadd_ps(_mm256_maskload_ps(k + i, mask), _mm256_maskload_ps(h + i, mask), s3);
    }
    return horizontal_sum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
}

// Both horizontal sums at once: element 0 of the result is the sum of a's lanes, element 1
// that of b's.
KRV_AVX2 inline __m128 horizontal_sums(__m256 a, __m256 b) {
    const __m256 pairs = _mm256_hadd_ps(a, b);  // a01 a23 b01 b23 | a45 a67 b45 b67
    const __m128 halves = _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
    return _mm_hadd_ps(halves, halves);  // A B A B
}

KRV_AVX2 float blend_avx2(const float* before, const float* after, const float* h, size_t n, double weight) {
    // Four chains per product keep the multiply-adds' latency covered.
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 h0 = _mm256_loadu_ps(h + i);
        const __m256 h1 = _mm256_loadu_ps(h + i + 8);
        const __m256 h2 = _mm256_loadu_ps(h + i + 16);
        const __m256 h3 = _mm256_loadu_ps(h + i + 24);
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(before + i), h0, a0);
        b0 = _mm256_fmadd_ps(_mm256_loadu_ps(after + i), h0, b0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(before + i + 8), h1, a1);
        b1 = _mm256_fmadd_ps(_mm256_loadu_ps(after + i + 8), h1, b1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(before + i + 16), h2, a2);
        b2 = _mm256_fmadd_ps(_mm256_loadu_ps(after + i + 16), h2, b2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(before + i + 24), h3, a3);
        b3 = _mm256_fmadd_ps(_mm256_loadu_ps(after + i + 24), h3, b3);
    }
    if (i + 16 <= n) {
        const __m256 h0 = _mm256_loadu_ps(h + i);
        const __m256 h1 = _mm256_loadu_ps(h + i + 8);
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(before + i), h0, a0);
        b0 = _mm256_fmadd_ps(_mm256_loadu_ps(after + i), h0, b0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(before + i + 8), h1, a1);
        b1 = _mm256_fmadd_ps(_mm256_loadu_ps(after + i + 8), h1, b1);
        i += 16;
    }
    if (i + 8 <= n) {
        const __m256 h0 = _mm256_loadu_ps(h + i);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(before + i), h0, a2);
        b2 = _mm256_fmadd_ps(_mm256_loadu_ps(after + i), h0, b2);
        i += 8;
    }
    if (i < n) {
        // Masked loads touch no memory past the end.
        const __m256i mask = tail_mask(n - i);
        const __m256 h0 = _mm256_maskload_ps(h + i, mask);
        a3 = _mm256_fmadd_ps(_mm256_maskload_ps(before + i, mask), h0, a3);
        b3 = _mm256_fmadd_ps(_mm256_maskload_ps(after + i, mask), h0, b3);
    }
    const __m256 a = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    const __m256 b = _mm256_add_ps(_mm256_add_ps(b0, b1), _mm256_add_ps(b2, b3));
    const __m128 sums = horizontal_sums(a, b);
    const double A = _mm_cvtss_f32(sums);
    const double B = _mm_cvtss_f32(_mm_shuffle_ps(sums, sums, 1));
    return static_cast<float>((1.0 - weight) * A + weight * B);
}

const ResampleKernels kAvx2 = {dot_avx2, blend_avx2};

}  // namespace

const ResampleKernels* resample_kernels_avx2() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &kAvx2;
    return nullptr;
}

#else

const ResampleKernels* resample_kernels_avx2() { return nullptr; }

#endif

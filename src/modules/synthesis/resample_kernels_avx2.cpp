// The eight-lane inner products of the resampler, for processors with AVX2 and FMA. Only these
// functions are compiled for that instruction set, and they are reached only after the
// processor has been asked.
#include "modules/synthesis/resample_kernels.h"

#include "platform/cpu_features.h"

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

// Four blends at once. With one chain per product the eight chains cover the multiply-adds'
// latency, and the eight horizontal sums share their shuffles.
KRV_AVX2 void blend4_avx2(const ResampleTask* const* t, size_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    const float* h0 = t[0]->history;
    const float* h1 = t[1]->history;
    const float* h2 = t[2]->history;
    const float* h3 = t[3]->history;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x0 = _mm256_loadu_ps(h0 + i);
        const __m256 x1 = _mm256_loadu_ps(h1 + i);
        const __m256 x2 = _mm256_loadu_ps(h2 + i);
        const __m256 x3 = _mm256_loadu_ps(h3 + i);
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(t[0]->before + i), x0, a0);
        b0 = _mm256_fmadd_ps(_mm256_loadu_ps(t[0]->after + i), x0, b0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(t[1]->before + i), x1, a1);
        b1 = _mm256_fmadd_ps(_mm256_loadu_ps(t[1]->after + i), x1, b1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(t[2]->before + i), x2, a2);
        b2 = _mm256_fmadd_ps(_mm256_loadu_ps(t[2]->after + i), x2, b2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(t[3]->before + i), x3, a3);
        b3 = _mm256_fmadd_ps(_mm256_loadu_ps(t[3]->after + i), x3, b3);
    }
    if (i < n) {
        const __m256i mask = tail_mask(n - i);
        const __m256 x0 = _mm256_maskload_ps(h0 + i, mask);
        const __m256 x1 = _mm256_maskload_ps(h1 + i, mask);
        const __m256 x2 = _mm256_maskload_ps(h2 + i, mask);
        const __m256 x3 = _mm256_maskload_ps(h3 + i, mask);
        a0 = _mm256_fmadd_ps(_mm256_maskload_ps(t[0]->before + i, mask), x0, a0);
        b0 = _mm256_fmadd_ps(_mm256_maskload_ps(t[0]->after + i, mask), x0, b0);
        a1 = _mm256_fmadd_ps(_mm256_maskload_ps(t[1]->before + i, mask), x1, a1);
        b1 = _mm256_fmadd_ps(_mm256_maskload_ps(t[1]->after + i, mask), x1, b1);
        a2 = _mm256_fmadd_ps(_mm256_maskload_ps(t[2]->before + i, mask), x2, a2);
        b2 = _mm256_fmadd_ps(_mm256_maskload_ps(t[2]->after + i, mask), x2, b2);
        a3 = _mm256_fmadd_ps(_mm256_maskload_ps(t[3]->before + i, mask), x3, a3);
        b3 = _mm256_fmadd_ps(_mm256_maskload_ps(t[3]->after + i, mask), x3, b3);
    }
    // Pairwise sums down to one vector: A0 B0 A1 B1 | A2 B2 A3 B3.
    const __m256 q01 = _mm256_hadd_ps(_mm256_hadd_ps(a0, b0), _mm256_hadd_ps(a1, b1));
    const __m256 q23 = _mm256_hadd_ps(_mm256_hadd_ps(a2, b2), _mm256_hadd_ps(a3, b3));
    const __m256 sums = _mm256_add_ps(_mm256_permute2f128_ps(q01, q23, 0x20), _mm256_permute2f128_ps(q01, q23, 0x31));
    alignas(32) float s[8];
    _mm256_store_ps(s, sums);
    for (int j = 0; j < 4; ++j) {
        const double w = t[j]->weight;
        *t[j]->out = static_cast<float>((1.0 - w) * static_cast<double>(s[2 * j]) + w * static_cast<double>(s[2 * j + 1]));
    }
}

// Four plain products at once (samples at whole input positions).
KRV_AVX2 void dot4_avx2(const ResampleTask* const* t, size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(t[0]->before + i), _mm256_loadu_ps(t[0]->history + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(t[1]->before + i), _mm256_loadu_ps(t[1]->history + i), s1);
        s2 = _mm256_fmadd_ps(_mm256_loadu_ps(t[2]->before + i), _mm256_loadu_ps(t[2]->history + i), s2);
        s3 = _mm256_fmadd_ps(_mm256_loadu_ps(t[3]->before + i), _mm256_loadu_ps(t[3]->history + i), s3);
    }
    if (i < n) {
        const __m256i mask = tail_mask(n - i);
        s0 = _mm256_fmadd_ps(_mm256_maskload_ps(t[0]->before + i, mask), _mm256_maskload_ps(t[0]->history + i, mask), s0);
        s1 = _mm256_fmadd_ps(_mm256_maskload_ps(t[1]->before + i, mask), _mm256_maskload_ps(t[1]->history + i, mask), s1);
        s2 = _mm256_fmadd_ps(_mm256_maskload_ps(t[2]->before + i, mask), _mm256_maskload_ps(t[2]->history + i, mask), s2);
        s3 = _mm256_fmadd_ps(_mm256_maskload_ps(t[3]->before + i, mask), _mm256_maskload_ps(t[3]->history + i, mask), s3);
    }
    // S0 S1 S2 S3 in the low half.
    const __m256 q = _mm256_hadd_ps(_mm256_hadd_ps(s0, s1), _mm256_hadd_ps(s2, s3));
    const __m128 sums = _mm_add_ps(_mm256_castps256_ps128(q), _mm256_extractf128_ps(q, 1));
    alignas(16) float s[4];
    _mm_store_ps(s, sums);
    for (int j = 0; j < 4; ++j) *t[j]->out = s[j];
}

// Plain products and blends go to groups of four of their own kind; what is left over when
// the list ends is done one by one.
KRV_AVX2 void run_avx2(const ResampleTask* tasks, size_t count, size_t n) {
    // The groups point into the list: no task is copied.
    const ResampleTask* plain[4];
    const ResampleTask* blends[4];
    size_t plainCount = 0;
    size_t blendCount = 0;
    for (size_t t = 0; t < count; ++t) {
        if (tasks[t].after) {
            blends[blendCount++] = tasks + t;
            if (blendCount == 4) {
                blend4_avx2(blends, n);
                blendCount = 0;
            }
        } else {
            plain[plainCount++] = tasks + t;
            if (plainCount == 4) {
                dot4_avx2(plain, n);
                plainCount = 0;
            }
        }
    }
    for (size_t j = 0; j < blendCount; ++j) {
        const ResampleTask& task = *blends[j];
        *task.out = blend_avx2(task.before, task.after, task.history, n, task.weight);
    }
    for (size_t j = 0; j < plainCount; ++j) *plain[j]->out = dot_avx2(plain[j]->before, plain[j]->history, n);
}

const ResampleKernels kAvx2 = {dot_avx2, blend_avx2, run_avx2};

}  // namespace

const ResampleKernels* resample_kernels_avx2() {
    static const bool fma = __builtin_cpu_supports("fma");
    return cpu_features::avx2() && fma ? &kAvx2 : nullptr;
}

#else

const ResampleKernels* resample_kernels_avx2() { return nullptr; }

#endif

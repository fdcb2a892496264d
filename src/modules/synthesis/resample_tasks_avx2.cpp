// The resampler's tasks four at a time, for processors with AVX2. Only this function is compiled
// for that instruction set, and it is reached only after the processor has been asked. Its
// arithmetic is that of the one-sample form, lane by lane, so its tasks are the same bits.
#include "modules/synthesis/resample_tasks.h"

#include "platform/cpu_features.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace {

#define KRV_AVX2 __attribute__((target("avx2")))

KRV_AVX2 void store(char* at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v); }

KRV_AVX2 void tasks_avx2(const ResamplePhases& phases, const float* history, const double* x, size_t count,
                         float* out, ResampleTask* tasks) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d exact = _mm256_set1_pd(resample_detail::kExactPhase);
    const __m256d P = _mm256_set1_pd(static_cast<double>(phases.P));
    const __m128i lastPhase = _mm_set1_epi32(phases.P - 2);  // a phase above it wraps
    const __m256i row = _mm256_set1_epi64x(static_cast<int64_t>(phases.taps * sizeof(float)));
    const __m256i kernel = _mm256_set1_epi64x(reinterpret_cast<int64_t>(phases.kernel));
    const __m256i wrapped = _mm256_set1_epi64x(reinterpret_cast<int64_t>(phases.kernel + 1));
    const __m256i base = _mm256_set1_epi64x(reinterpret_cast<int64_t>(history));
    const __m256i nextSample = _mm256_set1_epi64x(sizeof(float));
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        // One load per position: the positions were just stored one by one, and a wide load over
        // several such stores would wait for them to reach the cache.
        const __m256d pos = _mm256_set_pd(x[i + 3], x[i + 2], x[i + 1], x[i]);
        // max gives 0 for positions at or below 0 (and NaN), as the one-sample form.
        const __m128i whole = _mm256_cvttpd_epi32(_mm256_max_pd(pos, zero));
        const __m256d fraction = _mm256_sub_pd(pos, _mm256_cvtepi32_pd(whole));
        const __m256i plain = _mm256_castpd_si256(_mm256_cmp_pd(fraction, exact, _CMP_LT_OQ));
        const __m256d phi = _mm256_andnot_pd(_mm256_cmp_pd(fraction, one, _CMP_GE_OQ),
                                             _mm256_mul_pd(P, _mm256_sub_pd(one, fraction)));
        const __m128i phase = _mm256_cvttpd_epi32(phi);
        const __m256d weight = _mm256_sub_pd(phi, _mm256_cvtepi32_pd(phase));
        // Whole positions and phases are not negative where they are used: zero-extended.
        __m256i h = _mm256_add_epi64(base, _mm256_slli_epi64(_mm256_cvtepu32_epi64(whole), 2));
        h = _mm256_add_epi64(h, _mm256_andnot_si256(plain, nextSample));
        __m256i before = _mm256_add_epi64(kernel, _mm256_mul_epu32(_mm256_cvtepu32_epi64(phase), row));
        const __m256i wrap = _mm256_cvtepi32_epi64(_mm_cmpgt_epi32(phase, lastPhase));
        __m256i after = _mm256_blendv_epi8(_mm256_add_epi64(before, row), wrapped, wrap);
        before = _mm256_blendv_epi8(before, kernel, plain);
        after = _mm256_andnot_si256(plain, after);
        const __m256i w = _mm256_andnot_si256(plain, _mm256_castpd_si256(weight));
        // Lanes 0 and 2 of the low unpacks, 1 and 3 of the high ones.
        const __m256i ba02 = _mm256_unpacklo_epi64(before, after);
        const __m256i ba13 = _mm256_unpackhi_epi64(before, after);
        const __m256i hw02 = _mm256_unpacklo_epi64(h, w);
        const __m256i hw13 = _mm256_unpackhi_epi64(h, w);
        char* t = reinterpret_cast<char*>(tasks + i);
        constexpr size_t kBefore = offsetof(ResampleTask, before);
        constexpr size_t kHistory = offsetof(ResampleTask, history);
        constexpr size_t kTask = sizeof(ResampleTask);
        store(t + kBefore, _mm256_castsi256_si128(ba02));
        store(t + kHistory, _mm256_castsi256_si128(hw02));
        store(t + kTask + kBefore, _mm256_castsi256_si128(ba13));
        store(t + kTask + kHistory, _mm256_castsi256_si128(hw13));
        store(t + 2 * kTask + kBefore, _mm256_extracti128_si256(ba02, 1));
        store(t + 2 * kTask + kHistory, _mm256_extracti128_si256(hw02, 1));
        store(t + 3 * kTask + kBefore, _mm256_extracti128_si256(ba13, 1));
        store(t + 3 * kTask + kHistory, _mm256_extracti128_si256(hw13, 1));
        for (size_t j = 0; j < 4; ++j) tasks[i + j].out = out + i + j;
    }
    for (; i < count; ++i) tasks[i] = resample_task(phases, history, x[i], out + i);
}

}  // namespace

ResampleTaskForm resample_tasks_avx2() { return cpu_features::avx2() ? tasks_avx2 : nullptr; }

#else

ResampleTaskForm resample_tasks_avx2() { return nullptr; }

#endif

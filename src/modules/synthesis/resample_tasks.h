// From read positions to the resampler's tasks: the history sample before each position and
// the two kernel phases that bracket its fraction. The vector form does the same double
// arithmetic as the one-sample form (truncations, differences and the product by P round alike
// in both), so both give the same tasks bit for bit.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "modules/synthesis/resample_kernels.h"

// The kernel table of one rate: P phases of `taps` taps each.
struct ResamplePhases {
    const float* kernel;
    size_t taps;
    int P;
};

namespace resample_detail {

// A fraction this close to 0 takes the phase at the whole position: one product, not two.
constexpr double kExactPhase = 2.220446049250313e-16;

inline ResampleTask blend_task(const ResamplePhases& phases, const float* h, double phi, int q, float* out) {
    const float* before = phases.kernel + static_cast<size_t>(q) * phases.taps;
    // Phase q + 1 wraps to phase 0, one tap further on.
    const float* after = q >= phases.P - 1 ? phases.kernel + 1 : before + phases.taps;
    return {before, after, h + 1, phi - q, out};
}

}  // namespace resample_detail

// The task of one output sample at read position x (input samples past history[0]), its
// result going to *out. A position at or below 0 reads from history[0] on.
inline ResampleTask resample_task(const ResamplePhases& phases, const float* history, double x, float* out) {
    using namespace resample_detail;
    const long p = x > 0.0 ? static_cast<long>(x) : 0;
    const double fraction = x - static_cast<double>(p);
    const float* h = history + p;
    if (fraction < kExactPhase) return {phases.kernel, nullptr, h, 0.0, out};
    // phi lies in [0, P], so truncation is the floor.
    const double phi = fraction >= 1.0 ? 0.0 : phases.P * (1.0 - fraction);
    return blend_task(phases, h, phi, static_cast<int>(phi), out);
}

// The tasks of samples at positions x[i], results to out[i]: the tasks resample_task gives, two
// samples at a time. Every position must lie below 2^31 (the history's length). Made once for a
// kernel and a history, so that a run loop keeps the constants out of its loop.
class ResampleTaskMaker {
public:
    ResampleTaskMaker(const ResamplePhases& phases, const float* history)
        : mPhases(phases),
          mHistory(history),
          mP(_mm_set1_pd(static_cast<double>(phases.P))),
          mLastPhase(_mm_set1_epi32(phases.P - 2)),
          mRow(_mm_set1_epi64x(static_cast<int64_t>(phases.taps * sizeof(float)))),
          mKernel(_mm_set1_epi64x(reinterpret_cast<int64_t>(phases.kernel))),
          mWrapped(_mm_set1_epi64x(reinterpret_cast<int64_t>(phases.kernel + 1))),
          mBase(_mm_set1_epi64x(reinterpret_cast<int64_t>(history))) {}

    void make(const double* x, size_t count, float* out, ResampleTask* tasks) const {
        static_assert(offsetof(ResampleTask, after) == offsetof(ResampleTask, before) + 8 &&
                          offsetof(ResampleTask, weight) == offsetof(ResampleTask, history) + 8,
                      "each pair of task fields is stored at once");
        const __m128d zero = _mm_setzero_pd();
        const __m128d one = _mm_set1_pd(1.0);
        const __m128i zeros = _mm_setzero_si128();
        const __m128i nextSample = _mm_set1_epi64x(sizeof(float));
        __m128i target = _mm_set_epi64x(reinterpret_cast<int64_t>(out + 1), reinterpret_cast<int64_t>(out));
        size_t i = 0;
        for (; i + 2 <= count; i += 2) {
            // One load per position: a wide load over two fresh stores would wait for them.
            const __m128d pos = _mm_set_pd(x[i + 1], x[i]);
            // max gives 0 for positions at or below 0 (and NaN), as the one-sample form.
            const __m128i whole = _mm_cvttpd_epi32(_mm_max_pd(pos, zero));
            const __m128d fraction = _mm_sub_pd(pos, _mm_cvtepi32_pd(whole));
            const __m128i plain =
                _mm_castpd_si128(_mm_cmplt_pd(fraction, _mm_set1_pd(resample_detail::kExactPhase)));
            const __m128d phi = _mm_andnot_pd(_mm_cmpge_pd(fraction, one), _mm_mul_pd(mP, _mm_sub_pd(one, fraction)));
            const __m128i phase = _mm_cvttpd_epi32(phi);
            const __m128d weight = _mm_sub_pd(phi, _mm_cvtepi32_pd(phase));
            // Whole positions and phases are not negative where they are used: zero-extended.
            __m128i h = _mm_add_epi64(mBase, _mm_slli_epi64(_mm_unpacklo_epi32(whole, zeros), 2));
            h = _mm_add_epi64(h, _mm_andnot_si128(plain, nextSample));
            __m128i before = _mm_add_epi64(mKernel, _mm_mul_epu32(_mm_unpacklo_epi32(phase, zeros), mRow));
            const __m128i wrap32 = _mm_cmpgt_epi32(phase, mLastPhase);
            const __m128i wrap = _mm_unpacklo_epi32(wrap32, wrap32);
            __m128i after =
                _mm_or_si128(_mm_and_si128(wrap, mWrapped), _mm_andnot_si128(wrap, _mm_add_epi64(before, mRow)));
            before = _mm_or_si128(_mm_and_si128(plain, mKernel), _mm_andnot_si128(plain, before));
            after = _mm_andnot_si128(plain, after);
            const __m128i w = _mm_andnot_si128(plain, _mm_castpd_si128(weight));
            char* t0 = reinterpret_cast<char*>(tasks + i);
            char* t1 = reinterpret_cast<char*>(tasks + i + 1);
            store(t0 + offsetof(ResampleTask, before), _mm_unpacklo_epi64(before, after));
            store(t1 + offsetof(ResampleTask, before), _mm_unpackhi_epi64(before, after));
            store(t0 + offsetof(ResampleTask, history), _mm_unpacklo_epi64(h, w));
            store(t1 + offsetof(ResampleTask, history), _mm_unpackhi_epi64(h, w));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(t0 + offsetof(ResampleTask, out)), target);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(t1 + offsetof(ResampleTask, out)),
                             _mm_unpackhi_epi64(target, target));
            target = _mm_add_epi64(target, _mm_set1_epi64x(2 * sizeof(float)));
        }
        if (i < count) tasks[i] = resample_task(mPhases, mHistory, x[i], out + i);
    }

private:
    static void store(char* at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v); }

    ResamplePhases mPhases;
    const float* mHistory;
    __m128d mP;
    __m128i mLastPhase, mRow, mKernel, mWrapped, mBase;
};

// The tasks of count samples at positions x[i] (each below 2^31), results to out[i].
using ResampleTaskForm = void (*)(const ResamplePhases& phases, const float* history, const double* x, size_t count,
                                  float* out, ResampleTask* tasks);
// The same tasks as ResampleTaskMaker, four at a time with AVX2; nullptr when the processor lacks
// it or the eight-lane kernels are not allowed (cpu_features).
ResampleTaskForm resample_tasks_avx2();

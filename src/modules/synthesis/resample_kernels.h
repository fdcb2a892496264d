// Inner products of the resampler. An output sample is the blend of two neighbouring phases of
// the tabulated kernel, each applied to the same run of history samples, so both products are
// taken in one pass over the history.
#pragma once

#include <cstddef>

// One output sample: the blend of phases `before` and `after` over `history`, or, when `after`
// is null, the plain product of `before` and `history`; the result goes to *out.
struct ResampleTask {
    const float* before;
    const float* after;
    const float* history;
    double weight;
    float* out;
};

struct ResampleKernels {
    // Sum of k[i] h[i] for i < n.
    float (*dot)(const float* k, const float* h, size_t n);
    // (1 - weight) dot(before, h) + weight dot(after, h), the blend in double precision.
    float (*blend)(const float* before, const float* after, const float* h, size_t n, double weight);
    // Every task over n taps; the tasks write to distinct places. A form may work on several
    // tasks at once, in any order; each result is the one dot or blend gives, up to rounding.
    void (*run)(const ResampleTask* tasks, size_t count, size_t n);
};

// Four-lane form that every x86_64 processor runs; its sums keep the order of the resampler's
// first form (8-tap blocks in two four-lane partial sums, then the rest one by one).
const ResampleKernels& resample_kernels_portable();
// Eight-lane form with fused multiply-add, or nullptr when the processor lacks AVX2 or FMA or
// the eight-lane kernels are not allowed (cpu_features).
// Its sums are taken in another order: results differ from the portable form by rounding.
const ResampleKernels* resample_kernels_avx2();
// The fastest form this processor runs.
const ResampleKernels& resample_kernels_best();

// The portable inner products of the resampler and the choice of form.
#include "modules/synthesis/resample_kernels.h"

#include <cstring>

namespace {

typedef float Lanes __attribute__((vector_size(16)));

Lanes load(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

float reduce(Lanes sum0, Lanes sum1) {
    sum0 += sum1;
    return (sum0[0] + sum0[1]) + (sum0[2] + sum0[3]);
}

float dot_portable(const float* k, const float* h, size_t n) {
    Lanes sum0 = {0, 0, 0, 0};
    Lanes sum1 = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        sum0 += load(k + i) * load(h + i);
        sum1 += load(k + i + 4) * load(h + i + 4);
    }
    float sum = reduce(sum0, sum1);
    for (; i < n; ++i) sum += k[i] * h[i];
    return sum;
}

// Both products in one loop: each history block is loaded once, and the four partial sums are
// independent chains, so the additions overlap. Every sum is the one dot_portable takes.
float blend_portable(const float* before, const float* after, const float* h, size_t n, double weight) {
    Lanes a0 = {0, 0, 0, 0};
    Lanes a1 = {0, 0, 0, 0};
    Lanes b0 = {0, 0, 0, 0};
    Lanes b1 = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const Lanes h0 = load(h + i);
        const Lanes h1 = load(h + i + 4);
        a0 += load(before + i) * h0;
        a1 += load(before + i + 4) * h1;
        b0 += load(after + i) * h0;
        b1 += load(after + i + 4) * h1;
    }
    float A = reduce(a0, a1);
    float B = reduce(b0, b1);
    for (; i < n; ++i) {
        A += before[i] * h[i];
        B += after[i] * h[i];
    }
    return static_cast<float>((1.0 - weight) * A + weight * B);
}

void run_portable(const ResampleTask* tasks, size_t count, size_t n) {
    for (size_t t = 0; t < count; ++t) {
        const ResampleTask& task = tasks[t];
        *task.out = task.after ? blend_portable(task.before, task.after, task.history, n, task.weight)
                               : dot_portable(task.before, task.history, n);
    }
}

const ResampleKernels kPortable = {dot_portable, blend_portable, run_portable};

}  // namespace

const ResampleKernels& resample_kernels_portable() { return kPortable; }

const ResampleKernels& resample_kernels_best() {
    const ResampleKernels* avx2 = resample_kernels_avx2();
    return avx2 ? *avx2 : kPortable;
}

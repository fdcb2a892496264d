// Run-time choice of the wider vector kernels: they run only where the processor has the
// instructions, and give the same bits as the four-lane forms they stand in for.
#pragma once

namespace cpu_features {

// Whether the eight-lane (AVX2) kernels may run: the processor has AVX2 and they are allowed.
bool avx2();

namespace testing {
// Allows or forbids the AVX2 kernels (they still need the processor's support), so that a test can
// compare them with the four-lane forms.
void allowAvx2(bool allowed);
}  // namespace testing

}  // namespace cpu_features

// Element-wise loops whose every value is one rounding at any vector width may be compiled for AVX2
// and for the baseline, the loader picking one. Not under ThreadSanitizer, whose run time is not
// ready yet when the loader runs the picker.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KRV_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KRV_WIDE_CLONES
#endif

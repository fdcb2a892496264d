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

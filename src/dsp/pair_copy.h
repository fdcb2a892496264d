// Copies of amplitude/phase pairs with the amplitudes scaled: the transfer of a spectrum from the
// FFT frame into the analysis frame.
#pragma once

namespace pair_copy {

// dst[k] = scale x src[k] for even k, src[k] for odd k, over the whole pairs among the first count
// values; returns the number of values written. src and dst do not overlap.
int copyPairsScaled(const float* src, float* dst, int count, float scale);

// The same values from eight-lane products and blends; runs only where cpu_features::avx2() says
// so, else it runs copyPairsScaled.
int copyPairsScaledAvx2(const float* src, float* dst, int count, float scale);

}  // namespace pair_copy

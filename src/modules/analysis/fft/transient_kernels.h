// The per-frame loops of the transient screening and band test on raw arrays: the time moments
// of every peak region, the weighted sums of history columns and the Wilson bounds of every
// history band. The eight-lane forms give the scalar forms' results bit for bit: every value
// goes through the same operations in the same order, only several at once.
#pragma once

#include <cstdint>

namespace transient_kernels {

// For region i, over the bins first[i] .. end[i] - 1 whose power lies above FLT_EPSILON (none
// when end[i] <= first[i]): mean[i] = sum of moment1 / sum of power, and spread[i] = sum of
// moment2 / power over the sum of power, less the squared mean; both 0 without power. Sums in
// double, bin by bin upwards. (Regions are a few bins wide: eight-lane forms of this loop came
// out slower.)
void regionMeanSpread(const float* power, const float* moment1, const float* moment2, const int32_t* first,
                      const int32_t* end, int regions, float* mean, float* spread);

// sum[b] += w * column[b] for b < n.
void addWeighted(float* sum, const float* column, float w, int n);

// The Wilson bounds of every band at the squared confidence q: norms from the capacities and the
// window weights, the upper bound of the past share and the lower bound of the look-ahead share.
// The bands whose lower look-ahead bound lies above the upper past bound go, ascending, to
// significant (room for n); returns their number.
struct BandBounds {
    const float* capacity;
    const float* futSum;
    const float* pastSum;
    float futWeight, pastWeight, q;
    float* futNorm;
    float* pastNorm;
    float* pastUpper;
    float* futLower;
};
int significantBandsScalar(const BandBounds& s, int n, int* significant);
int significantBandsAvx2(const BandBounds& s, int n, int* significant);

// Whether the AVX2 forms can run here (the processor's support, platform/cpu_features).
bool wideFormsAvailable();

}  // namespace transient_kernels

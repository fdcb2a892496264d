/*
 * Reduces spectral data to the figures of a transient test: a mean and spread for each peak
 * region, weighted sums of columns, and the bands whose look-ahead share clearly exceeds their
 * past share. Nothing is kept between calls; results go into arrays the caller provides. The
 * eight-lane band test works in blocks of eight and hands the remaining bands to the scalar form,
 * which also does the whole job where the AVX2 code is not built.
 */
#include "modules/analysis/fft/transient_kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "platform/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KRV_HAVE_AVX2_KERNELS 1
// Allows AVX2 instructions in the marked functions alone. Ask wideFormsAvailable() before calling
// one: a processor without AVX2 faults on these instructions.
#define KRV_AVX2 __attribute__((target("avx2")))
#endif

namespace transient_kernels {

namespace {

// The Wilson bounds as the band test writes them: float arithmetic, in this order.
inline float upperBound(float count, float norm, float q) {
    // With count 2, norm 4 and q 1 the root is sqrt(1 + 8 * 0.5) = 2.236, so the upper bound is
    // 7.236 / 10 = 0.724 and the lower one 2.764 / 10 = 0.276.
    const float root = std::sqrt(q * q + 4.0f * q * count * (1.0f - count / norm));
    return (2.0f * count + q + root) / (2.0f * (q + norm));
}

inline float lowerBound(float count, float norm, float q) {
    const float root = std::sqrt(q * q + 4.0f * q * count * (1.0f - count / norm));
    return (2.0f * count + q - root) / (2.0f * (q + norm));
}

}  // namespace

void regionMeanSpread(const float* power, const float* moment1, const float* moment2, const int32_t* first,
                            const int32_t* end, int regions, float* mean, float* spread) {
    for (int i = 0; i < regions; ++i) {
        double P = 0.0, T = 0.0, Q = 0.0;
        for (int k = first[i]; k < end[i]; ++k) {
            const float p = power[k];
            // The negated test also drops a NaN power, and it keeps zero out of the division by p
            // below.
            if (!(p > FLT_EPSILON)) continue;
            P += p;
            T += moment1[k];
            Q += double(moment2[k]) / p;
        }
        // The exact comparison works because each accepted bin adds more than FLT_EPSILON, so P is
        // 0 only when no bin was accepted.
        if (P == 0.0) {
            mean[i] = 0.0f;
            spread[i] = 0.0f;
            continue;
        }
        // m stays in double until the spread is formed, since rounding it first would disturb the
        // difference. Powers 1, 1 with moment1 0, 2 and moment2 0, 4 give m = 1 and spread 4 / 2 -
        // 1 = 1.
        const double m = T / P;
        spread[i] = static_cast<float>(Q / P - m * m);
        mean[i] = static_cast<float>(m);
    }
}

// __restrict promises that sum and column do not overlap; overlapping arrays make the result
// undefined.
KRV_WIDE_CLONES void addWeighted(float* __restrict sum, const float* __restrict column, float w, int n) {
    for (int b = 0; b < n; ++b) sum[b] += w * column[b];
}

int significantBandsScalar(const BandBounds& s, int n, int* significant) {
    int count = 0;
    for (int b = 0; b < n; ++b) {
        s.futNorm[b] = s.futWeight * s.capacity[b];
        s.pastNorm[b] = s.pastWeight * s.capacity[b];
        s.pastUpper[b] = upperBound(s.pastSum[b], s.pastNorm[b], s.q);
        s.futLower[b] = lowerBound(s.futSum[b], s.futNorm[b], s.q);
        // A band with no capacity and no counts has NaN bounds (0 / 0); the comparison is then
        // false and the band is not listed.
        if (s.futLower[b] > s.pastUpper[b]) significant[count++] = b;
    }
    return count;
}

#ifdef KRV_HAVE_AVX2_KERNELS

// The square root of the Wilson bounds, q * q + 4 q count (1 - count / norm).
KRV_AVX2 inline __m256 wilsonRoot(__m256 count, __m256 norm, __m256 qq, __m256 q4, __m256 one) {
    // Same grouping as the scalar bounds, (4q * count) * share, because another order could round
    // differently.
    const __m256 share = _mm256_sub_ps(one, _mm256_div_ps(count, norm));
    return _mm256_sqrt_ps(_mm256_add_ps(qq, _mm256_mul_ps(_mm256_mul_ps(q4, count), share)));
}

KRV_AVX2 int significantBandsAvx2(const BandBounds& s, int n, int* significant) {
    const __m256 q = _mm256_set1_ps(s.q);
    const __m256 qq = _mm256_set1_ps(s.q * s.q);
    const __m256 q4 = _mm256_set1_ps(4.0f * s.q);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 futWeight = _mm256_set1_ps(s.futWeight);
    const __m256 pastWeight = _mm256_set1_ps(s.pastWeight);
    int count = 0;
    int b = 0;
    for (; b + 8 <= n; b += 8) {
        const __m256 capacity = _mm256_loadu_ps(s.capacity + b);
        const __m256 futNorm = _mm256_mul_ps(futWeight, capacity);
        const __m256 pastNorm = _mm256_mul_ps(pastWeight, capacity);
        const __m256 past = _mm256_loadu_ps(s.pastSum + b);
        const __m256 fut = _mm256_loadu_ps(s.futSum + b);
        const __m256 upper = _mm256_div_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(two, past), q), wilsonRoot(past, pastNorm, qq, q4, one)),
                                           _mm256_mul_ps(two, _mm256_add_ps(q, pastNorm)));
        const __m256 lower = _mm256_div_ps(_mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(two, fut), q), wilsonRoot(fut, futNorm, qq, q4, one)),
                                           _mm256_mul_ps(two, _mm256_add_ps(q, futNorm)));
        _mm256_storeu_ps(s.futNorm + b, futNorm);
        _mm256_storeu_ps(s.pastNorm + b, pastNorm);
        _mm256_storeu_ps(s.pastUpper + b, upper);
        _mm256_storeu_ps(s.futLower + b, lower);
        // The ordered comparison gives no bit for NaN, like the scalar test. Bits 2 and 5 in the
        // block at b = 8 yield bands 10 and 13, lowest first, so the list stays ascending.
        unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(lower, upper, _CMP_GT_OQ)));
        while (bits) {
            significant[count++] = b + __builtin_ctz(bits);
            bits &= bits - 1;
        }
    }
    // The scalar form counts from the shifted pointers, so its indices need b added: with n = 19
    // the tail starts at 16 and its index 2 becomes band 18.
    if (b < n) {
        BandBounds rest = s;
        rest.capacity += b;
        rest.futSum += b;
        rest.pastSum += b;
        rest.futNorm += b;
        rest.pastNorm += b;
        rest.pastUpper += b;
        rest.futLower += b;
        const int tail = significantBandsScalar(rest, n - b, significant + count);
        for (int k = 0; k < tail; ++k) significant[count + k] += b;
        count += tail;
    }
    return count;
}

bool wideFormsAvailable() { return cpu_features::avx2(); }

#else

int significantBandsAvx2(const BandBounds& s, int n, int* significant) { return significantBandsScalar(s, n, significant); }
bool wideFormsAvailable() { return false; }

#endif

}  // namespace transient_kernels

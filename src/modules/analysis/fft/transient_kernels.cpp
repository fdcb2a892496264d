#include "modules/analysis/fft/transient_kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "platform/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KRV_HAVE_AVX2_KERNELS 1
#define KRV_AVX2 __attribute__((target("avx2")))
#endif

namespace transient_kernels {

namespace {

// The Wilson bounds as the band test writes them: float arithmetic, in this order.
inline float upperBound(float count, float norm, float q) {
    const float root = std::sqrt(q * q + 4.0f * q * count * (1.0f - count / norm));
    return (2.0f * count + q + root) / (2.0f * (q + norm));
}

inline float lowerBound(float count, float norm, float q) {
    const float root = std::sqrt(q * q + 4.0f * q * count * (1.0f - count / norm));
    return (2.0f * count + q - root) / (2.0f * (q + norm));
}

}  // namespace

void regionMeanSpreadScalar(const float* power, const float* moment1, const float* moment2, const int32_t* first,
                            const int32_t* end, int regions, float* mean, float* spread) {
    for (int i = 0; i < regions; ++i) {
        double P = 0.0, T = 0.0, Q = 0.0;
        for (int k = first[i]; k < end[i]; ++k) {
            const float p = power[k];
            if (!(p > FLT_EPSILON)) continue;
            P += p;
            T += moment1[k];
            Q += double(moment2[k]) / p;
        }
        if (P == 0.0) {
            mean[i] = 0.0f;
            spread[i] = 0.0f;
            continue;
        }
        const double m = T / P;
        spread[i] = static_cast<float>(Q / P - m * m);
        mean[i] = static_cast<float>(m);
    }
}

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
        if (s.futLower[b] > s.pastUpper[b]) significant[count++] = b;
    }
    return count;
}

#ifdef KRV_HAVE_AVX2_KERNELS

// Eight regions at a time, one region per lane: every lane adds its own bins in order, so the
// sums are those of the scalar loop. The lanes wait for the longest region of the eight.
KRV_AVX2 void regionMeanSpreadAvx2(const float* power, const float* moment1, const float* moment2,
                                   const int32_t* first, const int32_t* end, int regions, float* mean,
                                   float* spread) {
    const __m256 epsilon = _mm256_set1_ps(FLT_EPSILON);
    const __m256d zero = _mm256_setzero_pd();
    int i = 0;
    for (; i + 8 <= regions; i += 8) {
        const __m256i start = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + i));
        const __m256i stop = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end + i));
        const __m256i length = _mm256_max_epi32(_mm256_sub_epi32(stop, start), _mm256_setzero_si256());
        __m128i wide = _mm_max_epi32(_mm256_castsi256_si128(length), _mm256_extracti128_si256(length, 1));
        wide = _mm_max_epi32(wide, _mm_shuffle_epi32(wide, _MM_SHUFFLE(1, 0, 3, 2)));
        wide = _mm_max_epi32(wide, _mm_shuffle_epi32(wide, _MM_SHUFFLE(2, 3, 0, 1)));
        const int longest = _mm_cvtsi128_si32(wide);
        __m256d P0 = zero, P1 = zero, T0 = zero, T1 = zero, Q0 = zero, Q1 = zero;
        for (int j = 0; j < longest; ++j) {
            const __m256i jv = _mm256_set1_epi32(j);
            const __m256i index = _mm256_add_epi32(start, jv);
            const __m256 active = _mm256_castsi256_ps(_mm256_cmpgt_epi32(length, jv));
            const __m256 p = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), power, index, active, 4);
            const __m256 use = _mm256_cmp_ps(p, epsilon, _CMP_GT_OQ);  // inactive lanes hold 0
            const __m256 m1 = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), moment1, index, use, 4);
            const __m256 m2 = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), moment2, index, use, 4);
            const __m256i useBits = _mm256_castps_si256(use);
            const __m256d use0 = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(useBits)));
            const __m256d use1 = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(useBits, 1)));
            const __m256d p0 = _mm256_cvtps_pd(_mm256_castps256_ps128(p));
            const __m256d p1 = _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1));
            P0 = _mm256_blendv_pd(P0, _mm256_add_pd(P0, p0), use0);
            P1 = _mm256_blendv_pd(P1, _mm256_add_pd(P1, p1), use1);
            T0 = _mm256_blendv_pd(T0, _mm256_add_pd(T0, _mm256_cvtps_pd(_mm256_castps256_ps128(m1))), use0);
            T1 = _mm256_blendv_pd(T1, _mm256_add_pd(T1, _mm256_cvtps_pd(_mm256_extractf128_ps(m1, 1))), use1);
            const __m256d q0 = _mm256_div_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(m2)), p0);
            const __m256d q1 = _mm256_div_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(m2, 1)), p1);
            Q0 = _mm256_blendv_pd(Q0, _mm256_add_pd(Q0, q0), use0);
            Q1 = _mm256_blendv_pd(Q1, _mm256_add_pd(Q1, q1), use1);
        }
        const __m256d m0 = _mm256_div_pd(T0, P0);
        const __m256d m1 = _mm256_div_pd(T1, P1);
        const __m256d s0 = _mm256_sub_pd(_mm256_div_pd(Q0, P0), _mm256_mul_pd(m0, m0));
        const __m256d s1 = _mm256_sub_pd(_mm256_div_pd(Q1, P1), _mm256_mul_pd(m1, m1));
        const __m256d none0 = _mm256_cmp_pd(P0, zero, _CMP_EQ_OQ);
        const __m256d none1 = _mm256_cmp_pd(P1, zero, _CMP_EQ_OQ);
        const __m256 meanOut = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_blendv_pd(m1, zero, none1)),
                                               _mm256_cvtpd_ps(_mm256_blendv_pd(m0, zero, none0)));
        const __m256 spreadOut = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_blendv_pd(s1, zero, none1)),
                                                 _mm256_cvtpd_ps(_mm256_blendv_pd(s0, zero, none0)));
        _mm256_storeu_ps(mean + i, meanOut);
        _mm256_storeu_ps(spread + i, spreadOut);
    }
    regionMeanSpreadScalar(power, moment1, moment2, first + i, end + i, regions - i, mean + i, spread + i);
}

// The square root of the Wilson bounds, q * q + 4 q count (1 - count / norm).
KRV_AVX2 inline __m256 wilsonRoot(__m256 count, __m256 norm, __m256 qq, __m256 q4, __m256 one) {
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
        unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(lower, upper, _CMP_GT_OQ)));
        while (bits) {
            significant[count++] = b + __builtin_ctz(bits);
            bits &= bits - 1;
        }
    }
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

void regionMeanSpreadAvx2(const float* power, const float* moment1, const float* moment2, const int32_t* first,
                          const int32_t* end, int regions, float* mean, float* spread) {
    regionMeanSpreadScalar(power, moment1, moment2, first, end, regions, mean, spread);
}
int significantBandsAvx2(const BandBounds& s, int n, int* significant) { return significantBandsScalar(s, n, significant); }
bool wideFormsAvailable() { return false; }

#endif

}  // namespace transient_kernels

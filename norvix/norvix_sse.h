// Four-lane float kernels on SSE2 registers, with a scalar form of the same arithmetic for
// machines without SSE2. Results agree with the library functions within a few float ulps.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace norvix {

namespace kernel {
// e^r on [-ln2/2, ln2/2], degree 6.
inline constexpr float kExpC[7] = {1.0f, 1.0f, 0.5f, 0.16666412353515625f, 0.04166634753346443f,
                                   0.00837536808103323f, 0.0013941411161795259f};
inline constexpr float kExpMax = 88.72283f;  // ln of the largest float
inline constexpr float kExpMin = -104.0f;    // below this e^x is 0 in float
inline constexpr float kLog2e = 1.4426950216293335f;
inline constexpr float kLn2Hi = 0.693359375f;  // few bits, so n * kLn2Hi is exact
inline constexpr float kLn2Lo = -0.00021219444170128554f;
// sin r = r + r^3 S(r^2), cos r = 1 - r^2/2 + r^4 C(r^2) on [-pi/4, pi/4].
inline constexpr float kSinS[3] = {-0.166666641831398f, 0.008332742378115654f, -0.00019586607231758535f};
inline constexpr float kCosC[3] = {0.0416666641831398f, -0.001388829667121172f, 2.4546656277379952e-05f};
inline constexpr float kTwoOverPi = 0.6366197466850281f;
// pi/2 in three parts; the first two have few bits so that q * part is exact for |q| < 2^11.
inline constexpr float kPio2A = 1.570556640625f;
inline constexpr float kPio2B = 0.0002396702766418457f;
inline constexpr float kPio2C = 1.5893254712295857e-08f;
// log2(1 + t) = s H(s^2) with s = t / (2 + t).
inline constexpr float kLog2H[4] = {2.885390043258667f, 0.9618131518363953f, 0.5756491422653198f,
                                    0.45137521624565125f};
inline constexpr float kLog10of2 = 0.3010300099849701f;

inline float bitsToFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
inline uint32_t floatToBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Scalar forms: the same steps as the four-lane code, one element at a time.
inline float expScalar(float x) {
    if (std::isnan(x)) return x;
    if (x > kExpMax) return std::numeric_limits<float>::infinity();
    const float xc = x < kExpMin ? kExpMin : x;
    const int n = int(std::nearbyint(xc * kLog2e));
    const float fn = float(n);
    const float r = (xc - fn * kLn2Hi) - fn * kLn2Lo;
    float p = kExpC[6];
    for (int k = 5; k >= 0; --k) p = p * r + kExpC[k];
    const int n1 = n >> 1, n2 = n - n1;
    return p * bitsToFloat(uint32_t(n1 + 127) << 23) * bitsToFloat(uint32_t(n2 + 127) << 23);
}

inline float cosScalar(float x) {
    if (!std::isfinite(x)) return std::numeric_limits<float>::quiet_NaN();
    const float qf = std::nearbyint(x * kTwoOverPi);
    const long long q = std::fabs(qf) < 2147483648.0f ? (long long)qf : 0;
    const float r = ((x - qf * kPio2A) - qf * kPio2B) - qf * kPio2C;
    const float u = r * r;
    const float s = r + r * u * ((kSinS[2] * u + kSinS[1]) * u + kSinS[0]);
    const float c = (1.0f - 0.5f * u) + u * u * ((kCosC[2] * u + kCosC[1]) * u + kCosC[0]);
    switch (q & 3) {
        case 0: return c;
        case 1: return -s;
        case 2: return -c;
        default: return s;
    }
}

inline float log2Scalar(float x) {
    if (std::isnan(x) || x < 0.0f) return std::numeric_limits<float>::quiet_NaN();
    if (x < std::numeric_limits<float>::min()) return -std::numeric_limits<float>::infinity();  // as the lanes do
    if (std::isinf(x)) return x;
    int e = 0;
    float m = std::frexp(x, &e) * 2.0f;  // m in [1, 2)
    e -= 1;
    if (m > 1.23f) {
        m *= 0.5f;
        e += 1;
    }
    const float t = m - 1.0f;
    const float s = t / (2.0f + t);
    const float u = s * s;
    const float h = ((kLog2H[3] * u + kLog2H[2]) * u + kLog2H[1]) * u + kLog2H[0];
    return float(e) + s * h;
}
}  // namespace kernel

#if defined(__SSE2__)

inline __m128 exp4_sse(__m128 x) {
    using namespace kernel;
    const __m128 isNan = _mm_cmpunord_ps(x, x);
    const __m128 over = _mm_cmpgt_ps(x, _mm_set1_ps(kExpMax));
    const __m128 xc = _mm_max_ps(_mm_min_ps(x, _mm_set1_ps(kExpMax)), _mm_set1_ps(kExpMin));
    const __m128i n = _mm_cvtps_epi32(_mm_mul_ps(xc, _mm_set1_ps(kLog2e)));
    const __m128 fn = _mm_cvtepi32_ps(n);
    const __m128 r = _mm_sub_ps(_mm_sub_ps(xc, _mm_mul_ps(fn, _mm_set1_ps(kLn2Hi))), _mm_mul_ps(fn, _mm_set1_ps(kLn2Lo)));
    __m128 p = _mm_set1_ps(kExpC[6]);
    for (int k = 5; k >= 0; --k) p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(kExpC[k]));
    // 2^n in two halves keeps both factors normal at either end of the range.
    const __m128i n1 = _mm_srai_epi32(n, 1);
    const __m128i n2 = _mm_sub_epi32(n, n1);
    const __m128i bias = _mm_set1_epi32(127);
    const __m128 s1 = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n1, bias), 23));
    const __m128 s2 = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n2, bias), 23));
    __m128 y = _mm_mul_ps(_mm_mul_ps(p, s1), s2);
    const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
    y = _mm_or_ps(_mm_and_ps(over, inf), _mm_andnot_ps(over, y));
    return _mm_or_ps(_mm_and_ps(isNan, x), _mm_andnot_ps(isNan, y));
}

inline __m128 cos4f(__m128 x) {
    using namespace kernel;
    const __m128 bad = _mm_cmpunord_ps(_mm_mul_ps(x, _mm_setzero_ps()), _mm_setzero_ps());  // inf or NaN
    const __m128i q = _mm_cvtps_epi32(_mm_mul_ps(x, _mm_set1_ps(kTwoOverPi)));
    const __m128 qf = _mm_cvtepi32_ps(q);
    __m128 r = _mm_sub_ps(x, _mm_mul_ps(qf, _mm_set1_ps(kPio2A)));
    r = _mm_sub_ps(r, _mm_mul_ps(qf, _mm_set1_ps(kPio2B)));
    r = _mm_sub_ps(r, _mm_mul_ps(qf, _mm_set1_ps(kPio2C)));
    const __m128 u = _mm_mul_ps(r, r);
    __m128 ps = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(kSinS[2]), u), _mm_set1_ps(kSinS[1]));
    ps = _mm_add_ps(_mm_mul_ps(ps, u), _mm_set1_ps(kSinS[0]));
    const __m128 s = _mm_add_ps(r, _mm_mul_ps(_mm_mul_ps(r, u), ps));
    __m128 pc = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(kCosC[2]), u), _mm_set1_ps(kCosC[1]));
    pc = _mm_add_ps(_mm_mul_ps(pc, u), _mm_set1_ps(kCosC[0]));
    const __m128 c = _mm_add_ps(_mm_sub_ps(_mm_set1_ps(1.0f), _mm_mul_ps(_mm_set1_ps(0.5f), u)),
                                _mm_mul_ps(_mm_mul_ps(u, u), pc));
    // Quadrant 1 and 3 take the sine, quadrants 1 and 2 the negative sign.
    const __m128i one = _mm_set1_epi32(1);
    const __m128 useSin = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(q, one), one));
    const __m128i sign = _mm_slli_epi32(_mm_and_si128(_mm_add_epi32(q, one), _mm_set1_epi32(2)), 30);
    __m128 y = _mm_or_ps(_mm_and_ps(useSin, s), _mm_andnot_ps(useSin, c));
    y = _mm_xor_ps(y, _mm_castsi128_ps(sign));
    return _mm_or_ps(y, bad);
}

inline __m128 fastLog2x4(__m128 x) {
    using namespace kernel;
    const __m128i bits = _mm_castps_si128(x);
    // Exponent and mantissa m in [1, 2); m is halved (exponent raised) when above 1.23.
    __m128i e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127));
    __m128 m = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007fffff)), _mm_set1_epi32(0x3f800000)));
    const __m128 big = _mm_cmpgt_ps(m, _mm_set1_ps(1.23f));
    m = _mm_or_ps(_mm_and_ps(big, _mm_mul_ps(m, _mm_set1_ps(0.5f))), _mm_andnot_ps(big, m));
    e = _mm_sub_epi32(e, _mm_castps_si128(big));  // big lanes are -1 as integers
    const __m128 t = _mm_sub_ps(m, _mm_set1_ps(1.0f));
    const __m128 s = _mm_div_ps(t, _mm_add_ps(_mm_set1_ps(2.0f), t));
    const __m128 u = _mm_mul_ps(s, s);
    __m128 h = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(kLog2H[3]), u), _mm_set1_ps(kLog2H[2]));
    h = _mm_add_ps(_mm_mul_ps(h, u), _mm_set1_ps(kLog2H[1]));
    h = _mm_add_ps(_mm_mul_ps(h, u), _mm_set1_ps(kLog2H[0]));
    __m128 y = _mm_add_ps(_mm_cvtepi32_ps(e), _mm_mul_ps(s, h));
    // Special inputs: 0 -> -inf, +inf -> +inf, negative or NaN -> NaN. Denormals are taken as 0
    // (the run flushes them anyway).
    const __m128 zero = _mm_setzero_ps();
    const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
    const __m128 isZero = _mm_cmplt_ps(x, _mm_set1_ps(std::numeric_limits<float>::min()));
    const __m128 isInf = _mm_cmpeq_ps(x, inf);
    const __m128 isBad = _mm_or_ps(_mm_cmpunord_ps(x, x), _mm_cmplt_ps(x, zero));
    y = _mm_or_ps(_mm_and_ps(isZero, _mm_sub_ps(zero, inf)), _mm_andnot_ps(isZero, y));
    y = _mm_or_ps(_mm_and_ps(isInf, inf), _mm_andnot_ps(isInf, y));
    return _mm_or_ps(y, _mm_and_ps(isBad, _mm_castsi128_ps(_mm_set1_epi32(-1))));
}

// The base-10 form; the scale is one four-lane constant made on first use.
inline __m128 fastLog10x4(__m128 x) {
    static const __m128 scale = _mm_set1_ps(kernel::kLog10of2);
    return _mm_mul_ps(fastLog2x4(x), scale);
}

#endif  // __SSE2__

}  // namespace norvix

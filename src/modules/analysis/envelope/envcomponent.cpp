// The four-lane logarithm of the envelope components and their log/exp combination loops.
#include "modules/analysis/envelope/envcomponent.h"

#include <cmath>
#include <cstring>

#include "norvix/norvix_sse.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// log2 of the mantissa m - 1 = d in [-0.385, 0.23] is d (c0 + c1 d Q1 Q2 Q3 Q4), with the four
// quadratic factors below; the result is scaled by ln 2.
constexpr float kC0 = 1.442695f;
// Each quadratic has the form d^2 + b d + c; their product replaces one polynomial of degree
// eight.
constexpr float kC1 = -0.4259921f;
constexpr float kQ1b = -0.89276636f, kQ1c = 1.0581642f;
constexpr float kQ2b = -1.9018832f, kQ2c = 1.040009f;
constexpr float kQ3b = 0.6364446f, kQ3c = 1.1691042f;
constexpr float kQ4b = 1.9233334f, kQ4c = 1.3161324f;
constexpr float kLn2 = 0.6931472f;
constexpr float kSplit = 1.23f;  // mantissas above this are halved, so that |d| stays small

}  // namespace

// Takes x as 2^(e - c) * m and adds log2 of m to the exponent. For x = 1.5, e = 127 and m = 1.5 is
// halved to 0.75 with c = 126, so d = -0.25; 1 + log2(0.75) = 0.585, times ln 2 gives 0.405.
float fastLogf(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    float e = float(bits >> 23);  // the biased exponent; 256 and above with the sign bit set
    // The mask clears the sign and the top exponent bit, and the OR sets the seven other exponent
    // bits: the exponent field becomes 127 and m lies in [1, 2).
    const uint32_t mantissaBits = (bits & 0x3fffffffu) | 0x3f800000u;
    float m;
    std::memcpy(&m, &mantissaBits, sizeof m);
    float c = 127.0f;
    if (m > kSplit) {
        // Halving m and lowering c by one cancel out, so the value represented stays the same.
        m = 0.5f * m;
        c = 126.0f;
    }
    const float d = m - 1.0f;
    if (e == 255.0f) e = x;  // infinity and NaN carry through
    const float d2 = d * d;
    const float q1 = d2 + kQ1b * d + kQ1c;
    const float q2 = d2 + kQ2b * d + kQ2c;
    const float q3 = d2 + kQ3b * d + kQ3c;
    const float q4 = d2 + kQ4b * d + kQ4c;
    // The factor d makes p exactly 0 at m = 1, so powers of two give plain multiples of kLn2: 8
    // has e = 130 and gives 3 ln 2.
    const float p = d * (kC0 + kC1 * d * q1 * q2 * q3 * q4);
    return (e - c + p) * kLn2;
}

#if defined(__SSE2__)

namespace {

// fastLogf on four lanes: both outcomes of each test are computed and a mask picks one per lane.
// The factors are multiplied in the same order as there.
__m128 fastLog(__m128 x) {
    const __m128i bits = _mm_castps_si128(x);
    __m128 e = _mm_cvtepi32_ps(_mm_srli_epi32(bits, 23));
    __m128 m = _mm_castsi128_ps(
        _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x3fffffff)), _mm_set1_epi32(0x3f800000)));
    const __m128 big = _mm_cmpgt_ps(m, _mm_set1_ps(kSplit));
    m = _mm_or_ps(_mm_and_ps(big, _mm_mul_ps(_mm_set1_ps(0.5f), m)), _mm_andnot_ps(big, m));
    const __m128 c = _mm_or_ps(_mm_and_ps(big, _mm_set1_ps(126.0f)), _mm_andnot_ps(big, _mm_set1_ps(127.0f)));
    const __m128 d = _mm_sub_ps(m, _mm_set1_ps(1.0f));
    const __m128 special = _mm_cmpeq_ps(e, _mm_set1_ps(255.0f));
    e = _mm_or_ps(_mm_and_ps(special, x), _mm_andnot_ps(special, e));
    const __m128 d2 = _mm_mul_ps(d, d);
    const auto factor = [&](float b, float cc) {
        return _mm_add_ps(_mm_add_ps(d2, _mm_mul_ps(_mm_set1_ps(b), d)), _mm_set1_ps(cc));
    };
    __m128 q = _mm_mul_ps(_mm_set1_ps(kC1), d);
    q = _mm_mul_ps(q, factor(kQ1b, kQ1c));
    q = _mm_mul_ps(q, factor(kQ2b, kQ2c));
    q = _mm_mul_ps(q, factor(kQ3b, kQ3c));
    q = _mm_mul_ps(q, factor(kQ4b, kQ4c));
    const __m128 p = _mm_mul_ps(d, _mm_add_ps(_mm_set1_ps(kC0), q));
    return _mm_mul_ps(_mm_add_ps(_mm_sub_ps(e, c), p), _mm_set1_ps(kLn2));
}

}  // namespace

void fastLog4f(const float* in, float* out) { _mm_storeu_ps(out, fastLog(_mm_loadu_ps(in))); }

#else

void fastLog4f(const float* in, float* out) {
    for (int k = 0; k < 4; ++k) out[k] = fastLogf(in[k]);
}

#endif

namespace envcomponent_detail {

namespace {

template <Combine kOp>
inline float combineOne(float target, float value) {
    if constexpr (kOp == Combine::Add) return target + value;
    if constexpr (kOp == Combine::Sub) return target - value;
    if constexpr (kOp == Combine::Mul) return target * value;
    if constexpr (kOp == Combine::Div) return target / value;
    return value;
}

template <Function kF, Combine kOp>
void combineWith(float* target, const float* source, int n) {
    // Rounds n down to a multiple of four: n = 10 runs two blocks and leaves bins 8 and 9 to the
    // math library.
    const int blocks = n & ~3;
    int k = 0;
    for (; k < blocks; k += 4) {
        // A whole block is read and evaluated before its first target value is written, so source
        // and target may be the same array, as assignValues uses it for a vector's own logarithm.
        alignas(16) float values[4];
#if defined(__SSE2__)
        const __m128 in = _mm_loadu_ps(source + k);
        _mm_store_ps(values, kF == Function::Log ? fastLog(in) : norvix::exp4_sse(in));
#else
        if constexpr (kF == Function::Log) {
            fastLog4f(source + k, values);
        } else {
            norvix::exp4_sse(source + k, values);
        }
#endif
        for (int j = 0; j < 4; ++j) target[k + j] = combineOne<kOp>(target[k + j], values[j]);
    }
    for (; k < n; ++k) {
        // For a source value of 0 the logarithm is -infinity here, but -127 ln 2, about -88.03,
        // inside a block.
        const float value = kF == Function::Log ? std::log(source[k]) : std::exp(source[k]);
        target[k] = combineOne<kOp>(target[k], value);
    }
}

template <Function kF>
void combineWith(float* target, const float* source, int n, Combine op) {
    // The operation becomes a template argument once per call, so the loops over the bins do not
    // branch on it.
    switch (op) {
        case Combine::Copy: return combineWith<kF, Combine::Copy>(target, source, n);
        case Combine::Add: return combineWith<kF, Combine::Add>(target, source, n);
        case Combine::Sub: return combineWith<kF, Combine::Sub>(target, source, n);
        case Combine::Mul: return combineWith<kF, Combine::Mul>(target, source, n);
        case Combine::Div: return combineWith<kF, Combine::Div>(target, source, n);
    }
}

}  // namespace

void combineFunction(float* target, const float* source, int n, Function f, Combine op) {
    if (f == Function::Log) {
        combineWith<Function::Log>(target, source, n, op);
    } else {
        combineWith<Function::Exp>(target, source, n, op);
    }
}

}  // namespace envcomponent_detail

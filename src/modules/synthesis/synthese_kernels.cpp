// Phase propagation, the four-lane sine and cosine, and the polar-to-complex kernels of
// SynthFrame (scalar and 4-wide, with and without the centring ramp).
#include "modules/synthesis/synthese_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/spectrum_kernels_common.h"
#include "modules/synthesis/synthframe.h"
#include "platform/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

using spectrum_kernels::kPi;
using spectrum_kernels::kTwoPi;
using spectrum_kernels::wrap;

namespace {

constexpr double kTwoPiD = 6.283185307179586;
constexpr double kPiD = 3.141592653589793;
constexpr float kHalfPi = 1.5707964f;           // single-precision pi/2
constexpr double kHalfPiFromFloat = 1.5707963705062866;
constexpr float kInvTwoPi = 0.15915494f;

// The vector sine and cosine, one set for every width so that the widths give the same bits:
// the quadrant from x x 2/pi rounded through 2^23, a Cody-Waite reduction by pi/2 in three parts,
// and minimax polynomials on the remainder (below kSinTiny the sine is the remainder itself).
namespace sincos {
constexpr float kTwoOverPi = 0.63661975f;
constexpr float kRoundShift = 8388608.0f;  // 2^23
constexpr float kHalfPi1 = 1.57080078125f;
constexpr float kHalfPi2 = -4.4535846e-6f;
constexpr float kHalfPi3 = -8.705516e-10f;
constexpr int32_t kQuadrantHighMask = int32_t(0xFFFFF000u);
constexpr float kS3 = -0.16666654f, kS5 = 0.008332215f, kS7 = -0.00019526304f;
constexpr float kSinTiny = 0.00044363298f;
constexpr float kC2 = -0.5f, kC4 = 0.041666627f, kC6 = -0.0013886864f, kC8 = 2.4401925e-5f;
}  // namespace sincos

// 0 or pi: the real value a phase stands for when only its sign is kept.
float signPhase(float phase) {
    const float r = std::nearbyint(phase / kTwoPi);
    return std::fabs(phase - kTwoPi * r) > kHalfPi ? kPi : 0.0f;
}

// The Nyquist rule of the kernels: the raw phase decides the sign of the amplitude.
float nyquistValue(float amplitude, float phase) {
    const float m = std::nearbyint(phase * kInvTwoPi);
    const float a = std::max(amplitude, 0.0f);  // a NaN amplitude passes through
    return std::fabs(phase - kTwoPi * m) > kHalfPi ? -a : a;
}

// The pairs of bins [from, to) of source in data.
void copyPairs(float* data, const float* source, int from, int to) {
    if (source != data && to > from)
        std::memcpy(data + 2 * from, source + 2 * from, 2 * static_cast<std::size_t>(to - from) * sizeof(float));
}

// Steps 1 and 3 of the propagation, shared by both forms.
void propagateEnds(float* P, int n, const float* f, float dcPhase, double step, double sampleRate, double inframeStep) {
    P[0] = signPhase(dcPhase);
    if (n < 2) return;
    const double nyquistJump = sampleRate / 2 - 0.001 > f[n - 1] ? kPi : 0.0;
    const double t = double(P[n - 1]) + nyquistJump + (step - inframeStep) * kPi;
    const double r = std::nearbyint(t / kTwoPiD);
    P[n - 1] = std::fabs(t - kTwoPiD * r) > kHalfPiFromFloat ? kPi : 0.0f;
}

#if defined(__SSE2__)

// The four-lane wrap: the same integer as the scalar wrap, from the product with 1 / 2 pi unless a
// lane lies near a half-integer or far out (see spectrum_kernels::wrap).
inline __m128 wrap4(__m128 y) {
    const __m128 twoPi = _mm_set1_ps(kTwoPi);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    // The conversion rounds to nearest with ties to even, as every thread is set to.
    const __m128 q = _mm_mul_ps(y, _mm_set1_ps(0.15915494f));
    __m128 r = _mm_cvtepi32_ps(_mm_cvtps_epi32(q));
    const __m128 sure = _mm_and_ps(_mm_cmple_ps(_mm_and_ps(_mm_sub_ps(q, r), absMask), _mm_set1_ps(0.49609375f)),
                                   _mm_cmplt_ps(_mm_and_ps(q, absMask), _mm_set1_ps(2048.0f)));
    if (_mm_movemask_ps(sure) != 15) r = _mm_cvtepi32_ps(_mm_cvtps_epi32(_mm_div_ps(y, twoPi)));
    return _mm_sub_ps(y, _mm_mul_ps(twoPi, r));
}

// Sine and cosine of four single-precision phases.
inline void sinCos4(__m128 x, __m128& sine, __m128& cosine) {
    const __m128 signBit = _mm_set1_ps(-0.0f);
    const __m128 y = _mm_mul_ps(x, _mm_set1_ps(sincos::kTwoOverPi));
    const __m128 shift = _mm_set1_ps(sincos::kRoundShift);
    __m128 q = _mm_sub_ps(_mm_add_ps(_mm_andnot_ps(signBit, y), shift), shift);
    q = _mm_or_ps(q, _mm_and_ps(y, signBit));

    // Cody-Waite reduction by pi/2 in three parts; the quadrant is split so that its products
    // with the first two parts are exact.
    const __m128 p1 = _mm_set1_ps(sincos::kHalfPi1);
    const __m128 p2 = _mm_set1_ps(sincos::kHalfPi2);
    const __m128 p3 = _mm_set1_ps(sincos::kHalfPi3);
    const __m128 qHigh = _mm_and_ps(q, _mm_castsi128_ps(_mm_set1_epi32(sincos::kQuadrantHighMask)));
    const __m128 qLow = _mm_sub_ps(q, qHigh);
    __m128 r = _mm_sub_ps(x, _mm_mul_ps(qHigh, p1));
    r = _mm_sub_ps(r, _mm_mul_ps(qLow, p1));
    r = _mm_sub_ps(r, _mm_mul_ps(qHigh, p2));
    r = _mm_sub_ps(r, _mm_mul_ps(qLow, p2));
    r = _mm_sub_ps(r, _mm_mul_ps(q, p3));

    const __m128 z = _mm_mul_ps(r, r);
    __m128 sPoly = _mm_add_ps(_mm_set1_ps(sincos::kS5), _mm_mul_ps(_mm_set1_ps(sincos::kS7), z));
    sPoly = _mm_add_ps(_mm_set1_ps(sincos::kS3), _mm_mul_ps(z, sPoly));
    __m128 s = _mm_add_ps(r, _mm_mul_ps(_mm_mul_ps(r, z), sPoly));
    const __m128 tiny = _mm_cmplt_ps(_mm_andnot_ps(signBit, r), _mm_set1_ps(sincos::kSinTiny));
    s = _mm_or_ps(_mm_and_ps(tiny, r), _mm_andnot_ps(tiny, s));

    __m128 cPoly = _mm_add_ps(_mm_set1_ps(sincos::kC6), _mm_mul_ps(_mm_set1_ps(sincos::kC8), z));
    cPoly = _mm_add_ps(_mm_set1_ps(sincos::kC4), _mm_mul_ps(z, cPoly));
    cPoly = _mm_add_ps(_mm_set1_ps(sincos::kC2), _mm_mul_ps(z, cPoly));
    const __m128 c = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(z, cPoly));

    // Quadrant n: n mod 4 = 0 gives S, 1 gives C, 2 gives -S, 3 gives -C; the cosine is the sine
    // of quadrant n + 1.
    const __m128i n = _mm_cvttps_epi32(q);
    const __m128i one = _mm_set1_epi32(1);
    const __m128i two = _mm_set1_epi32(2);
    const __m128 sinSwap = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(n, one), one));
    const __m128 sinNeg = _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(n, two), 30));
    const __m128i m = _mm_add_epi32(n, one);
    const __m128 cosSwap = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(m, one), one));
    const __m128 cosNeg = _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(m, two), 30));
    sine = _mm_xor_ps(_mm_or_ps(_mm_and_ps(sinSwap, c), _mm_andnot_ps(sinSwap, s)), sinNeg);
    cosine = _mm_xor_ps(_mm_or_ps(_mm_and_ps(cosSwap, c), _mm_andnot_ps(cosSwap, s)), cosNeg);

    // Infinite and NaN phases give NaN.
    const __m128 finite = _mm_cmplt_ps(_mm_andnot_ps(signBit, x), _mm_set1_ps(INFINITY));
    const __m128 nan = _mm_set1_ps(NAN);
    sine = _mm_or_ps(_mm_and_ps(finite, sine), _mm_andnot_ps(finite, nan));
    cosine = _mm_or_ps(_mm_and_ps(finite, cosine), _mm_andnot_ps(finite, nan));
}

inline void sinCosScaled4(__m128 x, __m128 a, float*& cursor) {
    __m128 s, c;
    sinCos4(x, s, c);
    const __m128 ac = _mm_mul_ps(a, c);
    const __m128 as = _mm_mul_ps(a, s);
    _mm_storeu_ps(cursor, _mm_unpacklo_ps(ac, as));
    _mm_storeu_ps(cursor + 4, _mm_unpackhi_ps(ac, as));
    cursor += 8;
}

// One group of four bins from k of the polar-to-complex kernel, with the group's ramp.
inline void polarGroup4(float* data, const float* phases, int k, __m128 ramp) {
    const __m128 v0 = _mm_loadu_ps(data + 2 * k);
    const __m128 v1 = _mm_loadu_ps(data + 2 * k + 4);
    __m128 a = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
    __m128 p = _mm_loadu_ps(phases + k);
    if (k == 0 && data[0] < 0.0f) {
        // A negative DC value is its magnitude with the phase turned by pi.
        alignas(16) float lanesA[4], lanesP[4];
        _mm_store_ps(lanesA, a);
        _mm_store_ps(lanesP, p);
        lanesA[0] = -lanesA[0];
        lanesP[0] = lanesP[0] + kPi;
        a = _mm_load_ps(lanesA);
        p = _mm_load_ps(lanesP);
    }
    a = _mm_andnot_ps(_mm_cmple_ps(a, _mm_setzero_ps()), a);  // amplitudes <= 0 give 0; a NaN stays
    float* cursor = data + 2 * k;
    sinCosScaled4(_mm_sub_ps(p, ramp), a, cursor);
}

// The centring ramp of every group of four bins: from the first group's lanes, each group's is the
// one before plus the step, less 2 pi where that reaches 2 pi. The chain of roundings takes longer
// than the kernel's own work and is the same frame after frame, so the values of the last few
// (size, start, step) are kept per thread.
struct RampTable {
    int n = 0;
    alignas(16) float first[4] = {};
    float step = 0.0f;
    std::vector<float> values;
};

const float* rampTable(int n, __m128 ramp, float groupStep) {
    constexpr int kKept = 2;
    thread_local RampTable kept[kKept];
    thread_local int oldest = 0;
    alignas(16) float first[4];
    _mm_store_ps(first, ramp);
    for (const RampTable& t : kept) {
        if (t.n == n && std::memcmp(&t.step, &groupStep, sizeof(float)) == 0 &&
            std::memcmp(t.first, first, sizeof(first)) == 0 && !t.values.empty())
            return t.values.data();
    }
    RampTable& t = kept[oldest];
    oldest = (oldest + 1) % kKept;
    t.n = n;
    t.step = groupStep;
    std::memcpy(t.first, first, sizeof(first));
    const int groups = (n - 1) / 4;
    t.values.assign(4 * static_cast<std::size_t>(groups), 0.0f);
    const __m128 twoPi = _mm_set1_ps(kTwoPi);
    const __m128 step = _mm_set1_ps(groupStep);
    for (int g = 0; g < groups; ++g) {
        _mm_storeu_ps(t.values.data() + 4 * g, ramp);
        ramp = _mm_add_ps(ramp, step);
        ramp = _mm_sub_ps(ramp, _mm_and_ps(_mm_cmpge_ps(ramp, twoPi), twoPi));
    }
    return t.values.data();
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KRV_HAVE_AVX2_KERNELS 1
#define KRV_AVX2 __attribute__((target("avx2")))

// The eight-lane forms do lane by lane what the four-lane ones do, so both give the same bits;
// they run where the processor has AVX2.
bool hasAvx2() { return cpu_features::avx2(); }

// sinCos4 on eight lanes in two steps, so that a loop can run each over many lanes at a time
// (each is a long chain of dependent steps): the reduction by pi/2 gives the remainder r and the
// quadrant q (not finite exactly where the phase is not);
KRV_AVX2 inline __m256 reduce8(__m256 x, __m256& q) {
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    const __m256 y = _mm256_mul_ps(x, _mm256_set1_ps(sincos::kTwoOverPi));
    const __m256 shift = _mm256_set1_ps(sincos::kRoundShift);
    q = _mm256_sub_ps(_mm256_add_ps(_mm256_andnot_ps(signBit, y), shift), shift);
    q = _mm256_or_ps(q, _mm256_and_ps(y, signBit));

    const __m256 p1 = _mm256_set1_ps(sincos::kHalfPi1);
    const __m256 p2 = _mm256_set1_ps(sincos::kHalfPi2);
    const __m256 p3 = _mm256_set1_ps(sincos::kHalfPi3);
    const __m256 qHigh = _mm256_and_ps(q, _mm256_castsi256_ps(_mm256_set1_epi32(sincos::kQuadrantHighMask)));
    const __m256 qLow = _mm256_sub_ps(q, qHigh);
    __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(qHigh, p1));
    r = _mm256_sub_ps(r, _mm256_mul_ps(qLow, p1));
    r = _mm256_sub_ps(r, _mm256_mul_ps(qHigh, p2));
    r = _mm256_sub_ps(r, _mm256_mul_ps(qLow, p2));
    return _mm256_sub_ps(r, _mm256_mul_ps(q, p3));
}

// then the polynomials and the quadrant's signs.
KRV_AVX2 inline void sinCosReduced8(__m256 r, __m256 q, __m256& sine, __m256& cosine) {
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    const __m256 z = _mm256_mul_ps(r, r);
    __m256 sPoly = _mm256_add_ps(_mm256_set1_ps(sincos::kS5), _mm256_mul_ps(_mm256_set1_ps(sincos::kS7), z));
    sPoly = _mm256_add_ps(_mm256_set1_ps(sincos::kS3), _mm256_mul_ps(z, sPoly));
    __m256 s = _mm256_add_ps(r, _mm256_mul_ps(_mm256_mul_ps(r, z), sPoly));
    const __m256 tiny = _mm256_cmp_ps(_mm256_andnot_ps(signBit, r), _mm256_set1_ps(sincos::kSinTiny), _CMP_LT_OS);
    s = _mm256_blendv_ps(s, r, tiny);

    __m256 cPoly = _mm256_add_ps(_mm256_set1_ps(sincos::kC6), _mm256_mul_ps(_mm256_set1_ps(sincos::kC8), z));
    cPoly = _mm256_add_ps(_mm256_set1_ps(sincos::kC4), _mm256_mul_ps(z, cPoly));
    cPoly = _mm256_add_ps(_mm256_set1_ps(sincos::kC2), _mm256_mul_ps(z, cPoly));
    const __m256 c = _mm256_add_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(z, cPoly));

    const __m256i n = _mm256_cvttps_epi32(q);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i two = _mm256_set1_epi32(2);
    // n + 1 is odd exactly where n is even: the cosine swaps where the sine does not.
    const __m256 sinSwap = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(n, one), one));
    const __m256 sinNeg = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_and_si256(n, two), 30));
    const __m256 cosNeg = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_and_si256(_mm256_add_epi32(n, one), two), 30));
    sine = _mm256_xor_ps(_mm256_blendv_ps(s, c, sinSwap), sinNeg);
    cosine = _mm256_xor_ps(_mm256_blendv_ps(c, s, sinSwap), cosNeg);

    // Infinite and NaN phases give NaN; their quadrant is not finite either.
    const __m256 finite = _mm256_cmp_ps(_mm256_andnot_ps(signBit, q), _mm256_set1_ps(INFINITY), _CMP_LT_OS);
    const __m256 nan = _mm256_set1_ps(NAN);
    sine = _mm256_blendv_ps(nan, sine, finite);
    cosine = _mm256_blendv_ps(nan, cosine, finite);
}

// Pairs of groups of four from k (k > 0) while two whole groups remain below bin n - 1; returns
// the first bin left. ramps: the groups' ramps (rampTable). The amplitudes come from the pairs of
// `source`, which may be data itself.
KRV_AVX2 int polarGroups8(float* data, const float* source, const float* phases, int n, int k, const float* ramps) {
    const __m256 zero = _mm256_setzero_ps();
    // Chunks of bins in two sweeps: the reduction, with each group's amplitudes and remainders
    // kept in the group's own floats of data (read already) and its quadrants on the stack, then
    // the polynomials and the products.
    constexpr int kChunk = 128;
    alignas(32) float quadrants[kChunk];
    while (k + 8 <= n - 1) {
        const int end = k + std::min(kChunk, (n - 1 - k) / 8 * 8);
        for (int j = k; j < end; j += 8) {
            const __m256 ramp8 = _mm256_loadu_ps(ramps + j);
            const __m256 v0 = _mm256_loadu_ps(source + 2 * j);
            const __m256 v1 = _mm256_loadu_ps(source + 2 * j + 8);
            // Amplitudes 0 1 4 5 | 2 3 6 7 in 64-bit chunks, put in order.
            const __m256 mixed = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
            __m256 a = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
            a = _mm256_andnot_ps(_mm256_cmp_ps(a, zero, _CMP_LE_OS), a);
            __m256 q;
            const __m256 r = reduce8(_mm256_sub_ps(_mm256_loadu_ps(phases + j), ramp8), q);
            _mm256_storeu_ps(data + 2 * j, a);
            _mm256_storeu_ps(data + 2 * j + 8, r);
            _mm256_store_ps(quadrants + (j - k), q);
        }
        for (int j = k; j < end; j += 8) {
            const __m256 a = _mm256_loadu_ps(data + 2 * j);
            __m256 sine, cosine;
            sinCosReduced8(_mm256_loadu_ps(data + 2 * j + 8), _mm256_load_ps(quadrants + (j - k)), sine, cosine);
            const __m256 ac = _mm256_mul_ps(a, cosine);
            const __m256 as = _mm256_mul_ps(a, sine);
            const __m256 lo = _mm256_unpacklo_ps(ac, as);  // bins 0 1 | 4 5
            const __m256 hi = _mm256_unpackhi_ps(ac, as);  // bins 2 3 | 6 7
            _mm256_storeu_ps(data + 2 * j, _mm256_permute2f128_ps(lo, hi, 0x20));
            _mm256_storeu_ps(data + 2 * j + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
        }
        k = end;
    }
    return k;
}

// The eight-lane wrap4.
KRV_AVX2 inline __m256 wrap8(__m256 y) {
    const __m256 twoPi = _mm256_set1_ps(kTwoPi);
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 q = _mm256_mul_ps(y, _mm256_set1_ps(0.15915494f));
    __m256 r = _mm256_cvtepi32_ps(_mm256_cvtps_epi32(q));
    const __m256 sure = _mm256_and_ps(
        _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(q, r), absMask), _mm256_set1_ps(0.49609375f), _CMP_LE_OS),
        _mm256_cmp_ps(_mm256_and_ps(q, absMask), _mm256_set1_ps(2048.0f), _CMP_LT_OS));
    if (_mm256_movemask_ps(sure) != 255) r = _mm256_cvtepi32_ps(_mm256_cvtps_epi32(_mm256_div_ps(y, twoPi)));
    return _mm256_sub_ps(y, _mm256_mul_ps(twoPi, r));
}

// The sum of one phase and its advance in double, rounded once, for four bins.
KRV_AVX2 inline __m128 advance4(const float* P, const float* f, __m256d k) {
    return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm_load_ps(P)), _mm256_mul_pd(k, _mm256_cvtps_pd(_mm_load_ps(f)))));
}

// Phase propagation, eight bins at a time with the sums in two sets of four double lanes.
KRV_AVX2 void propagate8(float* P, int n, const float* f, double factor) {
    const __m256d k = _mm256_set1_pd(factor);
    int i = 0;
    for (; i + 8 <= n - 1; i += 8) {
        const __m256 y = _mm256_insertf128_ps(_mm256_castps128_ps256(advance4(P + i, f + i, k)), advance4(P + i + 4, f + i + 4, k), 1);
        _mm256_storeu_ps(P + i, wrap8(y));
    }
    if (i + 4 <= n - 1) _mm_store_ps(P + i, wrap4(advance4(P + i, f + i, k)));
}
#endif

// The 4-wide polar-to-complex kernel over bins 0 .. n - 2 with the amplitudes of source (n pairs,
// which may be data itself); ramp lanes start at `ramp` and grow by `groupStep` per group of four.
// Every amplitude the eight-lane groups do not read directly is copied to data first, the
// Nyquist bin's included.
void polarToCart4(float* data, const float* source, const float* phases, int n, __m128 ramp, float groupStep) {
    const float* ramps = rampTable(n, ramp, groupStep);
    copyPairs(data, source, 0, 4);
    polarGroup4(data, phases, 0, _mm_loadu_ps(ramps));  // the DC bin's group keeps its own rule
    int k = 4;
#ifdef KRV_HAVE_AVX2_KERNELS
    if (hasAvx2()) k = polarGroups8(data, source, phases, n, k, ramps);
#endif
    copyPairs(data, source, k, n);
    for (; k + 4 <= n - 1; k += 4) polarGroup4(data, phases, k, _mm_loadu_ps(ramps + k));
}

#endif

}  // namespace

bool vec4Fits(int n, const void* a, const void* b) {
#if defined(__SSE2__)
    auto aligned = [](const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 15u) == 0; };
    return n >= 5 && (n - 1) % 4 == 0 && aligned(a) && aligned(b);
#else
    (void)n, (void)a, (void)b;
    return false;
#endif
}

void sinCosScaledVec4(const float* phases, const float* amplitudes, float*& cursor) {
#if defined(__SSE2__)
    sinCosScaled4(_mm_loadu_ps(phases), _mm_loadu_ps(amplitudes), cursor);
#else
    for (int k = 0; k < 4; ++k) {
        const float x = phases[k];
        const bool finite = std::isfinite(x);
        cursor[2 * k] = finite ? amplitudes[k] * std::cos(x) : NAN;
        cursor[2 * k + 1] = finite ? amplitudes[k] * std::sin(x) : NAN;
    }
    cursor += 8;
#endif
}

namespace {

KRV_WIDE_CLONES void addEach(float* __restrict sum, const float* __restrict x, int n) {
    for (int k = 0; k < n; ++k) sum[k] += x[k];
}

#ifdef KRV_HAVE_AVX2_KERNELS
// Eight at a time and the last 1 to 7 under a mask: one loop whatever the alignment, so that the
// varying lengths of the overlap-add do not cost a mispredicted prologue and epilogue each.
KRV_AVX2 void addEach8(float* sum, const float* x, int n) {
    int k = 0;
    for (; k + 8 <= n; k += 8) _mm256_storeu_ps(sum + k, _mm256_add_ps(_mm256_loadu_ps(sum + k), _mm256_loadu_ps(x + k)));
    if (k < n) {
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256 total = _mm256_add_ps(_mm256_maskload_ps(sum + k, mask), _mm256_maskload_ps(x + k, mask));
        _mm256_maskstore_ps(sum + k, mask, total);
    }
}
#endif

}  // namespace

void addSamples(float* sum, const float* x, int n, bool wide) {
#ifdef KRV_HAVE_AVX2_KERNELS
    if (wide && hasAvx2()) {
        addEach8(sum, x, n);
        return;
    }
#else
    (void)wide;
#endif
    addEach(sum, x, n);
}

// ---- Phase propagation

void propagatePhases(float* P, int n, const float* f, float dcPhase, double step, double sampleRate,
                     double inframeStep) {
    if (n <= 0) return;
    const double k = kTwoPiD * step / sampleRate;
    for (int i = 1; i < n - 1; ++i) {
        const double advance = k * f[i];
        P[i] = wrap(static_cast<float>(P[i] + advance));
    }
    propagateEnds(P, n, f, dcPhase, step, sampleRate, inframeStep);
}

void propagatePhasesVec4(float* P, int n, const float* f, float dcPhase, double step, double sampleRate,
                         double inframeStep) {
#if defined(__SSE2__)
    if (!vec4Fits(n, P, f)) {
        propagatePhases(P, n, f, dcPhase, step, sampleRate, inframeStep);
        return;
    }
    // The advance in double and the sum rounded once, as in the scalar form: a stretch adds these
    // phases up over every frame, so a rounding of the factor would grow into a drift.
    const double factor = kTwoPiD * step / sampleRate;
#ifdef KRV_HAVE_AVX2_KERNELS
    if (hasAvx2()) {
        propagate8(P, n, f, factor);
        propagateEnds(P, n, f, dcPhase, step, sampleRate, inframeStep);
        return;
    }
#endif
    const __m128d k = _mm_set1_pd(factor);
    for (int i = 0; i + 4 <= n - 1; i += 4) {
        const __m128 p = _mm_load_ps(P + i);
        const __m128 fr = _mm_load_ps(f + i);
        const __m128d lo = _mm_add_pd(_mm_cvtps_pd(p), _mm_mul_pd(k, _mm_cvtps_pd(fr)));
        const __m128d hi = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(p, p)), _mm_mul_pd(k, _mm_cvtps_pd(_mm_movehl_ps(fr, fr))));
        _mm_store_ps(P + i, wrap4(_mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi))));
    }
    propagateEnds(P, n, f, dcPhase, step, sampleRate, inframeStep);
#else
    propagatePhases(P, n, f, dcPhase, step, sampleRate, inframeStep);
#endif
}

// ---- Polar-to-complex kernels

void SynthFrame::polarToCart(const float* phases) {
    const int n = mData.size() / 2;
    if (n < 1) return;
    float* out = mData.data();
    const norvix::VectorSlice<float>& amplitudes = mRealView;
    const float a0 = amplitudes[0];
    out[0] = static_cast<float>(a0 * std::cos(double(phases[0])));
    out[1] = static_cast<float>(a0 * std::sin(double(phases[0])));
    for (int k = 1; k < n - 1; ++k) {
        const float a = amplitudes[k];
        if (a > 0.0f || std::isnan(a)) {
            const double p = phases[k];
            out[2 * k] = static_cast<float>(a * std::cos(p));
            out[2 * k + 1] = static_cast<float>(a * std::sin(p));
        } else {
            out[2 * k] = 0.0f;
            out[2 * k + 1] = 0.0f;
        }
    }
    if (n >= 2) out[1] = nyquistValue(amplitudes[n - 1], phases[n - 1]);
}

void SynthFrame::polarToCartCentered(const float* phases, int w) {
    const int n = mData.size() / 2;
    if (n < 1) return;
    const int N = 2 * n - 2;
    float* out = mData.data();
    const norvix::VectorSlice<float>& amplitudes = mRealView;
    const double g = N > 0 ? (w - 1) * kPiD / N : 0.0;
    const float a0 = amplitudes[0];
    out[0] = static_cast<float>(a0 * std::cos(double(phases[0])));
    out[1] = static_cast<float>(a0 * std::sin(double(phases[0])));
    double ramp = 0.0;
    for (int k = 1; k < n - 1; ++k) {
        ramp += g;
        if (ramp > double(kTwoPi)) ramp -= kTwoPiD;
        const float a = amplitudes[k];
        if (a > 0.0f || std::isnan(a)) {
            const double p = double(phases[k]) - ramp;
            out[2 * k] = static_cast<float>(a * std::cos(p));
            out[2 * k + 1] = static_cast<float>(a * std::sin(p));
        } else {
            out[2 * k] = 0.0f;
            out[2 * k + 1] = 0.0f;
        }
    }
    if (n >= 2) out[1] = nyquistValue(amplitudes[n - 1], phases[n - 1]);
}

void SynthFrame::polarToCartVec4(const float* phases) {
#if defined(__SSE2__)
    const int n = mData.size() / 2;
    if (!vec4Fits(n, mData.data(), phases)) {
        polarToCart(phases);
        return;
    }
    float* data = mData.data();
    polarToCart4(data, data, phases, n, _mm_setzero_ps(), 0.0f);
    data[1] = nyquistValue(data[2 * (n - 1)], phases[n - 1]);
#else
    polarToCart(phases);
#endif
}

void SynthFrame::polarToCartCenteredVec4(const float* phases, int w, const float* pairs) {
    const int n = mData.size() / 2;
    float* data = mData.data();
    if (!pairs) pairs = data;
#if defined(__SSE2__)
    if (!vec4Fits(n, data, phases)) {
        copyPairs(data, pairs, 0, n);
        polarToCartCentered(phases, w);
        return;
    }
    const int N = 2 * n - 2;
    const double g = (w - 1) * kPiD / N;
    float groupStep = static_cast<float>(4 * g);
    for (int k = 0; k < 2 && groupStep >= kTwoPi; ++k) groupStep -= kTwoPi;
    const __m128 ramp = _mm_setr_ps(0.0f, static_cast<float>(g), static_cast<float>(2 * g), static_cast<float>(3 * g));
    polarToCart4(data, pairs, phases, n, ramp, groupStep);
    data[1] = nyquistValue(data[2 * (n - 1)], phases[n - 1]);
#else
    copyPairs(data, pairs, 0, n);
    polarToCartCentered(phases, w);
#endif
}

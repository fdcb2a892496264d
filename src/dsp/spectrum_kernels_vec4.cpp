// The four-lane spectrum kernels: four bins per step on SSE2 registers. The magnitude and polar
// kernels work in single precision with a rational arctangent in place of the library's; the
// frequency kernel rounds as its scalar twin does (see there). Without SSE2, and for sizes the
// blocks of four do not fit, they run the scalar kernels.
#include <cfloat>
#include <cmath>
#include <vector>

#include "dsp/spectrum_kernels.h"
#include "dsp/spectrum_kernels_common.h"
#include "platform/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

using namespace spectrum_kernels;

namespace {

// Four-lane forms need whole blocks of four bins below Nyquist.
bool fitsBlocks(int N) { return N >= 8 && N % 8 == 0; }

}  // namespace

#if defined(__SSE2__)

namespace {

inline __m128 absMask() { return _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)); }
inline __m128 signMask() { return _mm_castsi128_ps(_mm_set1_epi32(int(0x80000000u))); }
inline __m128 select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

// The real and imaginary parts of the four bins whose pairs start at p (eight floats).
inline void loadBins(const float* p, __m128& re, __m128& im) {
    const __m128 lo = _mm_loadu_ps(p);
    const __m128 hi = _mm_loadu_ps(p + 4);
    re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    im = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

// Writes the four pairs (a, b) as eight floats from p.
inline void storePairs(float* p, __m128 a, __m128 b) {
    _mm_storeu_ps(p, _mm_unpacklo_ps(a, b));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(a, b));
}

// The first block's lane 0 holds the (DC, Nyquist) pair: its imaginary part counts as +0.
inline __m128 clearFirstLane(__m128 v) {
    return _mm_and_ps(v, _mm_castsi128_ps(_mm_set_epi32(-1, -1, -1, 0)));
}

inline __m128 magnitude4(__m128 re, __m128 im) {
    return _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
}

// atan2(y, x) by a rational approximation of atan on [-1, 1] (within 3 units of the last place);
// signs come from the sign bits, so a negative zero counts as negative. Lane by lane the same
// operations as spectrum_kernels::rationalAtan2, so both give the same bits.
inline __m128 atan2Vec4(__m128 y, __m128 x) {
    const __m128 pi = _mm_set1_ps(kPi);
    const __m128 halfPi = _mm_set1_ps(kPi / 2);
    const __m128 ySign = _mm_and_ps(y, signMask());
    // x' = x with its magnitude raised to at least FLT_MIN, guarding the division.
    const __m128 xAbs = _mm_max_ps(_mm_and_ps(x, absMask()), _mm_set1_ps(FLT_MIN));
    const __m128 xGuarded = _mm_or_ps(xAbs, _mm_and_ps(x, signMask()));
    const __m128 xNegative = _mm_castsi128_ps(_mm_srai_epi32(_mm_castps_si128(x), 31));
    const __m128 inner = _mm_cmple_ps(_mm_and_ps(y, absMask()), xAbs);  // |y| <= |x'|

    // One division of the chosen operands: each lane's quotient is the one it would keep.
    const __m128 h = _mm_div_ps(select(inner, y, _mm_xor_ps(x, signMask())), select(inner, xGuarded, y));
    const __m128 baseInner = _mm_and_ps(xNegative, _mm_or_ps(pi, ySign));
    const __m128 base = select(inner, baseInner, _mm_or_ps(halfPi, ySign));

    const __m128 u = _mm_mul_ps(h, h);
    const __m128 p1 = _mm_add_ps(_mm_mul_ps(_mm_add_ps(u, _mm_set1_ps(1.1907636f)), u), _mm_set1_ps(2.4787807f));
    const __m128 p2 = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(u, _mm_set1_ps(4.877095f)), u), _mm_set1_ps(6.6592264f));
    const __m128 p3 = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(u, _mm_set1_ps(2.154753f)), u), _mm_set1_ps(4.70582f));
    __m128 t = _mm_mul_ps(_mm_set1_ps(0.0025736135f), u);
    t = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(t, p1), p2), p3);
    t = _mm_mul_ps(u, _mm_add_ps(_mm_set1_ps(-0.33333018f), t));
    const __m128 approx = _mm_mul_ps(h, _mm_add_ps(_mm_set1_ps(1.0f), t));
    return _mm_add_ps(base, approx);
}

}  // namespace

void cartToMagnitudeComplexVec4(int N, const float* X, std::complex<float>* out) {
    if (!fitsBlocks(N)) {
        cartToMagnitudeComplex(N, X, out);
        return;
    }
    float* o = reinterpret_cast<float*>(out);
    const float nyquist = X[1];
    const __m128 zero = _mm_setzero_ps();
    for (int k = 0; k < N / 2; k += 4) {
        __m128 re, im;
        loadBins(X + 2 * k, re, im);
        if (k == 0) im = clearFirstLane(im);
        storePairs(o + 2 * k, magnitude4(re, im), zero);
    }
    o[N] = std::fabs(nyquist);
    o[N + 1] = 0.0f;
}

void cartToAmplitudeVec4(int count, const float* X, float* out) {
    if (count < 4) {
        cartToAmplitude(count, X, out);
        return;
    }
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        __m128 re, im;
        loadBins(X + 2 * k, re, im);
        if (k == 0) im = clearFirstLane(im);
        _mm_storeu_ps(out + k, magnitude4(re, im));
    }
    for (; k < count; ++k) {
        const float re = X[2 * k], im = X[2 * k + 1];
        out[k] = std::sqrt(re * re + im * im);
    }
}

void cartToPolarVec4(int N, const float* X, float* AP) {
    if (!fitsBlocks(N)) {
        cartToPolar(N, X, AP);
        return;
    }
    const float nyquist = X[1];
    for (int k = 0; k < N / 2; k += 4) {
        __m128 re, im;
        loadBins(X + 2 * k, re, im);
        if (k == 0) im = clearFirstLane(im);
        const __m128 amplitude = magnitude4(re, im);
        // Bins of magnitude 0 take phase 0, as in the scalar form; the DC lane keeps the
        // arctangent of (+0, DC): 0, or pi for a negative value.
        __m128 phase = atan2Vec4(im, re);
        __m128 zeroBin = _mm_cmpeq_ps(amplitude, _mm_setzero_ps());
        if (k == 0) zeroBin = clearFirstLane(zeroBin);
        phase = _mm_andnot_ps(zeroBin, phase);
        storePairs(AP + 2 * k, amplitude, phase);
    }
    if (nyquist > 0.0f) {
        AP[N] = nyquist;
        AP[N + 1] = 0.0f;
    } else {
        AP[N] = -nyquist;
        AP[N + 1] = kPi;
    }
}

namespace {

// The expected phase advance and the centring offset of every bin, accumulated bin by bin in single
// precision exactly as the scalar kernel does, so that both forms round alike. Kept per thread
// for the last few (size, hop, window) seen: consecutive frames share them, or take turns among a
// few hops when the step between frames is not a whole number of samples, and the sums, one
// rounding after another, take longer than the kernel itself.
struct BinRamps {
    int N = 0;
    float advancePerBin = 0.0f;
    float centring = 0.0f;
    std::vector<float> expected;
    std::vector<float> offset;
};

const BinRamps& binRamps(int N, float advancePerBin, float centring) {
    constexpr int kKept = 4;
    thread_local BinRamps kept[kKept];
    thread_local int oldest = 0;
    for (const BinRamps& r : kept)
        if (r.N == N && r.advancePerBin == advancePerBin && r.centring == centring && !r.expected.empty()) return r;
    BinRamps& r = kept[oldest];
    oldest = (oldest + 1) % kKept;
    r.N = N;
    r.advancePerBin = advancePerBin;
    r.centring = centring;
    r.expected.assign(N / 2, 0.0f);
    r.offset.assign(N / 2, 0.0f);
    float expected = 0.0f;
    float offset = 0.0f;
    for (int k = 1; k < N / 2; ++k) {
        expected += advancePerBin;
        offset += centring;
        if (offset > kTwoPi) offset -= kTwoPi;
        r.expected[k] = expected;
        r.offset[k] = offset;
    }
    return r;
}

// x - 2 pi r, r the integer nearest to the single-precision quotient x / 2 pi with ties to even, as
// the scalar wrap. The product with 1 / 2 pi picks the same integer unless it lies close to a
// half-integer (or far out); only then is the division worth its time.
inline __m128 wrapEven4(__m128 x) {
    const __m128 twoPi = _mm_set1_ps(kTwoPi);
    const __m128 q = _mm_mul_ps(x, _mm_set1_ps(0.15915494f));
    __m128 r = _mm_cvtepi32_ps(_mm_cvtps_epi32(q));
    const __m128 sure = _mm_and_ps(_mm_cmple_ps(_mm_and_ps(_mm_sub_ps(q, r), absMask()), _mm_set1_ps(0.49609375f)),
                                   _mm_cmplt_ps(_mm_and_ps(q, absMask()), _mm_set1_ps(2048.0f)));
    if (_mm_movemask_ps(sure) != 15) r = _mm_cvtepi32_ps(_mm_cvtps_epi32(_mm_div_ps(x, twoPi)));
    return _mm_sub_ps(x, _mm_mul_ps(twoPi, r));
}

// sqrt(re^2 + im^2) in double, rounded to single precision, as the scalar magnitude.
inline __m128 magnitudeDouble4(__m128 re, __m128 im) {
    const __m128d reLo = _mm_cvtps_pd(re), imLo = _mm_cvtps_pd(im);
    const __m128d reHi = _mm_cvtps_pd(_mm_movehl_ps(re, re)), imHi = _mm_cvtps_pd(_mm_movehl_ps(im, im));
    const __m128d lo = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(reLo, reLo), _mm_mul_pd(imLo, imLo)));
    const __m128d hi = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(reHi, reHi), _mm_mul_pd(imHi, imHi)));
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

// What every block of the frequency kernel reads besides the spectrum.
struct FreqRun {
    const float* X;
    const float* expectedOf;
    const float* offsetOf;
    float* AP;
    float* F;
    float* P;
    float toHertz;
};

// Bins k .. k + 3; returns the lanes whose magnitude is not above 0 (NaN included, as in the scalar
// form).
inline __m128 freqBlock4(const FreqRun& r, int k) {
    __m128 re, im;
    loadBins(r.X + 2 * k, re, im);
    if (k == 0) im = clearFirstLane(im);
    const __m128 amplitude = magnitudeDouble4(re, im);
    const __m128 positive = _mm_cmpgt_ps(amplitude, _mm_setzero_ps());
    const __m128 offset = _mm_loadu_ps(r.offsetOf + k);
    const __m128 expected = _mm_loadu_ps(r.expectedOf + k);
    // A bin of magnitude 0 takes its centring offset as phase, as in the scalar form.
    const __m128 theta = select(positive, _mm_add_ps(atan2Vec4(im, re), offset), offset);
    const __m128 previous = _mm_loadu_ps(r.P + k);
    const __m128 deviation = wrapEven4(_mm_sub_ps(_mm_sub_ps(theta, expected), previous));
    _mm_storeu_ps(r.F + k, _mm_mul_ps(_mm_add_ps(expected, deviation), _mm_set1_ps(r.toHertz)));
    const __m128 phase = wrapEven4(theta);
    _mm_storeu_ps(r.P + k, phase);
    storePairs(r.AP + 2 * k, amplitude, phase);
    return _mm_andnot_ps(positive, _mm_castsi128_ps(_mm_set1_epi32(-1)));
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KRV_HAVE_AVX2_KERNELS 1
#define KRV_AVX2 __attribute__((target("avx2")))

// The eight-lane forms of the block's steps: lane by lane the operations of the four-lane ones.
// mask lanes are all ones or all zeros, so the blend by sign bit picks as and/andnot/or would.
KRV_AVX2 inline __m256 select8(__m256 mask, __m256 a, __m256 b) { return _mm256_blendv_ps(b, a, mask); }

KRV_AVX2 inline __m256 atan2Vec8(__m256 y, __m256 x) {
    const __m256 signMask8 = _mm256_castsi256_ps(_mm256_set1_epi32(int(0x80000000u)));
    const __m256 absMask8 = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 pi = _mm256_set1_ps(kPi);
    const __m256 halfPi = _mm256_set1_ps(kPi / 2);
    const __m256 ySign = _mm256_and_ps(y, signMask8);
    const __m256 xAbs = _mm256_max_ps(_mm256_and_ps(x, absMask8), _mm256_set1_ps(FLT_MIN));
    const __m256 xGuarded = _mm256_or_ps(xAbs, _mm256_and_ps(x, signMask8));
    const __m256 xNegative = _mm256_castsi256_ps(_mm256_srai_epi32(_mm256_castps_si256(x), 31));
    const __m256 inner = _mm256_cmp_ps(_mm256_and_ps(y, absMask8), xAbs, _CMP_LE_OS);

    // One division of the chosen operands: each lane's quotient is the one it would keep.
    const __m256 h = _mm256_div_ps(select8(inner, y, _mm256_xor_ps(x, signMask8)), select8(inner, xGuarded, y));
    const __m256 baseInner = _mm256_and_ps(xNegative, _mm256_or_ps(pi, ySign));
    const __m256 base = select8(inner, baseInner, _mm256_or_ps(halfPi, ySign));

    const __m256 u = _mm256_mul_ps(h, h);
    const __m256 p1 =
        _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(u, _mm256_set1_ps(1.1907636f)), u), _mm256_set1_ps(2.4787807f));
    const __m256 p2 =
        _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(u, _mm256_set1_ps(4.877095f)), u), _mm256_set1_ps(6.6592264f));
    const __m256 p3 =
        _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(u, _mm256_set1_ps(2.154753f)), u), _mm256_set1_ps(4.70582f));
    __m256 t = _mm256_mul_ps(_mm256_set1_ps(0.0025736135f), u);
    t = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(t, p1), p2), p3);
    t = _mm256_mul_ps(u, _mm256_add_ps(_mm256_set1_ps(-0.33333018f), t));
    const __m256 approx = _mm256_mul_ps(h, _mm256_add_ps(_mm256_set1_ps(1.0f), t));
    return _mm256_add_ps(base, approx);
}

// The wrap of wrapEven4 in two steps, so that a block can test all its lanes with one branch:
// the integer from the product with 1 / 2 pi, with the lanes where it is sure to be the quotient's,
// The integers are rounded in place (ties to even) rather than through int32: the same values
// below 2^31, only the sign of a zero may differ, and x - 2 pi r is then the same unless x is -0,
// which no wrapped value here is (see freqBlocks8). Infinities and NaN are never sure.
//
// How sure: 0.15915494f x 6.2831855f lies within 0.21 x 2^-24 of 1, so the product q and the
// quotient x / 6.2831855f, each rounded once, lie within 2.3 x 2^-24 |q| < 2^-22 |q| of each
// other. Where q lies closer than 0.5 - 2^-20 |q| - 2^-16 to its nearest integer (the bound itself
// rounded within 2^-25), the quotient has the same nearest integer, and it is no tie. A fixed
// margin, as wrapEven4's, sent about one block in eight to the division; this one, a few in ten
// thousand.
KRV_AVX2 inline __m256 nearest8(__m256 q) { return _mm256_round_ps(q, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }

KRV_AVX2 inline __m256 quickQuotient8(__m256 x, __m256& sure) {
    const __m256 absMask8 = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 q = _mm256_mul_ps(x, _mm256_set1_ps(0.15915494f));
    const __m256 r = nearest8(q);
    const __m256 bound = _mm256_sub_ps(_mm256_set1_ps(0.4999847412109375f),
                                       _mm256_mul_ps(_mm256_and_ps(q, absMask8), _mm256_set1_ps(9.5367431640625e-07f)));
    sure = _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(q, r), absMask8), bound, _CMP_LE_OS);
    return r;
}

// The same for a value known to lie within a few turns of 0 (or to be NaN): there |q| < 64, and the
// margin 2^-16 alone covers 2^-22 |q|.
KRV_AVX2 inline __m256 quickQuotientNear8(__m256 x, __m256& sure) {
    const __m256 absMask8 = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 q = _mm256_mul_ps(x, _mm256_set1_ps(0.15915494f));
    const __m256 r = nearest8(q);
    sure = _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(q, r), absMask8), _mm256_set1_ps(0.4999847412109375f),
                         _CMP_LE_OS);
    return r;
}

// and the integer nearest to the quotient itself, for blocks where some lane is not sure.
KRV_AVX2 inline __m256 exactQuotient8(__m256 x) {
    return _mm256_cvtepi32_ps(_mm256_cvtps_epi32(_mm256_div_ps(x, _mm256_set1_ps(kTwoPi))));
}

KRV_AVX2 inline __m256 takeTurns8(__m256 x, __m256 r) { return _mm256_sub_ps(x, _mm256_mul_ps(_mm256_set1_ps(kTwoPi), r)); }

KRV_AVX2 inline __m128 magnitudeDoubleHalf(__m128 re, __m128 im) {
    const __m256d r = _mm256_cvtps_pd(re), i = _mm256_cvtps_pd(im);
    return _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(r, r), _mm256_mul_pd(i, i))));
}

// The first sweep of one block of eight bins from k: magnitudes and arctangents, left in the
// block's own pairs; returns the lanes of magnitude above 0. In the block from bin 0, lane 0 holds
// the (DC, Nyquist) pair: its imaginary part counts as +0.
template <bool kFromDc>
KRV_AVX2 inline __m256 freqSweep8(const float* X, const float* offsetOf, float* AP, int k) {
    const __m256 v0 = _mm256_loadu_ps(X + 2 * k);
    const __m256 v1 = _mm256_loadu_ps(X + 2 * k + 8);
    // Bins 0 1 4 5 | 2 3 6 7 in 64-bit chunks, put in order.
    const __m256 re = _mm256_castpd_ps(_mm256_permute4x64_pd(
        _mm256_castps_pd(_mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
    __m256 im = _mm256_castpd_ps(_mm256_permute4x64_pd(
        _mm256_castps_pd(_mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0)));
    if constexpr (kFromDc) im = _mm256_and_ps(im, _mm256_castsi256_ps(_mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1)));
    const __m128 ampLo = magnitudeDoubleHalf(_mm256_castps256_ps128(re), _mm256_castps256_ps128(im));
    const __m128 ampHi = magnitudeDoubleHalf(_mm256_extractf128_ps(re, 1), _mm256_extractf128_ps(im, 1));
    const __m256 amplitude = _mm256_insertf128_ps(_mm256_castps128_ps256(ampLo), ampHi, 1);
    const __m256 positive = _mm256_cmp_ps(amplitude, _mm256_setzero_ps(), _CMP_GT_OS);
    const __m256 offset = _mm256_loadu_ps(offsetOf + k);
    const __m256 theta = select8(positive, _mm256_add_ps(atan2Vec8(im, re), offset), offset);
    _mm256_storeu_ps(AP + 2 * k, amplitude);
    _mm256_storeu_ps(AP + 2 * k + 8, theta);
    return positive;
}

// Blocks of eight bins from k (0, or a multiple of 4) while they fit below Nyquist; returns the first
// bin left and adds the lanes of magnitude not above 0 to `notPositive`.
KRV_AVX2 int freqBlocks8(const FreqRun& r, int k, int end, __m128& notPositive) {
    const __m256 toHertz = _mm256_set1_ps(r.toHertz);
    // Locals: the stores below could otherwise alias the run's pointers and reload them.
    const float* const X = r.X;
    const float* const expectedOf = r.expectedOf;
    const float* const offsetOf = r.offsetOf;
    float* const AP = r.AP;
    float* const F = r.F;
    float* const P = r.P;
    // Two sweeps: the arctangents and magnitudes first, then the wraps. Each block's chain of
    // dependent steps is long; split, the processor overlaps more blocks of each sweep. The first
    // sweep leaves a block's eight magnitudes and eight phases in the block's own pairs (read
    // already, when the spectrum is converted in place).
    const int start = k;
    // The lanes seen above 0 in every block so far; the DC lane does not count for the flag, as in
    // the four-lane form.
    __m256 allPositive = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    if (k == 0 && k + 8 <= end) {
        allPositive = _mm256_or_ps(freqSweep8<true>(X, offsetOf, AP, 0),
                                   _mm256_castsi256_ps(_mm256_setr_epi32(-1, 0, 0, 0, 0, 0, 0, 0)));
        k = 8;
    }
    for (; k + 8 <= end; k += 8) allPositive = _mm256_and_ps(allPositive, freqSweep8<false>(X, offsetOf, AP, k));
    for (int b = start; b < k; b += 8) {
        const __m256 amplitude = _mm256_loadu_ps(AP + 2 * b);
        const __m256 theta = _mm256_loadu_ps(AP + 2 * b + 8);
        const __m256 expected = _mm256_loadu_ps(expectedOf + b);
        const __m256 previous = _mm256_loadu_ps(P + b);
        const __m256 advance = _mm256_sub_ps(_mm256_sub_ps(theta, expected), previous);
        __m256 sureAdvance, surePhase;
        __m256 turnsAdvance = quickQuotient8(advance, sureAdvance);
        // theta is an arctangent plus a centring offset in [0, 2 pi], or that offset: within
        // [-pi, 3 pi], or NaN; never -0 (the offsets are positive above DC, where the arctangent
        // of (+0, x) is +0 or pi), and so neither is the advance.
        __m256 turnsPhase = quickQuotientNear8(theta, surePhase);
        if (_mm256_movemask_ps(_mm256_and_ps(sureAdvance, surePhase)) != 255) {
            turnsAdvance = exactQuotient8(advance);
            turnsPhase = exactQuotient8(theta);
        }
        const __m256 deviation = takeTurns8(advance, turnsAdvance);
        _mm256_storeu_ps(F + b, _mm256_mul_ps(_mm256_add_ps(expected, deviation), toHertz));
        const __m256 phase = takeTurns8(theta, turnsPhase);
        _mm256_storeu_ps(P + b, phase);
        const __m256 lo = _mm256_unpacklo_ps(amplitude, phase);  // bins 0 1 | 4 5
        const __m256 hi = _mm256_unpackhi_ps(amplitude, phase);  // bins 2 3 | 6 7
        _mm256_storeu_ps(AP + 2 * b, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(AP + 2 * b + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    const __m256 flagged = _mm256_xor_ps(allPositive, _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
    notPositive = _mm_or_ps(notPositive, _mm_or_ps(_mm256_castps256_ps128(flagged), _mm256_extractf128_ps(flagged, 1)));
    return k;
}
#endif

}  // namespace

bool cartToPolarFreqVec4(int M, int N, double sampleRate, const float* X, double hop, float* AP, float* F,
                         float* P) {
    if (!fitsBlocks(N)) return cartToPolarFreq(M, N, sampleRate, X, hop, AP, F, P);
    requireHop(hop);
    const float dc = X[0];
    const float nyquist = X[1];
    const float advancePerBin = static_cast<float>(kTwoPiDouble * hop / N);
    const float centring = static_cast<float>(kPiDouble * (M - 1) / N);
    const BinRamps& ramps = binRamps(N, advancePerBin, centring);
    const FreqRun run{X, ramps.expected.data(), ramps.offset.data(), AP, F, P,
                      static_cast<float>(sampleRate / (kTwoPiDouble * hop))};
    __m128 notPositive = _mm_setzero_ps();
    int k = 0;
#ifdef KRV_HAVE_AVX2_KERNELS
    if (cpu_features::avx2()) k = freqBlocks8(run, k, N / 2, notPositive);
#endif
    if (k == 0) {
        // The DC lane does not count for the zero-magnitude flag.
        notPositive = _mm_and_ps(freqBlock4(run, 0), _mm_castsi128_ps(_mm_setr_epi32(0, -1, -1, -1)));
        k = 4;
    }
    for (; k < N / 2; k += 4) notPositive = _mm_or_ps(notPositive, freqBlock4(run, k));
    const bool zeroBinSeen = _mm_movemask_ps(notPositive) != 0;

    realPair(dc, AP);
    F[0] = 0.0f;
    P[0] = AP[1];
    realPair(nyquist, AP + N);
    const float p = AP[N + 1];
    F[N / 2] = nyquistFrequency(sampleRate, p, P[N / 2]);
    P[N / 2] = p;
    return zeroBinSeen;
}

#else  // no SSE2: the scalar kernels

void cartToMagnitudeComplexVec4(int N, const float* X, std::complex<float>* out) { cartToMagnitudeComplex(N, X, out); }
void cartToAmplitudeVec4(int count, const float* X, float* out) { cartToAmplitude(count, X, out); }
void cartToPolarVec4(int N, const float* X, float* AP) { cartToPolar(N, X, AP); }
bool cartToPolarFreqVec4(int M, int N, double sampleRate, const float* X, double hop, float* AP, float* F,
                         float* P) {
    return cartToPolarFreq(M, N, sampleRate, X, hop, AP, F, P);
}

#endif

// Application of an envelope change to a frame's spectrum: the low-band clearing of upward
// transpositions, the amplitude change, the phase change (followed at a limited rate where the
// frame carries frequencies) and the restoration of energy and loudness.
#include "modules/analysis/envelope/envapply.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/krv_window.h"
#include "dsp/spectrum_kernels_common.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "modules/connexion.h"
#include "norvix/norvix_reduce.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

namespace {

constexpr float kLog2e = 1.442695f;
// ln 2 is split in two: the high part has 15 significant bits, so its product with a whole
// exponent of up to eight bits is exact in float, and the low part supplies the remainder.
constexpr float kLn2Hi = 0.693145751953125f;
constexpr float kLn2Lo = 1.428606765330187e-06f;
constexpr float kExpHigh = 88.72283f;   // ln FLT_MAX
constexpr float kExpLow = -87.33654f;   // ln FLT_MIN
constexpr float kTwoTo23 = 8388608.0f;
// kC[k] multiplies r^(k+1) in the polynomial for e^r over the reduced range from 0 to ln 2; the
// kernels add the constant term 1 themselves.
constexpr float kC[6] = {0.9999996423721313f,   0.5000078678131104f,  0.16659851372241974f,
                         0.041945409029722214f, 0.007755299564450979f, 0.001965719973668456f};
constexpr double kTwoPi = 6.283185307179586;

// Splits e^x into 2^n * e^r with n = floor(x * log2 e). For x = -1, t = -1.4427 rounds to -1,
// which lies above t, so n becomes -2; then r = 0.3863, p = 1.4715, and a quarter of that is
// 0.3679.
[[maybe_unused]] float scalarKernel(float x) {
    const float t = x * kLog2e;
    float n = t;
    // Adding 2^23 pushes the fraction out of the float's mantissa, which rounds to a whole number;
    // from 2^23 upwards t has no fraction left to remove.
    if (std::fabs(t) < kTwoTo23) {
        n = std::copysign((std::fabs(t) + kTwoTo23) - kTwoTo23, t);
        if (n > t) n -= 1.0f;
    }
    const float r = (x - n * kLn2Hi) - n * kLn2Lo;
    const float p = 1.0f + r * (kC[0] + r * (kC[1] + r * (kC[2] + r * (kC[3] + r * (kC[4] + r * kC[5])))));
    // Tested before the exponent is built, because outside these limits n + 127 may not be the
    // exponent of a finite float. x = 88.7 gives n = 127 and 254, the largest finite one.
    if (x >= kExpHigh) return FLT_MAX;
    if (x <= kExpLow) return 0.0f;
    const uint32_t bits = uint32_t(int32_t(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return std::min(p * scale, FLT_MAX);
}

#if defined(__SSE2__)
inline __m128 exp4(__m128 x) {
    const __m128 t = _mm_mul_ps(x, _mm_set1_ps(kLog2e));
    // floor(t): round |t| by the 2^23 shift, restore the sign, step down where it rose above t.
    const __m128 signMask = _mm_set1_ps(-0.0f);
    const __m128 magnitude = _mm_andnot_ps(signMask, t);
    const __m128 big = _mm_set1_ps(kTwoTo23);
    __m128 n = _mm_sub_ps(_mm_add_ps(magnitude, big), big);
    n = _mm_or_ps(n, _mm_and_ps(signMask, t));
    n = _mm_sub_ps(n, _mm_and_ps(_mm_cmpgt_ps(n, t), _mm_set1_ps(1.0f)));
    const __m128 huge = _mm_cmpge_ps(magnitude, big);
    n = _mm_or_ps(_mm_and_ps(huge, t), _mm_andnot_ps(huge, n));

    const __m128 r =
        _mm_sub_ps(_mm_sub_ps(x, _mm_mul_ps(n, _mm_set1_ps(kLn2Hi))), _mm_mul_ps(n, _mm_set1_ps(kLn2Lo)));
    __m128 p = _mm_set1_ps(kC[5]);
    for (int k = 4; k >= 0; --k) p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(kC[k]));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.0f));

    // Lanes outside the limits get a meaningless exponent here; the two masks below replace their
    // results.
    const __m128i exponent = _mm_add_epi32(_mm_cvttps_epi32(n), _mm_set1_epi32(127));
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(exponent, 23));
    __m128 e = _mm_mul_ps(p, scale);
    const __m128 over = _mm_cmpge_ps(x, _mm_set1_ps(kExpHigh));
    const __m128 under = _mm_cmple_ps(x, _mm_set1_ps(kExpLow));
    e = _mm_andnot_ps(under, e);
    e = _mm_or_ps(_mm_and_ps(over, _mm_set1_ps(HUGE_VALF)), _mm_andnot_ps(over, e));
    // The operand order matters: this minimum returns its second operand when either is NaN, so a
    // NaN lane gives FLT_MAX.
    return _mm_min_ps(e, _mm_set1_ps(FLT_MAX));
}
#endif

}  // namespace

void envelopeExp4(const float* x, float* out) {
#if defined(__SSE2__)
    _mm_storeu_ps(out, exp4(_mm_loadu_ps(x)));
#else
    for (int i = 0; i < 4; ++i) out[i] = scalarKernel(x[i]);
#endif
}

void scalePairs4(float* pairs, const float* x) {
#if defined(__SSE2__)
    // Pairing each factor with a 1 lets one multiplication cover amplitudes and phases alike.
    const __m128 factor = exp4(_mm_loadu_ps(x));
    const __m128 ones = _mm_set1_ps(1.0f);
    const __m128 lo = _mm_unpacklo_ps(factor, ones);  // f0 1 f1 1
    const __m128 hi = _mm_unpackhi_ps(factor, ones);  // f2 1 f3 1
    _mm_storeu_ps(pairs, _mm_mul_ps(_mm_loadu_ps(pairs), lo));
    _mm_storeu_ps(pairs + 4, _mm_mul_ps(_mm_loadu_ps(pairs + 4), hi));
#else
    for (int i = 0; i < 4; ++i) pairs[2 * i] *= scalarKernel(x[i]);
#endif
}

float scaleByExp(float a, float x) {
    // The bound is taken before the product so that a cleared bin stays 0: for x = 1000 the
    // exponential is infinite, and 0 times infinity would be NaN.
    return float(double(a) * std::min(std::exp(double(x)), double(FLT_MAX)));
}

namespace krv {

// Works in place on the frame's two views. The clearing in step 1 also applies to frames that
// return at step 2, and the reference amplitude must be read before step 5 scales it, since step 7
// needs the old value.
void EnvelopeProcessor::applyEnv(DataFrameAna& frame, const DataFrameAna* previous) {
    constexpr const char* kCaller = "krv::EnvelopeProcessor::applyEnv";
    norvix::VectorSlice<float>& A = frame.mRealView;
    norvix::VectorSlice<float>& phases = frame.mImagView;
    const int L = A.size();

    // 1. Low-band clearing of frames transposed upwards.
    if (mTrFilt != 0.0f && norvix::max_value(frame.mHeader.transp_factors) > 1.0) {
        double fc = mTrFilt;
        // A negative setting is a multiple of the frame's mF0: -1.5 with mF0 = 200 gives 300, and
        // with a bin width of 10 bins 0 to 30 are cleared, the last one included.
        if (mTrFilt < 0.0f) fc = std::fabs(double(mTrFilt)) * frame.mHeader.getExtHeader(kCaller).mF0;
        // std::max would pass a NaN through as its first argument, so it is turned into 0
        // explicitly; then just bin 0 is cleared.
        fc = std::isnan(fc) ? 0.0 : std::max(fc, 0.0);
        const float bins = std::nearbyint(float(fc) / mBinWidth);
        if (bins >= 0.0f && L > 0) {
            // Compared as floats first, because converting an infinite or very large value to int
            // is undefined.
            const int last = bins >= float(L - 1) ? L - 1 : int(bins);
            for (int k = 0; k <= last; ++k) A[k] = 0.0f;
        }
    }

    // 2.
    EnvComponent<false>& env = frame.mEnv;
    if (env.mvPart.empty() || frame.mHeader.mEndOfData) return;

    // 3.
    const FrameExtHeader& ext = frame.mHeader.getExtHeader(kCaller);
    (void)ext;
    // Step 5 exponentiates these values, so linear amplitudes would give wrong gains.
    if (!env.mIsLog)
        throw InternalError("applyEnv:: this is a bug, the envelope should be in log at this point\n", -1);

    // 4. The first partial's amplitude before the change.
    float ref = 0.0f;
    // ref stays 0 without a usable first partial, and also where step 1 has already cleared its
    // bin.
    if (frame.mFirstPartialAmpRatio > 1.0f && frame.mFirstPartialAmpPos != 0.0f) {
        const int pos = int(frame.mFirstPartialAmpPos);
        if (pos >= 0 && pos < L) ref = A[pos];
    }

    // 5. Amplitudes.
    const float* change = env.mvPart.data();
    const int count = std::min(L, env.mvPart.size());
    int k = 0;
    // A step of 2 means that amplitudes and phases alternate in memory, the layout scalePairs4
    // expects. With count = 10 it takes bins 0 to 7, and the loop after it takes bins 8 and 9.
    if (mGlobals && mGlobals->useVectorCode() && A.step() == 2) {
        float* pairs = A.data();
        for (; k + 4 <= count; k += 4) scalePairs4(pairs + 2 * k, change + k);
    }
    for (; k < count; ++k) A[k] = scaleByExp(A[k], change[k]);

    // 6. Phases.
    const EnvComponent<true>& envPha = frame.mEnvPha;
    if (!envPha.mvPart.empty()) {
        const int P = std::min(phases.size(), envPha.mvPart.size());
        if (!frame.mFreqReady) {
            const float* delta = envPha.mvPart.data();
            for (int b = 0; b < P; ++b) phases[b] = spectrum_kernels::wrap(phases[b] + delta[b]);
        } else if (previous && previous->mHeader.inSegEndTime == frame.mHeader.inSegEndTime) {
            // The same control time: repeat the previous frame's follow-up.
            frame.mFreq = previous->mFreq;
            applyFollowedPhase(frame);
        } else {
            // mWorkBins carries the applied phase from frame to frame, so it advances once per
            // control time and must be updated before it is added to the phases.
            followPhaseEnvelope(frame);
            applyFollowedPhase(frame);
        }
    }

    // 7.
    restoreEnergyAndLoudness(frame, ref);
}

void EnvelopeProcessor::followPhaseEnvelope(DataFrameAna& frame) {
    const EnvComponent<true>& envPha = frame.mEnvPha;
    const double h = frame.mHeader.inframeStep;
    const double window = frame.mHeader.getExtHeader("krv::EnvelopeProcessor::applyEnv").mWinLength;
    // Factor from a phase difference over h to a frequency: h = 256 at a sample rate of 44100
    // gives 27.4 per radian. Steps shorter than 1 or too long for the window give 0, which also
    // avoids dividing by a zero h.
    const double d = (std::fabs(h) >= 1.0 && std::fabs(h) < 0.8 * window) ? mSampleRate / (kTwoPi * h) : 0.0;
    if (mWorkBins.empty()) {
        // First use: the applied phase jumps to the envelope's.
        mWorkBins.setOrientation(envPha.mvPart.isColumn());
        mWorkBins.resize_fill(envPha.mvPart.size(), 0.0f);
        accumulateLimitedDelta(envPha.mvPart, mWorkBins, -1.0f, d, frame.mFreq);
        return;
    }
    // Fails for d = 0 and also for negative steps, where d is negative.
    if (d > FLT_EPSILON) {
        const double factor = mGlobals ? mGlobals->mMaxFreqDevFac_In_filterFreqLim : 1.0;
        // The limit is the step's share of the window as part of a full turn: h = 256, window =
        // 1024 and factor 1 give 1.571 radians.
        const float limit = float(kTwoPi * h * factor / window);
        accumulateLimitedDelta(envPha.mvPart, mWorkBins, limit, d, frame.mFreq);
    }
    // Otherwise the previous frame's applied phase stays as it is.
}

void EnvelopeProcessor::applyFollowedPhase(DataFrameAna& frame) {
    if (mWorkBins.empty()) return;
    norvix::VectorSlice<float>& phases = frame.mImagView;
    const int P = std::min(phases.size(), mWorkBins.size());
    const float* applied = mWorkBins.data();
    for (int b = 0; b < P; ++b) phases[b] = spectrum_kernels::wrap(phases[b] + applied[b]);
}

}  // namespace krv

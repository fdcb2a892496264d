// Envelope warping: the frequency map of a frame (from the warping parameters, or the map that
// pre-compensates a transposition of the whole frame), and the resampling along it.
#include "modules/analysis/envelope/envwarp.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <initializer_list>
#include <string>

#include "modules/analysis/envelope/envprocessor.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

namespace {

constexpr double kEps23 = 1.1920928955078125e-07;  // 2^-23
constexpr int kNoEnvelopeCategory = 32;

// Linear interpolation of in (abscissae 0 .. m - 1) at x; the end values outside.
// Sets a scratch axis without reallocating once it has reached its size.
void setAxis(norvix::Vector<float>& axis, std::initializer_list<float> values) {
    axis.resize(int(values.size()));
    std::copy(values.begin(), values.end(), axis.data());
}

// The test is written as !(x > 0.0) so that NaN also takes the first value. What passes both tests
// lies strictly between 0 and m - 1, which keeps the int conversion and in[i + 1] in range. With
// in = {2, 4, 8} and x = 1.25, i is 1 and the result is 4 * 0.75 + 8 * 0.25 = 5.
inline float valueAt(const float* in, int m, double x) {
    if (!(x > 0.0)) return in[0];
    if (x >= double(m - 1)) return in[m - 1];
    const int i = int(x);
    const double left = double(i), right = double(i + 1);
    if (right - left <= kEps23) return in[i];
    return float((double(in[i]) * (right - x) + double(in[i + 1]) * (x - left)) / (right - left));
}

}  // namespace

void freqDistort(const norvix::Vector<float>& targetAxis, const norvix::Vector<float>& originalAxis,
                 const norvix::Vector<float>& in, norvix::Vector<float>& out) {
    const norvix::Vector<float>& A = targetAxis;
    const norvix::Vector<float>& B = originalAxis;
    if (A.size() != B.size())
        throw krv::InternalError("freqDistort::Target and Original frequency warping vectors have different size\n",
                                 -1);
    const int L = A.size();
    if (L == 0) {
        out = in;
        return;
    }
    const int M = in.size();
    const float lowest = *std::min_element(A.data(), A.data() + L);
    const float highest = *std::max_element(A.data(), A.data() + L);
    if (lowest > 0.0f || highest < float(M - 1))
        throw krv::InternalError(
            "freqDistort::Target frequency warping vector has to cover the complete frequency axis\n", -1);

    out.setOrientation(in.isColumn());
    out.setText(false);
    out.resize(M);
    if (M == 0) return;
    // src is read at positions far from the bin being written, so out must be a different vector
    // from in.
    const float* src = in.data();
    float* dst = out.data();
    for (int i = 0; i + 1 < L; ++i) {
        const float a0 = A[i], a1 = A[i + 1];
        // A segment without width is a jump in the map. Skipping it avoids a division by zero in
        // the slope; with A = {0, 100, 100, 512}, bin 100 is written by the first segment and
        // again by the last.
        if (a1 == a0) continue;
        if (a1 < a0)
            throw krv::ParameterFileError(std::string(lang_getmessage("envelope-warp:targfreq_decreasing")), -1);
        // A bin on a break point (up to float rounding) belongs to both segments; the later wins.
        int lo = int(std::ceil(double(a0) * (1.0 - kEps23)));
        int hi = int(std::floor(double(a1) * (1.0 + kEps23)));
        lo = std::max(std::min(lo, M - 1), 0);
        hi = std::max(std::min(hi, M - 1), 0);
        if (hi < lo) continue;
        const float b0 = B[i], b1 = B[i + 1];
        if (a0 == b0 && a1 == b1) {
            std::copy(src + lo, src + hi + 1, dst + lo);
            continue;
        }
        // The slope counts original bins per target bin. For A = {0, 512}, B = {0, 1024} and 513
        // bins it is 2: bin 100 reads position 200, and from bin 256 on the last input value
        // repeats.
        const float slope = (b1 - b0) / (a1 - a0);
        const double offset = std::max(double(lo) - double(a0), 0.0);
        // Each bin's value is a pointwise evaluation, so the direction of the walk does not matter.
        for (int k = lo; k <= hi; ++k) {
            const double position = (offset + double(k - lo)) * double(slope) + double(b0);
            dst[k] = valueAt(src, M, position);
        }
    }
}

// The result is the index before the peak, so warpEnvelope adds 1. Strict on the left and loose on
// the right, the test picks the start of a plateau: {1, 3, 3, 2} with count 2 gives 0, for the
// peak at index 1.
int firstLocalMax(const float* e, int count) {
    for (int i = 0; i < count; ++i)
        if (e[i + 1] > e[i] && e[i + 1] >= e[i + 2]) return i;
    return count;
}

double parabolicPeakOffset(double a, double b, double c) {
    if (std::fabs(a - b) < std::max(a, b) * kEps23 && std::fabs(a - c) < std::max(a, c) * kEps23) return 0.0;
    double y0 = a, y1 = b, y2 = c;
    if (a > DBL_MIN && b > DBL_MIN && c > DBL_MIN) {
        y0 = std::log(a);
        y1 = std::log(b);
        y2 = std::log(c);
    }
    const double g = (y0 - 2.0 * y1 + y2) / 2.0;
    // g is the curvature term and divides below; near zero the three points lie almost on a line
    // and have no usable vertex. Logarithms 0, 2, 1 give g = -1.5 and an offset of 0.5 / 3 =
    // 0.167, towards the larger neighbour.
    if (std::fabs(g) < (std::fabs(a) + std::fabs(c)) * kEps23) return 0.0;
    return -(0.5 * (y2 - y0)) / (2.0 * g);
}

namespace krv {

void EnvelopeProcessor::warpEnvelope(const FrameHeader& header, float f0, const EnvComponent<false>& inAmp,
                                     const EnvComponent<true>& inPha, EnvComponent<false>& outAmp,
                                     EnvComponent<true>& outPha) {
    // 1.
    if (inAmp.mvPart.empty())
        throw LogicError(
            " krv::EnvelopeProcessor::warpEnvelope:: envelope transformation requested but no envelope available!!",
            kNoEnvelopeCategory, -1);

    // 2. Another module transposes the spectrum itself unless it resamples.
    const double G = header.transp_ke_factor;
    const bool transposed = std::fabs(G - 1.0) > kEps23 && (mOwnerContext == 0 || mTranspMode == 0);
    const float N = float(mFftSize);
    const float half = float(mFftSize / 2);
    // The two work vectors serve here as target and original axis, so their former content is lost
    // and neither may be passed in as an envelope.
    norvix::Vector<float>& A = mWorkAmp;
    norvix::Vector<float>& B = mWorkPha;
    A.setOrientation(false);
    B.setOrientation(false);

    if (warpingActive()) {
        // 3.
        mWarpParams->fct_interpol(header);
        const FBpf_Distortion& entry = mWarpParams->mCur;
        const int L = entry.mvTargFreq.size();
        A.resize(L);
        B.resize(entry.mvOrigFreq.size());
        for (int i = 0; i < L; ++i) A[i] = float(entry.mvTargFreq[i] / mSampleRate * mFftSize);
        for (int i = 0; i < B.size(); ++i) B[i] = float(entry.mvOrigFreq[i] / mSampleRate * mFftSize);
        if (transposed) {
            if (!B.empty()) {
                const float g = float(G);
                for (int i = 0; i < B.size(); ++i) B[i] *= g;
            } else {
                setAxis(A, {0.0f, half});
                setAxis(B, {0.0f, float(double(half) * G)});
            }
        }
    } else {
        // 4.
        if (!transposed) {
            outAmp = inAmp;
            outPha = inPha;
            return;
        }
        if (mEnvTransp <= float(kEps23)) {
            setAxis(A, {0.0f, half});
            setAxis(B, {0.0f, float(double(half) * G)});
        } else {
            float F;
            if (mEnvTranspInHz) {
                F = float(double(N) * mInvSampleRate * mEnvTransp);
            } else if (f0 >= 0.0f) {
                // An f0 of 0 still counts as known. F is then 0, freqDistort skips the first
                // segment, and the map is the straight line from 0 to half * G.
                F = float(double(N) * mInvSampleRate * f0 * mEnvTransp);
            } else {
                // No fundamental: the envelope's first peak stands in for it.
                const float* e = inAmp.mvPart.data();
                const int M = inAmp.mvPart.size();
                int p = 1;
                if (M >= 3) p = firstLocalMax(e, M - 2) + 1;
                double delta = 0.0;
                if (p > 0 && p < M - 1) delta = parabolicPeakOffset(e[p - 1], e[p], e[p + 1]);
                F = float(mEnvTransp * (double(p) + delta));
            }
            // Bins up to F stay in place and the rest is stretched to end at half * G. With half =
            // 512, G = 2 and F = 20, bin 100 reads 20 + 80 * 1004 / 492 = 183.3. An F above half
            // makes the target axis decrease, and freqDistort throws.
            setAxis(A, {0.0f, F, half});
            setAxis(B, {0.0f, F, float(double(half) * G)});
        }
    }

    // 5, 6.
    freqDistort(A, B, inAmp.mvPart, outAmp.mvPart);
    outAmp.mCont = inAmp.mCont;
    outAmp.mIsLog = inAmp.mIsLog;
    outAmp.mEnergyNormFact = inAmp.mEnergyNormFact;
    // Without mKeepPhase outPha keeps what the caller had in it; the early return above copies the
    // phase regardless.
    if (mKeepPhase) {
        freqDistort(A, B, inPha.mvPart, outPha.mvPart);
        outPha.mCont = inPha.mCont;
    }
}

}  // namespace krv

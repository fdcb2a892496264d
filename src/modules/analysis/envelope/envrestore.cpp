// Restoration of the voiced-band energy, the first partial's prominence and the loudness after
// an envelope change, against the references measured before it.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "dsp/segment_means.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "modules/connexion.h"
#include "norvix/norvix_routines.h"
#include "runtime/settings/equal_loudness.h"

namespace krv {

namespace {

// Rescales the amplitude spectrum in place, from the narrowest correction to the widest. Bins
// around the first partial are raised first, then the voiced band gets the gain that returns its
// energy, fading out over a transition band above it. A single gain over the whole spectrum then
// matches loudness or weighted energy. The order matters, since each step measures the amplitudes
// left by the one before.
constexpr const char* kCaller = "krv::EnvelopeProcessor::applyEnv";

// rnd(x / bw + 0.5) (ties to even) clamped to the bins 0 .. L - 1; a NaN gives 0.
int limitBin(double x, float bw, int L) {
    const double nearest = std::nearbyint(x / double(bw) + 0.5);
    // With 0.0 as the first argument of max, a NaN compares false and 0.0 is kept. For bw = 10, x
    // = 104 gives 10.9 and bin 11, while x = 100 gives the tie 10.5 and bin 10.
    return int(std::min(double(L - 1), std::max(0.0, nearest)));
}

// Running minimum of v / A[k] over [first, last]; only a strictly smaller quotient replaces it.
float minQuotient(float v, const norvix::VectorSlice<float>& A, int first, int last, float running, bool started) {
    for (int k = first; k <= last; ++k) {
        const float q = v / A[k];
        if (!started) {
            running = q;
            started = true;
        } else if (q < running) {
            running = q;
        }
    }
    return running;
}

}  // namespace

void EnvelopeProcessor::restoreEnergyAndLoudness(DataFrameAna& frame, float firstPartialRef) {
    // A negative energy stands for no reference; one value of zero or more is enough to run the
    // voiced step.
    const bool stored = frame.mVoiced_Energy_Before_Envelope >= 0.0f || frame.mUnvoiced_Energy_Before_Envelope >= 0.0f;
    if (stored && mTrVure > 0.0f) restoreVoicedBand(frame, firstPartialRef);
    restoreLoudness(frame);
}

void EnvelopeProcessor::restoreVoicedBand(DataFrameAna& frame, float firstPartialRef) {
    norvix::VectorSlice<float>& A = frame.mRealView;
    const int L = A.size();
    const FrameExtHeader& ext = frame.mHeader.getExtHeader(kCaller);
    const float t = float(frame.mHeader.transp_ke_factor);
    const bool source = !frame.mExSourceFilAmp.mvPart.empty();

    // Voiced limit, and the transition band above it that the transposition opened.
    double f = ext.mVUFreq;
    if (mRndVufke) f = std::max(ext.mVU_SinLimFreq, ext.mVUFreq / double(t));
    if (mRndVufke && source && !mExSourceActive && t < 0.0f) f = ext.mVUFreq;
    const int kV = limitBin(f, mBinWidth, L);
    // For mVUFreq = 4000, t = 2, bins of 10 and a low mVU_SinLimFreq, kV is bin 200 and last2 bin
    // 400. At t = 0.5 both are bin 800 and the band is empty.
    int last2 = kV;  // R2 = [kV + 1, last2]
    if (mRndVufke && source && (t > 0.0f || !mExSourceActive))
        last2 = limitBin(ext.mVUFreq * std::max(1.0 / double(t), 1.0), mBinWidth, L);

    float Ea = -1.0f;
    if (kV + 1 >= 2) {
        // Must precede the sum, so that the band gain also makes up for the energy added here.
        restoreFirstPartial(frame, firstPartialRef, kV, t);
        double sum = 0.0;
        for (int k = 0; k <= kV; ++k) sum += double(A[k]) * double(A[k]);
        Ea = float(sum);
    }

    float gV = 1.0f;
    const float target = frame.mVoiced_Energy_Before_Envelope;
    if (target > FLT_EPSILON && Ea > FLT_EPSILON) {
        gV = std::sqrt(target / Ea);
        for (int k = 0; k <= kV && k < L; ++k) A[k] *= gV;
    }
    const int n = last2 - kV;
    if (n >= 2) {
        // With gV = 2 and n = 3 the factors are 2, 1.5 and 1, which avoids a step in gain at
        // either end.
        const norvix::Vector<float> ramp = norvix::linspace(gV, 1.0f, n);
        for (int i = 0; i < n; ++i) A[kV + 1 + i] *= ramp[i];
    }
}

void EnvelopeProcessor::restoreFirstPartial(DataFrameAna& frame, float firstPartialRef, int kV, float t) {
    norvix::VectorSlice<float>& A = frame.mRealView;
    const int L = A.size();
    const norvix::Vector<int32_t>& peaks = frame.mvMaxPos;
    const norvix::Vector<int32_t>& B = frame.mvMinPosAdj;
    const norvix::Vector<uint8_t>& flags = frame.mvIsSin;
    auto flagged = [&](int32_t bin) { return bin >= 0 && bin < flags.size() && bin < L && flags[bin] != 0; };
    auto limit = [&](int g) { return std::min(L - 1, std::max(0, int(B[g]))); };

    const float target = frame.mFirstPartialAmpRatio;
    const float P = frame.mFirstPartialAmpPos;
    if (!(target > 1.0f) || P == 0.0f || B.empty()) return;
    bool anyFlagged = false;
    for (int p = 0; p < peaks.size() && !anyFlagged; ++p) anyFlagged = flagged(peaks[p]);
    if (!anyFlagged) return;
    const int partial = int(P);
    if (partial < 0 || partial >= L) return;

    float v = A[partial];
    if (flagged(peaks[0])) v = std::max(v, A[peaks[0]]);
    int g = 1, e = 0;
    const int lastLimit = B.size() - 1;
    // Finds the limits around the partial: e is the last one below P, g the next. With B = {2, 8,
    // 14, 20} and P = 11 the loop ends at e = 1, g = 2, so bins 9 to 13 belong to the partial and
    // stay out of the comparison.
    while (g < lastLimit && float(B[g]) < P) {
        e = g;
        if (flagged(B[g]) && g < peaks.size() && peaks[g] >= 0 && peaks[g] < L) v = std::max(v, A[peaks[g]]);
        ++g;
    }
    if (g > lastLimit) return;
    const int upperFirst = limit(g);
    if (kV < upperFirst || !(v > A[0])) return;
    // The smallest quotient belongs to the strongest other bin, so r is the partial's present
    // prominence: v = 2 against a maximum of 1 gives 2, and a target of 3 then asks for a gain of
    // 1.5.
    float r = minQuotient(v, A, upperFirst, kV, 0.0f, false);
    const int lowerFirst = limit(0), lowerLast = limit(e);
    if (lowerFirst <= lowerLast && int(B[e]) >= int(B[0])) r = minQuotient(v, A, lowerFirst, lowerLast, r, true);
    if (target > r) {
        float gain = target / r;
        // For downward transposition the cap keeps the raised partial, v * gain, from exceeding
        // firstPartialRef.
        if (t < 1.0f) gain = std::min(gain, firstPartialRef / v);
        for (int k = lowerFirst; k <= limit(g); ++k) A[k] *= gain;
    }
}

void EnvelopeProcessor::restoreLoudness(DataFrameAna& frame) {
    const bool loudness = frame.mSonie > 0.0f;
    const float weightedTarget = frame.mLoudnessWeighted_Energy_Before_Envelope;
    if (!loudness && !(weightedTarget > 0.0f)) return;
    if (!mEqualLoudness) return;
    norvix::VectorSlice<float>& A = frame.mRealView;
    const int L = A.size();

    // Both paths weight with the amplitude curve: the stored values were measured with it, so the
    // weighted energy is compared like with like.
    const double m = 1.0 / meanInverseTransposition(frame.mHeader.origTimes, frame.mHeader.transp_factors, mSampleRate);
    const norvix::Vector<float>& c = mEqualLoudness->curve(false);
    mWorkPha.resize(L);
    mWorkAmp.resize(L);
    for (int k = 0; k < L; ++k) {
        mWorkPha[k] = float(k);
        mWorkAmp[k] = float(double(k) * m);
    }
    // Reads the curve at bin k * m, so with m = 2 bin 10 takes the weight of bin 20. mWorkAmp
    // holds the positions on entry and the weights on return.
    norvix::interp1m(mWorkPha, c, mWorkAmp, mWorkAmp);

    if (loudness) {
        for (int k = 0; k < L; ++k) mWorkPha[k] = mWorkAmp[k] * A[k];
        const float S = mLoudnessBands.loudness(mWorkPha);
        if (S > FLT_EPSILON) {
            const float ratio = frame.mSonie / S;
            // Squared because loudness is taken to grow with the square root of amplitude: half
            // the wanted loudness needs four times the amplitude.
            const float gain = ratio * ratio;
            for (int k = 0; k < L; ++k) A[k] *= gain;
        }
        return;
    }
    double J = 0.0;
    for (int k = 0; k < L; ++k) {
        const double weighted = double(A[k]) * double(mWorkAmp[k]);
        J += weighted * weighted;
    }
    if (J > FLT_EPSILON) {
        const float gain = float(std::sqrt(double(weightedTarget) / J));
        for (int k = 0; k < L; ++k) A[k] *= gain;
    }
}

}  // namespace krv

// The references measured on a frame's spectrum before its envelope changes: voiced-band energy,
// first-partial prominence, loudness-weighted energy and loudness.
#include <algorithm>
#include <cmath>

#include "dsp/segment_means.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "modules/connexion.h"
#include "runtime/settings/equal_loudness.h"

namespace krv {

namespace {

constexpr double kUnitTolerance = 1.1920928955078125e-07;  // 2^-23

// Running minimum of K / A[k] over [first, last]: only a smaller quotient replaces it, so a NaN
// stays only as the first value.
float minQuotient(float K, const norvix::VectorSlice<float>& A, int first, int last, float running, bool started) {
    for (int k = first; k <= last; ++k) {
        const float q = K / A[k];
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

void EnvelopeProcessor::prepEnvWeights(DataFrameAna& frame) {
    const norvix::VectorSlice<float>& A = frame.mRealView;
    const int L = A.size();
    const double t = frame.mHeader.transp_ke_factor;

    // Voiced band and first partial, for transposed frames that keep their voicing apart.
    const bool sourceSplit = mRndVufke || !frame.mExSourceFilAmp.mvPart.empty() || mExSourceActive;
    if (mShapeInvariant && sourceSplit && std::fabs(t - 1.0) > kUnitTolerance) {
        const FrameExtHeader& ext = frame.mHeader.getExtHeader("krv::EnvelopeProcessor::prepEnvWeights");
        const double v = ext.mVUFreq;
        // Ties to even; max before min so that a NaN lands on 0.
        const double nearest = std::nearbyint(v / double(mBinWidth) + 0.5);
        const int r = int(std::min(double(L - 1), std::max(0.0, nearest)));
        frame.mFirstPartialAmpRatio = -1.0f;
        frame.mFirstPartialAmpPos = 0.0f;
        if (r >= 0) {
            measureFirstPartial(frame, r);
            double energy = 0.0;
            for (int k = 0; k <= r; ++k) energy += double(A[k]) * double(A[k]);
            frame.mVoiced_Energy_Before_Envelope = float(energy);
        } else {
            frame.mVoiced_Energy_Before_Envelope = 0.0f;
        }
    }

    if (!mPreserveLoudness || !mEqualLoudness) return;
    const double m = meanInverseTransposition(frame.mHeader.origTimes, frame.mHeader.transp_factors, mSampleRate);
    if (std::fabs(m - 1.0) <= kUnitTolerance && !mGlottalTargetSet && !warpingActive()) return;
    const norvix::Vector<float>& w = mEqualLoudness->curve(false);
    const int n = w.size();
    mWorkPha.resize(n);
    double weighted = 0.0;
    for (int k = 0; k < n; ++k) {
        mWorkPha[k] = k < L ? A[k] * w[k] : 0.0f;
        weighted += double(mWorkPha[k]) * double(mWorkPha[k]);
    }
    frame.mSonie = mLoudnessBands.loudness(mWorkPha);
    frame.mLoudnessWeighted_Energy_Before_Envelope = float(weighted);
}

void EnvelopeProcessor::measureFirstPartial(DataFrameAna& frame, int r) {
    const norvix::VectorSlice<float>& A = frame.mRealView;
    const norvix::Vector<int32_t>& peaks = frame.mvMaxPos;
    const norvix::Vector<int32_t>& B = frame.mvMinPosAdj;
    const norvix::Vector<uint8_t>& flags = frame.mvIsSin;
    const int L = A.size();
    auto flagged = [&](int32_t bin) { return bin >= 0 && bin < flags.size() && bin < L && flags[bin] != 0; };

    // The loudest flagged peak from the first flagged one on; the first of equal maxima wins.
    int i = -1;
    float K = 0.0f;
    for (int p = 0; p < peaks.size(); ++p) {
        if (!flagged(peaks[p])) continue;
        if (i < 0 || A[peaks[p]] > K) {
            i = p;
            K = A[peaks[p]];
        }
    }
    if (i < 0 || i + 1 >= B.size()) return;
    const int b = peaks[i];
    const double F0 = frame.mHeader.getExtHeader("krv::EnvelopeProcessor::prepEnvWeights").mF0;
    const double f = double(b) * double(mBinWidth);
    if (!(f <= 3.0 * F0)) return;

    const int upperFirst = std::max(0, int(B[i + 1]));
    if (r < upperFirst || !(K > A[0])) return;
    float ratio = minQuotient(K, A, upperFirst, r, 0.0f, false);
    frame.mFirstPartialAmpRatio = ratio;
    frame.mFirstPartialAmpPos = float(b);
    const int lowerFirst = std::max(0, int(B[0]));
    const int lowerLast = std::min(L - 1, int(B[i]));
    if (lowerFirst <= lowerLast) {
        ratio = minQuotient(K, A, lowerFirst, lowerLast, ratio, true);
        frame.mFirstPartialAmpRatio = ratio;
    }
    // The prominence fades out linearly between 2 F0 and 3 F0.
    if (ratio > 1.0f && f > 2.0 * F0)
        frame.mFirstPartialAmpRatio = float(1.0 + (double(ratio) - 1.0) * (3.0 * F0 - f) / F0);
}

}  // namespace krv

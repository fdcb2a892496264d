// Spectral envelope estimation of one analysis frame: linear prediction from the frame's time
// signal, or the true envelope of its amplitude spectrum.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "dsp/lpc.h"
#include "dsp/spekra_fft.h"
#include "dsp/true_envelope.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "norvix/norvix_error.h"
#include "norvix/norvix_routines.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace {

constexpr int kEnvMethodLpc = 260;
constexpr float kAmplitudeFloor = 100.0f * FLT_MIN;  // 1.1754944e-36

// The value of an empty envelope: ln(100 FLT_MIN) as a float.
float emptyLogLevel() { return std::log(kAmplitudeFloor); }

// x[k] := ln(x[k]) in place: blocks of four, then the rest one by one.
void logInPlace(float* x, int n) {
    int k = 0;
    for (; k + 4 <= n; k += 4) fastLog4f(x + k, x + k);
    for (; k < n; ++k) x[k] = std::log(x[k]);
}

// Gives the plan back however the estimation ends, so that the channels share one plan cache.
struct PlanRelease {
    spekra::PlanHandle* handle;
    ~PlanRelease() { spekra::releasePlanHandle(handle); }
};

}  // namespace

void Fft::calcEnvelope(AnaFrame& frame, EnvComponent<false>& env, EnvComponent<true>& envPha) {
    if ((mRepresentation & kReprMask) == kReprComplex)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("analyse-fft:no_complexspectralpreserve"));

    const int N = mFftSize;
    const int B = N / 2 + 1;
    const bool keepPhase = mEnvProcessor && mEnvProcessor->mKeepPhase;
    norvix::Vector<float>& E = env.mvPart;
    norvix::Vector<float>& P = envPha.mvPart;
    FrameExtHeader& ext = frame.mHeader.mExt;

    // An envelope without information: the amplitude floor everywhere, zero phases.
    auto fillEmpty = [&]() {
        E.resize(B);
        std::fill(E.data(), E.data() + B, emptyLogLevel());
        if (keepPhase) {
            std::fill(P.data(), P.data() + P.size(), 0.0f);
            P.resize(B);
        }
    };

    if (mEnvMethod == kEnvMethodLpc) {
        // 1, 2. The signal in double precision and the order at the frame's time.
        mLpcSignal.setOrientation(E.isColumn());
        mLpcSignal.resize(E.size());
        std::copy(E.data(), E.data() + E.size(), mLpcSignal.data());
        const double order = mLpcOrder.getValue(frame.mHeader.inSegEndTime, settings().mHostUserData);
        int p = std::isnan(order) ? 0 : int(std::max(std::min(std::trunc(order), double(N - 1)), 0.0));

        // 3. A block without power has no envelope: the floor of the true envelope, not -inf.
        const double power = lpc_vec(mLpcSignal, p, mLpcCoefs, mLpcAutoCorr, nullptr);
        const double floor = double(kAmplitudeFloor) * double(kAmplitudeFloor);
        if (!(N * power > floor)) {
            fillEmpty();
            return;
        }

        // 4, 5. |A| and arg A on the bins, from the zero-padded coefficients. The transform runs in
        // double: near a sharp formant |A| is a millionth of the coefficients, below what the sums
        // of a single-precision transform resolve, and the envelope peak would be off by tens of dB.
        mLpcSpectrum.resize(N + 2);
        double* transform = mLpcSpectrum.data();
        std::fill(transform, transform + N + 2, 0.0);
        for (int k = 0; k <= p; ++k) transform[k] = mLpcCoefs[k];
        if (!spekra::realfft_double(transform, transform, N, 1, nullptr))
            throw norvix::error("realfft_vec:: Error in realfft");
        mEnvWork.resize(N + 2);
        float* work = mEnvWork.data();
        for (int k = 0; k < N + 2; ++k) work[k] = float(transform[k]);
        spekra::spectrumToPolar(work, work + N, work);

        // 6 - 8. log(G / |A|), with |A| floored at FLT_EPSILON.
        E.resize(B);
        float* e = E.data();
        for (int k = 0; k < B; ++k) e[k] = std::max(work[2 * k], FLT_EPSILON);
        logInPlace(e, B);
        const float gain = float(0.5 * std::log(N * power));
        for (int k = 0; k < B; ++k) e[k] = gain - e[k];

        // 9. The phase of 1 / A, unwrapped, 0 at Nyquist.
        if (keepPhase) {
            P.resize(B);
            float* phase = P.data();
            for (int k = 0; k < B; ++k) phase[k] = -work[2 * k + 1];
            norvix::unwrap(P);
            phase[B - 1] = 0.0f;
        }
        return;
    }

    // True envelope.
    if (!mTrueEnv) throw krv::InternalError("Fft::calcEnvelope::", "the true-envelope estimator is missing\n", -1);
    TrueEnvelope& estimator = *mTrueEnv;
    // 1, 2.
    estimator.mMaxSize = ext.mWinLength;
    const double vuf = ext.mVUFreq;
    estimator.mBandLimit = vuf >= 0.0 ? 2.0 * vuf / mSampleRate : 1.0;

    // 3, 4.
    if (frame.mZeroFrame || E.empty()) {
        fillEmpty();
        return;
    }
    const float largest = *std::max_element(E.data(), E.data() + E.size());
    if (!(largest > kAmplitudeFloor)) {
        fillEmpty();
        return;
    }

    // 5. The estimator always gets a log spectrum.
    float* e = E.data();
    for (int k = 0; k < E.size(); ++k) e[k] = std::max(e[k], kAmplitudeFloor);
    logInPlace(e, E.size());

    // 6, 7. The order: the base order, raised to the F0-derived one.
    const int base = getTEnvOrder(frame);
    int order = base;
    const double f0 = ext.mF0;
    if (mAutoOrder && f0 > 0.0) {
        const double automatic = std::trunc(mAutoOrderScale * mSampleRate / (2.0 * f0));
        order = std::max(base, int(std::min(double(N / 2), automatic)));
    } else if (mAutoOrder && f0 < 0.0) {
        throw krv::ParameterError(
            "calcEnvelope:: parameter error:: automatic envelope order selection can only be used if -F0 is known, you "
            "should specify a F0 bpf on the command line.",
            -1);
    }

    // 8, 9.
    {
        PlanRelease release{mPlanHandle};
        estimator.getTrueEnv(E, mEnvWork, double(mStopDiff), order, mPlanHandle);
    }

    // 10 - 11.
    if (mTEnvOutput) {
        ext.mSpecInfo = estimator.mvCepstrum;
        ext.mInfo = 3;
    }
    E = mEnvWork;
    if (keepPhase) {
        P = estimator.mPhaseView;
        if (!P.empty()) P[P.size() - 1] = 0.0f;
    }
}

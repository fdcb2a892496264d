// The conversion of one frame: envelope, prediction polynomials and their LSF, the model's
// conversion, the rebuilt envelope and the per-bin gain, combined into the chain.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "dsp/lpc.h"
#include "dsp/lsf.h"
#include "modules/connexion.h"
#include "modules/filters/conversion_model.h"
#include "modules/filters/filtre-vconv.h"
#include "modules/filters/lsf_polynomial.h"
#include "norvix/norvix_error.h"
#include "norvix/norvix_fft.h"
#include "norvix/norvix_routines.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"

namespace {

// |z| without overflow: the larger magnitude times sqrt(1 + ratio^2).
float magnitude(std::complex<float> z) {
    // Squaring the parts directly could overflow a float; the ratio r stays within 0 and 1. For
    // 3+4i, r is 0.75 and the result is 4 * 1.25 = 5.
    const float a = std::fabs(z.real()), b = std::fabs(z.imag());
    const float big = std::max(a, b), small = std::min(a, b);
    // Both parts are zero here, and the ratio would be 0/0.
    if (big == 0.0f) return 0.0f;
    const float r = small / big;
    return big * std::sqrt(1.0f + r * r);
}

}  // namespace

// The order is the scaled number of harmonics of F that fit below half the sample rate. At 44100
// Hz with F = 140 and scale 1 it is 22050 / 140 = 157.5, rounded to 158.
int VConv_Filtre::frameOrder() const {
    double F = mOrderF0;
    if (mAutoOrder) {
        const double f0 = mInFrame->mHeader.getExtHeader("VConv_Filtre::run_ad").mF0;
        // A lower F0 gives a higher order, so taking the smaller value makes mOrderF0 set a
        // minimum order: with mOrderF0 at 140, a frame at 200 Hz still gets 158, and one at 100 Hz
        // gets 221.
        F = std::min(f0, F);
        // A frame whose F0 is zero, negative or NaN has no usable pitch and takes the fixed
        // setting; the test is negated so that NaN is caught too.
        if (!(F > 0.0)) F = mOrderF0;
    }
    const int rate = static_cast<int>(mInFrame->mHeader.mSampleRate);
    const double order = std::round(double(mOrderScale) * (rate * 0.5) / F);
    // The estimator's order is an int; larger orders are cut by its size anyway.
    return static_cast<int>(std::clamp(order, -1.0e6, 1.0e6));
}

void VConv_Filtre::polyToLsf(const norvix::Vector<double>& poly, norvix::Vector<double>& lsf,
                             norvix::Vector<double>& startA, norvix::Vector<double>& startB) {
    if (mLsfMethod == kCompanion) {
        poly2lsf_cm(poly, lsf);
    } else if (mLsfMethod == kNewton) {
        // A norvix::error from the Newton search does not end the run: it is reported with the
        // frame time, and the same polynomial goes through the companion matrix. Other exceptions
        // pass through.
        try {
            poly2lsf_newton(poly, lsf, startA, startB, 1e-12, 64, true);
        } catch (const norvix::error& e) {
            std::fprintf(error_stream(),
                         "time= %g %s Fall back on the companion matrix method (poly2lsf_cm) (very slow)\n",
                         mOutFrame->mHeader.mTime, e.what());
            poly2lsf_cm(poly, lsf);
        }
    }
}

void VConv_Filtre::run_ad() {
    DataFrame& in = *mInFrame;
    const int bins = mOutFrame->mRealView.size();
    // The spectrum holds bins 0 to N/2, so 513 bins mean an FFT size of 1024 and half = 512.
    const int N = 2 * bins - 2;
    const int half = N / 2;

    const int order = frameOrder();
    mTrueEnv.mBandLimit = 1.0;
    mTrueEnv.getTrueEnv(in.mRealView, mInEnv, mEnvPrecision, order, nullptr);
    // The estimate comes back as a natural logarithm; from here on mInEnv is linear amplitude,
    // which both the power spectrum and the final gain need.
    for (int k = 0; k < mInEnv.size(); ++k) mInEnv[k] = std::exp(mInEnv[k]);

    // The inverse transform of a power spectrum is the autocorrelation. The upper half mirrors the
    // lower one (for N = 1024, bin 513 repeats bin 511), which makes the lags real.
    mPowerSpec.resize(N);
    for (int k = 0; k <= half; ++k) mPowerSpec[k] = double(mInEnv[k]) * double(mInEnv[k]);
    for (int k = half + 1; k < N; ++k) mPowerSpec[k] = mPowerSpec[N - k];
    mAutocorr = norvix::ifft_vec(mPowerSpec, nullptr);
    const norvix::VectorSlice<double> lags = mAutocorr.halfRealView();

    const int K = mModel->recoDimension();
    const int D = mModel->transfoDimension();
    // K counts coefficients, the leading one included, so this polynomial has order K - 1, whereas
    // D below is itself an order and needs D + 1 coefficients.
    mRecoPoly.resize(K);
    const double e = levinson(lags, mRecoPoly);
    // The gain is the root of the prediction error; fabs keeps an error that rounding has pushed
    // below zero from turning it into NaN.
    mRecoGain = static_cast<float>(std::sqrt(std::fabs(e)));
    polyToLsf(mRecoPoly, mRecoLsf, mNewtonStartRecoA, mNewtonStartRecoB);

    // With K = 41 and D = 40 both polynomials would have 41 coefficients from the same lags, so
    // the second recursion and root search are saved.
    if (D == K - 1) {
        mTransfoPoly = mRecoPoly;
        mTransfoLsf = mRecoLsf;
        mTransfoGain = mRecoGain;
    } else {
        mTransfoPoly.resize(D + 1);
        const double et = levinson(lags, mTransfoPoly);
        mTransfoGain = static_cast<float>(std::sqrt(std::fabs(et)));
        polyToLsf(mTransfoPoly, mTransfoLsf, mNewtonStartTransfoA, mNewtonStartTransfoB);
    }

    // The model expects the gain in front and the LSF after it, hence the shift by one.
    mRecoFeatures.resize(mRecoLsf.size() + 1);
    mRecoFeatures[0] = mRecoGain;
    for (int k = 0; k < mRecoLsf.size(); ++k) mRecoFeatures[k + 1] = static_cast<float>(mRecoLsf[k]);

    mModel->convert(mRecoFeatures, mTransfoLsf, mConvLsf);
    // When every likelihood underflows the model has nothing to say about this frame.
    mConverted = false;
    for (int i = 0; i < mModel->posteriors.size(); ++i)
        if (std::isfinite(mModel->posteriors[i]) && mModel->posteriors[i] > 0.0) mConverted = true;
    // Both counters are updated before the early return, because run reads them at the end of the
    // data to tell whether any frame was converted.
    ++mFramesSeen;
    if (mConverted) ++mFramesConverted;
    if (!mConverted) {
        passThrough();
        return;
    }

    // mLejaOrder was built by setup for transfoDimension values, so a change of model needs setup
    // to run again.
    lsf2poly(mConvLsf, mConvPoly, mLejaOrder);
    const norvix::Vector<std::complex<double>> spectrum = norvix::fft_vec(mConvPoly, N, nullptr);
    mPolySpec.resize(spectrum.size());
    for (int k = 0; k < spectrum.size(); ++k) mPolySpec[k] = std::complex<float>(spectrum[k]);
    mConvEnv.resize(half + 1);
    // The envelope of an all-pole filter is its gain over the magnitude of its polynomial on the
    // unit circle. The gain is the input frame's own, so the model changes the shape and not the
    // level.
    for (int k = 0; k <= half; ++k) mConvEnv[k] = mTransfoGain / magnitude(mPolySpec[k]);

    // Both envelopes are read at the same axis positions before they are divided, so each gain
    // compares like with like.
    norvix::interp1m(mBinAxis, mConvEnv, mWarpAxis, mConvEnvBins);
    norvix::interp1m(mBinAxis, norvix::absolute_values(mInEnv), mWarpAxis, mInEnvBins);
    mConvGain.resize(bins);
    for (int k = 0; k < bins; ++k) {
        // A zero input envelope makes the ratio infinite or NaN; a gain of 1 then leaves that bin
        // alone.
        const float gain = mConvEnvBins[k] / mInEnvBins[k];
        mConvGain[k] = std::isfinite(gain) ? gain : 1.0f;
    }
    combine();
}

int VConv_Filtre::run(bool newInput) {
    const int result = Module_Filtre_Mode::run(newInput);
    // mEndReported limits the warning to one, even if run is called again after the end.
    if (result == kRunEnd && !mEndReported && mFramesSeen > 0 && mFramesConverted == 0 && mModel) {
        mEndReported = true;
        print_threadsafe(lang_getmessage("filtre-vconv:noframeconverted"), mModel->fileName().c_str(), mFramesSeen);
    }
    return result;
}

// Direct mode writes the output frame. The other modes only fold the gain into respGain and leave
// the output frame untouched.
void VConv_Filtre::combine() {
    DataFrame& in = *mInFrame;
    DataFrame& out = *mOutFrame;
    const int bins = std::min(mConvGain.size(), out.mRealView.size());
    if (combineMode == kCombineDirect) {
        for (int k = 0; k < bins; ++k) out.mRealView[k] = in.mRealView[k] * mConvGain[k];
        // When both frames are the same object the phases are already in place, and swapping its
        // frequencies with themselves would be pointless.
        if (&out != &in) {
            for (int k = 0; k < bins; ++k) out.mImagView[k] = in.mImagView[k];
            if (in.mFreqReady) swap_frequencies(out, in);
        }
        return;
    }
    // respGain is sized elsewhere, so only the bins that both vectors have are combined.
    const int pairs = std::min(bins, respGain.size());
    if (combineMode == kCombineMax) {
        if (transparent) return;
        for (int k = 0; k < pairs; ++k) respGain[k] = std::max(respGain[k], mConvGain[k]);
    } else if (combineMode == kCombineMul) {
        // An unset bin takes the gain; a set one (-0.0 included) is multiplied.
        for (int k = 0; k < pairs; ++k) respGain[k] = respGain[k] >= 0.0f ? respGain[k] * mConvGain[k] : mConvGain[k];
    }
}

void VConv_Filtre::passThrough() {
    // Outside Direct mode, leaving respGain unchanged is already the pass-through, and a shared
    // frame already holds its input.
    if (combineMode != kCombineDirect || mOutFrame == mInFrame) return;
    copyInputSpectrum();
    if (mInFrame->mFreqReady) swap_frequencies(*mOutFrame, *mInFrame);
}

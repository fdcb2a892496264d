/*
 * Sets up the state that the peak operations share and clears its transient part between runs. The
 * constructor reads the parameters and has to come first, because connect sizes the transient
 * vectors only where those parameters ask for them. A separate function moves the time origin of a
 * frame's complex spectrum before the peak processing.
 */
#include "modules/analysis/peaks/peakprocessor.h"

#include <complex>
#include <string>

#include "dsp/spekra_fft.h"
#include "modules/connexion.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

PeakProcessor::PeakProcessor(Globals* globals, const AnalysisParams& settings, int channel, int input)
    : mGlobals(globals), mInputIndex(input) {
    mPreserveTransients = settings.mP;
    norvix::Vector<double>& slots = globals->mHostUserData;
    mTrRelax.initParamStrict(settings.mTdRelax, slots, channel, 0.0f);
    // A constant relax time below 0 means none.
    if (mTrRelax.isConstant() && mTrRelax.getValue(0.0, slots) < 0.0) mTrRelax.clear();
    // Has to follow the clearing above: a constant relax time of -1 leaves mTrRelax undefined, and
    // the target is then not read.
    if (mTrRelax.isDefined()) mTrRelaxTo.initParam(settings.mTdRelaxto, slots, channel, 1.0f);
    mTrAmpFac.initParam(settings.mTdAmpfac, slots, channel, 1.0f);
    mForceRelax = settings.mTdForceRelax;
    mRepLevel = settings.mVuRep;
    mRepSet.resize(static_cast<int>(settings.mVuRepset.size()));
    for (int k = 0; k < mRepSet.size(); ++k) mRepSet[k] = settings.mVuRepset[k];
}

PeakProcessor::~PeakProcessor() = default;

void PeakProcessor::connect(int fftSize, double sampleRate) {
    mSampleRate = sampleRate;
    mInvSampleRate = 1.0 / sampleRate;
    mBinWidth = static_cast<float>(sampleRate / fftSize);
    mFftSize = fftSize;
    // Counts both the zero and the Nyquist bin: 1024 points give 513 bins.
    const int bins = fftSize / 2 + 1;
    if (mPreserveTransients) {
        if (mTrRelax.isDefined()) {
            mRemixWeight.resize(bins);
            mRelaxWeight.resize(bins);
        }
        mRemixRefAmp.resize(bins);
    }
    mShiftedSpectrum.reserve(bins);
    mSinSpectrum.reserve(bins);
    mRegionSpectrum.reserve(bins);
    mShiftWork.reserve(bins);
    mShiftWork2.reserve(bins);
    mWorkPairs.reserve(fftSize + 2);
    mHarmWeights.reserve(fftSize);
    mHarmFreqs.reserve(fftSize);
    mRegionPhase.reserve(fftSize);
    mRefPhase.reserve(fftSize);
    mPulsCost.reserve(fftSize);
    mHarmState.resize(fftSize);
    // The harmonic states start from 0 at each connect; reset leaves them as they are.
    mHarmState = uint8_t(0);
    mHarmPhase.resize(fftSize);
}

void PeakProcessor::reset() {
    // Assigning a scalar sets the elements and keeps the length, so vectors that connect left
    // empty stay empty.
    mRemixRefAmp = 0.0f;
    mRelaxWeight = 0.0f;
    mRemixWeight = 0.0f;
    mFirstFrame = true;
    mShiftedSpectrum.clear();
}

void centreOriginalSpectrum(DataFrameAna& frame, int fftSize, const char* context) {
    if (frame.mOriCplxRefPos == 0)
        throw krv::InternalError(std::string(context) + ":: uninitialized ana->mOriCplxRefPos\n", -1);
    if (frame.mOriCplxRefPos == 1) return;
    std::complex<float>* X = frame.mvOriCplx.data();
    // Works in place, with the window length from the extended header, which must be filled in by
    // then.
    spekra::spectrumCenterShift(X, X + frame.mvOriCplx.size(), X, frame.mHeader.mExt.mWinLength, fftSize, 1);
    frame.mOriCplxRefPos = 1;
}

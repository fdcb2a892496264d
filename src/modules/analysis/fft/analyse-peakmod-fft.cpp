// The peak stage of the FFT analysis method: each finished frame is either transposed by moving
// its peak regions inside the spectrum, or gets the voiced/unvoiced and transient gains on its
// peaks in place, or (resynthesis from sinusoids) has its sinusoidal parameters extracted.
#include <algorithm>
#include <complex>

#include "dsp/peakslinfo2.h"
#include "dsp/segment_means.h"
#include "dsp/spekra_fft.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/analysis/peaks/peak_mode.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

// Advances the peak iterator through the frame queue, changing each frame's spectrum in place
// until it reaches the queue's end or the phase-sync or envelope position. State carries over from
// frame to frame: the previous phases and phase offsets live in the Fft object, the shift buffers,
// previous transposition factor and first-frame flag in the peak processor. Frames must therefore
// pass once and in time order. Spectra are centred before sinusoids are extracted or peaks
// shifted, and frames that stay in the spectral path end with the envelope step.
void Fft::centreComplexSpectrum(AnaFrame& frame) const {
    centreOriginalSpectrum(frame, mFftSize, "afpProcessPeaks");
}

void Fft::afpProcessPeaks(Position& needed) {
    const Position end = mFrameQueue.end();
    Globals& g = settings();
    norvix::Vector<double>& slots = g.mHostUserData;
    PeakProcessor* processor = mPeakProcessor.get();
    auto peakTables = [&](const FrameExtHeader& ext) -> const PeakSLInfo2& {
        return *g.mPeakSLInfo[input()][g.findWindowIndex(input(), ext.mWinLength)];
    };

    // The bounds are tested by equality, so mPeakIt must not already be beyond mPhaseSyncIt or
    // mEnvIt; otherwise only the queue's end would stop it.
    for (; mPeakIt != end && mPeakIt != mPhaseSyncIt && mPeakIt != mEnvIt; ++mPeakIt) {
        AnaFrame& F = **mPeakIt;
        // These frames are passed over without the envelope step, but the iterator still moves
        // beyond them.
        if (mTEnvModule || F.mHeader.mEndOfData) continue;
        if (!processor) {
            applyEnvelopeStep(mPeakIt);
            continue;
        }

        FrameExtHeader& ext = F.mHeader.getExtHeader("Fft::afpProcessPeaks");
        ext.mvBinOffset.clear();
        // Sized once, from the first frame that gets here, and then kept, because later frames
        // build on the stored phases.
        if (mvPrevPhases.empty()) {
            mvPrevPhases.resize_fill(F.mImagView.size(), 0.0f);
            mvPhaseOffsets.resize_fill(F.mImagView.size(), 0.0f);
        }
        const double time = F.mHeader.mTime;

        if (mSynTransform) {
            if (!F.mZeroFrame && (needsPeakClassification() || needsPeaks())) {
                centreComplexSpectrum(F);
                processor->extractSinusoidalParameters(F, peakTables(ext), F.mvIsTransC, input(), ext.mWinLength);
            }
            // Leaves before the envelope step and without touching the shift state.
            continue;
        }

        if (input() != 1 && peakModeActive(F.mHeader, mTransposeMode)) {
            // Averages the inverses and inverts the result: a mean inverse of 0.8 gives a factor
            // of 1.25.
            const double transp = 1.0 / meanInverseTransposition(F.mHeader.origTimes, F.mHeader.transp_factors,
                                                                 mOwner->mInputSampleRate);
            if (!F.mZeroFrame) centreComplexSpectrum(F);
            norvix::Vector<std::complex<float>>& shifted = processor->mShiftedSpectrum;
            norvix::Vector<std::complex<float>>& sinSpectrum = processor->mSinSpectrum;
            if (shifted.empty()) {
                processor->mPrevTranspFactor = transp;
                shifted.resize_fill(F.mvOriCplx.size() + 1, std::complex<float>(0.0f));
                sinSpectrum.resize_fill(ext.mSinCplx.size(), std::complex<float>(0.0f));
            } else {
                // Bins that no peak is moved to would otherwise still hold the preceding frame's
                // values.
                shifted = std::complex<float>(0.0f);
                sinSpectrum = std::complex<float>(0.0f);
            }
            const PeakSLInfo2& info = peakTables(ext);
            const float noiseGain = mNoiseMix.isDefined() ? float(mNoiseMix.getValue(time, slots)) : 1.0f;
            const float sinGain = mSinMix.isDefined() ? float(mSinMix.getValue(time, slots)) : 1.0f;

            if (!F.mZeroFrame) {
                processor->prepareTransientRemix(F);
                // With no earlier frame to continue from, previous and current factor are made
                // equal, so the shift sees no change of transposition.
                if (processor->mFirstFrame) processor->mPrevTranspFactor = transp;
                norvix::Vector<std::complex<float>>& X = F.mvOriCplx;
                // Only the real part of bin 0 is taken over, with the noise gain.
                if (!shifted.empty() && !X.empty()) shifted[0] = std::complex<float>(noiseGain * X[0].real(), 0.0f);
                processor->shiftPeaksAS(F, info, float(transp), float(processor->mPrevTranspFactor), noiseGain, sinGain,
                                        mMixUseResidual, F.mvIsTransC);
                // The last element (bin N/2) has no place in the packed spectrum.
                const int n = X.size();
                X.setOrientation(shifted.orientation());
                for (int k = 0; k < n && k < shifted.size(); ++k) X[k] = shifted[k];
                // Has to follow the copy, since it works on the frame, which now holds the shifted
                // spectrum.
                processor->reconstructAPF(F, mvPrevPhases, mvPhaseOffsets, true, g.useVectorCode());
                processor->mFirstFrame = false;
            } else {
                // A zero frame has nothing to shift: its own phases become the reference for the
                // next frame and the accumulated offsets are dropped.
                const norvix::VectorSlice<float>& phase = F.mImagView;
                mvPrevPhases.resize(phase.size());
                for (int k = 0; k < phase.size(); ++k) mvPrevPhases[k] = phase[k];
                mvPhaseOffsets = 0.0f;
            }
            // Stored only now because shiftPeaksAS needs both the old and the new factor.
            processor->mPrevTranspFactor = transp;
        } else {
            if (mSinMix.isDefined() && mMixUseResidual && !F.mZeroFrame && !F.mvIsSin.empty()) centreComplexSpectrum(F);
            processor->prepareTransientRemix(F);
            if (!F.mZeroFrame) {
                // The sample rate lies above every bin frequency, so by default the limit excludes
                // nothing. mMixBelowVuf takes precedence over mMixBelowNF0; with the latter at 10
                // and an mF0 of 120 the limit is 1200. Negative results become 0.
                double limit = mSampleRate;
                if (mMixBelowVuf)
                    limit = std::max(ext.mVUFreq, 0.0);
                else if (mMixBelowNF0 != 0.0f)
                    limit = std::max(double(mMixBelowNF0) * ext.mF0, 0.0);
                const bool sinDefined = mSinMix.isDefined();
                const float sinGain = sinDefined ? float(mSinMix.getValue(time, slots)) : 1.0f;
                const float noiseGain = mNoiseMix.isDefined() ? float(mNoiseMix.getValue(time, slots)) : 1.0f;
                processor->scalePeaks(F, input(), sinDefined, sinGain, noiseGain, mMixUseResidual, limit, mvPrevPhases,
                                      mTransposeMode == 1 ? &mvPhaseOffsets : nullptr);
            } else if (mTransposeMode == 1) {
                mvPrevPhases = 0.0f;
                mvPhaseOffsets = 0.0f;
            }
            // Keeps the frame's last factor, not its mean, as the starting point for a later
            // shifted frame; without factors the old value stays.
            if (!F.mHeader.transp_factors.empty())
                processor->mPrevTranspFactor = F.mHeader.transp_factors[F.mHeader.transp_factors.size() - 1];
            processor->mFirstFrame = false;
        }
        applyEnvelopeStep(mPeakIt);
    }
    // Reports the first frame this stage has not finished, which equals the end position when the
    // queue is used up.
    needed = mPeakIt;
}

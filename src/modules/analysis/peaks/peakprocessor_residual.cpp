// The residual path of the peak gains: a sinusoidal peak region is rebuilt from its sinusoid and
// the residual under it, each with its own gain, so that the noise inside a harmonic's region is
// treated as noise. The rebuilt bins get new amplitudes, phases and phase-advance frequencies.
#include <algorithm>
#include <cmath>
#include <complex>

#include "dsp/peakslinfo2.h"
#include "dsp/round_to_int.h"
#include "modules/anaframe.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "modules/analysis/peaks/sinusoid_spectrum.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

namespace {

using Complex = std::complex<float>;

// Bin k of a packed half spectrum (element 0: DC in the real part, Nyquist in the imaginary part);
// bins the vector does not hold are 0.
Complex packedBin(const norvix::Vector<Complex>& X, int k, int half) {
    if (k < 0 || X.empty()) return Complex(0.0f);
    if (k == 0) return Complex(X[0].real(), 0.0f);
    // Nyquist has no element of its own, so this must come before the size check, which would give
    // 0 for a vector of exactly half elements.
    if (k == half) return Complex(X[0].imag(), 0.0f);
    return k < X.size() ? X[k] : Complex(0.0f);
}

}  // namespace

// Walks the peaks in order. Runs of noise or restarted peaks only have their amplitudes scaled;
// every other region is mixed as a complex spectrum and converted back to amplitude and phase.
// prevPhases must still hold the previous frame's phases here: scalePeaks overwrites them after
// this call.
void PeakProcessor::remixResidual(AnaFrame& frame, int input, float sinGain, float noiseGain, int binLimit,
                                  norvix::Vector<float>& prevPhases, norvix::Vector<float>* phaseOffsets) {
    const int N = mFftSize;
    const int half = N / 2;
    FrameExtHeader& ext = frame.mHeader.getExtHeader("PeakProcessor::scalePeaks");
    const int L = ext.mWinLength;

    if (prevPhases.empty()) prevPhases.resize_fill(frame.mImagView.size(), 0.0f);
    if (mGlobals->mWindowSizes[input].empty() || mGlobals->mPeakSLInfo[input].empty())
        throw krv::InternalError("PeakProcessor::scalePeaks::window tables not initialized\n", -1);
    const int window = mGlobals->findWindowIndex(input, L);
    if (window < 0 || window >= int(mGlobals->mPeakSLInfo[input].size()) || !mGlobals->mPeakSLInfo[input][size_t(window)])
        throw krv::InternalError("PeakProcessor::scalePeaks::window tables not initialized\n", -1);
    const PeakSLInfo2& info = *mGlobals->mPeakSLInfo[input][size_t(window)];

    int thr = N;
    const float as = std::fabs(sinGain), an = std::fabs(noiseGain);
    // A sinusoid much weaker than the noise governs only bins near its centre. With gains 0.5 and
    // 1, N = 4096 and L = 2048, thr is 3. Otherwise thr stays N, which an int8 offset cannot
    // exceed for N of 128 or more. an > as also keeps the divisor above 0.
    if (an > as && double(as) / double(an) < 0.7) thr = round_to_int(double(as) * 3.0 * N / (double(an) * L));

    // Region k ends where region k + 1 begins, so mvMinPosAdj needs one entry more than there are
    // peaks; empty vectors give 0 peaks.
    const int P = std::max(0, std::min(frame.mvMaxPos.size(), frame.mvMinPosAdj.size() - 1));
    const int Cnt = frame.mvSinParFre.size();
    const norvix::Vector<uint8_t>& isSin = frame.mvIsSin;
    const norvix::Vector<uint8_t>& restart = frame.mvPhRestart;

    // Without restart marks and with peaks lacking parameters the frame's pairs stay as analysed
    // for the estimation below; the gains go into a copy.
    const bool useCopy = restart.empty() && Cnt < P;
    norvix::Vector<float>& pairs = useCopy ? mWorkPairs : frame.mData;
    if (useCopy) {
        mWorkPairs.resize(frame.mData.size());
        for (int k = 0; k < frame.mData.size(); ++k) mWorkPairs[k] = frame.mData[k];
    }
    const int B = std::min(frame.mRealView.size(), pairs.size() / 2);
    auto amp = [&](int b) -> float& { return pairs[2 * b]; };
    auto pha = [&](int b) -> float& { return pairs[2 * b + 1]; };

    if (B > 0) amp(0) *= noiseGain;

    const norvix::Vector<float>& V = mRemixWeight;
    const bool remix = !V.empty();
    const float W = mTrAmpFacValue;
    const float Y = mTrRelaxToValue;
    // Only the low six bits count, so the 255 written by buildReplacementPeak reads as the full
    // degree 63.
    auto degree = [&](int b) { return b >= 0 && b < isSin.size() ? int(isSin[b] & 63) : 0; };
    // Linear between the gains: degree 21 with gains 1 and 0.4 gives 1/3 + 0.8/3 = 0.6.
    auto mix = [&](int b) {
        const float Z = float(degree(b));
        return Z * sinGain / 63.0f + (63.0f - Z) * noiseGain / 63.0f;
    };
    auto weight = [&](int b) { return b < V.size() ? V[b] : 0.0f; };
    auto restartByte = [&](int b) { return b >= 0 && b < restart.size() ? restart[b] : uint8_t(0); };
    // A restarted centre counts as noise even when sinusoidal, so its region keeps its phases.
    auto isNoise = [&](int k) {
        const int c = frame.mvMaxPos[k];
        return c < 0 || c >= isSin.size() || isSin[c] == 0 || restartByte(c) != 0;
    };

    // Hz per radian of phase advance over one step: at 48000 Hz and a step of 480 samples about
    // 15.9, so a full turn is 100 Hz.
    const double a1 = mSampleRate / (2.0 * M_PI * frame.mHeader.inframeStep);
    const bool phasesOnly = ext.mNoUnwrap != 0;
    norvix::Vector<float>& freq = frame.mFreq;
    norvix::Vector<int8_t>& sync = frame.mvPhSyncOffset;
    const norvix::Vector<Complex>& O = frame.mvOriCplx;
    const norvix::Vector<Complex>& S = frame.mvOriCplx_Sin;
    const norvix::Vector<Complex>& R = frame.mvOriCplx_Res;

    for (int k = 0; k < P;) {
        if (frame.mvMaxPos[k] > binLimit) break;
        if (isNoise(k)) {
            int j = k + 1;
            while (j < P && isNoise(j)) ++j;
            // The run k to j - 1 is one contiguous bin range. j can equal P, which the extra
            // border entry allows.
            const int lo = std::max(frame.mvMinPosAdj[k], 0);
            const int hi = std::min(frame.mvMinPosAdj[j] - 1, B - 1);
            for (int b = lo; b <= hi; ++b) {
                float g;
                if (!mPreserveTransients) {
                    // The gain is the same for the whole run here, so a gain of about 1 ends it at
                    // once.
                    if (std::fabs(noiseGain - 1.0f) <= 0.0001f) break;
                    g = noiseGain;
                } else if (remix) {
                    // Weight 1 gives the pure transient gain, weight 0 the relaxed mix. With
                    // weight 0.25, W = 2, Y = 1 and a mix of 0.8 the gain is 0.5 + 0.6 = 1.1.
                    g = weight(b) * W + (1.0f - weight(b)) * Y * mix(b);
                } else if (!restart.empty() && restartByte(b) != 0) {
                    g = float(restartByte(b)) * W;
                } else {
                    g = mix(b);
                }
                amp(b) *= g;
            }
            k = j;
            continue;
        }

        const int c = frame.mvMaxPos[k];
        // One gain from the centre serves the whole region, so the sinusoid keeps its spectral
        // shape.
        const float gK = mix(c);
        const int lo = frame.mvMinPosAdj[k];
        const int hi = frame.mvMinPosAdj[k + 1] - 1;
        const int count = hi < lo ? 0 : hi - lo + 1;
        mRegionSpectrum.resize(count);
        // Sinusoid part of each bin of the region: stored, synthesised here, or none.
        int kind;  // 0 stored parts, 1 synthesised sinusoid, 2 no sinusoid
        if (k < Cnt) {
            kind = k < frame.mvSinParAmp.size() && frame.mvSinParAmp[k] > 0.0 ? 0 : 2;
        } else {
            double f = -1.0, a = 0.0, phi = 0.0, sigma = 0.0;
            estimateSinusoid(frame, info, k, f, a, phi, sigma);
            const bool ok = validateSinusoid(frame, true, k, f, phi, sigma);
            kind = ok && count > 0 ? 1 : 2;
            if (kind == 1) {
                // f is in cycles per sample: N * f = 100.3 splits into bin 100 and a remainder of
                // 0.3.
                const int b0 = round_to_int(N * f);
                synthesizeSinusoidSpectrum(frame, info, mGlobals, phi, sigma, b0, N * f - b0, lo, hi,
                                           mRegionSpectrum, float(a), double(L), ext.mNormFact);
                // The mixing loop indexes up to count - 1, whatever size the synthesis left.
                mRegionSpectrum.resize(count);
            }
        }
        for (int i = 0; i < count; ++i) {
            const int b = lo + i;
            const Complex o = packedBin(O, b, half);
            Complex s, r;
            if (kind == 0) {
                s = packedBin(S, b, half);
                r = packedBin(R, b, half);
            } else if (kind == 1) {
                s = mRegionSpectrum[i];
                r = o - s;
            } else {
                s = Complex(0.0f);
                r = o;
            }
            const Complex mixed = gK * s + noiseGain * r;
            Complex C = mixed;
            if (remix) {
                const float v = weight(b);
                // The transient share takes the unsplit signal, without the sinusoid and noise
                // gains. For kinds 1 and 2 that is the original bin itself.
                C = v * W * (kind == 0 ? s + r : o) + (1.0f - v) * Y * mixed;
            }
            mRegionSpectrum[i] = C;
        }

        for (int i = 0; i < count; ++i) {
            const int b = lo + i;
            if (b < 0 || b >= B) continue;
            const Complex C = mRegionSpectrum[i];
            amp(b) = std::abs(C);
            const float phi = std::atan2(C.imag(), C.real());
            if (phasesOnly) {
                pha(b) = phi;
            } else {
                // Must precede the assignment below, which overwrites the old phase.
                if (phaseOffsets && b < phaseOffsets->size()) (*phaseOffsets)[b] = phi - pha(b);
                pha(b) = phi;
                if (b < prevPhases.size() && b < freq.size()) {
                    const double fb = b * double(mBinWidth);
                    // Deviation from the advance expected at the bin's own frequency, then wrapped
                    // to the nearest turn. At 15.9 Hz per radian, a 200 Hz bin expects 12.57; a
                    // measured 0.5 gives d = -12.07, m = -2 and a frequency of about 208 Hz.
                    const double d = phi - prevPhases[b] - fb / a1;
                    const double m = std::nearbyint(d / (2.0 * M_PI));
                    freq[b] = float(fb + (d - 2.0 * M_PI * m) * a1);
                }
            }
            if (b < sync.size() && std::abs(int(sync[b])) > thr) sync[b] = 0;
        }
        ++k;
    }

    if (useCopy) {
        frame.mData.resize(mWorkPairs.size());
        for (int k = 0; k < mWorkPairs.size(); ++k) frame.mData[k] = mWorkPairs[k];
        // mData may have changed size, so the views are set again before scalePeaks reads the
        // phases through mImagView.
        frame.setComplexViews();
    }
}

// Transposition inside the spectrum: each peak region is prepared as it must look once moved by
// the frame's transposition factor. The fractional part of the move is done here; the whole-bin
// part is only recorded per bin (mvBinOffset) and carried out by the synthesis.
#include <algorithm>
#include <cmath>
#include <complex>

#include "dsp/peakslinfo2.h"
#include "dsp/round_to_int.h"
#include "modules/anaframe.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "modules/analysis/peaks/sinusoid_spectrum.h"
#include "runtime/krverror.h"

namespace {

using Complex = std::complex<float>;

// Bin k of the full spectrum of N points held as a packed half spectrum X of N/2 values: element 0
// carries DC (real part) and Nyquist (imaginary part); bins beyond either end mirror as conjugates.
Complex fullBin(const norvix::Vector<Complex>& X, int k, int N) {
    const int half = N / 2;
    if (k < 0) return std::conj(fullBin(X, -k, N));
    if (k > half) return std::conj(fullBin(X, N - k, N));
    if (X.empty()) return Complex(0.0f);
    if (k == 0) return Complex(X[0].real(), 0.0f);
    if (k == half) return Complex(X[0].imag(), 0.0f);
    return k < X.size() ? X[k] : Complex(0.0f);
}

// The transient remix law for a per-bin gain g.
float remixGain(float V, float ampFac, float relaxTo, float g) { return V * ampFac + (1.0f - V) * g * relaxTo; }

}  // namespace

int PeakProcessor::shiftPeaksAS(AnaFrame& frame, const PeakSLInfo2& info, float transp, float prev, float noiseGain,
                                float sinGain, bool useResidual, const norvix::Vector<uint8_t>& transMask) {
    const int N = mFftSize;
    if (frame.mHeader.mEndOfData) return N;

    FrameExtHeader& ext = frame.mHeader.getExtHeader("PeakProcessor::shiftPeaksAS");
    const norvix::Vector<Complex>& X = frame.mvOriCplx;
    const int half = N / 2;

    // Default targets: every bin maps somewhere valid (k >= 1 onto the last bin, 0 onto itself).
    const int B = frame.mRealView.size();
    norvix::Vector<float>& binOffset = ext.mvBinOffset;
    binOffset.resize_fill(B, 0.0f);
    for (int k = 0; k < B; ++k) binOffset[k] = float(B - 1 - k);
    if (B > 0) binOffset[0] = 0.0f;

    const norvix::Vector<uint8_t>& restartMarks = frame.mvPhRestart;
    if (!restartMarks.empty() && (ext.mInfo != 1 || ext.mSpecInfo.size() < 4))
        throw krv::InternalError("PeakProcessor::shiftPeaksAS::incoherent restart info\n", -1);
    const double tau = restartMarks.empty() ? 0.0 : double(ext.mSpecInfo[1]);
    const float meanT = (prev + transp) / 2.0f;

    const norvix::Vector<uint8_t>& isSinBins = frame.mvIsSin;
    const int storedParams = std::min(std::min(frame.mvSinParFre.size(), frame.mvSinParAmp.size()),
                                      std::min(frame.mvSinParPha.size(), frame.mvSinParSlo.size()));
    const bool storedParts = !frame.mvOriCplx_Sin.empty() && !frame.mvOriCplx_Res.empty();
    const norvix::Vector<Complex>& sinCplx = ext.mSinCplx;
    const norvix::Vector<float>& V = mRemixWeight;
    const bool remix = !V.empty();
    // A frame without its window length is taken as analysed with a window of the FFT size.
    const double W = ext.mWinLength > 0 ? ext.mWinLength : N;
    norvix::Vector<float>& freq = frame.mFreq;
    const int sinBins = mSinSpectrum.size();
    const int shiftedBins = mShiftedSpectrum.size();
    const int peaks = std::min(frame.mvMaxPos.size(), frame.mvMinPosAdj.size() - 1);

    // Writes through these never leave their vectors, whatever the region bounds say.
    auto setShifted = [&](int k, Complex v) {
        if (k >= 0 && k < shiftedBins) mShiftedSpectrum[k] = v;
    };
    auto setSin = [&](int k, Complex v) {
        if (k >= 0 && k < sinBins) mSinSpectrum[k] = v;
    };
    auto weight = [&](int k) { return k < V.size() ? V[k] : 0.0f; };
    auto moveFrequencies = [&](int lo, int hi, auto&& move) {
        const int last = std::min(hi, freq.size() - 1);
        for (int k = std::max(lo, 0); k <= last; ++k) freq[k] = move(freq[k]);
    };

    for (int w = 0; w < peaks; ++w) {
        const int A = frame.mvMaxPos[w];
        if (A < 0 || A > half) continue;
        // Regions of stored data may be out of order or reach past the spectrum.
        const int regionLo = std::max(frame.mvMinPosAdj[w], 0);
        const int regionHi = std::min(frame.mvMinPosAdj[w + 1] - 1, half);
        if (regionHi < regionLo) continue;
        int lo = regionLo, hi = regionHi;

        const bool restart = !restartMarks.empty() && A < restartMarks.size() && restartMarks[A] != 0;
        // Without labels (a stored analysis, or no classification) every peak counts as noise.
        const uint8_t label = A < isSinBins.size() ? isSinBins[A] : 0;
        const bool isSin = label != 0 && !restart && (transMask.empty() || A >= transMask.size() || transMask[A] == 0);

        double f = -1.0, a = 0.0, phi = 0.0, sigma = 0.0;
        bool valid;
        if (isSin && w < storedParams) {
            f = frame.mvSinParFre[w];
            a = frame.mvSinParAmp[w];
            phi = frame.mvSinParPha[w];
            sigma = frame.mvSinParSlo[w];
            valid = a > 0.0;
        } else if (isSin) {
            estimateSinusoid(frame, info, w, f, a, phi, sigma);
            valid = validateSinusoid(frame, true, w, f, phi, sigma);
        } else {
            valid = validateSinusoid(frame, false, w, f, phi, sigma);
        }

        // Moved beyond Nyquist: dropped; once a whole-bin move leaves the spectrum, so is the rest.
        if (f * transp > 0.5) {
            if (double(transp) * A > X.size()) break;
            continue;
        }

        const double df = f * transp - f;
        const double p = f * N;
        const int c = round_to_int(p);
        const double m = p * transp - p;
        const int C = round_to_int(m);
        const double d = m - C;
        if (std::fabs(d) > 0.5001) throw krv::InternalError("shiftPeakAS::deltabin out of range", -1);

        const float s = float(label & 63) / 63.0f;
        const float gSin = sinGain * s + noiseGain * (1.0f - s);
        const float rGain = useResidual ? noiseGain : sinGain;
        const float gRes = rGain * s + noiseGain * (1.0f - s);
        const bool keepSin = A < sinCplx.size() && std::norm(sinCplx[A]) > 0.0f;

        if (restart) {
            const int up = d > 0.0 ? 1 : 0;
            const int down = d < 0.0 ? 1 : 0;
            if (hi + C + down > half) hi -= hi + C + down - half;
            if (lo + C - up < 0) lo = up - C;
            if (hi < lo) continue;
            for (int k = lo; k <= hi; ++k) binOffset[k] = float(C);

            const int first = lo - up;
            const int count = hi + down - first + 1;
            mRegionSpectrum.resize(count);
            for (int i = 0; i < count; ++i) mRegionSpectrum[i] = fullBin(X, first + i, N);

            // A choice: the phase that a partial moved by df * sr Hz gains until the transient's end.
            const double angle = 2.0 * M_PI * df * mSampleRate * tau;
            const Complex rho = df == 0.0 ? Complex(1.0f, 0.0f) : Complex(float(std::cos(angle)), float(std::sin(angle)));
            if (d != 0.0) {
                const float w1 = d > 0.0 ? float(d) : float(1.0 + d);
                const float w0 = d > 0.0 ? float(1.0 - d) : float(-d);
                mShiftWork2.resize(count - 1);
                for (int i = 0; i + 1 < count; ++i)
                    mShiftWork2[i] = (w1 * mRegionSpectrum[i] + w0 * mRegionSpectrum[i + 1]) * rho;
            } else {
                mShiftWork2.resize(count);
                for (int i = 0; i < count; ++i) mShiftWork2[i] = mRegionSpectrum[i] * rho;
            }

            for (int k = lo; k <= hi; ++k) {
                const float g = remix ? remixGain(weight(k), mTrAmpFacValue, mTrRelaxToValue, gSin) : mTrAmpFacValue;
                setShifted(k, mShiftWork2[k - lo] * g);
                if (keepSin) setSin(k, mShiftWork2[k - lo]);
            }
            const float moved = float(mSampleRate * df);
            moveFrequencies(lo, hi, [moved](float v) { return v + moved; });
            continue;
        }

        if (lo + C > half || hi + C < 0) continue;
        if (hi + C > half) hi = half - C;
        if (lo + C < 0) lo = -C;
        for (int k = lo; k <= hi; ++k) binOffset[k] = float(C);

        if (!valid) {
            for (int k = lo; k <= hi; ++k) {
                const Complex x = fullBin(X, k, N);
                const float g = remix ? (weight(k) * mTrAmpFacValue + (1.0f - weight(k))) * mTrRelaxToValue * noiseGain
                                      : noiseGain;
                setShifted(k, x * g);
                if (keepSin) setSin(k, x);
            }
        } else {
            // The sinusoid S and the residual R of the region (R in mShiftWork).
            const int count = hi - lo + 1;
            mShiftWork.resize(count);
            if (storedParts) {
                for (int k = lo; k <= hi; ++k) {
                    mShiftWork[k - lo] = k < frame.mvOriCplx_Res.size() ? frame.mvOriCplx_Res[k] : Complex(0.0f);
                }
            } else {
                synthesizeSinusoidSpectrum(frame, info, mGlobals, phi, sigma, c, p - c, regionLo, regionHi,
                                           mRegionSpectrum, float(a), W, ext.mNormFact);
                for (int k = lo; k <= hi; ++k) mShiftWork[k - lo] = fullBin(X, k, N) - mRegionSpectrum[k - regionLo];
            }
            // The sinusoid drawn again at its new place, less the whole-bin move.
            const double u = p * transp - C;
            const int cu = round_to_int(u);
            synthesizeSinusoidSpectrum(frame, info, mGlobals, phi, sigma * transp, cu, u - cu, regionLo, regionHi,
                                       mRegionSpectrum, float(a), W, ext.mNormFact);
            for (int k = lo; k <= hi; ++k) {
                const Complex S = mRegionSpectrum[k - regionLo];
                const Complex R = mShiftWork[k - lo];
                if (remix) {
                    const float v = weight(k);
                    setShifted(k, remixGain(v, mTrAmpFacValue, mTrRelaxToValue, gSin) * S +
                                      remixGain(v, mTrAmpFacValue, mTrRelaxToValue, gRes) * R);
                } else {
                    setShifted(k, gSin * S + gRes * R);
                }
                if (keepSin) setSin(k, S + R);
            }
        }

        // The peak's frequency half a frame step before the frame time, moved by the mean factor.
        const float F0 = float(mSampleRate * (f - sigma * frame.mHeader.inframeStep / (2.0 * W)));
        moveFrequencies(lo, hi, [F0, meanT](float v) { return v - F0 + F0 * meanT; });
    }

    // Sinusoids attenuated against noise: far-off bins are no longer locked to their centre.
    const float sinAbs = std::fabs(sinGain), noiseAbs = std::fabs(noiseGain);
    int threshold = N;
    if (sinAbs < noiseAbs && sinAbs / noiseAbs < 0.7f)
        threshold = int(3.0 * N * sinAbs / (double(noiseAbs) * W));
    norvix::Vector<int8_t>& offsets = frame.mvPhSyncOffset;
    for (int k = 0; k < offsets.size(); ++k)
        if (std::abs(int(offsets[k])) > threshold) offsets[k] = 0;
    return threshold;
}

// The sinusoidal model of a frame: the parameters of each peak's sinusoid and the complex spectrum
// split into the sum of the sinusoids and the residual.
#include <algorithm>
#include <complex>

#include "dsp/round_to_int.h"
#include "modules/anaframe.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "modules/analysis/peaks/sinusoid_spectrum.h"
#include "runtime/krverror.h"

// Goes through the peaks once: estimateSinusoid proposes a sinusoid, validateSinusoid corrects or
// rejects it, and an accepted one is drawn into S over its peak region and subtracted from R. The
// complex spectrum O itself is only read.
void PeakProcessor::extractSinusoidalParameters(AnaFrame& frame, const PeakSLInfo2& info,
                                                const norvix::Vector<uint8_t>& transMask, int /*input*/,
                                                int /*windowLength*/) {
    using Complex = std::complex<float>;
    if (frame.mHeader.mEndOfData) return;
    const FrameExtHeader& ext = frame.mHeader.getExtHeader("PeakProcessor::extractSinusoidalParameters");
    const norvix::Vector<uint8_t>& restart = frame.mvPhRestart;
    if (!restart.empty() && (ext.mInfo != 1 || ext.mSpecInfo.size() <= 3))
        throw krv::InternalError("PeakProcessor::extractSinusoidalParameters::incoherent restart info\n", -1);

    const norvix::Vector<Complex>& O = frame.mvOriCplx;
    norvix::Vector<Complex>& S = frame.mvOriCplx_Sin;
    norvix::Vector<Complex>& R = frame.mvOriCplx_Res;
    // S starts at zero and R as a copy of O, so bins without an accepted sinusoid stay wholly in
    // the residual.
    S.resize_fill(O.size(), Complex(0.0f));
    S.setOrientation(O.orientation());
    R.resize(O.size());
    R.setOrientation(O.orientation());
    for (int k = 0; k < O.size(); ++k) R[k] = O[k];

    // Each region needs a border on both sides: 5 maxima with 5 borders give 4 peaks. Without
    // borders the difference is -1, which the outer max turns into 0.
    const int P = std::max(0, std::min(frame.mvMaxPos.size(), frame.mvMinPosAdj.size() - 1));
    frame.mvSinParFre.resize_fill(P, 0.0);
    frame.mvSinParAmp.resize_fill(P, 0.0);
    frame.mvSinParPha.resize_fill(P, 0.0);
    frame.mvSinParSlo.resize_fill(P, 0.0);

    const int N = mFftSize;
    const norvix::Vector<uint8_t>& isSin = frame.mvIsSin;
    for (int k = 0; k < P; ++k) {
        const int c = frame.mvMaxPos[k];
        double f = -1.0, a = 0.0, phi = 0.0, sigma = 0.0;
        const bool inRange = c >= 0;
        const bool restarted = !restart.empty() && inRange && c < restart.size() && restart[c] != 0;
        // A centre bin past the end of isSin rules the peak out, while one past the end of
        // transMask counts as unmasked.
        const bool candidate = inRange && c < isSin.size() && isSin[c] != 0 && !restarted &&
                               (transMask.empty() || c >= transMask.size() || transMask[c] == 0);
        if (candidate) estimateSinusoid(frame, info, k, f, a, phi, sigma);
        // Also called for peaks that are no candidates, since it supplies their frequency. The
        // frequency is therefore stored for each peak, while slope, amplitude and phase stay 0 for
        // those skipped below.
        const bool ok = validateSinusoid(frame, candidate, k, f, phi, sigma);
        frame.mvSinParFre[k] = f;

        const int lo = frame.mvMinPosAdj[k];
        // The upper border belongs to the next peak, so neighbouring regions share no bin: borders
        // 10 and 15 give bins 10 to 14. Equal borders give an empty region, which is skipped.
        const int hi = frame.mvMinPosAdj[k + 1] - 1;
        if (restarted || hi < lo || !ok) continue;
        frame.mvSinParSlo[k] = sigma;
        frame.mvSinParAmp[k] = a;
        frame.mvSinParPha[k] = phi;
        // Splits the position into a whole bin and a signed fraction of at most half a bin: N =
        // 1024 and f = 0.1 give 102.4, hence b = 102 and about 0.4.
        const int b = round_to_int(N * f);
        synthesizeSinusoidSpectrum(frame, info, mGlobals, phi, sigma, b, N * f - b, lo, hi, mRegionSpectrum, float(a),
                                   double(ext.mWinLength), ext.mNormFact);
        // Bins the packed spectrum does not hold (the Nyquist bin, stored regions past the end) are left.
        for (int i = 0; i < mRegionSpectrum.size(); ++i) {
            const int bin = lo + i;
            if (bin < 0 || bin >= O.size()) continue;
            S[bin] = mRegionSpectrum[i];
            R[bin] -= mRegionSpectrum[i];
        }
    }
}

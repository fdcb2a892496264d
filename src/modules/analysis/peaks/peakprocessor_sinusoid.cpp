// The sinusoid behind a spectral peak: three-bin estimate with its fallback, validation against
// the peak's region, and the phase at a fractional bin.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "dsp/parabolic_peak.h"
#include "dsp/peakslinfo2.h"
#include "modules/anaframe.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "norvix/norvix_kernels.h"
#include "runtime/settings/globals.h"

namespace {

constexpr double kTwoPi = 2.0 * M_PI;

double wrapped(double phase) { return phase - kTwoPi * std::nearbyint(phase / kTwoPi); }

// Natural logarithms of three magnitudes; 0 gives minus infinity on both paths.
void naturalLogs(const float (&values)[3], float (&logs)[3], bool vectorCode) {
    if (vectorCode) {
        // The kernel works on four lanes; the fourth is padded with 1, whose logarithm is 0, and
        // its result is dropped. Multiplying by ln 2 turns base-2 logarithms into natural ones, so
        // both branches agree in scale.
        const float in[4] = {values[0], values[1], values[2], 1.0f};
        float out[4];
        norvix::fastLog2x4(in, out);
        constexpr float kLn2 = 0.693147180559945309f;
        for (int k = 0; k < 3; ++k) logs[k] = out[k] * kLn2;
    } else {
        for (int k = 0; k < 3; ++k) logs[k] = std::log(values[k]);
    }
}

// Normalised frequency of bin k: its measured frequency when the frame carries one.
double binFrequency(const DataFrame& frame, int k, double sampleRate, int fftSize) {
    // mFreq is in Hz, so dividing by the sample rate gives cycles per sample, the same unit as k /
    // fftSize.
    if (k >= 0 && k < frame.mFreq.size()) return frame.mFreq[k] / sampleRate;
    return double(k) / fftSize;
}

}  // namespace

void PeakProcessor::estimateSinusoid(const AnaFrame& frame, const PeakSLInfo2& info, int w, double& f, double& a,
                                     double& phi, double& sigma) const {
    const norvix::VectorSlice<float>& amp = frame.mRealView;
    const norvix::VectorSlice<float>& phase = frame.mImagView;
    const int bins = amp.size();
    const int c = frame.mvMaxPos[w];

    // A peak at either end of the spectrum has no neighbour on one side.
    if (c > 0 && c < bins - 1) {
        const float below = amp[c - 1], centre = amp[c], above = amp[c + 1];
        const float t = 0.1f * centre;
        // Both neighbours must lie between a tenth of the centre and the centre itself. With the
        // centre at least FLT_EPSILON this also keeps all three logarithms finite. For a centre of
        // 1.0, a neighbour of 0.05 sends the peak to the fallback below.
        const bool clearMaximum = below >= t && centre >= FLT_EPSILON && above >= t && below <= centre &&
                                  above <= centre;
        if (clearMaximum) {
            float logs[3];
            naturalLogs({below, centre, above}, logs, mGlobals && mGlobals->useVectorCode());
            info.estimatePeak(logs[0], logs[1], logs[2], phase[c - 1], phase[c], phase[c + 1], c, f, phi, a, sigma);
            return;
        }
    }

    sigma = 0.0;
    const int frameSize = 2 * bins - 2;
    f = binFrequency(frame, c, frame.mHeader.mSampleRate, frameSize);
    phi = phase[c];
    // The fallback amplitude comes from the energy between the two minima around the peak, both
    // included, rather than from the peak bin alone.
    const int first = std::max(frame.mvMinPos[w], 0);
    const int last = std::min(frame.mvMinPos[w + 1], bins - 1);
    double energy = 0.0;
    for (int k = first; k <= last; ++k) energy += double(amp[k]) * amp[k];
    a = std::sqrt(energy / mFftSize * frame.mEnergyNormFact);
}

// Keeps f, phi and sigma when f lies within half a bin of the peak's region, and replaces them
// otherwise. shiftPeaksAS passes f = -1 for noise peaks, which fails that test for a region
// starting at bin 0 or above, so this is also where they get a frequency and phase.
bool PeakProcessor::validateSinusoid(const AnaFrame& frame, bool isSin, int w, double& f, double& phi,
                                     double& sigma) const {
    const int lo = frame.mvMinPosAdj[w];
    const int hi = frame.mvMinPosAdj[w + 1] - 1;
    const double N = mFftSize;
    if (N * f + 0.5 >= lo && N * f - 0.5 <= hi) return isSin;

    const norvix::VectorSlice<float>& amp = frame.mRealView;
    const int bins = amp.size();
    const int frameSize = 2 * bins - 2;
    const int c = frame.mvMaxPos[w];
    const int top = std::min(hi, bins - 1);
    const int bottom = std::max(lo, 0);

    // Peak-centre bins have phase-synchronisation offset 0; without offsets every bin counts as one.
    const norvix::Vector<int8_t>& offsets = frame.mvPhSyncOffset;
    auto isCentre = [&](int k) { return offsets.empty() || (k < offsets.size() && offsets[k] == 0); };
    // Both searches start at the peak bin and stop at the nearest centre bin on their side, within
    // the region. If both succeed the larger amplitude wins, and a tie goes to the upper one.
    int i = std::max(c, 0);
    while (i <= top && !isCentre(i)) ++i;
    int j = std::min(c, bins - 1);
    while (j >= bottom && !isCentre(j)) --j;
    const bool up = i <= top, down = j >= bottom;
    if (up && (!down || amp[i] >= amp[j])) {
        f = binFrequency(frame, i, mSampleRate, frameSize);
    } else if (down) {
        f = binFrequency(frame, j, mSampleRate, frameSize);
    }

    bool inside = true;
    // Written as a negation so that a NaN frequency also lands here. The peak position then
    // replaces it, and the result is false even for a peak labelled sinusoidal.
    if (!(N * f >= lo - 0.5 && N * f <= hi + 0.5)) {
        float offset = 0.0f;
        if (c > 0 && c < bins - 1) offset = parabolicPeakInterp(amp[c - 1], amp[c], amp[c + 1]).offset;
        f = (c + offset) / double(frameSize);
        inside = false;
    }
    // The frequency was replaced, so the slope and phase of the earlier estimate no longer belong
    // to it.
    sigma = 0.0;
    phi = phaseAtFractionalBin(frame, N * f);
    return isSin && inside;
}

double phaseAtFractionalBin(const DataFrame& frame, double x) {
    const norvix::VectorSlice<float>& phase = frame.mImagView;
    const int n = phase.size();
    if (n == 0) return 0.0;
    if (n == 1) return wrapped(phase[0]);

    const double d = std::floor(x);
    const double e = std::ceil(x);
    if (d < 1.0) return wrapped(phase[1]);  // e <= 1 here, so max(e, 1) is bin 1
    if (e < n - 1) {
        const double p0 = phase[int(d)];
        const double p1 = phase[int(e)];
        // Removes whole turns between the two bins before interpolating. With p0 = 3.0 and p1 =
        // -3.0 one turn is added to p1, giving 3.283; three quarters of the way the result is
        // 3.212. It is not wrapped again, so it can exceed pi.
        const double turns = std::nearbyint((p1 - p0) / kTwoPi);
        return p0 + (1.0 - (e - x)) * (p1 - kTwoPi * turns - p0);
    }
    // Beyond bin n - 2, or not a number.
    const int k = d < n - 2 ? int(d) : n - 2;
    return wrapped(phase[k]);
}

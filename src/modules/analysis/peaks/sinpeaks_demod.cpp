// Demodulated re-analysis for the voicing estimate: the newest block's signal is flattened in
// amplitude and in pitch (by resampling along its fundamental-frequency contour), so that its
// partials show as clean peaks, then transformed and classified again.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "dsp/krv_window.h"
#include "dsp/segment_means.h"
#include "dsp/spectrum_kernels.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/synthesis/resample.h"
#include "norvix/norvix_fft.h"
#include "runtime/krverror.h"

// Continues a block that ended early along the window's own curve, scaled to meet its last real
// sample. On success n becomes windowLength; on failure s is all zero and n keeps its value, so
// the caller must check the result before using either.
bool Fft::extendShortBlock(norvix::Vector<float>& s, int& n, int windowLength) {
    const norvix::Vector<float>& w = getWindow(windowLength).window();
    const int M = s.size();
    const int last = std::min<int>(w.size(), M);
    // Without a last sample to scale by (none, or the window is 0 there) the block stays silent.
    if (n <= 0 || n > last || w[n - 1] == 0.0f) {
        s = 0.0f;
        return false;
    }
    // With a last sample of 0.2 where the window is 0.5, r is 0.4, and a next window value of 0.48
    // continues the block with 0.192.
    const float r = s[n - 1] / w[n - 1];
    for (int k = n; k < last - 1; ++k) s[k] = w[k] * r;
    for (int k = std::max(last - 1, n); k < M; ++k) s[k] = 0.0f;
    n = windowLength;
    return true;
}

// Divides the block by a straight line fitted to its magnitudes, so a steady fade or swell becomes
// level. Fewer than two samples are left alone, because h would be 0 and the bound below divides
// by it.
void Fft::demodulateAmplitude(norvix::Vector<float>& s, int n) {
    if (n < 2) return;
    double m = 0.0;
    for (int k = 0; k < n; ++k) m += std::fabs(s[k]);
    m /= n;
    if (!(m > 0.0)) return;  // silent block
    // Times are centred on the block, for n = 5 they run from -2 to 2. They then sum to 0, so the
    // mean m and the slope num / den can be found independently.
    const double h = (n - 1) / 2.0;
    double num = 0.0, den = 0.0;
    for (int k = 0; k < n; ++k) {
        const double t = -h + k;
        num += t * std::fabs(s[k]);
        den += t * t;
    }
    // The divisor stays at or above 0.1 m at both ends of the block.
    const double bound = 0.9 * m / h;
    // With m = 0.5 and h = 2 the slope is held within 0.225, so the line falls no lower than 0.5 -
    // 0.45 = 0.05 and the division below cannot meet zero or change sign.
    const double r = std::clamp(num / den, -bound, bound);
    for (int k = 0; k < n; ++k) s[k] = static_cast<float>(s[k] / (m + r * (-h + k)));
}

// Resamples the block held in demodInFrame so that its pitch contour becomes constant, and leaves
// exactly windowLength samples in mWorkData. The contour needs at least two points because the
// spacing divides by n - 1; the caller ensures this by requiring its maximum to exceed its
// minimum.
void Fft::demodulateFrequency(const norvix::Vector<double>& f0, int windowLength) {
    DataFrame& in = *demodInFrame;
    FrameHeader& header = in.mHeader;
    const int n = f0.size();
    header.mEndOfData = 0;
    header.pc_stretch_factors.resize(n - 1);
    header.pc_stretch_factors = 1.0;
    // One plain segment per contour interval: no grouping carried over from the input.
    header.mvOriToVSegFactors().clear();
    header.mvNumOriToVSegFactors().clear();
    // A fresh stream per block: no history of the previous block.
    demodResampler->reset();
    demodResampler->setParams(mSampleRate, true, 50.0f, kDemodReferenceCents, 0);

    norvix::Vector<double>& t = header.origTimes;
    t.resize(n);
    // The points spread evenly over the whole window: 5 points over 1000 samples lie at samples 0,
    // 250, 500, 750 and 1000.
    for (int k = 0; k < n; ++k) t[k] = k * (double(windowLength) / (n - 1)) * mInvSampleRate;
    header.mTime = t[n - 1];

    // Time-weighted mean of the contour by the trapezoid rule. The factor 2 in span stands for the
    // halving left out of the sum: 100, 110, 120 at equal spacing d gives (210 + 230) d / 4d =
    // 110.
    double c = 0.0;
    const double span = 2.0 * (t[n - 1] - t[0]);
    if (span > std::ldexp(1.0, -52)) {
        for (int k = 0; k + 1 < n; ++k) c += (f0[k] + f0[k + 1]) * (t[k + 1] - t[k]);
        c /= span;
    } else {
        for (int k = 0; k + 1 < n; ++k) c += f0[k] + f0[k + 1];
        c /= 2.0 * n - 2.0;
    }
    norvix::Vector<double>& factors = header.transp_factors;
    factors.resize(n);
    // Points below the mean are raised and points above it lowered: with a mean of 110, a point at
    // 100 gets the factor 1.1.
    for (int k = 0; k < n; ++k) factors[k] = c / f0[k];
    // One common factor for the whole contour, so the ratios between points, which do the
    // flattening, stay as they are.
    const double q = meanInverseTransposition(t, factors, mSampleRate);
    for (int k = 0; k < n; ++k) factors[k] *= q;

    DataFrame& out = *demodResampler->mOutFrame;
    demodResampler->run(true);
    mWorkData.mLimit = std::max(mWorkData.mLimit, out.mData.size());
    // Saved before the second run, whose output with the end flag raised is read from the same
    // out.mData and appended behind this part.
    mWorkData.mData = out.mData;
    header.mEndOfData = 1;
    demodResampler->run(true);
    const int first = mWorkData.mData.size();
    const int more = out.mData.size();
    mWorkData.mLimit = std::max(mWorkData.mLimit, first + more);
    mWorkData.mData.resize(first + more);
    for (int k = 0; k < more; ++k) mWorkData.mData[first + k] = out.mData[k];
    mWorkData.mLimit = std::max(mWorkData.mLimit, windowLength);
    mWorkData.resize(windowLength);
    // Runs only when the two outputs together fall short of windowLength; a longer result was
    // already cut by the resize.
    for (int k = first + more; k < windowLength; ++k) mWorkData.mData[k] = 0.0f;
}

// Returns true only when the second classification took place and firstSinBin was replaced. A
// false return leaves firstSinBin as it was, but the input block may already have been changed in
// place.
bool Fft::demodulateForVoicing(AnaFrame& frame, float sinEnergy, int& firstSinBin) {
    if (!demodInFrame || demodInFrame->mData.empty()) return false;
    FrameExtHeader& ext = frame.mHeader.getExtHeader("Fft::afpClassifySinusoids");
    double E1 = 0.0;
    for (int k = 0; k < frame.mRealView.size(); ++k) E1 += double(frame.mRealView[k]) * frame.mRealView[k];
    if (sinEnergy <= FLT_EPSILON || ext.mF0 <= 0.0) return false;

    const int L = ext.mWinLength;
    const norvix::Vector<double>& f0 = ext.mvF0_Sub;
    bool frequency = false;
    // Bit 1 of mDemodMode asks for pitch flattening and bit 2 for amplitude flattening; 3 asks for
    // both.
    if ((mDemodMode & 1) && !f0.empty()) {
        const auto [lo, hi] = std::minmax_element(f0.begin(), f0.end());
        const double fmin = *lo, fmax = *hi;
        // A constant contour gives resampling nothing to do, and one that spreads too far is
        // refused. With mBinWidth 10 and 4 main-lobe bins the spread must stay below 160.
        frequency = fmax > fmin * (1.0 + std::ldexp(1.0, -23)) && fmin + 4.0 * mBinWidth * mainLobeBins(L) > fmax;
    }
    bool amplitude = (mDemodMode & 2) != 0;
    if (!amplitude && !frequency) return false;

    DataFrame& in = *demodInFrame;
    norvix::Vector<float>& s = in.mData;
    int nv = std::clamp(in.mHeader.mSampleCount, 0, s.size());
    // A tail continued from the window has no amplitude course of its own to flatten, so that step
    // is dropped and only a pitch change justifies going on.
    if (nv < L) {
        if (!extendShortBlock(s, nv, L)) return false;
        amplitude = false;
        if (!frequency) return false;
    } else if (amplitude) {
        demodulateAmplitude(s, nv);
    }
    in.mHeader.mSampleCount = nv;

    if (frequency) {
        demodulateFrequency(f0, L);
    } else {
        mWorkData.mLimit = std::max(mWorkData.mLimit, nv);
        mWorkData.resize(nv);
        for (int k = 0; k < nv; ++k) mWorkData.mData[k] = s[k];
    }

    // Re-analysis of the first L samples, zero-padded to N.
    const int N = mFftSize;
    AnaFrame& ana = mWorkAna;
    ana.mCode = kReprAmpPhase;
    ana.resize(N + 2, true);
    ana.setComplexViews();
    ana.mHeader.assignBase(frame.mHeader);
    ana.mHeader.mExt.mWinLength = L;
    ana.mHeader.mExt.mF0 = ext.mF0;  // the raw estimate's harmonics follow the frame's f0
    ana.mZeroFrame = frame.mZeroFrame;
    norvix::Vector<float> block(std::min(L, mWorkData.mData.size()));
    for (int k = 0; k < block.size(); ++k) block[k] = mWorkData.mData[k];
    norvix::Vector<float> spectrum(N + 2);
    norvix::realfft_vec(block, spectrum, N);
    cartToPolar(N, spectrum.data(), ana.mData.data());
    ana.mFreq.clear();
    ana.updateMinMax();
    countRegionShifts(ana);
    // The second classification writes to locals, so the caller's bin changes only after both
    // energies have passed the test below.
    int first2 = -1;
    float S2 = 0.0f;
    classifyPeaks(ana, ana.mvIsSin, first2, S2, ana.mvMinPosAdj.empty() ? ana.mvMinPos : ana.mvMinPosAdj);
    double E2 = 0.0;
    for (int k = 0; k < ana.mRealView.size(); ++k) E2 += double(ana.mRealView[k]) * ana.mRealView[k];
    // The negated comparison also rejects a NaN energy.
    if (!(E1 > FLT_EPSILON && E2 > FLT_EPSILON)) return false;
    firstSinBin = first2;
    return true;
}

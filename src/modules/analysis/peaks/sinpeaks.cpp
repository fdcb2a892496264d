// Sinusoid/noise classification of the peaks of the analysis frames, its calibration on white
// noise, the raw voiced/unvoiced frequency of a frame and the classification pass over the
// queued frames.
#include "modules/analysis/peaks/sinpeaks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <vector>

#include "dsp/krv_window.h"
#include "dsp/round_to_int.h"
#include "dsp/spectrum_kernels.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "norvix/norvix_fft.h"
#include "norvix/norvix_routines.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace {

constexpr uint8_t kFullSinusoid = 63;
// Just under 63, so that truncation keeps a fading label at 62 or below and 63 stays reserved for
// full sinusoids.
constexpr float kLabelScale = 62.9f;
constexpr float kNegligibleFactor = FLT_EPSILON * 0.01f;
constexpr int kSpreadEdges = 201;
constexpr int kCalibrationPeaks = 40000;
constexpr int kCalibrationRatios = 2000;
// Phase 2 gives up after this many times the blocks phase 1 needed: with bands close to N/2 most
// blocks yield no ratio at all.
constexpr int kRatioBlockFactor = 100;
// Phase 1 gives up after this many blocks without enough peaks (a degenerate FFT size).
constexpr int kMaxSpreadBlocks = 1000000;

// First bin of the voicing bands: the first minimum, or the second when the first one is a peak.
int bandStart(const DataFrameAna& frame) {
    // The first peak can sit on the first minimum when the spectrum falls from its lowest bin;
    // starting at the second minimum leaves that peak out of the bands.
    if (frame.mvMinPos.size() > 1 && !frame.mvMaxPos.empty() && frame.mvMinPos[0] == frame.mvMaxPos[0])
        return frame.mvMinPos[1];
    return frame.mvMinPos.empty() ? 0 : frame.mvMinPos[0];
}

double sumRange(const norvix::VectorSlice<float>& view, int lo, int hi) {
    double sum = 0.0;
    for (int k = lo; k <= hi; ++k) sum += view[k];
    return sum;
}

double sumRange(const norvix::Vector<float>& v, int lo, int hi) {
    double sum = 0.0;
    for (int k = lo; k <= hi; ++k) sum += v[k];
    return sum;
}

}  // namespace

// Bins lo to hi inclusive of a strided view, without copying or bounds checks. The length counts
// raw elements: lo = 2, hi = 5 and step 2 start at element 4 and span 7 elements. A reversed range
// gives an empty view.
norvix::VectorSlice<float> binRange(const norvix::VectorSlice<float>& view, int lo, int hi) {
    const int n = hi - lo + 1;
    if (n <= 0) return norvix::VectorSlice<float>(view.data(), 0, view.step());
    const int step = view.step();
    return norvix::VectorSlice<float>(view.data() + static_cast<std::ptrdiff_t>(lo) * step, (n - 1) * step + 1, step);
}

// Standard deviation of the bin index, weighted by the fourth power of the amplitude, as a
// fraction of the region's width. A narrow peak scores low: amplitudes {0, 1, 0} give 0, while the
// flat {1, 1, 1} gives sqrt(2/3) / 3, about 0.272.
float peakSpread(const norvix::VectorSlice<float>& region, float peak) {
    const int n = region.size();
    double A = 0.0, S1 = 0.0, S2 = 0.0;
    for (int j = 0; j < n; ++j) {
        const double r = 10.0 * double(region[j]) / double(peak);
        const double r2 = r * r;
        const double w = r2 * r2;
        A += w;
        S1 += w * j;
        S2 += w * double(j) * j;
    }
    // Avoids dividing by a vanishing weight sum. The factor 10 above cancels out of mean and
    // variance and matters only for this comparison.
    const double s = A > FLT_EPSILON ? 1.0 / A : A;
    const double mean = S1 * s;
    const double v = S2 * s - mean * mean;
    // Rounding can push the variance slightly below zero; the result is then 1, the top edge of
    // the calibration table, instead of a NaN from the square root.
    if (v < 0.0) return 1.0f;
    return static_cast<float>(std::sqrt(v) / n);  // n = 0: NaN
}

float Fft::noisePeakSpread(const norvix::VectorSlice<float>& region, float peak) const {
    return peakSpread(region, peak);
}

// Main lobe width in bins, inversely proportional to the window length: mBWSing at mMinWinLength,
// half of that for a window twice as long. Without a given length the maximum length is used.
double Fft::mainLobeBins(int windowLength) const {
    const int L = windowLength > 0 ? windowLength : mMaxWinLength;
    if (L <= 0) return mBWSing;
    return double(mMinWinLength) * mBWSing / L;
}

// Turns the tolerated noise error level into a spread threshold by reading the calibration table
// backwards: the level is a share of noise peaks, the result the spread below which that share
// lies. Unless forced, an unchanged level returns early, which keeps the call per frame cheap.
void Fft::updateSinThresholds(double time, bool force) {
    const norvix::Vector<double>& slots = settings().mHostUserData;
    const float level = static_cast<float>(mNoiseErrLevel.getValue(time, slots));
    if (!force && level == cachedNoiseLevel) return;
    cachedNoiseLevel = level;
    sinThreshold = norvix::interp1m(mvNoiseNBDProb, noiseSpreadEdges, double(level));
    if (mNoiseErrLevelFade.isDefined()) {
        // The negated comparison also turns a NaN fade into 0.
        float fade = static_cast<float>(mNoiseErrLevelFade.getValue(time, slots));
        if (!(fade > 0.0f)) fade = 0.0f;
        // The fade is given as a probability and converted to a spread width. If the table has
        // spread 0.12 at level 0.10 and 0.10 at 0.06, a fade of 0.04 gives a width of 0.02.
        const float lower = std::max(level - fade, 0.0f);
        sinFadeWidth = sinThreshold - norvix::interp1m(mvNoiseNBDProb, noiseSpreadEdges, double(lower));
    } else {
        sinFadeWidth = 0.0f;
    }
}

// Labels every bin of a sinusoidal peak's region with a strength up to 63 and leaves noise at 0.
// bounds is both input and output: edges shift by one bin in favour of sinusoids, so it must hold
// the region starts on entry. An end-of-data frame returns with labels and bounds untouched.
void Fft::classifyPeaks(DataFrameAna& frame, norvix::Vector<uint8_t>& labels, int& firstSinBin, float& sinEnergy,
                        norvix::Vector<int32_t>& bounds) {
    updateSinThresholds(frame.mHeader.inSegEndTime, false);

    firstSinBin = -1;
    sinEnergy = 0.0f;
    if (frame.mHeader.mEndOfData) return;

    const norvix::VectorSlice<float>& amp = frame.mRealView;
    const int B = amp.size();
    const norvix::Vector<int32_t>& maxPos = frame.mvMaxPos;
    const norvix::Vector<int32_t>& minPos = frame.mvMinPos;
    // Each peak needs the minimum and the bound that follow it, hence the two sizes less one.
    // Empty vectors give -1 and the loop does not run.
    const int P = std::min({maxPos.size(), minPos.size() - 1, bounds.size() - 1});

    // When amplitude already falls from bin 1 to bin 2, the first peak belongs to the bottom end
    // of the spectrum and is skipped, so its bins stay labelled as noise.
    const int startPeak = B > 2 && amp[1] > amp[2] ? 1 : 0;
    labels.resize(B);
    labels = uint8_t(0);
    if (B == 0) return;

    float aMax = amp[0];
    for (int k = 1; k < B; ++k) aMax = std::max(aMax, float(amp[k]));
    const float negligible = aMax * kNegligibleFactor;
    const float T = sinThreshold;
    const float W = sinFadeWidth;

    bool previousSinusoidal = false;
    for (int i = startPeak; i < P; ++i) {
        const float a = amp[maxPos[i]];
        bool sinusoidal = false;
        float margin = 0.0f;  // T - O
        // In an all-zero frame both sides are 0 and the test passes; peakSpread then returns NaN,
        // the comparison with T fails and the peak stays noise.
        if (a >= negligible) {
            const float O = peakSpread(binRange(amp, minPos[i], minPos[i + 1]), a);
            margin = T - O;
            sinusoidal = T > O;  // never for an empty region (NaN)
        }
        if (sinusoidal) {
            // Take back a boundary bin that a noise peak below was given but did not label.
            if (labels[minPos[i]] == 0 && minPos[i] < bounds[i]) --bounds[i];
            // Must follow the adjustment above, so that a boundary bin taken back counts as the
            // first sinusoidal bin.
            if (firstSinBin == -1) firstSinBin = bounds[i];
            int label = kFullSinusoid;
            // Within the fade width the label grows with the distance from the threshold: T =
            // 0.20, O = 0.17 and W = 0.05 give 0.03 * 1258 = 37.7, so 37. With W = 0 each positive
            // margin keeps 63 and no division takes place. A very small margin can truncate to 0,
            // though the peak still adds to sinEnergy.
            if (!(W <= margin)) label = std::clamp(static_cast<int>(margin * (kLabelScale / W)), 0, 62);
            const int hi = std::min(int(bounds[i + 1]), B);
            for (int k = std::max(int(bounds[i]), 0); k < hi; ++k) labels[k] = static_cast<uint8_t>(label);
            sinEnergy += a * a;
            previousSinusoidal = true;
        } else {
            // A noise region right above a sinusoid cedes their shared boundary bin to it.
            if (previousSinusoidal && bounds[i] == minPos[i] && bounds[i] < maxPos[i] && bounds[i] > 0 &&
                bounds[i] < B) {
                // The bin joins the sinusoid below with that region's label. If bounds[i] is 20,
                // bin 20 takes the label of bin 19 and the noise region now starts at 21.
                labels[bounds[i]] = labels[bounds[i] - 1];
                ++bounds[i];
            }
            previousSinusoidal = false;
        }
    }
}

// Calibrates on windowed white noise in two phases whose order matters: the first builds the
// spread distribution and from it sinThreshold, the second uses that threshold to measure how much
// of a band noise can make look sinusoidal. It must run again when the window or the FFT size
// changes, since both shape the noise peaks.
void Fft::adaptSinThresholds(int windowLength, float bandWidth) {
    const int N = mFftSize;
    const int B = N / 2 + 1;
    const int width = round_to_int(double(mVoicingBands) * bandWidth);
    // A voicing band must be narrower than half the spectrum, otherwise phase 2 has little or no
    // room to place one.
    if (width >= N / 2)
        throw krv::ParameterError("Fft::adaptSinThresholds\n", lang_getmessage("analyse-fft:vu_nument_too_small"), -1);

    Globals& g = settings();
    const bool reporting = mChannel == g.mSinThresholdChannel;
    const int L = windowLength;
    const SWindow& window = getWindow(L);
    const norvix::Vector<float>& w = window.window();
    const int drawn = std::min(L, w.size());

    // One frame and one block, reused for every noise block.
    AnaFrame noise(N + 2, kReprAmpPhase);
    noise.mHeader.mExt.mWinLength = L;
    norvix::Vector<float> block(std::max(drawn, 1));
    block = 0.0f;
    const bool vector = g.useVectorCode();
    auto makeNoiseBlock = [&] {
        // Maps a generator value x to 2x - 1, so 0 to 1 becomes -1 to 1, and applies the analysis
        // window, because the window shapes the peaks being measured.
        for (int k = 0; k < drawn; ++k) block[k] = static_cast<float>((2.0 * mNoiseGenerator.next() - 1.0) * w[k]);
        norvix::realfft_vec(block, noise.mData, N, mPlanHandle);
        // The magnitudes replace the transform in the same buffer, so amp sees each new block
        // without being rebuilt. updateMinMax has to come last, as it needs the finished
        // amplitudes.
        auto* pairs = reinterpret_cast<std::complex<float>*>(noise.mData.data());
        if (vector) {
            cartToMagnitudeComplexVec4(N, noise.mData.data(), pairs);
        } else {
            cartToMagnitudeComplex(N, noise.mData.data(), pairs);
        }
        noise.updateMinMax();
    };
    const norvix::VectorSlice<float>& amp = noise.mRealView;

    // Phase 1: distribution of the spread of pure-noise peaks.
    noiseSpreadEdges.resize(kSpreadEdges);
    // Edges run in steps of 0.0025 from 0 to 0.4975; the last one is then raised from 0.5 to 1 so
    // that one wide bin takes the remaining spreads.
    for (int k = 0; k < kSpreadEdges; ++k) noiseSpreadEdges[k] = static_cast<float>(k / 400.0);
    noiseSpreadEdges[kSpreadEdges - 1] = 1.0f;
    noiseSpreadHist.resize(kSpreadEdges);
    noiseSpreadHist = 0;
    norvix::Vector<float> spreads;
    spreads.reserve(B);
    long peaks = 0;
    int spreadBlocks = 0;
    while (peaks < kCalibrationPeaks && spreadBlocks < kMaxSpreadBlocks) {
        makeNoiseBlock();
        ++spreadBlocks;
        const int P = std::min(noise.mvMaxPos.size(), noise.mvMinPos.size() - 1);
        spreads.resize(std::max(P, 0));
        for (int i = 0; i < P; ++i)
            spreads[i] = noisePeakSpread(binRange(amp, noise.mvMinPos[i], noise.mvMinPos[i + 1]),
                                         amp[noise.mvMaxPos[i]]);
        norvix::histc(spreads, noiseSpreadEdges, noiseSpreadHist, false);
        peaks += std::max(P, 0);
    }

    int64_t total = 0;
    for (int k = 0; k < kSpreadEdges; ++k) total += noiseSpreadHist[k];
    mvNoiseNBDProb.resize(kSpreadEdges);
    int64_t below = 0;
    for (int k = 0; k < kSpreadEdges; ++k) {
        // Stored before the current count is added, so entry k is the share of spreads below edge
        // k. Counts {0, 3, 5, 2} give 0, 0, 0.3, 0.8.
        mvNoiseNBDProb[k] = total > 0 ? static_cast<float>(double(below) / double(total)) : 0.0f;
        below += noiseSpreadHist[k];
    }
    int first = 0;
    while (first < kSpreadEdges && mvNoiseNBDProb[first] == 0.0f) ++first;
    // Reached when the histogram stayed empty or all its counts sit at the last edge; no threshold
    // could be read from such a table.
    if (first == kSpreadEdges)
        throw krv::InternalError("Fft::adaptSinThresholds\n", "all elements of mvNoiseNBDProb are zero\n", -1);
    int last = 0;
    while (last < kSpreadEdges && mvNoiseNBDProb[last] != 1.0f) ++last;
    // Keep one leading probability 0 and the first probability 1.
    const int from = std::max(0, first - 1);
    // Repeated zeros or ones would tie one probability to several edges and make the backward
    // lookup ambiguous. From {0, 0, 0.3, 0.8, 1, 1} the entries {0, 0.3, 0.8, 1} are kept.
    const int to = std::min(last, kSpreadEdges - 1);
    const int kept = to - from + 1;
    // Copying downwards in place works because the source index is never below the target index.
    for (int k = 0; k < kept; ++k) {
        mvNoiseNBDProb[k] = mvNoiseNBDProb[from + k];
        noiseSpreadEdges[k] = noiseSpreadEdges[from + k];
    }
    mvNoiseNBDProb.resize(kept);
    noiseSpreadEdges.resize(kept);

    // Thresholds for the level at the start of the analysed input.
    const TimePosition* begin = g.mFirstInputBegin;
    const double startTime = begin && begin->hasSamples() && mSampleRate > 0.0 ? begin->samples / mSampleRate : 0.0;
    // Forced, because the tables have just been rebuilt and the cached level may be equal although
    // its threshold is not.
    updateSinThresholds(startTime, true);
    if (reporting) print_trace("adaptSinThresholds: bthresh %f \n", double(sinThreshold));

    // Phase 2: share of a band's amplitude that noise peaks passing as sinusoids carry.
    const float T = sinThreshold;
    sinAmpWork.resize(B);
    // Advances by half the bands, but by at least two lobe widths and one bin, so wide bands
    // overlap by about half. Six bands of 4 bins give a width of 24 and a step of 12.
    const int ratioStep = std::max(1, round_to_int(std::max(2.0, double(mVoicingBands) / 2.0) * bandWidth));
    std::vector<float> ratios;
    ratios.reserve(kCalibrationRatios);
    const long blockLimit = long(kRatioBlockFactor) * std::max(spreadBlocks, 1);
    for (long blocks = 0; ratios.size() < size_t(kCalibrationRatios) && blocks < blockLimit; ++blocks) {
        makeNoiseBlock();
        sinAmpWork = 0.0f;
        const int P = std::min(noise.mvMaxPos.size(), noise.mvMinPos.size() - 1);
        for (int i = 0; i < P; ++i) {
            // Neighbouring regions share their minimum bin. The amplitude is assigned rather than
            // added, so a shared bin counts once.
            const int lo = noise.mvMinPos[i], hi = noise.mvMinPos[i + 1];
            if (T > noisePeakSpread(binRange(amp, lo, hi), amp[noise.mvMaxPos[i]]))
                for (int k = lo; k <= hi; ++k) sinAmpWork[k] = amp[k];
        }
        int start = bandStart(noise);
        for (int end = start + width; end < B; start += ratioStep, end += ratioStep) {
            const double all = sumRange(amp, start, end);
            ratios.push_back(all > FLT_MIN ? static_cast<float>(sumRange(sinAmpWork, start, end) / all) : 0.0f);
        }
    }
    const int n = static_cast<int>(ratios.size());
    if (n > 0) {
        // Picks the ratio that about one noise band in ten reaches or exceeds: with 2000 ratios,
        // the 200th in descending order. nth_element finds it without a full sort.
        const int k = std::clamp(round_to_int(0.1 * n), 1, n);
        std::nth_element(ratios.begin(), ratios.begin() + (k - 1), ratios.end(), std::greater<float>());
        noiseBandRatio = ratios[k - 1];
    } else {
        noiseBandRatio = 0.0f;
    }
    if (reporting) {
        print_trace("noisthresh %f (<%f) all noise above %f\n",
                    double(noiseBandRatio + (1.0f - noiseBandRatio) * mVoicingThreshold), double(mVoicingFreqLo),
                    double(mVoicingFreqHi));
        // The thresholds are shared through the global settings, so one channel alone writes them.
        g.mSinThresholds[0] = sinThreshold;
        g.mSinThresholds[1] = sinFadeWidth;
        g.mSinThresholds[2] = noiseBandRatio;
    }
}

// Returns the frequency in Hz up to which the frame counts as voiced, 0 if it has no sinusoids.
// Bands slide upwards, and each compares its share of fully sinusoidal amplitude with a threshold
// that rises with frequency. It needs the labels and adjusted bounds from classifyPeaks and the
// noise ratio from calibration. Early returns at the top leave sinLimFreq unchanged.
float Fft::estimateRawVUF(DataFrameAna& frame, int firstSinBin, double& sinLimFreq) {
    const norvix::Vector<int32_t>& maxPos = frame.mvMaxPos;
    const norvix::Vector<int32_t>& minPos = frame.mvMinPos;
    const int P = maxPos.size();
    if (frame.mZeroFrame || firstSinBin < 0 || P == 0) return 0.0f;

    const norvix::VectorSlice<float>& amp = frame.mRealView;
    const norvix::Vector<uint8_t>& labels = frame.mvIsSin;
    const norvix::Vector<int32_t>& bounds = frame.mvMinPosAdj;
    const FrameExtHeader& ext = frame.mHeader.mExt;
    const norvix::Vector<double>& slots = settings().mHostUserData;
    const double time = frame.mHeader.inSegEndTime;
    const int B = std::min(amp.size(), labels.size());
    const double df = mBinWidth;
    const double b = mainLobeBins(ext.mWinLength);

    const double base = noiseBandRatio;
    sinAmpWork.resize(B);
    sinAmpWork = 0.0f;
    int limit = B;
    int forced = 0;
    const double f0 = ext.mF0;

    if (mSinPartForce.isDefined()) {
        // With forcing defined, a fundamental of exactly 0 settles the frame as unvoiced; a
        // negative one merely skips the forcing and lets the bands decide.
        if (f0 == 0.0) {
            sinLimFreq = 0.0;
            return 0.0f;
        }
        if (f0 > 0.0) {
            if (mLowSinPartLimit.isDefined()) limit = round_to_int(mLowSinPartLimit.getValue(time, slots) * f0 / df);
            // Harmonics at or above the last bin are not examined, so n never needs to exceed B.
            const double wanted = std::nearbyint(mSinPartForce.getValue(time, slots));
            const int n = static_cast<int>(std::clamp(wanted, 0.0, double(B)));
            const int boundCount = bounds.size();
            int p = 0;
            for (int i = 1; i <= n; ++i) {
                const int pos = round_to_int(i * f0 / df);
                if (pos < 0 || pos >= B) break;
                // Harmonics on noise bins are skipped rather than ending the search, so forced
                // ends up as the upper bound of the region holding the highest labelled harmonic.
                // Positions rise with i, which is why p need not restart.
                if (labels[pos] == 0 || boundCount == 0) continue;
                while (p < boundCount && pos >= bounds[p]) ++p;
                forced = bounds[std::min(p, boundCount - 1)];
            }
        }
    }

    sinLimFreq = f0 + b * df;
    // Takes precedence over forced harmonics: if the lowest sinusoid lies above the limit, the
    // frame is unvoiced. Without a limit, limit is B and this does not trigger.
    if (limit < firstSinBin) return 0.0f;

    // Peaks inside the fade range count as noise here, although their labels are above 0.
    for (int k = 0; k < B; ++k) sinAmpWork[k] = labels[k] == kFullSinusoid ? float(amp[k]) : 0.0f;

    const int width = round_to_int(b * mVoicingBands);
    const int step = std::max(1, round_to_int(2.0 * b));
    int start = bandStart(frame);
    int end = start + width;
    const int binLo = static_cast<int>(mVoicingFreqLo / df);
    const int binHi = static_cast<int>(mVoicingFreqHi / df);
    // The threshold climbs from mVoicingThreshold at binLo to 1 at binHi: with 0.4 and bins 100 to
    // 400, a band centred on 250 needs 0.7. If both bins coincide the slope is not finite, but
    // then no centre passes both tests below and it stays unused.
    const double slope = (1.0 - mVoicingThreshold) / double(binHi - binLo);

    double result = 0.0;
    int j = 0;
    while (end < B - 1) {
        const double ratio = sumRange(sinAmpWork, start, end) / sumRange(amp, start, end);
        // Rescales so that the ratio noise can reach maps to 0 and a fully sinusoidal band to 1:
        // with base 0.2, a ratio of 0.6 becomes 0.5. A silent band divides 0 by 0, and the negated
        // test below turns that NaN into 0.
        double r = (ratio - base) / (1.0 - base);
        if (!(r >= 0.0)) r = 0.0;
        const int centre = (start + end) / 2;
        if (centre > binHi) break;
        double threshold = mVoicingThreshold;
        if (centre > binLo) threshold += (centre - binLo) * slope;
        if (r >= threshold) {
            // j advances only in bands that pass, so peaks from failed bands further down are
            // caught up here and gaps below a voiced band are bridged. The result is the upper
            // minimum of the highest fully sinusoidal peak seen so far.
            for (; j < P && maxPos[j] < end; ++j)
                if (maxPos[j] < B && sinAmpWork[maxPos[j]] > 0.0f) result = minPos[j + 1] * df;
        }
        start += step;
        end += step;
    }
    return static_cast<float>(std::max(result, forced * df));
}

// Processes the frames queued since the last call; mClassifyIt remembers the position between
// calls. For each frame the order is classification, unwrapping, voicing estimate, then the
// sinusoidal spectrum, as the later steps read the labels set by the first.
void Fft::afpClassifySinusoids() {
    if (!needsPeaks()) {
        unwrapQueuedFrames();
        return;
    }
    const Position end = mFrameQueue.end();
    const bool unwrap = needsFreqUnwrap();
    const bool voicing = needsVUF();
    const int half = mFftSize / 2;
    while (mClassifyIt != end) {
        AnaFrame& frame = **mClassifyIt;
        FrameExtHeader& ext = frame.mHeader.getExtHeader("Fft::afpClassifySinusoids");
        // Advanced before the end-of-data test, so the closing frame is consumed and not visited
        // again.
        ++mClassifyIt;
        if (frame.mHeader.mEndOfData) break;

        int firstSinBin = -1;
        float sinEnergy = 0.0f;
        classifyPeaks(frame, frame.mvIsSin, firstSinBin, sinEnergy, frame.mvMinPosAdj);
        if (!frame.mZeroFrame && unwrap) frame.unwrapPeakFrequencies(mFftSize);

        if (!voicing) {
            // Saved before the field is overwritten; a negative frequency becomes 0.
            frame.mVUFreqEstimate = static_cast<float>(std::max(ext.mVUFreq, 0.0));
            ext.mVUFreq = -4.0;
        } else {
            // A given frequency needs no estimate. Only the newest frame has its signal in the
            // demodulation input: older frames of the pass keep their own classification.
            bool demodulated = false;
            int demodFirstBin = -1;
            if (ext.mVUFreq < 0.0) {
                // Nothing in this function clears the flag, so after the first frame without a
                // frequency all later ones are estimated too, even if they bring a value.
                vufEstimating = true;
                if (&frame == mFrameQueue.back()) demodulated = demodulateForVoicing(frame, sinEnergy, demodFirstBin);
            }
            if (!vufEstimating) {
                frame.mVUFreqEstimate = static_cast<float>(std::max(ext.mVUFreq, 0.0));
                ext.mVUFreq = 0.0;
                ext.mVU_SinLimFreq = 0.0;
            } else if (demodulated) {
                // The demodulated spectrum has its own labels and first sinusoidal bin, but the
                // limit frequency is still stored with the original frame.
                frame.mVUFreqEstimate = estimateRawVUF(mWorkAna, demodFirstBin, ext.mVU_SinLimFreq);
            } else {
                frame.mVUFreqEstimate = estimateRawVUF(frame, firstSinBin, ext.mVU_SinLimFreq);
            }
        }

        // The sinusoidal part of the packed spectrum: DC and Nyquist come from element 0.
        const norvix::Vector<std::complex<float>>& spectrum = frame.mvOriCplx;
        if (spectrum.empty()) continue;
        const norvix::Vector<uint8_t>& labels = frame.mvIsSin;
        const int B = labels.size();
        // Bins labelled as noise are stored as zero. shiftPeaksAS relies on this: it fills its
        // sinusoid spectrum only where the value at the peak bin is not zero.
        ext.mSinCplxRefPos = -1;
        ext.mSinCplx.resize(B);
        int lastSinBin = -1;
        for (int k = 0; k < B; ++k) {
            std::complex<float> value(0.0f);
            if (labels[k] > 0) {
                lastSinBin = k;
                if (k == 0) {
                    value = std::complex<float>(spectrum[0].real(), 0.0f);
                } else if (k == half) {
                    value = std::complex<float>(spectrum[0].imag(), 0.0f);
                } else if (k < spectrum.size()) {
                    value = spectrum[k];
                }
            }
            ext.mSinCplx[k] = value;
        }
        // Without any labelled bin the previous mLastSinBin stays in place.
        if (lastSinBin >= 0) ext.mLastSinBin = lastSinBin;
    }
}

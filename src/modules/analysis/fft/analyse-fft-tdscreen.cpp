// Transient screening of the FFT analysis method: every new frame is examined peak region by
// peak region; a region whose energy lies on average late enough in the analysis window (and,
// in the default mode, is concentrated in time) is marked in the frame's transient masks, and
// the frame is recorded in the band history.
#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "modules/analysis/fft/analyse-fft.h"
#include "modules/analysis/fft/transient_kernels.h"
#include "platform/cpu_features.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace {

constexpr int kModeMean = 0;
constexpr int kModeMeanSpread = 5;

// amplitude[k] = values[k * step] and power[k] its square, for k < n; the pairs of a spectrum
// (step 2) in a loop the compiler vectorises.
KRV_WIDE_CLONES void copyAndSquare(const float* __restrict values, std::ptrdiff_t step, int n,
                                   float* __restrict amplitude, float* __restrict power) {
    if (step == 2) {
        for (int k = 0; k < n; ++k) {
            const float a = values[2 * k];
            amplitude[k] = a;
            power[k] = a * a;
        }
    } else {
        for (int k = 0; k < n; ++k) {
            const float a = values[k * step];
            amplitude[k] = a;
            power[k] = a * a;
        }
    }
}

void mark(norvix::Vector<uint8_t>& mask, int first, int last) {
    std::memset(mask.data() + first, 1, static_cast<size_t>(last - first + 1));
}

}  // namespace

float tdRegionMean(int first, int end, const norvix::Vector<float>& power, const norvix::Vector<float>& moment1) {
    double P = 0.0, T = 0.0;
    for (int k = first; k < end; ++k) {
        P += power[k];
        T += moment1[k];
    }
    return P == 0.0 ? 0.0f : static_cast<float>(T / P);
}

float tdRegionMeanVar(int first, int end, const norvix::Vector<float>& power, const norvix::Vector<float>& moment1,
                      const norvix::Vector<float>& moment2, float& spread) {
    // One region of the screening's kernel, which works on all regions of a frame at once.
    const int32_t from = first, to = end;
    float mean = 0.0f;
    transient_kernels::regionMeanSpread(power.data(), moment1.data(), moment2.data(), &from, &to, 1, &mean, &spread);
    return mean;
}

void Fft::detectTransientPeaks() {
    const Position end = mFrameQueue.end();
    if (!mDetectTransients) {
        mTransPeakIt = end;
        return;
    }
    const int bins = mFftSize / 2 + 1;
    if (multichannelStep() && !mFrameQueue.empty()) {
        AnaFrame& newest = *mFrameQueue.back();
        newest.mvTransMask.resize(bins);
        newest.resetTransientState();
    }
    while (mTransPeakIt != end) {
        AnaFrame& frame = **mTransPeakIt;
        ++mTransPeakIt;
        if (frame.mHeader.mEndOfData) {
            mTrEndSeen = true;
            frame.mvTransPeakMask.resize(bins);
            frame.mvTransPeakMask = uint8_t(0);
            frame.mvIsTransC.resize(bins);
            frame.mvIsTransC = uint8_t(0);
            continue;
        }
        screenTransientPeaks(frame);
        updateActAndPast(frame);
    }
}

void Fft::screenTransientPeaks(AnaFrame& frame) {
    const int bins = mFftSize / 2 + 1;
    // The amplitudes as an assignment of the view would set them (its orientation rule and
    // size), and their squares, in one pass.
    const norvix::VectorSlice<float>& view = frame.mRealView;
    norvix::Vector<float>& snap = frame.mvTransSnapAmp;
    bool column = snap.isColumn(), text = snap.text();
    norvix::detail::adjustOrientation(view.rows(), view.cols(), column, text, "NorVixVector:: ");
    const int count = view.size();
    snap.resize(count);
    snap.setOrientation(column);
    snap.setText(text);
    mvTDPower.resize(count);
    float* power = mvTDPower.data();
    copyAndSquare(view.data(), view.step(), count, snap.data(), power);

    const float sign = frame.mHeader.mPhaseReversal ? -1.0f : 1.0f;
    const float R = static_cast<float>(frame.mHeader.mExt.mWinLength);
    const float base = mSpreadRatio * R;
    const float strong = mSpreadThresh * R;
    const float harm = mHarmSpreadThresh * R;
    const bool harmonic = mHarmBandCount > 0;

    frame.mvTransMask.resize(bins);
    frame.mvTransMask = uint8_t(0);
    frame.mvTransPeakMask.resize(bins);
    frame.mvTransPeakMask = uint8_t(0);
    if (harmonic) {
        frame.mvTransPeakMask2.resize(bins);
        frame.mvTransPeakMask2 = uint8_t(0);
    }
    if (frame.mZeroFrame) return;

    const norvix::Vector<int32_t>& maxPos = frame.mvMaxPos;
    const norvix::Vector<int32_t>& minPos = frame.mvMinPosAdj;
    const int peaks = std::min(maxPos.size(), minPos.size() - 1);
    if (peaks <= 0) return;
    if (mDetectAlgorithm != kModeMean && mDetectAlgorithm != kModeMeanSpread)
        fatal_error("Unsupported transient detection mode selected %d \n", mDetectAlgorithm);

    const bool spreadTest = mDetectAlgorithm == kModeMeanSpread;
    const norvix::Vector<float>& moment1 = frame.mvTimeReass;
    const norvix::Vector<float>& moment2 = frame.mvTimeReassDeriv;
    // The sums read no further than every vector they use holds.
    int usable = std::min(count, moment1.size());
    if (spreadTest) usable = std::min(usable, moment2.size());
    const float duration = R * mWindowSpread * mDurationFactor;
    const float limit = duration * duration;

    if (spreadTest) {
        // The moments of all regions first, then the marks.
        mTrRegionBins[0].resize(peaks);
        mTrRegionBins[1].resize(peaks);
        mTrRegionMoments[0].resize(peaks);
        mTrRegionMoments[1].resize(peaks);
        int32_t* from = mTrRegionBins[0].data();
        int32_t* to = mTrRegionBins[1].data();
        for (int i = 0; i < peaks; ++i) {
            const int first = std::max(minPos[i], 0);
            const int last = std::min(std::max(minPos[i + 1] - 1, maxPos[i]), bins - 1);
            from[i] = first;
            to[i] = first > last ? first : std::min(last, usable);
        }
        float* means = mTrRegionMoments[0].data();
        float* spreads = mTrRegionMoments[1].data();
        transient_kernels::regionMeanSpread(power, moment1.data(), moment2.data(), from, to, peaks, means, spreads);
        // Which regions pass, without a branch per region; few do.
        int32_t* last = to;  // the sums' ends are read no more
        const int32_t* minNext = minPos.data() + 1;
        const int32_t* maxAt = maxPos.data();
        for (int i = 0; i < peaks; ++i) {
            const int l = std::min(std::max(minNext[i] - 1, maxAt[i]), bins - 1);
            const float m = sign * means[i];
            const bool passes = (from[i] <= l) & (m > base) & (spreads[i] < limit);
            last[i] = passes ? l : -1;
        }
        for (int i = 0; i < peaks; ++i) {
            if (last[i] < 0) continue;
            const int first = from[i];
            const float m = sign * means[i];
            mark(frame.mvTransMask, first, last[i]);
            if (m > strong) mark(frame.mvTransPeakMask, first, last[i]);
            if (harmonic && m > harm) mark(frame.mvTransPeakMask2, first, last[i]);
        }
        return;
    }
    for (int i = 0; i < peaks; ++i) {
        const int first = std::max(minPos[i], 0);
        const int last = std::min(std::max(minPos[i + 1] - 1, maxPos[i]), bins - 1);
        if (first > last) continue;
        const int end = std::min(last, usable);
        const float m = sign * tdRegionMean(first, end, mvTDPower, moment1);
        if (!(m > base)) continue;
        mark(frame.mvTransMask, first, last);
        if (harmonic && m > harm) mark(frame.mvTransPeakMask2, first, last);
        if (m > strong) mark(frame.mvTransPeakMask, first, last);
    }
}

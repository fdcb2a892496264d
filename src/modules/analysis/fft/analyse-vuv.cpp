// Settling of the voiced/unvoiced frequency: the median of the raw estimates of the frames
// within a time window around each frame, then the sinusoidal limit and the trimming of the
// frame's sinusoidal spectrum to the settled frequency.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "modules/analysis/fft/analyse-fft.h"
#include "modules/analysis/peaks/sinpeaks.h"
#include "norvix/norvix_routines.h"

// Walks the frame queue from mVufIt towards mVufLimit and replaces each frame's mVUFreq, which
// until then encodes the window width as a negative number, by the scaled median. The walk stops
// at the first frame whose window reaches past the queued data and resumes there on the next call.
// Each settled value then goes through settleSinLimit and trimSinSpectrum, which change only the
// frame's extension header. The flag here is shared by all Fft objects, so its message is printed
// at most once.
std::atomic<bool> vufInconsistencyReported{false};

namespace {

// The first n entries of a byte vector.
struct BytePrefix {
    const norvix::Vector<uint8_t>& v;
    int n;
    int size() const { return n; }
    uint8_t operator[](int k) const { return v[k]; }
};

// Bin k of a packed spectrum: DC and Nyquist share element 0.
std::complex<float> packedBin(const norvix::Vector<std::complex<float>>& spectrum, int k, int half) {
    // Both edge bins come back purely real: with half = 512, bin 512 is the imaginary part of
    // element 0. Indexes outside the spectrum read as 0.
    if (spectrum.empty()) return {0.0f, 0.0f};
    if (k == 0) return {spectrum[0].real(), 0.0f};
    if (k == half) return {spectrum[0].imag(), 0.0f};
    if (k > 0 && k < spectrum.size()) return spectrum[k];
    return {0.0f, 0.0f};
}

}  // namespace

// Raises the limit to the weighted mean frequency of the marked bins up to V, then caps it at V:
// an old limit of 150, a mean of 180 and V = 170 give 170. A NaN V sets no cap.
void Fft::settleSinLimit(AnaFrame& frame, FrameExtHeader& ext, double V) const {
    if (frame.mvIsSin.empty()) {
        ext.mVU_SinLimFreq = 0.0;
        return;
    }
    const int last = std::min<int>(frame.mvIsSin.size(), frame.mRealView.size()) - 1;
    const double k = std::nearbyint(V / mBinWidth);  // halves to even
    int kmax = 0;
    // The clamp happens in double, before the cast, because converting NaN or a value too large
    // for int is undefined.
    if (!std::isnan(k)) kmax = static_cast<int>(std::min<double>(std::max(k, 0.0), mFftSize / 2));
    kmax = std::min(kmax, last);
    double C = 0.0;
    if (kmax >= 0) {
        const BytePrefix mask{frame.mvIsSin, kmax + 1};
        const norvix::VectorSlice<float> amps = binRange(frame.mRealView, 0, kmax);
        const float S = norvix::maskedPowerSum(mask, 0, amps, 2);
        if (S > 0.0f) C = mBinWidth * norvix::indexWeightedMaskedPowerSum(0, mask, 0, amps, 2) / S;
    }
    const double upper = std::max(ext.mVU_SinLimFreq, C);
    ext.mVU_SinLimFreq = std::isnan(V) ? upper : std::min(upper, V);
}

void Fft::trimSinSpectrum(AnaFrame& frame, FrameExtHeader& ext, double V) const {
    const norvix::Vector<int32_t>& P = frame.mvMaxPos;
    const norvix::Vector<int32_t>& R = frame.mvMinPosAdj;
    const int half = mFftSize / 2;
    const int peaks = P.size();
    int strongest = -1;
    int cut = -1;
    if (peaks > 0) {
        // Index 0 means no levelling, since only regions before the strongest peak are rebuilt.
        strongest = 0;
        if (mVoicingOn) {
            float best = 0.0f;
            for (int i = 0; i < peaks; ++i) {
                // Written as a negation so that a NaN V cuts at the first peak. The loop ends at
                // the first hit, so the peak positions must ascend.
                if (!(P[i] * double(mBinWidth) < V)) {
                    cut = i;
                    break;
                }
                const float a = frame.mRealView[P[i]];
                if (a > best) {
                    best = a;
                    strongest = i;
                }
            }
        } else {
            cut = 0;
        }
    }
    norvix::Vector<std::complex<float>>& sin = ext.mSinCplx;
    if (sin.empty()) return;
    const int bins = sin.size();
    const norvix::Vector<std::complex<float>>& ori = frame.mvOriCplx;

    if (strongest > 0 && R.size() > strongest) {
        const int s = (!frame.mvMinPos.empty() && frame.mvMinPos[0] == P[0]) ? 1 : 0;
        const float ref = std::abs(packedBin(ori, P[strongest], half));
        for (int i = s; i < strongest; ++i) {
            const int lo = std::max(R[i], 0);
            const int hi = std::min(R[i + 1] - 1, bins - 1);
            float g = 1.0f;
            if (P[i] < frame.mvIsSin.size() && frame.mvIsSin[P[i]] > 0) {
                // A zero magnitude would give an infinite gain: the region is copied instead.
                const float own = std::abs(packedBin(ori, P[i], half));
                // The root brings the peak to the geometric mean of both magnitudes: ref = 4 and
                // own = 1 give a gain of 2 and a peak of 2.
                if (own > 0.0f) g = std::sqrt(ref / own);
            }
            for (int k = lo; k <= hi; ++k) sin[k] = packedBin(ori, k, half) * g;
        }
    }

    if (cut >= 0 && R.size() > cut) {
        const int z = R[cut];
        for (int k = std::max(z, 0); k < bins; ++k) sin[k] = 0.0f;
        // The last bin only moves down, then on past zero bins: with z = 40 and bins 38 and 39
        // zero it ends at 37.
        if (z <= ext.mLastSinBin) {
            ext.mLastSinBin = z - 1;
            while (ext.mLastSinBin >= 0 && ext.mLastSinBin < bins && sin[ext.mLastSinBin] == std::complex<float>(0.0f))
                --ext.mLastSinBin;
        }
    }
}

void Fft::finalizeVUF(Position& needed) {
    const Position first = mFrameQueue.begin();
    const Position end = mFrameQueue.end();
    needed = first;
    if (!needsVUF()) {
        mVufIt = mVufLimit;
        needed = mVufLimit;
        return;
    }
    if (mVufIt == mVufLimit || mVufIt == end) return;

    // The horizon: the end-of-data frame or the last frame before the limit.
    Position horizon = mVufIt;
    for (;;) {
        Position next = horizon;
        ++next;
        if ((*horizon)->mHeader.mEndOfData || next == mVufLimit || next == end) break;
        horizon = next;
    }
    const double H = (*horizon)->mHeader.inSegEndTime;
    const bool X = (*horizon)->mHeader.mEndOfData != 0;

    while (mVufIt != mVufLimit && mVufIt != end) {
        AnaFrame& F = **mVufIt;
        if (F.mHeader.mEndOfData) {
            mVufIt = mVufLimit;
            needed = mVufLimit;
            return;
        }
        FrameExtHeader& ext = F.mHeader.getExtHeader("Fft::finalizeVUF");
        // Here mVUFreq counts eighths of the analysis window: -4 with a window of 0.04 s gives W =
        // 0.02 s to either side. At 0 or above, the frame's own estimate stands alone.
        const double W = -ext.mVUFreq * (ext.mWinLength * mInvSampleRate * 0.125);
        const double t = F.mHeader.inSegEndTime;
        // Frames still to come could fall into this window, so the frame waits with its mVUFreq
        // untouched, unless the end of data is in view.
        if (!X && !(t + W <= H)) return;

        // A restart voids all earlier estimates: -1 fails the backward walk's test for this frame
        // and later ones.
        if (vufEstimating && F.isRestart(false))
            for (Position g = mVufIt; g != first;) (*--g)->mVUFreqEstimate = -1.0f;

        vufNeighbours.clear();
        // The frame's own estimate skips the tests its neighbours must pass, so the median has at
        // least one value.
        vufNeighbours.push_back(F.mVUFreqEstimate);
        if (W > 0.0) {
            Position g = mVufIt;
            for (++g; g != end; ++g) {
                const AnaFrame& G = **g;
                if (G.mHeader.mEndOfData || !(G.mHeader.inSegEndTime - t <= W)) break;
                if (G.mZeroFrame) continue;
                if (G.mVUFreqEstimate >= 0.0f) vufNeighbours.push_back(G.mVUFreqEstimate);
            }
            if (mVufIt == first) {
                needed = mVufIt;
            } else {
                if (!F.mZeroFrame && F.mHeader.origTimes.empty() && !vufInconsistencyReported.exchange(true))
                    std::fputs("internal inconsistency in finalizeVUF detected, please report this with your command "
                               "line. Thanks\n",
                               stderr);
                g = mVufIt;
                do {
                    --g;
                    const AnaFrame& G = **g;
                    if (!(t - G.mHeader.inSegEndTime <= W)) break;
                    if (!G.mZeroFrame && G.mVUFreqEstimate >= 0.0f) vufNeighbours.push_back(G.mVUFreqEstimate);
                } while (g != first);
                // g is now the nearest earlier frame outside the window, or the start of the
                // queue.
                needed = g;
            }
        } else {
            needed = mVufIt;
            if (mVufIt != first) --needed;
        }

        // This overwrites the encoded width, so W must be computed before it and no frame may be
        // settled twice.
        ext.mVUFreq = norvix::median(vufNeighbours) * mVoicingFactor;
        settleSinLimit(F, ext, ext.mVUFreq);
        trimSinSpectrum(F, ext, ext.mVUFreq);
        ++mVufIt;
    }
}

// Peak-region phase locking of one analysis frame: each peak gets a centre bin that keeps its own
// phase, and the bins of its region that move with it are attached to that centre through
// mvPhSyncOffset. In transient regions the spectrum of the attack snapshot is brought back and
// rising runs of transient peaks become single peaks.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "dsp/krv_window.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/analysis/fft/peak_region_kernels.h"
#include "platform/cpu_features.h"
#include "runtime/settings/globals.h"

namespace {

// The amplitude and phase of bin k live at pairs 2k and 2k + 1 of the frame's main buffer.
struct Spectrum {
    float* pairs;
    int bins;
    float& amp(int k) const { return pairs[2 * k]; }
    float& phase(int k) const { return pairs[2 * k + 1]; }
};

Spectrum spectrumOf(AnaFrame& frame) { return {frame.mData.data(), frame.mData.size() / 2}; }

// Region boundaries: the adjusted minima when there are any.
const norvix::Vector<int32_t>& boundariesOf(const DataFrameAna& frame) {
    return frame.mvMinPosAdj.empty() ? frame.mvMinPos : frame.mvMinPosAdj;
}

// Whether peak p's region lo .. end - 1 and its peak c fail 0 <= lo < end <= bins and
// 0 <= c < bins. Plain comparisons without a branch, which the block test below vectorises.
inline int regionFails(const int32_t* bounds, const int32_t* maxPos, int p, int bins) {
    const int lo = bounds[p], end = bounds[p + 1], c = maxPos[p];
    return (lo < 0) | (lo >= end) | (end > bins) | (c < 0) | (c >= bins);
}

// The first block of kLockBlock peaks from 0 on (below count) with a failing peak, or the start of
// the part shorter than a block. Integer tests only: any vector width gives the same answer.
constexpr int kLockBlock = 16;

KRV_WIDE_CLONES
int firstFailingBlock(const int32_t* __restrict bounds, const int32_t* __restrict maxPos, int count, int bins) {
    int p = 0;
    for (; p + kLockBlock <= count; p += kLockBlock) {
        int any = 0;
        for (int q = p; q < p + kLockBlock; ++q) any |= regionFails(bounds, maxPos, q, bins);
        if (any) break;
    }
    return p;
}

// Peaks whose region lies inside every per-bin vector the locking reads and writes.
int lockablePeaks(const DataFrameAna& frame, int bins) {
    const norvix::Vector<int32_t>& B = boundariesOf(frame);
    const int count = std::min(frame.mvMaxPos.size(), std::max(B.size() - 1, 0));
    const int32_t* bounds = B.data();
    const int32_t* maxPos = frame.mvMaxPos.data();
    // Blocks of peaks are tested without a branch per peak; the first failing peak is looked for
    // only from the first failing block on.
    for (int p = firstFailingBlock(bounds, maxPos, count, bins); p < count; ++p)
        if (regionFails(bounds, maxPos, p, bins)) return p;
    return count;
}

bool flagged(const norvix::Vector<uint8_t>& v, int k) { return k >= 0 && k < v.size() && v[k] != 0; }

// The snapshot's sinusoid markers come back with bit 0x80 set on the positive ones.
uint8_t restoredSinMark(uint8_t snapshot) {
    return static_cast<int8_t>(snapshot) > 0 ? static_cast<uint8_t>(snapshot | 0x80) : uint8_t(0);
}

}  // namespace

// The constants of a frame: e turns Hz into bins divided by Pd, g bounds a centre's deviation and
// h an attached bin's frequency difference.
Fft::LockBounds Fft::lockBounds(const AnaFrame& frame) const {
    const float P = mPhaseSyncFactor;
    const float Pd = std::max(P, FLT_EPSILON);
    const auto& windows = settings().mWindows[input()];
    const int M = std::max<int>(frame.mHeader.mExt.mWinLength, 1);
    const double X = windows.empty() ? M : windows.front()->size();
    const double g = 0.5 * std::min(double(P) * X * mBWSing / M, (double(P) + 1.0) * mFftSize / M);
    LockBounds bounds;
    bounds.e = static_cast<float>(mFftSize / (mSampleRate * Pd));
    bounds.g = static_cast<float>(g);
    bounds.h = static_cast<float>(g / Pd);
    return bounds;
}

// The arrays the per-region kernels read and write, over the bins every one of them holds.
peak_regions::FrameBins Fft::frameBins(AnaFrame& frame) const {
    const Spectrum S = spectrumOf(frame);
    peak_regions::FrameBins b;
    b.pairs = S.pairs;
    b.freq = frame.mFreq.data();
    b.dev = mvBinDeviation.data();
    b.zeros = mvZeroBins.empty() ? nullptr : mvZeroBins.data();
    b.offset = frame.mvPhSyncOffset.data();
    b.bins = std::min({S.bins, frame.mvPhSyncOffset.size(), frame.mFreq.size(), mvBinDeviation.size()});
    return b;
}

// Attaches bins c-1 .. L and c+1 .. R to the centre c: all of them in a region with marked bins,
// else while their frequency follows the centre's (for a sinusoid, also every bin above T).
// zl and zr receive the first bin on each side that stayed unattached.
void Fft::attachToCentre(const peak_regions::FrameBins& b, bool wide, AnaFrame& frame, const LockBounds& bounds,
                         int c, int lo, int hi, bool marked, int& zl, int& zr) {
    int8_t* offset = b.offset;
    const int L = std::max(c - 127, lo);
    const int R = std::min(c + 128, hi);
    if (marked) {
        zl = L - 1;
        zr = R + 1;
        for (int k = L; k <= R; ++k)
            if (k != c) offset[k] = static_cast<int8_t>(c - k);
        return;
    }
    peak_regions::Follow w{bounds.e, bounds.h, 0.0f, flagged(frame.mvIsSin, c)};
    if (w.sinusoid) {
        const float* A = b.pairs;
        const float edge = A[2 * hi] > A[2 * lo] ? A[2 * hi] : A[2 * lo];
        w.T = edge + 0.1f * (A[2 * c] - edge);
    }
    if (wide) {
        zl = peak_regions::attachLeftAvx2(b, c, L, w);
        zr = peak_regions::attachRightAvx2(b, c, R, w);
    } else {
        zl = peak_regions::attachLeftScalar(b, c, L, w);
        zr = peak_regions::attachRightScalar(b, c, R, w);
    }
}

void Fft::markZeroBins(AnaFrame& frame, int lo, int hi) {
    if (frame.mHasZeroBins) {
        const Spectrum S = spectrumOf(frame);
        for (int k = lo; k <= hi; ++k) mvZeroBins[k] = S.amp(k) == 0.0f ? 1 : 0;
    } else if (!mvZeroBins.empty()) {
        for (int k = lo; k <= hi; ++k) mvZeroBins[k] = 0;
    }
}

void Fft::syncPeakRegions(AnaFrame& frame) {
    const Spectrum S = spectrumOf(frame);
    // The marks carried from the previous frame cover this frame's bins too.
    if (frame.mHasZeroBins || !mvZeroBins.empty()) mvZeroBins.resize_fill(S.bins, 0);
    const peak_regions::FrameBins b = frameBins(frame);
    const bool wide = settings().useVectorCode() && peak_regions::wideFormsAvailable();
    const LockBounds bounds = lockBounds(frame);
    const norvix::Vector<int32_t>& B = boundariesOf(frame);
    const int peaks = lockablePeaks(frame, b.bins);
    if (!b.zeros) {
        // Nothing is marked: no region attaches everything, and no zero bins to attach or renew.
        const peak_regions::Regions regions{B.data(), frame.mvMaxPos.data(), peaks, frame.mvIsSin.data(),
                                            frame.mvIsSin.size()};
        const peak_regions::Follow w{bounds.e, bounds.h, 0.0f, false};
        if (wide) {
            peak_regions::lockRegionsAvx2(b, regions, bounds.g, w);
        } else {
            peak_regions::lockRegionsScalar(b, regions, bounds.g, w);
        }
        return;
    }
    int total = 0;
    for (int p = 0; p < peaks; ++p) {
        const int lo = B[p], hi = B[p + 1] - 1;
        const peak_regions::Centre found = wide ? peak_regions::findCentreAvx2(b, lo, hi, bounds.g)
                                                : peak_regions::findCentreScalar(b, lo, hi, bounds.g);
        const int c = found.bin >= 0 ? found.bin : frame.mvMaxPos[p];
        if (c > 0) {
            int zl, zr;
            attachToCentre(b, wide, frame, bounds, c, lo, hi, found.marked, zl, zr);
            markZeroBins(frame, lo, hi);
        } else if (!mvZeroBins.empty()) {
            total += attachZeroBins(frame, mvZeroBins, lo, hi);
        }
    }
    if (!frame.mHasZeroBins && total == 0) mvZeroBins.clear();
}

int Fft::attachZeroBins(AnaFrame& frame, norvix::Vector<uint8_t>& zeroBins, int lo, int hi) {
    const Spectrum S = spectrumOf(frame);
    const int bins = std::min({S.bins, zeroBins.size(), frame.mvPhSyncOffset.size()});
    if (lo < 0 || lo > hi) return 0;
    hi = std::min(hi, bins - 1);
    int8_t* offset = frame.mvPhSyncOffset.data();
    auto renew = [&](int k) -> int {
        if (k < 0) return 0;
        zeroBins[k] = frame.mHasZeroBins && S.amp(k) <= 0.0f ? 1 : 0;
        return zeroBins[k];
    };
    int count = 0;
    bool held = false;
    for (int k = lo; k <= hi; ++k) {
        bool heldHere = false;
        if (zeroBins[k] && offset[k] == 0) {
            const bool left = k > lo && !zeroBins[k - 1] && S.amp(k - 1) > 0.0f;
            const bool right = k < hi && !zeroBins[k + 1] && S.amp(k + 1) > 0.0f;
            if (!left && !right) {
                heldHere = true;
            } else {
                const int step = (left ? S.amp(k - 1) : 0.0f) < (right ? S.amp(k + 1) : 0.0f) ? 1 : -1;
                // Next to a bin attached at the end of the range the sum leaves the signed byte:
                // then the bin stays unattached instead of pointing the wrong way.
                const int target = step + offset[k + step];
                if (target == 0 || target < -128 || target > 127) {
                    heldHere = true;
                } else {
                    offset[k] = static_cast<int8_t>(target);
                }
            }
        }
        if (held) {
            ++count;
        } else {
            count += renew(k - 1);
        }
        held = heldHere;
    }
    count += held ? 1 : renew(hi);
    return count;
}

void Fft::syncPeakRegionsTransient(AnaFrame& frame, bool restart, float a, float r, float t) {
    const Spectrum S = spectrumOf(frame);
    const int bins = std::min({S.bins, frame.mvPhSyncOffset.size(), frame.mFreq.size(), mvBinDeviation.size()});
    if (frame.mHasZeroBins || !mvZeroBins.empty()) mvZeroBins.resize_fill(S.bins, 0);
    const LockBounds bounds = lockBounds(frame);
    const norvix::Vector<int32_t>& B = boundariesOf(frame);
    const float* dev = mvBinDeviation.data();
    int8_t* offset = frame.mvPhSyncOffset.data();
    float* f = frame.mFreq.data();
    const norvix::Vector<uint8_t>& trans = frame.mvIsTransC;
    const int peaks = lockablePeaks(frame, bins);
    const bool wide = settings().useVectorCode() && peak_regions::wideFormsAvailable();
    const peak_regions::FrameBins kernelBins = frameBins(frame);

    // Restores bins lo .. hi from a snapshot vector, as far as the snapshot reaches.
    auto restoreSinMarks = [&](int lo, int hi) {
        if (frame.mvIsSin.empty() || frame.mvTransSnapIsSin.empty()) return;
        const int end = std::min({hi + 1, frame.mvIsSin.size(), frame.mvTransSnapIsSin.size()});
        for (int k = lo; k < end; ++k) frame.mvIsSin[k] = restoredSinMark(frame.mvTransSnapIsSin[k]);
    };
    auto restoreFreq = [&](int lo, int hi) {
        const int end = std::min(hi + 1, frame.mvTransSnapFreq.size());
        for (int k = lo; k < end; ++k) f[k] = frame.mvTransSnapFreq[k];
    };

    for (int p = 0; p < peaks; ++p) {
        const int lo = B[p], hi = B[p + 1] - 1;
        if (flagged(trans, frame.mvMaxPos[p])) {
            if (restart) {
                if (r >= 0.0f && 0.1f * t >= a) {
                    restoreFreq(lo, hi);
                    restoreSinMarks(lo, hi);
                }
            } else if (!frame.mvTransSnapAmp.empty()) {
                const int ampEnd = std::min(hi + 1, frame.mvTransSnapAmp.size());
                for (int k = lo; k < ampEnd; ++k) S.amp(k) = frame.mvTransSnapAmp[k];
                restoreFreq(lo, hi);
                const int cplxEnd = std::min({hi + 1, frame.mvTransSnapCplx.size(), frame.mvOriCplx.size()});
                for (int k = lo; k < cplxEnd; ++k) frame.mvOriCplx[k] = frame.mvTransSnapCplx[k];
                const int phaseEnd = std::min(hi + 1, frame.mvTransSnapPha.size());
                for (int k = lo; k < phaseEnd; ++k) S.phase(k) = frame.mvTransSnapPha[k];
                restoreSinMarks(lo, hi);
                for (int k = lo; k <= hi; ++k) offset[k] = 0;
            } else {
                // Without a snapshot the transient peak is silenced.
                for (int k = lo; k <= hi; ++k) {
                    S.amp(k) = FLT_EPSILON;
                    offset[k] = 0;
                }
            }
            if (!mvZeroBins.empty())
                for (int k = lo; k <= hi; ++k) mvZeroBins[k] = 0;
            continue;
        }

        // Centre search that keeps clear of transient bins and marked bins.
        int c = frame.mvMaxPos[p];
        bool marked = false;
        constexpr int kNone = -1;
        int lastBefore = flagged(trans, lo) ? lo : lo - 1;
        int firstAfter = kNone;
        if (lo + 1 < hi) {
            const bool zeros = !mvZeroBins.empty();
            float best = 0.0f;
            int candidate = kNone;
            int lastBlocking = kNone;  // since the previous best candidate
            float previous = bounds.g;
            for (int k = lo + 1; k < hi; ++k) {
                const bool isMarked = zeros && mvZeroBins[k] != 0;
                const bool isTrans = flagged(trans, k);
                marked = marked || isMarked;
                const bool steady = dev[k] < bounds.g && dev[k] <= dev[k + 1] && dev[k] <= previous;
                previous = dev[k];
                if (steady && !isTrans && !isMarked && S.amp(k) > best) {
                    best = S.amp(k);
                    candidate = k;
                    if (lastBlocking != kNone) lastBefore = lastBlocking;
                    lastBlocking = kNone;
                    firstAfter = kNone;
                } else if (isTrans || (isMarked && steady)) {
                    lastBlocking = k;
                    if (firstAfter == kNone) firstAfter = k;
                }
            }
            if (candidate != kNone) c = candidate;
        }
        if (flagged(trans, hi) && firstAfter == kNone) firstAfter = hi;

        if (c < 1) {
            if (!mvZeroBins.empty()) attachZeroBins(frame, mvZeroBins, lo, hi);
            continue;
        }
        int zl, zr;
        attachToCentre(kernelBins, wide, frame, bounds, c, lo, hi, marked, zl, zr);
        // Bins beyond a blocking bin follow the bin next to it, or the centre.
        if (lastBefore >= lo) {
            const int target = offset[lastBefore + 1] != 0 ? c : lastBefore + 1;
            for (int k = std::min(zl, lastBefore); k >= lo; --k)
                offset[k] = static_cast<int8_t>(std::min(target - k, 127));
        }
        if (firstAfter != kNone && firstAfter <= hi) {
            const int target = offset[firstAfter - 1] != 0 ? c : firstAfter - 1;
            for (int k = std::max(zr, firstAfter); k <= hi; ++k)
                offset[k] = static_cast<int8_t>(std::max(target - k, -128));
        }
        markZeroBins(frame, lo, hi);
    }

    const int last = B.empty() ? 0 : std::max(B[B.size() - 1], 0);
    for (int k = last; k < frame.mvIsTransC.size(); ++k) frame.mvIsTransC[k] = 0;
    if (!restart) resegmentTransientPeaks(frame);
}

void Fft::resegmentTransientPeaks(AnaFrame& frame) {
    const int peaks = frame.mvMaxPos.size();
    if (peaks == 0 || frame.mvMinPos.size() < peaks + 1 || frame.mvMinPosAdj.size() < peaks + 1) return;
    mvResegMax.clear();
    mvResegMin.clear();
    mvResegMinAdj.clear();
    const Spectrum S = spectrumOf(frame);
    norvix::Vector<float> amplitudes;
    for (int i = 0; i < peaks;) {
        mvResegMin.push_back(frame.mvMinPos[i]);
        mvResegMinAdj.push_back(frame.mvMinPosAdj[i]);
        if (flagged(frame.mvIsTransC, frame.mvMaxPos[i])) {
            int j = i;
            while (j + 1 < peaks && flagged(frame.mvIsTransC, frame.mvMaxPos[j + 1])) ++j;
            const int b = frame.mvMinPos[i], c = frame.mvMinPosAdj[i], d = frame.mvMinPosAdj[j + 1] - 1;
            if (b >= 0 && c >= 0 && d < S.bins && b + 1 < S.bins) {
                splitTransientRun(frame.mRealView, mvResegMax, mvResegMin, mvResegMinAdj, b, c, d, frame.mvIsSin);
            } else {
                mvResegMax.push_back(frame.mvMaxPos[i]);  // a run outside the spectrum stays one peak
            }
            i = j + 1;
        } else {
            mvResegMax.push_back(frame.mvMaxPos[i]);
            ++i;
        }
    }
    mvResegMin.push_back(frame.mvMinPos[peaks]);
    mvResegMinAdj.push_back(frame.mvMinPosAdj[peaks]);
    frame.mvMinPos = mvResegMin;
    frame.mvMinPosAdj = mvResegMinAdj;
    frame.mvMaxPos = mvResegMax;
}

void splitTransientRun(const norvix::VectorSlice<float>& A, norvix::Vector<int32_t>& maxima,
                       norvix::Vector<int32_t>& minima, norvix::Vector<int32_t>& minimaAdj, int b, int c, int d,
                       norvix::Vector<uint8_t>& isSin) {
    if (c >= d) {
        maxima.push_back(d);
        return;
    }
    bool seekMin = false;
    if (b <= c && A[b] > A[b + 1]) {
        maxima.push_back(c);
        seekMin = true;
    }
    int k = c + 1;
    while (k < d) {
        if (seekMin) {
            if (!(A[k - 1] > A[k] && A[k] <= A[k + 1])) {
                ++k;
                continue;
            }
            if (A[k] < A[k + 1]) {
                minima.push_back(k);
                minimaAdj.push_back(k);
                seekMin = false;
                ++k;
                continue;
            }
            int i = k + 2;
            while (i < d && A[i] == A[k]) ++i;
            if (i < d && A[i] > A[k]) {
                minima.push_back((k + i - 1) / 2);
                minimaAdj.push_back((k + i - 1) / 2);
                seekMin = false;
            }
            k = i;
        } else {
            if (!(A[k - 1] < A[k] && A[k] >= A[k + 1])) {
                ++k;
                continue;
            }
            if (A[k] > A[k + 1]) {
                maxima.push_back(k);
                seekMin = true;
                ++k;
                continue;
            }
            int i = k + 2;
            while (i < d && A[i] == A[k]) ++i;
            if (i < d && A[i] < A[k]) {
                maxima.push_back((k + i - 1) / 2);
                seekMin = true;
            }
            k = i;
        }
    }
    if (!seekMin) {
        if (!maxima.empty() && !minimaAdj.empty() && minimaAdj[minimaAdj.size() - 1] > maxima[maxima.size() - 1] &&
            !isSin.empty()) {
            const int end = std::min(d + 1, isSin.size());
            for (int k2 = minimaAdj[minimaAdj.size() - 1]; k2 < end; ++k2) isSin[k2] = 0;
        }
        maxima.push_back(d);
    }
}

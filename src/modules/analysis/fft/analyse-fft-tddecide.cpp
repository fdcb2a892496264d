// The per-frame transient decision of the FFT analysis method. Behind the screening, and once
// the frames of its look-ahead window are screened, every frame is told whether a transient
// starts, grows, decays or ends in it; the frame hands its state on to the next one by extend,
// copy or reset, so that each frame arrives with the state of its predecessor.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "dsp/masked_sums.h"
#include "dsp/round_to_int.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "runtime/langmessages.h"

namespace {

constexpr double kOpen = AnaFrame::kOpenEnd;  // 2^62

std::atomic<bool> gEmptyMaskReported{false};

// The largest amplitude is 0. It keeps the first value unless a later one is greater, so a first
// NaN or any positive value decides at once; only a frame without positive values is scanned whole.
bool maximumIsZero(const norvix::VectorSlice<float>& amplitudes) {
    const int n = amplitudes.size();
    if (n > 0) {
        const float* x = amplitudes.data();
        const std::ptrdiff_t step = amplitudes.step();
        if (x[0] != x[0]) return false;
        for (int k = 0; k < n; ++k)
            if (x[k * step] > 0.0f) return false;
    }
    return norvix::max_value(amplitudes) == 0.0f;
}

bool previousSilent(const AnaFrame* p) { return !p || p->mZeroFrame || maximumIsZero(p->mRealView); }

// A transient starts in the frame: its own candidates are its mask.
void startAttack(AnaFrame& f, bool afterSilence, double centre) {
    f.mRestart = 0;
    f.mRestartForced = 0;
    f.mAttack = 1;
    f.mTransMark = afterSilence;
    f.mvIsTransC = f.mvTransMask;
    f.mTransStart = f.mHeader.inSegEndTime;
    f.mTransKeepUntil = centre;
}

}  // namespace

void Fft::detectTransients(Position& needed, bool sync) {
    const Position begin = mFrameQueue.begin();
    auto lastEvaluated = [&] {
        Position p = mTransDetIt;
        return p == begin ? begin : --p;
    };
    if (!mDetectTransients) {
        mTransDetIt = mTransPeakIt;
        needed = mTransPeakIt;
        return;
    }
    needed = lastEvaluated();
    if (mTransPeakIt == begin) return;
    Position newestIt = mTransPeakIt;
    --newestIt;
    if (*newestIt == nullptr) return;
    const AnaFrame& newest = **newestIt;
    // A frame whose window starts past the input's end carries no samples, and the running time
    // stops there. The second input runs on past its file without an end-of-data frame, so
    // waiting for a longer look-ahead would never end.
    const bool ended = mTrEndSeen || newest.mHeader.mSampleCount <= 0;

    const int first = mTransDetBand.size() > 0 ? mTransDetBand[0] : 0;
    const int last = mTransDetBand.size() > 1 ? mTransDetBand[1] : -1;
    int visited = 0;
    while (mTransDetIt != mTransPeakIt && !(sync && visited > 0)) {
        // 1.
        AnaFrame& f = **mTransDetIt;
        ++visited;
        if (f.mHeader.mEndOfData) {
            ++mTransDetIt;
            continue;
        }
        // 2, 3.
        f.mTransRelLevel = 0.0f;
        f.mRestart = 0;
        f.mRestartForced = 0;
        AnaFrame* p = nullptr;
        if (mTransDetIt != begin) {
            Position before = mTransDetIt;
            p = *--before;
        }
        const bool silentBefore = previousSilent(p);

        // 4. The look-ahead window must be complete.
        const double ws = f.mHeader.mExt.mWinLength;
        const double t = f.mHeader.inSegEndTime;
        double act = mActTime * ws;
        Position after = mTransDetIt;
        ++after;
        AnaFrame* n = nullptr;
        if (after == mTransPeakIt) {
            if (!ended) break;
            act = 0.0;
        } else if ((*after)->mHeader.mEndOfData) {
            act = 0.0;
        } else {
            n = *after;
            const double gap = n->mHeader.inSegEndTime - t;
            act = std::max(act, gap);
            if (!ended && act != gap && t + act > newest.mHeader.inSegEndTime) break;
        }

        // 5, 6.
        mTrLastTime = t;
        if (f.mvIsTransC.empty()) {
            if (!gEmptyMaskReported.exchange(true))
                print_trace("warning: time %f vtime %f transdetect uninitialized transient state vectorzero %d\n",
                            f.mHeader.mTime, t, int(f.mZeroFrame));
            masked::zeroBlock(f.mvIsTransC, mFftSize / 2 + 1, 1);
            f.mvIsTransC.setOrientation(false);
        }

        // 7, 8.
        double centre = kUndefinedTime;
        bool boundary = false;
        const int cnt = transientBandTest(f, act, p, n, centre, boundary);
        copyTransientReferences(f);

        // 9. The state machine.
        const double hop = (n ? n->mHeader.frameStep : f.mHeader.frameStep) * mInvSampleRate;
        auto energy = [](const norvix::Vector<uint8_t>& mask, const AnaFrame& in) {
            return masked::sum(in.mvTransSnapAmp, mask);
        };
        auto reset = [&](AnaFrame* frame) {
            if (frame) frame->resetTransientState();
        };
        auto extend = [&](AnaFrame* frame, bool unite) {
            if (frame) frame->extendState(f, first, last, unite);
        };
        if (boundary && !mPreserveTransients) {
            reset(n);
            f.mAttack = 0;
            f.mRestartPending = 0;
        } else if (f.mAttack) {
            extend(n, true);
            bool over;
            if (mKeepScale && t < f.mTransKeepUntil) {
                over = false;
            } else if (!n) {
                over = true;
            } else {
                const double a = masked::sumBoth(n->mvTransSnapAmp, n->mvIsTransC, n->mvTransMask);
                const double b = energy(n->mvIsTransC, *n);
                over = 0.5 * b > a && energy(n->mvTransMask, *n) <= energy(f.mvIsTransC, f);
            }
            if (over) {
                f.mRestartPending = 1;
                f.mAttack = 0;
            }
            if (f.mRestartPending) evaluateTransientEnd(f, n, newest, sync);
        } else if (cnt == 0) {
            if (!f.mRestartPending) {
                reset(n);
            } else if (t + 0.5 * hop > f.mTransEnd) {
                if (sync) {
                    extend(n, false);
                } else {
                    reset(n);
                }
                f.mRestart = 1;
                f.mRestartPending = 0;
                f.mAttack = 0;
            } else {
                f.mRestart = 0;
                f.mRestartForced = 0;
                extend(n, false);
            }
        } else if (!f.mRestartPending) {
            startAttack(f, silentBefore, centre);
            extend(n, true);
        } else if (!n) {
            f.mRestart = 1;
            f.mRestartPending = 0;
            f.mAttack = 0;
        } else {
            // A new attack while the old transient decays: in the next frame when the next
            // frame's candidates lie mostly outside the old transient.
            bool fresh = false;
            if (t + 0.5 * n->mHeader.frameStep * mInvSampleRate > f.mTransEnd) {
                const double c1 = energy(n->mvTransMask, *n);
                const double c2 = masked::sumBoth(n->mvTransSnapAmp, n->mvTransMask, f.mvIsTransC);
                if (0.5 * c1 > c2) {
                    fresh = true;
                } else {
                    const double c3 = energy(f.mvIsTransC, f);
                    const double c4 = masked::sumBoth(f.mvTransSnapAmp, n->mvTransMask, f.mvIsTransC);
                    fresh = 0.5 * c3 > c4;
                }
            }
            if (!fresh && !n->mvIsTransC.empty()) {
                const double c5 = masked::sumEither(n->mvTransSnapAmp, n->mvTransMask, f.mvIsTransC, f.mvTransMask);
                const double c6 = energy(n->mvIsTransC, *n);
                fresh = 0.5 * c6 > c5;
            }
            if (!fresh) {
                f.mRestart = 0;
                f.mRestartForced = 0;
                f.mRestartPending = 0;
                f.mAttack = 1;
                if (f.mTransEnd >= kOpen) startAttack(f, silentBefore, centre);
                extend(n, true);
            } else {
                n->resetTransientState();
                n->mTransStart = n->mHeader.inSegEndTime;
                n->mTransEnd = kOpen;
                n->mTransKeepUntil = centre;
                n->mvIsTransC = n->mvTransMask;
                n->mAttack = 1;
                n->mTransMark = 0;
                n->mRestartPending = 0;
                n->mRestart = 0;
                n->mRestartForced = 0;
                f.mRestartPending = 0;
                f.mRestart = 1;
                f.mAttack = 1;
            }
        }

        // 10.
        if (!f.mAttack && !f.mRestartPending && !f.mRestart) {
            f.mTransRelLevel = 0.0f;
        } else {
            propagateTransientReferences(f, p);
            evaluateFrameStrength(f, p);
        }
        // 11.
        ++mTransDetIt;
        needed = lastEvaluated();
    }
    needed = lastEvaluated();
}

void Fft::evaluateTransientEnd(AnaFrame& f, AnaFrame* n, const AnaFrame& newest, bool sync) {
    const double t = f.mHeader.inSegEndTime;
    const int ws = f.mHeader.mExt.mWinLength;
    const bool clicks = mClickLength > 0.0f;

    // 1. The knee step of the attack fit.
    int step = std::max(static_cast<int>(std::nearbyint(0.1 * ws)), 1);
    if (clicks) step = std::min(step, std::max(static_cast<int>(std::nearbyint(mClickLength * 0.03333 * mSampleRate)), 1));

    // 2, 3.
    double attack = -1.0, spread = -1.0;
    if (clicks) attack = spread = 0.0;
    if (!mPreserveTransients) attack = 0.0;
    double e = estimateTransientTimes(f, step, attack, spread);
    f.mTransEnd = e;

    // 4, 5.
    if (!mPreserveTransients || clicks) f.mTransStart = std::max(f.mTransStart, attack);
    if (!mPreserveTransients) {
        const double latest = mHistTimes.empty() ? kUndefinedTime : norvix::max_value(mHistTimes);
        const double available =
            newest.mHeader.inSegEndTime +
            (newest.mHeader.mSampleCount - 0.5 * newest.mHeader.mExt.mWinLength) * mInvSampleRate;
        if ((mTrEndSeen && e > latest - f.mHeader.frameStep * mInvSampleRate) || e > available) {
            f.mTransEnd = kOpen;
            f.mAttack = 0;
            f.mRestartPending = 0;
            e = kOpen;
        }
    } else if (clicks && mClickLength > spread) {
        // 6. A click: the transient closes, and its phases restart, in this frame.
        f.mTransEnd = t;
    }

    // 7.
    const double hop = (n ? n->mHeader.frameStep : f.mHeader.frameStep) * mInvSampleRate;
    if (f.mTransEnd < t + 0.5 * hop) {
        f.mRestart = 1;
        f.mRestartPending = 0;
        f.mAttack = 0;
        if (n && !sync) n->resetTransientState();
    } else if (n) {
        const float level = n->mTransAmpLevel;
        n->copyTransientState(f);
        n->mTransAmpLevel = level;
    }
}

// Phase synchronisation of the look-ahead frames: the per-channel stage that locks peak regions
// and decides the restart bins, and the multichannel step of the last channel, which keeps the
// attack and restart marks of all channels in step and locks overlapping peaks of the listed
// channels to the louder channel.
#include <algorithm>
#include <cmath>

#include "modules/analysis/fft/analyse-fft.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "platform/cpu_features.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace {

// Marks a transient end that is not yet known; the negated value marks an unset start or keep
// time. Code that compares times across channels must filter both out first.
constexpr double kOpen = AnaFrame::kOpenEnd;  // 2^62

// |f x binsPerHz - k| of bins 0 .. count - 1: one rounding per operation at any vector width.
KRV_WIDE_CLONES
void binDeviations(const float* __restrict f, float* __restrict out, int count, float binsPerHz) {
    // With N = 1024 at 44100 Hz, 440 Hz maps to 440 x 1024 / 44100 = 10.217, so bin 10 gets a
    // deviation of 0.217. The __restrict qualifiers require that out and f do not overlap.
    for (int k = 0; k < count; ++k) out[k] = std::fabs(f[k] * binsPerHz - float(k));
}

// Region i runs from entry i to entry i + 1, so usable boundaries number one more than the peaks.
// The adjusted set wins as soon as it holds anything. The result is a reference into the frame and
// lasts no longer than that vector.
const norvix::Vector<int32_t>& boundariesOf(const DataFrameAna& frame) {
    return frame.mvMinPosAdj.empty() ? frame.mvMinPos : frame.mvMinPosAdj;
}

// Both ends are inclusive and clipped to the vector: with 5 flags, -2 .. 9 tests bins 0 to 4. An
// empty vector or a reversed range yields false.
bool anyFlag(const norvix::Vector<uint8_t>& v, int lo, int hi) {
    const int end = std::min(hi + 1, v.size());
    for (int k = std::max(lo, 0); k < end; ++k)
        if (v[k]) return true;
    return false;
}

// Turns a waiting restart into one that takes place in this frame. The attack mark and the
// transient times stay as they are.
void makeRestart(AnaFrame& frame) {
    frame.mRestartPending = 0;
    frame.mRestart = 1;
}

// Starts the attack of the next frame anew at its own time.
void restartAttack(AnaFrame& next) {
    if (next.mAttack) {
        // The keep time is saved ahead of the reset and put back afterwards, so the period already
        // being preserved carries over into the new attack.
        const double keep = next.mTransKeepUntil;
        next.resetTransientState();
        next.mTransStart = next.mHeader.inSegEndTime;
        next.mTransKeepUntil = keep;
        next.mTransEnd = kOpen;
        // The transient flags start again from the frame's own mask, while the end stays open
        // until it is found.
        next.mvIsTransC = next.mvTransMask;
        next.mAttack = 1;
        next.mTransMark = 0;
    } else {
        next.releaseTransientState(0);
    }
}

}  // namespace

// Handles the frames from mPhaseSyncIt up to, but not including, mTransMoveIt, whose transient
// marks are settled. Representations without phase locking just move the position along, so that
// later stages can still advance.
Fft::Position Fft::syncPhaseFrames() {
    if (mRepresentation != kReprAmpFreqSync) {
        mPhaseSyncIt = mTransMoveIt;
        return mPhaseSyncIt;
    }
    Globals& g = settings();
    norvix::Vector<double>& slots = g.mHostUserData;
    while (mPhaseSyncIt != mTransMoveIt) {
        AnaFrame& frame = **mPhaseSyncIt;
        // Advanced before the checks below, so a zero or end-of-data frame that is skipped still
        // counts as done and cannot stall the loop.
        ++mPhaseSyncIt;
        if (frame.mZeroFrame || frame.mHeader.mEndOfData) continue;

        const bool transient = frame.mAttack || frame.mRestartPending;
        const bool restart = frame.isRestart(false);
        const double time = frame.mHeader.mTime;
        // Without a peak processor, or without a relaxation handler, r stays at -1, and the
        // restart test further down then passes for every restarting frame.
        float a = 1.0f, r = -1.0f, t = 0.0f;
        if (mPeakProcessor) {
            a = static_cast<float>(mPeakProcessor->mTrAmpFac.getValue(time, slots));
            if (mPeakProcessor->mTrRelax.isDefined()) {
                r = static_cast<float>(mPeakProcessor->mTrRelax.getValue(time, slots));
                t = static_cast<float>(mPeakProcessor->mTrRelaxTo.getValue(time, slots));
            }
        }

        // An offset of 0 means that a bin is not locked to another bin. The vector must be
        // non-empty even if nothing gets locked, because syncPhaseStereoPeaks throws on an empty
        // one.
        frame.mvPhSyncOffset.resize(frame.mImagView.size());
        frame.mvPhSyncOffset = int8_t(0);

        // The deviations live in a buffer of the method, not of the frame, so they have to be
        // refilled for this frame before its peak regions are locked.
        fillBinDeviation(frame);

        if (mPreserveTransients && (transient || restart) && !frame.mvIsTransC.empty()) {
            syncPeakRegionsTransient(frame, restart, a, r, t);
        } else {
            syncPeakRegions(frame);
        }

        if (mPreserveTransients) {
            // With relaxation active (r > 0), a restart whose amplitude factor is at most a tenth
            // of t does not copy the transient flags. For t = 0.5 the limit is 0.05: a = 0.04
            // copies nothing, a = 0.2 does.
            if (restart && (r <= 0.0f || a > 0.1f * t)) {
                frame.mvPhRestart = frame.mvIsTransC;
            } else if (frame.mRestartForced) {
                // A restart forced by another channel gets a mask of full size with no bin set,
                // which remains distinguishable from the empty vector of a frame without restart.
                frame.mvPhRestart.resize(frame.mvIsTransC.size());
                frame.mvPhRestart = uint8_t(0);
                frame.mvPhRestart.setOrientation(frame.mvIsTransC.isColumn());
            } else {
                frame.mvPhRestart.clear();
            }
        }
    }
    return mPhaseSyncIt;
}

void Fft::fillBinDeviation(const AnaFrame& frame) {
    const int n = frame.mFreq.size();
    mvBinDeviation.resize(n);  // every value is written below
    const float binsPerHz = static_cast<float>(mFftSize * mInvSampleRate);
    // The four-lane form leaves the Nyquist bin at 0; the scalar form computes it.
    const int computed = settings().useVectorCode() ? n - 1 : n;
    // For 513 bins the vector setting computes bins 0 to 511 and the next line sets bin 512 to 0.
    // With no bins the count is -1 or 0, and both guards hold.
    if (computed > 0) binDeviations(frame.mFreq.data(), mvBinDeviation.data(), computed, binsPerHz);
    if (computed < n && n > 0) mvBinDeviation[n - 1] = 0.0f;
}

// Entry c of both lists belongs to the same channel, and next[c] may be null. The marks are
// counted over all channels before anything changes, then one of three cases applies: all channels
// restart together, an attack with restart in one channel forces the others along, or a running
// attack holds back the restarts of the rest. Without any such mark the frames stay untouched.
void syncChannelTransientMarks(const std::vector<AnaFrame*>& current, const std::vector<AnaFrame*>& next,
                               const norvix::Vector<int>& band, bool preserve) {
    const int channels = static_cast<int>(current.size());
    int nRestart = 0, nAttackRestart = 0, nAttack = 0;
    bool all = true;
    double minStart = kOpen, maxEnd = -kOpen;
    for (const AnaFrame* F : current) {
        const bool restart = F->isRestart(false);
        nRestart += restart;
        nAttackRestart += restart && F->mAttack;
        nAttack += F->mAttack != 0;
        if (restart || F->mRestartPending) {
            // Open times are left out, so starts of unset, 1.20 and 1.25 give 1.20. The end is
            // likewise the latest one known.
            if (F->mTransStart > -kOpen) minStart = std::min(minStart, F->mTransStart);
            if (F->mTransEnd < kOpen) maxEnd = std::max(maxEnd, F->mTransEnd);
        } else {
            all = false;
        }
    }

    // Every channel either restarts or waits to, and at least one restarts now, so the waiting
    // ones can join in this frame with common start and end times.
    if (all && nRestart > 0) {
        for (int c = 0; c < channels; ++c) {
            AnaFrame& F = *current[c];
            AnaFrame* N = next[c];
            F.mTransStart = minStart;
            F.mTransEnd = maxEnd;
            // Read before makeRestart alters the marks: a channel that was merely waiting loses
            // its attack mark below, unless some channel combines attack and restart.
            const bool restart = F.isRestart(false);
            if (!restart && nAttackRestart == 0) F.mAttack = 0;
            if (!N) continue;
            if (nAttackRestart > 0) {
                restartAttack(*N);
            } else {
                if (restart && F.mAttack)
                    fatal_error(
                        "syncAllFrames:: the impossible happend current frames should be cleared, report this as a "
                        "bug with your sndfile and the parameter settings \n");
                N->resetTransientState();
            }
            makeRestart(F);
        }
    } else if (nAttackRestart > 0) {
        for (int c = 0; c < channels; ++c) {
            AnaFrame& F = *current[c];
            AnaFrame* N = next[c];
            // At least one channel here neither restarts nor waits. This check demands that such a
            // channel be in attack, so the last branch below sees nothing but attacking frames.
            if (!F.mAttack && !F.mRestartPending && !F.isRestart(false))
                throw krv::InternalError("Fft::afpSyncAllChannels::",
                                         "The impossible happended -- detected AttackAndRestartwith out a valid restart",
                                         -1);
            if (F.isRestart(false)) {
                if (N) {
                    if (!F.mAttack) N->releaseTransientState(0);
                    N->mRestartPending = 0;
                }
            } else if (F.mRestartPending) {
                F.mRestartPending = 0;
                F.mRestart = 1;
                if (N) N->releaseTransientState(0);
            } else {
                // The attack of this channel goes on; the mark merely tells syncPhaseFrames to
                // supply an all-zero restart mask when the frame is no restart itself.
                F.mRestartForced = 1;
            }
        }
    } else if (nAttack > 0) {
        for (int c = 0; c < channels; ++c) {
            AnaFrame& F = *current[c];
            AnaFrame* N = next[c];
            const bool restart = F.isRestart(false);
            if (F.mAttack) {
                if (restart)
                    throw krv::InternalError("Fft::afpSyncAllChannels",
                                             "the impossible happened currFrame is attack/restart frame and "
                                             "numAttackAndRestart is == 0?",
                                             -1);
            } else if (F.mRestartPending && !restart) {
            } else if (restart) {
                // Another channel is still in its attack, so this restart is turned back into a
                // waiting one and the transient state is extended into the next frame. Both
                // restart marks must go, or the frame would restart and wait at once.
                F.mRestartPending = 1;
                F.mRestart = 0;
                F.mRestartForced = 0;
                if (N) {
                    const int first = band.size() > 0 ? band[0] : 0;
                    const int last = band.size() > 1 ? band[1] : -1;
                    N->extendState(F, first, last, !preserve);
                }
            } else {
                // A channel without a transient of its own waits along with the attacking one. Its
                // times are left open, so they do not influence the common start and end computed
                // in a later pass.
                F.mTransEnd = kOpen;
                F.mTransKeepUntil = -kOpen;
                F.mTransStart = -kOpen;
                F.mTransMark = 0;
                F.mAttack = 0;
                F.mRestartPending = 1;
                if (N) {
                    N->copyTransientState(F);
                    // Comes after the copy, so the next frame ends up waiting as well but with no
                    // bin flagged as transient.
                    N->mvIsTransC = uint8_t(0);
                }
            }
        }
    }
}

// Channels before the last only report their positions. The last one drives the methods of all
// channels through settling, phase locking and inter-channel locking. Loop conditions look at
// channel 0 alone, so the queue positions of all channels must advance in step.
void Fft::afpSyncAllChannels(Position& phasePosition, Position& settledPosition) {
    const Position end = mFrameQueue.end();
    phasePosition = mPhaseSyncIt;
    if (mPhaseSyncIt != end && mPhaseSyncIt != mFrameQueue.begin() && !(*mPhaseSyncIt)->mHeader.mEndOfData)
        --phasePosition;

    Globals& g = settings();
    const std::vector<Fft*>& C = g.mChannelState[input()];
    const int channels = static_cast<int>(C.size());
    if (mChannel != g.mNumChannels - 1 || channels == 0 ||
        std::any_of(C.begin(), C.end(), [](const Fft* m) { return m == nullptr; })) {
        settledPosition = mTransMoveIt;
        return;
    }
    Fft& first = *C[0];

    // Transient settling, one frame of every channel per pass.
    std::vector<AnaFrame*> current(channels), following(channels);
    while (first.mTransMoveLimit != first.mTransPeakIt) {
        for (Fft* method : C) {
            Position unused;
            method->detectTransients(unused, true);
        }
        if (!mDetectTransients) {
            for (Fft* method : C) {
                // Without detection there is nothing to settle: the positions are set one from
                // another up to mClassifyIt, which makes the loop condition false at the continue.
                method->mTransPeakIt = method->mClassifyIt;
                method->mTransDetIt = method->mTransPeakIt;
                method->mTransMoveLimit = method->mTransDetIt;
                method->mTransMoveScanIt = method->mTransMoveLimit;
                method->mTransMoveIt = method->mTransMoveScanIt;
            }
            settledPosition = mTransMoveIt;
            continue;
        }
        if (first.mTransMoveLimit == first.mTransDetIt) break;
        bool complete = true;
        for (int c = 0; c < channels; ++c) {
            Fft& method = *C[c];
            // Checked for all channels before any position moves, so a channel that has run out of
            // frames leaves the others aligned with it.
            if (method.mTransMoveLimit == method.mFrameQueue.end()) {
                complete = false;
                break;
            }
            current[c] = *method.mTransMoveLimit;
            following[c] = method.nextQueuedFrame(method.mTransMoveLimit);
        }
        if (!complete) break;
        syncChannelTransientMarks(current, following, mTransDetBand, mPreserveTransients);
        for (Fft* method : C) ++method->mTransMoveLimit;
        std::vector<Fft*> methods(C);
        moveSyncFrameTransDet(methods);
        settledPosition = mTransMoveIt;
    }

    // Phase stage of every channel.
    if (first.mVufLimit == first.mTransMoveIt) return;
    for (Fft* method : C) {
        const Position done = method->syncPhaseFrames();
        if (method == this) phasePosition = done;
    }
    if (mICPSBins <= 0) {
        // With inter-channel locking off, the frames are released as soon as their own phase stage
        // is done.
        for (Fft* method : C) method->mVufLimit = method->mPhaseSyncIt;
        return;
    }

    // Inter-channel locking, one frame of every channel per pass.
    while (first.mVufLimit != first.mPhaseSyncIt) {
        mvICPSFrames.assign(g.mNumChannels, nullptr);
        for (int c = 0; c < channels; ++c) {
            Fft& method = *C[c];
            if (method.mVufLimit == method.mFrameQueue.end()) return;
            AnaFrame* frame = *method.mVufLimit;
            // Links are built afresh for this frame; an empty vector or a 0 stands for no link to
            // another channel.
            frame->mvPhSyncChanOffset.clear();
            if (c < static_cast<int>(mvICPSFrames.size())) mvICPSFrames[c] = frame;
        }
        AnaFrame* master = nullptr;
        float best = 0.0f;
        const int listed = mvICPSChans.size();
        auto frameOf = [&](int channel) -> AnaFrame* {
            return channel >= 0 && channel < static_cast<int>(mvICPSFrames.size()) ? mvICPSFrames[channel] : nullptr;
        };
        for (int j = 0; j < listed; ++j) {
            AnaFrame* J = frameOf(mvICPSChans[j]);
            if (!J) continue;
            J->mHeader.getExtHeader("reset shape master").mShapeMaster = 0;
            float sum = 0.0f;
            const float* pairs = J->mData.data();
            const int bins = J->mData.size() / 2;
            for (int k = 0; k < bins; ++k) sum += pairs[2 * k];
            // The strict comparison keeps the earlier listed channel on equal sums, and frames
            // that are all silent leave no shape master.
            if (sum > best) {
                best = sum;
                master = J;
            }
            for (int k = j + 1; k < listed; ++k)
                if (AnaFrame* K = frameOf(mvICPSChans[k])) lockChannelPair(mvICPSChans[j], mvICPSChans[k], *J, *K);
        }
        if (master) master->mHeader.getExtHeader("set shape master").mShapeMaster = 1;
        for (Fft* method : C) ++method->mVufLimit;
    }
}

// Walks the peaks of two channels' frames together and locks every pair of peaks that lie inside
// each other's region to the louder of the two.
void Fft::lockChannelPair(int channelJ, int channelK, AnaFrame& J, AnaFrame& K) {
    // Frames without signal carry no locking of their own to build on.
    if (J.mZeroFrame || K.mZeroFrame || J.mHeader.mEndOfData || K.mHeader.mEndOfData) return;
    const norvix::Vector<int32_t>& BJ = boundariesOf(J);
    const norvix::Vector<int32_t>& BK = boundariesOf(K);
    // Peak i needs boundaries i and i + 1, so 6 boundaries serve at most 5 peaks, even if more are
    // listed.
    const int peaksJ = std::min(J.mvMaxPos.size(), std::max(BJ.size() - 1, 0));
    const int peaksK = std::min(K.mvMaxPos.size(), std::max(BK.size() - 1, 0));
    if (peaksJ == 0 || peaksK == 0) return;
    const int binsJ = J.mData.size() / 2, binsK = K.mData.size() / 2;
    auto AJ = [&](int k) { return k >= 0 && k < binsJ ? J.mData[2 * k] : 0.0f; };
    auto AK = [&](int k) { return k >= 0 && k < binsK ? K.mData[2 * k] : 0.0f; };

    bool louderK = true;
    if (mVoicingOn) {
        float sumJ = 0.0f, sumK = 0.0f;
        for (int k = 1; k <= mICPSBins; ++k) {
            sumJ += AJ(k);
            sumK += AK(k);
        }
        // With voicing on, the summed amplitude of bins 1 to mICPSBins can rule K out as master;
        // otherwise the peaks alone decide.
        louderK = sumJ <= sumK;
    }
    const bool transient = J.mAttack || J.mRestartPending || K.mAttack || K.mRestartPending;
    // Two peaks are one sinusoid only when their centres lie within half the band of a single
    // sinusoid: a region may reach far beyond its peak, over a tone of the other channel that
    // would then take this channel's phase course and lose its pitch.
    const int reach = std::max(1, static_cast<int>(mBWSing / 2));

    int i = 0, m = 0;
    while (true) {
        const int e = J.mvMaxPos[i], q = K.mvMaxPos[m];
        const int lJ = BJ[i], hJ = BJ[i + 1], lK = BK[m], hK = BK[m + 1];
        // Relies on peaks in ascending order: once either one reaches the limit, no later pair can
        // fall below it.
        if (std::max(e, q) >= mICPSBins) return;
        if (lK < e && e < hK && lJ < q && q < hJ && std::abs(e - q) <= reach) {
            // The upper boundary bin belongs to the next region, hence the - 1: regions 16 .. 24
            // and 18 .. 27 share bins 18 to 23.
            int lo = std::max(lK, lJ), hi = std::min(hK, hJ) - 1;
            const bool skip =
                hi < lo || (transient && (anyFlag(J.mvIsTransC, lo, hi) || anyFlag(K.mvIsTransC, lo, hi)));
            if (!skip) {
                // K leads on equal peaks. If the band sum favoured J, J leads even when its peak
                // here is the softer one.
                const bool kMaster = louderK && !(AK(q) < AJ(e));
                AnaFrame& M = kMaster ? K : J;
                AnaFrame& S = kMaster ? J : K;
                auto AM = [&](int k) { return kMaster ? AK(k) : AJ(k); };
                auto AS = [&](int k) { return kMaster ? AJ(k) : AK(k); };
                const int pm = kMaster ? q : e, ps = kMaster ? e : q;
                const int im = kMaster ? m : i, is = kMaster ? i : m;
                const int lM = kMaster ? lK : lJ, lS = kMaster ? lJ : lK;
                // The lowest common bin is dropped if the slave is at least as loud there, or if
                // it is a region's own boundary and the peak below is at least as loud as this
                // one. The top bin gets the amplitude test alone: 18 .. 23 can shrink to 19 .. 22.
                if (AS(lo) >= AM(lo) || (lo == lS && is > 0 && AS(S.mvMaxPos[is - 1]) >= AS(ps)) ||
                    (lo == lM && im > 0 && AM(M.mvMaxPos[im - 1]) >= AM(pm)))
                    ++lo;
                if (AS(hi) >= AM(hi)) hi = std::min(hK, hJ) - 2;
                if (lo <= hi)
                    syncPhaseStereoPeaks(lo, hi, kMaster ? channelK : channelJ, pm, kMaster ? channelJ : channelK, ps,
                                         mvICPSFrames);
            }
        }
        const bool nextJ = i + 1 < peaksJ, nextK = m + 1 < peaksK;
        bool takeJ;
        if (e < q || hJ < q) {
            takeJ = true;
        } else if (q < e || hK < e) {
            takeJ = false;
        } else {
            // On equal peaks the channel with the lower next peak moves. With J at 10, 30 and K at
            // 10, 20, K moves on to 20, so no possible partner is passed over.
            takeJ = nextJ && (!nextK || J.mvMaxPos[i + 1] <= K.mvMaxPos[m + 1]);
        }
        if (takeJ) {
            if (!nextJ) return;
            ++i;
        } else {
            if (!nextK) return;
            ++m;
        }
    }
}

// Links the slave's bins first .. last, both included, to the master channel. Both frames must
// have been through syncPhaseFrames, since the bin offsets within each channel decide which bins
// may be linked.
void Fft::syncPhaseStereoPeaks(int first, int last, int masterChannel, int masterPeak, int slaveChannel,
                               int slavePeak, std::vector<AnaFrame*>& frames) {
    const int count = static_cast<int>(frames.size());
    if (masterChannel < 0 || masterChannel >= count || slaveChannel < 0 || slaveChannel >= count ||
        !frames[masterChannel] || !frames[slaveChannel] || first < 0 || last < first)
        return;
    AnaFrame& FM = *frames[masterChannel];
    AnaFrame& FS = *frames[slaveChannel];
    if (FS.mvPhSyncOffset.empty() || FM.mvPhSyncOffset.empty())
        throw krv::InternalError("syncPhaseStereoPeaks",
                                 std::string("syncPhaseStereoPeaks::error intra channel phase synchronization is "
                                             "required for inter channel phase syncronization. This is a bug, send "
                                             "your command line to ") +
                                     "please report this with your command line",
                                 -1);
    if (FS.mvPhSyncChanOffset.size() < last + 1) FS.mvPhSyncChanOffset.resize_fill(last + 1, 0);
    if (FM.mvPhSyncChanOffset.size() < last + 1) FM.mvPhSyncChanOffset.resize_fill(last + 1, 0);
    if (!FM.mWriter || !FS.mWriter)
        throw krv::InternalError("Fft::syncPhaseStereoPeaks::", "error Writer pointer is undefined\n", -1);

    // Slave channel plus d gives the master: slave 1 and master 0 store -1, the reverse +1. Two
    // different channels never give 0, which leaves 0 free for an unlinked bin.
    const int d = masterChannel - slaveChannel;
    // Fetched after the resizing above, which may move the storage.
    int8_t* chanS = FS.mvPhSyncChanOffset.data();
    // Two listed channels form a single pair, so a bin that is already linked means overlapping
    // ranges and ends in an error.
    if (mvICPSChans.size() == 2) {
        for (int b = first; b <= last; ++b)
            if (chanS[b] != 0)
                throw krv::InternalError("", "Error while encoding interchannel phase differences,  slave already encoded\n",
                                         -1);
    } else {
        for (int b = first; b <= last; ++b) {
            if (chanS[b] == 0) continue;
            // Taken over only when the new master is louder than the old master's peak near the slave peak.
            const int previous = slaveChannel + chanS[b];
            if (previous >= 0 && previous < count && frames[previous]) {
                const AnaFrame& FP = *frames[previous];
                const int bins = FP.mData.size() / 2;
                // Climbs from the slave peak to the nearest local maximum of the old master, first
                // upwards, then downwards: amplitudes 0.2, 0.5, 0.9, 0.4 entered at the first lead
                // to 0.9.
                int k = std::clamp(slavePeak, 0, std::max(bins - 1, 0));
                while (k + 1 < bins && FP.mData[2 * (k + 1)] > FP.mData[2 * k]) ++k;
                while (k > 0 && FP.mData[2 * (k - 1)] > FP.mData[2 * k]) --k;
                const float x = bins > 0 ? FP.mData[2 * k] : 0.0f;
                const float masterAmp =
                    masterPeak >= 0 && masterPeak < FM.mData.size() / 2 ? FM.mData[2 * masterPeak] : 0.0f;
                // An equally loud old master keeps all its links, as nothing has been written yet.
                // The first linked bin found decides for the whole range.
                if (!(masterAmp > x)) return;
            }
            break;
        }
    }
    const int8_t* ownS = FS.mvPhSyncOffset.data();
    const int8_t* ownM = FM.mvPhSyncOffset.data();
    const int lastBin = std::min({last, FS.mvPhSyncOffset.size() - 1, FM.mvPhSyncOffset.size() - 1});
    for (int b = first; b <= lastBin; ++b) {
        // A bin locked to another bin of its own channel keeps that lock and takes no channel
        // link.
        if (ownS[b] != 0) continue;
        const int target = b + ownM[b];
        // The master bin must be unlocked or locked to a bin inside the range. For 18 .. 23, bin
        // 19 with offset 2 points to 21 and is linked; bin 22 with offset 3 points to 25 and is
        // not.
        if (ownM[b] == 0 || (target >= first && target <= last)) chanS[b] = static_cast<int8_t>(d);
    }
}

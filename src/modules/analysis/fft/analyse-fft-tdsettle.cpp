// Settling of the transient marks: a mark may lose against a stronger one within the minimum
// offset, or be dropped by the level limits; settled frames get their restart record and are
// delivered a keep time behind the settled ones. One channel alone, or all channels jointly.
#include <algorithm>
#include <cmath>

#include "modules/analysis/fft/analyse-fft.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

namespace {

// Absolute tolerance of the time comparisons below; a keep time smaller than this counts as none.
constexpr double kEps = 2.220446049250313e-16;  // 2^-52
// Plays infinity for frame times. As the start value -kFar of the last time it makes the keep test
// fail, so a call that looks at no frame holds the output unless the end has been settled.
constexpr double kFar = 4611686018427387904.0;  // 2^62

bool carriesMark(const AnaFrame& f) { return f.mRestart || f.mRestartForced; }

double frameTime(const AnaFrame& f) { return f.mHeader.inSegEndTime; }

// Time of the evaluated frame; a missing one lies infinitely far ahead.
double evaluatedTime(Fft::FrameQueue& queue, Fft::Position limit) {
    return limit == queue.end() ? kFar : frameTime(**limit);
}

// A frame is settled only when no later rival within m can still turn up, so the evaluated frame
// has to lie more than m ahead. With te = 1.00 and m = 0.02 a frame at 0.97 is settled and one at
// 0.985 waits. At the end of the queue or at an end-of-data frame the wait is dropped.
bool stopsSettling(Fft::FrameQueue& queue, Fft::Position limit, double te, double m, double t) {
    return limit != queue.end() && !(*limit)->mHeader.mEndOfData && (te - m) - t < kEps;
}

// Clears the attack flags that led to a dropped mark, back to the previous restart but never
// past the output position.
void walkBack(Fft::Position markPos, Fft::Position outPos) {
    // The loop steps back before it looks, so starting on the output position would run past it.
    if (markPos == outPos) return;
    Fft::Position p = markPos;
    do {
        --p;
        AnaFrame& g = **p;
        if (!g.mAttack && !g.mRestartPending) break;
        g.mAttack = 0;
        g.mRestartPending = 0;
        // The restart reached here loses its attack flags as well but keeps its mark.
        if (g.mRestart) break;
    } while (p != outPos);
}

// Drops a mark; a forced restart was not led to by attack flags of its own.
void clearMark(Fft::Position pos, Fft::Position outPos) {
    AnaFrame& f = **pos;
    // Read before the flags are cleared, because it decides whether the walk back takes place.
    const bool forced = f.mRestartForced != 0;
    f.mRestart = 0;
    f.mRestartForced = 0;
    if (!forced) walkBack(pos, outPos);
}

// Call it after clearMark, since the mark flags decide what is written. The times are offsets from
// the frame's own time t: a mTransStart of 1.25 on a frame at 1.00 is stored as 0.25. A frame
// without a mark gets mInfo = 1 and an empty mSpecInfo.
void writeRecord(FrameExtHeader& ext, const AnaFrame& f, double t) {
    ext.mInfo = 1;
    ext.mSpecInfo.clear();
    if (!carriesMark(f)) return;
    ext.mSpecInfo.resize(4);
    ext.mSpecInfo[0] = static_cast<float>(f.mTransStart - t);
    ext.mSpecInfo[1] = static_cast<float>(f.mTransEnd - t);
    ext.mSpecInfo[2] = f.mTransRelLevel;
    ext.mSpecInfo[3] = f.mTransAmpLevel;
}

// Once the end-of-data frame is settled nothing is held back any more: later calls settle
// nothing and must still deliver the rest.
bool endSettled(Fft& method) {
    // Equal positions mean that no settled frame is waiting, and stepping back would then leave
    // the held range.
    if (method.mTransMoveScanIt == method.mTransMoveIt) return false;
    Fft::Position p = method.mTransMoveScanIt;
    --p;
    return (*p)->mHeader.mEndOfData != 0;
}

// Up to two frames, never past the settle position; with a keep time only frames that lie
// that far behind the last settled one.
void advanceOutput(Fft& method, double last, bool end, double keep) {
    for (int k = 0; k < 2 && method.mTransMoveIt != method.mTransMoveScanIt; ++k) {
        // With last = 1.00 and keep = 0.05 a frame at 0.94 goes out and one at 0.96 is held.
        // Frames are in time order, so the first one held ends the loop.
        if (keep >= kEps && !end && !(last - keep - frameTime(**method.mTransMoveIt) > kEps)) break;
        ++method.mTransMoveIt;
    }
}

}  // namespace

bool tdPassesLevels(const AnaFrame& frame, float minRel, float minAmp) {
    return frame.mTransRelLevel >= minRel && frame.mTransAmpLevel >= minAmp;
}

// Tells whether the mark of a displaces that of b. A forced mark gives way to an ordinary one and
// to a later forced one, and does not displace an ordinary one. Between ordinary marks the
// comparison is strict, so equal levels leave both standing. Bits 8 and 16 of mode choose the
// amplitude level or the product; neither or both of them give the relative level.
bool tdBeats(const AnaFrame& a, const AnaFrame& b, int mode) {
    if (!carriesMark(a)) return false;
    if (b.mRestartForced) return !a.mRestartForced || frameTime(a) > frameTime(b);
    if (a.mRestartForced) return false;
    switch (mode & 24) {
        case 8:
            return a.mTransAmpLevel > b.mTransAmpLevel;
        case 16:
            return a.mTransRelLevel * a.mTransAmpLevel > b.mTransRelLevel * b.mTransAmpLevel;
        default:
            return a.mTransRelLevel > b.mTransRelLevel;
    }
}

double Fft::keepTime() const { return settings().mFftShared; }

// The level limits hold whenever they are set, with or without a keep time.
void Fft::transientLimits(const AnaFrame& frame, float& minRel, float& minAmp) {
    norvix::Vector<double>& slots = settings().mHostUserData;
    const double time = frame.mHeader.mTime;
    // An undefined limit leaves the caller's value alone; both callers start from 0. The limits
    // are looked up at mTime, not at the segment end time used for settling.
    if (mMinAmpLevel.isDefined()) minAmp = static_cast<float>(mMinAmpLevel.getValue(time, slots));
    if (mMinRelLevel.isDefined()) minRel = static_cast<float>(mMinRelLevel.getValue(time, slots));
}

// Keeps the order mTransMoveIt, mTransMoveScanIt, mTransMoveLimit: frames before the first are
// delivered, those up to the second are settled. The caller gets the output position back in
// needed.
void Fft::moveFrameTransDet(Position& needed) {
    if (!mDetectTransients) {
        mTransMoveScanIt = mTransMoveLimit;
        mTransMoveIt = mTransMoveLimit;
        needed = mTransMoveIt;
        return;
    }
    const double keep = settings().mFftShared;
    const double m = std::max(static_cast<double>(mMinOffset), 0.0);
    const double te = evaluatedTime(mFrameQueue, mTransMoveLimit);
    double last = -kFar;
    bool end = false;
    float minRel = 0.0f, minAmp = 0.0f;
    // Starts at the output position, so delivered frames are no longer compared, and only moves
    // forward, as frame times ascend.
    Position window = mTransMoveIt;

    while (mTransMoveScanIt != mTransMoveLimit && mTransMoveScanIt != mFrameQueue.end()) {
        AnaFrame& f = **mTransMoveScanIt;
        if (f.mHeader.mEndOfData) {
            end = true;
            ++mTransMoveScanIt;
            continue;
        }
        const double t = frameTime(f);
        // Set before the stop test, so the frame at which settling stops also counts for the keep
        // time.
        last = t;
        if (stopsSettling(mFrameQueue, mTransMoveLimit, te, m, t)) break;
        transientLimits(f, minRel, minAmp);

        while (window != mTransMoveScanIt && frameTime(**window) < t - m - kEps) ++window;
        const bool marked = carriesMark(f);
        bool valid = marked && tdPassesLevels(f, minRel, minAmp);
        // Rivals are sought on both sides of f and must pass the limits of f's time. Marks cleared
        // earlier in the scan no longer compete, but what they displaced stays dropped. With m =
        // 10 ms and levels 3, 5, 7 at 0, 8 and 16 ms, the first loses to the second, the second to
        // the third, and only the third remains.
        for (Position g = window; valid && g != mTransMoveLimit && g != mFrameQueue.end(); ++g) {
            const AnaFrame& other = **g;
            if (!(frameTime(other) < t + m + kEps)) break;
            if (&other == &f || other.mHeader.mEndOfData) continue;
            if (tdPassesLevels(other, minRel, minAmp) && tdBeats(other, f, mStrengthEval)) valid = false;
        }
        if (marked && !valid) clearMark(mTransMoveScanIt, mTransMoveIt);
        writeRecord(f.mHeader.mExt, f, t);
        ++mTransMoveScanIt;
    }

    advanceOutput(*this, last, end || endSettled(*this), keep);
    needed = mTransMoveIt;
}

// Joint form of moveFrameTransDet. The scan positions of all channels advance together and must
// point at corresponding frames; the first channel supplies the times, limits and strength mode.
void moveSyncFrameTransDet(std::vector<Fft*>& methods) {
    if (methods.empty()) return;
    Fft& first = *methods[0];
    const double keep = first.keepTime();
    const double m = std::max(static_cast<double>(first.mMinOffset), 0.0);
    const double te = evaluatedTime(first.mFrameQueue, first.mTransMoveLimit);
    double last = -kFar;
    bool end = false;
    float minRel = 0.0f, minAmp = 0.0f;

    auto ready = [&]() {
        for (Fft* method : methods)
            if (method->mTransMoveScanIt == method->mTransMoveLimit ||
                method->mTransMoveScanIt == method->mFrameQueue.end())
                return false;
        return true;
    };
    auto advanceAll = [&]() {
        for (Fft* method : methods) ++method->mTransMoveScanIt;
    };

    while (ready()) {
        AnaFrame& f0 = **first.mTransMoveScanIt;
        if (f0.mHeader.mEndOfData) {
            end = true;
            advanceAll();
            continue;
        }
        last = frameTime(f0);
        if (stopsSettling(first.mFrameQueue, first.mTransMoveLimit, te, m, last)) break;
        first.transientLimits(f0, minRel, minAmp);

        bool decision = false;
        double attack = kFar, time = -kFar;
        bool restarted = false;
        // Only the first channel's mark opens the comparison. Without it the decision stays false,
        // and the loop below clears marks that other channels carry at this position.
        if (carriesMark(f0)) {
            const AnaFrame* best = nullptr;
            const AnaFrame* rival = nullptr;
            for (Fft* method : methods) {
                const AnaFrame& fj = **method->mTransMoveScanIt;
                const double tj = frameTime(fj);
                // A later channel overwrites an earlier one, so the times come from the last
                // channel with a restart. They are taken now because clearMark may reset the flag.
                if (fj.mRestart) {
                    attack = fj.mTransStart;
                    time = fj.mTransEnd;
                    restarted = true;
                }
                for (Fft::Position g = method->mTransMoveIt;
                     g != method->mTransMoveLimit && g != method->mFrameQueue.end(); ++g) {
                    const AnaFrame& other = **g;
                    const double tg = frameTime(other);
                    if (tg < tj - m - kEps) continue;
                    if (!(tg < tj + m + kEps)) break;
                    if (&other == &fj || other.mHeader.mEndOfData) continue;
                    if (tdPassesLevels(other, minRel, minAmp) && (!rival || tdBeats(other, *rival, first.mStrengthEval)))
                        rival = &other;
                }
                if (tdPassesLevels(fj, minRel, minAmp) && (!best || tdBeats(fj, *best, first.mStrengthEval)))
                    best = &fj;
            }
            // One verdict for all channels: the strongest candidate at this position against the
            // strongest rival around it in any channel. A tie keeps the mark.
            decision = best && !(rival && tdBeats(*rival, *best, first.mStrengthEval));
        }

        for (Fft* method : methods) {
            AnaFrame& fi = **method->mTransMoveScanIt;
            if (carriesMark(fi) && !decision) clearMark(method->mTransMoveScanIt, method->mTransMoveIt);
            FrameExtHeader& ext = fi.mHeader.getExtHeader("moveSyncFrameTransDet");
            const double ti = frameTime(fi);
            // Still set only if the decision was positive, as clearMark resets it. Such a record
            // carries zero levels.
            if (fi.mRestartForced) {
                // Times of the channel that restarted, copied; its own when none did.
                const double a = restarted ? attack : fi.mTransStart;
                const double b = restarted ? time : fi.mTransEnd;
                ext.mInfo = 1;
                ext.mSpecInfo.resize(4);
                ext.mSpecInfo[0] = static_cast<float>(a - ti);
                ext.mSpecInfo[1] = static_cast<float>(b - ti);
                ext.mSpecInfo[2] = 0.0f;
                ext.mSpecInfo[3] = 0.0f;
            } else {
                writeRecord(ext, fi, ti);
            }
        }
        advanceAll();
    }

    if (!end) end = endSettled(first);
    for (Fft* method : methods) advanceOutput(*method, last, end, keep);
}

// The FFT analysis method per frame: direct mode, the look-ahead queue with the positions of its
// stages, the multichannel step and the reset between runs.
#include <cassert>
#include <initializer_list>

#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "modules/fftframe.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

// Runs the FFT analysis frame by frame: with look-ahead, a call with input transfers its frame to
// the back of a queue, and stages walk that queue, each with its own position and mostly bounded
// by the stage before it. A frame is handed out once the peak position has passed it, and leaves
// the front once no stage still needs it. A call without input lets the stages work on what is
// queued. Without look-ahead, one frame passes through a shorter chain within the call. After the
// end has been returned, calls keep returning it until reset.
void Fft::setAllPositions(Position position) {
    mClassifyIt = mTransPeakIt = mTransDetIt = mTransMoveLimit = mTransMoveScanIt = mTransMoveIt = position;
    mPhaseSyncIt = mVufLimit = mVufIt = mEnvScanIt = mEnvIt = mPeakIt = mOutIt = position;
}

// A stage that has used up the queue stands at the end marker, which stays behind a newly pushed
// frame. Moving it to the last frame keeps that frame from being skipped.
void Fft::advanceEndPositions() {
    if (mFrameQueue.empty()) return;
    const Position end = mFrameQueue.end();
    const Position last = --mFrameQueue.end();
    for (Position* p : {&mClassifyIt, &mTransPeakIt, &mTransDetIt, &mTransMoveLimit, &mTransMoveScanIt, &mTransMoveIt,
                        &mPhaseSyncIt, &mVufLimit, &mVufIt, &mEnvScanIt, &mEnvIt, &mPeakIt, &mOutIt})
        if (*p == end) *p = last;
}

// Null means either that the position is the end marker or that its frame is the last one. The
// marker is tested first because it must not be incremented.
AnaFrame* Fft::nextQueuedFrame(Position position) {
    if (position == mFrameQueue.end()) return nullptr;
    ++position;
    return position == mFrameQueue.end() ? nullptr : *position;
}

// Positions stand on queued frames or at the end marker, never on a pooled node.
void Fft::checkPositions() {
#ifndef NDEBUG
    for (Position p : {mClassifyIt, mTransPeakIt, mTransDetIt, mTransMoveLimit, mTransMoveScanIt, mTransMoveIt,
                       mPhaseSyncIt, mVufLimit, mVufIt, mEnvScanIt, mEnvIt, mEnvSegmentStart, mPeakIt, mOutIt}) {
        bool queued = p == mFrameQueue.end();
        for (Position q = mFrameQueue.begin(); !queued && q != mFrameQueue.end(); ++q) queued = q == p;
        assert(queued && "a stage position points outside the frame queue");
    }
#endif
}

// When allocated comes back true, the frame is new and belongs to the caller until it is queued.
AnaFrame* Fft::takeQueueFrame(const DataFrame& output, bool& allocated) {
    AnaFrame* frame = mFrameQueue.takeFree();
    allocated = frame == nullptr;
    // The size is two values for each of the mFftSize / 2 + 1 bins: 1026 for an FFT of 1024.
    if (allocated) frame = new AnaFrame(mFftSize + 2, mRepresentation);
    // Queued frames carry the output frame's identity, which assignTo hands on.
    frame->mKind = output.mKind;
    frame->mWriter = output.mWriter;
    frame->mReaders = output.mReaders;
    frame->mLimit = output.mLimit;
    return frame;
}

// Gives the first real frame a predecessor, so that transient detection can look one frame back.
// It is cleared and has no valid time.
void Fft::queuePlaceholder() {
    bool allocated;
    const DataFrame* output = mOwner->mOutFrame;
    AnaFrame* frame = output ? takeQueueFrame(*output, allocated) : mFrameQueue.takeFree();
    if (!frame) frame = new AnaFrame(mFftSize + 2, mRepresentation);
    frame->clearFrame();
    frame->mHeader.mTime = kUndefinedTime;
    frame->mHeader.inSegEndTime = kUndefinedTime;
    frame->mHeader.mEndOfData = 0;
    frame->mHeader.origTimes.push_back(kUndefinedTime);
    mFrameQueue.push_back(frame);
}

// The end marker is tested before the position is dereferenced, and an end-of-data frame always
// takes the single-channel path.
bool Fft::multichannelStep() {
    const Globals& g = settings();
    const bool single = (mNoTransSync && mICPSBins == 0) || g.mInput[0].mChannelGiven || g.mNumChannels <= 1 ||
                        mPhaseSyncIt == mFrameQueue.end() || (*mPhaseSyncIt)->mHeader.mEndOfData;
    return !single;
}

// Stops at the first frame that any needed position stands on. With positions on the third and
// fifth frames, the first two go. End markers hold nothing back, so if all are end markers the
// queue is emptied.
void Fft::freeUnneededFrames(const Position* needed, int count) {
    while (!mFrameQueue.empty()) {
        const Position first = mFrameQueue.begin();
        for (int k = 0; k < count; ++k)
            if (needed[k] == first) return;
        mFrameQueue.pop_front();
    }
}

int Fft::run_analysis(DataFrame* inputFrame, DataFrame* outputFrame) {
    AnaFrame& output = *static_cast<AnaFrame*>(outputFrame);
    if (mFinished) {
        output.mHeader.mEndOfData = 1;
        return kEnd;
    }
    Globals& g = settings();
    const Position end = mFrameQueue.end();
    // The end marker means that a stage holds no frame back; stages that run overwrite their
    // entry.
    Position T = end, M = end, P = end, V = end, E = end, K = end;

    if (inputFrame) {
        const FftFrame& fftFrame = *static_cast<const FftFrame*>(inputFrame);
        if (fftFrame.mHeader.mExt.mWinLength > mFftSize)
            fatal_error(lang_getmessage("analyse-fft:windowtoobig"), int(fftFrame.mHeader.mExt.mWinLength), mFftSize);
        if (demodInFrame) demodInFrame->assignTo(fftFrame);
        if (!mLookAhead) return runDirect(fftFrame, output);

        // Look-ahead: transfer into a pooled frame and queue it.
        bool allocated;
        AnaFrame* frame = takeQueueFrame(output, allocated);
        const int code = transferFrame(fftFrame, *frame);
        // A second end-of-data frame is not queued behind the first.
        const bool duplicateEnd = code == kEnd && !mFrameQueue.empty() && mFrameQueue.back()->mHeader.mEndOfData;
        if (!duplicateEnd) {
            mFrameQueue.push_back(frame);
        } else if (allocated) {
            delete frame;
        }

        if (mOwner->mFirstRun) {
            // The stages start on the newest frame, not on the placeholder in front of it.
            setAllPositions(--mFrameQueue.end());
            std::vector<Fft*>& registry = g.mChannelState[input()];
            if (mChannel >= static_cast<int>(registry.size()))
                fatal_error("fft analysis connect: global transinfo not properly initialized %d >= %d \n", mChannel,
                            static_cast<int>(registry.size()));
            registry[mChannel] = this;
        } else {
            advanceEndPositions();
        }
        afpClassifySinusoids();
        detectTransientPeaks();
    }

    if (!multichannelStep()) {
        detectTransients(T, false);
        // Each limit is the position the previous stage has just reached, so this order must stay:
        // frames move only after their transient decision.
        mTransMoveLimit = mTransDetIt;
        moveFrameTransDet(M);
        P = syncPhaseFrames();
        mVufLimit = mPhaseSyncIt;
    } else {
        afpSyncAllChannels(P, M);
        // Nothing is delivered or freed while input still arrives; the frames stay queued until a
        // call without input runs the later stages.
        if (inputFrame) return kCollecting;
        T = end;
    }

    finalizeVUF(V);
    afpModifyEnv(E);
    afpProcessPeaks(K);

    int status;
    if (mOutIt == end) {
        throw krv::InternalError("Fft::run_analysis::error", "output iterator reached end of frame store", -1);
    } else if ((*mOutIt)->mHeader.mEndOfData) {
        // The end frame is stepped over only if the peak stage has passed it, so the output
        // position never overtakes that stage.
        if (mOutIt != mPeakIt) ++mOutIt;
        output.mHeader.mEndOfData = 1;
        status = kEnd;
    } else if (mOutIt == mPeakIt) {
        status = kNothingReady;
    } else {
        AnaFrame* delivered = *mOutIt;
        ++mOutIt;
        output.assignTo(*delivered);
        if (output.mHeader.mEndOfData) {
            status = kEnd;
        } else {
            // With the peak position one frame past the delivered one, this is kDelivered; two or
            // more past, it is kDeliveredMore.
            status = mOutIt == mPeakIt ? kDelivered : kDeliveredMore;
        }
    }

    // Freeing comes after assignTo, because the delivered frame is read from the queue until then.
    const Position needed[] = {mOutIt, M, T, P, V, E, K};
    freeUnneededFrames(needed, 7);
    checkPositions();
    if (status == kEnd) mFinished = true;
    return status;
}

// Without look-ahead the stages work on the output frame itself, which the queue holds only for
// the call and never owns.
int Fft::runDirect(const FftFrame& input, AnaFrame& output) {
    const int code = transferFrame(input, output);
    if (code == kEnd) {
        mFinished = true;
        return kEnd;
    }
    const Position end = mFrameQueue.end();
    // The queue borrows the caller's frame here, so it has to be popped again before returning.
    mFrameQueue.push_back(&output);
    const Position first = mFrameQueue.begin();
    mClassifyIt = first;
    afpClassifySinusoids();
    setAllPositions(end);

    Position needed = end;
    if (mRepresentation == kReprAmpFreqSync) {
        mPhaseSyncIt = first;
        syncPhaseFrames();
        mVufLimit = mPhaseSyncIt;
    }
    if (!output.mEnv.mvPart.empty()) {
        mEnvIt = mEnvScanIt = first;
        afpModifyEnv(needed);
    }
    mPeakIt = first;
    afpProcessPeaks(needed);

    mFrameQueue.pop_front();
    // The node went back to the pool; nothing may keep pointing at it.
    setAllPositions(end);
    // setAllPositions leaves this position out, so it is parked separately.
    mEnvSegmentStart = end;
    if (output.mHeader.mEndOfData) {
        mFinished = true;
        return kEnd;
    }
    return code;
}

void Fft::reset() {
    while (!mFrameQueue.empty()) mFrameQueue.pop_front();
    const Position end = mFrameQueue.end();
    setAllPositions(end);
    mEnvSegmentStart = end;
    // The positions were parked at the end marker before this push, so the next input frame, not
    // the placeholder, becomes their start.
    if (mLookAhead) queuePlaceholder();

    mvBinDeviation = 0.0f;
    mvZeroBins = uint8_t(0);
    // The age limit for recycling history columns counts back from this time, so a value from the
    // previous run must not remain.
    mTrLastTime = kUndefinedTime;
    mTrBeatCursor = 0;
    // If left true, frames would be decided without waiting for their look-ahead window.
    mTrEndSeen = false;
    mFinished = false;
    initTransientDetection();
    mTrWork[0].clear();
    mTrWork[1].clear();
    mTrMarkWords.clear();
    while (!mHistOrder.empty()) mHistOrder.pop_front();
    if (mPeakProcessor) mPeakProcessor->reset();
    if (mEnvProcessor) {
        mEnvProcessor->mWorkBins.clear();
        // The open Rd segment closes without decoding; its queued costs are dropped.
        if (!mEnvProcessor->mRdEstimator.mCostQueue.empty()) mEnvProcessor->mRdEstimator.decodeRdSequence();
        mEnvProcessor->mRdEstimator.mLastRd = -1.0;
    }
    mRdSegmentFrames = 0;
    mPhaseSaveOn = false;
    // A new pass starts outside any unvoiced stretch.
    mKeepUVActive = false;
}

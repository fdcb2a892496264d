// The envelope stage of the FFT analysis: per frame whose voicing is final, the Rd voice quality
// (estimated, and smoothed per voiced segment by the Viterbi decoder), the saved phases, the
// glottal source, the envelope estimated with the source removed, the glottal closure instant and
// the envelope transformation; then the application of the change in the peak stage.
#include <cfloat>
#include <cmath>

#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

namespace {

constexpr float kPiFloat = 3.1415927f;

// Both tests are strict: with mF0 at 200, an mVUFreq of 200 is unvoiced and 201 is voiced. An F0
// that is zero, negative or NaN makes the frame unvoiced whatever the limit.
bool isVoiced(const FrameExtHeader& ext) { return ext.mF0 > 0.0 && ext.mVUFreq > ext.mF0; }

}  // namespace

// Dereferences mEnvProcessor without a test, so call it only after afpModifyEnv has made sure that
// the processor exists.
bool Fft::glottalProcessingOn() const {
    const krv::EnvelopeProcessor& proc = *mEnvProcessor;
    return proc.mGlottalModelActive || (proc.mExSourceActive && proc.mShapeInvariant);
}

// Closes the open segment: the decoder yields one (Rd, score) pair per estimated frame, and these
// are written back in queue order. mLastRd is reset even when no segment is open.
void Fft::flushRdSegment() {
    krv::EstimRdData& estimator = mEnvProcessor->mRdEstimator;
    estimator.mLastRd = -1.0;
    const Position end = mFrameQueue.end();
    if (mEnvSegmentStart == end) return;
    static const std::vector<std::pair<float, float>> kNone;
    const std::vector<std::pair<float, float>>& pairs =
        estimator.mCostQueue.empty() ? kNone : estimator.decodeRdSequence();
    // Every frame of a segment was estimated, so pairs and frames match; never read beyond.
    std::size_t i = 0;
    // mEnvScanIt is an exclusive end. The frame under it, which caused the flush, has not been
    // estimated as part of this segment and so has no pair.
    for (Position p = mEnvSegmentStart; p != mEnvScanIt && p != end && i < pairs.size(); ++p, ++i) {
        FrameExtHeader& ext = (*p)->mHeader.getExtHeader("afpModifyEnv::");
        ext.mRd = pairs[i].first;
        ext.mRdscore = double(pairs[i].second);
    }
    // The second pass of afpModifyEnv stops at mEnvSegmentStart, so setting it to the queue's end
    // releases the frames just decoded.
    mEnvSegmentStart = end;
    mRdSegmentFrames = 0;
}

// Rd of one frame of the first pass that carries an envelope input and is not silent.
void Fft::estimateFrameRd(AnaFrame& frame) {
    krv::EnvelopeProcessor& proc = *mEnvProcessor;
    krv::EstimRdData& estimator = proc.mRdEstimator;
    const bool glottal = glottalProcessingOn() && proc.mGlottRd.isDefined();
    FrameExtHeader& ext = frame.mHeader.getExtHeader("afpModifyEnv::");
    const double r = glottal ? proc.mGlottRd.getValueKeepZero(frame.mHeader.inSegEndTime, settings().mHostUserData)
                             : 0.0;
    // A negative control value asks for estimation, any other is taken as it stands: 0.8 becomes
    // the frame's mRd directly, while -1 leads to the spectrum estimate below.
    const bool estimated = glottal && r < 0.0;
    // A frame that is not estimated closes the open segment, so that decoded pairs and frames match.
    if (!estimated && mEnvSegmentStart != mFrameQueue.end()) flushRdSegment();
    if (!glottal) return;
    if (!estimated) {
        ext.mRd = r;
        return;
    }

    const bool voiced = isVoiced(ext);
    // The last argument is the mean of mVUFreq and the larger of mF0 and mVU_SinLimFreq: for 4000,
    // 100 and 3000 it is (4000 + 3000) / 2 = 3500.
    auto estimate = [&]() {
        const krv::SpectrumView amp(frame.mRealView.data(), frame.mRealView.size(), frame.mRealView.step());
        const krv::SpectrumView phase(frame.mImagView.data(), frame.mImagView.size(), frame.mImagView.step());
        return estimator.getRdFromSpectrum(amp, phase, frame.mvIsSin, frame.mHeader.inSegEndTime,
                                           frame.mHeader.inframeStep / mSampleRate, float(frame.mHeader.mSampleRate),
                                           float(ext.mF0),
                                           float((ext.mVUFreq + std::max(ext.mF0, ext.mVU_SinLimFreq)) / 2.0));
    };
    if (estimator.mViterbi) {
        if (!voiced) {
            flushRdSegment();
            return;
        }
        // A long voiced stretch is smoothed in pieces, so that its frames do not pile up.
        if (mEnvSegmentStart != mFrameQueue.end() && mRdSegmentFrames >= kMaxRdSegmentFrames) flushRdSegment();
        // The segment starts at the frame being scanned, which holds back the second pass from
        // here until the next flush.
        if (mEnvSegmentStart == mFrameQueue.end()) {
            mEnvSegmentStart = mEnvScanIt;
            mRdSegmentFrames = 0;
        }
        // The returned Rd is dropped on purpose in this mode: the frame's final value comes from
        // decodeRdSequence when the segment is flushed.
        estimate();
        ++mRdSegmentFrames;
        return;
    }
    if (voiced) {
        ext.mRd = estimate();
        // Maps the cost to a score that falls as the cost rises: a cost of 0 gives 1, and a cost
        // of pi squared gives 1 - pi / pi = 0.
        ext.mRdscore = double(1.0f - std::sqrt(estimator.mCost) / kPiFloat);
    } else {
        // mRd is left untouched here. modifyFrameEnvelope reads it only behind the same isVoiced
        // test, so an unvoiced frame does not need one.
        estimator.mLastRd = -1.0;
    }
}

void Fft::savePhasesIfNeeded(AnaFrame& frame) {
    const krv::EnvelopeProcessor& proc = *mEnvProcessor;
    FrameExtHeader& ext = frame.mHeader.getExtHeader("afpModifyEnv::");
    bool save = mPhaseSaveOn || mSynTransform;
    if (!save && proc.mKeepPhase && proc.mShapeInvariant) {
        // This runs in the first pass, before modifyDilationAndTranspositionParameters may set
        // transp_ke_factor to 1 in the second, so the test still sees the factor the frame arrived
        // with.
        save = (ext.mVUFreq > 0.0 && ext.mF0 > 0.0) || std::fabs(frame.mHeader.transp_ke_factor - 1.0) > FLT_EPSILON ||
               proc.mEnvScale.isDefined() || proc.dynScalingActive();
    }
    if (!save) return;
    // Works as a latch: once one frame needs its phases, each later frame that gets here saves
    // them too, even if it meets none of the conditions itself.
    mPhaseSaveOn = true;
    copyKeptPhases(frame);
}

void Fft::copyKeptPhases(AnaFrame& frame) {
    FrameExtHeader& ext = frame.mHeader.getExtHeader("afpModifyEnv::");
    ext.mSinPha = frame.mImagView;
    ext.mSinFre = frame.mFreq;
}

// Algorithms of the full path; false: the frame is not ready yet.
bool Fft::modifyFrameEnvelope(AnaFrame& frame, bool endSeen, double newestTime, Position& keep) {
    krv::EnvelopeProcessor& proc = *mEnvProcessor;
    // Must stay the first step. It is the only one that can ask for a wait, and it does so before
    // changing the frame, so the whole method can be repeated on a later call.
    if (!modifyDilationAndTranspositionParameters(frame, endSeen, newestTime, keep)) return false;
    FrameExtHeader& ext = frame.mHeader.getExtHeader("afpModifyEnv::");
    const norvix::Vector<double>& slots = settings().mHostUserData;
    const double t = frame.mHeader.inSegEndTime;

    // These values stand wherever a control is undefined. te also acts as a switch: a pulse
    // spectrum is built only if it is positive after the parameter step, so the initial -1 by
    // itself builds none.
    float am = 0.7452f, te = -1.0f, ta = 0.038f, epar = 1.0f, alpha = 0.0f;
    if (glottalProcessingOn()) {
        if (isVoiced(ext)) {
            if (proc.mGlottRd.isDefined()) {
                const double rd = ext.mRd;
                if (rd > 0.0) {
                    alpha = proc.mGlottModel.getGlottParsFromRd(rd, am, te, ta, epar);
                } else if (rd == 0.0) {
                    // An Rd of exactly 0 means no glottal source for this voiced frame; te = 0
                    // skips the pulse spectrum below.
                    te = 0.0f;
                } else {
                    // Reached for a negative or NaN Rd, that is, when a voiced frame arrives here
                    // without a usable value from the first pass.
                    throw krv::InternalError("afpModifyEnv::", "invalid rd value in DataFrame", -1);
                }
            } else {
                norvix::Vector<double>& s = const_cast<norvix::Vector<double>&>(slots);
                if (proc.mGlottOpenCoef.isDefined()) te = float(proc.mGlottOpenCoef.getValueKeepZero(t, s));
                if (proc.mGlottAm.isDefined()) am = float(proc.mGlottAm.getValue(t, s));
                if (proc.mGlottTa.isDefined()) ta = float(proc.mGlottTa.getValue(t, s));
                alpha = proc.mGlottModel.getGlottPars(am, te, ta, epar);
            }
            if (te > 0.0f) {
                const bool phaseTarget = proc.mKeepPhase || (proc.mExSourceActive && proc.mShapeInvariant);
                proc.glottalPulseSpectrum(float(ext.mF0), alpha, am, te, ta, epar, float(ext.mVUFreq),
                                          frame.mSourceNoiseLevel, frame.mExSourceFilAmp.mvPart,
                                          phaseTarget ? &frame.mExSourcePha.mvPart : nullptr);
                frame.mExSourceFilAmp.mCont = 5;
                frame.mExSourceFilAmp.mIsLog = 0;
                frame.mExSourcePha.mCont = 5;
            }
        }
        // Has to happen before calcEnvelope, which overwrites mEnv in place; afterwards the input
        // from which the source is taken out no longer exists.
        if (frame.mSourceNoiseLevel > 0.0f) {
            removeExSource(frame);
        } else {
            proc.resetExSource(frame);
        }
    }

    // mEnv.mvPart goes in as a time signal or an amplitude spectrum and comes out as a natural-log
    // envelope, hence the mIsLog flag set afterwards.
    calcEnvelope(frame, frame.mEnv, frame.mEnvPha);
    frame.mEnvPha.mCont = frame.mEnv.mCont;
    frame.mEnv.mIsLog = 1;

    if (proc.mGciEstimation && frame.mSourceNoiseLevel > 0.0f) {
        // The estimator's result is relative to the frame, and adding inSegEndTime makes it
        // absolute: -0.002 in a frame at 1.5 gives 1.498. It needs the finished envelope and its
        // phase, so it follows calcEnvelope.
        ext.mGCI = proc.mGciEstimator.getGCIFromSpectrum(frame.mRealView, frame.mImagView, frame.mEnv.mvPart,
                                                         frame.mEnvPha.mvPart, getWindow(ext.mWinLength),
                                                         float(frame.mHeader.mSampleRate), float(ext.mF0)) +
                   frame.mHeader.inSegEndTime;
    }

    if (!mSynTransform) {
        proc.prepEnvWeights(frame);
        proc.transformEnvelope(frame, mPeakProcessor.get(), mTEnvOutput, specNormOn());
    }
    return true;
}

// Silent frames skip the dilation step and so never wait for look-ahead. resetExSource runs after
// calcEnvelope here, so the neutral source gets the size of the finished envelope.
void Fft::modifySilentFrameEnvelope(AnaFrame& frame) {
    krv::EnvelopeProcessor& proc = *mEnvProcessor;
    calcEnvelope(frame, frame.mEnv, frame.mEnvPha);
    frame.mEnv.mIsLog = 1;
    frame.mEnv.mCont = 15;
    frame.mEnvPha.mCont = 15;
    frame.mExSourcePha.clear();
    frame.mExSourceFilAmp.clear();
    proc.resetExSource(frame);
    if (!mSynTransform) proc.transformEnvelope(frame, mPeakProcessor.get(), mTEnvOutput, specNormOn());
}

// The source out of the envelope input, in whichever domains the two hold.
void Fft::removeExSource(AnaFrame& frame) { frame.mEnv.remComponent(frame.mExSourceFilAmp); }

// Two passes share the queue. The first moves mEnvScanIt up to the ready position; the second
// follows with mEnvIt and stops at an open Rd segment or at a frame that needs more look-ahead. A
// frame may therefore be scanned in one call and finished in a later one. On return, keep marks
// the earliest frame that the look-behind still needs.
void Fft::afpModifyEnv(Position& keep) {
    const Position end = mFrameQueue.end();
    // 1. The frames before `ready` have final voicing and are synchronised.
    Position ready = mEnvScanIt;
    while (ready != end && ready != mVufIt && ready != mPhaseSyncIt) ++ready;
    keep = ready;
    if (!mEnvProcessor || !mEnvInputSeen) {
        // Both positions move together, so frames passed before any envelope input was seen are
        // not picked up later by either pass.
        mEnvIt = ready;
        mEnvScanIt = ready;
        return;
    }
    krv::EnvelopeProcessor& proc = *mEnvProcessor;

    // Look-ahead summary.
    double newestTime = kUndefinedTime;
    bool endSeen = false;
    // newestTime ends as the time of the last newly ready frame. A frame whose stretch ends at 1.0
    // with a half window of 0.025 is decided once this reaches 1.025, and endSeen lifts that wait.
    for (Position p = mEnvScanIt; p != ready && !endSeen; ++p) {
        newestTime = (*p)->mHeader.mTime;
        endSeen = (*p)->mHeader.mEndOfData;
    }

    // First pass: Rd and the saved phases.
    for (; mEnvScanIt != ready; ++mEnvScanIt) {
        AnaFrame& frame = **mEnvScanIt;
        const bool hasEnvelope = !frame.mEnv.mvPart.empty();
        if (frame.mHeader.mEndOfData) {
            // No further frame will close the last voiced segment, so it is decoded here.
            if (mEnvSegmentStart != end) flushRdSegment();
            continue;
        }
        if (frame.mZeroFrame && hasEnvelope) {
            if (mEnvSegmentStart != end) flushRdSegment();
            frame.mHeader.getExtHeader("afpModifyEnv::").mRd = 0.0;
            continue;
        }
        if (hasEnvelope) {
            estimateFrameRd(frame);
        } else if (mEnvSegmentStart != end) {
            // A frame without envelope input adds no pair to the decoder; leaving the segment open
            // across it would shift later pairs onto the wrong frames.
            flushRdSegment();
        }
        savePhasesIfNeeded(frame);
    }

    // Second pass: frames whose Rd is final.
    while (mEnvIt != mEnvScanIt && mEnvIt != mEnvSegmentStart) {
        AnaFrame& frame = **mEnvIt;
        if (frame.mHeader.mEndOfData) {
            ++mEnvIt;
            continue;
        }
        // Set again on each attempt, since a frame that had to wait passes through here once more.
        frame.mFirstPartialAmpPos = 0.0f;
        frame.mVoiced_Energy_Before_Envelope = -1.0f;
        frame.mFirstPartialAmpRatio = -1.0f;
        frame.mMixed_Energy_Before_Envelope = -1.0f;
        frame.mUnvoiced_Energy_Before_Envelope = -1.0f;
        frame.mLoudnessWeighted_Energy_Before_Envelope = -1.0f;
        frame.mSonie = -1.0f;
        const bool hasEnvelope = !frame.mEnv.mvPart.empty();
        if (frame.mZeroFrame && hasEnvelope) {
            modifySilentFrameEnvelope(frame);
        } else if (!hasEnvelope) {
            // Tested again because a later frame may have switched saving on during the first
            // pass, after this one had gone by without its phases being kept.
            if (mPhaseSaveOn) copyKeptPhases(frame);
            ++mEnvIt;
            keep = mEnvIt;
            continue;
        } else if (!modifyFrameEnvelope(frame, endSeen, newestTime, keep)) {
            // mEnvIt stays on the waiting frame, so the next call retries it and frames are
            // finished in queue order.
            break;
        }
        ++mEnvIt;
    }

    // Hold-back: the frame before the next one stays while the phase envelope is followed.
    if (proc.mKeepPhase && keep != mFrameQueue.begin() && keep == mEnvIt && !endSeen) --keep;
}

void Fft::applyEnvelopeStep(Position position) {
    if (!mEnvProcessor) return;
    AnaFrame& frame = **position;
    const AnaFrame* previous = nullptr;
    // The predecessor is passed only for a frame with an envelope and ready frequencies that is
    // neither end of data nor first in the queue; stepping back from begin() would be invalid.
    // Otherwise applyEnv gets a null pointer.
    if (!frame.mEnv.mvPart.empty() && !frame.mHeader.mEndOfData && frame.mFreqReady &&
        position != mFrameQueue.begin()) {
        Position before = position;
        --before;
        previous = *before;
    }
    mEnvProcessor->applyEnv(frame, previous);
}

namespace krv {

// Makes the source neutral: zeros flagged as logarithmic stand for a factor of 1, since ln 1 = 0.
// The length follows mEnv at the time of the call, and an empty envelope leaves the components
// empty.
void EnvelopeProcessor::resetExSource(DataFrameAna& frame) {
    frame.mSourceNoiseLevel = 0.0f;
    const int n = frame.mEnv.mvPart.size();
    auto neutral = [n](norvix::Vector<float>& values) {
        values.clear();
        if (n > 0) values.resize_fill(n, 0.0f);
        values.setText(false);
    };
    neutral(frame.mExSourceFilAmp.mvPart);
    frame.mExSourceFilAmp.mIsLog = 1;
    frame.mExSourceFilAmp.mCont = 0;
    // The same condition under which modifyFrameEnvelope asks for a source phase. When it does not
    // hold, mExSourcePha is left as it was.
    if (mKeepPhase || (mExSourceActive && mShapeInvariant)) {
        neutral(frame.mExSourcePha.mvPart);
        frame.mExSourcePha.mCont = 0;
    }
}

}  // namespace krv

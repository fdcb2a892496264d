/*
 * Copies, clears and updates analysis frames together with their transient state. The tag set by
 * every constructor lets castToAnaFrame recognise such a frame, and assignTo uses that to choose
 * between a full copy and a cleared transient part. Transient state passes from frame to frame
 * through extendState, which takes over the flags, times and levels, rebuilds the mask of marked
 * bins and then raises the level. The mask step works on the peak and minimum positions found by
 * updateMinMax, so these must be current first.
 */
#include "modules/anaframe.h"

#include <algorithm>
#include <cmath>

#include "dsp/spectral_extrema.h"
#include "runtime/krverror.h"

AnaFrame::AnaFrame() : DataFrameAna() { mTag = kFrameAnaFrame; }

AnaFrame::AnaFrame(int limit, uint32_t code) : DataFrameAna(limit, code) { mTag = kFrameAnaFrame; }

// The members that assignTo leaves out start at their defaults in the copy. The qualified call
// names this class's version, as virtual dispatch would not reach a derived class during
// construction.
AnaFrame::AnaFrame(const AnaFrame& other) : DataFrameAna() {
    mTag = kFrameAnaFrame;
    AnaFrame::assignTo(other);
}

DataFrame* AnaFrame::clone() const { return new AnaFrame(*this); }

// The cast relies on the tag alone, without a run-time type check, so a frame of another class
// must not carry this tag.
AnaFrame* castToAnaFrame(DataFrame* frame) {
    return frame && frame->mTag == kFrameAnaFrame ? static_cast<AnaFrame*>(frame) : nullptr;
}

const AnaFrame* castToAnaFrame(const DataFrame* frame) { return castToAnaFrame(const_cast<DataFrame*>(frame)); }

void AnaFrame::assignTo(const DataFrame& source) {
    if (&source == this) return;
    // The base part comes first because the enable calls below take their sizes from mData.
    DataFrameAna::assignTo(source);
    const AnaFrame* other = castToAnaFrame(&source);
    if (!other) {
        // A plain analysis frame has no transient data, so anything left from earlier use of this
        // frame is wiped. The reassignment buffers are not touched.
        clearTransientData();
        return;
    }
    if (other->mHasTimeReass) {
        const bool derivative = !other->mvTimeReassDeriv.empty();
        enableTimeReass(derivative);
        mvTimeReass = other->mvTimeReass;
        if (derivative) mvTimeReassDeriv = other->mvTimeReassDeriv;
    } else {
        disableTimeReass();
    }
    if (other->mHasFreqReass) {
        enableFreqReass();
        mvFreqReass = other->mvFreqReass;
    } else {
        disableFreqReass();
    }
    mvTransPeakMask = other->mvTransPeakMask;
    mvTransMask = other->mvTransMask;
    mSpecNormOn = other->mSpecNormOn;
    mAttack = other->mAttack;
    mRestart = other->mRestart;
    mRestartPending = other->mRestartPending;
    mRestartForced = other->mRestartForced;
    mTransMark = other->mTransMark;
    mvTransSnapFreq = other->mvTransSnapFreq;
    mvTransSnapPha = other->mvTransSnapPha;
    mvTransSnapAmp = other->mvTransSnapAmp;
    mvTransSnapCplx = other->mvTransSnapCplx;
    mvTransSnapIsSin = other->mvTransSnapIsSin;
    mTransStart = other->mTransStart;
    mTransKeepUntil = other->mTransKeepUntil;
    mTransEnd = other->mTransEnd;
}

void AnaFrame::clearTransientData() {
    mTransStart = 0.0;
    mTransEnd = kOpenEnd;
    // A keep time of -2^62 lies before any real time, just as the end of 2^62 lies after it, so
    // comparisons need no separate "unset" flag.
    mTransKeepUntil = -kOpenEnd;
    mTransRelLevel = 0.0f;
    mTransAmpLevel = 0.0f;
    mvTransPeakMask = uint8_t(0);
    mvTransMask = uint8_t(0);
    mSpecNormOn = mAttack = mRestart = mRestartPending = mRestartForced = mTransMark = 0;
    mvTransSnapAmp.clear();
    mvTransSnapCplx.clear();
    mvTransSnapFreq.clear();
    mvTransSnapPha.clear();
    mvTransSnapIsSin.clear();
}

void AnaFrame::clearFrame() {
    mData = 0.0f;
    mFreq = 0.0f;
    clearFrameKeepingValues();
}

void AnaFrame::clearFrameKeepingValues() {
    // The frame counts as silent even though its values stay; unwrapQueuedFrames, for one, skips
    // frames marked this way.
    mZeroFrame = 1;
    mHasZeroBins = 0;
    mvPhSyncOffset.clear();
    mvPhSyncChanOffset.clear();
    mvPhRestart.clear();
    mvIsSin.clear();
    clearAnalysis();
    clearTransientData();
}

// Repeated calls are harmless, and the derivative can be added to a frame that already has the
// time buffer. The length is taken from mData at the first call, 2050 values giving 1025 bins, and
// a later call does not adapt it.
void AnaFrame::enableTimeReass(bool withDerivative) {
    const int bins = binCount();
    if (!mHasTimeReass) {
        mvTimeReass.resize(bins);
        mHasTimeReass = 1;
    }
    if (withDerivative && mvTimeReassDeriv.empty()) mvTimeReassDeriv.resize(bins);
}

void AnaFrame::disableTimeReass() {
    if (!mHasTimeReass) return;
    mvTimeReass.clear();
    mvTimeReassDeriv.clear();
    mHasTimeReass = 0;
}

void AnaFrame::enableFreqReass() {
    if (mHasFreqReass) return;
    mvFreqReass.resize(binCount());
    mHasFreqReass = 1;
}

void AnaFrame::disableFreqReass() {
    if (!mHasFreqReass) return;
    mvFreqReass.clear();
    mHasFreqReass = 0;
}

int AnaFrame::updateMinMax() { return findSpectralExtrema(mRealView, mvMinPos, mvMaxPos); }

// Unlike clearTransientData, this keeps the snapshots, the two masks and mSpecNormOn, and clears
// mvIsTransC instead.
void AnaFrame::resetTransientState() {
    mTransEnd = kOpenEnd;
    mTransKeepUntil = -kOpenEnd;
    mTransStart = 0.0;
    mAttack = mRestart = mRestartPending = mRestartForced = 0;
    // Zeroing comes before the resize, so old and new bytes alike end up 0 at the length of
    // mvTransMask.
    mvIsTransC = uint8_t(0);
    mTransAmpLevel = 0.0f;
    mTransRelLevel = 0.0f;
    mvIsTransC.resize(mvTransMask.size());  // new bytes are 0
    mTransMark = 0;
}

void AnaFrame::releaseTransientState(uint8_t mark) {
    // The reset has to come first: it would otherwise wipe the mark and the pending restart and
    // put the start time back to 0.
    resetTransientState();
    mTransStart = -kOpenEnd;
    mTransEnd = kOpenEnd;
    mTransKeepUntil = -kOpenEnd;
    mTransMark = mark;
    mAttack = 0;
    mRestartPending = 1;
}

void AnaFrame::copyTransientState(const AnaFrame& other) {
    mAttack = other.mAttack;
    mRestart = other.mRestart;
    mRestartPending = other.mRestartPending;
    mRestartForced = other.mRestartForced;
    mTransStart = other.mTransStart;
    mTransEnd = other.mTransEnd;
    mTransKeepUntil = other.mTransKeepUntil;
    mTransAmpLevel = other.mTransAmpLevel;
    mTransRelLevel = other.mTransRelLevel;
    mTransMark = other.mTransMark;
}

void AnaFrame::updateTransientMask(const norvix::Vector<uint8_t>& mask, bool combine) {
    if (combine) {
        mvIsTransC = mvTransMask | mask;
    } else {
        mvIsTransC = mask;
    }
    // The adjusted minima take precedence when there are any. Peak i owns the bins from bounds[i]
    // to bounds[i + 1] - 1, so a peak without a bound on both sides is skipped.
    const norvix::Vector<int32_t>& bounds = mvMinPosAdj.empty() ? mvMinPos : mvMinPosAdj;
    const int bins = mvIsTransC.size();
    uint8_t* marks = mvIsTransC.data();
    for (int i = 0; i < mvMaxPos.size() && i + 1 < bounds.size(); ++i) {
        const int peak = mvMaxPos[i];
        if (peak < 0 || peak >= bins || !marks[peak]) continue;
        // Regions outside the mask are cut to it.
        const int from = std::max(std::min(bounds[i], peak), 0);
        // The inner max keeps the peak itself inside its region even if a bound lies on the wrong
        // side. A peak at 12 with bounds 9 and 16 marks bins 9 to 15.
        const int to = std::min(std::max(bounds[i + 1] - 1, peak), bins - 1);
        for (int k = from; k <= to; ++k) marks[k] = 1;
    }
}

void AnaFrame::extendState(const AnaFrame& previous, int first, int last, bool combine) {
    copyTransientState(previous);
    updateTransientMask(previous.mvIsTransC, combine);
    // The check comes after the state and the mask were taken over, so the frame is already
    // changed when this throws.
    if (last < first)
        throw krv_2_99_94::InternalError("extendState", "transDetBand not allowed to be empty\n", -1);
    // The band is cut to the shorter of mask and spectrum; if nothing remains, the loop does not
    // run and the level stays 0.
    const int end = std::min({last, mvIsTransC.size() - 1, mRealView.size() - 1});
    float level = 0.0f;
    for (int k = std::max(first, 0); k <= end; ++k)
        level = std::max(level, std::fabs(float(mvIsTransC[k]) * mRealView[k]));
    level *= mHeader.mExt.mNormFact;
    // mTransAmpLevel already holds the previous frame's level, so the maximum builds up along a
    // chain of frames: 1.4 inherited and 1.0 found here stays 1.4.
    mTransAmpLevel = std::max(mTransAmpLevel, level);
}

/*
 * Creates, recycles and copies synthesis frames, keeping each window size paired with the index
 * its owner gives for it. Constructors stamp the tag that assignTo later tests before casting.
 * Cloning starts from an empty frame and lets assignTo fill in the sizes, whereas recycling
 * through reinit keeps the existing buffers and rewinds the read position.
 */
#include "modules/synthesis/synthframe.h"

#include <new>

#include "modules/module.h"
#include "modules/synthesis/synthese.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

namespace {

constexpr uint32_t kSynthesisKind = 1024;
constexpr int kFrameErrorCategory = 48;

}  // namespace

SynthFrame::SynthFrame(Module_Synthese* owner, int winSize, int sampleCount, int fftSize, double sampleRate)
    : DataFrame(fftSize + 2, 0, false), mOwner(owner), mWinSize(winSize) {
    mTag = kFrameSynth;
    mKind = kSynthesisKind;
    mHeader.mSampleRate = sampleRate;
    mHeader.mSampleCount = sampleCount;
    mWinIndex = windowIndexFor(winSize);
}

// Window size and index stay 0 until assignTo sets both, as clone does straight away.
SynthFrame::SynthFrame(Module_Synthese* owner, int limit, bool extended) : DataFrame(extended), mOwner(owner), mWinSize(0) {
    mTag = kFrameSynth;
    mKind = kSynthesisKind;
    mLimit = limit;
}

SynthFrame::~SynthFrame() = default;

// Without an owner the index is 0, the member's default.
int SynthFrame::windowIndexFor(int winSize) const {
    return mOwner ? mOwner->windowIndex(winSize) : 0;
}

void SynthFrame::reinit(int winSize, int sampleCount) {
    mWinSize = winSize;
    mHeader.mSampleCount = sampleCount;
    mWinIndex = windowIndexFor(winSize);
    mReadPos = 0;
    mSynthesize = true;
    mIsDuplicate = false;
}

DataFrame* SynthFrame::clone() const {
    SynthFrame* copy = new (std::nothrow) SynthFrame(mOwner, mLimit, true);
    if (!copy) return nullptr;
    copy->assignTo(*this);
    return copy;
}

void SynthFrame::assignTo(const DataFrame& source) {
    if (&source == this) return;
    DataFrame::assignTo(source);
    // Set again after the base copy, so the frame stays a synthesis frame even when the source is
    // an analysis frame.
    mTag = kFrameSynth;
    if (source.mTag == kFrameSynth) {
        const SynthFrame& other = static_cast<const SynthFrame&>(source);
        mWinSize = other.mWinSize;
        mHeader.mSampleCount = other.mHeader.mSampleCount;
        mReadPos = other.mReadPos;
        mSynthesize = other.mSynthesize;
        mIsDuplicate = other.mIsDuplicate;
        // Looked up anew instead of copied, because the source may belong to another owner.
        mWinIndex = windowIndexFor(mWinSize);
        return;
    }
    // The window length is read from the extended header, so a source without a valid one is
    // refused.
    if (!source.mHeader.mExtValid)
        throw krv_2_99_94::KRVError("SynthFrame::assignTo", "cannot retrieve extended header info\n",
                                    kFrameErrorCategory, -1);
    mWinSize = source.mHeader.mExt.mWinLength;
    mHeader.mSampleCount = source.mHeader.mSampleCount;
    mWinIndex = windowIndexFor(mWinSize);
    mReadPos = 0;
    mSynthesize = true;
    mIsDuplicate = false;
}

/*
 * Supplies the default behaviour of a graph node: its teardown, its wiring to a left input frame
 * and the saving of output headers. A subclass must create its output frame before calling connect
 * here, or the input's sample rate is not passed on to it.
 */
#include "modules/module.h"

#include "modules/connexion.h"
#include "runtime/langmessages.h"

Module::Module(Globals* settings, int channel, int track, uint32_t type)
    : mGlobals(settings), mType(type), mChannel(channel), mTrack(track) {}

Module::~Module() {
    // A module working in place writes its input frame, which belongs upstream.
    if (mOutFrame != mInFrame) delete mOutFrame;
}

// Ends the search that overriding classes pass upwards: a tag that none of them matched gives
// null.
void* Module::castTo(const ClassTag&) { return nullptr; }

void Module::printParams() {
    if (mBranch == 1) print_info("\n%s\n", lang_getmessage("module:startbranch"));
    if (mBranch == 2) print_info("\n%s\n", lang_getmessage("module:endbranch"));
    if (mConnected == 1) print_info("\n%s\n", lang_getmessage("module:connected"));
    if (mConnected == 0) print_info("\n%s\n", lang_getmessage("module:unconnected"));
}

DataFrame* Module::connect(DataFrame* left) {
    mConnected = 1;
    left->mReaders.push_back(this);
    if (mKind != kKindOutput && mOutFrame) mOutFrame->mHeader.mSampleRate = left->mHeader.mSampleRate;
    if (mTrace) print_warning(lang_getmessage("module:trace"), mDescription, "left");
    mInFrame = left;
    return left;
}

bool Module::isThreaded() const { return false; }

void Module::reset() {}

// The record is tested before mOutFrame is dereferenced, so a module without a record needs no
// output frame.
FrameHeaderBase* Module::saveOutputInfo() { return mSavedInfo ? saveOutputInfo(*mOutFrame) : nullptr; }

FrameHeaderBase* Module::saveOutputInfo(const DataFrame& frame) {
    if (!mSavedInfo) return nullptr;
    if (frame.mHeader.mEndOfData) {
        mSavedInfo->origTimes.clear();
        return nullptr;
    }
    mSavedInfo->assignBase(frame.mHeader);
    return mSavedInfo.get();
}

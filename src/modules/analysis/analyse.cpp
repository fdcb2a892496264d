/*
 * Runs one analysis method inside the module framework. connect prepares the input's windows and
 * lets the method size itself; run then copies the input header to the output frame, calls the
 * method for one step and translates its status for the scheduler. The end of data either stops
 * the module at once or is held back until the method has delivered its waiting frames. Methods
 * reach shared settings through their owner, using its track number to select the input.
 */
#include "modules/analysis/analyse.h"

#include <new>

#include "modules/analysis/fft-module.h"
#include "modules/connexion.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

// ---- AnalysisMethod ----

AnalysisMethod::~AnalysisMethod() = default;

bool AnalysisMethod::specNormOn() const { return mOwner->mSpecNorm[0] && mOwner->mSpecNorm[1]; }

// Together with requestConditionalSignalCopy this gives the same result in either order: once the
// unconditional bit is set, the conditional one is cleared and cannot come back through these
// calls.
void AnalysisMethod::requestSignalCopy() {
    int& word = mOwner->mGlobals->mRawAnalysis[mOwner->mTrack];
    word = static_cast<int>((static_cast<uint32_t>(word) | kPreFftCopySignal) & ~uint32_t(kPreFftCopyIfTransposed));
}

void AnalysisMethod::requestConditionalSignalCopy() {
    int& word = mOwner->mGlobals->mRawAnalysis[mOwner->mTrack];
    if (!(word & kPreFftCopySignal)) word |= kPreFftCopyIfTransposed;
}

// The window belongs to the global settings, not to the method. The tables must exist by then,
// which connect ensures before it calls fct_connect.
SWindow& AnalysisMethod::getWindow(int size) const {
    Globals& settings = *mOwner->mGlobals;
    const int input = mOwner->mTrack;
    return *settings.mWindows[input][settings.findWindowIndex(input, size)];
}

// ---- Module_Analyseur ----

namespace {

// Analysis type codes as the module-name table gives them.
enum : uint32_t {
    kFft = 256,
    kCed = 257,
    kF0 = 258,
    kFormantCed = 259,
    kLpc = 260,
    kFormantLpc = 261,
    kFreeze = 262,
    kMask = 263,
    kNewFreeze = 264,
    kPic = 265,
    kReasFft = 266,
    kTenv = 267,
    kFormantTenv = 268,
    kCedInv = 273,
    kF0p = 274,
    kLpcInv = 276,
    kTenvInv = 283,
};

constexpr uint32_t kFormatSignal = 4096;

}  // namespace

// For these types run passes the end frame on to the method instead of stopping. Other types can
// still ask for this through holdsFramesAtEnd.
bool Module_Analyseur::keepsRunningAfterEnd(uint32_t type) {
    switch (type) {
        case kFft:
        case kF0:
        case kNewFreeze:
        case kReasFft:  // its pending frames come out after the end frame has arrived
        case kTenv:
        case kF0p:
            return true;
        default:
            return false;
    }
}

// Types not listed find the values of the previous step in the output frame and have to overwrite
// what they do not want to keep.
bool Module_Analyseur::clearsOutputValues(uint32_t type) {
    switch (type) {
        case kF0:
        case kFormantCed:
        case kFormantLpc:
        case kFreeze:
        case kMask:
        case kPic:
        case kReasFft:
        case kFormantTenv:
        case kCedInv:
        case kF0p:
        case kLpcInv:
        case kTenvInv:
            return true;
        default:
            return false;
    }
}

Module_Analyseur::Module_Analyseur(const AnalysisParams& settings, Globals* globals, int channel, int input,
                                   uint32_t type)
    : Module(globals, channel, input, type) {
    mFormat = kFormatSignal;
    mKind = kKindProcessing;
    // Both flags must be set for normalisation to be on; either one alone has no effect in
    // specNormOn or in the printout.
    mSpecNorm[0] = settings.mNs ? 1 : 0;
    mSpecNorm[1] = settings.mDataOutSelected ? 1 : 0;
}

// The method goes first; the Module part then releases the output frame.
Module_Analyseur::~Module_Analyseur() { mMethod.reset(); }

// The module returned has no method yet. One must be stored in mMethod before connect, run,
// printParams or reset is called, since they use it without a check.
Module_Analyseur* new_analyseur(const AnalysisParams& settings, Globals* globals, int channel, int input,
                                uint32_t type) {
    try {
        return new Module_Analyseur(settings, globals, channel, input, type);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("analyse:modallocerror"), "new_analyseur", failure.what());
    }
}

DataFrame* Module_Analyseur::connect(DataFrame* input) {
    mInputSampleRate = input->mHeader.mSampleRate;
    // The windows are built once per input and shared. The acquire load pairs with a release store
    // of the flag, so a thread that sees it set also sees the finished windows.
    if (!mGlobals->mWindowsBuilt[mTrack].load(std::memory_order_acquire))
        mGlobals->initWindows(mTrack, mInputSampleRate);
    // The method creates the output frame here, so this precedes the base class's part of the
    // connection.
    mMethod->fct_connect(this, input);
    return Module::connect(input);
}

int Module_Analyseur::run(bool newInput) {
    if (newInput) {
        DataFrame& output = *mOutFrame;
        output.mHeader = mInFrame->mHeader;
        // The copied factor describes the input's values, so the output starts again from a
        // neutral 1.
        if (output.mHeader.mExtValid) output.mHeader.mExt.mNormFact = 1.0f;
        // On this early exit the copied header still has its end mark, so the output frame itself
        // carries the end of data.
        if (output.mHeader.mEndOfData && !keepsRunningAfterEnd(mType) && !mMethod->holdsFramesAtEnd()) {
            saveOutputInfo();
            return kRunEnd;
        }
        output.mCode = mMethod->representationCode();
        output.mKind = mType;
        // Frames still waiting in the method go out as ordinary ones; the mark is set again when
        // the method returns -1.
        output.mHeader.mEndOfData = 0;
        mInputFrameStep = mInFrame->mHeader.frameStep;
        // This happens only with new input. A call for further pending frames leaves the output
        // values as they are.
        if (clearsOutputValues(mType)) output.mData = 0.0f;
    }
    // The null input tells the method to go on with what it has already collected.
    const int status = mMethod->run_analysis(newInput ? mInFrame : nullptr, mOutFrame);
    mFirstRun = false;
    saveOutputInfo();
    switch (status) {
        case 1:
            return kRunFrame;
        case 2:
            return kRunNeedInput;
        case 3:
            return kRunMore;
        case 4:
            return kRunResume;
        case -1:
            mOutFrame->mHeader.mEndOfData = 1;
            return kRunEnd;
        // An unknown status is treated like 1, a delivered frame.
        default:
            return kRunFrame;
    }
}

void Module_Analyseur::printParams() {
    mMethod->printParams(this);
    const bool on = mSpecNorm[0] && mSpecNorm[1];
    print_param_line(lang_getmessage("analyse:specnorm"), lang_getmessage(on ? "general:on" : "general:off"));
}

// Only the running state starts afresh; the sample rate, the normalisation flags and the method
// object stay, so no new connection is made here.
void Module_Analyseur::reset() {
    mFirstRun = true;
    mMethod->reset();
}

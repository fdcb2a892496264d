/*
 * Runs the module chains of all channels, cut at their junctions into parts that can work on
 * separate threads. prepareThreads makes the parts and their ranges; run then passes over a part's
 * channels cycle by cycle, and stepModule decides from each module's result where the pass goes
 * next. When a part is done, endSequence closes it towards its neighbours, and errors travel back
 * from part to part until the first one throws them. The parts share the globals' stop flag, which
 * a part obeys only while its own mStopAllowed is set.
 */
#include "modules/partpatch.h"

#include <algorithm>
#include <exception>
#include <string>

#include "modules/connexion.h"
#include "modules/module.h"
#include "modules/patch.h"
#include "modules/threadconnect.h"
#include "platform/interrupt.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

using krv_2_99_94::InternalError;
using krv_2_99_94::KRVError;

namespace {

constexpr const char* kPrepareContext = "<<P_handle::prepareThreads>>\n";
// Analysis modules have the type codes 0x100 to 0x1ff.
constexpr uint32_t kTypeFamilyMask = 0xf00;
constexpr uint32_t kAnalysisFamily = 0x100;
// Input 2 frames queued for one frame of input 1 before the run is refused; every queued frame
// holds a whole analysed spectrum.
constexpr int kMostSecondRepeats = 1024;

// The position must lie before the end of the patch; an end position is one past the last module.
Module* moduleAt(const ChainPosition& position) { return position.patch->at(position.index); }

bool atPatchEnd(const ChainPosition& position) { return position.index == position.patch->size(); }

bool isJunction(const Module* module) { return module->mType == kModuleTypeJunction; }

// The cast is unchecked: callers must know that the position holds a junction.
ThreadConnect* junctionAt(const ChainPosition& position) {
    return static_cast<ThreadConnect*>(moduleAt(position));
}

// A copy of whatever ended a part, as the root class; the default error when even that fails.
std::unique_ptr<KRVError> captureCurrentError() {
    // Must be called from within a catch handler, since a bare throw with no current exception
    // ends the program. The outer try covers a failure while the copy itself is made, such as
    // running out of memory.
    try {
        try {
            throw;
        } catch (const KRVError& e) {
            return std::unique_ptr<KRVError>(e.clone());
        } catch (const std::exception& e) {
            return std::make_unique<KRVError>(std::string(e.what()), 48, -1);
        } catch (...) {
            return std::make_unique<KRVError>(std::string("PartPatch::run\n Unknown exception caught\n"), 48, -1);
        }
    } catch (...) {
        try {
            return std::make_unique<KRVError>();
        } catch (...) {
            return nullptr;
        }
    }
}

}  // namespace

PartPatch::PartPatch(Globals* settings, int index) : mGlobals(settings), mIndex(index) {}

// Destroying a thread that is still joinable would terminate the program.
PartPatch::~PartPatch() {
    if (mThread.joinable()) mThread.join();
}

// Gives null before the first and after the last part, which is how endSequence recognises the
// ends of the row.
PartPatch* PartPatch::neighbour(int offset) const {
    const int index = mIndex + offset;
    auto& parts = mGlobals->mThreadParts;
    if (index < 0 || index >= static_cast<int>(parts.size())) return nullptr;
    return parts[index].get();
}

// A stop request alone is not enough. prepareThreads gives part 0 leave to stop, and endSequence
// passes that leave to the neighbours as a part closes.
bool PartPatch::stopRequested() const {
    return (krv::platform::interrupt_count() != 0 || mGlobals->mStopRequested.load()) && mStopAllowed.load();
}

// The order decides when several conditions hold: a finished part is reported as finished even
// under a stop request, and held frames come before the stop.
int PartPatch::outcome(bool allFinished, int pending) const {
    if (allFinished) return kAllFinished;
    if (pending > 0) return kPending;
    if ((krv::platform::interrupt_count() > 0 || mGlobals->mStopRequested.load()) && mStopAllowed.load()) return kStopped;
    return kOther;
}

// Runs one module and moves current. A track 0 module that returns kRunMore is put on the stack,
// so that a later cycle returns to it, and the pass goes on to the next module. kRunResume also
// stores the position but ends the pass; kRunNeedInput ends it without storing anything, except
// for input 2's analysis. Any other result moves to the next module.
void PartPatch::stepModule(ChannelState& state, ChainPosition& current, const ChainPosition& end, bool& newInput) {
    Patch* patch = current.patch;
    Module* module = patch->at(current.index);
    if (patch->mTrace) print_warning(lang_getmessage("patch:runtrace"), module->mDescription);
    // A junction learns its side from its place: last of the range on the producer side.
    const bool flag = isJunction(module) ? current.index + 1 == end.index : newInput;
    const int result = module->run(flag);
    state.mLastResult = result;
    // Only the first module of a resumed pass is run without new input; those after it receive
    // what was just produced.
    newInput = true;
    // A type of 0x123 masks to 0x100 and counts as analysis. If such a module stands at index 5
    // and input 2's chain covers 3 to 5, a request for input sends current back to 3, not to the
    // start of the part.
    const bool secondAnalysis = module->mTrack == 1 && (module->mType & kTypeFamilyMask) == kAnalysisFamily;
    // Any other result ends the series, so the limit applies to repeats in a row and not to the
    // whole run.
    if (secondAnalysis && result != kRunNeedInput) state.mSecondRepeats = 0;

    auto& stack = state.mStack;
    // This module was resumed from the stack. While it has more to give, its entry stays;
    // otherwise the entry is removed and the result is handled below like any other.
    if (!stack.empty() && stack.back() == current) {
        if (result == kRunMore) {
            ++current.index;
            return;
        }
        stack.pop_back();
    } else if (result == kRunMore && module->mTrack == 0) {
        stack.push_back(current);
        ++current.index;
        return;
    }
    if (result == kRunResume) {
        stack.push_back(current);
        current = end;
    } else if (result == kRunNeedInput && secondAnalysis) {
        // Input 2's analysis fills its look-ahead. A new pass would read input 1's next frame and
        // lose the one waiting at the mixer: input 2's chain (which follows input 1's positions)
        // runs again instead, and input 1's frame waits. A look-ahead that does not fill within
        // the bound (input 2's steps are tiny beside its window) would lose input 1's frames.
        if (++state.mSecondRepeats > kMostSecondRepeats)
            fatal_error("\n*** ERROR: %s\n", lang_getmessage("patch:secondlookahead"));
        while (current.index > 0 && patch->at(current.index - 1)->mTrack == 1) --current.index;
    } else if (result == kRunNeedInput) {
        current = end;
    } else {
        ++current.index;
    }
}

// A positive count limits the cycles, and a negative one runs until the part finishes, is stopped
// or fails. When the cycles run out before the channels have finished, the state is kept and the
// part can be run again; every other way out goes through endSequence.
PartPatch* PartPatch::run(int cycles) {
    const int channels = static_cast<int>(mChannels.size());
    bool caught = false;
    bool allFinished = false;  // in the last cycle
    bool checkFinished = true;
    bool stopped = false;
    int pending = 0;
    try {
        for (;;) {
            // Finished channels are not enough: a cycle that resumed a stored position or began at
            // a threaded module counts as progress, and another one follows if cycles remain.
            if (checkFinished && allFinished) break;
            if (cycles == 0) break;
            if (stopRequested()) {
                stopped = true;
                break;
            }
            if (cycles > 0) --cycles;
            allFinished = false;

            int finished = 0;
            int progress = 0;
            size_t depth = 0;
            // Only the channels with the deepest stack run in a cycle. With depths 2 and 1 the
            // second channel waits until the first is back at 1, which keeps the channels in step.
            // A waiting channel isn't counted as finished.
            for (const ChannelState& state : mChannels) depth = std::max(depth, state.mStack.size());
            for (int c = 0; c < channels; ++c) {
                ChannelState& state = mChannels[c];
                if (state.mStack.size() != depth) continue;
                const ChainPosition& end = mEnd[c];
                // An empty range belongs to a channel with fewer junctions than another; it has
                // nothing to do in this part.
                if (mStart[c] == end) {
                    ++finished;
                    continue;
                }
                ChainPosition current;
                bool newInput;
                if (!state.mStack.empty()) {
                    current = state.mStack.back();
                    // After kRunResume the entry has served its purpose, and stepModule stores a
                    // new one if needed. After kRunMore it must stay, because stepModule
                    // recognises the resumed module by it.
                    if (state.mLastResult == kRunResume) state.mStack.pop_back();
                    newInput = false;
                    ++progress;
                } else {
                    current = mStart[c];
                    newInput = true;
                    if (moduleAt(current)->isThreaded()) ++progress;
                }
                while (!(current == end)) stepModule(state, current, end, newInput);
                if (state.mLastResult == kRunEnd) ++finished;
                if (!state.mStack.empty()) ++pending;
            }
            allFinished = finished == channels;
            checkFinished = progress == 0;
        }
    } catch (...) {
        // The exception is stored instead of passed on, and the stop flag tells the other parts to
        // end too. endSequence still runs, so that the neighbours are not left waiting.
        mError = captureCurrentError();
        caught = true;
        mGlobals->mStopRequested.store(true);
    }

    if (!caught && !allFinished && !stopped) {
        // Out of cycles: the part may be run again later.
        mStatus = outcome(false, pending);
        return this;
    }
    mStatus = outcome(allFinished && !caught, pending);
    endSequence();
    return this;
}

// The order matters: first the next part is told that no more comes, then its thread is joined,
// and only then are the shared junctions' frames touched and the previous part released. As each
// part joins the one after it, part 0 returns from here after the whole row has ended.
void PartPatch::endSequence() {
    const int channels = static_cast<int>(mStart.size());
    PartPatch* next = neighbour(+1);
    PartPatch* previous = neighbour(-1);
    for (int c = 0; c < channels; ++c) {
        // A range that reaches the end of the patch has no junction to share with a next part.
        if (mStart[c] == mEnd[c] || atPatchEnd(mEnd[c])) continue;
        // The end is one past the shared junction, so one step back finds it.
        ChainPosition last = mEnd[c];
        --last.index;
        // Leave to stop comes before endUpstream, so a stop request already counts for the next
        // part from then on.
        if (next) next->mStopAllowed.store(true);
        junctionAt(last)->endUpstream();
    }
    if (next) {
        if (next->mThread.joinable()) next->mThread.join();
        // A part's own error wins over the next one's; otherwise the later error moves one part
        // closer to the first.
        if (!mError && next->mError) mError = std::move(next->mError);
        // The next part's thread has ended (or never ran): its junction frames are ours to mark.
        for (int c = 0; c < channels; ++c) {
            if (mStart[c] == mEnd[c] || atPatchEnd(mEnd[c])) continue;
            ChainPosition last = mEnd[c];
            --last.index;
            ThreadConnect* junction = junctionAt(last);
            junction->settle();
            junction->mOutFrame->mHeader.mEndOfData = 1;
        }
    }
    if (mIndex != 0) {
        for (int c = 0; c < channels; ++c) {
            if (mStart[c] == mEnd[c] || !isJunction(moduleAt(mStart[c]))) continue;
            junctionAt(mStart[c])->release();
            if (previous) previous->mStopAllowed.store(true);
        }
    } else if (mError) {
        // Only part 0 throws. The others hand their error back, because an exception that leaves a
        // thread's function ends the program.
        throw KRVError(*mError);
    }
}

// Returns false when no part has a thread to join, or when there is no first part. Otherwise part
// 0 is run on the calling thread: it sees the stop request before its first cycle and goes
// straight to endSequence, which joins the next part.
bool P_handle::stopRunningParts(Globals* settings) {
    auto& parts = settings->mThreadParts;
    bool running = false;
    for (auto& part : parts)
        if (part && part->mThread.joinable()) running = true;
    if (!running || !parts[0]) return false;
    settings->mStopRequested.store(true);
    parts[0]->mStopAllowed.store(true);
    try {
        parts[0]->run(-1);
    } catch (...) {
        // The host left: nobody is there to be told.
    }
    // Catches any thread that the closing above left unjoined, so none outlives this call.
    for (auto& part : parts)
        if (part && part->mThread.joinable()) part->mThread.join();
    return true;
}

// Each part covers a half-open range per channel, and neighbouring ranges overlap by the junction
// between them. For a chain A, J, B, C with junction J, part 0 gets positions 0 to 2 and part 1
// gets 1 to 4, both ends excluded, so J is run from both sides.
bool P_handle::prepareThreads(Globals* settings) {
    const int channels = settings->mNumChannels;
    if (channels == 0) throw InternalError("<<P_handle::prepareThreads>>\nnumber of channels equal 0", -1);
    int parts = 1;
    for (int c = 0; c < channels; ++c) {
        Patch* patch = c < static_cast<int>(settings->mPatches.size()) ? settings->mPatches[c] : nullptr;
        if (!patch || !patch->mConnecting) throw InternalError(kPrepareContext, lang_getmessage("patch:notrunnable"), -1);
        int junctions = 0;
        for (Module* module : patch->mModules) junctions += isJunction(module) ? 1 : 0;
        // The channel with the most junctions sets the number: two junctions make three parts.
        parts = std::max(parts, junctions + 1);
    }

    auto& descriptors = settings->mThreadParts;
    descriptors.clear();
    descriptors.resize(parts);
    for (int d = 0; d < parts; ++d) {
        descriptors[d] = make_late_owned(new PartPatch(settings, d));
        PartPatch* part = descriptors[d].get();
        part->mChannels.resize(channels);
        std::shared_ptr<JunctionGate> gate;  // of the junctions between this part and the next
        for (int c = 0; c < channels; ++c) {
            Patch* patch = settings->mPatches[c];
            const ChainPosition patchEnd{patch, patch->size()};
            ChainPosition start{patch, 0};
            if (d == 0) {
                part->mStopAllowed.store(true);
            } else {
                // The earlier end lies just after the junction, so the start steps back onto it. A
                // chain that has already ended keeps start equal to the patch end, which gives an
                // empty range.
                start = descriptors[d - 1]->mEnd[c];
                if (!(start == patchEnd)) {
                    --start.index;
                    Module* module = moduleAt(start);
                    if (!isJunction(module)) {
                        std::string text;
                        format_string(text,
                                      "<<P_handle::prepareThreads>>\nexpected thread connector instead of %s at thread "
                                      "junction channel %d thread %d mod %s\n",
                                      module->mDescription ? module->mDescription : "", c, d,
                                      std::to_string(module->mType).c_str());
                        throw InternalError(text, -1);
                    }
                }
            }
            part->mStart.push_back(start);

            ChainPosition end = start;
            if (!(end == patchEnd)) {
                // The junction at the start belongs to the previous boundary and must be stepped
                // over, or the search would take it for this part's own end.
                if (isJunction(moduleAt(end))) ++end.index;
                while (!(end == patchEnd) && !isJunction(moduleAt(end))) ++end.index;
            }
            if (!(end == patchEnd)) {
                ThreadConnect* junction = junctionAt(end);
                ++end.index;
                // A junction with nothing after it has no one to hand over to: it stays an
                // exchange within this part, which would otherwise wait there for ever.
                if (!(end == patchEnd)) {
                    // Made once per boundary, so the junctions of all channels between the same
                    // two parts share one gate.
                    if (!gate) gate = std::make_shared<JunctionGate>();
                    junction->initSync(gate);
                    part->mJunction = junction;
                }
            }
            part->mEnd.push_back(end);
        }
    }
    return true;
}

// Thread parts and the per-thread scheduler: each chain is cut at its junctions into parts; every
// part runs on its own thread and steps its modules channel by channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/krverror.h"

class Globals;
class Patch;
class Module;
class ThreadConnect;

// A position in a patch's module sequence; the end position is one past the last module.
struct ChainPosition {
    Patch* patch = nullptr;
    int index = 0;
    bool operator==(const ChainPosition& other) const = default;
};

struct ChannelState {
    ChannelState() { mStack.reserve(20); }
    int32_t mLastResult = 0;
    std::vector<ChainPosition> mStack;  // modules to come back to without new input
    int mSecondRepeats = 0;             // input 2 frames read again for the same input 1 frame
};

class PartPatch {
public:
    PartPatch(Globals* settings, int index);
    PartPatch(const PartPatch&) = delete;
    PartPatch& operator=(const PartPatch&) = delete;
    // Joins a thread that is still running (a run never ends with the thread left behind).
    ~PartPatch();

    // Runs the part: at most `cycles` scheduling cycles, -1 for no limit. Records the outcome in
    // the status. On part 0 it throws the error that ended this part or a later one.
    PartPatch* run(int cycles);

    // Status values.
    static constexpr int kAllFinished = -1;
    static constexpr int kOther = 0;
    static constexpr int kPending = 1;
    static constexpr int kStopped = 2;

    std::vector<ChannelState> mChannels;
    Globals* mGlobals;
    std::unique_ptr<krv_2_99_94::KRVError> mError;  // the error that ended this part, or a later one's
    std::vector<ChainPosition> mStart;
    std::vector<ChainPosition> mEnd;
    ThreadConnect* mJunction = nullptr;  // the last junction that ends one of the ranges
    std::thread mThread;                 // the worker running the part (none for part 0)
    std::thread::id mThreadId;
    int32_t mIndex;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mStopAllowed{false};
    int32_t mStatus = kOther;

private:
    // One scheduler step of the module at `current`.
    void stepModule(ChannelState& state, ChainPosition& current, const ChainPosition& end, bool& newInput);
    void endSequence();
    int outcome(bool allFinished, int pending) const;
    bool stopRequested() const;
    PartPatch* neighbour(int offset) const;
};

// The settings object holds the part descriptors; this cuts the chains into them.
struct P_handle {
    // Builds one descriptor per part and switches every junction at a part boundary to
    // two-thread mode. Returns true; errors are thrown.
    static bool prepareThreads(Globals* settings);
    // Stops parts whose threads still run (a host that leaves before the end): the first part
    // runs with a stop request, which releases the junctions and joins the threads in turn.
    // Returns true when there were any; errors of the stopped parts are dropped.
    static bool stopRunningParts(Globals* settings);
};

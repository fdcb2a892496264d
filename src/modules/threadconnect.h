// The thread junction: passes each frame from the part of a chain before it to the part after
// it, by exchanging its two frames, within one thread or as a rendezvous of two threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "modules/module.h"

class ThreadConnect : public Module {
public:
    ThreadConnect(Globals* settings, int channel, int track);
    ~ThreadConnect() override;

    static const ClassTag& classTag();

    void* castTo(const ClassTag& tag) override;
    // newInput is true on the producer side, false on the consumer side.
    int run(bool newInput) override;
    void printParams() override;
    // The output frame becomes a clone of the left frame, written by the junction.
    DataFrame* connect(DataFrame* left) override;
    bool isThreaded() const override;
    void reset() override;

    // Two-thread mode: counters cleared.
    void initSync();
    // Back to single-thread mode; a side waiting in the junction wakes up.
    void release();
    // The producer part has ended: the consumer side finds its output frame at end of data from
    // now on; then release().
    void endUpstream();

    // How often each side has entered since the last reset.
    int producerArrivals() const;
    int consumerArrivals() const;
    // How many sides sleep in the junction now (past their polling time).
    int sleepers() const;

private:
    void handOver();
    // One side's arrival: the second of a round hands over, the first waits for it.
    // One side's state, changed only by that side's thread.
    struct Side {
        std::atomic<int32_t> arrivals{0};
        std::chrono::nanoseconds pollTime{kSpinTime};  // how long it polls before it sleeps
        long switches = 0;                             // the thread's preemptions at the last look
    };
    void meet(Side& own);
    int consumerResult();
    void wakeSleepers();

    std::atomic<bool> mThreaded{false};
    std::atomic<bool> mUpstreamEnded{false};
    // The rendezvous works without locks: each side's arrival count and polling time, both sides'
    // arrivals together
    // (odd while one side waits for the other), the rounds handed over, the sides asleep, and a
    // word that changes at every wake, on which a sleeping side waits. Each has its own cache
    // line, so that a waiting side does not slow the other side's writes.
    alignas(64) Side mProducer;
    alignas(64) Side mConsumer;
    alignas(64) std::atomic<uint64_t> mMeetings{0};
    alignas(64) std::atomic<uint64_t> mHandOvers{0};
    alignas(64) std::atomic<int32_t> mSleepers{0};
    alignas(64) std::atomic<uint32_t> mWake{0};

public:
    // How long the first side of a round polls before it sleeps. One side of a chain usually waits
    // a few microseconds per frame for the other; a sleep and a wake cost more than that: system
    // calls, and the time a woken thread takes to run again (up to some 70 µs when its core had
    // gone idle). A side woken that late makes the other side wait as long at the next round;
    // polling longer than that keeps such a delay from passing on from round to round. But on a
    // machine with more busy threads than cores, a polling thread takes the core from others,
    // often from the other part of its own chain: a side whose thread has been preempted lately
    // polls only briefly.
    static constexpr std::chrono::microseconds kSpinTime{100};
    static constexpr std::chrono::microseconds kBusyMachineSpin{5};
    // A side looks at its thread's preemptions once per this many arrivals (some milliseconds).
    static constexpr int32_t kLoadCheckArrivals = 256;
};

// A new junction; an allocation failure ends the run.
ThreadConnect* new_thread_connect(Globals* settings, int channel, int track);

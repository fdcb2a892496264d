// The thread junction: passes each frame from the part of a chain before it to the part after
// it, by exchanging its two frames, within one thread or as a rendezvous of two threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "modules/module.h"
#include "platform/sync.h"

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

    // Two-thread mode: counters cleared, synchronisation objects created.
    void initSync();
    // Back to single-thread mode; a side waiting in the junction wakes up.
    void release();
    // The producer part has ended: the consumer side finds its output frame at end of data from
    // now on; then release().
    void endUpstream();

    // How often each side has entered since the last reset (taken under the junction's mutex).
    int producerArrivals() const;
    int consumerArrivals() const;

private:
    void handOver();
    // Waits (mutex held) until the other side has arrived as often, or the junction is released.
    void waitFor(const int32_t& otherArrivals, const int32_t& ownArrivals);
    int consumerResult();

    std::atomic<bool> mThreaded{false};
    int32_t mConsumerArrivals = 0;
    int32_t mProducerArrivals = 0;
    bool mHandlesOwned = false;
    std::unique_ptr<krv::platform::Mutex> mMutex;
    std::unique_ptr<krv::platform::AutoResetEvent> mEvent;
    std::atomic<bool> mUpstreamEnded{false};
};

// A new junction; an allocation failure ends the run.
ThreadConnect* new_thread_connect(Globals* settings, int channel, int track);

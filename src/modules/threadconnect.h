// The thread junction: passes each frame from the part of a chain before it to the part after
// it. Within one thread it exchanges its two frames; between two threads it holds a ring of
// frames, so that neither side waits for the other on every frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "modules/module.h"
#include "norvix/norvix_dense_vector.h"

class ThreadConnect;

// What the junctions between the same two thread parts share (one per channel): each side's
// thread sleeps on its own word and says at which junction it sleeps, so that the other side can
// wake it there, or wherever it sleeps before it goes to sleep itself.
struct JunctionGate {
    struct Side {
        std::atomic<uint32_t> wake{0};
        std::atomic<ThreadConnect*> asleepAt{nullptr};
        std::atomic<uint64_t> sleeps{0};
    };
    alignas(64) Side producer;
    alignas(64) Side consumer;
};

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

    // Two-thread mode: the ring is set up (frames cloned as needed) and its counters cleared.
    // The junctions between the same two parts share one gate; without one the junction has its own.
    void initSync(std::shared_ptr<JunctionGate> gate = nullptr);
    // Back to single-thread mode; a side waiting in the junction wakes up. The producer side
    // hands nothing over any more; the consumer side still takes what was handed over.
    void release();
    // The producer part has ended: the consumer side takes what is left in the ring, then finds
    // its output frame at end of data; then release().
    void endUpstream();

    // Frames the producer side may be ahead of the consumer side (K); 1 is a rendezvous per frame.
    // Takes effect at the next initSync.
    void setRingFrames(int frames);
    int ringFrames() const { return mRingFrames; }
    // Once neither side runs: mInFrame and mOutFrame name the frames the two sides hold. While the
    // ring runs, each side keeps its frame in a member of its own instead, so that the two threads
    // do not write the cache line that every call of the junction reads.
    void settle();

    // The process's K: KRV_JUNCTION_FRAMES (1 to kMaxRingFrames) when set, for tests and
    // benchmarks; else kDefaultRingFrames.
    static int defaultRingFrames();
    static constexpr int kDefaultRingFrames = 32;
    static constexpr int kMaxRingFrames = 256;

    // Frames handed over and taken since initSync.
    uint64_t framesHandedOver() const { return mPublished.load(); }
    uint64_t framesTaken() const { return mTaken.load(); }
    // How often each side has gone to sleep in a junction of this gate.
    uint64_t producerSleeps() const;
    uint64_t consumerSleeps() const;
    // Whether a side sleeps in this junction now.
    bool producerAsleep() const;
    bool consumerAsleep() const;

private:
    // Single-thread mode: the two frames change places.
    void handOver();
    int consumerResult();
    int produce();
    int consume();
    // Block until the next frame's buffer is free / a frame is there; false when released first.
    bool waitForRoom();
    bool waitForFrame();
    // Whether the side could go on here now (asked by the other side's thread about its own counts).
    bool hasRoom() const;
    bool hasFrame() const;
    using Readiness = bool (ThreadConnect::*)() const;
    void sleepUntil(JunctionGate::Side& own, Readiness ready, JunctionGate::Side& other, Readiness otherReady);
    static void wakeAt(JunctionGate::Side& side, ThreadConnect* junction);
    void wakeBoth();
    void setUpRing();

    std::atomic<bool> mThreaded{false};
    std::atomic<bool> mUpstreamEnded{false};
    bool mRing = false;  // two-thread mode was set up: frames go through the ring from then on
    int mRingFrames;
    uint64_t mK = 1;        // the ring's frames since initSync
    uint64_t mBatch = 1;    // frames a sleeping side waits for before it is woken
    int32_t mRingTag = 0;   // the frame type every frame of the ring has
    std::shared_ptr<JunctionGate> mGate;

    // Frame n is written in mBuffers[n % (K + 1)]; the producer writes frame mProduced (in
    // mWriting), the consumer reads frame mConsumed - 1 (in mReading).
    std::vector<DataFrame*> mBuffers;
    std::vector<Module*> mUpstreamReaders;  // the reader list of a frame on the producer side
    Module* mUpstreamWriter = nullptr;
    std::vector<Module*> mDownstreamReaders;  // and on the consumer side

    // Producer side, changed by its thread only.
    alignas(64) DataFrame* mWriting = nullptr;  // the frame the upstream writer fills
    uint64_t mProduced = 0;
    uint64_t mTakenSeen = 0;  // the consumer's count when last looked at
    norvix::Vector<double> mCarriedTimes;  // what the upstream writer finds again in its next frame
    std::atomic<uint64_t> mRoomWanted{0};
    // Consumer side, changed by its thread only.
    alignas(64) DataFrame* mReading = nullptr;  // the frame the downstream modules read
    uint64_t mConsumed = 0;
    uint64_t mPublishedSeen = 0;
    std::atomic<uint64_t> mFrameWanted{0};

    alignas(64) std::atomic<uint64_t> mPublished{0};
    alignas(64) std::atomic<uint64_t> mTaken{0};
};

// A new junction; an allocation failure ends the run.
ThreadConnect* new_thread_connect(Globals* settings, int channel, int track);

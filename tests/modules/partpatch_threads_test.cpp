// Thread parts on real threads. These tests also run under ThreadSanitizer (scripts/tsan-check).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "graph_mocks.h"
#include "modules/partpatch.h"
#include "modules/patch.h"
#include "modules/threadconnect.h"
#include "part_workers.h"
#include "platform/interrupt.h"
#include "platform/thread.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

using krv_2_99_94::KRVError;
using krv_2_99_94::ParameterError;
using namespace graph_mocks;

namespace {

constexpr long kStressFrames = 100000;

// A sink that raises the interrupt counter once it has seen a number of frames (and, given a
// junction, once the producer sleeps there).
class InterruptingSink : public Sink {
public:
    InterruptingSink(Globals* settings, size_t after, ThreadConnect* junction = nullptr)
        : Sink(settings, 0), mAfter(after), mJunction(junction) {}
    int run(bool newInput) override {
        const int result = Sink::run(newInput);
        if (mSeen.size() == mAfter) {
            while (mJunction && !mJunction->producerAsleep()) std::this_thread::yield();
            krv::platform::set_interrupt_count(1);
        }
        return result;
    }
    size_t mAfter;
    ThreadConnect* mJunction;
};

class ThreadPartsTest : public ::testing::Test {
protected:
    void TearDown() override {
        krv::platform::set_interrupt_count(0);
        g.mThreadParts.clear();  // joins any thread a failed test left running
        for (Patch* p : g.mPatches) delete p;
    }

    // I source, J junction, M scripted module, O sink; the modules are kept in `modules`.
    Patch* chain(const std::string& letters, long count) {
        Patch* patch = nullptr;
        for (char letter : letters) {
            Module* m = nullptr;
            switch (letter) {
                case 'I': m = new Source(&g, 0, count); break;
                case 'J': m = new_thread_connect(&g, 0, 0); break;
                case 'M': m = new Scripted(&g, 0, {}); break;
                case 'O': m = new Sink(&g, 0); break;
            }
            modules.push_back(m);
            patch = patch ? pushModule(patch, m) : new_patch(m);
        }
        g.mPatches.push_back(patch);
        g.mNumChannels = 1;
        return patch;
    }

    void startWorkers() { krvtest::start_part_workers(g); }

    // A fresh graph for the next case of a table.
    void reset() {
        g.mStopRequested = false;
        g.mThreadParts.clear();
        for (Patch* p : g.mPatches) delete p;
        g.mPatches.clear();
        modules.clear();
    }

    ThreadConnect* junctionAt(size_t index) { return static_cast<ThreadConnect*>(modules.at(index)); }

    // Part 0's status; a run that has not ended after 20 s fails, and its junctions are released
    // so that it ends.
    int runWithinTime() {
        auto run = std::async(std::launch::async, [this] { return part(0).run(-1)->mStatus; });
        if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the run waits for ever";
            for (Module* m : modules)
                if (auto* junction = module_cast<ThreadConnect>(m)) junction->release();
        }
        return run.get();
    }

    // The sink saw frames first .. end - 1, each once and in order.
    static void expectFrames(const Sink* sink, long first, long end) {
        ASSERT_EQ(sink->mSeen.size(), static_cast<size_t>(end - first));
        for (long k = first; k < end; ++k) ASSERT_EQ(sink->mSeen[k - first], static_cast<float>(k)) << k;
    }

    void expectAllJoined() {
        for (auto& part : g.mThreadParts) EXPECT_FALSE(part->mThread.joinable()) << part->mIndex;
    }

    PartPatch& part(int d) { return *g.mThreadParts.at(d); }

    Globals g;
    std::vector<Module*> modules;
};

TEST_F(ThreadPartsTest, EveryFramePassesOnceAndInOrder) {
    chain("IJO", kStressFrames);
    P_handle::prepareThreads(&g);
    ASSERT_EQ(g.mThreadParts.size(), 2u);
    startWorkers();
    EXPECT_EQ(part(0).run(-1)->mStatus, PartPatch::kAllFinished);
    expectAllJoined();
    EXPECT_EQ(part(1).mStatus, PartPatch::kAllFinished);
    auto* sink = static_cast<Sink*>(modules[2]);
    ASSERT_EQ(sink->mSeen.size(), static_cast<size_t>(kStressFrames));
    for (long k = 0; k < kStressFrames; ++k) ASSERT_EQ(sink->mSeen[k], static_cast<float>(k)) << k;
    EXPECT_GE(sink->mEndsSeen, 1);
    EXPECT_FALSE(static_cast<ThreadConnect*>(modules[1])->isThreaded());
}

TEST_F(ThreadPartsTest, ThreePartsInARow) {
    chain("IJMJO", 5000);
    P_handle::prepareThreads(&g);
    ASSERT_EQ(g.mThreadParts.size(), 3u);
    startWorkers();
    EXPECT_EQ(part(0).run(-1)->mStatus, PartPatch::kAllFinished);
    expectAllJoined();
    auto* sink = static_cast<Sink*>(modules[4]);
    ASSERT_EQ(sink->mSeen.size(), 5000u);
    EXPECT_EQ(sink->mSeen.back(), 4999.0f);
}

TEST_F(ThreadPartsTest, EveryRingSizePassesEveryFrameInOrder) {
    for (int k : {1, 2, 7, ThreadConnect::kDefaultRingFrames}) {
        SCOPED_TRACE(k);
        reset();
        chain("IJMO", 20000);
        junctionAt(1)->setRingFrames(k);
        // The consumer side stalls now and then, so that the ring fills and the producer sleeps.
        static_cast<Scripted*>(modules[2])->mThrow = [](int call) {
            if (call % 997 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        };
        P_handle::prepareThreads(&g);
        startWorkers();
        EXPECT_EQ(part(0).run(-1)->mStatus, PartPatch::kAllFinished);
        expectAllJoined();
        expectFrames(static_cast<Sink*>(modules[3]), 0, 20000);
        EXPECT_EQ(junctionAt(1)->framesTaken(), 20001u);  // and the end-of-data frame
    }
}

// How far the producer gets ahead: frames read upstream, seen from downstream.
TEST_F(ThreadPartsTest, TheProducerIsAtMostKFramesAhead) {
    for (int k : {1, 4}) {
        SCOPED_TRACE(k);
        reset();
        chain("IMJMO", 2000);
        junctionAt(2)->setRingFrames(k);
        std::atomic<int> produced{0};
        int lead = 0;
        static_cast<Scripted*>(modules[1])->mThrow = [&produced](int) { ++produced; };
        static_cast<Scripted*>(modules[3])->mThrow = [&produced, &lead](int call) {
            // The consumer's call n reads frame n - 1; the producer may have handed over K more
            // and be at work on the next one.
            lead = std::max(lead, produced.load() - call);
            if (call % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        };
        P_handle::prepareThreads(&g);
        startWorkers();
        EXPECT_EQ(part(0).run(-1)->mStatus, PartPatch::kAllFinished);
        expectAllJoined();
        expectFrames(static_cast<Sink*>(modules[4]), 0, 2000);
        EXPECT_LE(lead, k + 1);
        // The stalls let it fill the ring (it sleeps there until the ring is half empty).
        EXPECT_GE(lead, k - 1);
    }
}

TEST_F(ThreadPartsTest, AnEndWithAPartlyFilledRingDeliversEveryFrame) {
    // The producer ends while the consumer, stalled, has taken none of the frames yet.
    chain("IJMO", 5);
    junctionAt(1)->setRingFrames(16);
    auto* junction = junctionAt(1);
    static_cast<Scripted*>(modules[2])->mThrow = [junction](int call) {
        if (call == 1)
            while (junction->framesHandedOver() < 6) std::this_thread::yield();
    };
    P_handle::prepareThreads(&g);
    startWorkers();
    EXPECT_EQ(part(0).run(-1)->mStatus, PartPatch::kAllFinished);
    expectAllJoined();
    expectFrames(static_cast<Sink*>(modules[3]), 0, 5);
    EXPECT_GE(static_cast<Sink*>(modules[3])->mEndsSeen, 1);
}

TEST_F(ThreadPartsTest, ABlockedSideReturnsOnRelease) {
    // The producer on a full ring, the consumer on an empty one; released once asleep.
    for (int k : {1, 3}) {
        for (bool producer : {true, false}) {
            SCOPED_TRACE(std::string(producer ? "producer" : "consumer") + ", K " + std::to_string(k));
            reset();
            chain("IJO", -1);
            auto* junction = junctionAt(1);
            junction->setRingFrames(k);
            junction->initSync();
            auto* source = static_cast<Source*>(modules[0]);
            // Fill the ring up to its last frame without anyone taking them.
            for (int frame = 0; producer && frame + 1 < k; ++frame) {
                source->run(true);
                ASSERT_EQ(junction->run(true), kRunFrame);
            }
            int result = 99;
            std::thread side([&] {
                if (producer) source->run(true);
                result = junction->run(producer);
            });
            auto asleep = [&] { return producer ? junction->producerAsleep() : junction->consumerAsleep(); };
            auto sleeps = [&] { return producer ? junction->producerSleeps() : junction->consumerSleeps(); };
            // The side marks itself asleep before its last look at the ring; it has gone to sleep
            // once it has counted the sleep.
            while (!asleep() || sleeps() == 0) std::this_thread::yield();
            junction->release();
            side.join();
            EXPECT_EQ(result, kRunFrame);
            EXPECT_FALSE(junction->isThreaded());
            EXPECT_FALSE(asleep());
            EXPECT_EQ(sleeps(), 1u);
        }
    }
}

TEST_F(ThreadPartsTest, FramesPassInOrderWhenEitherSideFallsAsleep) {
    // A module that stalls now and then makes the other side sleep on a full or an empty ring
    // and be woken by the hand-over.
    struct Case {
        const char* letters;
        int stallEvery;
        int ring;
    };
    const long frames = 3000;
    for (const Case& c : {Case{"IMJO", 97, 1}, Case{"IJMO", 89, 1}, Case{"IMJO", 1, 1}, Case{"IMJO", 97, 8},
                          Case{"IJMO", 89, 8}, Case{"IMJO", 1, 8}}) {
        SCOPED_TRACE(std::string(c.letters) + " every " + std::to_string(c.stallEvery) + ", K " +
                     std::to_string(c.ring));
        reset();
        chain(c.letters, c.stallEvery == 1 ? 20 : frames);
        const int every = c.stallEvery;
        static_cast<Scripted*>(c.letters[1] == 'M' ? modules[1] : modules[2])->mThrow = [every](int call) {
            if (call % every == 0) std::this_thread::sleep_for(std::chrono::microseconds(400));
        };
        junctionAt(c.letters[1] == 'M' ? 2 : 1)->setRingFrames(c.ring);
        P_handle::prepareThreads(&g);
        startWorkers();
        EXPECT_EQ(part(0).run(-1)->mStatus, PartPatch::kAllFinished);
        expectAllJoined();
        expectFrames(static_cast<Sink*>(modules[3]), 0, c.stallEvery == 1 ? 20 : frames);
    }
}

TEST_F(ThreadPartsTest, ChannelsOutOfStepByLessThanTheRingDoNotStall) {
    // Channel 0 holds its first frames back (a look-ahead), so channel 1's ring fills while the
    // consumer waits for channel 0's first frame, asleep until channel 0's ring would be half
    // full. The producer, going to sleep on channel 1's full ring, wakes it.
    for (int k : {4, 16}) {
        SCOPED_TRACE(k);
        reset();
        const int held = k - 1;
        Patch* first = chain("IMJO", 500);
        Patch* second = chain("IJO", 500);
        g.mNumChannels = 2;
        std::vector<int> script(held, kRunNeedInput);
        static_cast<Scripted*>(first->at(1))->mScript = script;
        static_cast<ThreadConnect*>(first->at(2))->setRingFrames(k);
        static_cast<ThreadConnect*>(second->at(1))->setRingFrames(k);
        P_handle::prepareThreads(&g);
        startWorkers();
        EXPECT_EQ(runWithinTime(), PartPatch::kAllFinished);
        expectAllJoined();
        expectFrames(static_cast<Sink*>(first->at(3)), held, 500);
        expectFrames(static_cast<Sink*>(second->at(2)), 0, 500);
    }
}

TEST_F(ThreadPartsTest, AJunctionWithNothingAfterItEndsTheRun) {
    // (A data output without a writer leaves a chain ending in a junction.)
    chain("IJ", 50);
    P_handle::prepareThreads(&g);
    ASSERT_EQ(g.mThreadParts.size(), 2u);
    EXPECT_FALSE(junctionAt(1)->isThreaded());
    startWorkers();
    EXPECT_EQ(runWithinTime(), PartPatch::kAllFinished);
    expectAllJoined();
    EXPECT_EQ(static_cast<Source*>(modules[0])->mNext, 50);
}

struct ErrorCase {
    const char* name;
    std::function<void()> raise;
    const char* what;
    int category;
};

TEST_F(ThreadPartsTest, AnErrorInTheLastPartReachesPartZero) {
    const ErrorCase cases[] = {
        {"parameter error", [] { throw ParameterError("ctx::", "T", -1); }, "Korvane::Parameter Error::ctx::T", 19},
        {"standard exception", [] { throw std::runtime_error("boom"); }, "boom", 48},
        {"anything else", [] { throw 42; }, "PartPatch::run\n Unknown exception caught\n", 48},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        g.mStopRequested = false;
        g.mThreadParts.clear();
        for (Patch* p : g.mPatches) delete p;
        g.mPatches.clear();
        modules.clear();
        chain("IJMJM", -1);
        static_cast<Scripted*>(modules[4])->mThrow = [&c](int) { c.raise(); };
        P_handle::prepareThreads(&g);
        startWorkers();
        try {
            part(0).run(-1);
            ADD_FAILURE() << "no exception";
        } catch (const KRVError& e) {
            EXPECT_STREQ(e.what(), c.what);
            EXPECT_EQ(e.category(), c.category);
            EXPECT_EQ(e.exitValue(), -1);
        }
        expectAllJoined();
        EXPECT_TRUE(g.mStopRequested);
    }
}

TEST_F(ThreadPartsTest, PartZeroKeepsItsOwnError) {
    chain("IMJMJM", -1);
    static_cast<Scripted*>(modules[1])->mThrow = [](int) { throw std::runtime_error("part 0"); };
    static_cast<Scripted*>(modules[5])->mThrow = [](int) { throw std::runtime_error("part 2"); };
    P_handle::prepareThreads(&g);
    startWorkers();
    try {
        part(0).run(-1);
        ADD_FAILURE() << "no exception";
    } catch (const KRVError& e) {
        EXPECT_STREQ(e.what(), "part 0");
    }
    expectAllJoined();
}

TEST_F(ThreadPartsTest, AFailureOnEitherSideWakesAndStopsTheOther) {
    // Downstream: early; once both sides run freely; once the producer sleeps on a full ring.
    // Upstream: once the consumer sleeps on an empty ring.
    struct Case {
        const char* letters;
        int failingCall;
        bool otherAsleep;
    };
    for (const Case& c : {Case{"IJMO", 3, false}, Case{"IJMO", 20000, false}, Case{"IJMO", 500, true},
                          Case{"IMJO", 500, true}}) {
        const bool downstream = c.letters[1] == 'J';
        SCOPED_TRACE(std::string(c.letters) + " " + std::to_string(c.failingCall) + (c.otherAsleep ? ", other asleep" : ""));
        reset();
        chain(c.letters, -1);
        auto* junction = junctionAt(downstream ? 1 : 2);
        static_cast<Scripted*>(modules[downstream ? 2 : 1])->mThrow = [c, downstream, junction](int call) {
            if (call != c.failingCall) return;
            auto otherAsleep = [&] { return downstream ? junction->producerAsleep() : junction->consumerAsleep(); };
            while (c.otherAsleep && !otherAsleep()) std::this_thread::yield();
            throw std::runtime_error(downstream ? "downstream" : "upstream");
        };
        P_handle::prepareThreads(&g);
        startWorkers();
        try {
            part(0).run(-1);
            ADD_FAILURE() << "no exception";
        } catch (const KRVError& e) {
            EXPECT_STREQ(e.what(), downstream ? "downstream" : "upstream");
        }
        expectAllJoined();
        EXPECT_FALSE(junction->isThreaded());
        EXPECT_FALSE(junction->producerAsleep());
        EXPECT_FALSE(junction->consumerAsleep());
    }
}

TEST_F(ThreadPartsTest, AnInterruptEndsEveryPart) {
    // At once, and while part 0 sleeps on a full ring.
    for (bool producerAsleep : {false, true}) {
        SCOPED_TRACE(producerAsleep ? "part 0 asleep" : "running");
        reset();
        krv::platform::set_interrupt_count(0);
        chain("IJ", -1);
        auto* junction = junctionAt(1);
        auto* sink = new InterruptingSink(&g, 100, producerAsleep ? junction : nullptr);
        modules.push_back(sink);
        pushModule(g.mPatches[0], sink);
        P_handle::prepareThreads(&g);
        startWorkers();
        PartPatch* result = nullptr;
        EXPECT_NO_THROW(result = part(0).run(-1));
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->mStatus, PartPatch::kStopped);
        expectAllJoined();
        EXPECT_EQ(junction->mOutFrame->mHeader.mEndOfData, 1);
        EXPECT_FALSE(junction->isThreaded());
        EXPECT_NE(part(1).mStatus, PartPatch::kOther);
        EXPECT_GE(sink->mSeen.size(), 100u);
        EXPECT_EQ(part(0).mError, nullptr);
    }
}

}  // namespace

// Thread parts on real threads. These tests also run under ThreadSanitizer (scripts/tsan-check).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

// A sink that raises the interrupt counter once it has seen a number of frames.
class InterruptingSink : public Sink {
public:
    InterruptingSink(Globals* settings, size_t after) : Sink(settings, 0), mAfter(after) {}
    int run(bool newInput) override {
        const int result = Sink::run(newInput);
        if (mSeen.size() == mAfter) krv::platform::set_interrupt_count(1);
        return result;
    }
    size_t mAfter;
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

TEST_F(ThreadPartsTest, ABlockedSideReturnsOnRelease) {
    // Released while it still polls, and once it has gone to sleep.
    for (bool producer : {true, false}) {
        for (bool asleep : {false, true}) {
            SCOPED_TRACE(std::string(producer ? "producer" : "consumer") + (asleep ? ", asleep" : ", polling"));
            chain("IJO", 1);
            auto* junction = static_cast<ThreadConnect*>(modules[modules.size() - 2]);
            junction->initSync();
            int result = 99;
            std::thread side([&] { result = junction->run(producer); });
            auto arrived = [&] { return producer ? junction->producerArrivals() : junction->consumerArrivals(); };
            while (arrived() != 1) std::this_thread::yield();
            while (asleep && junction->sleepers() != 1) std::this_thread::yield();
            junction->release();
            side.join();
            EXPECT_EQ(result, kRunFrame);
            EXPECT_FALSE(junction->isThreaded());
            EXPECT_EQ(junction->sleepers(), 0);
        }
    }
}

TEST_F(ThreadPartsTest, FramesPassInOrderWhenEitherSideFallsAsleep) {
    // A module that stalls now and then, longer than the junction polls, makes the other side
    // sleep there and be woken by the hand-over.
    struct Case {
        const char* letters;
        int stallEvery;
    };
    const long frames = 3000;
    for (const Case& c : {Case{"IMJO", 97}, Case{"IJMO", 89}, Case{"IMJO", 1}}) {
        SCOPED_TRACE(std::string(c.letters) + " every " + std::to_string(c.stallEvery));
        g.mThreadParts.clear();
        for (Patch* p : g.mPatches) delete p;
        g.mPatches.clear();
        modules.clear();
        chain(c.letters, c.stallEvery == 1 ? 20 : frames);
        const int every = c.stallEvery;
        static_cast<Scripted*>(c.letters[1] == 'M' ? modules[1] : modules[2])->mThrow = [every](int call) {
            if (call % every == 0) std::this_thread::sleep_for(ThreadConnect::kSpinTime * 4);
        };
        P_handle::prepareThreads(&g);
        startWorkers();
        EXPECT_EQ(part(0).run(-1)->mStatus, PartPatch::kAllFinished);
        expectAllJoined();
        auto* sink = static_cast<Sink*>(modules[3]);
        const long expected = c.stallEvery == 1 ? 20 : frames;
        ASSERT_EQ(sink->mSeen.size(), static_cast<size_t>(expected));
        for (long k = 0; k < expected; ++k) ASSERT_EQ(sink->mSeen[k], static_cast<float>(k)) << k;
    }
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

TEST_F(ThreadPartsTest, AFailureAfterTheJunctionWakesTheWaitingSide) {
    // Early; once both sides have settled into quick hand-overs, with part 0 polling in the
    // junction; and once part 0 has gone to sleep there.
    struct Case {
        int failingCall;
        bool afterPartZeroSleeps;
    };
    for (const Case& c : {Case{3, false}, Case{20000, false}, Case{500, true}}) {
        SCOPED_TRACE(std::to_string(c.failingCall) + (c.afterPartZeroSleeps ? ", part 0 asleep" : ""));
        g.mStopRequested = false;
        g.mThreadParts.clear();
        for (Patch* p : g.mPatches) delete p;
        g.mPatches.clear();
        modules.clear();
        chain("IJMO", -1);
        auto* junction = static_cast<ThreadConnect*>(modules[1]);
        static_cast<Scripted*>(modules[2])->mThrow = [c, junction](int call) {
            if (call != c.failingCall) return;
            while (c.afterPartZeroSleeps && junction->sleepers() != 1) std::this_thread::yield();
            throw std::runtime_error("downstream");
        };
        P_handle::prepareThreads(&g);
        startWorkers();
        EXPECT_THROW(part(0).run(-1), KRVError);
        expectAllJoined();
        EXPECT_FALSE(junction->isThreaded());
        EXPECT_EQ(junction->sleepers(), 0);
    }
}

TEST_F(ThreadPartsTest, AnInterruptEndsEveryPart) {
    chain("IJ", -1);
    auto* sink = new InterruptingSink(&g, 100);
    modules.push_back(sink);
    pushModule(g.mPatches[0], sink);
    P_handle::prepareThreads(&g);
    startWorkers();
    PartPatch* result = nullptr;
    EXPECT_NO_THROW(result = part(0).run(-1));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->mStatus, PartPatch::kStopped);
    expectAllJoined();
    auto* junction = static_cast<ThreadConnect*>(modules[1]);
    EXPECT_EQ(junction->mOutFrame->mHeader.mEndOfData, 1);
    EXPECT_FALSE(junction->isThreaded());
    EXPECT_NE(part(1).mStatus, PartPatch::kOther);
    EXPECT_GE(sink->mSeen.size(), 100u);
    EXPECT_EQ(part(0).mError, nullptr);
}

}  // namespace

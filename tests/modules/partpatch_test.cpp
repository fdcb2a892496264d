/*
 * Checks how chains are cut into thread parts and how one part schedules its modules, all on the
 * calling thread with no workers started. Each test builds chains of mock modules in `g`, has
 * prepareThreads fill g.mThreadParts, then calls run() on a part with a cycle count, or -1 for no
 * limit. The results scripted for the M modules steer the scheduler, and the mocks' records of
 * calls, inputs and frames show the path it took. Chains must be complete before prepareThreads,
 * and parts exist only after it.
 */
#include "modules/partpatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graph_mocks.h"
#include "modules/patch.h"
#include "modules/threadconnect.h"
#include "platform/interrupt.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

using krv_2_99_94::InternalError;
using namespace graph_mocks;

namespace {

// Builds chains from letters: I source, J junction, M scripted module, O sink.
class SchedulerTest : public ::testing::Test {
protected:
    // Loaded once for the suite; the tests on refused settings and on the run trace compare
    // against texts looked up here.
    static void SetUpTestSuite() { lang_loadmessages(KRV_BINARY_DIR "/bin/", "english"); }
    void TearDown() override {
        // The interrupt counter outlives the fixture, so a test that raised it would otherwise
        // stop the next one.
        krv::platform::set_interrupt_count(0);
        for (Patch* p : g.mPatches) delete p;
        // `g` is destroyed after TearDown, so it must not keep pointers to the deleted chains.
        g.mPatches.clear();
    }

    // Each call adds one channel, numbered by the chains already there, so the order of calls
    // decides the channel. `count` goes to the source.
    Patch* chain(const std::string& letters, long count = 1, std::vector<std::vector<int>> scripts = {}) {
        const int channel = static_cast<int>(g.mPatches.size());
        Patch* patch = nullptr;
        size_t script = 0;
        for (char letter : letters) {
            Module* m = nullptr;
            switch (letter) {
                case 'I': m = new Source(&g, channel, count); break;
                case 'J': m = new_thread_connect(&g, channel, 0); break;
                // Scripts are handed out in order, one to each M; an M without one gets an empty
                // script.
                case 'M': m = new Scripted(&g, channel, script < scripts.size() ? scripts[script++] : std::vector<int>{}); break;
                case 'O': m = new Sink(&g, channel); break;
            }
            patch = patch ? pushModule(patch, m) : new_patch(m);
        }
        g.mPatches.push_back(patch);
        // prepareThreads goes by this number, so it is kept equal to the number of chains.
        g.mNumChannels = static_cast<int>(g.mPatches.size());
        return patch;
    }
    template <class T>
    T* at(int channel, int index) {
        // The cast is unchecked: T has to match the letter at that position.
        return static_cast<T*>(g.mPatches[channel]->at(index));
    }
    PartPatch& part(int d) { return *g.mThreadParts.at(d); }

    Globals g;
};

// ---- Preparing the parts

TEST_F(SchedulerTest, AChainWithoutJunctionsIsOnePart) {
    Patch* p = chain("IMO");
    ASSERT_TRUE(P_handle::prepareThreads(&g));
    ASSERT_EQ(g.mThreadParts.size(), 1u);
    EXPECT_EQ(part(0).mIndex, 0);
    EXPECT_TRUE(part(0).mStopAllowed);
    EXPECT_FALSE(part(0).mStarted);
    EXPECT_EQ(part(0).mStart, (std::vector<ChainPosition>{{p, 0}}));
    // Ends are exclusive: three modules at positions 0 to 2 give the end 3.
    EXPECT_EQ(part(0).mEnd, (std::vector<ChainPosition>{{p, 3}}));
    EXPECT_EQ(part(0).mChannels.size(), 1u);
    EXPECT_EQ(part(0).mChannels[0].mStack.capacity(), 20u);
}

TEST_F(SchedulerTest, JunctionsCutTheChainIntoParts) {
    Patch* p = chain("IJMJO");
    ASSERT_TRUE(P_handle::prepareThreads(&g));
    ASSERT_EQ(g.mThreadParts.size(), 3u);
    const int starts[] = {0, 1, 3}, ends[] = {2, 4, 5};
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(part(d).mStart[0], (ChainPosition{p, starts[d]})) << d;
        EXPECT_EQ(part(d).mEnd[0], (ChainPosition{p, ends[d]})) << d;
        // Only part 0 may stop the run.
        EXPECT_EQ(part(d).mStopAllowed, d == 0) << d;
    }
    EXPECT_TRUE(at<ThreadConnect>(0, 1)->isThreaded());
    EXPECT_TRUE(at<ThreadConnect>(0, 3)->isThreaded());
    EXPECT_EQ(part(0).mJunction, at<ThreadConnect>(0, 1));
    EXPECT_EQ(part(1).mJunction, at<ThreadConnect>(0, 3));
    EXPECT_EQ(part(2).mJunction, nullptr);
}

TEST_F(SchedulerTest, AChannelWithFewerJunctionsGetsEmptyRanges) {
    chain("IJMO");
    Patch* second = chain("IMO");
    ASSERT_TRUE(P_handle::prepareThreads(&g));
    ASSERT_EQ(g.mThreadParts.size(), 2u);
    EXPECT_EQ(part(0).mEnd[1], (ChainPosition{second, 3}));
    // Without a junction the second chain runs wholly in part 0. Part 1 still has an entry for the
    // channel, with start and end both at 3, so channel numbers index every part alike.
    EXPECT_EQ(part(1).mStart[1], (ChainPosition{second, 3}));
    EXPECT_EQ(part(1).mEnd[1], (ChainPosition{second, 3}));
}

TEST_F(SchedulerTest, PreparationRefusesUnrunnableSettings) {
    try {
        // No chain has been built yet, so the number of channels is still 0.
        P_handle::prepareThreads(&g);
        FAIL() << "no exception";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "Korvane::InternalError::<<P_handle::prepareThreads>>\nnumber of channels equal 0");
        EXPECT_EQ(e.exitValue(), -1);
    }
    const std::string notRunnable =
        std::string("Korvane::InternalError::<<P_handle::prepareThreads>>\n") + lang_getmessage("patch:notrunnable");
    Patch* p = chain("IMO");
    g.mNumChannels = 2;  // the second channel has no patch
    try {
        P_handle::prepareThreads(&g);
        FAIL() << "no exception";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.what(), notRunnable);
        EXPECT_EQ(e.exitValue(), -1);
    }
    g.mNumChannels = 1;
    // Every channel has its patch again, so this field alone causes the refusal.
    p->mConnecting = 0;
    try {
        P_handle::prepareThreads(&g);
        FAIL() << "no exception";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.what(), notRunnable);
    }
}

// ---- One part: I -> M -> O

TEST_F(SchedulerTest, AModuleHoldingFramesBringsTheSchedulerBack) {
    // Result 2 passes a frame on and asks to be called again without new input. One block
    // therefore gives three calls with result 2 and one with 0, so the sink sees frame 0 four
    // times; the fifth call carries the end of data.
    chain("IMO", 1, {{2, 2, 2, 0}});
    P_handle::prepareThreads(&g);
    EXPECT_EQ(part(0).run(-1)->mStatus, PartPatch::kAllFinished);
    auto* source = at<Source>(0, 0);
    auto* module = at<Scripted>(0, 1);
    auto* sink = at<Sink>(0, 2);
    EXPECT_EQ(sink->mSeen, (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(sink->mEndsSeen, 1);
    EXPECT_EQ(source->mCalls, 2);  // one block, then the end of data
    EXPECT_EQ(module->mNewInputs, (std::vector<bool>{true, false, false, false, true}));
}

TEST_F(SchedulerTest, ResultFourSkipsTheRestAndResumesWithoutNewInput) {
    // Result 4 holds the sink back and leaves the module pending. The second run(1) goes straight
    // to the module with newInput false, so the source is still at one call.
    chain("IMO", 1, {{4, 0}});
    P_handle::prepareThreads(&g);
    PartPatch& p = part(0);
    EXPECT_EQ(p.run(1)->mStatus, PartPatch::kPending);
    auto* module = at<Scripted>(0, 1);
    auto* sink = at<Sink>(0, 2);
    EXPECT_EQ(sink->calls(), 0);
    // The cycle limit was reached with nothing pending, which is neither kPending nor
    // kAllFinished.
    EXPECT_EQ(p.run(1)->mStatus, PartPatch::kOther);
    EXPECT_EQ(module->mNewInputs, (std::vector<bool>{true, false}));
    EXPECT_EQ(sink->mSeen, std::vector<float>{0});
    EXPECT_EQ(at<Source>(0, 0)->mCalls, 1);
}

TEST_F(SchedulerTest, ResultOneRestartsAtTheInput) {
    // Result 1 drops frame 0 and goes back for more input, so only frame 1 reaches the sink. The
    // source is called three times: two blocks and the end.
    chain("IMO", 2, {{1}});
    P_handle::prepareThreads(&g);
    EXPECT_EQ(part(0).run(-1)->mStatus, PartPatch::kAllFinished);
    EXPECT_EQ(at<Sink>(0, 2)->mSeen, std::vector<float>{1});
    EXPECT_EQ(at<Source>(0, 0)->mCalls, 3);
}

TEST_F(SchedulerTest, ResultTwoOfTheSecondInputIsNotPushed) {
    chain("IMO", 2);
    auto* module = at<Scripted>(0, 1);
    module->mScript = {2};
    // With this set, result 2 still passes the frame on but does not bring the scheduler back, so
    // each call of the module has new input.
    module->mTrack = 1;
    P_handle::prepareThreads(&g);
    EXPECT_EQ(part(0).run(-1)->mStatus, PartPatch::kAllFinished);
    EXPECT_EQ(at<Sink>(0, 2)->mSeen, (std::vector<float>{0, 1}));
    for (bool newInput : module->mNewInputs) EXPECT_TRUE(newInput);
}

TEST_F(SchedulerTest, DeeperChannelsAreServedFirst) {
    chain("IMO", 3, {{2, 2, 0}});
    chain("IMO", 3, {{0}});
    P_handle::prepareThreads(&g);
    PartPatch& p = part(0);
    auto* deep = at<Scripted>(0, 1);
    auto* other = at<Scripted>(1, 1);
    // In the first cycle both channels step. Channel 0 then has work pending for two cycles, and
    // channel 1 waits at one call until that is used up; in the fourth cycle both take new input
    // again.
    const int expectedOther[] = {1, 1, 1, 2};
    const int expectedDeep[] = {1, 2, 3, 4};
    for (int cycle = 0; cycle < 4; ++cycle) {
        p.run(1);
        EXPECT_EQ(other->calls(), expectedOther[cycle]) << cycle;
        EXPECT_EQ(deep->calls(), expectedDeep[cycle]) << cycle;
    }
    // Continues from where the four single cycles stopped; the sinks hold the frames of both
    // stretches.
    EXPECT_EQ(p.run(-1)->mStatus, PartPatch::kAllFinished);
    EXPECT_EQ(at<Sink>(1, 2)->mSeen, (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(at<Sink>(0, 2)->mSeen, (std::vector<float>{0, 0, 0, 1, 2}));
}

TEST_F(SchedulerTest, RunningOutOfCyclesWithPendingWorkSkipsTheEnd) {
    chain("IMJO", 1, {{4}});
    P_handle::prepareThreads(&g);
    auto* junction = at<ThreadConnect>(0, 2);
    ASSERT_TRUE(junction->isThreaded());
    EXPECT_EQ(part(0).run(1)->mStatus, PartPatch::kPending);
    // Without the end sequence the junction stays in two-thread mode.
    EXPECT_TRUE(junction->isThreaded());
    // The end sequence did not run, so the junction is taken out of two-thread mode by hand before
    // TearDown deletes it.
    junction->release();
}

TEST_F(SchedulerTest, EveryChannelAtItsEnd) {
    chain("IMO", 2);
    chain("IO", 0);
    P_handle::prepareThreads(&g);
    EXPECT_EQ(part(0).run(-1)->mStatus, PartPatch::kAllFinished);
    EXPECT_EQ(at<Sink>(0, 2)->mSeen, (std::vector<float>{0, 1}));
    // A finished channel is stepped again in every cycle until all channels have finished.
    EXPECT_EQ(at<Sink>(1, 1)->mEndsSeen, 3);
    EXPECT_EQ(part(0).mError, nullptr);
}

TEST_F(SchedulerTest, AnInterruptStopsPartZero) {
    chain("IMO", -1);
    P_handle::prepareThreads(&g);
    // Raised before the run: the counter is looked at before the first module is stepped, so the
    // source is never called.
    krv::platform::set_interrupt_count(1);
    EXPECT_EQ(part(0).run(-1)->mStatus, PartPatch::kStopped);
    EXPECT_EQ(at<Source>(0, 0)->mCalls, 0);
}

TEST_F(SchedulerTest, AnErrorInPartZeroIsThrownAsTheRootClass) {
    chain("IMO", -1);
    at<Scripted>(0, 1)->mThrow = [](int call) {
        if (call == 3) throw InternalError("ctx::", "T", -7);
    };
    P_handle::prepareThreads(&g);
    try {
        part(0).run(-1);
        FAIL() << "no exception";
    } catch (const InternalError&) {
        // This handler has to stand before the one for the root class, which would also accept an
        // InternalError and hide the difference.
        FAIL() << "the subclass crossed";
    } catch (const krv_2_99_94::KRVError& e) {
        EXPECT_STREQ(e.what(), "Korvane::InternalError::ctx::T");
        // The type is reduced to the root class, but text, category and exit value come through
        // unchanged.
        EXPECT_EQ(e.category(), 33);
        EXPECT_EQ(e.exitValue(), -7);
    }
    EXPECT_TRUE(g.mStopRequested);
    ASSERT_NE(part(0).mError, nullptr);
}

TEST_F(SchedulerTest, RunTraceNamesEachModule) {
    Patch* p = chain("IO", 0);
    p->mTrace = 1;
    P_handle::prepareThreads(&g);
    // Built from the loaded message, so the test depends on the module names and their order, not
    // on the wording.
    std::string expected, line;
    format_string(line, lang_getmessage("patch:runtrace"), "test source");
    expected = line;
    format_string(line, lang_getmessage("patch:runtrace"), "test sink");
    expected += line;
    // Capturing starts after the preparation, so only what the single cycle prints is compared.
    testing::internal::CaptureStderr();
    part(0).run(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

}  // namespace

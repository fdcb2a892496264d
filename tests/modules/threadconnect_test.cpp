/*
 * Drives the thread junction by hand, on a single thread, in both of its modes. A small chain of
 * mock modules lets a source write numbered frames, the junction pass them on and a sink record
 * what arrives. In the direct mode one run(true) exchanges the input and output frames; after
 * setRingFrames and initSync, run(true) is the producer's side and run(false) the consumer's. The
 * tests follow the frame pointers, since a hand-over must also redirect the neighbouring modules,
 * their in-place followers and the reader and writer entries of the frames. Because nothing runs
 * in parallel, each test must keep the ring from getting so full or so empty that a side would
 * wait.
 */
#include "modules/threadconnect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "graph_mocks.h"
#include "modules/connexion.h"
#include "modules/patch.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

using krv_2_99_94::InternalError;
using namespace graph_mocks;

namespace {

// A module that writes the frame it reads.
class InPlace : public Module {
public:
    InPlace() : Module(nullptr, 0, 0, 512) {
        mKind = kKindProcessing;
        mDescription = "in-place module";
    }
    DataFrame* connect(DataFrame* left) override {
        // Input and output are one frame here, so a junction that swaps frames has to move both
        // pointers of this module together.
        mOutFrame = left;
        return Module::connect(left);
    }
    int run(bool) override {
        // Element 0 carries the number of the frame, which the tests check at the sink, so the
        // mark goes into element 1.
        mInFrame->mData[1] = 1.0f;
        return mInFrame->mHeader.mEndOfData ? kRunEnd : kRunFrame;
    }
};

// source -> [upstream] -> J -> [downstream] -> sink, in one patch.
struct Chain {
    // Modules are pushed from left to right, each one after those it reads from. A count of -1 is
    // used by the tests that must not meet the end of the data.
    explicit Chain(long count, Module* upstream = nullptr, Module* downstream = nullptr) {
        patch = new_patch(source = new Source(nullptr, 0, count));
        if (upstream) pushModule(patch, upstream);
        pushModule(patch, junction = new_thread_connect(nullptr, 0, 0));
        if (downstream) pushModule(patch, downstream);
        pushModule(patch, sink = new Sink(nullptr, 0));
    }
    // Chain deletes only the patch; the pointers below are for access and are not deleted by it.
    ~Chain() { delete patch; }
    Patch* patch;
    Source* source;
    ThreadConnect* junction;
    Sink* sink;
};

TEST(ThreadConnectTest, NewJunction) {
    std::unique_ptr<ThreadConnect> j(new_thread_connect(nullptr, 1, 0));
    EXPECT_EQ(j->mType, 2048u);
    EXPECT_EQ(j->mKind, kKindProcessing);
    EXPECT_STREQ(j->mDescription, "thread connector module");
    EXPECT_EQ(j->mChannel, 1);
    EXPECT_FALSE(j->isThreaded());
}

TEST(ThreadConnectTest, ConnectClonesTheLeftFrame) {
    Chain chain(1);
    DataFrame* out = chain.junction->mOutFrame;
    ASSERT_NE(out, nullptr);
    // A separate frame of the same tag and size: the exchange needs two frames that can stand in
    // for each other.
    EXPECT_NE(out, chain.source->mOutFrame);
    EXPECT_EQ(out->mTag, chain.source->mOutFrame->mTag);
    EXPECT_EQ(out->mLimit, kFrameSize);
    EXPECT_EQ(out->mWriter, chain.junction);
    EXPECT_EQ(out->mReaders, std::vector<Module*>{chain.sink});
    EXPECT_EQ(chain.source->mOutFrame->mReaders, std::vector<Module*>{chain.junction});
    EXPECT_EQ(chain.junction->mInFrame, chain.source->mOutFrame);
}

TEST(ThreadConnectTest, SingleThreadHandOverExchangesTheFrames) {
    Chain chain(3);
    Source& source = *chain.source;
    ThreadConnect& j = *chain.junction;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(source.run(true), kRunFrame);
        // Both pointers are noted before the junction runs, because the run swaps them and the
        // checks compare against the old places.
        DataFrame* written = source.mOutFrame;
        DataFrame* released = j.mOutFrame;
        ASSERT_EQ(j.run(true), kRunFrame);
        EXPECT_EQ(j.mOutFrame, written);
        EXPECT_EQ(j.mInFrame, released);
        EXPECT_EQ(chain.sink->mInFrame, written);
        EXPECT_EQ(source.mOutFrame, released);
        EXPECT_EQ(written->mReaders, std::vector<Module*>{chain.sink});
        EXPECT_EQ(written->mWriter, &j);
        EXPECT_EQ(released->mReaders, std::vector<Module*>{&j});
        EXPECT_EQ(released->mWriter, &source);
        // The upstream writer finds the interval and running time of its last frame again.
        ASSERT_EQ(released->mHeader.origTimes.size(), 2);
        EXPECT_EQ(released->mHeader.origTimes[0], k);
        EXPECT_EQ(released->mHeader.inSegEndTime, k + 0.5);
        EXPECT_EQ(chain.sink->run(true), kRunFrame);
    }
    EXPECT_EQ(chain.sink->mSeen, (std::vector<float>{0, 1, 2}));
    // The fourth run finds no data left, yet the junction still runs once, so that the end mark
    // reaches the sink.
    EXPECT_EQ(source.run(true), kRunEnd);
    EXPECT_EQ(j.run(true), kRunEnd);
    EXPECT_EQ(chain.sink->run(true), kRunEnd);
    // The frame given back to the source carries the end mark too, so now both frames have it.
    EXPECT_EQ(j.mInFrame->mHeader.mEndOfData, 1);
    // Both frames at their end: nothing moves any more.
    DataFrame* out = j.mOutFrame;
    EXPECT_EQ(j.run(true), kRunEnd);
    EXPECT_EQ(j.mOutFrame, out);
}

TEST(ThreadConnectTest, WithoutNewInputItOnlyReportsTheEndState) {
    Chain chain(1);
    ThreadConnect& j = *chain.junction;
    chain.source->run(true);
    DataFrame* out = j.mOutFrame;
    // The source has written a frame, but without new input the junction must leave it where it
    // is.
    EXPECT_EQ(j.run(false), kRunFrame);
    EXPECT_EQ(j.mOutFrame, out);
    // Marking the output frame by hand shows that the result is read from that frame, not from the
    // waiting input.
    out->mHeader.mEndOfData = 1;
    EXPECT_EQ(j.run(false), kRunEnd);
    EXPECT_EQ(j.mOutFrame, out);
}

TEST(ThreadConnectTest, InPlaceModulesFollowTheFrames) {
    auto* up = new InPlace();
    auto* down = new InPlace();
    Chain chain(2, up, down);
    ThreadConnect& j = *chain.junction;
    chain.source->run(true);
    up->run(true);
    DataFrame* written = chain.source->mOutFrame;
    ASSERT_EQ(up->mOutFrame, written);
    j.run(true);
    // Both pointers of the in-place module move, and the sink behind it, which reads the same
    // frame, has to follow as well.
    EXPECT_EQ(down->mInFrame, written);
    EXPECT_EQ(down->mOutFrame, written);
    EXPECT_EQ(chain.sink->mInFrame, written);
    DataFrame* next = chain.source->mOutFrame;
    EXPECT_NE(next, written);
    // Upstream it is the released frame that the source and its in-place follower write next.
    EXPECT_EQ(up->mInFrame, next);
    EXPECT_EQ(up->mOutFrame, next);
    EXPECT_EQ(j.mInFrame, next);
}

// Two-thread mode stepped on one thread, never so far that a side would have to wait: the
// producer goes on while fewer than K frames wait (at K it waits for the consumer).
TEST(ThreadConnectTest, TheRingHandsFramesOnInOrder) {
    for (int k : {2, 3, 5}) {
        SCOPED_TRACE(k);
        Chain chain(-1);
        Source& source = *chain.source;
        ThreadConnect& j = *chain.junction;
        j.setRingFrames(k);
        j.initSync();
        // The frame the sink holds before the first hand-over takes part in the rotation, so it is
        // entry 0.
        std::vector<DataFrame*> seen{j.mOutFrame};
        for (int frame = 0; frame < 3 * k; ++frame) {
            // The producer runs k - 1 frames ahead, the consumer takes one.
            while (static_cast<int>(j.framesHandedOver()) < std::min(frame + k - 1, 3 * k)) {
                ASSERT_EQ(source.run(true), kRunFrame);
                DataFrame* written = source.mOutFrame;
                ASSERT_EQ(j.run(true), kRunFrame);
                DataFrame* next = source.mOutFrame;
                EXPECT_NE(next, written);
                // The neighbours' pointers are already right after run; the junction's own are
                // compared only after settle().
                j.settle();
                EXPECT_EQ(j.mInFrame, next);
                EXPECT_EQ(next->mWriter, &source);
                EXPECT_EQ(next->mReaders, std::vector<Module*>{&j});
                // The upstream writer finds the interval and running time of its last frame again.
                ASSERT_EQ(next->mHeader.origTimes.size(), 2);
                EXPECT_EQ(next->mHeader.origTimes[0], written->mHeader.origTimes[0]);
                EXPECT_EQ(next->mHeader.inSegEndTime, written->mHeader.inSegEndTime);
            }
            ASSERT_EQ(j.run(false), kRunFrame);
            j.settle();
            EXPECT_EQ(chain.sink->mInFrame, j.mOutFrame);
            EXPECT_EQ(j.mOutFrame->mWriter, &j);
            EXPECT_EQ(j.mOutFrame->mReaders, std::vector<Module*>{chain.sink});
            seen.push_back(j.mOutFrame);
            ASSERT_EQ(chain.sink->run(true), kRunFrame);
        }
        std::vector<float> expected(3 * k);
        for (int frame = 0; frame < 3 * k; ++frame) expected[frame] = static_cast<float>(frame);
        EXPECT_EQ(chain.sink->mSeen, expected);
        // k + 1 frames take turns.
        for (size_t n = k + 1; n < seen.size(); ++n) EXPECT_EQ(seen[n], seen[n - k - 1]) << n;
        // Without this check a ring that used fewer frames could also satisfy the loop above.
        for (size_t n = 1; n <= static_cast<size_t>(k); ++n) EXPECT_NE(seen[n], seen[0]) << n;
        j.release();
    }
}

TEST(ThreadConnectTest, TheConsumerTakesWhatIsLeftAfterTheUpstreamEnd) {
    Chain chain(2);
    ThreadConnect& j = *chain.junction;
    // Two data frames and the end-of-data frame make three, fewer than the 4 the ring takes, so
    // the producer is never held up although nobody reads yet.
    j.setRingFrames(4);
    j.initSync();
    for (int frame = 0; frame < 3; ++frame) {
        chain.source->run(true);
        j.run(true);
    }
    j.settle();
    EXPECT_EQ(j.mInFrame->mHeader.mEndOfData, 1);
    // The upstream side ends while all three frames are still unread; they must remain available
    // to the consumer.
    j.endUpstream();
    EXPECT_FALSE(j.isThreaded());
    // Released: the producer side hands nothing over any more.
    EXPECT_EQ(j.run(true), kRunEnd);
    EXPECT_EQ(j.framesHandedOver(), 3u);
    EXPECT_EQ(j.run(false), kRunFrame);
    EXPECT_EQ(chain.sink->mInFrame->mData[0], 0.0f);
    EXPECT_EQ(j.run(false), kRunFrame);
    EXPECT_EQ(chain.sink->mInFrame->mData[0], 1.0f);
    EXPECT_EQ(j.run(false), kRunEnd);  // the end-of-data frame
    EXPECT_EQ(j.run(false), kRunEnd);  // nothing more
    // The fourth call took nothing, so the count stays at the three frames handed over.
    EXPECT_EQ(j.framesTaken(), 3u);
}

TEST(ThreadConnectTest, InPlaceModulesFollowTheRing) {
    auto* up = new InPlace();
    auto* down = new InPlace();
    Chain chain(-1, up, down);
    ThreadConnect& j = *chain.junction;
    j.setRingFrames(3);
    j.initSync();
    // Seven rounds with four frames in rotation, so frames come back into use. Each round hands
    // over one frame and takes it at once, so the frame just written is the one that arrives
    // downstream.
    for (int frame = 0; frame < 7; ++frame) {
        chain.source->run(true);
        up->run(true);
        DataFrame* written = chain.source->mOutFrame;
        ASSERT_EQ(up->mOutFrame, written);
        j.run(true);
        DataFrame* next = chain.source->mOutFrame;
        EXPECT_NE(next, written);
        EXPECT_EQ(up->mInFrame, next);
        EXPECT_EQ(up->mOutFrame, next);
        j.settle();
        EXPECT_EQ(j.mInFrame, next);
        j.run(false);
        EXPECT_EQ(down->mInFrame, written);
        EXPECT_EQ(down->mOutFrame, written);
        EXPECT_EQ(chain.sink->mInFrame, written);
        down->run(true);
        chain.sink->run(true);
    }
    j.release();
}

TEST(ThreadConnectTest, FramesOfDifferentTagsStopTheRun) {
    Chain chain(1);
    // The clone has the tag of its source, so a mismatch has to be made by hand.
    chain.junction->mOutFrame->mTag = kFrameFft;
    try {
        chain.junction->run(true);
        FAIL() << "no exception";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(),
                     "Korvane::InternalError::ThreadConnector::run::error cannot handle inhomogenous frame types "
                     "in_right 0 and out 2 \n");
        EXPECT_EQ(e.exitValue(), -1);
    }
    // The tag is put back before the chain, and the patch with it, is destroyed.
    chain.junction->mOutFrame->mTag = kFrameData;
}

TEST(ThreadConnectTest, PrintParamsNamesTheModuleType) {
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    ThreadConnect j(nullptr, 0, 0);
    testing::internal::CaptureStderr();
    j.printParams();
    // The expected text comes from the same catalogue loaded above, so the test fixes the message
    // key and the line breaks, not the wording.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("\n") + lang_getmessage("patch:thread_connect_modtype") + "\n");
}

}  // namespace

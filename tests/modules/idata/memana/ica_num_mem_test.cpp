// The sound input fed from the host's sample ring: requests, ring reads with wrapping, what
// every frame carries, repositioning, the output defaults and the construction errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "memana_fixtures.h"
#include "modules/idata/memana/ica-num-mem.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "test_support.h"

using namespace memana_test;

namespace {

// Holds one Globals per test, which the host side of the test and the channel under test both read
// and write. Requests from the channel appear in mMemDataHop, and the tests answer them before the
// next step.
class NumMemTest : public ::testing::Test {
protected:
    // The construction errors are compared with catalogue texts, so the catalogue must be loaded
    // before any case table is built.
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }
    // The track selects the input settings and is also passed on as the track number, so the two
    // agree unless a test changes mInputIndex.
    static Module* make(Globals& g, int c, int track = 0) { return new_canal_num_mem(&g, &g.mInput[track], c, track); }
    Globals g;
};

// Starts at 1, so a real sample can't be mistaken for silence, and the channels stay apart for the
// first 10000 frames: frame 1022 gives 1023 on channel 0 and 11023 on channel 1. Such whole
// numbers are exact in a float, which allows comparison by equality.
float host_value(int64_t frame, int channel) { return static_cast<float>(1 + frame + 10000 * channel); }

TEST_F(NumMemTest, ACentredWindowAsksForItsSecondHalfFirst) {
    memory_input(g, true);
    Graph graph(g, [&](int c) { return make(g, c); });
    // The first request is there before any step has run: half the window plus one, 1024 / 2 + 1 =
    // 513.
    EXPECT_EQ(g.mMemDataHop[0], 513);
    int64_t fed = 0;
    graph.feed(1, fed, host_value);
    graph.step();
    ASSERT_EQ(graph.frames().size(), 1u);
    const Seen& first = graph.frames()[0];
    ASSERT_EQ(first.samples.size(), 1024u);
    for (int i = 0; i < 511; ++i) ASSERT_EQ(first.samples[i], 0.0f) << i;
    for (int i = 0; i < 513; ++i) ASSERT_EQ(first.samples[511 + i], host_value(i, 0)) << i;
    // Host frame 0 sits at index 511, so the window covers the frames -511 to 512, whose middle is
    // 0.5.
    EXPECT_DOUBLE_EQ(first.time, 0.5 / kRate);
    EXPECT_EQ(g.mMemDataHop[0], 128);  // the automatic step: window / oversampling
    // The next window holds the newest 1024 frames.
    graph.feed(1, fed, host_value);
    graph.step();
    const Seen& second = graph.frames()[1];
    // By now 513 + 128 = 641 frames have been fed, which leaves 1024 - 641 = 383 leading zeros.
    // The last sample, index 1023, is host frame 640.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(second.samples[i], i < 383 ? 0.0f : host_value(i - 383, 0)) << i;
}

TEST_F(NumMemTest, ARingReadNearTheEndWrapsKeepingTheChannel) {
    memory_input(g, false, 1024, 2);
    Graph graph(g, [&](int c) { return make(g, c); });
    graph.step();  // the first block is empty
    ASSERT_EQ(g.mMemDataHop[0], 1024);
    norvix::Vector<float>& ring = g.mHostSpectrum[0];
    // 2048 floats are 1024 frames of two interleaved channels. The check guards the hand-written
    // indices of the fill below.
    ASSERT_EQ(ring.size(), 2048);
    for (int f = 0; f < 1024; ++f)
        for (int c = 0; c < 2; ++c) ring[2 * f + c] = host_value(f, c);
    // The position counts floats, not frames: 2044 is frame 1022. A block of 1024 frames takes up
    // the whole ring, so it begins at the write position, reads frames 1022 and 1023, wraps to
    // frame 0 and ends with 1021.
    g.mRingWritePos[0] = ring.size() - 4;  // two frames before the end
    graph.step();
    for (int c = 0; c < 2; ++c) {
        const Seen& block = graph.frames(c).back();
        ASSERT_EQ(block.samples.size(), 1024u);
        EXPECT_EQ(block.samples[0], host_value(1022, c));
        EXPECT_EQ(block.samples[1], host_value(1023, c));
        EXPECT_EQ(block.samples[2], host_value(0, c));
        EXPECT_EQ(block.samples[1023], host_value(1021, c));
    }
}

TEST_F(NumMemTest, EveryFrameCarriesTheHostsRecords) {
    memory_input(g, false);
    // The host records are filled before the graph is built, since the very first frame is
    // expected to carry them.
    g.mHostUserData.resize(2);
    g.mHostUserData[0] = 1.5;
    g.mHostUserData[1] = -2.5;
    auto* ext = new FloatTripleVectors;
    // Only the last entry is written later. The expected {0, 0, 7} relies on resize filling the
    // others with zero, as {3, 0} does for the channel block.
    ext->floats.resize(3);
    ext->floats[2] = 7.0f;
    g.mFrameExt = make_late_owned(ext);
    g.mChannelBlock.resize(2);
    g.mChannelBlock[0] = 3.0;
    Graph graph(g, [&](int c) { return make(g, c); });
    int64_t fed = 0;
    for (int s = 0; s < 3; ++s) {
        graph.feed(1, fed, host_value);
        graph.step();
        g.mChannelBlock[0] = 4.0 + s;  // taken at the end of the next step, carried by the one after
    }
    const auto& frames = graph.frames();
    ASSERT_EQ(frames.size(), 3u);
    for (const Seen& f : frames) {
        EXPECT_EQ(f.vectorF, (std::vector<double>{1.5, -2.5}));
        EXPECT_EQ(f.floatExt, (std::vector<float>{0, 0, 7}));
    }
    // The 3 was taken before step 0 and again at its end, so two frames show it. The 4 written
    // after step 0 is taken at the end of step 1 and shows in frame 2; the later 5 and 6 reach no
    // recorded frame.
    EXPECT_EQ(frames[0].vectorG, (std::vector<double>{3, 0}));
    EXPECT_EQ(frames[1].vectorG, (std::vector<double>{3, 0}));
    EXPECT_EQ(frames[2].vectorG, (std::vector<double>{4, 0}));
}

TEST_F(NumMemTest, AFixedStepSetsTheOversampling) {
    memory_input(g, true);
    g.mInput[0].mStepAuto = false;
    g.mInput[0].mStepSamples = 256;
    Graph graph(g, [&](int c) { return make(g, c); });
    // Here the dependence is reversed: the step is given and the oversampling follows, 1024 / 256
    // = 4, already during construction.
    EXPECT_DOUBLE_EQ(g.mOversamp, 4.0);
}

TEST_F(NumMemTest, TheSoundDefaultsFollowTheChannels) {
    struct Case {
        int channels;
        bool selected;
        int code;
    };
    // One, two and four channels keep their number as the code, while three and six share code 5.
    // A selected channel counts as mono, so two channels with a selection give 1.
    for (const Case& k : {Case{1, false, 1}, Case{2, false, 2}, Case{4, false, 4}, Case{3, false, 5},
                          Case{6, false, 5}, Case{2, true, 1}}) {
        Globals local;
        memory_input(local, false, 1024, k.channels);
        local.mInput[0].mChannelGiven = k.selected;
        std::unique_ptr<Module> channel(make(local, 0));
        const OutputParams& defaults = local.mOutput[1];
        EXPECT_STREQ(defaults.mFileName, "Default Output SoundFile Parameters");
        EXPECT_EQ(defaults.mSampleBytes, 4);
        EXPECT_EQ(defaults.mSampleIsInt, 0);
        EXPECT_EQ(defaults.mSoundFormat, 0);
        EXPECT_EQ(defaults.mChannelCode, k.code) << k.channels << " " << k.selected;
    }
}

TEST_F(NumMemTest, NoDataGivesSilentFramesAndTheChannelGoesOn) {
    memory_input(g, false);
    Graph graph(g, [&](int c) { return make(g, c); });
    int64_t fed = 0;
    for (int s = 0; s < 4; ++s) {
        // Set anew on every pass, so the flag holds for the third step only and is off again for
        // the fourth.
        g.mHostNoData[0] = s == 2;
        graph.feed(1, fed, host_value);
        graph.step();
    }
    const auto& frames = graph.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(frames[2].silent);
    EXPECT_EQ(frames[2].samples, std::vector<float>(1024, 0.0f));
    // The silent block keeps its place in the stream. The first block is empty, so block 3 starts
    // at (3 - 1) * 1024 = 2048 rather than where the silent one would have begun.
    EXPECT_EQ(frames[3].samples[0], host_value(2048, 0));
    EXPECT_DOUBLE_EQ(frames[3].time - frames[2].time, 1024 / kRate);
}

TEST_F(NumMemTest, TheEndLetsOneEmptyBlockPassThenEnds) {
    memory_input(g, false);
    Graph graph(g, [&](int c) { return make(g, c); });
    int64_t fed = 0;
    for (int s = 0; s < 3; ++s) {
        graph.feed(1, fed, host_value);
        graph.step();
    }
    // Nothing is fed from here on. Each step is run before its frame is examined, because back()
    // refers to the latest frame recorded.
    g.mHostInputDone = true;
    EXPECT_EQ(graph.step(), PartPatch::kOther);
    EXPECT_EQ(graph.frames().back().count, 0);  // the block past the end carries nothing
    EXPECT_EQ(graph.step(), PartPatch::kAllFinished);
    EXPECT_TRUE(graph.frames().back().end);
    EXPECT_EQ(graph.frames().back().count, 0);
    // A request of zero tells the host that no more samples are wanted.
    EXPECT_EQ(g.mMemDataHop[0], 0);
}

TEST_F(NumMemTest, ARepositioningMovesTheFrameAndTheNextHopFollows) {
    // Window mode, automatic step: the next frame lies one hop after the new position.
    memory_input(g, true);
    Graph graph(g, [&](int c) { return make(g, c); });
    int64_t fed = 0;
    for (int s = 0; s < 3; ++s) {
        graph.feed(1, fed, host_value);
        graph.step();
    }
    g.mHostReposition[0] = true;
    // The position is in sample frames, as the expected time 50000 / kRate shows.
    g.mHostNewPosition[0] = 50000;
    graph.feed(1, fed, host_value);
    graph.step();
    // Cleared before the next step, which would otherwise be sent to 50000 again instead of moving
    // on by one hop.
    g.mHostReposition[0] = false;
    EXPECT_DOUBLE_EQ(graph.frames().back().time, 50000 / kRate);
    const double hop = static_cast<Canal_Num_Mem*>(graph.input())->mStep;
    graph.feed(1, fed, host_value);
    graph.step();
    // The frame time needn't fall on a whole sample, hence the tolerance of one. With a hop of 128
    // the frame lies near 50128.
    EXPECT_NEAR(graph.frames().back().time * kRate, 50000 + hop, 1.0);
}

TEST_F(NumMemTest, AFixedStepReturnsToItsGridWithoutANegativeRequest) {
    memory_input(g, false);
    Graph graph(g, [&](int c) { return make(g, c); });
    int64_t fed = 0;
    for (int s = 0; s < 3; ++s) {
        graph.feed(1, fed, host_value);
        graph.step();
    }
    g.mHostReposition[0] = true;
    g.mHostNewPosition[0] = 50000;
    graph.feed(1, fed, host_value);
    graph.step();
    g.mHostReposition[0] = false;
    EXPECT_DOUBLE_EQ(graph.frames().back().time, 50000 / kRate);
    EXPECT_EQ(g.mMemDataHop[0], 0);  // the move back to the grid needs nothing new
    graph.feed(1, fed, host_value);
    graph.step();
    const Seen& back = graph.frames().back();
    EXPECT_EQ(back.count, 0);
    // The grid counts steps, not the distance from the last frame. The move replaced step 3, so
    // this is step 4 at 4096. From 50000 that is 45904 frames back, for which the request was held
    // at 0, and the block is therefore empty. Step 5 at 5120 is full again.
    EXPECT_DOUBLE_EQ(back.time, 4 * 1024 / kRate);
    EXPECT_EQ(g.mMemDataHop[0], 1024);
    graph.feed(1, fed, host_value);
    graph.step();
    EXPECT_DOUBLE_EQ(graph.frames().back().time, 5 * 1024 / kRate);
    EXPECT_EQ(graph.frames().back().count, 1024);
}

TEST_F(NumMemTest, ConstructionErrors) {
    // Each case starts from valid settings and spoils them through its function. The text has to
    // occur somewhere in the message, while the exit value must match exactly.
    struct Case {
        const char* what;
        void (*set)(Globals&);
        int track;
        std::string text;
        int exit;
    };
    const Case cases[] = {
        {"type of input 1", [](Globals& g) { g.mInput[0].mInputType = "num-num"; }, 0,
         lang_getmessage("krv:badchantype1"), -42},
        {"type of input 2", [](Globals& g) { g.mInput[1].mInputType = "num-pos"; }, 1,
         lang_getmessage("krv:badchantype2"), -42},
        {"track", [](Globals& g) { g.mInput[0].mInputIndex = 1; }, 0,
         "bug in Canal_Num_Mem::Canal_Num_Mem track numbers track 0 mTrack 0 params->mTrack 1 does not match\n",
         -42},
        {"sync with a fixed step",
         [](Globals& g) {
             g.mInput[0].mSyncPc = true;
             g.mInput[0].mStepAuto = false;
         },
         0, "Canal_Num_Mem::Canal_Num_Mem::Parameter change locking '-sync_pc' cannot be combined with a fixed analysis step '-I'", -1},
        {"no rate", [](Globals& g) { g.mInput[0].mRateFactor = -1; }, 0, "-R", -1},
        {"varying window",
         [](Globals& g) {
             // A size of 0 leaves the window to the curve. Its points are in seconds, so the
             // sample counts 256 and 2048 are divided by the rate.
             g.mInput[0].mWindowSize = 0;
             BPF& sizes = g.mBPF.slots[BPT_WINSIZE_IN1];
             sizes.clear();
             sizes.push_back({0.0, 256 / kRate});
             sizes.push_back({1.0, 2048 / kRate});
         },
         0, lang_getmessage("ica-num-mem:varwindow"), -1},
    };
    for (const Case& k : cases) {
        Globals local;
        memory_input(local, true);
        // Input 2 begins as a copy of input 1, so its index and its step list pointer must be
        // redirected; otherwise it would still refer to those of input 1. The case's own change
        // comes last so that the copy can't spread or overwrite it.
        local.mInput[1] = local.mInput[0];
        local.mInput[1].mInputIndex = 1;
        local.mInput[1].mStepList = &local.mStepLists[1];
        k.set(local);
        try {
            std::unique_ptr<Module> channel(make(local, 0, k.track));
            ADD_FAILURE() << k.what << ": accepted";
        } catch (const krv::KRVError& e) {
            EXPECT_NE(std::string(e.what()).find(k.text), std::string::npos) << k.what << ": " << e.what();
            EXPECT_EQ(e.exitValue(), k.exit) << k.what;
        }
        // The destructor of an object whose constructor threw doesn't run, so the channel's own
        // destructor can't empty the list. No entry may be left behind by the failed construction.
        EXPECT_TRUE(local.mStepLists[k.track].empty()) << k.what;
    }
}

}  // namespace

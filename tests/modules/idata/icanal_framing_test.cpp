// Frames of the fixed-step sound input channel: positions, counts, ends, channel selection and
// the segment description of each hop.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "idata_fixtures.h"
#include "modules/idata/icanal_report.h"
#include "runtime/krverror.h"

using namespace idata_test;
using icanal_detail::format_key;

namespace {

// Tests change g first and then hand it to a Harness, which builds one channel per chain, runs
// them and records their frames. Settings that construction reads must be in place before build().
class FramingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }

    Fixtures fx;
    Globals g;
};

// Adds up the new samples of each frame. In block mode the blocks neither overlap nor leave gaps,
// so the sum is the length of the segment read.
int total_count(const std::vector<FrameRecord>& frames) {
    int sum = 0;
    for (const FrameRecord& f : frames) sum += f.count;
    return sum;
}

// ---- Block mode

TEST_F(FramingTest, BlockModeCutsAFileShorterThanOneBlock) {
    block_mode(g, fx.rampWav, 1024, 1024);
    Harness h(g);
    h.buildAndRun();
    const auto& f = h.frames();
    // The three frames are an empty opening frame, the one block with data and an end frame
    // without samples.
    ASSERT_EQ(f.size(), 3u);

    EXPECT_EQ(f[0].samples.size(), 0u);
    EXPECT_EQ(f[0].count, 0);
    EXPECT_EQ(f[0].time, 0.0);
    EXPECT_FALSE(f[0].last);

    ASSERT_EQ(f[1].samples.size(), 1024u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(f[1].samples[i], ramp_value(i)) << i;
    // The block keeps its full size and is filled up with zeros; the count of 1000 is what tells
    // real samples from padding.
    for (int i = 1000; i < 1024; ++i) ASSERT_EQ(f[1].samples[i], 0.0f) << i;
    EXPECT_EQ(f[1].count, 1000);
    // The time advances by the whole block of 1024, although the file stops at 1000.
    EXPECT_DOUBLE_EQ(f[1].time, 1024 / kRate);
    // The last flag sits on the final frame with data, while the end flag comes one frame later.
    EXPECT_TRUE(f[1].last);
    EXPECT_FALSE(f[1].end);
    EXPECT_EQ(f[1].producer, 1u);

    EXPECT_EQ(f[2].count, 0);
    EXPECT_TRUE(f[2].end);
    ASSERT_EQ(f[2].interval.size(), 2u);
    // Nothing is left to read, so the interval shrinks to a single point at the end of the file.
    EXPECT_DOUBLE_EQ(f[2].interval[0], 1000 / kRate);
    EXPECT_DOUBLE_EQ(f[2].interval[1], 1000 / kRate);
    EXPECT_EQ(total_count(f), 1000);
}

TEST_F(FramingTest, BlockModeKeepsToTheBeginAndEndPositions) {
    block_mode(g, fx.rampWav, 256, 256);
    // The segment from 100 to 600 holds 500 samples: a full block of 256 and a rest of 244 that
    // starts at 100 + 256 = 356.
    g.mInput[0].mBegin.samples = 100;
    g.mInput[0].mEnd.samples = 600;
    Harness h(g);
    h.buildAndRun();
    const auto& f = h.frames();
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].count, 0);
    EXPECT_EQ(f[1].count, 256);
    EXPECT_EQ(f[2].count, 244);
    EXPECT_EQ(total_count(f), 500);
    EXPECT_EQ(f[1].samples[0], ramp_value(100));
    EXPECT_EQ(f[2].samples[0], ramp_value(356));
    EXPECT_FALSE(f[1].last);
    EXPECT_TRUE(f[2].last);
    EXPECT_TRUE(f[3].end);
    // The interval of a hop is capped at the end time.
    EXPECT_DOUBLE_EQ(f[2].interval.back(), 600 / kRate);
}

TEST_F(FramingTest, AFractionalStepGivesBlocksThatFollowEachOther) {
    block_mode(g, fx.rampWav, 128, 100.5);
    Harness h(g);
    h.buildAndRun();
    const auto& f = h.frames();
    // Block bounds are the multiples of 100.5 with halves rounded to the even number: 0, 100, 201,
    // 302, 402, 502, 603, 704, 804. The sizes are their differences, so the rounding error does
    // not build up.
    const int expected[] = {100, 101, 101, 100, 100, 101, 101, 100};
    int next = 0;
    for (int k = 0; k < 8; ++k) {
        // Frame 0 is the empty opening frame, so block k is frame k + 1.
        const FrameRecord& frame = f.at(k + 1);
        ASSERT_EQ(static_cast<int>(frame.samples.size()), expected[k]) << k;
        // The running sum of the sizes gives the expected start, so a gap or an overlap between
        // blocks shows up here.
        EXPECT_EQ(frame.samples[0], ramp_value(next)) << k;
        next += expected[k];
    }
    EXPECT_EQ(total_count(f), 1000);
    EXPECT_TRUE(f[f.size() - 2].last);
}

// ---- Window mode

TEST_F(FramingTest, CentredWindowsStartHalfAWindowBeforeTheBegin) {
    window_mode(g, fx.ramp4kWav, 1024, 256);
    Harness h(g);
    h.buildAndRun();
    const auto& f = h.frames();
    ASSERT_GT(f.size(), 10u);
    ASSERT_EQ(f[0].samples.size(), 1024u);
    // The window starts 511 samples before the begin, so sample 0 lands at index 511. The middle
    // of 1024 samples is 511.5, which puts the frame time half a sample after the begin.
    for (int i = 0; i < 511; ++i) ASSERT_EQ(f[0].samples[i], 0.0f) << i;
    for (int i = 511; i < 1024; ++i) ASSERT_EQ(f[0].samples[i], ramp_value(i - 511)) << i;
    EXPECT_DOUBLE_EQ(f[0].time, 0.5 / kRate);
    // The opening frame advances by half a hop, 256 / 2 = 128; the frames after it report the full
    // hop.
    EXPECT_EQ(f[0].step, 128.0);
    EXPECT_EQ(f[0].advance, 128.0);
    EXPECT_EQ(f[0].windowLength, 1024);
    for (size_t k = 1; k + 1 < f.size(); ++k) {
        EXPECT_DOUBLE_EQ(f[k].time, (256.0 * k + 0.5) / kRate) << k;
        EXPECT_EQ(f[k].step, 256.0);
        EXPECT_EQ(f[k].advance, 256.0);
    }
    // The last frame is the one whose hop reaches sample 4000.
    const FrameRecord& last = f[f.size() - 2];
    EXPECT_TRUE(last.last);
    // Frame 15 is centred near 3840, still before the end at 4000; frame 16, near 4096, is the
    // first one past it.
    EXPECT_DOUBLE_EQ(last.time, (4096 + 0.5) / kRate);
    EXPECT_TRUE(f.back().end);
    // The bound leaves out the two final records: the last frame with its flag set and the end
    // frame.
    for (size_t k = 0; k + 2 < f.size(); ++k) EXPECT_FALSE(f[k].last) << k;
}

TEST_F(FramingTest, UncentredWindowsStartAtTheBeginAndEndWithSilence) {
    window_mode(g, fx.ramp4kWav, 1024, 256);
    g.mInput[0].mCentred = false;
    Harness h(g);
    h.buildAndRun();
    const auto& f = h.frames();
    EXPECT_EQ(f[0].samples[0], ramp_value(0));
    EXPECT_EQ(f[0].samples[1023], ramp_value(1023));
    EXPECT_DOUBLE_EQ(f[0].time, 511.5 / kRate);
    size_t lastIndex = 0;
    for (size_t k = 0; k + 1 < f.size(); ++k) {
        const int64_t start = 256 * static_cast<int64_t>(k);
        // A window that would run past the end is silent as a whole, not padded. Window 11 ends at
        // 2816 + 1024 = 3840 and is read; window 12 would end at 4096, so frames 12 to 14 hold
        // zeros.
        const bool passesEnd = start + 1024 > 4000;
        EXPECT_DOUBLE_EQ(f[k].time, (start + 511.5) / kRate) << k;
        EXPECT_EQ(static_cast<bool>(f[k].silent), passesEnd) << k;
        if (passesEnd)
            for (float v : f[k].samples) ASSERT_EQ(v, 0.0f) << k;
        else
            EXPECT_EQ(f[k].samples[0], ramp_value(static_cast<int>(start))) << k;
        if (f[k].last) lastIndex = k;
    }
    // The hop of the last frame reaches the end: 511 + 256 k >= 4000.
    EXPECT_EQ(lastIndex, 14u);
    // Frames 0 to 14 and the end frame.
    EXPECT_EQ(f.size(), 16u);
    EXPECT_TRUE(f.back().end);
}

TEST_F(FramingTest, ANegativeStepIsRefusedAtTheSecondStep) {
    window_mode(g, fx.ramp4kWav, 1024, -256);
    Harness h(g);
    // Building stays outside the try block because the step is not refused until the channel runs;
    // an error raised here fails the test.
    h.build();
    try {
        h.run();
        FAIL() << "no error";
    } catch (const krv::KRVError& e) {  // the scheduler passes on a copy of the root class
        EXPECT_EQ(e.exitValue(), -42);
        EXPECT_NE(std::string(e.what()).find(lang_getmessage("icanal:readingsoundbackwardwithout-Iposnotsupported")),
                  std::string::npos);
    }
    // The opening frame was already delivered before the second step raised the error.
    EXPECT_EQ(h.frames().size(), 1u);
}

TEST_F(FramingTest, ANegativeStepIsRefusedInBlockModeToo) {
    block_mode(g, fx.rampWav, 256, -256);
    Harness h(g);
    h.build();
    try {
        h.run();
        FAIL() << "no error";
    } catch (const krv::KRVError& e) {
        EXPECT_EQ(e.exitValue(), -42);
    }
}

// ---- Channel selection

TEST_F(FramingTest, AChainBeyondTheFileChannelsIsSilentButEndsWithTheFile) {
    block_mode(g, fx.stWav, 256, 256);
    // The file has two channels, so the third chain has nothing to read. Its frames still count
    // the 1000 samples of the file, which keeps it in step with the other chains.
    g.mNumChannels = 3;
    Harness h(g);
    h.buildAndRun();
    const auto& f = h.frames(2);
    EXPECT_EQ(total_count(f), 1000);
    for (size_t k = 0; k + 1 < f.size(); ++k) {
        EXPECT_TRUE(f[k].silent) << k;
        for (float v : f[k].samples) ASSERT_EQ(v, 0.0f);
    }
    EXPECT_EQ(f.size(), h.frames(0).size());
}

struct SelectionCase {
    const char* name;
    // When this is false the channel number selects nothing and the chains read both channels.
    bool given;
    int channel;  // 0-based
    bool keep;
    // The number of chains asked for. Construction may change it, and chains holds the number
    // expected afterwards: the row None asks for 1 and gets 2.
    int numChannels;
    int chains;
    std::vector<float> sign;  // per chain: +1 reads L, -1 reads R
    int code;
};

// Deriving from the fixture as well gives the parameterized tests the same files and settings.
class ChannelSelectionTest : public FramingTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(ChannelSelectionTest, ChainsReadTheirChannels) {
    const SelectionCase& c = GetParam();
    block_mode(g, fx.stWav, 256, 256);
    g.mNumChannels = c.numChannels;
    g.mInput[0].mChannelGiven = c.given;
    g.mInput[0].mChannel = c.channel;
    g.mInput[0].mChannelK = c.keep;
    Harness h(g);
    h.buildAndRun();
    // Checked with an assertion because the loop indexes both the recorded chains and the signs by
    // this number.
    ASSERT_EQ(g.mNumChannels, c.chains);
    for (int k = 0; k < c.chains; ++k) {
        const auto& f = h.frames(k);
        ASSERT_GE(f.size(), 3u);
        // Frame 2 is the second block, so its sample 10 is sample 256 + 10 = 266 of the file. The
        // right channel holds the negated ramp, so the sign shows which channel was read.
        EXPECT_EQ(f[2].samples[10], c.sign[k] * ramp_value(266)) << "chain " << k;
        EXPECT_EQ(total_count(f), 1000) << "chain " << k;
    }
    // The code follows the channels read, not the chains: two chains that both read the second
    // channel still give 1.
    EXPECT_EQ(g.mOutput[1].mChannelCode, c.code);
}

// In SecondKept the selection does not reduce the input: both channels are still read, with code
// 2, as when none is chosen.
INSTANTIATE_TEST_SUITE_P(
    Stereo, ChannelSelectionTest,
    ::testing::Values(SelectionCase{"None", false, 0, false, 1, 2, {1, -1}, 2},
                      SelectionCase{"Second", true, 1, false, 1, 1, {-1}, 1},
                      SelectionCase{"SecondInTwoChains", true, 1, false, 2, 2, {-1, -1}, 1},
                      SelectionCase{"FirstInTwoChains", true, 0, false, 2, 2, {1, 1}, 1},
                      SelectionCase{"SecondKept", true, 1, true, 1, 2, {1, -1}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FramingTest, SharedAndOwnReaders) {
    block_mode(g, fx.stWav, 256, 256);
    Harness plain(g);
    plain.build();
    // Without a selection chain 1 borrows the reader of chain 0 and does not own it.
    EXPECT_EQ(plain.channel(1).mReader, plain.channel(0).mReader);
    EXPECT_FALSE(plain.channel(1).mOwnsReader);

    // Building has already changed g, so the second setup starts from fresh settings.
    Globals kept;
    block_mode(kept, fx.stWav, 256, 256);
    kept.mInput[0].mChannelGiven = true;
    kept.mInput[0].mChannel = 1;
    kept.mInput[0].mChannelK = true;
    Harness h(kept);
    h.build();
    // With the channel kept, chain 1 has a reader of its own. Chain 0 is the one marked as passing
    // through, and the chosen channel is noted as the output channel.
    EXPECT_NE(h.channel(1).mReader, h.channel(0).mReader);
    EXPECT_TRUE(h.channel(0).mPassThrough);
    EXPECT_FALSE(h.channel(1).mPassThrough);
    EXPECT_EQ(kept.mOutput[0].mOutputChannel, 1);
}

TEST_F(FramingTest, AChannelTheFileDoesNotHaveIsRefused) {
    block_mode(g, fx.stWav, 256, 256);
    g.mInput[0].mChannelGiven = true;
    g.mInput[0].mChannel = 2;
    Harness h(g);
    try {
        h.build();
        FAIL() << "no error";
    } catch (const krv::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        // The channel number is 0-based in the settings and 1-based in the message: channel 2 is
        // reported as 3 in a file of 2.
        EXPECT_NE(std::string(e.what()).find(format_key("icanal:chanexceed", 3, 2, fx.stWav.c_str())),
                  std::string::npos)
            << e.what();
    }
    // A channel whose construction failed must not stay in the step list, where the entry would
    // refer to an object that no longer exists.
    EXPECT_TRUE(g.mStepLists[0].empty());
}

// ---- Segment description

struct SegmentCase {
    int mode;
    // The dilation is a factor; the transpositions are in cents, so 1200 doubles and -1200 halves.
    double dilation, trans, transNC, env;
    double vectorA;
    double vectorB;
    double factor;
    double timeFactor;
};

class SegmentTest : public FramingTest, public ::testing::WithParamInterface<SegmentCase> {};

// Two steps are needed because the first frame describes just the begin; the second covers the hop
// from sample 0 to 256. Transposition has one value per bound of the hop, stretch one value per
// segment.
TEST_P(SegmentTest, TheSecondFrameCarriesTheHopDescription) {
    const SegmentCase& c = GetParam();
    block_mode(g, fx.rampWav, 256, 256);
    g.mAnalysis[0].mTransMode = c.mode;
    g.mBPF.setConstant(BPT_DILATION, c.dilation);
    g.mBPF.setConstant(BPT_TRANSPOSITION, c.trans);
    g.mBPF.setConstant(BPT_TRANSPOSITION_NC, c.transNC);
    g.mBPF.setConstant(BPT_ENV_TRANSPOSITION, c.env);
    Harness h(g);
    h.build();
    h.channel(0).run(true);
    h.channel(0).run(true);
    const FrameHeader& header = h.channel(0).mOutFrame->mHeader;
    ASSERT_EQ(header.pc_stretch_factors.size(), 1);
    EXPECT_DOUBLE_EQ(header.pc_stretch_factors[0], c.vectorA);
    ASSERT_EQ(header.transp_factors.size(), 2);
    EXPECT_DOUBLE_EQ(header.transp_factors[0], c.vectorB);
    EXPECT_DOUBLE_EQ(header.transp_factors[1], c.vectorB);
    EXPECT_DOUBLE_EQ(header.transp_ke_factor, c.factor);
    EXPECT_DOUBLE_EQ(h.channel(0).mTimeFactor, c.timeFactor);
    ASSERT_EQ(header.origTimes.size(), 2);
    EXPECT_DOUBLE_EQ(header.origTimes[0], 0.0);
    EXPECT_DOUBLE_EQ(header.origTimes[1], 256 / kRate);
}

// Mode 0 multiplies the stretch by the transposition, 1.5 * 2 = 3, and mode 2 leaves it at 1.5.
// Mode 1 does so for downward transposition alone: 1.5 * 0.5 = 0.75, but 1.5 upwards. In row 5 the
// NC transposition leaves the stretch at 1 and halves the time factor; in row 6 the envelope
// transposition touches nothing but its own factor.
INSTANTIATE_TEST_SUITE_P(Modes, SegmentTest,
                         ::testing::Values(SegmentCase{0, 1.5, 1200, 0, 0, 3.0, 2.0, 1.0, 3.0},
                                           SegmentCase{2, 1.5, 1200, 0, 0, 1.5, 2.0, 1.0, 1.5},
                                           SegmentCase{1, 1.5, 1200, 0, 0, 1.5, 2.0, 1.0, 1.5},
                                           SegmentCase{1, 1.5, -1200, 0, 0, 0.75, 0.5, 1.0, 0.75},
                                           SegmentCase{0, 1.0, 0, 1200, 0, 1.0, 2.0, 1.0, 0.5},
                                           SegmentCase{0, 1.0, 0, 0, 1200, 1.0, 1.0, 2.0, 1.0}),
                         [](const auto& info) { return "Row" + std::to_string(info.index + 1); });

TEST_F(FramingTest, SeveralParameterEvaluationsPerHop) {
    block_mode(g, fx.rampWav, 256, 256);
    // Four evaluations cut the hop of 256 into segments of 64 samples, which gives five times but
    // four stretch factors.
    g.mInput[0].mParover = 4;
    g.mAnalysis[0].mTransMode = 2;
    g.mBPF.slots[BPT_DILATION].clear();
    // The dilation rises from 1 to 2 within a second, so at time t it is 1 + t.
    g.mBPF.slots[BPT_DILATION].push_back({0.0, 1.0});
    g.mBPF.slots[BPT_DILATION].push_back({1.0, 2.0});
    Harness h(g);
    h.build();
    Canal_Num_Num& c = h.channel(0);
    c.run(true);
    c.run(true);
    c.run(true);
    const FrameHeader& header = c.mOutFrame->mHeader;
    ASSERT_EQ(header.origTimes.size(), 5);
    ASSERT_EQ(header.pc_stretch_factors.size(), 4);
    for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(header.origTimes[i], (256 + 64 * i) / kRate) << i;
    for (int i = 0; i < 4; ++i) {
        // On a straight line the mean over a segment is the average of its two ends.
        const double d0 = 1.0 + header.origTimes[i], d1 = 1.0 + header.origTimes[i + 1];
        EXPECT_NEAR(header.pc_stretch_factors[i], (d0 + d1) / 2, 1e-12) << i;
    }
}

TEST_F(FramingTest, TheFirstFrameDescribesTheBeginWithTwoPointCompensation) {
    block_mode(g, fx.rampWav, 256, 256);
    g.mBPF.setConstant(BPT_DILATION, 1.5);
    g.mBPF.setConstant(BPT_TRANSPOSITION, 1200);
    Harness h(g);
    h.build();
    h.channel(0).run(true);
    const FrameHeader& header = h.channel(0).mOutFrame->mHeader;
    // The begin has no hop behind it, yet the stretch is already compensated for the
    // transposition: 1.5 * 2 = 3.
    EXPECT_DOUBLE_EQ(header.pc_stretch_factors[0], 3.0);
    EXPECT_DOUBLE_EQ(header.transp_factors[0], 2.0);
    EXPECT_EQ(h.channel(0).mTimeFactor, 1.0);  // the two-point forms leave it alone
}

TEST_F(FramingTest, MeansOfADescription) {
    const std::vector<double> p = {0, 100, 300};
    EXPECT_DOUBLE_EQ(Module_Canal::meanInverseRatio(p, {2, 2, 2}), 0.5);
    // A description without length gives 1, neither the inverse of the mean, 0.5, nor the mean of
    // the inverses, 0.67.
    EXPECT_DOUBLE_EQ(Module_Canal::meanInverseRatio({5, 5}, {1, 3}), 1.0);
    // Each segment counts with the inverse of the mean of its ends, weighted by its length: 1 /
    // ((1 + 3) / 2) = 0.5 in both.
    EXPECT_DOUBLE_EQ(Module_Canal::meanInverseRatio(p, {1, 3, 1}), (0.5 * 100 + 0.5 * 200) / 300);
    // Here the values belong to the segments, not the bounds: 1 over 100 and 4 over 200 give 900 /
    // 300 = 3.
    EXPECT_DOUBLE_EQ(Module_Canal::meanOverSegments(p, {1, 4}), (100 + 800) / 300.0);
    // Without length the weights vanish and the plain mean of 1 and 3 is used; an empty list gives
    // 0.
    EXPECT_DOUBLE_EQ(Module_Canal::meanOverSegments({7, 7}, {1, 3}), 2.0);
    EXPECT_DOUBLE_EQ(Module_Canal::meanOverSegments(p, {}), 0.0);
}

// ---- Side data and construction effects

TEST_F(FramingTest, F0AndVoicingFilesGoIntoTheExtendedHeader) {
    // A single point at time 0 holds for the whole sound, so each frame with data must carry the
    // same value.
    const auto f0 = fx.dir.write("f0.txt", "0 220\n");
    const auto vuf = fx.dir.write("vuf.txt", "0 3000\n");
    window_mode(g, fx.ramp4kWav, 1024, 256);
    g.mInput[0].mF0File = f0.string();
    g.mInput[0].mVufFile = vuf.string();
    g.mAnalysis[0].mVuDem = 1;
    g.mHostUserData.push_back(7.0);
    Harness h(g);
    h.buildAndRun();
    // The end frame is left out of the check.
    for (size_t k = 0; k + 1 < h.frames().size(); ++k) {
        const FrameRecord& f = h.frames()[k];
        EXPECT_EQ(f.f0, 220.0) << k;
        EXPECT_EQ(f.vuf, 3000.0) << k;
        ASSERT_EQ(f.f0Samples.size(), 9u);
        EXPECT_EQ(f.f0Samples[4], 220.0);
        EXPECT_EQ(f.vectorF, std::vector<double>{7.0});
    }
    EXPECT_FALSE(g.mNegativeVuf);
}

TEST_F(FramingTest, AVoicingFileOfOneNegativePointIsRemembered) {
    // One negative value sets the flag during build(), before a frame is run; the positive 3000 of
    // the test above leaves it clear.
    const auto vuf = fx.dir.write("vuf.txt", "0 -1\n");
    block_mode(g, fx.rampWav, 256, 256);
    g.mInput[0].mVufFile = vuf.string();
    Harness h(g);
    h.build();
    EXPECT_TRUE(g.mNegativeVuf);
}

TEST_F(FramingTest, SideFilesWithoutDataAreFatal) {
    // The comment line is skipped, so the file can be read but yields no points.
    const auto empty = fx.dir.write("empty.txt", "# nothing\n");
    for (bool f0 : {true, false}) {
        Globals settings;
        block_mode(settings, fx.rampWav, 256, 256);
        (f0 ? settings.mInput[0].mF0File : settings.mInput[0].mVufFile) = empty.string();
        Harness h(settings);
        krvtest::CapturedErrors errors;
        try {
            h.build();
            FAIL() << "no error";
        } catch (const krv::KernelExit& e) {
            const char* key = f0 ? "icanal:f0filereaderror" : "icanal:vuffilereaderror";
            EXPECT_NE(std::string(e.what()).find(format_key(key, empty.c_str(), -1)), std::string::npos) << e.what();
        }
    }
}

TEST_F(FramingTest, ChannelZeroOfInputOneRecordsTheSegment) {
    block_mode(g, fx.stWav, 256, 256);
    Harness h(g);
    h.build();
    // The settings point into the channel itself, so this address holds no longer than channel 0
    // does.
    EXPECT_EQ(g.mFirstInputBegin, &h.channel(0).mBegin);
    EXPECT_DOUBLE_EQ(g.mEffDuration, 1000 / kRate);
    // Each of the two chains counts as live from construction on and is taken off when it ends.
    EXPECT_EQ(g.mLiveInputChannels, 2);
    const OutputParams& input = g.mOutput[1];
    EXPECT_STREQ(input.mFileName, "Input SoundFile Parameters");
    EXPECT_EQ(input.mSoundFormat, SF_FORMAT_WAV);
    EXPECT_EQ(input.mSampleBytes, 4);
    EXPECT_EQ(input.mSampleIsInt, 0);
    EXPECT_EQ(input.mChannelCode, 2);
    EXPECT_DOUBLE_EQ(g.mBPF.rangeStart, 0.0);
    EXPECT_DOUBLE_EQ(g.mBPF.rangeEnd, 1000 / kRate);
    h.run();
    EXPECT_EQ(g.mLiveInputChannels, 0);
    // The scheduler steps ended channels again; the count stays.
    h.channel(0).run(true);
    EXPECT_EQ(g.mLiveInputChannels, 0);
}

TEST_F(FramingTest, TheFinalProgressIsShownOnce) {
    block_mode(g, fx.rampWav, 256, 256);
    g.mInput[0].mT = 0.1;
    Harness h(g);
    h.build();
    ASSERT_NE(h.channel(0).mProgress, nullptr);
    // Capturing starts after build(), so both counted lines come from the run.
    krvtest::CapturedErrors errors;
    h.run();
    const std::string text = errors.text();
    // Once at the start, once when the last channel ends.
    size_t shown = 0;
    // Searching on from one past each hit counts the occurrences.
    for (size_t at = text.find("Progress:"); at != std::string::npos; at = text.find("Progress:", at + 1)) ++shown;
    EXPECT_EQ(shown, 2u) << text;
    // The length of the sound in seconds: 1000 / 44100 = 0.0227.
    EXPECT_NE(text.find("0.0227"), std::string::npos) << text;
}

// The pending value counts doublings still to be applied once the window is known, and -1 means
// there are none. For a window of 1000 the base size is 1024, and two doublings make it 4096.
struct FftCase {
    int size, pending;
    int expectedSize, expectedPending;
    bool warns;
};

TEST_F(FramingTest, TheFftSizeGrowsToTheWindow) {
    for (FftCase c : {FftCase{0, 0, 1024, 0, false}, FftCase{0, 2, 4096, 0, false}, FftCase{512, -1, 1024, -1, true},
                      FftCase{2048, -1, 2048, -1, false}}) {
        Globals settings;
        window_mode(settings, fx.ramp4kWav, 1000, 250);
        settings.mAnalysis[0].mFftSize = c.size;
        settings.mAnalysis[0].mFftNp = c.pending;
        Harness h(settings);
        krvtest::CapturedErrors errors;
        h.build();
        EXPECT_EQ(settings.mAnalysis[0].mFftSize, c.expectedSize) << c.size << "/" << c.pending;
        EXPECT_EQ(settings.mAnalysis[0].mFftNp, c.expectedPending);
        const std::string warning = format_key("leccmd:Mtoobig", 1000, 512, 1024);
        // A warning is due just when a size that was given had to grow, as from 512 to 1024; a
        // size derived from the window is set silently.
        EXPECT_EQ(errors.text().find(warning) != std::string::npos, c.warns) << errors.text();
    }
}

TEST_F(FramingTest, ResetGoesBackToTheFirstFrame) {
    block_mode(g, fx.rampWav, 256, 256);
    Harness h(g);
    h.buildAndRun();
    // This must be a copy, because the recorded frames are cleared before the second run. The
    // reset rewinds the channel but not the sink, so the test empties that itself.
    const std::vector<FrameRecord> first = h.frames();
    h.sinks[0]->frames.clear();
    h.channel(0).reset();
    h.run();
    ASSERT_EQ(h.frames().size(), first.size());
    for (size_t k = 0; k < first.size(); ++k) {
        EXPECT_EQ(h.frames()[k].count, first[k].count) << k;
        EXPECT_EQ(h.frames()[k].time, first[k].time) << k;
    }
}

// ---- Refusals

TEST_F(FramingTest, ParameterLockingWithAFixedStepIsRefused) {
    block_mode(g, fx.rampWav, 256, 256);
    // Locking is refused during construction, as the fixed step is already known there.
    g.mInput[0].mSyncPc = true;
    Harness h(g);
    try {
        h.build();
        FAIL() << "no error";
    } catch (const krv::ParameterError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        const std::string text = e.what();
        EXPECT_NE(text.find("Module_Canal_sndio::Module_Canal_sndio"), std::string::npos);
        EXPECT_NE(text.find("Parameter change locking '-sync_pc' cannot be combined with a fixed analysis step '-I'"),
                  std::string::npos);
    }
}

TEST_F(FramingTest, OnlyTheNumNumTypeIsMadeHere) {
    block_mode(g, fx.rampWav, 256, 256);
    // The same wrong type gives a different message for each input, so both tracks are tried.
    for (int track : {0, 1}) {
        g.mInput[track].mInputType = "num-pos";
        try {
            new_canal_num_num(&g, &g.mInput[track], 0, track);
            FAIL() << "no error";
        } catch (const krv::KernelExit& e) {
            EXPECT_EQ(e.exitValue(), -42);
            EXPECT_STREQ(e.what(), lang_getmessage(track == 0 ? "krv:badchantype1" : "krv:badchantype2"));
        }
    }
}

TEST_F(FramingTest, ARecordOfTheOtherInputIsAnInternalError) {
    block_mode(g, fx.rampWav, 256, 256);
    // The record now says it belongs to the second input while the factory is called for track 0.
    // The mismatch is reported as an internal error, and no entry is left in the step list.
    g.mInput[0].mInputIndex = 1;
    try {
        new_canal_num_num(&g, &g.mInput[0], 0, 0);
        FAIL() << "no error";
    } catch (const krv::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("bug in Module_Canal_sndio::Module_Canal_sndio track numbers track 0 "
                                             "mTrack 0 params->mTrack 1 does not match\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(g.mStepLists[0].empty());
}

}  // namespace

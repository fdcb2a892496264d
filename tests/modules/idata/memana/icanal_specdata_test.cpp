// The inputs of frames and spectra from a host: the slot protocol, what is copied (and what
// never is), the folding of sub-frames, the time stamps and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "memana_fixtures.h"
#include "modules/fftframe.h"
#include "modules/idata/memana/icanal-specdata.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "test_support.h"

using namespace memana_test;

namespace {

// A module that is never run; it only lends its address as a foreign writer and reader in the test
// of the host's pointers.
class Stand : public Module {
public:
    explicit Stand(Globals* g) : Module(g, 0, 0, 256) {}
    int run(bool) override { return kRunFrame; }
};

// Input 1 as the parser leaves it for "-memfft" / "-memana".
void frame_input(Globals& g, int channels = 1) {
    // The window of 1000 samples is deliberately no power of two, so a derived FFT size of 1024
    // can be told apart from the window itself.
    InputParams& in = g.mInput[0];
    in.mFileName = "-";
    in.mRateFactor = kRate;
    in.mWindowSize = 1000;
    in.mWindowSizeMax = 1000;
    g.mNumChannels = channels;
    // One null pointer per channel: null is the empty slot, on which the frame input answers
    // kRunNeedInput until the host stores a frame.
    g.mHostFrames[0].assign(static_cast<size_t>(channels), nullptr);
}

// The settings are declared before the input, so the input is destroyed first and its pointer to
// `g` holds for its whole life.
class FftFrameInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }
    ICanalFftFrame& make() {
        frame_input(g);
        input.reset(static_cast<ICanalFftFrame*>(new_canal_specdata(&g, 0, 0, &g.mInput[0])));
        return *input;
    }
    std::unique_ptr<FftFrame> hostFrame(float value, double step = 64) {
        // The two extra floats make room for 513 complex bins, 1024 / 2 + 1. The size is read from
        // the settings, where it is filled in while the input is built, so make() has to run
        // before this helper.
        auto f = std::make_unique<FftFrame>(g.mAnalysis[0].mFftSize + 2);
        std::fill(f->mData.begin(), f->mData.end(), value);
        f->mHeader.frameStep = step;
        return f;
    }
    Globals g;
    std::unique_ptr<ICanalFftFrame> input;
};

TEST_F(FftFrameInputTest, Construction) {
    ICanalFftFrame& in = make();
    EXPECT_EQ(g.mAnalysis[0].mFftSize, 1024);
    // 1026 is the FFT size plus two. This limit is what a host's frame is measured against later.
    EXPECT_EQ(in.mOutFrame->mLimit, 1026);
    EXPECT_EQ(in.mOutFrame->mTag, kFrameFft);
    EXPECT_EQ(in.mFormat, 7936u);
    EXPECT_STREQ(g.mOutput[0].mFileName, "-");
    // The settings keep the address of a member of the module, so this pointer is good only as
    // long as the input lives.
    EXPECT_EQ(g.mFirstInputBegin, &in.mBegin);
    EXPECT_DOUBLE_EQ(g.mBPF.rangeStart, 0.0);
    EXPECT_FALSE(in.mEnd.hasSamples());
    EXPECT_EQ(in.monotonic_time(), 0);
    g.mChannelResetCounts = 5;
    in.reset();
    EXPECT_EQ(g.mChannelResetCounts, 0);
    try {
        // An input module has nothing upstream, so connecting a frame to it is an internal error
        // whatever the argument is.
        in.connect(nullptr);
        FAIL();
    } catch (const krv::InternalError& e) {
        EXPECT_STREQ(e.what(),
                     "Korvane::InternalError::ICanalSpecData::connect connect should never be called for an input module");
    }
}

// With a window of 1000, no size and np 0 give the next power of two, 1024; np 2 doubles that
// twice, to 4096. A size of 512 cannot hold the window and is raised to 1024 with a warning, while
// 2048 is large enough and stays.
TEST_F(FftFrameInputTest, TheFftSizeFitsTheLargestWindow) {
    struct Case {
        int size, np, expected;
    };
    for (const Case& k : {Case{0, 0, 1024}, Case{0, 2, 4096}, Case{512, -1, 1024}, Case{2048, -1, 2048}}) {
        // Each case needs fresh settings, because building the input writes the chosen size back
        // into mFftSize.
        Globals local;
        frame_input(local);
        local.mAnalysis[0].mFftSize = k.size;
        local.mAnalysis[0].mFftNp = k.np;
        // The capture has to exist before the input is built, as the warning is issued during
        // construction.
        krvtest::CapturedErrors errors;
        std::unique_ptr<Module> in(new_canal_specdata(&local, 0, 0, &local.mInput[0]));
        EXPECT_EQ(local.mAnalysis[0].mFftSize, k.expected);
        const bool warned = errors.text().find("WARNING") != std::string::npos;
        EXPECT_EQ(warned, k.size == 512) << errors.text();
    }
}

TEST_F(FftFrameInputTest, TheSlotProtocol) {
    ICanalFftFrame& in = make();
    // Empty slot, or no slot at all: wait.
    EXPECT_EQ(in.run(true), kRunNeedInput);
    // A slot vector shorter than the channel count must be treated like an empty slot and not be
    // indexed.
    g.mHostFrames[0].clear();
    EXPECT_EQ(in.run(true), kRunNeedInput);
    g.mHostFrames[0].assign(1, nullptr);

    auto host = hostFrame(0.5f, 64);
    // The slot gets a bare pointer while `host` keeps the ownership. The input may copy from the
    // frame but not delete it, and the same frame is handed over three times in this test.
    g.mHostFrames[0][0] = host.get();
    EXPECT_EQ(in.run(true), kRunFrame);
    // Clearing the slot is the answer to the host: the frame has been copied and the next one may
    // be stored. Without it the same frame would be read twice.
    EXPECT_EQ(g.mHostFrames[0][0], nullptr);
    EXPECT_EQ(in.mOutFrame->mData[7], 0.5f);
    EXPECT_FALSE(in.mOutFrame->mHeader.mEndOfData);
    EXPECT_DOUBLE_EQ(in.mOutFrame->mHeader.frameStep, 64);
    EXPECT_EQ(in.run(true), kRunNeedInput);

    // The host's hop replaces the frame's own.
    g.mHostHop = 256;
    g.mHostFrames[0][0] = host.get();
    in.run(true);
    // The frame itself still says 64, so 256 can only come from mHostHop.
    EXPECT_DOUBLE_EQ(in.mOutFrame->mHeader.frameStep, 256);
    g.mHostHop = -1;

    // The end with a frame still in the slot: the frame first.
    g.mHostInputDone = true;
    // The done flag and a last frame may arrive together. The slot has to be looked at before the
    // flag, otherwise this frame would be lost.
    g.mHostFrames[0][0] = host.get();
    EXPECT_EQ(in.run(true), kRunFrame);
    EXPECT_EQ(in.run(true), kRunEnd);
    EXPECT_TRUE(in.mOutFrame->mHeader.mEndOfData);
    // The end is stable: a further run reports it again instead of going back to waiting.
    EXPECT_EQ(in.run(true), kRunEnd);
}

TEST_F(FftFrameInputTest, TheHostsPointersNeverEnterTheGraph) {
    ICanalFftFrame& in = make();
    Stand stranger(&g);
    // The frame's own links are noted before the run, to show afterwards that copying a host's
    // frame leaves them as they were.
    Module* ownWriter = in.mOutFrame->mWriter;
    std::vector<Module*> ownReaders = in.mOutFrame->mReaders;
    {
        auto host = hostFrame(0.25f);
        // Were these links copied along with the samples, the graph would take `stranger` for a
        // neighbour of this input.
        host->mWriter = &stranger;
        host->mReaders.push_back(&stranger);
        g.mHostFrames[0][0] = host.get();
        in.run(true);
    }  // the host frees its frame
    EXPECT_EQ(in.mOutFrame->mWriter, ownWriter);
    EXPECT_EQ(in.mOutFrame->mReaders, ownReaders);
    // The limit describes the input's own buffer, so it too must not be taken from the host.
    EXPECT_EQ(in.mOutFrame->mLimit, 1026);

    // 4096 floats do not fit the 1026 of the output frame. The input has to refuse them before
    // copying, and the message names both sizes so that the host can see the mismatch.
    auto large = std::make_unique<FftFrame>(4096);
    g.mHostFrames[0][0] = large.get();
    try {
        in.run(true);
        FAIL();
    } catch (const krv::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("4096"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("1026"), std::string::npos) << e.what();
    }
}

TEST_F(FftFrameInputTest, OnlyFftFramesAreTaken) {
    ICanalFftFrame& in = make();
    // A plain frame carries tag 0, and the message ends with the tag that was refused.
    DataFrame plain(10, 0, true);
    g.mHostFrames[0][0] = &plain;
    try {
        in.run(true);
        FAIL();
    } catch (const krv::InternalError& e) {
        EXPECT_STREQ(e.what(),
                     "Korvane::InternalError::ICanalFftFrame::copyFrame input pointer with frame tag not supported 0\n");
    }
}

TEST_F(FftFrameInputTest, AVoicingFileWithoutDataIsFatal) {
    krvtest::TempDir dir;
    const std::string empty = dir.write("empty.txt", "").string();
    frame_input(g);
    // The voicing file exists but is empty. It is read while the input is built, so the run ends
    // there, with the path in the message, before any frame is asked for.
    g.mInput[0].mVufFile = empty;
    try {
        std::unique_ptr<Module> in(new_canal_specdata(&g, 0, 0, &g.mInput[0]));
        FAIL();
    } catch (const krv::KernelExit& e) {
        EXPECT_NE(std::string(e.what()).find(empty), std::string::npos) << e.what();
    }
}

// ---- Analysis frames

class DataFrameInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }
    // FFT size 8 (5 bins) at 8000 Hz unless told otherwise.
    ICanalDataFrame& make(int channel = 0, int channels = 1, int slots = 1, double rate = 8000, int fft = 8) {
        frame_input(g, channels);
        g.mInput[0].mRateFactor = rate;
        g.mInput[0].mWindowSize = fft;
        g.mInput[0].mWindowSizeMax = fft;
        g.mAnalysis[0].mFftSize = fft;
        // This replaces the single slot per channel set up by frame_input. The slots are
        // interleaved by channel, so a channel has slots / channels sub-frames.
        g.mHostFrames[0].assign(static_cast<size_t>(slots), nullptr);
        // Earlier inputs stay alive in the vector, and a returned reference survives its growth
        // because the vector moves only the pointers.
        inputs.emplace_back(static_cast<ICanalDataFrame*>(new_canal_analysisdata(&g, channel, 0, &g.mInput[0])));
        return *inputs.back();
    }
    // A host frame of 5 bins with the given frequencies and advance.
    DataFrameAna* host(std::vector<float> freqs, double advance = 64, uint32_t code = 0x800) {
        auto* f = new DataFrameAna(10, code);
        f->mCode = code;
        f->resize(10);
        // Ten floats are five bins of two members: (0.1, 0.2), (0.3, 0.4) up to (0.9, 1.0). The
        // largest first member is therefore 0.9.
        for (int i = 0; i < 10; ++i) f->mData[i] = 0.1f * (i + 1);
        // An empty list leaves the frame without bin frequencies, which is a valid input of its
        // own.
        f->mFreq.resize(static_cast<int>(freqs.size()));
        for (size_t i = 0; i < freqs.size(); ++i) f->mFreq[static_cast<int>(i)] = freqs[i];
        f->mHeader.inframeStep = advance;
        f->mHeader.frameStep = advance;
        f->mHeader.mSampleRate = 8000;
        // The fixture owns each host frame until the test ends, so the pointers in the slots stay
        // valid after a step.
        frames.emplace_back(f);
        return f;
    }
    Globals g;
    std::vector<std::unique_ptr<ICanalDataFrame>> inputs;
    std::vector<std::unique_ptr<DataFrameAna>> frames;
};

TEST_F(DataFrameInputTest, AChannelTakesItsLastSlotAndFoldsTheEarlierOnes) {
    // Channel 1 of two owns slots 1, 3 and 5 of the six. Slot 5 is its last and gives the frame; 1
    // and 3 are folded into it and then emptied.
    ICanalDataFrame& in = make(1, 2, 6);
    auto& slots = g.mHostFrames[0];
    for (int s = 0; s < 6; ++s) slots[static_cast<size_t>(s)] = host({}, 10 + s);  // no bin frequencies
    EXPECT_EQ(in.run(true), kRunFrame);
    EXPECT_EQ(slots[1], nullptr);
    EXPECT_EQ(slots[3], nullptr);
    // Unlike the FFT frame input, this one leaves its last slot filled. Slot 0 belongs to channel
    // 0 and must not be touched.
    EXPECT_NE(slots[5], nullptr);
    EXPECT_NE(slots[0], nullptr);
    EXPECT_DOUBLE_EQ(in.mOutFrame->mHeader.inframeStep, 15 + 11 + 13);  // the advances are summed
}

TEST_F(DataFrameInputTest, TheFirstFrameIsMarkedForANewStart) {
    ICanalDataFrame& in = make(0, 1, 2);
    auto& slots = g.mHostFrames[0];
    slots[0] = host({0, 1000, 2000, 3000, 4000});
    DataFrameAna* last = host({0, 1000, 2000, 3000, 4000});
    last->mHeader.inSegEndTime = 0.5;
    // The factor differs from 1 so that its effect shows in the last value of mSpecInfo: 2.0 * 0.9
    // = 1.8.
    last->mHeader.mExt.mNormFact = 2.0f;
    slots[1] = last;
    in.run(true);
    const DataFrame& out = *in.mOutFrame;
    // One entry for each of the five bins, all set to 1.
    ASSERT_EQ(out.mvPhSyncOffset.size(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out.mvPhSyncOffset[i], 1);
    const FrameExtHeader& ext = out.mHeader.mExt;
    EXPECT_EQ(ext.mInfo, 1);
    ASSERT_EQ(ext.mSpecInfo.size(), 4);
    EXPECT_FLOAT_EQ(ext.mSpecInfo[0], 0.5f);
    EXPECT_FLOAT_EQ(ext.mSpecInfo[1], 0.5f);
    EXPECT_FLOAT_EQ(ext.mSpecInfo[2], 1.0f);
    EXPECT_FLOAT_EQ(ext.mSpecInfo[3], 2.0f * 0.9f);  // the largest first member
    EXPECT_EQ(slots[0], nullptr);  // slot c
    EXPECT_NE(slots[1], nullptr);
}

TEST_F(DataFrameInputTest, LaterSubFramesMergeTheirBinFrequencies) {
    struct Case {
        float earlierLast, lastLast, expectedLast;
    };
    for (const Case& k : {Case{4000, 4000, 4000}, Case{3990, 4000, 3999.9f}, Case{3990, 3990, 4000}}) {
        g.mHostFrames[0].clear();
        // A new input for each case, since only the first step of an input is treated as a new
        // start and the merge under test comes with the second.
        ICanalDataFrame& in = make(0, 1, 2);
        auto& slots = g.mHostFrames[0];
        slots[0] = host({0, 1000, 2000, 3000, 4000});
        slots[1] = host({0, 1000, 2000, 3000, 4000});
        in.run(true);  // the first step marks a new start
        slots[0] = host({0, 1000, 2000, 3000, k.earlierLast});
        slots[1] = host({0, 1000, 2020, 3000, k.lastLast});
        in.run(true);
        const DataFrame& out = *in.mOutFrame;
        EXPECT_NEAR(out.mFreq[1], 1000, 1e-2);
        // 2000 and 2020 meet at their midpoint; both sub-frames have the same data and the same
        // advance here.
        EXPECT_NEAR(out.mFreq[2], 2010, 1e-2);
        // The top bin lies at half the rate, 4000 Hz, and does not follow the midpoint: 3990 with
        // 4000 gives 3999.9 and not 3995, and 3990 twice gives 4000.
        EXPECT_FLOAT_EQ(out.mFreq[4], k.expectedLast);
        // Two sub-frames of 64 each: the merged frame advances by their sum.
        EXPECT_DOUBLE_EQ(out.mHeader.inframeStep, 128);
        EXPECT_EQ(slots[0], nullptr);
    }
}

TEST_F(DataFrameInputTest, TimesRecordsAndTheRebuiltSegment) {
    ICanalDataFrame& in = make();
    g.mHostUserData.resize(1);
    g.mHostUserData[0] = 9;
    auto* ext = new FloatTripleVectors;
    ext->floats.resize(1);
    ext->floats[0] = 6;
    g.mFrameExt = make_late_owned(ext);
    g.mAnalysis[0].mSynTr = true;
    // A constant dilation of 2 differs from the host's factor of 5, so the value in the output
    // tells which of the two was used.
    g.mBPF.setConstant(BPT_DILATION, 2.0);
    auto& slot = g.mHostFrames[0][0];
    std::vector<double> running;
    for (int s = 0; s < 3; ++s) {
        DataFrameAna* f = host({0, 1000, 2000, 3000, 4000}, 80);
        f->mHeader.pc_stretch_factors.resize(1);
        f->mHeader.pc_stretch_factors[0] = 5;
        // Only the third step declares the host's segment as given. The first two must replace the
        // factor 5 by the dilation 2, the third must keep the 5.
        g.mHostSegmentGiven = s == 2;
        slot = f;
        in.run(true);
        const FrameHeader& h = in.mOutFrame->mHeader;
        running.push_back(h.inSegEndTime);
        EXPECT_EQ(h.mVecF.size(), 1);
        EXPECT_EQ(h.mVecF[0], 9);
        EXPECT_EQ(h.mExt.mvFloatExt.size(), 1);
        EXPECT_EQ(h.pc_stretch_factors[0], s == 2 ? 5 : 2);
    }
    // Each time is the sum of the advances before that frame, divided by the rate: 0, then 80 /
    // 8000 = 0.01 s, then 0.02 s. The exact comparison holds because doubling a double does not
    // round.
    EXPECT_EQ(running, (std::vector<double>{0, 80 / 8000.0, 160 / 8000.0}));
    // A reset has to bring the running time back to zero, otherwise the next frame would be
    // stamped 0.03 s.
    in.reset();
    slot = host({0, 1000, 2000, 3000, 4000}, 80);
    in.run(true);
    EXPECT_EQ(in.mOutFrame->mHeader.inSegEndTime, 0.0);
}

TEST_F(DataFrameInputTest, Errors) {
    {
        ICanalDataFrame& in = make(0, 1, 2);
        // Only the earlier sub-frame is present and the channel's last slot is null. A half-filled
        // set is an error, not a reason to wait.
        g.mHostFrames[0][0] = host({});
        try {
            in.run(true);
            FAIL();
        } catch (const krv::InternalError& e) {
            EXPECT_STREQ(e.what(), "Korvane::InternalError::ICanalDataFrame::copyFrame input pointer is zero");
        }
    }
    {
        ICanalDataFrame& in = make(0, 2, 3);
        g.mHostFrames[0][0] = host({});
        EXPECT_THROW(in.run(true), krv::InternalError);  // three slots do not divide among two channels
    }
    {
        ICanalDataFrame& in = make(0, 1, 2);
        auto& slots = g.mHostFrames[0];
        slots[0] = host({0, 1000, 2000, 3000, 4000});
        slots[1] = host({0, 1000, 2000, 3000, 4000});
        // The first step must succeed, so that the short list below is met by the merge of a later
        // step.
        in.run(true);
        // Two frequencies for five bins: merging them would read past the end of the list.
        slots[0] = host({0, 1000});  // too short for the frame's bins
        slots[1] = host({0, 1000, 2000, 3000, 4000});
        EXPECT_THROW(in.run(true), krv::InternalError);
    }
}

// ---- Spectra

class SpectrumInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }
    Module_Canal_Data_Mem& make(bool centred = true) {
        InputParams& in = g.mInput[0];
        in.mFileName = "-";
        in.mRateFactor = kRate;
        in.mWindowSize = 1024;
        // The flag decides where the time stamps begin: half a sample before zero, or at the
        // middle of the first full window.
        in.mCentred = centred;
        g.mAnalysis[0].mFftSize = 1024;
        g.mNumChannels = 1;
        input.reset(static_cast<Module_Canal_Data_Mem*>(
            new_canal_data_mem(&g, &g.mInput[0], &g.mAnalysis[0], 0, 0)));
        return *input;
    }
    Globals g;
    std::unique_ptr<Module_Canal_Data_Mem> input;
};

TEST_F(SpectrumInputTest, EveryStepStampsTheHostsSpectrum) {
    Module_Canal_Data_Mem& in = make();
    // An eighth of the window: 1024 / 8 = 128.
    EXPECT_DOUBLE_EQ(in.mHop, 128);
    EXPECT_EQ(g.mMemDataHop[0], 128);
    EXPECT_TRUE(g.mMemDataStarted[0][0]);
    EXPECT_TRUE(g.mMemDataStarted[1][0]);
    // The input itself sizes the host's buffer, 1024 + 2 floats, so the host can write only after
    // the input has been built.
    ASSERT_EQ(g.mHostSpectrum[0].size(), 1026);
    EXPECT_EQ(g.mAnalysis[0].mSpectrumRep, 256);
    EXPECT_EQ(in.mOutFrame->mCode, kReprComplex);
    for (int frame = 1; frame <= 5; ++frame) {
        // There is no slot to fill or to clear here: the host overwrites one buffer, and each run
        // copies what it holds at that moment.
        g.mHostSpectrum[0][3] = static_cast<float>(frame);
        // The last spectrum still counts. It is delivered with kRunFrame and carries the end mark
        // itself, where the FFT frame input needs a separate step for the end.
        if (frame == 5) g.mHostInputDone = true;
        EXPECT_EQ(in.run(true), kRunFrame);
        const FrameHeader& h = in.mOutFrame->mHeader;
        // A stamp is the middle of the window, 511.5 samples after its start. Frame 1 gives 511.5
        // - 640 + 128 = -0.5, a window that starts at -512; every frame adds 128, so frame 5 is
        // the first to start at sample 0.
        EXPECT_DOUBLE_EQ(h.mTime, (511.5 - 640 + 128 * frame) / kRate) << frame;
        EXPECT_DOUBLE_EQ(h.frameStep, 128);
        EXPECT_DOUBLE_EQ(h.inframeStep, 128);
        EXPECT_EQ(h.mSampleCount, 1024);
        EXPECT_EQ(h.mExt.mWinLength, 1024);
        EXPECT_EQ(in.mOutFrame->mData[3], static_cast<float>(frame));
        EXPECT_EQ(h.mEndOfData, frame == 5);
    }
    EXPECT_DOUBLE_EQ(in.mOutFrame->mHeader.mTime, 511.5 / kRate);
}

TEST_F(SpectrumInputTest, AnUncentredInputStartsAtItsFirstWindow) {
    Module_Canal_Data_Mem& in = make(false);
    in.run(true);
    // The first window starts at sample 0, which puts its middle at 511.5, four hops later than
    // the first stamp of a centred input.
    EXPECT_DOUBLE_EQ(in.mOutFrame->mHeader.mTime, 511.5 / kRate);
}

TEST_F(SpectrumInputTest, WithoutAnFftSizeTheSpectrumHoldsAWindow) {
    g.mInput[0].mRateFactor = kRate;
    g.mInput[0].mWindowSize = 1000;
    g.mNumChannels = 1;
    std::unique_ptr<Module> in(new_canal_data_mem(&g, &g.mInput[0], &g.mAnalysis[0], 0, 0));
    // The missing size is derived from the window of 1000, and the buffer follows the derived size
    // and not the window.
    EXPECT_EQ(g.mAnalysis[0].mFftSize, 1024);
    EXPECT_EQ(g.mHostSpectrum[0].size(), 1026);
}

TEST_F(SpectrumInputTest, TheInputIndexMustMatch) {
    // The record claims index 1 while the factory is called for input 0. This ends the run instead
    // of reading another input's settings.
    g.mInput[0].mInputIndex = 1;
    g.mInput[0].mRateFactor = kRate;
    g.mInput[0].mWindowSize = 1024;
    try {
        std::unique_ptr<Module> in(new_canal_data_mem(&g, &g.mInput[0], &g.mAnalysis[0], 0, 0));
        FAIL();
    } catch (const krv::KernelExit& e) {
        EXPECT_STREQ(e.what(), "bug in new_canal_data_mem :: track number does not match\n");
    }
}

TEST(MemoryInputRate, EveryMemoryInputNeedsItsRate) {
    // This test uses no fixture, so it has to load the messages itself.
    krvtest::load_built_catalogue();
    Globals g;
    frame_input(g);
    // A host's memory has no header to take a rate from, so a missing one must be refused by all
    // three factories.
    g.mInput[0].mRateFactor = -1;
    g.mAnalysis[0].mFftSize = 1024;
    // The temporary owner deletes the module should the factory return after all, so a failing
    // test leaks nothing.
    EXPECT_THROW(std::unique_ptr<Module>(new_canal_specdata(&g, 0, 0, &g.mInput[0])), krv::ParameterError);
    EXPECT_THROW(std::unique_ptr<Module>(new_canal_analysisdata(&g, 0, 0, &g.mInput[0])), krv::ParameterError);
    EXPECT_THROW(std::unique_ptr<Module>(new_canal_data_mem(&g, &g.mInput[0], &g.mAnalysis[0], 0, 0)),
                 krv::ParameterError);
}

}  // namespace

// Construction from the settings, connection and the refusals of the synthesis module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "synth_fixture.h"
#include "test_support.h"

namespace {

using synth_test::Synth;

// Checks what the synthesis module takes from the shared settings in s.g, what it refuses and what
// it prints. The settings and the input format are read while make() builds and connects the
// module, so they are set beforehand; a bad channel list or input format throws there, while the
// missing voiced/unvoiced frequency shows up in run(). A living module is listed in
// s.g.mSynthModules and leaves the list when destroyed. Note that s.module.reset() destroys the
// module, whereas m.reset() rewinds it.
TEST(SynthModule, InterChannelChannelList) {
    krvtest::load_built_catalogue();
    {  // an empty list with a frequency and two channels takes both
        Synth s(1024, {1024}, "hanning", 2);
        s.g.mProc.mIcps = 1000;
        EXPECT_EQ(s.make().mvICPSChans, (std::vector<int>{0, 1}));
        // Integer division: 1024000 / 44100 gives 23, and the added one counts bin 0, so bins 0 to
        // 23 make 24.
        EXPECT_EQ(s.module->mICPSBins, 1024 * 1000 / 44100 + 1);
    }
    {  // three channels: the list stays empty; no synchronisation
        Synth s(1024, {1024}, "hanning", 3);
        s.g.mProc.mIcps = 1000;
        EXPECT_TRUE(s.make().mvICPSChans.empty());
        EXPECT_EQ(s.module->mICPSBins, 0);
    }
    {  // channel 2 of a stereo run is accepted, channel 3 is not
        Synth s(1024, {1024}, "hanning", 2);
        s.g.mProc.mIcps = 1000;
        // The setting counts channels from 0 and the message from 1: index 2 is reported as
        // channel 3, outside the range 1 to 2.
        s.g.mProc.mIcpsChannels = {0, 1};
        EXPECT_NO_THROW(s.make());
        // Destroying the accepted module takes it off the list, so the empty list checked at the
        // end speaks for the failed construction alone.
        s.module.reset();
        s.g.mProc.mIcpsChannels = {0, 2};
        std::string text;
        format_string(text, lang_getmessage("leccmd:parameterrangei"), 1, 2, "-icps channel list", 3);
        try {
            s.make();
            FAIL();
        } catch (const krv_2_99_94::ParameterError& e) {
            EXPECT_EQ(std::string(e.what()), "Korvane::Parameter Error::leccmd::\n" + text);
            EXPECT_EQ(e.exitValue(), -1);
        }
        EXPECT_TRUE(s.g.mSynthModules.empty());
    }
}

TEST(SynthModule, SettingsAndTheListOfSynthesisModules) {
    Synth s;
    s.g.mInput[0].mStepAuto = false;
    s.g.mAnalysis[0].mTransMode = 2;
    s.g.mProc.mSynSub = 3;
    Module_Synthese& m = s.make();
    EXPECT_FALSE(m.mlUnlock);
    EXPECT_EQ(m.mTransposeMode, 2);
    EXPECT_EQ(m.mSubdivisions, 3);
    EXPECT_EQ(m.mFftSize, 1024);
    EXPECT_DOUBLE_EQ(m.mBinWidth, 44100.0 / 1024);
    EXPECT_EQ(m.mvSquaredWindows.size(), 1u);
    EXPECT_FLOAT_EQ(m.mvSquaredWindows[0][300], s.window().window()[300] * s.window().window()[300]);
    EXPECT_EQ(m.mOutFrame->mCode, 4096u);
    // 1024 samples plus two: room for the 513 value pairs of the half spectrum in the same buffer.
    EXPECT_EQ(m.mOutFrame->mLimit, 1026);
    // The module keeps a pointer to the fixture's frame, so header changes made after make() reach
    // it without connecting again.
    EXPECT_EQ(m.mInFrame, &s.input);
    EXPECT_EQ(m.mRandom.state(), 0x1330Eu);
    ASSERT_EQ(s.g.mSynthModules.size(), 1u);
    EXPECT_EQ(s.g.mSynthModules[0], &m);
    s.module.reset();
    EXPECT_TRUE(s.g.mSynthModules.empty());
}

// The module builds the shape-invariant synthesis (the command line decides whether it is offered)
// and prints its settings after the transposition limits.
TEST(SynthModule, ShapeInvariantSettingsArePrinted) {
    krvtest::load_built_catalogue();
    for (int shape : {0, 4}) {
        SCOPED_TRACE(shape);
        Synth s;
        s.g.mProc.mShape = shape;
        s.make();
        // Capturing starts after make(), which keeps anything written during construction out of
        // the text searched.
        testing::internal::CaptureStderr();
        s.module->printParams();
        const std::string err = testing::internal::GetCapturedStderr();
        const struct {
            const char* label;
            const char* value;
        } lines[] = {{"shape invariance", ": 4"},
                     {"shape overlap method", ": 2"},
                     {"shape amplitude-sum threshold", ": 0.999"},
                     {"shape interpolation correlation", ": 0.9"},
                     {"randomisation start value", ": 0.3"}};
        size_t cursor = err.find("transposition");
        for (const auto& line : lines) {
            // Each search starts at the previous match, so the labels must appear in the listed
            // order and after the transposition lines. For shape 0 none of them may appear there.
            const size_t at = err.find(line.label, cursor == std::string::npos ? 0 : cursor);
            if (shape == 0) {
                EXPECT_EQ(at, std::string::npos) << line.label << "\n" << err;
                continue;
            }
            ASSERT_NE(at, std::string::npos) << line.label << "\n" << err;
            // The comparison starts at the first colon after the label and covers just the length
            // of the expected text, so the padding before the colon and whatever follows the value
            // do not matter.
            EXPECT_EQ(err.compare(err.find(':', at), std::strlen(line.value), line.value), 0) << err.substr(at, 60);
            cursor = at;
        }
    }
}

TEST(SynthModule, Refusals) {
    krvtest::load_built_catalogue();
    {  // a signal frame is no spectrum
        Synth s;
        // The code is changed before make(), since the format is checked on connection and no
        // module comes into being.
        s.input.mCode = 4096;
        try {
            s.make();
            FAIL();
        } catch (const krv_2_99_94::ParameterError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Korvane::Parameter Error::<<Module_Synthese::connect()>>\n") +
                                                 lang_getmessage("synthese:connectformaterror"));
        }
    }
    {  // forced randomisation needs a voiced/unvoiced frequency
        Synth s;
        s.g.mProc.mRndForce = true;
        s.make();
        s.describe(0, 256);
        // A negative frequency stands for none here. Construction accepts the forced setting,
        // because the frequency arrives with the frame header and can be checked only once a frame
        // is run.
        s.input.mHeader.mExt.mVUFreq = -1.0;
        s.complexFrame([](int64_t) { return 0.0; }, 0);
        try {
            s.module->run(true);
            FAIL();
        } catch (const krv_2_99_94::InternalError& e) {
            EXPECT_EQ(std::string(e.what()), "Korvane::InternalError::synthese::connectcannot force randomization without vuf\n");
        }
    }
}

TEST(SynthModule, ResetStartsTheTimeLineAgain) {
    Synth s;
    Module_Synthese& m = s.make();
    std::vector<float> first = synth_test::identity_run(s, [](int64_t n) { return std::sin(0.01 * n); }, 10, 256);
    // Moves the generator on by at least one step, so that finding the start state afterwards is
    // the work of reset() even if the run drew no random numbers.
    m.mRandom.next();
    m.reset();
    EXPECT_EQ(m.mRandom.state(), 0x1330Eu);
    EXPECT_TRUE(m.mFirstBlock);
    EXPECT_TRUE(m.mFrameQueue.empty());
    EXPECT_TRUE(m.mSegmentQueue.empty());
    // The emptied queue still has frames on its free list, ready for the next run.
    EXPECT_GT(m.mFrameQueue.freeCount(), 0);
    // The end-of-data mark lives in the fixture's input frame, not in the module, so it is cleared
    // here before the second run.
    s.input.mHeader.mEndOfData = 0;
    std::vector<float> second = synth_test::identity_run(s, [](int64_t n) { return std::sin(0.01 * n); }, 10, 256);
    // Exact equality of all samples: a phase, position or overlap remainder surviving the reset
    // would show as a difference.
    EXPECT_EQ(first, second);
}

}  // namespace

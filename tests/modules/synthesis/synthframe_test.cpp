#include <gtest/gtest.h>

#include <memory>

#include "runtime/krverror.h"
#include "synth_fixture.h"

namespace {

using synth_test::Synth;

TEST(SynthFrame, ConstructionReuseCopyAndAssignment) {
    Synth s(1024, {256, 512, 1024});
    Module_Synthese& m = s.make();

    SynthFrame frame(&m, 500, 77, 1024, 44100.0);
    EXPECT_EQ(frame.mTag, kFrameSynth);
    EXPECT_EQ(frame.mKind, 1024u);
    EXPECT_EQ(frame.mCode, 0u);
    EXPECT_EQ(frame.mLimit, 1026);
    EXPECT_EQ(frame.mData.size(), 1026);
    EXPECT_FALSE(frame.mHeader.mExtValid);
    EXPECT_EQ(frame.mWinIndex, 1);  // 512 is nearest to 500
    EXPECT_EQ(frame.mHeader.mSampleCount, 77);
    EXPECT_EQ(frame.mVUFreq, -1.0);
    EXPECT_EQ(frame.mStretch, 1.0);
    EXPECT_TRUE(frame.mSynthesize);

    // Self-assignment changes nothing.
    frame.mReadPos = 33;
    frame.mData[5] = 2.5f;
    frame.assignTo(frame);
    EXPECT_EQ(frame.mReadPos, 33);
    EXPECT_EQ(frame.mData[5], 2.5f);

    // A copy keeps owner, size, window index, read position and flags, not the decoding state.
    frame.mStart = 4000;
    frame.mPhaseStep = 12.0;
    frame.mStretch = 2.0;
    frame.mVUFreq = 300.0;
    frame.mvBinOffset.resize(3);
    frame.mSynthesize = false;
    frame.mIsDuplicate = true;
    std::unique_ptr<DataFrame> copy(frame.clone());
    ASSERT_EQ(copy->mTag, kFrameSynth);
    const auto& c = static_cast<const SynthFrame&>(*copy);
    EXPECT_EQ(c.mOwner, &m);
    EXPECT_EQ(c.mWinSize, 500);
    EXPECT_EQ(c.mWinIndex, 1);
    EXPECT_EQ(c.mReadPos, 33);
    EXPECT_FALSE(c.mSynthesize);
    EXPECT_TRUE(c.mIsDuplicate);
    EXPECT_EQ(c.mData[5], 2.5f);
    EXPECT_EQ(c.mStart, 0);
    EXPECT_EQ(c.mPhaseStep, 0.0);
    EXPECT_EQ(c.mStretch, 1.0);
    EXPECT_EQ(c.mVUFreq, -1.0);
    EXPECT_TRUE(c.mvBinOffset.empty());
    EXPECT_TRUE(c.mHeader.mExtValid);

    // From an analysis frame of window 1024: its length, the nearest index, heard, from its start.
    DataFrameAna ana(1026, 0x100);
    ana.mHeader.mExt.mWinLength = 1024;
    ana.mHeader.mSampleCount = 900;
    frame.assignTo(ana);
    EXPECT_EQ(frame.mWinSize, 1024);
    EXPECT_EQ(frame.mWinIndex, 2);
    EXPECT_TRUE(frame.mSynthesize);
    EXPECT_FALSE(frame.mIsDuplicate);
    EXPECT_EQ(frame.mReadPos, 0);
    EXPECT_EQ(frame.mHeader.mSampleCount, 900);
    EXPECT_EQ(frame.mStart, 4000);  // kept until decoding

    // Without an extended header the source cannot say its window length.
    DataFrame plain(1026, 0x100, false);
    try {
        frame.assignTo(plain);
        FAIL();
    } catch (const krv_2_99_94::KRVError& e) {
        EXPECT_EQ(std::string(e.what()), "SynthFrame::assignTocannot retrieve extended header info\n");
    }

    // Re-initialisation for reuse keeps the start until the next decoding.
    frame.mReadPos = -1;
    frame.mSynthesize = false;
    frame.reinit(256, 5);
    EXPECT_EQ(frame.mWinIndex, 0);
    EXPECT_EQ(frame.mReadPos, 0);
    EXPECT_TRUE(frame.mSynthesize);
    EXPECT_EQ(frame.mStart, 4000);
}

}  // namespace

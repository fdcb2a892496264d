/*
 * Checks that an FftFrame keeps its spectrum representations and the views laid over them in step.
 * The tests size representations for a length of 8 and check the resulting sizes and data
 * pointers. Copies made by assignTo and clone need views into their own storage, because a view
 * still aimed at the source would read another frame's memory.
 */
#include "modules/fftframe.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(FftFrameTest, NewFrameCarriesEveryRepresentation) {
    FftFrame f(1026);
    EXPECT_EQ(f.mTag, kFrameFft);
    EXPECT_EQ(f.mCode, 7936u);
    EXPECT_TRUE(f.mHeader.mExtValid);
    EXPECT_EQ(f.mLimit, 1026);
    EXPECT_EQ(f.mData.size(), 1026);
    EXPECT_EQ(f.mCplx.size(), 0);
    EXPECT_EQ(f.mTrend.size(), 0);
    EXPECT_EQ(f.mAmpPhase.size(), 0);
    EXPECT_EQ(f.mFreass.size(), 0);
    EXPECT_EQ(f.mTreass.size(), 0);
    EXPECT_EQ(f.mTreassD.size(), 0);
    EXPECT_EQ(f.mEnergyNormFact, -1.0f);
}

TEST(FftFrameTest, SizingPointsTheViewsIntoTheMembers) {
    FftFrame f(10);
    // A length of 8 gives 8 / 2 + 1 = 5 bins and 8 + 2 = 10 floats, stored as interleaved pairs.
    // The real view therefore takes every second float from index 0, and the imaginary view that
    // was not requested stays empty.
    f.sizeAmpPhase(8, true, false);
    ASSERT_EQ(f.mAmpPhase.size(), 10);
    EXPECT_EQ(f.mRealView.size(), 5);
    EXPECT_EQ(f.mRealView.step(), 2);
    EXPECT_EQ(f.mRealView.data(), f.mAmpPhase.data());
    EXPECT_EQ(f.mImagView.size(), 0);

    // Sizing for the imaginary half alone must also reset the real view, to size 0 and step 1, or
    // it would keep its earlier shape.
    f.sizeAmpPhase(8, false, true);
    EXPECT_EQ(f.mRealView.size(), 0);
    EXPECT_EQ(f.mRealView.step(), 1);
    EXPECT_EQ(f.mImagView.size(), 5);
    EXPECT_EQ(f.mImagView.data(), f.mAmpPhase.data() + 1);

    // The complex form holds 8 / 2 = 4 values, one fewer than the 5 bins of the other forms.
    f.sizeComplex(8);
    EXPECT_EQ(f.mCplx.size(), 4);
    EXPECT_EQ(f.mCplxView.size(), 4);
    EXPECT_EQ(f.mCplxView.data(), f.mCplx.data());
    f.clearComplex();
    EXPECT_EQ(f.mCplxView.size(), 0);

    f.sizeFreass(8);
    f.sizeTreass(8);
    f.sizeTreassD(8);
    EXPECT_EQ(f.mFreass.size(), 5);
    EXPECT_EQ(f.mTreass.size(), 5);
    EXPECT_EQ(f.mTreassD.size(), 5);
    f.sizeFrequency(8);
    EXPECT_EQ(f.mFreq.size(), 5);
    EXPECT_EQ(f.mFreqReady, 1);

    f.clearAmpPhase();
    EXPECT_EQ(f.mAmpPhase.size(), 0);
    EXPECT_EQ(f.mRealView.size(), 0);
    EXPECT_EQ(f.mImagView.size(), 0);
}

TEST(FftFrameTest, CopyFromAPlainFrameLeavesEveryMemberEmpty) {
    FftFrame f(10);
    f.sizeComplex(8);
    f.sizeAmpPhase(8, true, true);
    f.sizeTreass(8);
    f.mEnergyNormFact = 3.0f;
    DataFrame plain(10, 0x200, true);
    // assignTo copies from its argument into f, so everything sized above must be dropped and the
    // energy factor returns to -1, the value of a new frame.
    f.assignTo(plain);
    EXPECT_EQ(f.mCplx.size(), 0);
    EXPECT_EQ(f.mTrend.size(), 0);
    EXPECT_EQ(f.mAmpPhase.size(), 0);
    EXPECT_EQ(f.mTreass.size(), 0);
    EXPECT_EQ(f.mEnergyNormFact, -1.0f);
    EXPECT_EQ(f.mRealView.size(), 0);
    EXPECT_EQ(f.mImagView.size(), 0);
    // The plain frame's pairs view lies over its main buffer: ours must not reach past our spectrum.
    EXPECT_EQ(f.mCplxView.size(), 0);
    EXPECT_EQ(f.mCode, 0x200u);
}

TEST(FftFrameTest, CopyOfAmplitudesOnlyKeepsThatShape) {
    FftFrame source(10);
    source.sizeAmpPhase(8, true, false);
    for (int k = 0; k < 10; ++k) source.mAmpPhase[k] = static_cast<float>(k);
    source.sizeComplex(8);
    source.mCplx[1] = {1.0f, 2.0f};
    source.mEnergyNormFact = 0.5f;
    FftFrame copy(10);
    copy.assignTo(source);
    EXPECT_EQ(copy.mRealView.size(), 5);
    EXPECT_EQ(copy.mImagView.size(), 0);
    EXPECT_EQ(copy.mRealView.data(), copy.mAmpPhase.data());
    EXPECT_NE(copy.mAmpPhase.data(), source.mAmpPhase.data());
    EXPECT_EQ(copy.mRealView[2], 4.0f);
    EXPECT_EQ(copy.mCplxView.data(), copy.mCplx.data());
    EXPECT_EQ(copy.mCplxView[1], std::complex<float>(1.0f, 2.0f));
    EXPECT_EQ(copy.mEnergyNormFact, 0.5f);
}

TEST(FftFrameTest, CloneIsAnFftFrameWithItsOwnStorage) {
    FftFrame source(10);
    source.sizeAmpPhase(8, true, true);
    source.mAmpPhase[3] = 7.0f;
    source.sizeFreass(8);
    source.mFreass[4] = 2.0f;
    std::unique_ptr<DataFrame> clone(source.clone());
    ASSERT_EQ(clone->mTag, kFrameFft);
    EXPECT_EQ(clone->mCode, 7936u);
    auto* copy = static_cast<FftFrame*>(clone.get());
    EXPECT_EQ(copy->mAmpPhase[3], 7.0f);
    EXPECT_EQ(copy->mFreass[4], 2.0f);
    // Index 1 of the imaginary view is float 2 * 1 + 1 = 3 of the pairs, set to 7 in the source.
    EXPECT_EQ(copy->mImagView[1], 7.0f);
    EXPECT_NE(copy->mAmpPhase.data(), source.mAmpPhase.data());
    EXPECT_NE(copy->mFreass.data(), source.mFreass.data());
}

TEST(FftFrameTest, WorkBufferIsSizedOncePerFrame) {
    FftFrame f(10);
    f.sizeAmpPhase(8, true, true);
    f.clearWorkBuffer();
    f.prepareWorkBuffer();
    ASSERT_EQ(f.mFreq.size(), 5);
    EXPECT_EQ(f.mFreqReady, 1);
    // The 9 is a marker: a second prepareWorkBuffer that rebuilt the frequencies would overwrite
    // it, so its survival shows that a ready buffer is left alone.
    f.mFreq[2] = 9.0f;
    f.prepareWorkBuffer();
    EXPECT_EQ(f.mFreq[2], 9.0f);
    f.clearWorkBuffer();
    EXPECT_EQ(f.mFreq.size(), 0);
    EXPECT_EQ(f.mFreqReady, 0);
}

}  // namespace

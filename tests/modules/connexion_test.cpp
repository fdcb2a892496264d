/*
 * Tests the frames that modules pass to each other: sizing by representation code, the views into
 * the main buffer, deep copies, the header with its optional extended part, and the analysis frame
 * built on top of them. A frame's code and value count decide which per-bin vectors are sized, and
 * two values make one bin. Copies are checked by changing or destroying the source afterwards. The
 * second half checks how frequencies that are off by one phase ambiguity step are corrected around
 * spectral peaks, and last how two frames exchange their per-bin marks.
 */
#include "modules/connexion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "modules/module.h"
#include "runtime/krverror.h"
#include "runtime/util.h"

using krv_2_99_94::KRVError;

namespace {

// A module that does nothing. The tests need only its address, as a frame's writer or reader.
struct Stub : Module {
    Stub() : Module(nullptr, 0, 0, 512) {}
    int run(bool) override { return 0; }
};

TEST(DataFrameTest, NewFrameIsZeroFilledAndUnread) {
    std::unique_ptr<DataFrame> f(new_dataframe(1024, 4096, false));
    EXPECT_EQ(f->mTag, kFrameData);
    EXPECT_EQ(f->mKind, kModuleTypeUnknown);
    EXPECT_EQ(static_cast<int>(f->mKind), get_moduletype(""));
    EXPECT_EQ(f->mLimit, 1024);
    EXPECT_EQ(f->mCode, 4096u);
    ASSERT_EQ(f->mData.size(), 1024);
    for (float v : f->mData) ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(f->mReaders.empty());
    EXPECT_EQ(f->mWriter, nullptr);
    EXPECT_FALSE(f->mHeader.mExtValid);
    EXPECT_EQ(f->mHeader.transp_ke_factor, 1.0);
}

// Without the force flag, a count above the limit throws before anything is touched: limit, size,
// contents and views stay as they were. With the flag, the limit rises to the new count, old
// values stay and the added one is zero.
TEST(DataFrameTest, ResizeBeyondTheLimitThrowsAndChangesNothing) {
    std::unique_ptr<DataFrame> f(new_dataframe(1024, 4096, false));
    f->mData[3] = 7.0f;
    try {
        f->resize(1025, false);
        FAIL() << "no exception";
    } catch (const KRVError& e) {
        EXPECT_STREQ(e.what(), "DataFrame::resize()::resize of connection to 1025 exeeds connection limit 1024\n");
        EXPECT_EQ(e.category(), 48);
        EXPECT_EQ(e.exitValue(), -1);
    }
    EXPECT_EQ(f->mLimit, 1024);
    EXPECT_EQ(f->mData.size(), 1024);
    EXPECT_EQ(f->mData[3], 7.0f);
    // The real view has one entry for every two values, 1024 / 2 = 512.
    EXPECT_EQ(f->mRealView.size(), 512);

    f->resize(1025, true);
    EXPECT_EQ(f->mLimit, 1025);
    EXPECT_EQ(f->mData.size(), 1025);
    EXPECT_EQ(f->mData[3], 7.0f);
    EXPECT_EQ(f->mData[1024], 0.0f);
}

// The limit is checked only when the count changes, so a frame already above its limit can be
// resized to its own size. The per-bin vectors are still brought up to date: 16 values give 8
// frequencies.
TEST(DataFrameTest, ResizeToTheCurrentCountNeverThrows) {
    std::unique_ptr<DataFrame> f(new_dataframe(16, 0x400, false));
    f->mLimit = 4;
    EXPECT_NO_THROW(f->resize(16, false));
    EXPECT_EQ(f->mFreq.size(), 8);
}

// Ten values make five bins. Code 0x400 sizes the frequencies, 0x800 the phase sync offsets as
// well, and code 0 sizes neither but still reserves room. Codes 0x100 and 0x200 do not even
// reserve.
TEST(DataFrameTest, ResizeSizesThePerBinVectorsByCode) {
    struct Case {
        uint32_t code;
        int freq;
        bool ready;
        int sync;
        bool reserves;
    };
    const Case cases[] = {
        {0x100, 0, false, 0, false}, {0x200, 0, false, 0, false}, {0x400, 5, true, 0, true},
        {0x800, 5, true, 5, true},   {0, 0, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        DataFrame f(16, c.code, true);
        f.resize(10);
        EXPECT_EQ(f.mData.size(), 10);
        EXPECT_EQ(f.mFreq.size(), c.freq);
        EXPECT_EQ(f.mFreqReady != 0, c.ready);
        for (float v : f.mFreq) EXPECT_EQ(v, 0.0f);
        EXPECT_EQ(f.mvPhSyncOffset.size(), c.sync);
        EXPECT_EQ(f.mvPhSyncChanOffset.size(), 0);
        EXPECT_EQ(f.mvPhRestart.size(), 0);
        EXPECT_EQ(f.mvIsSin.size(), 0);
        EXPECT_EQ(f.mHeader.mExt.mvBinOffset.size(), 0);
        // Reserved vectors have size 0 but room for every bin, so both size and capacity are
        // checked to tell the two apart.
        if (c.reserves) {
            EXPECT_GE(f.mvIsSin.capacity(), 5);
            EXPECT_GE(f.mvPhRestart.capacity(), 5);
            EXPECT_GE(f.mvPhSyncChanOffset.capacity(), 5);
            EXPECT_GE(f.mHeader.mExt.mSinCplx.capacity(), 5);
            EXPECT_GE(f.mHeader.mExt.mvBinInt2.capacity(), 5);
        } else {
            EXPECT_EQ(f.mvIsSin.capacity(), 0);
            EXPECT_EQ(f.mHeader.mExt.mSpecInfo.capacity(), 0);
        }
    }
}

// Code 0x200 alone gives no frequencies, as the table above shows. The ready flag overrides that,
// and 12 values give 6 of them.
TEST(DataFrameTest, ReadyFlagKeepsTheFrequenciesSized) {
    DataFrame f(16, 0x200, false);
    f.mFreqReady = 1;
    f.resize(12);
    EXPECT_EQ(f.mFreq.size(), 6);
}

// The main buffer holds real and imaginary parts in turn, so both views step by 2 and the
// imaginary one starts one value later. The views must follow each resize.
TEST(DataFrameTest, ViewsCoverTheMainBuffer) {
    DataFrame f(16, 0x200, false);
    f.resize(10);
    for (int k = 0; k < 10; ++k) f.mData[k] = static_cast<float>(k);
    ASSERT_EQ(f.mRealView.size(), 5);
    ASSERT_EQ(f.mImagView.size(), 5);
    ASSERT_EQ(f.mCplxView.size(), 5);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(f.mRealView[k], 2.0f * k);
        EXPECT_EQ(f.mImagView[k], 2.0f * k + 1);
        EXPECT_EQ(f.mCplxView[k], std::complex<float>(2.0f * k, 2.0f * k + 1));
    }
    EXPECT_EQ(f.mRealView.step(), 2);
    EXPECT_EQ(f.mImagView.step(), 2);

    // With an odd count the real view rounds up and the other two round down, so a single value
    // has a real part and no complex bin.
    f.resize(1);
    EXPECT_EQ(f.mRealView.size(), 1);
    EXPECT_EQ(f.mImagView.size(), 0);
    EXPECT_EQ(f.mCplxView.size(), 0);
    f.resize(0);
    EXPECT_EQ(f.mRealView.size(), 0);
}

// Fills a frame with values that differ from those of a fresh one, so that a field left out of a
// copy shows up in the checks.
void fill(DataFrame& f) {
    f.mHeader.mSampleRate = 44100;
    f.mHeader.mTime = 1.5;
    f.mHeader.inSegEndTime = 2.5;
    f.mHeader.transp_ke_factor = 0.5;
    f.mHeader.frameStep = 128;
    f.mHeader.inframeStep = 64;
    f.mHeader.mSampleCount = 99;
    f.mHeader.origTimes = norvix::Vector<double>{1.0, 2.0};
    // The orientation is part of a vector's state and must be copied along with its values.
    f.mHeader.origTimes.setOrientation(true);
    f.mHeader.mSmallD.resize(2);
    f.mHeader.mSmallD[1] = 3.0;
    f.mHeader.mSmallE.resize(3);
    f.mHeader.mSmallE[2] = 4.0f;
    f.mHeader.mVecF = norvix::Vector<double>{5.0};
    f.mHeader.mSmallG.resize(5);
    f.mHeader.mSmallG[4] = 6.0;
    f.mHeader.transp_factors = norvix::Vector<double>{7.0, 8.0};
    f.mHeader.pc_stretch_factors = norvix::Vector<double>{9.0};
    f.mHeader.mEndOfData = 1;
    f.mHeader.mSegmentEnd = 1;
    f.mHeader.mPhaseReversal = 1;
    f.mHeader.mExt.mF0 = 220.0;
    f.mHeader.mExt.mSpecInfo = norvix::Vector<float>{1.0f, 2.0f};
    f.mCode = 0x400;
    f.mKind = 2560;
    f.mZeroFrame = 1;
    f.mHasZeroBins = 1;
    for (int k = 0; k < f.mData.size(); ++k) f.mData[k] = 0.25f * k;
    f.mvIsSin = norvix::Vector<uint8_t>{1, 2, 3};
    f.mvPhSyncChanOffset = norvix::Vector<int8_t>{-1};
    // The count does not change; the call is there because the code set above is new, and it sizes
    // the frequencies and sets their ready flag for it.
    f.resize(f.mData.size());
}

// The data pointer must stay the same: freeing or reallocating the buffer first would lose the
// values that are about to be copied.
TEST(DataFrameTest, AssignToItselfChangesNothing) {
    DataFrame f(10, 0x400, true);
    fill(f);
    const float* data = f.mData.data();
    f.assignTo(f);
    EXPECT_EQ(f.mData.data(), data);
    EXPECT_EQ(f.mData[3], 0.75f);
    EXPECT_EQ(f.mHeader.origTimes.size(), 2);
}

// The target starts smaller and with another code, so the limit, code and vector sizes must all
// come from the source. The writer and readers are copied as pointers, so both frames then name
// the same modules.
TEST(DataFrameTest, AssignToCopiesEverythingIntoOwnStorage) {
    Stub writer, reader1, reader2;
    auto source = std::make_unique<DataFrame>(10, 0, true);
    fill(*source);
    source->mWriter = &writer;
    source->mReaders = {&reader1, &reader2};

    DataFrame copy(4, 0x100, true);
    copy.assignTo(*source);
    EXPECT_EQ(copy.mLimit, 10);
    EXPECT_EQ(copy.mCode, 0x400u);
    EXPECT_EQ(copy.mKind, 2560u);
    EXPECT_EQ(copy.mWriter, &writer);
    EXPECT_EQ(copy.mReaders, (std::vector<Module*>{&reader1, &reader2}));
    EXPECT_EQ(copy.mZeroFrame, 1);
    EXPECT_EQ(copy.mHasZeroBins, 1);
    EXPECT_EQ(copy.mFreqReady, 1);
    EXPECT_EQ(copy.mHeader.mSampleCount, 99);
    EXPECT_EQ(copy.mHeader.mEndOfData, 1);
    EXPECT_EQ(copy.mHeader.mSegmentEnd, 1);
    EXPECT_EQ(copy.mHeader.mPhaseReversal, 1);
    EXPECT_TRUE(copy.mHeader.origTimes.isColumn());
    EXPECT_EQ(copy.mHeader.mSmallE[2], 4.0f);
    EXPECT_EQ(copy.mHeader.mSmallG[4], 6.0);
    EXPECT_EQ(copy.mHeader.mExt.mF0, 220.0);
    ASSERT_EQ(copy.mFreq.size(), 5);
    ASSERT_EQ(copy.mvIsSin.size(), 3);
    EXPECT_EQ(copy.mvPhSyncChanOffset[0], -1);
    // The views must point into the copy's own buffer, not into the source's.
    EXPECT_EQ(copy.mRealView.data(), copy.mData.data());
    EXPECT_EQ(copy.mCplxView.size(), 5);
    EXPECT_FALSE(copy.mData.sharesStorageWith(source->mData));

    // The source is changed and then destroyed. If the copy still looked into it, the checks below
    // would find the new values or freed memory.
    source->mData[2] = 100.0f;
    source->mHeader.origTimes[0] = -1.0;
    source.reset();
    // The second real value is element 2 of the buffer, 0.25 x 2 = 0.5, and not the 100 just
    // written to the source.
    EXPECT_EQ(copy.mRealView[1], 0.5f);
    EXPECT_EQ(copy.mImagView[0], 0.25f);
    EXPECT_EQ(copy.mHeader.origTimes[0], 1.0);
    EXPECT_EQ(copy.mHeader.mExt.mSpecInfo[1], 2.0f);
}

// clone() returns a frame that the caller owns, with buffers of its own for the samples and for
// the header vectors.
TEST(DataFrameTest, CloneAndCopyConstructionShareNothing) {
    DataFrame source(10, 0x400, true);
    fill(source);
    std::unique_ptr<DataFrame> clone(source.clone());
    EXPECT_EQ(clone->mTag, kFrameData);
    EXPECT_TRUE(clone->mHeader.mExtValid);
    EXPECT_EQ(clone->mData[3], 0.75f);
    EXPECT_NE(clone->mData.data(), source.mData.data());
    EXPECT_NE(clone->mHeader.origTimes.data(), source.mHeader.origTimes.data());
}

TEST(FrameHeaderTest, ExtendedHeaderStartsAtItsResetValues) {
    FrameExtHeader ext;
    // Some fields are changed first, so that the test shows reset() restoring them and not only
    // the initial values.
    ext.mF0 = 5;
    ext.mvF0_Sub = norvix::Vector<double>{1.0};
    ext.mNoUnwrap = 1;
    ext.reset();
    const double doubles[] = {ext.mF0, ext.mVUFreq, ext.mRd, ext.mRdscore, ext.mGCI, ext.mVU_SinLimFreq};
    const double expected[] = {-1.0, -4.0, 0.0, 0.0, -1.0, -1.0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(doubles[i], expected[i]) << i;
    EXPECT_EQ(ext.mNormFact, 1.0f);
    EXPECT_EQ(ext.mWinLength, 0);
    EXPECT_EQ(ext.mLastSinBin, -1);
    EXPECT_EQ(ext.mInfo, 0);
    EXPECT_EQ(ext.mSinCplxRefPos, 0);
    EXPECT_EQ(ext.mNoUnwrap, 0);
    EXPECT_EQ(ext.mShapeMaster, 0);
    EXPECT_EQ(ext.mvF0_Sub.size(), 0);
}

// Assigning a header that has an extended part to one without it copies the common fields and
// leaves the target's extended fields at their reset values.
TEST(FrameHeaderTest, ExtendedHeaderIsCopiedOnlyIntoAHeaderThatHasOne) {
    FrameHeader source(true);
    source.mTime = 3.0;
    source.mExt.mWinLength = 1024;
    FrameHeader plain(false), extended(true);
    plain = source;
    extended = source;
    EXPECT_EQ(plain.mTime, 3.0);
    EXPECT_EQ(plain.mExt.mWinLength, 0);
    EXPECT_EQ(extended.mExt.mWinLength, 1024);

    FrameHeaderBase saved;
    // assignBase() takes the common fields only, so they can be saved without the extended part.
    saved.assignBase(source);
    EXPECT_EQ(saved.mTime, 3.0);
}

TEST(FrameHeaderTest, MissingExtendedHeaderThrows) {
    FrameHeader header(false);
    try {
        // The caller's text goes straight in front of the message, with no separator.
        header.getExtHeader("X");
        FAIL() << "no exception";
    } catch (const KRVError& e) {
        EXPECT_STREQ(e.what(), "Xcannot retrieve extended header info\n");
        EXPECT_EQ(e.category(), 48);
        EXPECT_EQ(e.exitValue(), -1);
    }
    FrameHeader extended(true);
    EXPECT_EQ(&extended.getExtHeader("X"), &extended.mExt);
}

// The cast goes by the frame's tag: 1 and 3 mark analysis frames. Each tag is set on an object of
// the matching type, so a returned pointer is valid. A null pointer gives null.
TEST(DataFrameAnaTest, CastAnswersForAnalysisTagsOnly) {
    DataFrame f(4, 0, false);
    DataFrameAna ana;
    for (int tag = 0; tag <= 4; ++tag) {
        const bool analysis = tag == 1 || tag == 3;
        DataFrame* frame = analysis ? &ana : &f;
        frame->mTag = tag;
        EXPECT_EQ(castToDataFrameAna(frame) != nullptr, analysis) << tag;
    }
    EXPECT_EQ(castToDataFrameAna(static_cast<DataFrame*>(nullptr)), nullptr);
}

// 1026 values stand for 513 bins. The analysis vectors get their room at construction but stay
// empty until an analysis fills them, so the size must not be read as a number of results.
TEST(DataFrameAnaTest, SizedFrameReservesItsAnalysisVectors) {
    DataFrameAna ana(1026, 0x400);
    EXPECT_EQ(ana.mTag, kFrameAna);
    EXPECT_TRUE(ana.mHeader.mExtValid);
    EXPECT_EQ(ana.mEnergyNormFact, -1.0f);
    EXPECT_EQ(ana.mFirstPartialAmpPos, 0.0f);
    EXPECT_EQ(ana.mSonie, -1.0f);
    EXPECT_EQ(ana.mvSinParFre.size(), 0);  // reserved, not sized
    EXPECT_GE(ana.mvSinParFre.capacity(), 256);
    EXPECT_GE(ana.mvMaxPos.capacity(), 259);
    EXPECT_GE(ana.mvMinPosAdj.capacity(), 260);
    EXPECT_GE(ana.mEnv.mvPart.capacity(), 1026);
    EXPECT_GE(ana.mEnvPha.mvPart.capacity(), 514);
    EXPECT_EQ(ana.mvMaxPos.size(), 0);
}

// The fields an analysis frame adds must survive both assignTo() and clone(), also when the clone
// is held through a base pointer.
TEST(DataFrameAnaTest, CopyFromAnotherAnalysisFrameAndFromAPlainFrame) {
    DataFrameAna source(16, 0x400);
    source.mEnergyNormFact = 2.0f;
    source.mvMaxPos = norvix::Vector<int32_t>{3, 5};
    source.mEnv.mvPart = norvix::Vector<float>{1.0f, 2.0f};
    source.mEnv.mCont = 15;
    source.mEnv.mIsLog = 1;
    source.mExSourcePha.mCont = 5;
    source.mSonie = 3.0f;
    DataFrameAna copy;
    copy.assignTo(source);
    EXPECT_EQ(copy.mEnergyNormFact, 2.0f);
    EXPECT_EQ(copy.mvMaxPos.size(), 2);
    EXPECT_EQ(copy.mEnv.mCont, 15);
    EXPECT_EQ(copy.mEnv.mIsLog, 1);
    EXPECT_EQ(copy.mEnv.mvPart[1], 2.0f);
    EXPECT_EQ(copy.mExSourcePha.mCont, 5);
    EXPECT_EQ(copy.mSonie, 3.0f);
    std::unique_ptr<DataFrame> clone(source.clone());
    ASSERT_NE(castToDataFrameAna(clone.get()), nullptr);
    EXPECT_EQ(castToDataFrameAna(clone.get())->mvMaxPos[1], 5);

    // A plain frame has no analysis results, so the old ones must be cleared rather than left
    // beside the new data. The target's tag does not change: it is still an analysis frame.
    DataFrame plain(16, 0x400, true);
    copy.assignTo(plain);
    EXPECT_EQ(copy.mEnergyNormFact, -1.0f);
    EXPECT_EQ(copy.mvMaxPos.size(), 0);
    EXPECT_EQ(copy.mEnv.mvPart.size(), 0);
    EXPECT_EQ(copy.mEnv.mCont, 15);  // clearing empties the values and keeps the parts
    EXPECT_EQ(copy.mvSinParFre.size(), 0);
    EXPECT_EQ(copy.mTag, kFrameAna);
}

// R = 44100, advance 128, fftSize 1024: s = R / 128, g = 4. 513 bins of 861.33 Hz, bin 12 one
// ambiguity step low; one peak at bin 20.
class UnwrapTest : public ::testing::Test {
protected:
    static constexpr double kRate = 44100.0;
    // A phase advance is known only modulo one turn, so a frequency measured over 128 samples is
    // known only modulo 44100 / 128 = 344.53 Hz.
    static constexpr double kStep = kRate / 128.0;
    static constexpr float kBin = 861.33f;

    void SetUp() override {
        frame.mHeader.mSampleRate = kRate;
        frame.mHeader.inframeStep = 128.0;
        frame.mFreq.resize(513);
        for (float& f : frame.mFreq) f = kBin;
        // Bin 12 lies in the peak's region, 8 bins below the peak, which is more than the width of
        // 4.
        frame.mFreq[12] = static_cast<float>(kBin - kStep);
        setPeak(20, 10, 30);
    }
    // Peak p owns the bins from mvMinPosAdj[p] up to but not including mvMinPosAdj[p + 1], so one
    // peak needs two bounds there.
    void setPeak(int bin, int lo, int hi) {
        frame.mvMaxPos = norvix::Vector<int32_t>{bin};
        frame.mvMinPos = norvix::Vector<int32_t>{lo};
        frame.mvMinPosAdj = norvix::Vector<int32_t>{lo, hi};
    }
    std::vector<float> freqs() const { return std::vector<float>(frame.mFreq.begin(), frame.mFreq.end()); }

    DataFrameAna frame;
};

TEST_F(UnwrapTest, ABinOneStepLowIsRaised) {
    auto before = freqs();
    frame.unwrapPeakFrequencies(1024);
    // The sum is made in double and then rounded to float, so the comparison can be exact; all
    // other bins must be unchanged.
    before[12] = static_cast<float>(before[12] + kStep);
    EXPECT_EQ(freqs(), before);
}

TEST_F(UnwrapTest, NothingChangesWhenDisabledOrTheRegionIsNarrow) {
    const auto before = freqs();
    frame.mHeader.mExt.mNoUnwrap = 1;
    frame.unwrapPeakFrequencies(1024);
    EXPECT_EQ(freqs(), before);
    frame.mHeader.mExt.mNoUnwrap = 0;
    // The region reaches 3 bins below the peak and 4 above it. Neither side exceeds the width of
    // 4, so bin 12 stays low; it is also outside the region now.
    setPeak(20, 17, 24);
    frame.unwrapPeakFrequencies(1024);
    EXPECT_EQ(freqs(), before);
}

TEST_F(UnwrapTest, APeakAtTheStartOfTheMinimaIsSkipped) {
    const auto before = freqs();
    frame.mvMaxPos = norvix::Vector<int32_t>{20};
    // The peak sits on its own first minimum. The adjusted bounds from SetUp still span a wide
    // region with a low bin in it, so only this rule keeps the bin unchanged.
    frame.mvMinPos = norvix::Vector<int32_t>{20};
    frame.unwrapPeakFrequencies(1024);
    EXPECT_EQ(freqs(), before);
}

TEST_F(UnwrapTest, ABinOneStepHighAboveThePeakIsLowered) {
    // Bin 12 is put right first, which leaves bin 25 as the only one to correct.
    frame.mFreq[12] = kBin;
    frame.mFreq[25] = static_cast<float>(kBin + kStep);
    frame.unwrapPeakFrequencies(1024);
    EXPECT_EQ(frame.mFreq[25], static_cast<float>(double(static_cast<float>(kBin + kStep)) - kStep));
}

TEST_F(UnwrapTest, PeaksAtEitherEndReadOnlyBinsThatExist) {
    frame.mFreq[12] = kBin;
    frame.mFreq[505] = static_cast<float>(kBin - kStep);
    // The peak is on the last of the 513 bins, so it has no upper neighbour, and the bound 513 is
    // one past the end.
    setPeak(512, 500, 513);
    frame.unwrapPeakFrequencies(1024);
    EXPECT_EQ(frame.mFreq[505], static_cast<float>(double(static_cast<float>(kBin - kStep)) + kStep));
    EXPECT_EQ(frame.mFreq[512], kBin);

    frame.mFreq[6] = static_cast<float>(kBin + kStep);
    setPeak(0, 0, 10);
    // The minimum is moved off the peak's bin; at 0 it would equal the peak, and the peak would be
    // skipped as in the test above.
    frame.mvMinPos = norvix::Vector<int32_t>{1};
    frame.unwrapPeakFrequencies(1024);
    EXPECT_EQ(frame.mFreq[6], static_cast<float>(double(static_cast<float>(kBin + kStep)) - kStep));
}

}  // namespace

// Many peaks, tested in blocks: only the regions wider than the width (4 bins here) are
// unwrapped, wherever they fall among the blocks, and the narrow ones keep their low bins.
TEST_F(UnwrapTest, OnlyWideRegionsAmongManyPeaksAreUnwrapped) {
    frame.mFreq[12] = kBin;
    // The wide regions are placed at the first and last peak, on both sides of multiples of 16,
    // and among the six peaks left after 48. The empty list covers the case where nothing may
    // change.
    for (const std::vector<int>& wideOnes : {std::vector<int>{}, {0}, {15}, {16, 21}, {31, 32, 47}, {48, 52}, {53}}) {
        std::vector<int32_t> maxPos, bounds{0};
        std::vector<int> changed;
        for (float& f : frame.mFreq) f = kBin;
        for (int q = 0; q < 54; ++q) {
            const bool wide = std::find(wideOnes.begin(), wideOnes.end(), q) != wideOnes.end();
            // Each region starts where the previous one ended, so the regions touch and no bin
            // belongs to two peaks.
            const int lo = bounds.back();
            // A bin one step low left of each peak: raised only in a wide region.
            maxPos.push_back(wide ? lo + 7 : lo + 3);
            frame.mFreq[lo + 1] = static_cast<float>(kBin - kStep);
            if (wide) changed.push_back(lo + 1);
            // A wide region reaches 7 bins below its peak and 2 above. A narrow one reaches 3 on
            // either side, so although it is 6 bins across it does not count as wide: the width
            // applies to each side.
            bounds.push_back(lo + (wide ? 9 : 6));
        }
        frame.mvMaxPos = norvix::Vector<int32_t>(int(maxPos.size()));
        std::copy(maxPos.begin(), maxPos.end(), frame.mvMaxPos.begin());
        frame.mvMinPosAdj = norvix::Vector<int32_t>(int(bounds.size()));
        std::copy(bounds.begin(), bounds.end(), frame.mvMinPosAdj.begin());
        frame.mvMinPos = frame.mvMinPosAdj;
        frame.unwrapPeakFrequencies(1024);
        // Expected values take the same path as the code under test, from the float in the frame
        // through double and back to float, so equality can be exact.
        const float low = static_cast<float>(kBin - kStep), raised = static_cast<float>(double(low) + kStep);
        for (int q = 0; q < 54; ++q) {
            const int k = bounds[q] + 1;
            const bool wide = std::find(changed.begin(), changed.end(), k) != changed.end();
            EXPECT_EQ(frame.mFreq[k], wide ? raised : low) << "peak " << q << " of " << wideOnes.size() << " wide";
        }
    }
}

// swapMeta() exchanges the vectors whole, with their sizes, so neither frame needs to match the
// other in limit or code. Each keeps its own spectrum.
TEST(DataFrameSwapMeta, ExchangesThePerBinMarksButNotTheSpectrum) {
    struct Case {
        int limitB;
        uint32_t codeB;
    };
    // Frames of different sizes or codes are exchanged as well.
    for (Case c : {Case{8, kReprAmpFreqSync}, Case{12, kReprAmpFreqSync}, Case{8, kReprAmpPhase}}) {
        DataFrame a(8, kReprAmpFreqSync, true), b(c.limitB, c.codeB, true);
        // Different fill values show at the end that the spectra stayed where they were.
        a.mData = 1.0f;
        b.mData = 2.0f;
        a.mvPhSyncOffset = norvix::Vector<int8_t>{1, -1, 0, 2};
        a.mvPhSyncChanOffset = norvix::Vector<int8_t>{3};
        a.mvPhRestart = norvix::Vector<uint8_t>{1, 0};
        a.mvIsSin = norvix::Vector<uint8_t>{5, 6, 7};
        b.mvPhSyncOffset = norvix::Vector<int8_t>{9};
        // An empty vector is exchanged like any other: the frame that had three marks must end
        // with none.
        b.mvIsSin.clear();
        a.swapMeta(b);
        EXPECT_EQ(b.mvPhSyncOffset.size(), 4);
        EXPECT_EQ(b.mvPhSyncOffset[3], 2);
        EXPECT_EQ(b.mvPhSyncChanOffset[0], 3);
        EXPECT_EQ(b.mvPhRestart.size(), 2);
        EXPECT_EQ(b.mvIsSin[2], 7);
        EXPECT_EQ(a.mvPhSyncOffset.size(), 1);
        EXPECT_EQ(a.mvPhSyncOffset[0], 9);
        EXPECT_TRUE(a.mvIsSin.empty());
        EXPECT_EQ(a.mData[0], 1.0f);
        EXPECT_EQ(b.mData[0], 2.0f);
    }
}

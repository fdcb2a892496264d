/*
 * Checks how an analysis frame is constructed, copied, cleared and refilled, and how its transient
 * marks follow from spectral peaks. The copying and clearing tests first load a frame through
 * fill(), so that a value lost or left behind stands out against the construction defaults. The
 * usual frame holds 66 floats and 33 bins. Extrema and marks belong together: the search yields
 * peaks and one more boundary than peaks, the mask update spreads marks between such boundaries,
 * and the state carried into the next frame measures its level on marked bins.
 */
#include "modules/anaframe.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/krverror.h"

namespace {

// Stands for a transient with no end yet: mTransEnd starts at +2^62 and mTransKeepUntil at -2^62.
// A power of two is exact in a double, so EXPECT_EQ can compare it.
constexpr double kOpen = 4611686018427387904.0;  // 2^62
constexpr int kN = 64;                            // FFT size: frames of N + 2 floats, N/2 + 1 bins
constexpr int kBins = kN / 2 + 1;

// T is deduced from the value, so callers cast or name the type where a literal would give the
// wrong vector: filled(n, 1) would be a vector of int, hence filled<uint8_t>.
template <class T>
norvix::Vector<T> filled(int n, T value) {
    return norvix::Vector<T>(n, value);
}

// A frame with something in every member this Part copies or clears.
void fill(AnaFrame& f, float base) {
    // The frame is marked as non-zero with zero bins present, the opposite of what clearFrame()
    // leaves in these two flags.
    f.mZeroFrame = 0;
    f.mHasZeroBins = 1;
    // A ramp rather than a constant, from base to base + 65 for 66 floats, whereas the other
    // members mostly carry base itself.
    for (int k = 0; k < f.mData.size(); ++k) f.mData[k] = base + k;
    f.mFreq.resize(kBins);
    f.mFreq = base;
    f.mvIsSin = filled<uint8_t>(kBins, 1);
    f.mvPhRestart = filled<uint8_t>(kBins, 1);
    f.mEnergyNormFact = base;
    f.mvOriCplx = filled(kN / 2, std::complex<float>(base, 1));
    f.mOriCplxRefPos = 1;
    f.mvOriCplx_Sin = filled(kN / 2, std::complex<float>(base, 2));
    f.mvOriCplx_Res = filled(kN / 2, std::complex<float>(base, 3));
    f.mvSinParFre = filled(kN / 4, double(base));
    f.mvSinParAmp = filled(kN / 4, double(base));
    f.mvSinParPha = filled(kN / 4, double(base));
    f.mvSinParSlo = filled(kN / 4, double(base));
    f.mEnv.mvPart = filled(kBins, base);
    f.mEnv.mCont = 15;
    f.mEnvPha.mvPart = filled(kBins, base);
    f.mExSourceFilAmp.mvPart = filled(kBins, base);
    f.mExSourcePha.mvPart = filled(kBins, base);
    f.mSourceNoiseLevel = base;
    f.updateMinMax();
    // Has to follow updateMinMax(), which fills mvMinPos; taken earlier, the copy would hold the
    // positions of the previous filling.
    f.mvMinPosAdj = f.mvMinPos;
    f.mvIsTransC = filled<uint8_t>(kBins, 1);
    f.mVoiced_Energy_Before_Envelope = f.mMixed_Energy_Before_Envelope = f.mSonie = base;
    f.mTransStart = 1.5;
    f.mTransEnd = 2.5;
    f.mTransKeepUntil = 3.5;
    f.mvTransSnapAmp = filled(kBins, base);
    f.mvTransSnapCplx = filled(kBins, std::complex<float>(base, 0));
    f.mvTransSnapFreq = filled(kBins, base);
    f.mvTransSnapPha = filled(kBins, base);
    f.mvTransSnapIsSin = filled<uint8_t>(kBins, 1);
    f.mVUFreqEstimate = base;
    // Enabling comes before the assignments because it gives the two buffers their 33 elements;
    // assigning a scalar then writes base into each of them.
    f.enableTimeReass(true);
    f.mvTimeReass = base;
    f.mvTimeReassDeriv = base;
    f.enableFreqReass();
    f.mvFreqReass = base;
    f.mvTransPeakMask2 = filled<uint8_t>(kBins, 1);
    f.mvTransPeakMask = filled<uint8_t>(kBins, 1);
    f.mvTransMask = filled<uint8_t>(kBins, 1);
    f.mTransRelLevel = f.mTransAmpLevel = base;
    f.mSpecNormOn = f.mAttack = f.mRestart = f.mRestartPending = f.mRestartForced = f.mTransMark = 1;
}

// An empty vector gives true, so a result here says nothing about the size, which needs its own
// check.
template <class T>
bool allEqual(const norvix::Vector<T>& v, T value) {
    for (const T& x : v) {
        if (!(x == value)) return false;
    }
    return true;
}

TEST(AnaFrame, ConstructionGivesTheInitialValues) {
    AnaFrame f(kN + 2, 0x400);
    EXPECT_EQ(f.mTag, kFrameAnaFrame);
    EXPECT_EQ(castToDataFrameAna(&f), &f);
    EXPECT_EQ(castToAnaFrame(&f), &f);
    EXPECT_EQ(f.mTransStart, 0.0);
    EXPECT_EQ(f.mTransEnd, kOpen);
    EXPECT_EQ(f.mTransKeepUntil, -kOpen);
    EXPECT_EQ(f.mSourceNoiseLevel, -1.0f);
    EXPECT_EQ(f.mOriCplxRefPos, 0);
    EXPECT_EQ(f.mEnv.mEnergyNormFact, 0.0f);
    EXPECT_FALSE(f.mHasTimeReass);
    // The room for minima is reserved at construction: 66 / 4 + 4 = 20 entries by integer
    // division.
    EXPECT_GE(f.mvMinPos.capacity(), (kN + 2) / 4 + 4);
    DataFrameAna plain;
    // A frame of the base analysis class is refused with null, so callers can use the cast to tell
    // the two classes apart.
    EXPECT_EQ(castToAnaFrame(&plain), nullptr);
}

TEST(AnaFrame, CopyFromAnAnaFrameLeavesOutTheEstimateTheSecondMaskAndTheLevels) {
    AnaFrame source(kN + 2, 0x400), target(kN + 2, 0x400);
    fill(source, 2.0f);
    // Differs from the 2.0 that fill() wrote, while the target still has 0 from construction, so a
    // copied level could not go unnoticed below.
    source.mTransRelLevel = 7.0f;
    target.assignTo(source);
    EXPECT_EQ(target.mEnergyNormFact, 2.0f);
    EXPECT_EQ(target.mvOriCplx.size(), kN / 2);
    EXPECT_EQ(target.mSourceNoiseLevel, 2.0f);
    EXPECT_EQ(target.mOriCplxRefPos, 1);
    EXPECT_TRUE(target.mHasTimeReass);
    EXPECT_EQ(target.mvTimeReassDeriv.size(), kBins);
    EXPECT_TRUE(allEqual(target.mvFreqReass, 2.0f));
    EXPECT_EQ(target.mvTransSnapCplx.size(), kBins);
    EXPECT_EQ(target.mTransEnd, 2.5);
    EXPECT_EQ(target.mTransKeepUntil, 3.5);
    EXPECT_EQ(target.mRestartForced, 1);
    EXPECT_EQ(target.mTransMark, 1);
    // Not copied.
    EXPECT_EQ(target.mVUFreqEstimate, 0.0f);
    EXPECT_TRUE(target.mvTransPeakMask2.empty());
    EXPECT_EQ(target.mTransRelLevel, 0.0f);
    EXPECT_EQ(target.mTransAmpLevel, 0.0f);

    // clone() hands a new frame to its caller, here owned by the unique_ptr. The cast shows that
    // the copy made through the base pointer is still an AnaFrame and has not been cut down to a
    // DataFrame.
    std::unique_ptr<DataFrame> clone(source.clone());
    ASSERT_NE(castToAnaFrame(clone.get()), nullptr);
    EXPECT_EQ(castToAnaFrame(clone.get())->mTransStart, 1.5);

    // A source without the optional buffers takes them away.
    AnaFrame bare(kN + 2, 0x400);
    // The target still holds the buffers of the first assignment, so this checks that copying also
    // switches options off and does not merely add what the source has.
    target.assignTo(bare);
    EXPECT_FALSE(target.mHasTimeReass);
    EXPECT_TRUE(target.mvTimeReass.empty());
    EXPECT_FALSE(target.mHasFreqReass);
}

TEST(AnaFrame, CopyFromAPlainAnalysisFrameClearsTheTransientPart) {
    DataFrameAna plain(kN + 2, 0x400);
    plain.mEnergyNormFact = 3.0f;
    plain.mvMaxPos = norvix::Vector<int32_t>{4, 9};
    AnaFrame target(kN + 2, 0x400);
    // Loads the target with non-default values first; on a fresh frame the resets expected below
    // would hold without any work by assignTo().
    fill(target, 1.0f);
    target.assignTo(plain);
    EXPECT_EQ(target.mEnergyNormFact, 3.0f);
    EXPECT_EQ(target.mvMaxPos.size(), 2);
    EXPECT_EQ(target.mTransStart, 0.0);
    EXPECT_EQ(target.mTransEnd, kOpen);
    EXPECT_EQ(target.mTransKeepUntil, -kOpen);
    EXPECT_EQ(target.mvTransMask.size(), kBins);  // zeroed, size kept
    EXPECT_TRUE(allEqual<uint8_t>(target.mvTransMask, 0));
    EXPECT_TRUE(allEqual<uint8_t>(target.mvTransPeakMask, 0));
    // The flags are 0 or 1, so a zero sum means that none of the four is left set.
    EXPECT_EQ(target.mAttack + target.mRestart + target.mSpecNormOn + target.mTransMark, 0);
    // Unlike the masks, which keep 33 zeroed elements, the snapshot loses its elements.
    EXPECT_TRUE(target.mvTransSnapAmp.empty());
    EXPECT_EQ(target.mTransRelLevel, 0.0f);
    EXPECT_EQ(target.mTransAmpLevel, 0.0f);

    // And a frame of no analysis class clears the analysis part too.
    DataFrame data(kN + 2, 0x400, true);
    target.assignTo(data);
    EXPECT_TRUE(target.mvMaxPos.empty());
    // Back to -1, the value that clearFrame() also leaves, instead of the 3 taken from the
    // analysis frame before.
    EXPECT_EQ(target.mEnergyNormFact, -1.0f);
}

TEST(AnaFrame, SelfAssignmentChangesNothing) {
    AnaFrame f(kN + 2, 0x400);
    fill(f, 4.0f);
    // Remembers the address of the storage, so that a release and new allocation during
    // self-assignment would show even if the values came out the same.
    const float* values = f.mvOriCplx.data() ? reinterpret_cast<const float*>(f.mvOriCplx.data()) : nullptr;
    f.assignTo(f);
    EXPECT_EQ(f.mTransStart, 1.5);
    // An ordinary copy leaves out this estimate and the level below, so their surviving values
    // show that self-assignment does not reset them either.
    EXPECT_EQ(f.mVUFreqEstimate, 4.0f);
    EXPECT_EQ(f.mTransAmpLevel, 4.0f);
    EXPECT_EQ(reinterpret_cast<const float*>(f.mvOriCplx.data()), values);
    EXPECT_EQ(f.mvOriCplx[3], std::complex<float>(4.0f, 1.0f));
}

TEST(AnaFrame, ClearFrameKeepsEveryCapacity) {
    AnaFrame f(kN + 2, 0x400);
    fill(f, 5.0f);
    // Taken after fill(), when the vectors have grown to their working size. The array after the
    // call lists the same vectors in the same order, since the loop compares them by index.
    const int capacities[] = {f.mvOriCplx.capacity(), f.mvSinParFre.capacity(), f.mEnv.mvPart.capacity(),
                              f.mvMaxPos.capacity(), f.mvIsTransC.capacity(), f.mvTransSnapAmp.capacity()};
    f.clearFrame();
    EXPECT_EQ(f.mZeroFrame, 1);
    EXPECT_EQ(f.mHasZeroBins, 0);
    // The sample data and frequencies are zeroed in place and keep their size, while the per-bin
    // flags, extrema and envelope parts become empty and keep only their capacity.
    EXPECT_EQ(f.mData.size(), kN + 2);
    EXPECT_TRUE(allEqual(f.mData, 0.0f));
    EXPECT_TRUE(allEqual(f.mFreq, 0.0f));
    EXPECT_TRUE(f.mvIsSin.empty());
    EXPECT_TRUE(f.mvPhRestart.empty());
    EXPECT_TRUE(f.mvMaxPos.empty());
    EXPECT_TRUE(f.mvMinPos.empty());
    EXPECT_TRUE(f.mvMinPosAdj.empty());
    EXPECT_TRUE(f.mvOriCplx.empty());
    EXPECT_TRUE(f.mEnv.mvPart.empty());
    EXPECT_EQ(f.mEnv.mCont, 15);  // the parts stay
    EXPECT_EQ(f.mEnergyNormFact, -1.0f);
    EXPECT_EQ(f.mSonie, -1.0f);
    EXPECT_EQ(f.mVoiced_Energy_Before_Envelope, -1.0f);
    EXPECT_EQ(f.mSourceNoiseLevel, -1.0f);
    EXPECT_EQ(f.mAttack + f.mRestart + f.mRestartPending + f.mRestartForced, 0);
    EXPECT_TRUE(allEqual<uint8_t>(f.mvTransMask, 0));
    const int after[] = {f.mvOriCplx.capacity(), f.mvSinParFre.capacity(), f.mEnv.mvPart.capacity(),
                         f.mvMaxPos.capacity(), f.mvIsTransC.capacity(), f.mvTransSnapAmp.capacity()};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(after[i], capacities[i]) << i;
}

TEST(AnaFrame, FillingAConnectedFrameAgainAllocatesNothing) {
    AnaFrame f(kN + 2, 0x400);
    fill(f, 1.0f);
    // Gathers the addresses of the buffers each time it is called, so one comparison covers them
    // all. A vector that adopted the block of a temporary from filled() would show another
    // address; the values have to be copied into the existing block.
    auto pointers = [&f] {
        return std::vector<const void*>{
            f.mData.data(),        f.mFreq.data(),           f.mvOriCplx.data(),      f.mvOriCplx_Sin.data(),
            f.mvOriCplx_Res.data(), f.mvSinParFre.data(),    f.mvSinParSlo.data(),    f.mEnv.mvPart.data(),
            f.mEnvPha.mvPart.data(), f.mExSourcePha.mvPart.data(), f.mvMaxPos.data(), f.mvMinPos.data(),
            f.mvMinPosAdj.data(),  f.mvIsTransC.data(),      f.mvIsSin.data(),        f.mvPhRestart.data(),
            f.mvTransSnapAmp.data(), f.mvTransSnapCplx.data(), f.mvTimeReass.data(),  f.mvTimeReassDeriv.data(),
            f.mvFreqReass.data(),  f.mvTransMask.data(),     f.mvTransPeakMask2.data()};
    };
    const auto first = pointers();
    // Clearing drops sizes but not capacity, which is what lets the second filling land in the
    // same blocks.
    f.clearFrame();
    fill(f, 2.0f);
    EXPECT_EQ(pointers(), first);
}

TEST(AnaFrame, OptionalBuffers) {
    AnaFrame f(kN + 2, 0x400);
    f.disableTimeReass();  // nothing to release
    EXPECT_FALSE(f.mHasTimeReass);
    f.enableTimeReass(false);
    EXPECT_EQ(f.mvTimeReass.size(), kBins);
    EXPECT_TRUE(f.mvTimeReassDeriv.empty());
    const float* storage = f.mvTimeReass.data();
    // Asking for the derivative as well adds the second buffer and leaves the first where it was,
    // so pointers into it stay valid.
    f.enableTimeReass(true);
    EXPECT_EQ(f.mvTimeReass.data(), storage);
    EXPECT_EQ(f.mvTimeReassDeriv.size(), kBins);
    f.disableTimeReass();
    EXPECT_FALSE(f.mHasTimeReass);
    EXPECT_TRUE(f.mvTimeReass.empty());
    EXPECT_TRUE(f.mvTimeReassDeriv.empty());
    f.enableFreqReass();
    // The repeated call is harmless: the buffer still has 33 elements afterwards.
    f.enableFreqReass();
    EXPECT_EQ(f.mvFreqReass.size(), kBins);
    f.disableFreqReass();
    EXPECT_TRUE(f.mvFreqReass.empty());
}

// A forced restart counts only when the caller asks for it with true, while a normal restart
// counts with either argument.
TEST(AnaFrame, RestartQuery) {
    AnaFrame f;
    f.mRestartForced = 1;
    EXPECT_FALSE(f.isRestart(false));
    EXPECT_TRUE(f.isRestart(true));
    f.mRestart = 1;
    f.mRestartForced = 0;
    EXPECT_TRUE(f.isRestart(false));
    EXPECT_TRUE(f.isRestart(true));
}

// Peak i owns the bins from mvMinPosAdj[i] up to the one before mvMinPosAdj[i + 1]. With bounds 5,
// 20, 40 the peak at 10 owns 5 to 19 and the peak at 30 owns 20 to 39. A mark on the peak bin
// spreads over its region; a mark elsewhere, such as 25, stays a single bin.
TEST(AnaFrame, TransientMaskMarksTheRegionOfEveryMarkedPeak) {
    AnaFrame f(kN + 2, 0x400);
    f.mvMaxPos = norvix::Vector<int32_t>{10, 30};
    f.mvMinPosAdj = norvix::Vector<int32_t>{5, 20, 40};
    norvix::Vector<uint8_t> mask(kBins, 0);
    mask[10] = 1;
    mask[25] = 1;  // inside the second region, whose peak is not marked
    f.updateTransientMask(mask, false);
    for (int k = 0; k < kBins; ++k) {
        const bool marked = (k >= 5 && k <= 19) || k == 25;
        EXPECT_EQ(f.mvIsTransC[k], marked ? 1 : 0) << k;
    }
    // Combined with the frame's own mask: an element-wise or before the regions are marked.
    f.mvTransMask = norvix::Vector<uint8_t>(kBins, 0);
    f.mvTransMask[30] = 1;
    mask[25] = 0;
    // The two masks now mark 10 and 30, one each, so both regions fill and join into 5 to 39.
    f.updateTransientMask(mask, true);
    for (int k = 0; k < kBins; ++k) EXPECT_EQ(f.mvIsTransC[k], (k >= 5 && k <= 39) ? 1 : 0) << k;
}

TEST(AnaFrame, TransientMaskEdgeCases) {
    struct Case {
        const char* name;
        std::vector<int32_t> maxima, bounds;
        std::vector<int> source, own;  // set bins
        bool merge;
        std::vector<std::pair<int, int>> expected;  // set ranges, inclusive
    };
    // The second case has the bounds 14 and 14, which enclose nothing, yet the marks run from the
    // centre at 10 to 13. In the fourth, the region of peak 10 covers 5 to 14 and so marks bin 14,
    // the centre of the next peak, whose region up to 24 then fills too. The peaks are thus taken
    // in ascending order and see marks made by earlier ones. In the third case the next centre is
    // 20, beyond the marked 14, and the spreading stops.
    const std::vector<Case> cases = {
        {"empty source without merge clears", {10}, {5, 15}, {}, {10}, false, {}},
        {"centre beside its empty range", {10}, {14, 14}, {10}, {}, false, {{10, 13}}},
        {"neighbour not widened by itself", {10, 20}, {5, 15, 25}, {10}, {}, false, {{5, 14}}},
        {"neighbour widened through its centre", {10, 14}, {5, 15, 25}, {10}, {}, false, {{5, 24}}},
        {"bin only in the own mask widens with merge", {10, 20}, {5, 15, 25}, {}, {20}, true, {{15, 24}}},
    };
    for (const Case& c : cases) {
        AnaFrame f(kN + 2, 0x400);
        f.mvMaxPos = norvix::Vector<int32_t>(int(c.maxima.size()));
        for (size_t i = 0; i < c.maxima.size(); ++i) f.mvMaxPos[int(i)] = c.maxima[i];
        f.mvMinPosAdj = norvix::Vector<int32_t>(int(c.bounds.size()));
        for (size_t i = 0; i < c.bounds.size(); ++i) f.mvMinPosAdj[int(i)] = c.bounds[i];
        // Starts with every bin set, so marks that the update fails to clear appear as errors,
        // above all in the case that expects none.
        f.mvIsTransC = norvix::Vector<uint8_t>(kBins, 1);
        f.mvTransMask = norvix::Vector<uint8_t>(kBins, 0);
        for (int k : c.own) f.mvTransMask[k] = 1;
        norvix::Vector<uint8_t> source(kBins, 0);
        for (int k : c.source) source[k] = 1;
        f.updateTransientMask(source, c.merge);
        ASSERT_EQ(f.mvIsTransC.size(), kBins) << c.name;
        for (int k = 0; k < kBins; ++k) {
            bool set = false;
            for (const auto& [lo, hi] : c.expected) set = set || (k >= lo && k <= hi);
            EXPECT_EQ(f.mvIsTransC[k] != 0, set) << c.name << ", bin " << k;
        }
    }
}

TEST(AnaFrame, TransientStateReset) {
    AnaFrame f(kN + 2, 0x400);
    fill(f, 1.0f);
    // Ten elements instead of 33 show where the size comes from: after the reset mvIsTransC has
    // the length of mvTransMask, not its own earlier one.
    f.mvTransMask = norvix::Vector<uint8_t>(10, 1);
    f.resetTransientState();
    EXPECT_EQ(f.mTransEnd, kOpen);
    EXPECT_EQ(f.mTransKeepUntil, -kOpen);
    EXPECT_EQ(f.mAttack + f.mRestart + f.mRestartPending + f.mRestartForced + f.mTransMark, 0);
    EXPECT_EQ(f.mvIsTransC.size(), 10);
    EXPECT_TRUE(allEqual<uint8_t>(f.mvIsTransC, 0));
    EXPECT_EQ(f.mTransAmpLevel, 0.0f);
}

// Bin k has amplitude k. Bin 5 lies in the band but is unmarked and bin 6 is marked but lies
// outside, so neither counts; bin 3 alone gives 1.5, above the 0.5 carried over.
TEST(AnaFrame, ExtendStateCarriesTheStateAndRaisesTheLevel) {
    AnaFrame previous(kN + 2, 0x400), f(kN + 2, 0x400);
    previous.mAttack = 1;
    previous.mTransStart = 0.25;
    previous.mTransAmpLevel = 0.5f;
    previous.mvIsTransC = norvix::Vector<uint8_t>(kBins, 0);
    previous.mvIsTransC[3] = previous.mvIsTransC[6] = 1;
    for (int k = 0; k < kBins; ++k) f.mRealView[k] = float(k);
    f.mHeader.mExt.mNormFact = 0.5f;
    f.extendState(previous, 2, 5, false);
    EXPECT_EQ(f.mAttack, 1);
    EXPECT_EQ(f.mTransStart, 0.25);
    EXPECT_EQ(f.mvIsTransC[6], 1);
    EXPECT_EQ(f.mTransAmpLevel, 1.5f);  // bin 3 in the band: 3 x 0.5; bin 6 lies outside

    AnaFrame g(kN + 2, 0x400);
    previous.mRestart = 1;
    try {
        // A lower edge above the upper one makes an empty band, which throws. The copy has
        // happened by then, so a caller that catches the error holds a frame with the previous
        // state and the previous level.
        g.extendState(previous, 5, 4, false);
        FAIL() << "no error";
    } catch (const krv_2_99_94::InternalError& e) {
        EXPECT_STREQ(e.what(), "Korvane::InternalError::extendStatetransDetBand not allowed to be empty\n");
        EXPECT_EQ(e.exitValue(), -1);
    }
    EXPECT_EQ(g.mRestart, 1);                // the state was copied first
    EXPECT_EQ(g.mTransAmpLevel, 0.5f);       // the level was not updated
}

// The peaks are 5 at bin 2 and 7 at bin 6, with the valley at bin 4 between them. Bins 1 and 7 are
// no valleys, since bins 0 and 8 are lower still; they close the list on both sides, so two peaks
// get three bounds. The return value matches the number of bounds.
TEST(AnaFrame, MinMaxFromTheAmplitudeView) {
    AnaFrame f(18, 0x400);  // nine bins
    const float amplitudes[] = {0, 1, 5, 2, 1, 3, 7, 3, 1};
    for (int k = 0; k < 9; ++k) f.mRealView[k] = amplitudes[k];
    EXPECT_EQ(f.updateMinMax(), 3);
    EXPECT_EQ(std::vector<int>(f.mvMaxPos.begin(), f.mvMaxPos.end()), (std::vector<int>{2, 6}));
    EXPECT_EQ(std::vector<int>(f.mvMinPos.begin(), f.mvMinPos.end()), (std::vector<int>{1, 4, 7}));
}

}  // namespace

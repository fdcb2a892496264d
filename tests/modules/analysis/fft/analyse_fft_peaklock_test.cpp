// Peak-region phase locking on frames built by hand: 44 100 Hz, N = M = 1024, bins at their
// centre frequencies unless a case moves them.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

#include "modules/analysis/fft_method_fixture.h"

namespace {

using namespace fft_test;

constexpr int kBins = 513;

struct LockFrame {
    LockFrame() : frame(1026, kReprAmpFreqSync) {
        frame.setComplexViews();
        frame.mFreq.resize_fill(kBins, 0.0f);
        frame.mvPhSyncOffset.resize_fill(kBins, 0);
        frame.mHeader.mExt.mWinLength = 1024;
        frame.mHeader.mSampleRate = kRate;
        for (int k = 0; k < kBins; ++k) {
            amp(k) = 0.001f;
            freqBins(k, k);
        }
    }
    float& amp(int k) { return frame.mData[2 * k]; }
    float& phase(int k) { return frame.mData[2 * k + 1]; }
    void freqBins(int k, double bin) { frame.mFreq[k] = static_cast<float>(bin * kRate / 1024); }
    // Regions as (first bin, peak bin); the last region ends at `last`.
    void regions(std::initializer_list<std::pair<int, int>> list, int last) {
        frame.mvMaxPos.clear();
        frame.mvMinPos.clear();
        for (const auto& [lo, peak] : list) {
            frame.mvMinPos.push_back(lo);
            frame.mvMaxPos.push_back(peak);
        }
        frame.mvMinPos.push_back(last + 1);
        frame.mvMinPosAdj = frame.mvMinPos;
    }
    // Bin c is the one steady bin of lo .. hi: the others drift from their centres, farther away
    // the farther they lie.
    void steadyAround(int c, int lo, int hi) {
        for (int k = lo; k <= hi; ++k) freqBins(k, k + 0.001 * std::abs(k - c));
    }
    int offset(int k) const { return frame.mvPhSyncOffset[k]; }
    AnaFrame frame;
};

struct PeakLock : ::testing::Test {
    PeakLock() : fft(s.makeAndConnect()) {}
    void lock(LockFrame& f) {
        fft.fillBinDeviation(f.frame);
        fft.syncPeakRegions(f.frame);
    }
    FftSetup s;
    Fft& fft;
};

TEST_F(PeakLock, ShortRegionsTakeTheirMaximumAsCentre) {
    LockFrame f;
    f.freqBins(10, 10.6);
    f.freqBins(11, 10.6);
    f.amp(10) = 0.5f;
    f.amp(11) = 0.6f;
    f.regions({{10, 11}, {12, 15}, {20, 20}}, 20);
    lock(f);
    EXPECT_EQ(f.offset(10), 1);  // follows the maximum, whose frequency it shares
    EXPECT_EQ(f.offset(11), 0);
    EXPECT_EQ(f.offset(20), 0);
}

TEST_F(PeakLock, CentreAtBinZeroAttachesOnlyMarkedZeroBins) {
    for (bool withMark : {false, true}) {
        SCOPED_TRACE(withMark);
        LockFrame f;
        for (int k = 0; k <= 4; ++k) f.freqBins(k, k + 0.9);  // no bin steady enough to be a centre
        f.amp(0) = 1.0f;
        f.amp(1) = 0.5f;
        f.amp(2) = 0.0f;
        f.amp(3) = 0.8f;
        f.frame.mHasZeroBins = 1;
        f.regions({{0, 0}, {5, 5}}, 5);
        fft.mvZeroBins.clear();
        if (withMark) {
            fft.mvZeroBins.resize_fill(kBins, 0);
            fft.mvZeroBins[2] = 1;
        }
        lock(f);
        for (int k = 0; k <= 5; ++k)
            EXPECT_EQ(f.offset(k), withMark && k == 2 ? 1 : 0) << k;  // to the louder neighbour
    }
}

TEST_F(PeakLock, MarkedRegionAttachesEveryBinWithinReach) {
    LockFrame f;
    f.steadyAround(250, 100, 400);
    for (int k = 100; k <= 400; ++k) f.amp(k) = 0.1f;
    f.amp(250) = 1.0f;
    f.regions({{100, 250}}, 400);
    fft.mvZeroBins.resize_fill(kBins, 0);
    fft.mvZeroBins[300] = 1;
    lock(f);
    EXPECT_EQ(f.offset(122), 0);
    EXPECT_EQ(f.offset(123), 127);
    EXPECT_EQ(f.offset(249), 1);
    EXPECT_EQ(f.offset(250), 0);
    EXPECT_EQ(f.offset(300), -50);
    EXPECT_EQ(f.offset(378), -128);
    EXPECT_EQ(f.offset(379), 0);
    EXPECT_TRUE(fft.mvZeroBins.empty());  // no zero bins in this frame: the marks are gone
}

TEST_F(PeakLock, SinusoidPeakAttachesTheBinsAboveItsThreshold) {
    LockFrame f;
    f.frame.mvIsSin.resize_fill(kBins, 0);
    f.frame.mvIsSin[50] = 1;
    f.steadyAround(50, 40, 60);
    f.amp(40) = 0.01f;
    f.amp(60) = 0.02f;
    for (int k = 41; k < 60; ++k) f.amp(k) = 0.05f;
    for (int k = 45; k <= 55; ++k) f.amp(k) = 0.5f;
    f.amp(50) = 1.0f;  // threshold 0.02 + 0.1 (1.0 - 0.02) = 0.118
    f.regions({{40, 50}}, 60);
    lock(f);
    for (int k = 40; k <= 60; ++k) EXPECT_EQ(f.offset(k), k >= 45 && k <= 55 ? 50 - k : 0) << k;

    // Without the sinusoid mark the bins at their own centre frequencies stay apart.
    LockFrame g;
    g.steadyAround(50, 40, 60);
    for (int k = 40; k <= 60; ++k) g.amp(k) = f.amp(k);
    g.regions({{40, 50}}, 60);
    lock(g);
    for (int k = 40; k <= 60; ++k) EXPECT_EQ(g.offset(k), 0) << k;
}

TEST_F(PeakLock, FrequencyFollowingBinsJoinTheCentre) {
    LockFrame f;
    for (int k = 20; k <= 40; ++k) {
        f.amp(k) = 0.2f;
        f.freqBins(k, 30.1);  // one sinusoid seen by every bin of the region
    }
    f.amp(30) = 1.0f;
    f.regions({{20, 30}}, 40);
    lock(f);
    for (int k = 20; k <= 40; ++k) EXPECT_EQ(f.offset(k), 30 - k) << k;
}

TEST_F(PeakLock, ZeroPhaseSyncFactorComputesWithEpsilon) {
    fft.mPhaseSyncFactor = 0.0f;
    LockFrame f;
    const Fft::LockBounds b = fft.lockBounds(f.frame);
    EXPECT_FLOAT_EQ(b.e, static_cast<float>(1024 / (kRate * FLT_EPSILON)));
    EXPECT_EQ(b.g, 0.0f);
    EXPECT_EQ(b.h, 0.0f);
    f.frame.mvIsSin.resize_fill(kBins, 0);
    f.frame.mvIsSin[50] = 1;
    f.amp(49) = f.amp(51) = 0.6f;
    f.amp(50) = 1.0f;
    f.regions({{45, 50}}, 55);
    lock(f);
    EXPECT_EQ(f.offset(49), 1);
    EXPECT_EQ(f.offset(51), -1);
    EXPECT_EQ(f.offset(48), 0);
}

TEST_F(PeakLock, ZeroBinNextToAFullOffsetStaysUnattached) {
    // Bin 201 would follow bin 202, which already points 127 bins on: 128 does not fit.
    LockFrame f;
    f.amp(200) = 0.1f;
    f.amp(201) = 0.0f;
    f.amp(202) = 0.5f;
    f.frame.mvPhSyncOffset[202] = 127;
    fft.mvZeroBins.resize_fill(kBins, 0);
    fft.mvZeroBins[201] = 1;
    f.frame.mHasZeroBins = 1;
    EXPECT_EQ(fft.attachZeroBins(f.frame, fft.mvZeroBins, 200, 203), 1);
    EXPECT_EQ(f.offset(201), 0);

    f.frame.mvPhSyncOffset[202] = 3;
    fft.attachZeroBins(f.frame, fft.mvZeroBins, 200, 203);
    EXPECT_EQ(f.offset(201), 4);
}

TEST_F(PeakLock, RegionsBeyondTheFrameAreSkipped) {
    LockFrame f;
    f.regions({{10, 12}, {500, 600}}, 700);  // the second region leaves the spectrum
    f.amp(12) = 1.0f;
    lock(f);
    for (int k = 500; k < kBins; ++k) ASSERT_EQ(f.offset(k), 0) << k;
}

// Locking stops at the first region that leaves the spectrum or whose peak does, wherever it
// lies among forty regions: the ones before it are locked, it and all after it are not.
TEST_F(PeakLock, LockingStopsAtTheFirstRegionOutsideTheSpectrum) {
    for (int failing : {0, 1, 15, 16, 17, 31, 32, 39, 40}) {
        LockFrame f;
        f.frame.mvMaxPos.clear();
        f.frame.mvMinPos.clear();
        for (int q = 0; q < 40; ++q) {
            // Bins lo .. lo + 3 around the peak lo + 1, its neighbours at its frequency.
            const int lo = 4 + 4 * q;
            f.amp(lo + 1) = 1.0f;
            f.freqBins(lo, lo + 1);
            f.freqBins(lo + 2, lo + 1);
            f.frame.mvMinPos.push_back(lo);
            f.frame.mvMaxPos.push_back(q == failing ? kBins + 3 : lo + 1);
        }
        f.frame.mvMinPos.push_back(4 + 4 * 40);
        f.frame.mvMinPosAdj = f.frame.mvMinPos;
        lock(f);
        for (int q = 0; q < 40; ++q) {
            const int lo = 4 + 4 * q;
            const bool locked = q < failing;
            ASSERT_EQ(f.offset(lo), locked ? 1 : 0) << "failing " << failing << " region " << q;
            ASSERT_EQ(f.offset(lo + 2), locked ? -1 : 0) << "failing " << failing << " region " << q;
        }
    }
}

struct TransientLock : PeakLock {
    LockFrame transientFrame() {
        LockFrame f;
        for (int k = 40; k <= 60; ++k) f.amp(k) = 0.3f;
        f.amp(50) = 1.0f;
        f.regions({{10, 20}, {40, 50}}, 70);
        f.frame.mvIsTransC.resize_fill(kBins, 0);
        for (int k = 40; k <= 60; ++k) f.frame.mvIsTransC[k] = 1;
        for (int k = 0; k < kBins; ++k) f.frame.mvPhSyncOffset[k] = 5;
        f.frame.mvIsTransC[80] = 1;  // beyond the last region
        fft.fillBinDeviation(f.frame);
        return f;
    }
};

TEST_F(TransientLock, TransientPeakWithoutSnapshotIsSilenced) {
    LockFrame f = transientFrame();
    fft.syncPeakRegionsTransient(f.frame, false, 1.0f, -1.0f, 0.0f);
    for (int k = 40; k <= 70; ++k) {
        EXPECT_EQ(f.amp(k), FLT_EPSILON) << k;
        EXPECT_EQ(f.offset(k), 0) << k;
    }
    EXPECT_EQ(f.frame.mvIsTransC[80], 0);
}

TEST_F(TransientLock, SnapshotRestoresAsFarAsItReaches) {
    LockFrame f = transientFrame();
    f.frame.mvTransSnapAmp.resize_fill(55, 0.7f);  // shorter than the region
    f.frame.mvTransSnapFreq.resize_fill(45, 123.0f);
    f.frame.mvTransSnapPha.resize_fill(kBins, 0.25f);
    fft.syncPeakRegionsTransient(f.frame, false, 1.0f, -1.0f, 0.0f);
    EXPECT_EQ(f.amp(54), 0.7f);
    EXPECT_EQ(f.amp(56), 0.3f);
    EXPECT_EQ(f.frame.mFreq[44], 123.0f);
    EXPECT_NE(f.frame.mFreq[46], 123.0f);
    EXPECT_EQ(f.phase(60), 0.25f);

    LockFrame r = transientFrame();
    r.frame.mvTransSnapFreq.resize_fill(42, 77.0f);
    fft.syncPeakRegionsTransient(r.frame, true, 0.0f, 0.5f, 1.0f);  // restart, relaxed: frequencies only
    EXPECT_EQ(r.frame.mFreq[41], 77.0f);
    EXPECT_NE(r.frame.mFreq[43], 77.0f);
    EXPECT_EQ(r.amp(50), 1.0f);
}

TEST_F(TransientLock, RisingRunOfTransientPeaksBecomesOnePeak) {
    LockFrame f;
    for (int k = 10; k <= 40; ++k) f.amp(k) = 0.01f * k;
    f.amp(5) = 0.5f;
    f.regions({{2, 5}, {10, 19}, {20, 29}, {30, 39}}, 40);
    f.frame.mvIsTransC.resize_fill(kBins, 0);
    for (int k = 10; k <= 40; ++k) f.frame.mvIsTransC[k] = 1;
    f.frame.mvIsSin.resize_fill(kBins, 1);
    fft.resegmentTransientPeaks(f.frame);
    ASSERT_EQ(f.frame.mvMaxPos.size(), 2);
    EXPECT_EQ(f.frame.mvMaxPos[0], 5);
    EXPECT_EQ(f.frame.mvMaxPos[1], 40);
    ASSERT_EQ(f.frame.mvMinPos.size(), 3);
    EXPECT_EQ(f.frame.mvMinPos[1], 10);
    EXPECT_EQ(f.frame.mvMinPos[2], 41);
    // The run no longer counts as sinusoidal from its first bin on.
    EXPECT_EQ(f.frame.mvIsSin[9], 1);
    EXPECT_EQ(f.frame.mvIsSin[10], 0);
    EXPECT_EQ(f.frame.mvIsSin[40], 0);
    EXPECT_EQ(f.frame.mvIsSin[41], 1);
}

TEST(SplitTransientRun, FindsAlternatingExtremaAndPlateauCentres) {
    // 0 1 2 [3 3 3] 2 1 [1 1] 2 3 2 : maxima at the plateau centre 4 and at 11, minimum at 8
    const float values[] = {0, 1, 2, 3, 3, 3, 2, 1, 1, 1, 2, 3, 2, 1};
    norvix::Vector<float> pairs(28, 0.0f);
    for (int k = 0; k < 14; ++k) pairs[2 * k] = values[k];
    norvix::VectorSlice<float> A(pairs.data(), 28, 2);
    norvix::Vector<int32_t> maxima, minima, minimaAdj;
    norvix::Vector<uint8_t> isSin;
    minima.push_back(0);
    minimaAdj.push_back(0);
    splitTransientRun(A, maxima, minima, minimaAdj, 0, 0, 13, isSin);
    ASSERT_EQ(maxima.size(), 2);
    EXPECT_EQ(maxima[0], 4);
    EXPECT_EQ(maxima[1], 11);
    ASSERT_EQ(minima.size(), 2);
    EXPECT_EQ(minima[1], 8);
    EXPECT_EQ(minimaAdj[1], 8);
}

}  // namespace

// The sinusoidal region of a frame: its last bin, its mapped spectrum with the one-entry cache,
// the first-block preparation and the update of the stored region's phases.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "runtime/krverror.h"
#include "synth_fixture.h"

namespace {

using Cplx = std::complex<float>;
using synth_test::Synth;

TEST(SynthSinRegion, LastSinusoidalBin) {
    Synth s;
    Module_Synthese& m = s.make();
    FrameExtHeader& ext = s.input.mHeader.mExt;
    ext.mSinCplx.resize_fill(40, Cplx(1, 0));
    ext.mLastSinBin = 30;
    const struct {
        double quotient;
        int mode;
        bool noExtension;
        int sinSize;
        int bin;
    } cases[] = {
        {10.0, 0, false, 40, 10}, {11.0, 0, false, 40, 12}, {10.2, 0, false, 40, 11},
        {-3.0, 1, false, 40, -2},  // negative voiced/unvoiced frequency: no region, no extension
        {10.0, 0, false, 40, 10},  // mode 0 never uses the recorded bin
        {10.0, 1, false, 40, 30},  // mode 1 raises the bin to the recorded one
        {10.0, 1, true, 40, 10},   // ... unless told not to
        {10.0, 1, false, 25, 24},  // ... within the stored spectrum
        {50.0, 0, false, 40, 39},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quotient);
        m.mTransposeMode = c.mode;
        ext.mVUFreq = c.quotient * m.mBinWidth;
        ext.mSinCplx.resize_fill(c.sinSize, Cplx(1, 0));
        EXPECT_EQ(m.getLastSinBin(s.input, c.noExtension), c.bin);
    }
    DataFrame plain(1026, 0x400, false);
    EXPECT_THROW(m.getLastSinBin(plain, true), krv_2_99_94::KRVError);
}

TEST(SynthSinRegion, MappedSpectrumAndItsCache) {
    Synth s;
    Module_Synthese& m = s.make();
    FrameExtHeader h;
    norvix::Vector<Cplx> source(20, Cplx(0, 0));
    source[3] = Cplx(1, 2);
    source[4] = Cplx(3, 4);
    source[5] = Cplx(-1, 1);

    // refPos 1 without offsets: the source itself.
    EXPECT_EQ(&m.mappedSinCplx(h, source, 1024, 10, 0.5, 1), &source);
    // b = 0 or an empty source: the source itself.
    EXPECT_EQ(&m.mappedSinCplx(h, source, 1024, 0, 0.5, 0), &source);

    // refPos 0 and nothing cached.
    EXPECT_THROW(m.mappedSinCplx(h, source, 1024, 10, 0.5, 0), krv_2_99_94::InternalError);

    // Offsets, refPos 1: mapped, unshifted; two bins onto one destination add.
    h.mvBinOffset.resize_fill(20, 0.0f);
    h.mvBinOffset[3] = 2.0f;
    h.mvBinOffset[4] = 1.0f;
    h.mvBinOffset[5] = 14.0f;  // beyond the spectrum: skipped
    const auto& mapped = m.mappedSinCplx(h, source, 1024, 10, 1.0, 1);
    ASSERT_EQ(mapped.size(), 20);
    EXPECT_EQ(mapped[5], Cplx(4, 6));
    EXPECT_EQ(mapped[3], Cplx(0, 0));
    EXPECT_EQ(mapped[4], Cplx(0, 0));

    // The cache answers the same time and first value, even for refPos 0.
    EXPECT_EQ(&m.mappedSinCplx(h, source, 1024, 10, 1.0, 0), &mapped);

    // An all-zero source gives zeros of the source's size.
    norvix::Vector<Cplx> zeros(12, Cplx(0, 0));
    const auto& empty = m.mappedSinCplx(h, zeros, 1024, 10, 2.0, 1);
    ASSERT_EQ(empty.size(), 12);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(empty[k], Cplx(0, 0));

    // Without offsets and another reference: a copy shifted to the window centre up to b.
    FrameExtHeader plain;
    const auto& shifted = m.mappedSinCplx(plain, source, 1024, 4, 3.0, -1);
    const double d = 1023 * M_PI / 1024;
    EXPECT_NEAR(std::remainder(std::arg(shifted[3]) - std::arg(source[3]) - 3 * d, 2 * M_PI), 0.0, 1e-5);
    EXPECT_EQ(shifted[5], source[5]);  // beyond b

    // Offsets shorter than the bins read are refused.
    h.mvBinOffset.resize(5);
    EXPECT_THROW(m.mappedSinCplx(h, source, 1024, 10, 9.0, 1), krv_2_99_94::InternalError);
}

TEST(SynthSinRegion, FirstBlockPreparation) {
    Synth s;
    Module_Synthese& m = s.make();
    FrameExtHeader& ext = s.input.mHeader.mExt;
    ext.mSinCplx.resize_fill(40, Cplx(1, 1));
    ext.mSinCplxRefPos = 1;
    ext.mVUFreq = 10.0 * m.mBinWidth;
    m.prepareSinRegion(s.input);
    EXPECT_EQ(m.mLastSinBin, 10);
    ASSERT_EQ(m.mvMappedSinCplx.size(), 11);
    EXPECT_EQ(m.mvMappedSinCplx[0], Cplx(0, 0));
    EXPECT_EQ(m.mvMappedSinCplx[10], Cplx(1, 1));

    ext.mVUFreq = -1.0;
    m.mvMappedSinAmp.resize(4);
    m.prepareSinRegion(s.input);
    EXPECT_LE(m.mLastSinBin, 0);
    EXPECT_TRUE(m.mvMappedSinCplx.empty());
    EXPECT_TRUE(m.mvMappedSinAmp.empty());
}

TEST(SynthSinRegion, PhasesOfTheStoredRegion) {
    Synth s;
    Module_Synthese& m = s.make();
    m.mvSynPhase.resize_fill(8, 0.0f);
    for (int k = 0; k < 8; ++k) m.mvSynPhase[k] = 0.5f * k;
    auto region = [&](std::initializer_list<Cplx> values) {
        m.mvMappedSinCplx.resize(int(values.size()));
        int k = 0;
        for (const Cplx& v : values) m.mvMappedSinCplx[k++] = v;
    };
    auto phaseOf = [&](int k) { return std::arg(m.mvMappedSinCplx[k]); };

    // Shape factor 0: nothing changes, not even bin 0.
    region({{5, 5}, {0, 3}});
    m.mShapeInv = 0;
    m.updateLastSinPhase();
    EXPECT_EQ(m.mvMappedSinCplx[0], Cplx(5, 5));

    m.mShapeInv = 1;
    region({{5, 5}});
    m.updateLastSinPhase();
    EXPECT_EQ(m.mvMappedSinCplx[0], Cplx(0, 0));

    // Zero bins stay zero whatever their phase; others take the synthesis phase with their magnitude.
    region({{1, 1}, {0, 3}, {0.0f, -0.0f}, {-0.0f, 0.0f}, {3, 4}});
    m.updateLastSinPhase();
    EXPECT_NEAR(std::abs(m.mvMappedSinCplx[1]), 3.0, 1e-6);
    EXPECT_NEAR(phaseOf(1), 0.5, 1e-6);
    EXPECT_EQ(std::abs(m.mvMappedSinCplx[2]), 0.0f);
    EXPECT_EQ(std::abs(m.mvMappedSinCplx[3]), 0.0f);
    EXPECT_NEAR(std::abs(m.mvMappedSinCplx[4]), 5.0, 1e-6);
    EXPECT_NEAR(phaseOf(4), 2.0, 1e-6);

    // The post-processed phases win when there are any.
    m.mvTmpPhase.resize_fill(8, 0.25f);
    region({{0, 0}, {2, 0}});
    m.updateLastSinPhase();
    EXPECT_NEAR(phaseOf(1), 0.25, 1e-6);
    m.mvTmpPhase.clear();

    // With offsets: stored bin t takes the phase of bin k; past the end skipped, the last k wins.
    norvix::Vector<float>& offsets = s.input.mHeader.mExt.mvBinOffset;
    offsets.resize_fill(8, 0.0f);
    offsets[1] = 2.0f;  // 1 -> 3
    offsets[2] = 1.0f;  // 2 -> 3 (wins)
    offsets[3] = -3.0f;  // onto the zero bin 0: skipped
    offsets[4] = 9.0f;   // past the end
    region({{0, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}});
    m.updateLastSinPhase();
    EXPECT_NEAR(phaseOf(3), 1.0, 1e-6);
    EXPECT_EQ(m.mvMappedSinCplx[4], Cplx(1, 0));
    EXPECT_EQ(m.mvMappedSinCplx[1], Cplx(1, 0));  // nothing maps onto it, its own move leaves it

    // All-zero offsets equal no offsets.
    offsets = 0.0f;
    region({{0, 0}, {1, 0}, {0, 2}});
    m.updateLastSinPhase();
    EXPECT_NEAR(phaseOf(1), 0.5, 1e-6);
    EXPECT_NEAR(phaseOf(2), 1.0, 1e-6);

    // The gate of the wrapper.
    const struct {
        int shape, method, mode;
        bool updated;
    } gates[] = {{1, 1, 0, false}, {1, 2, 0, true}, {1, 2, 2, false}, {1, 0, 0, true}};
    for (const auto& c : gates) {
        m.mShapeInv = c.shape;
        m.mShapeOverlapMethod = c.method;
        m.mTransposeMode = c.mode;
        region({{7, 7}});
        m.maybeUpdateLastSinPhase();
        EXPECT_EQ(m.mvMappedSinCplx[0] == Cplx(0, 0), c.updated) << c.method << " " << c.mode;
    }

    // Without an extended header on the input nothing is written.
    DataFrame plain(1026, 0x400, false);
    m.mInFrame = &plain;
    m.mShapeInv = 1;
    region({{7, 7}});
    EXPECT_THROW(m.updateLastSinPhase(), krv_2_99_94::KRVError);
    EXPECT_EQ(m.mvMappedSinCplx[0], Cplx(7, 7));
    m.mInFrame = &s.input;
}

}  // namespace

// The shape-invariant delay estimate: the lag search over weighted scores, the parabolic
// refinement, and the estimate of Module_Synthese::getDelay on frames whose phases are known to
// be shifted by a given number of samples.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "modules/synthesis/shapedelay.h"
#include "runtime/krverror.h"
#include "synth_fixture.h"

namespace {

using Cplx = std::complex<float>;
using synth_test::Synth;

// r with three isolated peaks at positions a, c (lags >= 0) and b (negative lag), flat weight.
TEST(ShapeLagSearch, CandidatesAndSecondLag) {
    const int L = 1024, D = 40, Lh1 = 100;
    const struct {
        float a, c, b;
        bool sync;
        int best, second;
        bool hasSecond;
        double mix;
    } cases[] = {
        {1.0f, 0.95f, 0.2f, false, 10, 60, true, 0.25},   // A best, C within the threshold
        {1.0f, 0.85f, 0.2f, false, 10, 0, false, 0.0},    // C too weak
        {1.0f, 0.95f, 0.2f, true, 10, 0, false, 0.0},     // sync never gives a second lag
        {0.3f, 1.0f, 0.95f, false, 60, 1000, true, 0.25},  // C best, B second
        {0.2f, 0.3f, 1.0f, false, 1000, 0, false, 0.0},   // B best
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.c << " " << c.b << " sync " << c.sync);
        std::vector<float> r(L, 0.0f), w(L, 1.0f);
        r[10] = c.a;
        r[60] = c.c;
        r[1000] = c.b;
        const ShapeLagChoice choice = chooseShapeLag(r.data(), w.data(), L, D, Lh1, c.sync, 0.9f, 64);
        EXPECT_EQ(choice.best, c.best);
        EXPECT_EQ(choice.hasSecond, c.hasSecond);
        if (c.hasSecond) {
            EXPECT_EQ(choice.second, c.second);
            EXPECT_NEAR(choice.mixFraction, c.mix, 1e-6);
        }
    }
}

TEST(ShapeLagSearch, GlobalMaximumClimbAndRefinement) {
    const int L = 256;
    std::vector<float> r(L, 0.0f), w(L, 1.0f);
    r[200] = 2.0f;  // outside the search ranges: only D <= 0 finds it
    r[5] = 1.0f;
    r[6] = 1.5f;
    r[7] = 1.2f;
    const ShapeLagChoice global = chooseShapeLag(r.data(), w.data(), L, 0, 20, false, 0.9f, 8);
    EXPECT_EQ(global.best, 200);
    EXPECT_FALSE(global.hasSecond);
    // The weight makes position 5 the best score; the climb moves it to the peak at 6.
    w.assign(L, 0.0f);
    w[(5 - 10 + L) % L] = 1.0f;
    const ShapeLagChoice climbed = chooseShapeLag(r.data(), w.data(), L, 10, 20, true, 0.9f, 8);
    EXPECT_EQ(climbed.best, 6);
    // No moves allowed: stays.
    EXPECT_EQ(chooseShapeLag(r.data(), w.data(), L, 10, 20, true, 0.9f, 0).best, 5);
    // Parabola through 1, 1.5, 1.2: vertex at 6 + (1 - 1.2) / (2 (1 + 1.2 - 3)).
    EXPECT_NEAR(refineShapeLag(r.data(), L, 6), 6 + 0.2 / 1.6, 1e-6);
    EXPECT_EQ(refineShapeLag(r.data(), L, 100), 100.0);  // flat: not a peak
}

TEST(ShapeLagSearch, NaNScoresAreFatal) {
    std::vector<float> r(64, NAN), w(64, 1.0f);
    try {
        chooseShapeLag(r.data(), w.data(), 64, 4, 10, false, 0.9f, 4);
        ADD_FAILURE() << "no error";
    } catch (const krv::KernelExit& e) {
        EXPECT_NE(std::string(e.what()).find("prepareShapeInv:: Error the impossible happened\n"), std::string::npos);
        EXPECT_EQ(e.exitValue() & 255, 214);
    }
}

constexpr double kF0 = 300.0;

// A frame of a harmonic tone: centred spectrum of 5 harmonics of kF0 from sample `start` on,
// under the window.
norvix::Vector<Cplx> toneSpectrum(const SWindow& window, int N, double start) {
    const int W = window.size();
    norvix::Vector<Cplx> P(N / 2 + 1, Cplx(0, 0));
    std::vector<float> block(N, 0.0f);
    for (int j = 0; j < W; ++j) {
        double v = 0;
        for (int h = 1; h <= 5; ++h) v += std::cos(2 * M_PI * kF0 * h * (j + start) / synth_test::kRate + h) / h;
        block[j] = float(v) * window.window()[j];
    }
    spekra::realfft(block.data(), block.data(), N, 1, nullptr);
    for (int k = 1; k < N / 2; ++k) P[k] = Cplx(block[2 * k], block[2 * k + 1]);
    P[0] = Cplx(block[0], 0);
    spekra::spectrumCenterShift(P.data(), P.data() + N / 2 + 1, P.data(), W, N, 1);
    return P;
}

struct ShapeSetup {
    ShapeSetup(int W, int S, int overlapMethod) : s(1024, {W}) {
        Module_Synthese& m = s.make();
        m.mShapeInv = S;
        m.mShapeOverlapMethod = overlapMethod;
        m.initShapeWindowTables();
        s.describe(1, 256);
        s.input.mHeader.inframeStep = 0;
        s.input.mHeader.mExt.mWinLength = W;
    }
    // The previous frame's region is the tone; the current one the tone d samples later.
    void frames(double d, int lastBin) {
        Module_Synthese& m = *s.module;
        const int N = 1024;
        const norvix::Vector<Cplx> prev = toneSpectrum(s.window(), N, 0.0);
        const norvix::Vector<Cplx> cur = toneSpectrum(s.window(), N, d);
        FrameExtHeader& ext = s.input.mHeader.mExt;
        ext.mSinCplx = cur;
        ext.mSinCplxRefPos = 1;
        ext.mVUFreq = lastBin * m.mBinWidth;
        m.mvMappedSinCplx.resize(lastBin + 1);
        m.mvMappedSinAmp.resize(lastBin + 1);
        m.mvSynPhase.resize(N / 2 + 1);
        ext.mSinPha.resize(N / 2 + 1);
        for (int k = 0; k <= lastBin; ++k) {
            m.mvMappedSinCplx[k] = prev[k];
            m.mvMappedSinAmp[k] = std::abs(prev[k]);
        }
        for (int k = 0; k <= N / 2; ++k) {
            m.mvSynPhase[k] = std::arg(prev[k]);
            ext.mSinPha[k] = std::arg(cur[k]);
        }
        // One peak region per harmonic (about 7 bins apart).
        s.input.mvMaxPos.clear();
        s.input.mvMinPosAdj.clear();
        for (int h = 1; h <= 5; ++h) {
            const double bin = kF0 * h / m.mBinWidth;
            s.input.mvMaxPos.push_back(int(std::lround(bin)));
            s.input.mvMinPosAdj.push_back(int(std::lround(bin - 0.5 * kF0 / m.mBinWidth)));
        }
        s.input.mvMinPosAdj.push_back(int(std::lround(kF0 * 5.5 / m.mBinWidth)));
    }
    Synth s;
};

TEST(ShapeDelay, FindsTheShiftOfATone) {
    const struct {
        int W, S, overlap;
        double x, d;
    } cases[] = {
        {512, 4, 0, 100.0, 97.3},   // spectrum path, plain resolution
        {1024, 4, 0, 100.0, 97.3},  // spectrum path, half-bin spectra
        {512, 2, 0, 60.0, 64.6},
        {512, 4, 1, 100.0, 97.3},  // amplitude path
        {1024, 2, 1, 60.0, 64.6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "W " << c.W << " S " << c.S << " overlap " << c.overlap << " d " << c.d);
        ShapeSetup setup(c.W, c.S, c.overlap);
        setup.frames(c.d, 40);
        Module_Synthese& m = *setup.s.module;
        EXPECT_TRUE(m.getDelay(0, c.x, false, 0, 1.0, true));
        const ShapeDelayInfo& info = m.mShapeDelayInfo;
        EXPECT_TRUE(info.mValid);
        EXPECT_TRUE(info.mFound);
        EXPECT_FALSE(info.mNoEstimate);
        EXPECT_NEAR(info.mDelay, c.x - c.d, 1.0 / c.S);
    }
}

TEST(ShapeDelay, RecordWithoutEstimate) {
    for (int overlap : {0, 1}) {
        SCOPED_TRACE(overlap);
        ShapeSetup setup(512, 4, overlap);
        setup.frames(3.0, 40);
        Module_Synthese& m = *setup.s.module;
        EXPECT_FALSE(m.getDelay(0, 12.5, false, 0, 1.0, false));
        const ShapeDelayInfo& info = m.mShapeDelayInfo;
        EXPECT_EQ(info.mDelay, 12.5);
        EXPECT_TRUE(info.mValid);
        EXPECT_FALSE(info.mFound || info.mNoEstimate || info.mHasSecond);
        // A second call on the same record is refused.
        try {
            m.getDelay(0, 12.5, false, 0, 1.0, true);
            ADD_FAILURE() << "no error";
        } catch (const krv::InternalError& e) {
            EXPECT_NE(std::string(e.what()).find("should not be called with a valid mShapeDelayInfo"), std::string::npos);
        }
        // Nothing stored from the previous frame: no estimate.
        m.mShapeDelayInfo = ShapeDelayInfo();
        m.mvMappedSinCplx.clear();
        m.mvMappedSinAmp.clear();
        EXPECT_FALSE(m.getDelay(0, 12.5, false, 0, 1.0, true));
        EXPECT_TRUE(m.mShapeDelayInfo.mNoEstimate);
        EXPECT_EQ(m.mShapeDelayInfo.mDelay, 12.5);
    }
}

TEST(ShapeDelay, AmplitudePathNeedsAnAnalysisFrame) {
    ShapeSetup setup(512, 4, 1);
    setup.frames(3.0, 40);
    Module_Synthese& m = *setup.s.module;
    setup.s.input.mTag = 2;  // not an analysis frame
    try {
        m.getDelay(0, 12.5, false, 0, 1.0, true);
        ADD_FAILURE() << "no error";
    } catch (const krv::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("input frame tag 2 cannot be cast to DataFrameAna"), std::string::npos)
            << e.what();
    }
}

// A region reaching bin e: the collection lists take e + 1 entries.
TEST(ShapeDelay, RegionUpToTheLastBin) {
    ShapeSetup setup(512, 4, 1);
    setup.frames(97.3, 40);
    setup.s.input.mvMaxPos.resize(1);
    setup.s.input.mvMaxPos[0] = 5;
    setup.s.input.mvMinPosAdj.resize(2);
    setup.s.input.mvMinPosAdj[0] = 0;
    setup.s.input.mvMinPosAdj[1] = 60;
    Module_Synthese& m = *setup.s.module;
    EXPECT_TRUE(m.getDelay(0, 100.0, false, 0, 1.0, true));
    EXPECT_NEAR(m.mShapeDelayInfo.mDelay, 100.0 - 97.3, 0.25);
}

TEST(ShapePhases, ShiftMaskedPhasesDenseAndStrided) {
    const int N = 64;
    const double step = 2 * M_PI / N;
    norvix::Vector<float> dense(8, 0.5f), pairs(16, 0.5f), offsets;
    norvix::Vector<uint8_t> mask(8, uint8_t(0));
    mask[2] = mask[7] = 1;
    const norvix::VectorSlice<float> strided(pairs.data() + 1, 15, 2);
    for (bool withOffsets : {false, true}) {
        SCOPED_TRACE(withOffsets);
        offsets.clear();
        if (withOffsets) offsets.resize_fill(8, 1.0f);
        dense = 0.5f;
        pairs = 0.5f;
        shiftMaskedPhases(dense, mask, offsets, step, 10.0);
        shiftMaskedPhases(strided, mask, offsets, step, 10.0);
        for (int k = 0; k < 8; ++k) {
            const int bin = k + (withOffsets ? 1 : 0);
            const double want = mask[k] ? std::remainder(0.5 - 10.0 * step * bin, 2 * M_PI) : 0.5;
            EXPECT_NEAR(dense[k], want, 1e-5) << k;
            EXPECT_EQ(strided[k], dense[k]) << k;
            EXPECT_EQ(pairs[2 * k], 0.5f);
            EXPECT_LE(std::fabs(dense[k]), float(M_PI) + 1e-6f);
        }
    }
    // No mask: nothing moves.
    dense = 0.5f;
    shiftMaskedPhases(dense, norvix::Vector<uint8_t>(), offsets, step, 10.0);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(dense[k], 0.5f);
}

TEST(ShapePhases, BlendWrapsTheDifference) {
    norvix::Vector<float> a{3.0f, 0.0f, 1.0f}, b{-3.0f, 1.0f, 2.0f};
    blendPhases(a, b, 1, 0.5);
    EXPECT_NEAR(a[0], 3.0 + 0.5 * (2 * M_PI - 6.0), 1e-6);  // across pi, the short way
    EXPECT_NEAR(a[1], 0.5, 1e-6);
    EXPECT_EQ(a[2], 1.0f);  // past the last bin
}

// The per-frame step with the record taken from the shape master.
struct PrepareSetup : ShapeSetup {
    PrepareSetup() : ShapeSetup(512, 4, 1) {
        frames(3.0, 40);
        Module_Synthese& m = *s.module;
        FrameExtHeader& ext = s.input.mHeader.mExt;
        s.polarFrame([](int64_t j) { return std::cos(0.3 * double(j)); }, 0);
        ext.mSinFre.resize(513);
        for (int k = 0; k <= 512; ++k) ext.mSinFre[k] = float(k * m.mBinWidth);
        s.input.mvPhRestart.resize_fill(513, uint8_t(0));
        m.mvTmpPhase.resize(513);
        m.mvTmpPhase = 0.0f;
        m.mvSynPhase.resize(513);
        m.mvSynPhase = 0.25f;
        m.mLastSinBin = 40;
    }
    // The master's record of the module's current frame, handed over as the first pass does.
    void share(bool found, bool noEstimate, double delay) {
        ShapeDelayInfo shared;
        shared.mValid = true;
        shared.mFound = found;
        shared.mNoEstimate = noEstimate;
        shared.mDelay = delay;
        s.module->mShapeFrameNumber = 0;
        s.g.mSynthShared->markPass(0, 0, &shared);
    }
};

TEST(ShapePrepare, RestartFrameWithoutDelay) {
    const struct {
        std::vector<float> specInfo;
        bool error;
        bool wholeFrame;
    } cases[] = {
        {{0.0f, 0.0f, 0.95f}, true, false},
        {{0.0f, 0.0f, 0.9f, 0.0f}, false, false},
        {{0.0f, 0.0f, std::nextafterf(0.9f, 1.0f), 0.0f}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.specInfo[2]);
        PrepareSetup p;
        Module_Synthese& m = *p.s.module;
        p.share(false, false, 12.0);
        FrameExtHeader& ext = p.s.input.mHeader.mExt;
        ext.mSpecInfo.resize(int(c.specInfo.size()));
        for (size_t i = 0; i < c.specInfo.size(); ++i) ext.mSpecInfo[int(i)] = c.specInfo[i];
        try {
            EXPECT_EQ(m.prepareShapeInvariant(0, 12.0, true), 12.0);
            EXPECT_FALSE(c.error);
        } catch (const krv::InternalError& e) {
            EXPECT_TRUE(c.error);
            EXPECT_NE(std::string(e.what()).find("<<Module_Synthese::prepareShapeInvariant()>>\n mSpecInfo not present "
                                                 "for transient frame\n"),
                      std::string::npos);
            continue;
        }
        int marked = 0;
        for (int k = 0; k < p.s.input.mvPhRestart.size(); ++k) marked += p.s.input.mvPhRestart[k];
        EXPECT_EQ(marked, c.wholeFrame ? 513 : 0);
    }
}

TEST(ShapePrepare, SharedRecordIsCopiedWithoutEstimate) {
    PrepareSetup p;
    Module_Synthese& m = *p.s.module;
    p.share(true, false, 7.5);
    m.mShapeDelayInfo.mValid = true;  // an estimate would now be refused
    m.mvShapeSinAmp.resize_fill(50, 1.0f);  // the amplitudes of the last estimate
    EXPECT_EQ(m.prepareShapeInvariant(0, 12.0, false), 7.5);
    EXPECT_TRUE(m.mShapeDelayInfo.mFound);
    // Found: the synthesis phases are the frame's, the state starts from the sinusoid phases and
    // moves on by the delay.
    const FrameExtHeader& ext = p.s.input.mHeader.mExt;
    for (int k = 1; k < 40; k += 7) {
        EXPECT_EQ(m.mvSynPhase[k], p.s.input.mImagView[k]) << k;
        const double f = ext.mSinFre[k];
        const double want = std::remainder(ext.mSinPha[k] + 2 * M_PI * 7.5 * f / synth_test::kRate, 2 * M_PI);
        EXPECT_NEAR(std::remainder(m.mvTmpPhase[k] - want, 2 * M_PI), 0.0, 1e-4) << k;
    }
    // The region is kept for the next frame: L + 1 bins without offsets.
    EXPECT_EQ(m.mvMappedSinCplx.size(), 41);
    EXPECT_EQ(m.mvMappedSinAmp.size(), 41);
    EXPECT_EQ(m.mLastSinBin, 40);
}

// No estimate: no marking and no copies; the state is advanced, and bins that have become
// sinusoidal since the previous frame start from the synthesis phases.
TEST(ShapePrepare, NoEstimateStillAdvancesTheState) {
    for (int previousLast : {40, 10}) {
        SCOPED_TRACE(previousLast);
        PrepareSetup p;
        Module_Synthese& m = *p.s.module;
        m.mLastSinBin = previousLast;
        p.share(false, true, 10.0);
        p.s.input.mvPhRestart[3] = 1;
        EXPECT_EQ(m.prepareShapeInvariant(0, 10.0, true), 10.0);
        const FrameExtHeader& ext = p.s.input.mHeader.mExt;
        for (int k = 1; k < 40; k += 5) {
            EXPECT_EQ(m.mvSynPhase[k], 0.25f) << k;  // no copies
            const double start = k >= previousLast ? 0.25 : 0.0;
            const double want = k == 3 ? p.s.input.mImagView[3]
                                       : start + 2 * M_PI * 10.0 * ext.mSinFre[k] / synth_test::kRate;
            EXPECT_NEAR(std::remainder(m.mvTmpPhase[k] - want, 2 * M_PI), 0.0, 1e-4) << k;
        }
        int marked = 0;
        for (int k = 0; k < p.s.input.mvPhRestart.size(); ++k) marked += p.s.input.mvPhRestart[k];
        EXPECT_EQ(marked, 1);
    }
}

TEST(ShapePrepare, NoSinusoidalBins) {
    PrepareSetup p;
    Module_Synthese& m = *p.s.module;
    p.share(false, false, 4.0);
    p.s.input.mHeader.mExt.mVUFreq = -0.3 * m.mBinWidth;
    EXPECT_EQ(m.prepareShapeInvariant(0, 4.0, false), 4.0);
    EXPECT_TRUE(m.mvMappedSinCplx.empty());
    EXPECT_TRUE(m.mvMappedSinAmp.empty());
    EXPECT_EQ(m.mLastSinBin, 0);
}

}  // namespace

// The shared records by frame: a reader of frame n takes the newest record published for n or
// before; a channel is through frame n once it has made its first pass over it.
TEST(ShapeHandOver, RecordsByFrame) {
    SynthShared shared;
    ShapeDelayInfo a, b, out;
    a.mValid = b.mValid = true;
    a.mDelay = 1.0;
    b.mDelay = 2.0;
    EXPECT_FALSE(shared.recordFor(0, out));  // nothing published yet
    EXPECT_FALSE(shared.passedBy(0, 2));
    shared.markPass(0, 0, &a);  // channel 0 is the master of frame 0
    EXPECT_FALSE(shared.passedBy(0, 2));
    shared.markPass(1, 0, nullptr);
    EXPECT_TRUE(shared.passedBy(0, 2));
    EXPECT_FALSE(shared.passedBy(1, 2));
    shared.markPass(1, 1, &b);  // channel 1 runs ahead as the master of frame 1
    ASSERT_TRUE(shared.recordFor(0, out));
    EXPECT_EQ(out.mDelay, 1.0);  // channel 0 still reading frame 0
    ASSERT_TRUE(shared.recordFor(1, out));
    EXPECT_EQ(out.mDelay, 2.0);
    shared.markPass(0, 1, nullptr);
    shared.markPass(0, 2, nullptr);  // frame 2 has no master: the newest record stands
    shared.markPass(1, 2, nullptr);
    EXPECT_TRUE(shared.passedBy(2, 2));
    ASSERT_TRUE(shared.recordFor(2, out));
    EXPECT_EQ(out.mDelay, 2.0);
    EXPECT_TRUE(out.mValid);
    shared.clear();
    EXPECT_FALSE(shared.recordFor(2, out));
    EXPECT_FALSE(shared.passedBy(0, 1));
}

// Under inter-channel synchronisation a frame passes the insertion twice: the first pass
// estimates (the shape master's frame only), hands the record over and returns 4 with the pass
// pending; the second inserts once every channel has made its first pass, and not before.
TEST(ShapeHandOver, TwoPassInsertion) {
    for (bool master : {true, false}) {
        SCOPED_TRACE(master);
        Synth s(1024, {1024}, "hanning", 2);
        s.g.mProc.mIcps = 1000.0;
        s.g.mProc.mShape = 4;
        Module_Synthese& m = s.make();
        ASSERT_GT(m.mICPSBins, 0);
        auto tone = [](int64_t j) { return 0.5 * std::cos(2 * M_PI * 440.0 * double(j) / synth_test::kRate); };
        std::vector<float> out;
        s.describe(0, 256);
        s.polarFrame(tone, 0);
        s.step(true, out);  // the first block sets the time line up

        s.describe(1, 256);
        s.polarFrame(tone, 256);
        s.input.mHeader.mExt.mShapeMaster = master;
        const int queued = m.mFrameQueue.size();
        EXPECT_EQ(m.run(true), kRunResume);
        EXPECT_TRUE(m.mShapeDelayInfo.mPending);
        EXPECT_FALSE(m.mShapeDelayInfo.mValid);
        EXPECT_EQ(m.mShapeFrameNumber, 0);
        ShapeDelayInfo published;
        EXPECT_EQ(s.g.mSynthShared->recordFor(0, published), master);
        if (master) {
            EXPECT_TRUE(published.mValid);
        }

        EXPECT_EQ(m.run(false), kRunResume);  // channel 1 has not made its first pass
        EXPECT_EQ(int(m.mFrameQueue.size()), queued);
        EXPECT_TRUE(m.mShapeDelayInfo.mPending);

        s.g.mSynthShared->markPass(1, 0, nullptr);
        // Inserted; the frame then waits for the last channel's inter-channel decoding.
        EXPECT_EQ(m.run(false), kRunResume);
        EXPECT_EQ(int(m.mFrameQueue.size()), queued + 1);
        EXPECT_FALSE(m.mShapeDelayInfo.mPending);
        EXPECT_TRUE(m.mShapeDelayInfo.mValid);
        EXPECT_EQ(m.mSharedShapeRecords, master ? 1 : 0);

        // The end of this channel's input lets the other channels pass any later frame.
        s.input.mHeader.mEndOfData = 1;
        try {
            m.run(true);
        } catch (const krv_2_99_94::KRVError&) {
            // The frames still waiting for the other channel's decoding cannot be emitted here.
        }
        EXPECT_TRUE(s.g.mSynthShared->passedBy(1000, 1));
    }
}

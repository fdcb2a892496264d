// The phase randomisation above the voiced/unvoiced frequency on frames written by hand:
// 44 100 Hz, N = 1024, hanning 1024, frames 256 samples apart (overlap 4).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "modules/synthesis/vufshape.h"
#include "runtime/krverror.h"
#include "synth_fixture.h"

namespace {

using namespace synth_test;

constexpr int kBins = 513;
const double kBinWidth = kRate / 1024;

// Sets up a frame on which randomisation is active because it is forced, not because of any
// stretch. The amount starts at 0.2 at bin 100 and reaches 1 at bin 200; the amounts for
// sinusoidal and voiced regions are 0, so a test that needs them raises them itself.
struct Randomise : ::testing::Test {
    Randomise() : m(s.make()), frame(&m, 1024, 1024, 1024, kRate) {
        m.mFirstBlock = false;
        m.mRndForce = true;
        m.mlKeepVuf = false;
        m.mShapeInv = 0;
        m.mSynDist = 256.0;
        m.mVufC = 0.2f;
        m.mRndSin = 0.0f;
        m.mRndVoi = 0.0f;
        vufBin(100);
        endBin(200);
        // Two values for each of the 513 bins; amp() reaches the even ones, which hold the
        // amplitudes.
        frame.mData.resize(1026);
        for (int k = 0; k < kBins; ++k) amp(k) = 1.0f;
        s.input.mFreq.resize_fill(kBins, 100.0f);
        s.input.mvIsSin.resize_fill(kBins, 0);
        s.input.mHeader.frameStep = s.input.mHeader.inframeStep = 256;
        P.resize_fill(kBins, 0.5f);
        T.resize_fill(kBins, 0.25f);
    }
    void vufBin(int b) { frame.mVUFreq = b * kBinWidth; }
    void endBin(int b) { m.mVufEnd = static_cast<float>(b * kBinWidth); }
    float& amp(int k) { return frame.mData[2 * k]; }
    // Regions of 20 bins: a minimum, ten rising bins, nine falling; region r spans 20r + 1 .. 20r + 20.
    void toothed() {
        for (int k = 0; k < kBins; ++k) {
            const int j = k % 20;
            // For example bin 25 gets 5, bin 30 the peak 10, bin 39 gets 1 and bin 40 the next
            // minimum 0.5, which closes region 1.
            amp(k) = j == 0 ? 0.5f : static_cast<float>(j <= 10 ? j : 20 - j);
        }
    }
    void process() { m.postProcessVUFShape(frame, s.input, P, T, out); }
    // The index is the amount of randomisation in hundredths, 0 to 100.
    float gain(int index) const { return m.mvGainCurve[index]; }

    // The order of these declarations matters: members are initialised in it, m is made by s, and
    // frame takes the address of m.
    Synth s;
    Module_Synthese& m;
    SynthFrame frame;
    norvix::Vector<float> P, T, out;
};

TEST_F(Randomise, InactiveFramesPassThrough) {
    struct Case {
        const char* what;
        std::function<void(Randomise&)> set;
    } cases[] = {
        {"no frequencies", [](Randomise& r) { r.s.input.mFreq.clear(); }},
        {"no voiced/unvoiced frequency", [](Randomise& r) { r.frame.mVUFreq = -1.0; }},
        {"first block", [](Randomise& r) { r.m.mFirstBlock = true; }},
        {"not forced, identity", [](Randomise& r) { r.m.mRndForce = false; }},
        {"shape mode, stretch 1.1",
         [](Randomise& r) {
             r.m.mRndForce = false;
             r.m.mShapeInv = 1;
             r.frame.mStretch = 1.1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Randomise& r = *this;
        // Amplitudes are scaled in place and P may be written too, so both are set afresh before
        // each case.
        for (int k = 0; k < kBins; ++k) amp(k) = 1.0f;
        P = 0.5f;
        c.set(r);
        process();
        ASSERT_EQ(out.size(), kBins);
        for (int k = 0; k < kBins; ++k) {
            ASSERT_EQ(out[k], 0.5f) << k;
            ASSERT_EQ(amp(k), 1.0f) << k;
        }
        EXPECT_EQ(m.mvSavedPhase.size(), kBins);
        // Undoes whatever the case changed, so that each case differs from the active set-up only
        // by its own setting.
        s.input.mFreq.resize_fill(kBins, 100.0f);
        frame.mVUFreq = 100 * kBinWidth;
        m.mFirstBlock = false;
        m.mRndForce = true;
        m.mShapeInv = 0;
        frame.mStretch = 1.0;
    }
}

TEST_F(Randomise, ActivityTest) {
    m.mRndForce = false;
    m.mShapeInv = 1;
    struct Case {
        double stretch, inframeStep, keepFactor;
        bool keep, active;
    } cases[] = {
        {1.2, 256, 1.0, false, true},  {1.0, 235, 1.0, false, false}, {1.0, 200, 1.0, false, true},
        {1.0, 256, 1.2, true, true},   {1.0, 256, 1.2, false, false},
    };
    for (const Case& c : cases) {
        frame.mStretch = c.stretch;
        s.input.mHeader.inframeStep = c.inframeStep;
        s.input.mHeader.transp_ke_factor = c.keepFactor;
        m.mlKeepVuf = c.keep;
        EXPECT_EQ(m.randomisationActive(frame, s.input), c.active) << c.stretch << " " << c.inframeStep;
    }
    // The last case left settings that are inactive by themselves, so only the forcing can make
    // this call return true.
    m.mShapeInv = 0;
    m.mRndForce = true;
    EXPECT_TRUE(m.randomisationActive(frame, s.input));
}

TEST_F(Randomise, AmountGrowsFromTheStartValueToFullAtTheEndBin) {
    vufBin(131);  // region 7 (141 .. 160) has its centre 151 half way to bin 171
    endBin(171);
    toothed();
    // The gain is applied to the frame itself, so the amplitudes have to be copied before the
    // call.
    norvix::Vector<float> before(kBins);
    for (int k = 0; k < kBins; ++k) before[k] = amp(k);
    process();
    // (151 - 131) / (171 - 131) = 0.5 gives the amount 0.6, hence index 60. The regions centred
    // exactly on bins 131 and 171 are left unchecked.
    for (int k = 141; k <= 160; ++k) EXPECT_FLOAT_EQ(amp(k), before[k] * gain(60)) << k;  // 0.2 + 0.8 / 2
    for (int k = 241; k <= 260; ++k) EXPECT_FLOAT_EQ(amp(k), before[k] * gain(100)) << k;
    for (int k = 1; k <= 120; ++k) EXPECT_EQ(amp(k), before[k]) << k;  // voiced amount 0
    // One jitter per region, the same for all its bins.
    const float jitter = out[241] - P[241];
    EXPECT_NE(jitter, 0.0f);
    for (int k = 242; k <= 260; ++k) EXPECT_FLOAT_EQ(out[k] - P[k], jitter) << k;
}

TEST_F(Randomise, HalfUnvoicedRegionCountsAsSinusoidal) {
    vufBin(512);
    // With unit amplitudes the share of unvoiced bins is also their share of the energy, so
    // counting bins is enough to set it.
    amp(0) = 0.0f;  // one region of 512 unit bins
    s.input.mvPhRestart.resize_fill(kBins, 0);
    for (int k = 1; k <= 256; ++k) s.input.mvPhRestart[k] = 1;  // restarting bins are never unvoiced
    m.mRndVoi = 0.5f;
    process();
    // 256 of 512 is exactly half and not yet unvoiced: the region takes mRndSin, which is 0, and
    // nothing changes.
    for (int k = 0; k < kBins; ++k) {
        ASSERT_EQ(out[k], 0.5f) << k;
        ASSERT_EQ(amp(k), k == 0 ? 0.0f : 1.0f) << k;
    }
    // One bin more tips the region over the half. It then takes mRndVoi = 0.5, since its centre
    // lies below the voiced/unvoiced frequency at bin 512.
    s.input.mvPhRestart[256] = 0;  // 257 of 512: unvoiced
    process();
    EXPECT_FLOAT_EQ(amp(1), gain(50));
}

TEST_F(Randomise, GainIndexAndTheOnceOnlyOverflowWarning) {
    vufBin(512);
    m.mRndVoi = 1.0f;
    testing::internal::CaptureStderr();
    process();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Amount 1 is index 100, the last one of the curve, and must not warn yet.
    EXPECT_FLOAT_EQ(amp(5), gain(100));

    for (int k = 0; k < kBins; ++k) amp(k) = 1.0f;
    m.mRndVoi = 1.01f;
    testing::internal::CaptureStderr();
    process();
    // The second call overflows as well but must stay silent: the text captured below holds the
    // warning once.
    process();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ampcompensation overflow alpha = 1.010000 alind 101 \n");
}

TEST_F(Randomise, RisingSpectrumIsOneRegionWithOneDraw) {
    vufBin(1);
    endBin(2);
    for (int k = 0; k < kBins; ++k) amp(k) = 1.0f + k;
    const uint64_t state = m.mRandom.state();
    process();
    // One step of the rand48 generator modulo 2 to the 48th. The product may wrap at 64 bits,
    // because the mask keeps only lower bits. A second region would have cost a second draw and
    // left another state.
    EXPECT_EQ(m.mRandom.state(), (state * 25214903917ULL + 11) & ((uint64_t(1) << 48) - 1));
    const float jitter = out[0] - P[0];
    for (int k = 1; k < kBins; ++k) ASSERT_FLOAT_EQ(out[k] - P[k], jitter) << k;
}

TEST_F(Randomise, GeneratorDrawsAsRand48FromSeedOne) {
    // The state that srand48(1) sets, lowest 16 bits first: 0x330E, then the seed in the upper 32
    // bits.
    unsigned short xsubi[3] = {0x330E, 0x0001, 0x0000};
    for (int k = 0; k < 20; ++k) {
        const long expected = nrand48(xsubi);
        // Exact equality needs the same conversion on both sides: the 31-bit integer is rounded to
        // float first and then scaled by 2 to the -31.
        EXPECT_EQ(m.drawUniform(), static_cast<float>(expected) * (1.0f / 2147483648.0f)) << k;
    }
}

TEST_F(Randomise, GainCurveFollowsTheOverlap) {
    m.initVUFCompensation("hanning", 1024);
    const VufShape& t = vufShapeOf(s.g);
    m.refreshGainCurve(frame, 8.0f);
    // Overlap 8 is M = 8 itself, column 2, so the curve is that column without any rounding.
    for (int k = 0; k <= 100; k += 10) EXPECT_EQ(gain(k), t.vufCompTable(k, 2)) << k;
    m.refreshGainCurve(frame, 7.0f);
    for (int k = 0; k <= 100; k += 10)
        EXPECT_FLOAT_EQ(gain(k), 0.25f * t.vufCompTable(k, 1) + 0.75f * t.vufCompTable(k, 2)) << k;
    m.refreshGainCurve(frame, 100.0f);
    EXPECT_FLOAT_EQ(gain(100), t.vufCompRatios[6]);  // M = 128
    // Beyond M = 32 there is no column of its own: the last one is scaled as a whole so that its
    // end meets the ratio of the larger overlap.
    EXPECT_FLOAT_EQ(gain(50), t.vufCompTable(50, 4) * t.vufCompRatios[6] / t.vufCompTable(100, 4));
}

// A module whose channel did not build the tables in its first block (its channel 0 may not
// synthesise at all) builds them when it first needs them, with the values of a direct build.
TEST_F(Randomise, MissingTablesAreBuiltByTheFirstModuleThatNeedsThem) {
    const VufShape& t = vufShapeOf(s.g);
    ASSERT_FALSE(t.mBuilt.load());
    process();
    ASSERT_TRUE(t.mBuilt.load());
    const std::vector<float> overlaps(t.vufCompOverlaps.begin(), t.vufCompOverlaps.end());
    const float corner = t.vufCompTable(100, 4);
    EXPECT_EQ(overlaps.size(), 10u);
    // A second Synth has its own g and so its own tables, built here by a direct call for
    // comparison.
    Synth other;
    other.make().initVUFCompensation("hanning", 1024);
    const VufShape& direct = vufShapeOf(other.g);
    EXPECT_EQ(std::vector<float>(direct.vufCompOverlaps.begin(), direct.vufCompOverlaps.end()), overlaps);
    EXPECT_EQ(direct.vufCompTable(100, 4), corner);
}

TEST_F(Randomise, ExpectedPhasesMayNotBeTheOutput) {
    try {
        // The member that holds the expected phases is passed as the output; the call has to
        // refuse this instead of overwriting one with the other.
        m.postProcessVUFShape(frame, s.input, P, T, m.mvExpectedPhase);
        FAIL() << "no error";
    } catch (const krv::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("post_process_unmapped_phases"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("outPhase and tmp phhase vectors cannot be the same"), std::string::npos);
        EXPECT_EQ(e.exitValue(), -1);
    }
}

TEST_F(Randomise, ShapeModeTurnsRandomisedRegionsTowardTheExpectedPhases) {
    m.mRndForce = false;
    m.mShapeInv = 1;
    // With the forcing off, the stretch of 2 is what makes the frame active.
    frame.mStretch = 2.0;
    vufBin(1);
    endBin(2);
    s.input.mFreq = 0.0f;
    m.mvSavedPhase.resize_fill(kBins, 0.0f);  // expected phases 0; the weighted offset is -0.5
    process();
    for (int k = 0; k < kBins; ++k) {
        // P and T are both shifted in place by the same offset: 0.5 - 0.5 = 0 and 0.25 - 0.5 =
        // -0.25.
        ASSERT_NEAR(P[k], 0.0f, 1e-6) << k;
        ASSERT_NEAR(T[k], -0.25f, 1e-6) << k;
    }
}

TEST_F(Randomise, MissingDistanceAndShortMarkersStayInBounds) {
    m.mSynDist = 0.0;
    // Only 7 of 513 markers are left, so most bins have none; the region is still not taken for
    // sinusoidal, as the full gain at bin 400 shows.
    s.input.mvIsSin.resize(7);
    vufBin(300);
    m.mRndVoi = 1.0f;
    process();
    EXPECT_EQ(m.mCachedOverlap, 2048.0f);
    EXPECT_FLOAT_EQ(amp(400), gain(100));
    s.input.mvIsSin.clear();
    // Without any markers the call only has to come back.
    process();
}

}  // namespace

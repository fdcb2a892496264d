// The FFT analysis method's settings, owned parts, representation, connection and shared tables.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dsp/peakslinfo2.h"
#include "dsp/spekra_fft.h"
#include "dsp/true_envelope.h"
#include "modules/analysis/fft_method_fixture.h"
#include "modules/synthesis/resample.h"

namespace {

using namespace fft_test;
using krv_2_99_94::KRVError;
using krv_2_99_94::ParameterError;

// A method whose representation choice can be run again after a test changed its processor.
class OpenFft : public Fft {
public:
    using Fft::Fft;
    using Fft::chooseRepresentation;
};

// ---- init ----

TEST(FftInit, FftSizeBecomesAPowerOfTwo) {
    // A size that is not a power of two goes up to the next one, so 1000 becomes 1024. The
    // smallest size used here is 2, which both 0 and 1 become. 1024 passes unchanged, and its row
    // checks that no warning is printed.
    const struct {
        int requested, used;
        bool warned;
    } cases[] = {{1000, 1024, true}, {1024, 1024, false}, {0, 2, true}, {1, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        FftSetup s;
        s.g.mAnalysis[0].mFftSize = c.requested;
        std::string printed;
        {
            // The capture lives only in this inner scope. Its text has to be copied into printed
            // before the scope closes, because the checks below run after the capture object is
            // gone.
            krvtest::CapturedErrors errors;
            s.make();
            printed = errors.text();
        }
        EXPECT_EQ(s.method().mFftSize, c.used);
        const std::string warning = formatted("analyse-fft:notpower", c.requested, c.used);
        EXPECT_EQ(printed.find(warning) != std::string::npos, c.warned) << printed;
    }
}

TEST(FftInit, SinusoidAndNoiseMix) {
    struct Case {
        const char* text;
        bool sinSet;
        double sin, noise;
        bool belowVuf;
        float nf0;
    };
    // One number sets the sinusoid mix and leaves the noise mix at 1.0; a second number sets the
    // noise. The optional third field limits the range: F3 stores 3 in mMixBelowNF0, while V sets
    // mMixBelowVuf and leaves mMixBelowNF0 at 0.
    const Case cases[] = {
        {"", false, 0, 0, false, 0.0f},
        {"0.5", true, 0.5, 1.0, false, 0.0f},
        {"0.5,0.7,F3", true, 0.5, 0.7, false, 3.0f},
        {"0.5,0.7,V", true, 0.5, 0.7, true, 0.0f},
        {"0.5,0.25", true, 0.5, 0.25, false, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FftSetup s;
        s.g.mAnalysis[0].mVuRemix = c.text;
        Fft& fft = s.make();
        EXPECT_EQ(fft.mSinMix.isDefined(), c.sinSet);
        // Both mixes are checked against the same flag, because they are defined together: "0.5"
        // alone still gives a defined noise mix.
        EXPECT_EQ(fft.mNoiseMix.isDefined(), c.sinSet);
        if (c.sinSet) {
            EXPECT_TRUE(fft.mSinMix.isConstant());
            EXPECT_TRUE(fft.mNoiseMix.isConstant());
            EXPECT_DOUBLE_EQ(fft.mSinMix.getValue(0, s.g.mHostUserData), c.sin);
            // 0.7 has no exact binary form and differs by about 1.2e-8 once rounded to float, so
            // the noise gets a tolerance. The sinusoid value 0.5 is exact in either precision.
            EXPECT_NEAR(fft.mNoiseMix.getValue(0, s.g.mHostUserData), c.noise, 1e-7);
        }
        EXPECT_EQ(fft.mMixBelowVuf, c.belowVuf);
        EXPECT_EQ(fft.mMixBelowNF0, c.nf0);
    }
}

TEST(FftInit, TransientSettings) {
    FftSetup s;
    AnalysisParams& a = s.g.mAnalysis[0];
    Fft& defaults = s.make();
    // The confidence is kept squared: 6.25 is 2.5 squared, and the 1.96 set further down gives
    // 3.8416. A caller that needs the plain factor has to take the root.
    EXPECT_FLOAT_EQ(defaults.mConfidence2, 6.25f);
    EXPECT_FLOAT_EQ(defaults.mHarmThreshFactor, 1.4f);  // -1 is not above 0
    EXPECT_FLOAT_EQ(defaults.mAttackFactor, 2.0f);
    EXPECT_FLOAT_EQ(defaults.mHoldOff, 0.5f);
    EXPECT_EQ(defaults.mDetectAlgorithm, 5);

    // These values probe the limits of each setting. A threshold of 0 leaves the default 1.4 in
    // place, an attack factor of -3 is used as 3, and a hold-off of -5 comes out as -3, the
    // negative of that attack factor.
    a.mTdG = 1.96f;
    a.mTdHarmbdThresh = 0.0f;
    a.mTdAct = -3.0f;
    a.mTdHoff = -5.0f;
    Fft& changed = s.make();
    EXPECT_NEAR(changed.mConfidence2, 3.8416, 1e-5);
    EXPECT_FLOAT_EQ(changed.mHarmThreshFactor, 1.4f);
    EXPECT_FLOAT_EQ(changed.mAttackFactor, 3.0f);
    EXPECT_FLOAT_EQ(changed.mHoldOff, -3.0f);
    // A hold-off inside the limit and a threshold above 0 are both taken over unchanged, unlike
    // the values tried before.
    a.mTdHoff = 0.5f;
    a.mTdHarmbdThresh = 2.5f;
    Fft& third = s.make();
    EXPECT_FLOAT_EQ(third.mHoldOff, 0.5f);
    EXPECT_FLOAT_EQ(third.mHarmThreshFactor, 2.5f);
}

TEST(FftInit, TrueEnvelopeOrderIsLimitedByTheFftSize) {
    FftSetup s;
    s.g.mAnalysis[0].mEnvOrder = 5000;
    // The limit is one less than the FFT size of 1024. It is read after make() alone, since
    // connecting can derive the order again from a maximum F0.
    EXPECT_EQ(s.make().mTEnvOrder, 1023);
}

TEST(FftInit, BeatPositionsEndAtTheFirstNonNumber) {
    FftSetup s;
    krvtest::TempDir dir;
    // Spaces and line breaks both separate numbers. Reading stops at x, so the 3.0 behind it is
    // not stored although it is a valid number.
    const auto file = dir.write("beats.txt", "0.5 1.0\n2.0 x 3.0");
    s.g.mAnalysis[0].mTdBeatposSpec = file.string();
    s.g.mAnalysis[0].mOTFlag = true;
    EXPECT_EQ(s.make().mBeatPositions, (std::vector<double>{0.5, 1.0, 2.0}));
    // Without detection the file is not read.
    s.g.mAnalysis[0].mOTFlag = false;
    EXPECT_TRUE(s.make().mBeatPositions.empty());
    // A file that does not open ends the run through the parameter-file lookup.
    s.g.mAnalysis[0].mOTFlag = true;
    // Detection has to be on again for this check. With it off the path would not be opened, and
    // the missing file would go unnoticed.
    s.g.mAnalysis[0].mTdBeatposSpec = (dir.path() / "missing.txt").string();
    EXPECT_THROW(s.make(), krv_2_99_94::KernelExit);
}


TEST(FftInit, BeatGridTakesSubdivisionDepthAndWidthFromTheirSlots) {
    FftSetup s;
    krvtest::TempDir dir;
    AnalysisParams& a = s.g.mAnalysis[0];
    a.mTdBeatposSpec = dir.write("beats.txt", "0.0 1.0\n").string();
    a.mOTFlag = true;
    // "-td_beatpos beats.txt,0.2,0.03,4" stores the subdivision first, then depth and width.
    a.mTdBeatpos[0] = 4.0f;
    a.mTdBeatpos[1] = 0.2f;
    a.mTdBeatpos[2] = 0.03f;
    Fft& fft = s.make();
    EXPECT_FLOAT_EQ(fft.mTrBeatSubdiv, 4.0f);
    EXPECT_FLOAT_EQ(fft.mTrBeatDepth, 0.2f);
    EXPECT_FLOAT_EQ(fft.mTrBeatWidth, 0.03f);
    // At 0.52 s the sub-beat [0.5, 0.75] is 0.02 s away.
    const double root = std::sqrt(6.25) - 0.2 * std::exp(-0.5 * (0.02 / 0.03) * (0.02 / 0.03));
    // The dip is subtracted from the root of the confidence, and the result is squared. Here
    // exp(-0.222) is about 0.801, so the root falls from 2.5 by 0.160 to 2.340 and the confidence
    // from 6.25 to about 5.475. Four subdivisions of the one-second beat put the sub-beats at
    // steps of 0.25 s.
    EXPECT_NEAR(fft.transientConfidence(0.52), root * root, 1e-5);
    // Far from every sub-beat the confidence stays.
    EXPECT_NEAR(fft.transientConfidence(0.625), 6.25, 1e-3);
}
TEST(FftInit, ChannelSynchronisationList) {
    FftSetup s;
    s.g.mNumChannels = 2;
    // With a synchronisation frequency set and no list given, every channel of the input takes
    // part, in ascending order, and one set of marks is made for each.
    s.g.mProc.mIcps = 1000.0;
    Fft& all = s.make();
    ASSERT_EQ(all.mvICPSChans.size(), 2);
    EXPECT_EQ(all.mvICPSChans[0], 0);
    EXPECT_EQ(all.mvICPSChans[1], 1);
    EXPECT_EQ(all.mChannelMarks.size(), 2u);

    // Stored channel indices start at 0, but the message counts from 1. Index 2 is therefore
    // reported as channel 3, outside the range 1 to 2 that a two-channel input allows.
    s.g.mProc.mIcpsChannels = {0, 2};
    // The exception is caught by hand because its exit value and full text are checked as well as
    // its type. Without the explicit failure after make(), a setting that was accepted would pass
    // the test silently.
    try {
        s.make();
        ADD_FAILURE() << "accepted";
    } catch (const ParameterError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        EXPECT_EQ(std::string(e.what()),
                  "Korvane::Parameter Error::leccmd::\n" +
                      formatted("leccmd:parameterrangei", 1, 2, "-icps channel list", 3));
    }
}

TEST(FftInit, RefusedSettings) {
    {
        FftSetup s;
        // Envelope method 257 is refused while the method is being made, so connect() is not
        // needed to see the error.
        s.g.mAnalysis[0].mEnvMethod = 257;
        EXPECT_EQ(fatal_text([&] { s.make(); }),
                  "ERROR preserve envelope using discrete cepstre not yet implemented \n");
    }
    {
        // Demodulated voicing gets its resampler; bit 8 alone as well.
        for (int mode : {1, 8}) {
            // A fresh setup for each mode keeps the resampler of one pass from standing in for
            // that of the next.
            FftSetup s;
            s.g.mAnalysis[0].mVuDem = mode;
            EXPECT_NE(s.make().demodResampler, nullptr) << mode;
        }
        FftSetup off;
        EXPECT_EQ(off.make().demodResampler, nullptr);
    }
}

// ---- representation ----

TEST(FftRepresentation, RaisedByTheFeaturesThatNeedIt) {
    struct Case {
        const char* name;
        int requested;
        std::function<void(Globals&)> set;
        uint32_t expected;
    };
    // Each feature row starts from the complex form 0x100 and must end at 0x800. The rows with
    // nothing set show that a requested form stays as it is when no feature needs another.
    const Case cases[] = {
        {"complex, nothing", 0x100, [](Globals&) {}, 0x100},
        {"preserve", 0x100, [](Globals& g) { g.mAnalysis[0].mP = true; }, 0x800},
        {"detect", 0x100, [](Globals& g) { g.mAnalysis[0].mOTFlag = true; }, 0x800},
        {"shape", 0x100, [](Globals& g) { g.mProc.mShape = 1; }, 0x800},
        {"transposition mode 1", 0x100, [](Globals& g) { g.mAnalysis[0].mTransMode = 1; }, 0x800},
        {"transposition mode 2", 0x100, [](Globals& g) { g.mAnalysis[0].mTransMode = 2; }, 0x800},
        {"frequency, nothing", 0x400, [](Globals&) {}, 0x400},
        {"amplitude/phase, nothing", 0x200, [](Globals&) {}, 0x200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FftSetup s;
        s.g.mAnalysis[0].mSpectrumRep = c.requested;
        c.set(s.g);
        EXPECT_EQ(s.make().mRepresentation, c.expected);
    }
}

TEST(FftRepresentation, EnvelopeModificationAsksForAmplitudeAndPhase) {
    FftSetup s;
    s.g.mProc.mTransFlag = true;  // keeps the envelope processor
    OpenFft& fft = s.make<OpenFft>();
    ASSERT_TRUE(fft.mEnvProcessor);
    EXPECT_EQ(fft.mRepresentation, 0x100u);
    fft.mEnvProcessor->mGlottalTargetSet = true;  // a transformation is configured
    // make() has already chosen once, before the target was set. The choice is not repeated when
    // the processor changes, so it has to be run again for the flag to count.
    fft.chooseRepresentation();
    EXPECT_EQ(fft.mRepresentation, 0x200u);
    // Without a processor nothing is asked of one.
    fft.mEnvProcessor.reset();
    // The previous choice left 0x200 here. Starting again from 0x100 makes the last check
    // meaningful, as it shows that the call without a processor raised nothing.
    fft.mRepresentation = 0x100;
    fft.chooseRepresentation();
    EXPECT_EQ(fft.mRepresentation, 0x100u);
}

// ---- owned parts ----

TEST(FftParts, ProcessorsAndTrueEnvelope) {
    {
        FftSetup s;
        Fft& fft = s.make();
        EXPECT_TRUE(fft.mPeakProcessor);
        EXPECT_FALSE(fft.mEnvProcessor);
        EXPECT_FALSE(fft.mTrueEnv);
        EXPECT_EQ(fft.mPlanHandle, nullptr);
    }
    {
        FftSetup s;
        s.g.mProc.mTransFlag = true;
        Fft& fft = s.make();
        ASSERT_TRUE(fft.mEnvProcessor);
        EXPECT_TRUE(fft.mEnvOnly);
        EXPECT_FALSE(fft.mTrueEnv);
    }
    {
        FftSetup s;
        s.g.mProc.mTransFlag = true;
        s.g.mAnalysis[0].mEnvTE = true;  // the processor asks for the true envelope
        // Method 267 is the case that creates an FFT plan. The later block, which leaves the
        // method alone and asks for envelope phase, gets a true envelope without one.
        s.g.mAnalysis[0].mEnvMethod = 267;
        Fft& fft = s.make();
        ASSERT_TRUE(fft.mTrueEnv);
        EXPECT_EQ(fft.mTrueEnv->mLifterType, TrueEnvelope::kLifterHamming);
        EXPECT_EQ(fft.mTrueEnv->mOrderFactor, 1.2);
        EXPECT_EQ(fft.mTrueEnv->mFlags, 0xA01);
        EXPECT_EQ(fft.mTrueEnv->mMaxIter, 200);
        EXPECT_NE(fft.mPlanHandle, nullptr);
    }
    {
        FftSetup s;
        s.g.mProc.mTransFlag = true;
        s.g.mAnalysis[0].mEnvTE = true;
        s.g.mAnalysis[0].mEnvP = true;  // envelope phase too
        Fft& fft = s.make();
        ASSERT_TRUE(fft.mTrueEnv);
        // Compared with 0xA01 in the block before, only the bit 0x400 is added.
        EXPECT_EQ(fft.mTrueEnv->mFlags, 0xE01);
        EXPECT_EQ(fft.mPlanHandle, nullptr);  // method 260
    }
}

TEST(FftParts, ProcessorsTakeTheirInputAndTheOwnersBranch) {
    FftSetup s;
    s.g.mProc.mTransFlag = true;
    for (int input : {0, 1}) {
        SCOPED_TRACE(input);
        std::unique_ptr<Module_Analyseur> module(make_fft_module(s.g, 0, input));
        // The cast is unchecked, so it relies on make_fft_module building its module with an Fft
        // method.
        const Fft& fft = *static_cast<const Fft*>(module->mMethod.get());
        ASSERT_TRUE(fft.mEnvProcessor);
        EXPECT_EQ(fft.mEnvProcessor->mOwnerContext, module->mBranch);
        EXPECT_EQ(fft.mPeakProcessor->mInputIndex, input);
    }
}

TEST(FftParts, PeakProcessorReadsTheTransientParameters) {
    FftSetup s;
    Fft& defaults = s.make();
    PeakProcessor& p = *defaults.mPeakProcessor;
    EXPECT_TRUE(p.mTrAmpFac.isConstant());
    EXPECT_EQ(p.mTrAmpFac.getValue(0, s.g.mHostUserData), 1.0);
    EXPECT_FALSE(p.mTrRelax.isDefined());
    EXPECT_FALSE(p.mTrRelaxTo.isDefined());
    EXPECT_EQ(p.mRepLevel, 10.0f);

    // A negative relaxation counts as not set, even though a target value is given along with it.
    s.g.mAnalysis[0].mTdRelax = "-1";
    s.g.mAnalysis[0].mTdRelaxto = "0.5";
    EXPECT_FALSE(s.make().mPeakProcessor->mTrRelax.isDefined());
    s.g.mAnalysis[0].mTdRelax = "0.2";
    s.g.mAnalysis[0].mTdAmpfac = "2";
    PeakProcessor& q = *s.make().mPeakProcessor;
    // The expected value goes through float because the parameter does: the exact comparison would
    // fail against the double 0.2. The 0.5 and 2 below are the same in both precisions.
    EXPECT_EQ(q.mTrRelax.getValue(0, s.g.mHostUserData), double(0.2f));
    EXPECT_EQ(q.mTrRelaxTo.getValue(0, s.g.mHostUserData), 0.5);
    EXPECT_EQ(q.mTrAmpFac.getValue(0, s.g.mHostUserData), 2.0);
}

// ---- connection ----

TEST(FftConnect, SizesFromTheFftSizeAndRate) {
    FftSetup s;
    s.g.mAnalysis[0].mTdBandHi = 5000.0f;
    Fft& fft = s.makeAndConnect();
    EXPECT_NEAR(fft.mBinWidth, 43.066, 1e-3);
    // 5000 Hz divided by the bin width of 43.066 Hz is 116.1, which gives bin 116. With no upper
    // limit set, the band ends at bin 512, half the FFT size.
    EXPECT_EQ(fft.mTdBandHiBin, 116);
    EXPECT_EQ(fft.mTdBandLoBin, 0);
    ASSERT_NE(s.module().mOutFrame, nullptr);
    AnaFrame* out = castToAnaFrame(s.module().mOutFrame);
    ASSERT_NE(out, nullptr);
    // A 1024-point FFT has 513 bins from 0 to half the rate, and the complex form holds two values
    // for each, hence 1026.
    EXPECT_EQ(out->mData.size(), 1026);
    EXPECT_EQ(out->mCode, 0x100u);
    EXPECT_EQ(out->mWriter, &s.module());
    // Order and maximum F0 are tied through half the sample rate: 22050 / 735 is 30.
    EXPECT_NEAR(fft.mTEnvMaxF0, 735.0, 1e-9);
    EXPECT_EQ(fft.mTEnvOrder, 30);

    FftSetup d;
    EXPECT_EQ(d.makeAndConnect().mTdBandHiBin, 512);
}

TEST(FftConnect, OrderFromTheMaximumF0) {
    // 22050 / 100 is 220.5 and gives 220. 22050 / 30000 is only 0.735, yet the order is 1, so a
    // very high F0 does not lead to an order of 0.
    const struct {
        double f0;
        int order;
    } cases[] = {{100.0, 220}, {30000.0, 1}};
    for (const auto& c : cases) {
        FftSetup s;
        s.g.mAnalysis[0].mEnvOrderHz = c.f0;
        EXPECT_EQ(s.makeAndConnect().mTEnvOrder, c.order) << c.f0;
    }
}

TEST(FftConnect, SingleSinusoidBandWidth) {
    // The width in Hz follows the window, not the FFT size. Doubling the FFT halves the bin width
    // from 43.07 to 21.53 Hz, so 5 bins become 10 and the product stays at 215.33 Hz.
    const struct {
        int window, fft;
        float bins;
    } cases[] = {{1024, 1024, 5.0f}, {1024, 2048, 10.0f}};
    for (const auto& c : cases) {
        FftSetup s({{"hanning", c.window}}, c.fft);
        Fft& fft = s.makeAndConnect();
        EXPECT_EQ(fft.mBWSing, c.bins) << c.fft;
        EXPECT_NEAR(fft.mBWSing * fft.mBinWidth, 215.33203125, 1e-6);
    }
    // A window longer than the FFT size: a spectrum of twice the size, q = 1.
    FftSetup s({{"hanning", 2048}}, 1024);
    Fft& fft = s.makeAndConnect();
    // Half of the doubled size 2048, plus the bin at 0, makes 1025 values.
    EXPECT_EQ(fft.mWindowSpectrum.size(), 1025);
}

// Two channels, none selected, both listed, and phase-locked frames to build on.
TEST(FftConnect, InterChannelBinLimit) {
    // 1000 Hz over 43.066 Hz is 23.2 bins, which is rounded up to 24. The order of the listed
    // channels does not matter, but naming one channel twice does not count as naming both.
    const struct {
        int channels;
        bool selected;
        int representation;
        std::vector<int> listed;
        int bins;
    } cases[] = {
        {2, false, 0x800, {}, 24},   {2, true, 0x800, {}, 0},     {1, false, 0x800, {}, 0},
        {2, false, 0x800, {1, 0}, 24}, {2, false, 0x800, {0}, 0}, {2, false, 0x800, {1, 1}, 0},
        {2, false, 0x400, {}, 0},    {2, false, 0x100, {}, 0},
    };
    for (const auto& c : cases) {
        FftSetup s;
        s.g.mNumChannels = c.channels;
        s.g.mInput[0].mChannelGiven = c.selected;
        s.g.mAnalysis[0].mSpectrumRep = c.representation;
        s.g.mProc.mIcps = 1000.0;
        s.g.mProc.mIcpsChannels = c.listed;
        EXPECT_EQ(s.makeAndConnect().mICPSBins, c.bins)
            << c.channels << c.selected << " " << c.representation << " " << c.listed.size();
    }
}

TEST(FftConnect, LookAheadSwitch) {
    struct Case {
        const char* name;
        std::function<void(Globals&)> settings;
        std::function<void(Fft&)> processor;
        bool on;
    };
    auto none = [](Globals&) {};
    auto nothing = [](Fft&) {};
    auto transposing = [](Globals& g) { g.mProc.mTransFlag = true; };
    const Case cases[] = {
        {"default", none, nothing, false},
        {"detect", [](Globals& g) { g.mAnalysis[0].mOTFlag = true; }, nothing, true},
        {"mix", [](Globals& g) { g.mAnalysis[0].mVuRemix = "0.5"; }, nothing, true},
        {"voicing", [](Globals& g) { g.mProc.mShape = 1; }, nothing, true},
        {"forced randomisation", [](Globals& g) { g.mProc.mRndForce = true; }, nothing, true},
        {"glottal model", transposing, [](Fft& f) { f.mEnvProcessor->mGlottalModelActive = true; }, true},
        {"envelope phase, 0x800",
         [](Globals& g) {
             g.mProc.mTransFlag = true;
             g.mAnalysis[0].mSpectrumRep = 0x800;
         },
         [](Fft& f) { f.mEnvProcessor->mKeepPhase = true; }, true},
        {"envelope phase, complex", transposing, [](Fft& f) { f.mEnvProcessor->mKeepPhase = true; }, false},
        {"inter-channel bins, 0x800",
         [](Globals& g) {
             g.mNumChannels = 2;
             g.mProc.mIcps = 1000.0;
             g.mAnalysis[0].mSpectrumRep = 0x800;
         },
         nothing, true},
        // Without phase-locked frames there are no inter-channel bins.
        {"inter-channel frequency, 0x400",
         [](Globals& g) {
             g.mNumChannels = 2;
             g.mProc.mIcps = 1000.0;
             g.mAnalysis[0].mSpectrumRep = 0x400;
         },
         nothing, false},
        {"voicing data", [](Globals& g) { g.mAnalysis[0].mOutputV = true; }, nothing, true},
        {"voicing file", [](Globals& g) { g.mAnalysis[0].mOutputVuf = true; }, nothing, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FftSetup s;
        c.settings(s.g);
        Fft& fft = s.make();
        // The processor is changed between make() and connect(), because connect() is where the
        // look-ahead is decided. A change made later would not be seen by it.
        c.processor(fft);
        s.connect();
        EXPECT_EQ(fft.mLookAhead, c.on);
        if (!c.on) {
            EXPECT_TRUE(fft.mFrameQueue.empty());
            EXPECT_FALSE(fft.mFrameQueue.ownsItems());
            continue;
        }
        // With look-ahead on, the queue starts with one placeholder frame that it owns. All its
        // times are undefined, so it cannot be mistaken for a frame with a real position.
        ASSERT_EQ(fft.mFrameQueue.size(), 1);
        EXPECT_TRUE(fft.mFrameQueue.ownsItems());
        const AnaFrame& placeholder = *fft.mFrameQueue.front();
        EXPECT_EQ(placeholder.mHeader.mTime, Fft::kUndefinedTime);
        EXPECT_EQ(placeholder.mHeader.inSegEndTime, Fft::kUndefinedTime);
        ASSERT_EQ(placeholder.mHeader.origTimes.size(), 1);
        EXPECT_EQ(placeholder.mHeader.origTimes[0], Fft::kUndefinedTime);
    }
}

// The word is built from bits. 0x800 and 0x400 give 0x21C; the mix adds 0x160, transposition mode
// 2 adds 0x100, and detection adds 0x20, plus 0x40 with algorithm 5. Detection starts from 0x100
// here but gets the 0x21C bits too, as it raises the representation to 0x800. Envelope output and
// the true envelope both drop 0x200.
TEST(FftConnect, RequestWord) {
    struct Case {
        const char* name;
        int requested;
        std::function<void(Globals&)> set;
        int word;
    };
    auto none = [](Globals&) {};
    const Case cases[] = {
        {"complex", 0x100, none, 0x002},
        {"-D", 0x800, none, 0x21C},
        {"-Pn -D", 0x400, none, 0x21C},
        {"amplitude/phase", 0x200, none, 0x20C},
        {"mix", 0x800, [](Globals& g) { g.mAnalysis[0].mVuRemix = "0.5"; }, 0x37C},
        {"detection, algorithm 5", 0x100, [](Globals& g) { g.mAnalysis[0].mOTFlag = true; }, 0x27C},
        {"detection, algorithm 4", 0x100,
         [](Globals& g) {
             g.mAnalysis[0].mOTFlag = true;
             g.mAnalysis[0].mTdInt = 4;
         },
         0x23C},
        {"transposition mode 2", 0x100, [](Globals& g) { g.mAnalysis[0].mTransMode = 2; }, 0x31C},
        {"envelope output", 0x800, [](Globals& g) { g.mAnalysis[0].mOutputEnv = true; }, 0x01D},
        {"true envelope", 0x800, [](Globals& g) { g.mAnalysis[0].mEnvMethod = 267; }, 0x01C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FftSetup s;
        s.g.mAnalysis[0].mSpectrumRep = c.requested;
        c.set(s.g);
        s.makeAndConnect();
        EXPECT_EQ(s.g.mRawAnalysis[0], c.word);
    }
    // A copy asked for earlier is kept; the conditional copy is not added to it.
    FftSetup s;
    s.g.mAnalysis[0].mSpectrumRep = 0x800;
    // The word is extended, not overwritten: the 0x001 already present is joined by 0x01C, and
    // 0x200 is left out.
    s.g.mRawAnalysis[0] = 0x001;
    s.makeAndConnect();
    EXPECT_EQ(s.g.mRawAnalysis[0], 0x01D);
}

TEST(FftConnect, PeakSlopeTablesAreFilledOnceForEveryWindow) {
    FftSetup s({{"hanning", 512}, {"hanning", 1024}});
    s.g.mAnalysis[0].mTransMode = 2;
    s.g.mAnalysis[0].mVuPeakstN = 8;
    s.makeAndConnect();
    ASSERT_EQ(s.g.mPeakSLInfo[0].size(), 2u);
    PeakSLInfo2* first = s.g.mPeakSLInfo[0][0].get();
    PeakSLInfo2* second = s.g.mPeakSLInfo[0][1].get();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->mOverSamp, 2);  // 2 / (1024 / 1024)
    EXPECT_EQ(second->getFFTSize(), 2048);
    EXPECT_EQ(first->mOverSamp, 1);  // 2 / (1024 / 512) is 1
    EXPECT_EQ(first->getFFTSize(), 1024);
    EXPECT_EQ(second->mvSlopeTables.size(), 8u);

    // The tables belong to the shared settings. Equal pointers show that connecting another
    // channel reuses them, so pointers held by the first channel stay valid.
    s.makeAndConnect(1);  // a second channel
    EXPECT_EQ(s.g.mPeakSLInfo[0][0].get(), first);
    EXPECT_EQ(s.g.mPeakSLInfo[0][1].get(), second);

    // Nothing needs them by default.
    FftSetup d;
    d.makeAndConnect();
    EXPECT_FALSE(d.g.mPeakSLInfo[0][0]);
}

TEST(FftConnect, OverlapTablesWithPreservedTransients) {
    FftSetup s({{"rectangular", 16}, {"rectangular", 24}}, 1024);
    s.g.mAnalysis[0].mP = true;
    s.makeAndConnect();
    // The row is as long as the longer of the two windows, 24 samples.
    ASSERT_EQ(s.g.mTransientComp[0].size(), 24);
    EXPECT_NEAR(s.g.mTransientComp[1][2], 1.5, 1e-6);
    EXPECT_NEAR(s.g.mTransientComp[1][23], 47.0 / 24.0, 1e-6);
    // Detection alone builds none.
    FftSetup d;
    d.g.mAnalysis[0].mOTFlag = true;
    d.makeAndConnect();
    EXPECT_TRUE(d.g.mTransientComp[0].empty());
}

TEST(FftConnect, SharedKeepTime) {
    // An automatic keep time is the window length plus the offset, 0.0232 + 0.01 = 0.0332 s, and a
    // maxKeep of 0.02 takes its place. The shared value only grows, so 1.0 survives. The expected
    // sums are done in float because neighbouring floats near 0.033 lie about 3.7e-9 apart, more
    // than the tolerance of 1e-9 leaves room for.
    const struct {
        float offset;
        double maxKeep;
        const char* minAmp;
        double shared, expected;
    } cases[] = {
        {0.01f, -1.0, "", 0.0, float(float(1024.0f / float(kRate)) + 0.01f)},
        {0.01f, -1.0, "", 1.0, 1.0},
        {0.01f, 0.02, "", 0.0, 0.02},
        {0.0f, 0.02, "", 0.5, 0.5},   // no level set: unchanged
        {0.0f, -1.0, "0.3", 0.0, float(float(1024.0f / float(kRate)) + 0.0f)},
        {0.0f, -1.0, "0", 0.25, 0.25},  // a constant 0 is no level
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        FftSetup s;
        s.g.mAnalysis[0].mOTFlag = true;
        s.g.mAnalysis[0].mTdMinoff = c.offset;
        s.g.mAnalysis[0].mTdMaxkeep = c.maxKeep;
        s.g.mAnalysis[0].mTdMina = c.minAmp;
        s.g.mFftShared = c.shared;
        s.makeAndConnect();
        EXPECT_NEAR(s.g.mFftShared, c.expected, 1e-9);
    }
}

TEST(FftConnect, TransientDurations) {
    FftSetup s;
    s.g.mAnalysis[0].mOTFlag = true;
    Fft& fft = s.makeAndConnect();
    // The stored times are scaled by 1024 before comparing. The attack time is the average
    // duration times the default attack factor 2, and the history time is the window length less
    // that average: 0.0232200 - 0.0027905 = 0.0204295 s.
    EXPECT_NEAR(fft.avTransTime() * 1024, 0.0027905, 1e-6);
    EXPECT_NEAR(fft.mActTime * 1024, 0.005581, 1e-6);
    EXPECT_NEAR(fft.mHistTime * 1024, 0.0204295, 1e-6);
    // Detection leaves out the first and last bins of the spectrum, 0 and 512.
    EXPECT_EQ(fft.mFirstDetBin, 1);
    EXPECT_EQ(fft.mLastDetBin, 511);
    ASSERT_EQ(fft.mTransDetBand.size(), 2);
    EXPECT_EQ(fft.mHistBandCount, 176);
    // With the automatic step the history covers 4 x oversampling hops.
    s.g.mAnalysis[0].mP = true;
    Fft& preserving = s.makeAndConnect(1);
    EXPECT_EQ(preserving.mHistLength,
              int(std::nearbyint((preserving.mHistTime + preserving.mActTime) * 4.0 * 8.0 * kRate)));
    // The first method is read again after the second channel was made, so the setup must keep it
    // alive. Its length still uses the factor 2 x 1024, unaffected by the preserve setting
    // switched on later.
    EXPECT_EQ(fft.mHistLength, int(std::nearbyint(2.0 * 1024 * (fft.mHistTime + fft.mActTime) * kRate)));
}

TEST(FftConnect, FailuresAreReportedWithTheirContext) {
    FftSetup s({{"rectangular", 1024}});
    s.g.mAnalysis[0].mTransMode = 2;
    // Making the method succeeds; the unsupported window is noticed only when connect() fills the
    // slope tables. That is why only the connection is wrapped, and why the text carries its
    // prefix.
    s.make();
    const std::string text = fatal_text([&] { s.connect(); });
    EXPECT_EQ(text,
              "Fft::fct_connect failed: error:: norvix error: PeakSLInfo2:: initBiasCorrection :: Error ::selected "
              "window type is not supported for this anaysis mode\n");
}

TEST(FftConnect, WindowLongerThanTheFftGetsNoSlopeTableDivisionByZero) {
    FftSetup s({{"hanning", 2048}}, 1024);
    s.g.mAnalysis[0].mTransMode = 2;
    s.g.mAnalysis[0].mVuPeakstN = 2;
    s.makeAndConnect();
    ASSERT_TRUE(s.g.mPeakSLInfo[0][0]);
    // In whole numbers 1024 / 2048 is 0 and could not serve as a divisor. The result is 2, the
    // same as for a window exactly as long as the FFT.
    EXPECT_EQ(s.g.mPeakSLInfo[0][0]->mOverSamp, 2);
}

}  // namespace

namespace {

// Settling the marks of no channel at all changes nothing.
TEST(FftStages, SynchronisedTransientSettlingOfNoChannelIsANoOp) {
    // An empty list has no first method to take settings or marks from, so the function must
    // return before reading one.
    std::vector<Fft*> methods;
    EXPECT_NO_THROW(moveSyncFrameTransDet(methods));
}

}  // namespace

// The envelope processor's set-up: which analyses keep one, the settings it refuses, the
// "-rnd_vufke" resolution, its sizes at connect and the run's shared equal-loudness curve.
#include "modules/analysis/envelope/envprocessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "driver/leccmd.h"
#include "dsp/critical_bands.h"
#include "modules/analysis/fft_method_fixture.h"
#include "runtime/krverror.h"
#include "runtime/settings/equal_loudness.h"
#include "runtime/settings/globals.h"
#include "runtime/settings/inputparams.h"
#include "test_support.h"

namespace {

using krv::EnvelopeProcessor;

// Owns the run's settings and the processors made from them. The settings are declared first, so
// they are destroyed last and outlive the processors, which were handed their address.
struct Processor {
    Processor() { krvtest::load_built_catalogue(); }
    // Sets up one more processor on the analysis slot given by input. Settings must be filled in
    // before this call. Holding the processors by pointer keeps earlier references valid when the
    // vector grows, which the two-processor tests rely on. An error from initParams passes through
    // to the caller.
    EnvelopeProcessor& init(int input = 0) {
        processors.push_back(std::make_unique<EnvelopeProcessor>());
        processors.back()->initParams(&g, g.mAnalysis[input], false, 0, 0);
        return *processors.back();
    }
    Globals g;
    std::vector<std::unique_ptr<EnvelopeProcessor>> processors;
};

// The error text of a failing set-up; empty when it succeeds.
std::string failure(const std::function<void(AnalysisParams&, Globals&)>& set) {
    // The constructor loads the message catalogue, then the case's settings go in, and init comes
    // last so that it sees them.
    Processor p;
    set(p.g.mAnalysis[0], p.g);
    try {
        p.init();
    } catch (const krv::KRVError& e) {
        // Message and exit value are joined by a bar, so one string comparison checks both, as in
        // "...|-1". Exceptions of another type are not caught and fail the test.
        return std::string(e.what()) + "|" + std::to_string(e.exitValue());
    }
    return "";
}

TEST(EnvelopeProcessorKeeping, WhichAnalysesKeepTheirProcessor) {
    struct Case {
        const char* name;
        std::function<void(Globals&)> set;
        bool kept;
        // Compared only when the processor is kept; for the other rows the value is just a filler.
        bool envOnly;
    };
    const Case cases[] = {
        {"no envelope option", [](Globals&) {}, false, false},
        {"a transposition", [](Globals& g) { g.mProc.mTransFlag = true; }, true, true},
        {"a transposition in the spectral domain",
         [](Globals& g) {
             g.mProc.mTransFlag = true;
             // Mode 2 must not change the outcome: the row expects the same two flags as the plain
             // transposition above it.
             g.mAnalysis[0].mTransMode = 2;
         },
         true, true},
        {"envelope scaling", [](Globals& g) { g.mAnalysis[0].mEnvScal = "1.5"; }, true, false},
        {"envelope output", [](Globals& g) { g.mAnalysis[0].mOutputEnv = true; }, true, false},
        {"a target Rd", [](Globals& g) { g.mAnalysis[0].mEnvRdNew = "2"; }, true, false},
        {"a source Rd alone", [](Globals& g) { g.mAnalysis[0].mEnvRd = "1"; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new setup for each row keeps one row's options from leaking into the next.
        fft_test::FftSetup s;
        c.set(s.g);
        Fft& fft = s.make();
        EXPECT_EQ(bool(fft.mEnvProcessor), c.kept);
        if (fft.mEnvProcessor) {
            // Without a processor the flag is left unchecked.
            EXPECT_EQ(fft.mEnvOnly, c.envOnly);
        }
    }
}

// Runs the same decision from real command lines, so that the path from option parsing through the
// settings to the analysis is covered, and not just settings written by hand.
TEST(EnvelopeProcessorKeeping, TranspositionOptionsKeepItWhateverTheMode) {
    const std::vector<std::vector<const char*>> lines = {
        {"-transke", "700"}, {"-transke", "700", "-transmo", "2"}, {"-trans", "700"}, {"-envscal", "1.5"}};
    for (const auto& options : lines) {
        SCOPED_TRACE(options[0]);
        fft_test::FftSetup s;
        // The program name comes first, as in main, then the options under test, then the input
        // and output names. The pointers refer to string literals, so they stay valid while the
        // vector grows.
        std::vector<const char*> argv = {"korvane", "-Afft"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("-Sin.wav");
        argv.push_back("out.wav");
        leccmd_parse(static_cast<int>(argv.size()), argv.data(), s.g, false);
        // The FFT size is written after parsing, so the parser cannot replace it, and before make,
        // which builds the analysis from these settings.
        s.g.mAnalysis[0].mFftSize = 1024;
        Fft& fft = s.make();
        ASSERT_TRUE(fft.mEnvProcessor);
        // The three transposition lines expect the flag set; envelope scaling expects it clear,
        // since it changes the envelope itself.
        EXPECT_EQ(fft.mEnvOnly, std::string(options[0]) != "-envscal");
    }
}

// Keeping a processor and having to run it on the envelope are separate decisions. A source Rd
// with a transposition keeps one, yet there is nothing to process until an envelope output is
// asked for.
TEST(EnvelopeProcessorKeeping, NeedsProcessingOnlyForATransformation) {
    fft_test::FftSetup s;
    s.g.mAnalysis[0].mEnvRd = "1";
    s.g.mProc.mTransFlag = true;
    Fft& fft = s.make();
    ASSERT_TRUE(fft.mEnvProcessor);
    EXPECT_FALSE(fft.needsEnvelopeProcessing(fft.mEnvProcessor.get()));
    EXPECT_TRUE(fft.mEnvOnly);
    // The flag is raised after the analysis was built. The answer must follow it, so
    // needsEnvelopeProcessing has to look at the current state and not at a result stored during
    // set-up.
    fft.mTEnvOutput = true;
    EXPECT_TRUE(fft.needsEnvelopeProcessing(fft.mEnvProcessor.get()));
}

TEST(EnvelopeProcessorSetup, RefusedSettings) {
    // Loaded here as well as in Processor, because the expected text below calls lang_getmessage
    // before the first Processor exists.
    krvtest::load_built_catalogue();
    const std::string context = "Korvane::Parameter Error::krv::EnvelopeProcessor::initParams\n";
    // These strings have the shape that failure returns, message, bar, exit value, so they can be
    // compared whole.
    const std::string gci = context + "true envelope with phase needed for gci estimation|-1";
    const std::string trueEnv = context + lang_getmessage("analyse-fft:trueenvneeded") + std::string("|-1");
    struct Case {
        const char* name;
        std::function<void(AnalysisParams&, Globals&)> set;
        // An empty string means that set-up must succeed, and "*" that any message will do as long
        // as the exit value is -1.
        std::string expected;
    };
    const Case cases[] = {
        {"closure marks with the true envelope, no phase",
         [](AnalysisParams& a, Globals&) {
             // Closure marks need two settings at once, phase and the true envelope. This row
             // lacks the phase, the next one lacks the true envelope, and the third has both and
             // passes.
             a.mEnvGlMrk = true;
             a.mEnvTE = true;
         },
         gci},
        {"closure marks with phase and LPC",
         [](AnalysisParams& a, Globals&) {
             a.mEnvGlMrk = true;
             a.mEnvP = true;
         },
         gci},
        {"closure marks with both", [](AnalysisParams& a, Globals&) {
             a.mEnvGlMrk = a.mEnvP = a.mEnvTE = true;
         }, ""},
        {"glottal source with LPC", [](AnalysisParams& a, Globals&) { a.mEnvGl[0] = "0.6"; }, trueEnv},
        {"harmonic replacement with LPC", [](AnalysisParams& a, Globals&) { a.mVuRepFlag = true; }, trueEnv},
        {"glottal source with the true envelope",
         [](AnalysisParams& a, Globals&) {
             // Same glottal value as in the refused row above; the true envelope alone turns the
             // refusal into success.
             a.mEnvGl[0] = "0.6";
             a.mEnvTE = true;
         },
         ""},
        {"dynamic scaling under a negative control position",
         [](AnalysisParams& a, Globals&) {
             a.mEnvScalMode = 3;
             // In mode 3 the scaling text names a source of dynamic factors. A control position is
             // written between at signs, and a negative one must be refused with the text quoted
             // in the message.
             a.mEnvScal = "@-1@";
         },
         "Korvane::ParameterFileErrorkrv::EnvelopeProcessor::initParams\n@-1@|-1"},
        {"Rd estimator parameter error",
         [](AnalysisParams& a, Globals&) {
             a.mEnvRd = "-1";
             a.mEnvTE = true;
             // The Rd and true envelope settings are there to bring the estimator into play, so
             // that its parameter string with the unknown key gets parsed.
             a.mEnvRdPar = "nosuchkey=1";
         },
         "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = failure(c.set);
        // A set-up that succeeds returns an empty text, which has no "|-1", so the loose check
        // still proves a refusal.
        if (c.expected == "*") {
            EXPECT_NE(text.find("|-1"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, c.expected);
        }
    }
}

// A missing file ends with exit value -42, unlike the -1 of a refused setting, and the message has
// to name the path so that the user can find it.
TEST(EnvelopeProcessorSetup, MissingDynamicScalingFileIsFatal) {
    const std::string text = failure([](AnalysisParams& a, Globals&) {
        a.mEnvScalMode = 3;
        a.mEnvScal = "/nonexistent/dyn.txt";
    });
    EXPECT_NE(text.find("/nonexistent/dyn.txt"), std::string::npos) << text;
    EXPECT_NE(text.find("|-42"), std::string::npos) << text;
}

// Checks how the keep setting is resolved. When it was not given, it becomes the opposite of
// whether the glottal model is active: on without a model, off with one. When it was given, the
// given value stands even with a model, as in the third row.
TEST(EnvelopeProcessorSetup, GlottalModelAndKeepVuf) {
    struct Case {
        const char* name;
        std::function<void(AnalysisParams&, Globals&)> set;
        bool model;
        bool keepVuf;
        // Set for the row that activates the model without naming an Rd, where a constant Rd of 1
        // has to stand in.
        bool rdConstantOne;
    };
    const Case cases[] = {
        {"nothing, not given", [](AnalysisParams&, Globals& g) { g.mProc.mRndVufkeSet = false; }, false, true, false},
        {"source Rd with the true envelope, not given",
         [](AnalysisParams& a, Globals& g) {
             g.mProc.mRndVufkeSet = false;
             a.mEnvRd = "1.2";
             a.mEnvTE = true;
         },
         true, false, false},
        {"source Rd with the true envelope, given 1",
         [](AnalysisParams& a, Globals& g) {
             g.mProc.mRndVufkeSet = true;
             g.mProc.mRndVufke = true;
             a.mEnvRd = "1.2";
             a.mEnvTE = true;
         },
         true, true, false},
        {"harmonic replacement alone, not given",
         [](AnalysisParams& a, Globals& g) {
             g.mProc.mRndVufkeSet = false;
             a.mVuRepFlag = true;
             a.mEnvTE = true;
         },
         true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Processor p;
        c.set(p.g.mAnalysis[0], p.g);
        // Remembered because set-up may write the resolved value back but must leave the "given"
        // mark alone. Otherwise a default could no longer be told from a user's choice.
        const bool givenBefore = p.g.mProc.mRndVufkeSet;
        EnvelopeProcessor& e = p.init();
        EXPECT_EQ(e.mGlottalModelActive, c.model);
        EXPECT_EQ(e.mRndVufke, c.keepVuf);
        // The resolved value must appear in the shared settings too, not just in the processor's
        // own copy.
        EXPECT_EQ(p.g.mProc.mRndVufke, c.keepVuf);
        EXPECT_EQ(p.g.mProc.mRndVufkeSet, givenBefore);
        if (c.rdConstantOne) {
            // Constant means that the value does not depend on time, so reading it at time 0 is
            // enough.
            EXPECT_TRUE(e.mGlottRd.isConstant());
            EXPECT_EQ(e.mGlottRd.getValue(0.0, p.g.mHostUserData), 1.0);
        }
    }
}

// A parameter written as "@n@" is read from host slot n, and set-up must fill that slot with the
// parameter's default. Seven parameters get slots 1 to 7, so a default written to the wrong slot
// shows up.
TEST(EnvelopeProcessorSetup, SlotDefaultsOfTheGlottalParameters) {
    Processor p;
    AnalysisParams& a = p.g.mAnalysis[0];
    // Glottal source parameters are refused without the true envelope, so it has to be on for
    // set-up to get as far as the slots.
    a.mEnvTE = true;
    a.mEnvGl[0] = "@1@";
    a.mEnvGl[1] = "@2@";
    a.mEnvGl[2] = "@3@";
    a.mEnvRdNew = "@4@";
    a.mEnvGlNew[0] = "@5@";
    a.mEnvGlNew[1] = "@6@";
    a.mEnvGlNew[2] = "@7@";
    EnvelopeProcessor& e = p.init();
    // Entry k belongs to slot k + 1. The source and target triples share their defaults, and slot
    // 4, the target Rd, starts at -1.
    const double expected[] = {0.65, 0.7452, 0.038, -1.0, 0.65, 0.7452, 0.038};
    for (int k = 0; k < 7; ++k) EXPECT_FLOAT_EQ(float(p.g.mHostUserData[k + 1]), float(expected[k])) << k;
    EXPECT_TRUE(e.mGlottalTargetSet);
    EXPECT_TRUE(e.modifiesEnvelope());
}

TEST(EnvelopeProcessorConnect, SizesAndRadiation) {
    Processor p;
    // Loudness preservation makes the processor use the shared curve, which the last two checks of
    // this test need.
    p.g.mAnalysis[0].mEnvPl = true;
    EnvelopeProcessor& e = p.init();
    e.connect(2048, 44100.0);
    EXPECT_EQ(e.mFftSize, 2048);
    // The bin width is 44100 / 2048 = 21.533203 Hz.
    EXPECT_FLOAT_EQ(e.mBinWidth, 21.533203f);
    EXPECT_DOUBLE_EQ(e.mInvSampleRate, 1.0 / 44100.0);
    // A real signal's spectrum of 2048 points has 2048 / 2 + 1 = 1025 separate bins.
    ASSERT_EQ(e.mRadiationAmp.mvPart.size(), 1025);
    EXPECT_EQ(e.mRadiationAmp.mCont, 4);
    EXPECT_FALSE(e.mRadiationAmp.mIsLog);
    // The ramp equals the bin number except at bin 0, which holds 1. Its logarithm is then 0
    // instead of minus infinity.
    EXPECT_EQ(e.mRadiationAmp.mvPart[0], 1.0f);
    for (int k = 1; k < 1025; ++k) ASSERT_EQ(e.mRadiationAmp.mvPart[k], float(k));
    EXPECT_TRUE(e.mRadiationAmpLog.mIsLog);
    EXPECT_EQ(e.mRadiationAmpLog.mCont, 4);
    EXPECT_EQ(e.mRadiationAmpLog.mvPart[0], 0.0f);
    EXPECT_NEAR(e.mRadiationAmpLog.mvPart[1024], std::log(1024.0), 1e-4);
    // A quarter turn, pi / 2, the phase that belongs to a differentiation.
    EXPECT_FLOAT_EQ(e.mRadiationPhase, 1.5707964f);

    norvix::Vector<norvix::Range<norvix::INDEX>> bands;
    // The bands are built again with the same bin width, so the comparison notices if connect
    // passes another spacing.
    makeCriticalBands(bands, 371, 44100.0 / 2048);
    ASSERT_EQ(e.mLoudnessBands.mBands.size(), bands.size());
    for (int b = 0; b < bands.size(); ++b) EXPECT_EQ(e.mLoudnessBands.mBands[b], bands[b]) << b;

    // Connect reserves the work storage for the largest use, so that later frames need not
    // allocate. The size stays 0 because nothing has been computed yet.
    EXPECT_GE(e.mWorkAmp.capacity(), 2048);
    EXPECT_GE(e.mWorkBins.capacity(), 1025);
    EXPECT_GE(e.mWorkCplx.capacity(), 1025);
    EXPECT_EQ(e.mWorkBins.size(), 0);
    EXPECT_GE(e.mRdEstimator.mHarmonics.capacity(), 1025);
    EXPECT_GE(e.mRdEstimator.mResidualPhases.capacity(), 1025);
    EXPECT_GE(e.mGciEstimator.mvPhase.capacity(), 2048);
    EXPECT_GE(e.mGciEstimator.mvSpec.capacity(), 2048);
    EXPECT_GE(e.mGciEstimator.mvSegment.capacity(), 2048);
    EXPECT_TRUE(p.g.mEqualLoudness.isComputed());
    EXPECT_EQ(p.g.mEqualLoudness.curve(false).size(), 1025);
}

TEST(EnvelopeProcessorConnect, DynamicScalingWindowAndWarping) {
    krvtest::TempDir dir;
    const auto dyn = dir.write("dyn.txt", "1\n0 500 1.2 0.8\n1 500 1.2 0.8\n");
    const auto warp = dir.write("warp.txt", "2\n0 0 0 22050 22050\n");
    Processor p;
    AnalysisParams& a = p.g.mAnalysis[0];
    a.mEnvScalMode = 3;
    a.mEnvScal = dyn.string();
    a.mEnvWarp = warp.string();
    EnvelopeProcessor& e = p.init();
    EXPECT_TRUE(e.dynScalingActive());
    EXPECT_TRUE(e.warpingActive());
    // In mode 3 the setting holds a file name, so it must not be parsed as a scaling value as
    // well.
    EXPECT_FALSE(e.mEnvScale.isDefined());
    EXPECT_TRUE(e.modifiesEnvelope());
    // The mode reaches the shared curve during init, before connect gives the curve its size.
    EXPECT_EQ(p.g.mEqualLoudness.scalingMode, 3);
    e.connect(2048, 44100.0);
    EXPECT_EQ(e.mDynScaleParams->mCur.mOrder, 38);  // 700 Hz
}

// The run has one equal-loudness curve. The first processor fixes its mode at init and its weights
// at connect; a later one uses what it finds, even when its own settings ask for mode 2.
TEST(EnvelopeProcessorConnect, SharedCurveIsSetOnceByTheFirstProcessor) {
    Processor p;
    p.g.mAnalysis[0].mEnvScal = "1.5";
    p.g.mAnalysis[0].mEnvScalMode = 1;
    p.g.mAnalysis[1].mEnvScal = "1.2";
    p.g.mAnalysis[1].mEnvScalMode = 2;
    EnvelopeProcessor& first = p.init(0);
    EnvelopeProcessor& second = p.init(1);
    EXPECT_EQ(p.g.mEqualLoudness.scalingMode, 1);
    first.connect(2048, 44100.0);
    // The curve is handed out read-only; the cast lets the test plant its mark in the shared
    // weights.
    norvix::Vector<float>& weights = const_cast<norvix::Vector<float>&>(p.g.mEqualLoudness.curve(false));
    weights[3] = 12345.0f;  // a mark a second computation would overwrite
    second.connect(2048, 44100.0);
    EXPECT_EQ(p.g.mEqualLoudness.curve(false)[3], 12345.0f);
}

TEST(EnvelopeProcessorConnect, OtherFftSizeIsRefusedOnlyWhereTheCurveIsUsed) {
    struct Case {
        const char* name;
        std::function<void(AnalysisParams&)> set;
        bool refused;
    };
    const Case cases[] = {
        {"scaling", [](AnalysisParams& a) { a.mEnvScal = "1.5"; }, true},
        {"loudness preservation", [](AnalysisParams& a) { a.mEnvPl = true; }, true},
        {"neither", [](AnalysisParams&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Processor p;
        // The first processor connects at 2048 with no envelope option set and still fixes the
        // curve's size. The case's settings are then written to the second slot before that one is
        // set up.
        p.init(0).connect(2048, 44100.0);
        c.set(p.g.mAnalysis[1]);
        EnvelopeProcessor& second = p.init(1);
        std::string text;
        try {
            second.connect(1024, 44100.0);
        } catch (const krv::ParameterError& e) {
            text = e.what();
        }
        if (c.refused) {
            // The message names the size the curve was made for first, then the size that was
            // refused.
            EXPECT_EQ(text, "Korvane::Parameter Error::krv::EnvelopeProcessor::connect\n" +
                                fft_test::formatted("analyse-fft:envcurvesize", 2048, 1024));
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

}  // namespace

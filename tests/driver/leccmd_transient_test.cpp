// Transient options: the band, beat-position, harmonic-band and transient-model grammars, the
// confidence threshold, and what the options write through the settings probe.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "driver/leccmd_forms.h"
#include "option_cases.h"
#include "runtime/settings/globals.h"

namespace {

using krvtest::check_failures;
using krvtest::check_fields;
using krvtest::failure_of;
using krvtest::key_failure;
using krvtest::scan_error;

// The sixth -td_harmbd value has no upper limit, so its expected message is formatted with an
// infinite upper bound.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One number sets the lower edge and leaves the upper one alone. With two, "100,100" passes and
// "100,50" is refused, yet "100,0" passes, so an upper edge of 0 is exempt from the ordering
// check.
TEST(TransientGrammar, Band) {
    struct Case {
        const char* text;
        float lo, hi;
        bool fails;
    };
    for (const Case& c : {
             Case{"100", 100, -1, false},
             {"100,0", 100, 0, false},
             {"100,200", 100, 200, false},
             {"100,100", 100, 100, false},
             {"100,50", 100, 50, true},
             {"-1", -1, -1, true},
             {"100001", 100001, -1, true},
             {"nan", NAN, -1, true},
             {"100,nan", 100, NAN, true},
         }) {
        SCOPED_TRACE(c.text);
        // The upper edge starts at -1, the value that cases with a single number expect to find
        // unchanged afterwards.
        float lo = 0, hi = -1;
        const std::string failure = failure_of([&] { leccmd::read_transient_band(c.text, lo, hi); });
        // The expected message is built from lo and hi as the call left them, so the parser has to
        // store both values before it throws. For "100,50" the text must show 100 and 50, not the
        // starting 0 and -1.
        if (c.fails)
            EXPECT_EQ(failure, key_failure("leccmd:parameter_tdband", double(lo), double(hi)));
        else
            EXPECT_EQ(failure, "nothing thrown");
        // NaN compares unequal to itself, so EXPECT_EQ would fail even on a correctly stored NaN.
        // For those cases the failure text is the check.
        if (!std::isnan(c.lo)) {
            EXPECT_EQ(lo, c.lo);
        }
        if (!std::isnan(c.hi)) {
            EXPECT_EQ(hi, c.hi);
        }
    }
}

// The numbers after the file name are not stored in the order typed: the first goes to beatpos[1],
// the second to beatpos[2] and the third to beatpos[0]. So "b.txt,0.2,0.02,2" gives {2, 0.2,
// 0.02}.
TEST(TransientGrammar, BeatPositions) {
    struct Case {
        const char* text;
        const char* spec;
        float beatpos[3];
    };
    // A field left off the end keeps its starting value, but a field that is present and empty
    // reads as 0. That is why "b.txt" keeps 0.1 and 0.015 while ",,,3" turns both into 0.
    for (const Case& c : {
             Case{"b.txt,0.2,0.02,2", "b.txt", {2, 0.2f, 0.02f}},
             {"b.txt", "b.txt", {1, 0.1f, 0.015f}},
             {"b.txt,0.5", "b.txt", {1, 0.5f, 0.015f}},
             {"b.txt,0.5,0.25", "b.txt", {1, 0.5f, 0.25f}},
             {",,,3", "", {3, 0, 0}},
         }) {
        SCOPED_TRACE(c.text);
        // The old name has to disappear even when the text gives an empty one, as in ",,,3".
        std::string spec = "old";
        float beatpos[3] = {1, 0.1f, 0.015f};
        leccmd::read_beat_positions(c.text, spec, beatpos);
        EXPECT_EQ(spec, c.spec);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(beatpos[k], c.beatpos[k]) << k;
    }
}

TEST(TransientGrammar, HarmonicBands) {
    // Untouched settings supply the expected values for omitted fields, so a change of default
    // needs no change here.
    const AnalysisParams defaults;
    AnalysisParams a;
    leccmd::read_harmonic_bands("4,2,-1,1,0.95,0.2", a);
    EXPECT_EQ(a.mTdHarmbdN, 4);
    EXPECT_EQ(a.mTdHarmbdBw, 2);
    EXPECT_EQ(a.mTdHarmbdThresh, -1);
    EXPECT_EQ(a.mTdHarmbdCrit, 1);
    // The f suffix matters: the field is compared as a float, and 0.95 as a double is a different
    // number.
    EXPECT_EQ(a.mTdHarmbdCover, 0.95f);
    EXPECT_EQ(a.mTdHarmbdInteg, 0.2f);
    // A fresh object, so that values left by the six-field text cannot pass for the defaults.
    AnalysisParams b;
    leccmd::read_harmonic_bands("7,3", b);
    EXPECT_EQ(b.mTdHarmbdN, 7);
    EXPECT_EQ(b.mTdHarmbdBw, 3);
    EXPECT_EQ(b.mTdHarmbdThresh, defaults.mTdHarmbdThresh);
    EXPECT_EQ(b.mTdHarmbdCover, defaults.mTdHarmbdCover);

    struct Case {
        const char* text;
        std::string failure;
    };
    // In each text the fields before the last one are acceptable, so the failure belongs to the
    // last field. The printed bounds do not tell the whole rule: a threshold of 0.5 is refused
    // although it lies between -1 and 20, and a coverage of exactly 1 is refused although 1 is the
    // printed limit. The labels are compared character by character, including their odd spaces
    // and colons.
    for (const Case& c : {
             Case{"101", key_failure("leccmd:parameterranged", 0.0, 100.0, " -td_harmbd::1 ", 101.0)},
             {"-1", key_failure("leccmd:parameterranged", 0.0, 100.0, " -td_harmbd::1 ", -1.0)},
             {"4,11", key_failure("leccmd:parameterrangef", 0.0, 10.0, " td_harmbd:2 bwfac", 11.0)},
             {"4,nan", key_failure("leccmd:parameterrangef", 0.0, 10.0, " td_harmbd:2 bwfac", double(NAN))},
             {"4,2,0.5", key_failure("leccmd:parameterrangef", -1.0, 20.0, " -td_harmbd:3 thresh ", 0.5)},
             {"4,2,21", key_failure("leccmd:parameterrangef", -1.0, 20.0, " -td_harmbd:3 thresh ", 21.0)},
             {"4,2,-1,2", key_failure("leccmd:parameterranged", 0.0, 1.0, " -td_harmbd:4 criterion ", 2.0)},
             {"4,2,-1,1,1", key_failure("leccmd:parameterrangef", 0.0, 1.0, " -td_harmbd:5 coverage ", 1.0)},
             {"4,2,-1,1,0.5,-1",
              key_failure("leccmd:parameterrangef", 0.0, kInf, " -td_harmbd:6 integration ", -1.0)},
         }) {
        SCOPED_TRACE(c.text);
        AnalysisParams p;
        EXPECT_EQ(failure_of([&] { leccmd::read_harmonic_bands(c.text, p); }), c.failure);
    }
}

// The five numbers are the two ends of the first range, the two ends of the second, and the
// exponent. A single number fills both ends, so "100,0.5" becomes {100, 100, 0.5, 0.5} and keeps
// the exponent it started with.
TEST(TransientGrammar, Models) {
    struct Case {
        const char* text;
        double model[5];
    };
    // One real range among the two is enough for the exponent to count: "100,0.5-2,7" stores 7.
    // "100-100,1" is written as a range but has equal ends and reads like a single number.
    for (const Case& c : {
             Case{"100-200,0.5-1.0,3", {100, 200, 0.5, 1.0, 3}},
             {"100,0.5", {100, 100, 0.5, 0.5, 0.2}},
             // The exponent matters only for a range.
             {"100,0.5,7", {100, 100, 0.5, 0.5, 0.2}},
             {"100,0.5-2,7", {100, 100, 0.5, 2, 7}},
             {"100-100,1", {100, 100, 1, 1, 0.2}},
         }) {
        SCOPED_TRACE(c.text);
        // The 0.2 is the exponent that must survive when the text gives none or when it does not
        // matter.
        double model[5] = {0, 0, 0, 0, 0.2};
        leccmd::read_transient_model(c.text, "-trmdlp", model);
        for (int k = 0; k < 5; ++k) EXPECT_EQ(model[k], c.model[k]) << k;
    }
    const std::string invalid = key_failure("leccmd:mdl-invalid", "-trmdle");
    // Falling ranges, zero or negative numbers, NaN and a zero exponent all end in the same
    // message, which names the option passed in and not the field at fault.
    for (const char* text : {"200-100,1", "100,0", "100-200,1,0", "0,1", "-5,1", "100,2-1", "nan,1", "100-200,1,nan"}) {
        SCOPED_TRACE(text);
        double model[5] = {};
        EXPECT_EQ(failure_of([&] { leccmd::read_transient_model(text, "-trmdle", model); }), invalid);
    }
    double model[5] = {};
    // A missing second field has its own key, distinct from the one for bad numbers.
    EXPECT_EQ(failure_of([&] { leccmd::read_transient_model("100", "-trmdlp", model); }),
              key_failure("leccmd:mdl-noamp", "-trmdlp"));
}

// Order on the command line matters. "-td_psa" writes 1.5 into mPdMinmax, so it overrides an
// earlier "-pd_minmax 3" and is overridden by a later one. "-td_conf" stores a threshold and not
// the confidence: 0.9 becomes 1.64485, the point that a standard normal value stays within, on
// either side, with probability 0.9.
TEST(TransientOptions, Fields) {
    // The probe's values are compared as text unless they begin with '~'. Long digits such as
    // 0.20000000298023224 are a float 0.2 printed at double precision, while the model arrays hold
    // doubles and print 0.20000000000000001. In "-td_beatpos" the "::" separates the analyses, so
    // "c.txt" lands in mAnalysis[1] with the default numbers.
    check_fields({
        {{"-td_psa"}, {{"mAnalysis[0].mTdInt", "0"}, {"mAnalysis[0].mPdMinmax", "1.5"}, {"mAnalysis[0].mTdHoff", "0"}}},
        {{"-pd_minmax", "3", "-td_psa"}, {{"mAnalysis[0].mPdMinmax", "1.5"}}},
        {{"-td_psa", "-pd_minmax", "3"}, {{"mAnalysis[0].mPdMinmax", "3"}}},
        {{"-td_evstre", "1"}, {{"mAnalysis[0].mTdEvstre", "1"}}},
        {{"-td_evstre", "4"}, {{"mAnalysis[0].mTdEvstre", "4"}}},
        {{"-td_evstre", "9"}, {{"mAnalysis[0].mTdEvstre", "9"}}},
        {{"-td_band", "100"}, {{"mAnalysis[0].mTdBandLo", "100"}, {"mAnalysis[0].mTdBandHi", "-1"}}},
        {{"-td_band", "100,0"}, {{"mAnalysis[0].mTdBandHi", "0"}}},
        {{"-td_thresh", "10"}, {{"mAnalysis[0].mTdThresh", "10"}}},
        {{"-td_G", "2.5"}, {{"mAnalysis[0].mTdG", "2.5"}}},
        {{"-td_conf", "0.9"}, {{"mAnalysis[0].mTdG", "~1.64485"}}},
        {{"-td_conf", "0.95"}, {{"mAnalysis[0].mTdG", "~1.95996"}}},
        // The last of "-td_G" and "-td_conf" wins.
        {{"-td_conf", "0.9", "-td_G", "3"}, {{"mAnalysis[0].mTdG", "3"}}},
        {{"-td_harmbd", "4,2,-1,1,0.95,0.2"},
         {{"mAnalysis[0].mTdHarmbdN", "4"}, {"mAnalysis[0].mTdHarmbdCover", "~0.95"}}},
        {{"-trmdlp", "100-200,0.5-1.0,3"},
         {{"mProc.mTrMdlP", "[100,200,0.5,1,3]"},
          {"mProc.mTransFlag", "1"},
          {"mTransposing", "1"},
          {"mProc.mDilationGiven", "1"}}},
        {{"-trmdle", "100,0.5"}, {{"mProc.mTrMdlE", "[100,100,0.5,0.5,0.20000000000000001]"}, {"mTransposing", "1"}}},
        {{"-td_beatpos", "b.txt,0.2,0.02,2::c.txt"},
         {{"mAnalysis[0].mTdBeatposSpec", "\"b.txt\""},
          {"mAnalysis[0].mTdBeatpos", "[2,0.20000000298023224,0.019999999552965164]"},
          {"mAnalysis[1].mTdBeatposSpec", "\"c.txt\""},
          {"mAnalysis[1].mTdBeatpos", "[1,0.10000000149011612,0.014999999664723873]"}}},
        {{"-td_ampfac", "a", "-td_minren", "m", "-td_relaxto", "t", "-td_relax", "r", "-td_mina", "n"},
         {{"mAnalysis[0].mTdAmpfac", "\"a\""},
          {"mAnalysis[0].mTdMinren", "\"m\""},
          {"mAnalysis[0].mTdRelaxto", "\"t\""},
          {"mAnalysis[0].mTdRelax", "\"r\""},
          {"mAnalysis[0].mTdMina", "\"n\""}}},
        {{"-td_evexp", "3", "-td_maxkeep", "0.5", "-td_ksc", "2", "-td_int", "7", "-td_declick", "0.25"},
         {{"mAnalysis[0].mTdEvexp", "3"},
          {"mAnalysis[0].mTdMaxkeep", "0.5"},
          {"mAnalysis[0].mTdKsc", "1"},
          {"mAnalysis[0].mTdInt", "7"},
          {"mAnalysis[0].mTdDeclick", "0.25"}}},
        {{"-td_hoff", "-20", "-td_durfac", "2", "-td_minoff", "0", "-td_act", "20", "-td_his", "-1"},
         {{"mAnalysis[0].mTdHoff", "-20"},
          {"mAnalysis[0].mTdDurfac", "2"},
          {"mAnalysis[0].mTdMinoff", "0"},
          {"mAnalysis[0].mTdAct", "20"},
          {"mAnalysis[0].mTdHis", "-1"}}},
        {{"-td_forcerelax", "-td_nosync", "-td_nument", "2", "-tr_vure", "0.5", "-tr_filt", "3"},
         {{"mAnalysis[0].mTdForceRelax", "1"},
          {"mAnalysis[0].mTdNosync", "1"},
          {"mAnalysis[0].mTdNument", "2"},
          {"mAnalysis[0].mTrVure", "0.5"},
          {"mAnalysis[0].mTrVure2", "0"},
          {"mAnalysis[0].mTrFilt", "3"}}},
    });
}

TEST(TransientOptions, Failures) {
    std::vector<krvtest::FailureCase> cases;
    // 3, 7 and 24 lie inside the printed range 0 to 50 and are still refused, whereas 1, 4 and 9
    // are accepted in the Fields test. The message shows the outer bounds alone.
    for (const char* n : {"3", "7", "24", "51", "-1"})
        cases.push_back({{"-td_evstre", n}, scan_error(std::string("leccmd:parameterranged(0,50,-td_evstre,") + n + ")")});
    // These runs print the key with its arguments in brackets, so the expected texts are literal
    // and even the sign of "-0" counts. Both ends of "-td_G" are excluded: 0 and 10 fail. For
    // "-td_conf", 5 and nan are both shown as 1, and -0.8 ends earlier with its own text and
    // status 214 instead of 255.
    for (const krvtest::FailureCase& c : std::vector<krvtest::FailureCase>{
             {{"-td_band", "100,50"}, scan_error("leccmd:parameter_tdband(100,50)")},
             {{"-td_G", "10"}, scan_error("leccmd:parameterrangef(0,10,-td_G,10)")},
             {{"-td_G", "0"}, scan_error("leccmd:parameterrangef(0,10,-td_G,0)")},
             {{"-td_minoff", "200"}, scan_error("leccmd:parameterrangef(-0,100,-td_minoff,200)")},
             {{"-td_hoff", "21"}, scan_error("leccmd:parameterrangef(-20,20,-td_hoff,21)")},
             {{"-td_durfac", "nan"}, scan_error("leccmd:parameterrangef(0,2,-td_durfac,nan)")},
             {{"-td_act", "-1"}, scan_error("leccmd:parameterrangef(0,20,-td_act,-1)")},
             {{"-td_his", "-2"}, scan_error("leccmd:parameterrangef(-1,20,-td_his,-2)")},
             {{"-td_nument", "1"}, scan_error("leccmd:parameterrangef(2,44000,-td_nument,1)")},
             {{"-td_thresh", "0.5"}, scan_error("leccmd:parameterrangef(1,10,-td_thresh,0.5)")},
             {{"-pd_minmax", "0.5"}, scan_error("leccmd:parameterrangef(1,inf,-pd_minmax,0.5)")},
             {{"-pd_minmax", "x"}, scan_error("leccmd:parametermissing(-pd_minmax)")},
             {{"-td_harmbd", "101"}, scan_error("leccmd:parameterranged(0,100, -td_harmbd::1 ,101)")},
             {{"-td_harmbd", "4,2,0.5"}, scan_error("leccmd:parameterrangef(-1,20, -td_harmbd:3 thresh ,0.5)")},
             {{"-td_harmbd", "4,2,-1,2"}, scan_error("leccmd:parameterranged(0,1, -td_harmbd:4 criterion ,2)")},
             {{"-trmdlp", "100"}, scan_error("leccmd:mdl-noamp(-trmdlp)")},
             {{"-trmdlp", "200-100,1"}, scan_error("leccmd:mdl-invalid(-trmdlp)")},
             {{"-trmdlp", "100,0"}, scan_error("leccmd:mdl-invalid(-trmdlp)")},
             {{"-trmdlp", "100-200,1,0"}, scan_error("leccmd:mdl-invalid(-trmdlp)")},
             {{"-td_relaxtoX", "a"}, krvtest::unknown_option("-td_relaxtoX")},
             {{"-td_mina"}, scan_error("leccmd:parametermissing(-td_mina)")},
             // The confidence threshold: the bounds and the value shown as confidences.
             {{"-td_conf", "0"}, scan_error("leccmd:parameterrangef(0,1,-td_conf,0)")},
             {{"-td_conf", "-0.5"}, scan_error("leccmd:parameterrangef(0,1,-td_conf,-0.5)")},
             {{"-td_conf", "1"}, scan_error("leccmd:parameterrangef(0,1,-td_conf,1)")},
             {{"-td_conf", "5"}, scan_error("leccmd:parameterrangef(0,1,-td_conf,1)")},
             {{"-td_conf", "nan"}, scan_error("leccmd:parameterrangef(0,1,-td_conf,1)")},
             {{"-td_conf", "-0.8"}, "erfinv not defined for negative confidence\n", 214},
         })
        cases.push_back(c);
    check_failures(cases);
}

// Range-checked values are stored before the check; the run ends all the same.
TEST(TransientOptions, RefusedValuesAreStored) {
    auto g = std::make_unique<Globals>();
    // Parsing in this process keeps the settings readable after the failure. An empty string would
    // mean that the parse succeeded.
    EXPECT_NE(krvtest::parse_failure({"-td_hoff", "30", "-td_act", "1"}, *g), "");
    // 30 is beyond the limit of 20 and is stored nevertheless.
    EXPECT_EQ(g->mAnalysis[0].mTdHoff, 30);
    EXPECT_EQ(g->mAnalysis[0].mTdAct, 2);  // after the failure nothing is parsed
    // New settings, because the failed parse above left its values behind in the old ones.
    g = std::make_unique<Globals>();
    EXPECT_NE(krvtest::parse_failure({"-td_conf", "1"}, *g), "");
    // A confidence of 1 corresponds to an infinite threshold, which is what the refused option
    // leaves in the field.
    EXPECT_EQ(g->mAnalysis[0].mTdG, std::numeric_limits<float>::infinity());
}

}  // namespace

// Spectral-envelope options: the two-input forms, the "-envscal" suffix, the three-field texts,
// the two completion steps, and what the options write through the settings probe.
#include <gtest/gtest.h>

#include <memory>

#include "driver/leccmd_forms.h"
#include "driver/leccmd_scan.h"
#include "option_cases.h"
#include "runtime/settings/globals.h"

namespace {

using krvtest::check_failures;
using krvtest::check_fields;
using krvtest::scan_error;
using krvtest::unknown_option;

// The value of "-envp" is optional, so the reader must decide whether the next word belongs to it.
// A word that is not taken, or no word at all, switches both inputs on and marks both. The caller
// must then leave that word to be read as something else, as "o.wav" is in the Preservation test.
TEST(EnvelopeGrammar, PreservationSwitch) {
    struct Case {
        const char* next;
        bool taken;
        // Here -1 means that the text gave no value for that input, which is different from an
        // explicit 0.
        int first, second;
        // Tells which inputs the text addressed, not which got a value: "::0" marks both although
        // the first value is -1. Plain "1" marks only the first, and this is the case in which the
        // mixer later decides for the second.
        bool marked1, marked2;
    };
    // A word is taken only if all of it fits: "0::1x" is refused as a whole and not read as
    // "0::1". A trailing separator adds nothing, so "1::" equals "1". Only the first row names
    // Case; the loop deduces the list type from it, and the plain braces after it could not supply
    // one.
    for (const Case& c : {
             Case{nullptr, false, 1, 1, true, true},
             {"1", true, 1, -1, true, false},
             {"0", true, 0, -1, true, false},
             {"1::", true, 1, -1, true, false},
             {"0::1", true, 0, 1, true, true},
             {"1::0", true, 1, 0, true, true},
             {"::0", true, -1, 0, true, true},
             {"::1", true, -1, 1, true, true},
             {"o.wav", false, 1, 1, true, true},
             {"2", false, 1, 1, true, true},
             {"0::1x", false, 1, 1, true, true},
             {"::", false, 1, 1, true, true},
             {"", false, 1, 1, true, true},
             {"-Z", false, 1, 1, true, true},
         }) {
        // The null pointer stands for the end of the command line and needs a readable name in the
        // trace.
        SCOPED_TRACE(c.next ? c.next : "(end)");
        const leccmd::EnvPreservationValue v = leccmd::read_env_preservation(c.next);
        EXPECT_EQ(v.taken, c.taken);
        EXPECT_EQ(v.value[0], c.first);
        EXPECT_EQ(v.value[1], c.second);
        EXPECT_EQ(v.marked[0], c.marked1);
        EXPECT_EQ(v.marked[1], c.marked2);
    }
}

// The text is cut at the first "::" only, so "a::b::c" gives "a" and "b::c". Without a separator
// the second input counts as not given.
TEST(EnvelopeGrammar, SplitForms) {
    struct Case {
        const char* text;
        // Matters for an empty first half: with keeping, "::b" reports the first input as not
        // given, so its earlier value can stay; without it, the first input is given an empty
        // text. An empty second half, as in "a::", still counts as given.
        bool keeping;
        bool given1, given2;
        const char *first, *second;
    };
    for (const Case& c : {
             Case{"a", false, true, false, "a", ""},
             {"a::b", false, true, true, "a", "b"},
             {"::b", false, true, true, "", "b"},
             {"::b", true, false, true, "", "b"},
             {"a::", true, true, true, "a", ""},
             {"a::b::c", false, true, true, "a", "b::c"},
             {"", false, true, false, "", ""},
         }) {
        SCOPED_TRACE(c.text);
        const leccmd::SplitValue v = leccmd::split_value(c.text, c.keeping);
        EXPECT_EQ(v.given[0], c.given1);
        EXPECT_EQ(v.given[1], c.given2);
        EXPECT_EQ(v.text[0], c.first);
        EXPECT_EQ(v.text[1], c.second);
    }
}

// The reader gets what follows "-envscal" in the option name, with its leading dash. No suffix
// means the same as "-pw", mode 0.
TEST(EnvelopeGrammar, ScalingSuffix) {
    struct Case {
        const char* suffix;
        bool valid;
        int mode;
        // True for each "-dl" form, even when no number follows. A bare "-envscal-dl" can
        // therefore put an earlier 500 back to 700, as the Scaling test expects.
        bool delayGiven;
        double delay;
    };
    // Only "-dl" accepts trailing text: "-dl,500" sets 500 and "-dlx" keeps 700, but "-ml2" is
    // refused.
    for (const Case& c : {
             Case{"", true, 0, false, 700},
             {"-pw", true, 0, false, 700},
             {"-en", true, 1, false, 700},
             {"-ml", true, 2, false, 700},
             {"-dl", true, 3, true, 700},
             {"-dl,500", true, 3, true, 500},
             {"-dlx", true, 3, true, 700},
             {"-xx", false, 0, false, 700},
             {"-ml2", false, 0, false, 700},
             {"-d", false, 0, false, 700},
         }) {
        SCOPED_TRACE(c.suffix);
        const leccmd::ScalingSuffix s = leccmd::read_scaling_suffix(c.suffix);
        EXPECT_EQ(s.valid, c.valid);
        // For a refused suffix the remaining columns are fillers, and the other members of the
        // result are not compared.
        if (!c.valid) continue;
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.delayGiven, c.delayGiven);
        EXPECT_EQ(s.delay, c.delay);
    }
}

// The split works in place: fields[0] goes in with the whole text and comes out with the first
// part. A part missing from the text leaves its old value, while an empty part overwrites it:
// "a,b" keeps "old2", but "a,," clears both.
TEST(EnvelopeGrammar, ThreeFields) {
    struct Case {
        const char* text;
        // Decides what a third comma means. With the flag, "a,b,c,1" ends in "c" and true; without
        // it, the rest stays in the third field as "c,1".
        bool withFlag;
        const char *f0, *f1, *f2;
        bool flag;
    };
    for (const Case& c : {
             Case{"a,b,c,1", true, "a", "b", "c", true},
             {"a,b,c,0", true, "a", "b", "c", false},
             {"a,b,c,1", false, "a", "b", "c,1", false},
             {"a,b", true, "a", "b", "old2", false},
             {"a", true, "a", "old1", "old2", false},
             {"a,,", true, "a", "", "", false},
         }) {
        SCOPED_TRACE(c.text);
        // The old values are seeded so that a field left alone can be told from one that was
        // written empty.
        std::string fields[3] = {c.text, "old1", "old2"};
        bool flag = false;
        leccmd::split_three_fields(fields, c.withFlag, flag);
        EXPECT_EQ(fields[0], c.f0);
        EXPECT_EQ(fields[1], c.f1);
        EXPECT_EQ(fields[2], c.f2);
        EXPECT_EQ(flag, c.flag);
    }
}

TEST(EnvelopeOptions, Preservation) {
    // Despite its name, this is the path of the first input alone; the second input is always
    // checked through its own path.
    const char* both = "mAnalysis[0].mEnvP";
    const char* second = "mAnalysis[1].mEnvP";
    // Repeated options add up: "1" followed by "::0" keeps the first input on, because an empty
    // half writes nothing. The "Hz" ending of "-envtr" is matched in either case and needs a
    // number before it, so "Hz" alone gives 0 without the flag.
    check_fields({
        {{"-envp"}, {{both, "1"}, {second, "1"}}},
        {{"-envp", "1"}, {{both, "1"}, {second, "0"}}},
        {{"-envp", "0::1"}, {{both, "0"}, {second, "1"}}},
        {{"-envp", "1", "-envp", "::0"}, {{both, "1"}, {second, "0"}}},
        {{"-envp", "o.wav"}, {{both, "1"}, {second, "1"}, {"mProc.mOutName", "\"o.wav\""}}},
        {{"-envtr", "200Hz"}, {{"mAnalysis[0].mEnvTrHz", "1"}, {"mAnalysis[0].mEnvTr", "200"}}},
        {{"-envtr", "200hZ"}, {{"mAnalysis[0].mEnvTrHz", "1"}}},
        {{"-envtr", "200"}, {{"mAnalysis[0].mEnvTrHz", "0"}, {"mAnalysis[0].mEnvTr", "200"}}},
        {{"-envtr", "Hz"}, {{"mAnalysis[0].mEnvTrHz", "0"}, {"mAnalysis[0].mEnvTr", "0"}}},
        {{"-envpl", "1::0"}, {{"mAnalysis[0].mEnvPl", "1"}, {"mAnalysis[1].mEnvPl", "0"}}},
        {{"-envpl", "::1"}, {{"mAnalysis[0].mEnvPl", "0"}, {"mAnalysis[1].mEnvPl", "1"}}},
    });
    // Unlike "-envp", "-envpl" cannot do without its value, and a word it cannot read is reported
    // just like a missing one.
    check_failures({
        {{"-envpl", "x"}, scan_error("leccmd:parametermissing(-envpl)")},
        {{"-envpl"}, scan_error("leccmd:parametermissing(-envpl)")},
        {{"-envtr"}, scan_error("leccmd:parametermissing(-envtr)")},
        {{"-envpx"}, unknown_option("-envpx")},
    });
}

// Completion step 11, with the second input as "-s" leaves it.
TEST(EnvelopeOptions, PreservationOfTheSecondInputFollowsTheMixer) {
    // secondInput is written straight to mHasInput2, so the rule can be tested without naming a
    // second sound file.
    struct Case {
        std::vector<std::string> args;
        bool secondInput;
        bool expected;
    };
    // When only the first input was addressed, the mixer sets the second: "-Gamul" turns it off,
    // "-Gmul" and "-Gpmul" turn it on, and "-Gadd" copies the first, so 0 gives 0 and 1 gives 1.
    for (const Case& c : {
             Case{{"-envp", "0", "-Gamul"}, true, false},
             {{"-envp", "0", "-Gmul"}, true, true},
             {{"-envp", "0", "-Gpmul"}, true, true},
             {{"-envp", "0", "-Gadd"}, true, false},
             {{"-envp", "1", "-Gadd"}, true, true},
             {{"-envp", "1", "-Gamul"}, true, false},
             // Both inputs addressed: the mixer does not matter.
             {{"-envp", "1::1", "-Gamul"}, true, true},
             {{"-envp", "::1", "-Gamul"}, true, true},
             // No second input: nothing happens.
             {{"-envp", "1", "-Gamul"}, false, false},
         }) {
        SCOPED_TRACE(krvtest::joined(c.args));
        auto g = std::make_unique<Globals>();
        // Has to be set before the parse, because the completion step runs within it.
        g->mHasInput2 = c.secondInput;
        EXPECT_EQ(krvtest::parse_failure(c.args, *g), "");
        EXPECT_EQ(g->mAnalysis[1].mEnvP, c.expected);
    }
}

// Repeats the two completion rules with real options in place of settings made by hand. "-Atenv"
// stands after "-envscal" and still changes the default for the first input from "1" to "0", which
// shows that the defaults are settled after the scan and not when the option is read.
TEST(EnvelopeOptions, SecondInputAndEnvelopeAnalysisOnTheCommandLine) {
    check_fields({
        {{"-envp", "0", "-s", "b", "-Gamul", "-S", "a", "o"}, {{"mAnalysis[1].mEnvP", "0"}}},
        {{"-envp", "0", "-s", "b", "-Gmul", "-S", "a", "o"}, {{"mAnalysis[1].mEnvP", "1"}}},
        {{"-envp", "0", "-s", "b", "-Gadd", "-S", "a", "o"}, {{"mAnalysis[1].mEnvP", "0"}}},
        {{"-envp", "1", "-s", "b", "-Gadd", "-S", "a", "o"}, {{"mAnalysis[1].mEnvP", "1"}}},
        {{"-envscal", "a", "-Atenv"}, {{"mAnalysis[0].mEnvScal2", "\"0\""}, {"mAnalysis[1].mEnvScal2", "\"1\""}}},
        {{"-envscal-no", "a", "-Atenv"}, {{"mAnalysis[0].mEnvScal2", "\"1\""}, {"mAnalysis[1].mEnvScal2", "\"0\""}}},
    });
}

// Completion step 1, with the envelope-analysis marks as "-A" / "-a" leave them.
TEST(EnvelopeOptions, ScalingDefaultsFollowTheEnvelopeAnalysis) {
    struct Case {
        int kind;  // 1 "-envscal", 2 "-envscal-no"
        bool analysis1, analysis2;
        const char *first, *second;
    };
    // The rule works for each input by itself: kind 1 gives "1" and kind 2 gives "0", and an
    // envelope analysis on that input swaps the two. Kind 0, no scaling option, leaves the texts
    // empty.
    for (const Case& c : {
             Case{1, false, false, "1", "1"},
             {1, true, false, "0", "1"},
             {2, false, false, "0", "0"},
             {2, false, true, "0", "1"},
             {0, true, true, "", ""},
         }) {
        SCOPED_TRACE(c.kind);
        auto g = std::make_unique<Globals>();
        const char* argv[] = {"korvane"};
        leccmd::Scan scan(1, argv, *g, false);
        // These members stand in for what the option handlers would have recorded, so the step is
        // tested apart from the scan.
        scan.envScalingKind = c.kind;
        scan.envAnalysis[0] = c.analysis1;
        scan.envAnalysis[1] = c.analysis2;
        leccmd::complete_envelope_scaling(scan);
        EXPECT_EQ(g->mAnalysis[0].mEnvScal2, c.first);
        EXPECT_EQ(g->mAnalysis[1].mEnvScal2, c.second);
    }
}

TEST(EnvelopeOptions, Scaling) {
    // Mode and delay go to both inputs even when the text names only one. In "a,b::c" the comma
    // separates mEnvScal from mEnvScal2 within one input; the second input has no such part, so it
    // gets the "-no" default "0", while the given "b" is kept.
    check_fields({
        {{"-envscal-dl,500", "s.txt"},
         {{"mAnalysis[0].mEnvScalMode", "3"},
          {"mAnalysis[1].mEnvScalMode", "3"},
          {"mAnalysis[0].mEnvScalDl", "500"},
          {"mAnalysis[1].mEnvScalDl", "500"},
          {"mAnalysis[0].mEnvScal", "\"s.txt\""}}},
        {{"-envscal-dl,500", "s", "-envscal-dl", "s.txt"}, {{"mAnalysis[1].mEnvScalDl", "700"}}},
        {{"-envscal-ml", "s"}, {{"mAnalysis[0].mEnvScalMode", "2"}}},
        {{"-envscal-en", "s"}, {{"mAnalysis[1].mEnvScalMode", "1"}}},
        {{"-envscal-ml", "s", "-envscal-pw", "s"}, {{"mAnalysis[0].mEnvScalMode", "0"}}},
        // Without an envelope analysis "-envscal" scales by "1".
        {{"-envscal", "a"},
         {{"mAnalysis[0].mEnvScal", "\"a\""}, {"mAnalysis[0].mEnvScal2", "\"1\""}, {"mAnalysis[1].mEnvScal2", "\"1\""}}},
        {{"-envscal-no", "a,b::c"},
         {{"mAnalysis[0].mEnvScal", "\"a\""},
          {"mAnalysis[0].mEnvScal2", "\"b\""},
          {"mAnalysis[1].mEnvScal", "\"c\""},
          {"mAnalysis[1].mEnvScal2", "\"0\""}}},
        // The last scaling option decides the defaults.
        {{"-envscal-no", "a", "-envscal", "b"}, {{"mAnalysis[0].mEnvScal2", "\"1\""}}},
    });
    // The suffix is left out of the message for a missing text: "-envscal-dl,5" is reported as
    // "-envscal". "-envscal-no" is an option of its own and appears in full.
    check_failures({
        {{"-envscal-xx", "s"}, unknown_option("-envscal-xx")},
        {{"-envscal-noX", "s"}, unknown_option("-envscal-noX")},
        {{"-envscal-dl,5"}, scan_error("leccmd:parametermissing(-envscal)")},
        {{"-envscal-no"}, scan_error("leccmd:parametermissing(-envscal-no)")},
    });
}

TEST(EnvelopeOptions, GlottalSourceTexts) {
    // The text is cut at "::" first and at commas afterwards. "-envglnew" has no flag, so its
    // fourth part stays in the third field as "c,d". "-envglmrk 3" stores 1 for both inputs, not
    // the number.
    check_fields({
        {{"-envgl", "a,b,c,1::d,e,f,0"},
         {{"mAnalysis[0].mEnvGl", R"(["a","b","c"])"},
          {"mAnalysis[0].mEnvRdFlag", "1"},
          {"mAnalysis[1].mEnvGl", R"(["d","e","f"])"},
          {"mAnalysis[1].mEnvRdFlag", "0"}}},
        {{"-envglnew", "a,b,c,d::e"},
         {{"mAnalysis[0].mEnvGlNew", R"(["a","b","c,d"])"}, {"mAnalysis[1].mEnvGlNew", R"(["e","",""])"}}},
        {{"-envrd", "r1,1::r2"},
         {{"mAnalysis[0].mEnvRd", "\"r1\""},
          {"mAnalysis[0].mEnvRdFlag", "1"},
          {"mAnalysis[1].mEnvRd", "\"r2\""},
          {"mAnalysis[1].mEnvRdFlag", "0"}}},
        // The flag byte is shared: the last writer wins.
        {{"-envrd", "r,1", "-envgl", "a,b,c,0"}, {{"mAnalysis[0].mEnvRdFlag", "0"}}},
        {{"-envgl", "a,b,c,1", "-envrd", "r,0"}, {{"mAnalysis[0].mEnvRdFlag", "0"}}},
        {{"-envrdnew", "x::y", "-envrd_par", "p"},
         {{"mAnalysis[0].mEnvRdNew", "\"x\""}, {"mAnalysis[1].mEnvRdNew", "\"y\""}, {"mAnalysis[0].mEnvRdPar", "\"p\""}}},
        {{"-envglmrk", "3"}, {{"mAnalysis[0].mEnvGlMrk", "1"}, {"mAnalysis[1].mEnvGlMrk", "1"}}},
    });
    check_failures({
        {{"-envrdX", "a"}, unknown_option("-envrdX")},
        {{"-envgl"}, scan_error("leccmd:parametermissing(-envgl)")},
    });
}

TEST(EnvelopeOptions, OrdersModelsAndWarping) {
    // "-lpcorder ::40" keeps the earlier 30 of the first input, whereas "-envwarp ::w" clears the
    // earlier "v". "-envf0max" and "-envorder" write the same mEnvOrderSpec, and mEnvOrderIsF0max
    // records which of them was last for that input.
    check_fields({
        {{"-envmo", "3"}, {{"mAnalysis[0].mEnvMo", "3"}, {"mAnalysis[1].mEnvMo", "3"}}},
        {{"-envmo", "::5"}, {{"mAnalysis[0].mEnvMo", "513"}, {"mAnalysis[1].mEnvMo", "5"}}},
        {{"-envmo", "2::5"}, {{"mAnalysis[0].mEnvMo", "2"}, {"mAnalysis[1].mEnvMo", "5"}}},
        {{"-lpcorder", "30", "-lpcorder", "::40"}, {{"mAnalysis[0].mEnvSpec", "\"30\""}, {"mAnalysis[1].mEnvSpec", "\"40\""}}},
        {{"-envwarp", "v", "-envwarp", "::w"}, {{"mAnalysis[0].mEnvWarp", "\"\""}, {"mAnalysis[1].mEnvWarp", "\"w\""}}},
        {{"-envf0max", "300::400"},
         {{"mAnalysis[0].mEnvOrderSpec", "\"300\""},
          {"mAnalysis[0].mEnvOrderIsF0max", "1"},
          {"mAnalysis[1].mEnvOrderSpec", "\"400\""},
          {"mAnalysis[1].mEnvOrderIsF0max", "1"}}},
        // Only the inputs that receive a text change their kind.
        {{"-envf0max", "300::400", "-envorder", "::60"},
         {{"mAnalysis[0].mEnvOrderIsF0max", "1"},
          {"mAnalysis[1].mEnvOrderSpec", "\"60\""},
          {"mAnalysis[1].mEnvOrderIsF0max", "0"}}},
        {{"-envf0sc", "1.5", "-output_env"}, {{"mAnalysis[0].mEnvF0sc", "1.5"}, {"mAnalysis[0].mOutputEnv", "1"}}},
    });
    // The "nan" row guards the form of the range check: comparisons with NaN are false, so a test
    // for below 0 or above 2 alone would let it pass.
    check_failures({
        {{"-envf0sc", "2.5"}, scan_error("leccmd:parameterrangef(0,2,-envf0sc,2.5)")},
        {{"-envf0sc", "nan"}, scan_error("leccmd:parameterrangef(0,2,-envf0sc,nan)")},
        {{"-envf0sc"}, scan_error("leccmd:parametermissing(-envf0sc)")},
        // Compared as a whole text: a longer argument is read as the letter option "-o".
        {{"-output_envX"}, krvtest::fatal("leccmd:nooutfromchannel2"), 214},
    });
}

}  // namespace

// Synthesis options: the oversampling and phase-synchronisation grammars, and what the
// options write through the settings probe.
#include <gtest/gtest.h>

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
using krvtest::text_failure;

// The grammar is analysis[/start][,synthesis[/start][,skip]], and the rows show how each part left
// out is derived from those before it.
TEST(OversamplingGrammar, Values) {
    struct Case {
        const char* text;
        // In the order of the text: analysis, its start-up value, synthesis, its start-up value,
        // and the skip.
        double a, as, s, ss, skip;
    };
    // A missing skip is 1.33 times the analysis value but at least 6: 8 gives 10.64, while 2 would
    // give 2.66 and is raised to 6. An explicit skip may lie below that, as the 5 in "8/4,4/1,5".
    // A missing synthesis value copies the analysis one. Its missing start-up value is the smaller
    // of the analysis start-up and the synthesis value, so "4/2,4" gives 2 and "8,4" gives 4.
    for (const Case& c : {
             Case{"8", 8, 8, 8, 8, 10.64},
             {"4/2,4", 4, 2, 4, 2, 6},
             {"8,,12", 8, 8, 8, 8, 12},
             {"8,/4", 8, 8, 8, 4, 10.64},
             {"8,4", 8, 8, 4, 4, 10.64},
             {"8/4,4/1,5", 8, 4, 4, 1, 5},
             {"2", 2, 2, 2, 2, 6},
             {"64", 64, 64, 64, 64, 85.12},
             // A negative start-up value keeps the standard one for the synthesis.
             {"8/-1", 8, -1, 8, 8, 10.64},
             {"8/-1,4", 8, -1, 4, 4, 10.64},
         }) {
        SCOPED_TRACE(c.text);
        const leccmd::Oversampling o = leccmd::read_oversampling(c.text);
        EXPECT_EQ(o.analysis, c.a);
        EXPECT_EQ(o.analysisStart, c.as);
        EXPECT_EQ(o.synthesis, c.s);
        EXPECT_EQ(o.synthesisStart, c.ss);
        // The derived skip is a product such as 8 times 1.33, so it is compared with a tolerance;
        // the other parts are read straight from the text and must match exactly.
        EXPECT_DOUBLE_EQ(o.skip, c.skip);
    }
}

// Each part has its own limits: 2 to 64 for the analysis, 3 to 64 for the synthesis and 3.9 to 64
// for an explicit skip. A derived skip is not held to them, since "64" alone is accepted with
// 85.12.
TEST(OversamplingGrammar, Failures) {
    struct Case {
        const char* text;
        std::string failure;
    };
    const std::string larger = "refused to set synthesizer oversampling larger than analyzer oversampling";
    const std::string startup =
        "refuse to set analyzer oversampling for startup larger than standard analyzer oversampling";
    // The two spaces before "synthesizer" belong to the expected text.
    const std::string synthesisStartup =
        "refuse to set synthesizer oversampling for startup larger than standard  synthesizer oversampling";
    // Text without a number reads as 0 and so fails the range, as "x" does. A NaN compares false
    // with everything, so the checks have to be written to refuse whatever is not inside the
    // limits. For "8/nan" it is the start-up comparison that refuses.
    for (const Case& c : {
             Case{"8,16", text_failure(larger)},
             {"8/16", text_failure(startup)},
             {"8,4/6", text_failure(synthesisStartup)},
             {"1", key_failure("leccmd:parameterrangef", 2.0, 64.0, "-oversamp", 1.0)},
             {"65", key_failure("leccmd:parameterrangef", 2.0, 64.0, "-oversamp", 65.0)},
             {"nan", key_failure("leccmd:parameterrangef", 2.0, 64.0, "-oversamp", NAN)},
             {"x", key_failure("leccmd:parameterrangef", 2.0, 64.0, "-oversamp", 0.0)},
             {"8,1", key_failure("leccmd:parameterrangef", 3.0, 64.0, "-oversamp x,minsynt,x", 1.0)},
             {"8,nan", key_failure("leccmd:parameterrangef", 3.0, 64.0, "-oversamp x,minsynt,x", NAN)},
             {"8,4,2", key_failure("leccmd:parameterrangef", 3.9, 64.0, "-oversamp x,syntskip", 2.0)},
             {"8,4,65", key_failure("leccmd:parameterrangef", 3.9, 64.0, "-oversamp x,syntskip", 65.0)},
             {"8/nan", text_failure(startup)},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure_of([&] { leccmd::read_oversampling(c.text); }), c.failure);
    }
}

// Channels are typed from one and stored from zero, so "500,1,2" gives channels 0 and 1. Without a
// list the vector is empty. The frequency limit of 10000 is inclusive. Every list item is checked,
// and the message quotes the offending one: "500,2,-3" passes the 2 and reports -3.
TEST(PhaseSyncGrammar, ValueAndChannels) {
    leccmd::PhaseSyncValue v = leccmd::read_phase_sync("500,1,2");
    EXPECT_EQ(v.icps, 500);
    EXPECT_EQ(v.channels, (std::vector<int>{0, 1}));
    v = leccmd::read_phase_sync("10000");
    EXPECT_EQ(v.icps, 10000);
    EXPECT_TRUE(v.channels.empty());
    EXPECT_EQ(failure_of([] { leccmd::read_phase_sync("500,0"); }),
              key_failure("leccmd:parameterrangei", 1, 10000, "-icps channel list", 0));
    EXPECT_EQ(failure_of([] { leccmd::read_phase_sync("500,2,-3"); }),
              key_failure("leccmd:parameterrangei", 1, 10000, "-icps channel list", -3));
    EXPECT_EQ(failure_of([] { leccmd::read_phase_sync("20000"); }),
              key_failure("leccmd:parameterrangef", 0.0, 10000.0, "-icps", 20000.0));
}

TEST(SynthesisOptions, Oversampling) {
    // Unlike the grammar tests, these rows run the whole command line. Without "-oversamp" the
    // synthesis value depends on another option: it is 7 by default and 6 with "-shape 4", so it
    // cannot be settled until all the words are read.
    check_fields({
        {{"-oversamp", "8"},
         {{"mOversamp", "8"},
          {"mOversampStart", "8"},
          {"mSynOversamp", "8"},
          {"mSynOversampStart", "8"},
          {"mSynSkip", "~10.64"}}},
        {{"-oversamp", "4/2,4"}, {{"mOversampStart", "2"}, {"mSynOversampStart", "2"}, {"mSynSkip", "6"}}},
        // Not given: the final defaults come after the scan.
        {{"-Z"}, {{"mSynOversamp", "7"}, {"mSynSkip", "10"}, {"mOversamp", "8"}}},
        {{"-shape", "4"}, {{"mSynOversamp", "6"}, {"mSynSkip", "10"}, {"mProc.mShape", "4"}}},
    });
    // A failure inside the grammar comes out as a scan error with the same text; a missing word is
    // caught before the grammar is reached.
    check_failures({
        {{"-oversamp", "8,16"},
         scan_error("refused to set synthesizer oversampling larger than analyzer oversampling")},
        {{"-oversamp"}, scan_error("leccmd:parametermissing(-oversamp)")},
    });
}

TEST(SynthesisOptions, ShapeAndRandomisation) {
    // The warning comes with a successful parse: the row that uses it still expects the frequency
    // to be stored.
    const std::string nfbp =
        "\n*** WARNING: interpretation of -rnd_nfbp flag has been changed. Normalized frequency reference is now "
        "22kHz.  -rnd_nfbp will soon be removed, use -rnd_ff and specify maximum randomization frequency in kHz\n";
    // "-rnd_ff" is in kHz, so 4 is stored as 4000, while "-rnd_nfbp" is a fraction of 22050, so
    // 0.5 is stored as 11025. "-rnd_vufke" has a separate flag beside its value, because 0 is a
    // valid value and could not otherwise be told from the option being absent. "-sync_pc" writes
    // to both inputs.
    check_fields({
        {{"-shape", "0"}, {{"mProc.mShape", "0"}}},
        {{"-shape", "1"}, {{"mProc.mShape", "1"}}},
        {{"-shape", "2"}, {{"mProc.mShape", "2"}}},
        {{"-shape", "8"}, {{"mProc.mShape", "8"}}},
        {{"-sh_ovmod", "0"}, {{"mProc.mShOvmod", "0"}}},
        {{"-sh_ampsumth", "0.5", "-sh_intth", "0.25", "-sh_rand", "r"},
         {{"mProc.mShAmpsumth", "0.5"}, {"mProc.mShIntth", "0.25"}, {"mProc.mShRand", "\"r\""}}},
        {{"-rnd_ff", "4"}, {{"mProc.mRndFreq", "4000"}}},
        {{"-rnd_nfbp", "0.5"}, {{"mProc.mRndFreq", "11025"}}, nfbp},
        {{"-rnd_stval", "-0.5", "-rnd_sin", "2", "-rnd_voi", "3"},
         {{"mProc.mRndStval", "-0.5"}, {"mProc.mRndSin", "2"}, {"mProc.mRndVoi", "3"}}},
        {{"-rnd_vufke", "0"}, {{"mProc.mRndVufkeSet", "1"}, {"mProc.mRndVufke", "0"}}},
        {{"-rnd_force", "-force_orig_phases", "-rnd_calcpoly", "-syntr"},
         {{"mProc.mRndForce", "1"},
          {"mProc.mForceOrigPhases", "1"},
          {"mProc.mRndCalcPoly", "1"},
          {"mAnalysis[0].mSynTr", "1"}}},
        {{"-synsub", "100", "-resM", "-3", "-resS", "90"},
         {{"mProc.mSynSub", "100"}, {"mProc.mResM", "-3"}, {"mProc.mResS", "90"}}},
        {{"-sync_pc", "1"}, {{"mInput[0].mSyncPc", "1"}, {"mInput[1].mSyncPc", "1"}}},
    });
    // The accepted shapes in the rows above are 0, 1, 2, 4 and 8; 3, 6 and negative numbers are
    // refused. Integers that do not fit are clamped to 2147483647 instead of wrapping. For
    // "-synsub", 4294967397 is 2^32 + 101 and would wrap to 101, so the clamped value in the
    // message shows which of the two happened. "-resW" ends the run with or without a window name.
    check_failures({
        {{"-shape", "3"}, scan_error("leccmd:parametershape(3)")},
        {{"-shape", "6"}, scan_error("leccmd:parametershape(6)")},
        // Tables are sized from it.
        {{"-shape", "-4"}, scan_error("leccmd:parametershape(-4)")},
        {{"-shape", "99999999999"}, scan_error("leccmd:parametershape(2147483647)")},
        // The messages name the option as typed, not the value.
        {{"-sh_ovmod", "3"}, scan_error("leccmd:parameterrange(0,2,-sh_ovmod,3)")},
        {{"-sh_ampsumth", "1.5"}, scan_error("leccmd:parameterrangef(0,1,-sh_ampsumth,1.5)")},
        {{"-sh_ampsumth", "nan"}, scan_error("leccmd:parameterrangef(0,1,-sh_ampsumth,nan)")},
        {{"-synsub", "101"}, scan_error("leccmd:parameterranged(0,100,-synsub,101)")},
        {{"-synsub", "-1"}, scan_error("leccmd:parameterranged(0,100,-synsub,-1)")},
        // Saturated, so that an overflow still fails its range.
        {{"-synsub", "4294967397"}, scan_error("leccmd:parameterranged(0,100,-synsub,2.14748e+09)")},
        {{"-rnd_ff", "x"}, scan_error("leccmd:parametermissing(-rnd_ff)")},
        {{"-rnd_stval", "a"}, scan_error("leccmd:parametermissing(-rnd_stval)")},
        {{"-resS"}, scan_error("leccmd:parametermissing(-resS)")},
        {{"-resW"}, krvtest::fatal("leccmd:reswindow"), 214},
        {{"-resW", "hanning"}, krvtest::fatal("leccmd:reswindow"), 214},
        {{"-sync_pc", "-1"}, scan_error("leccmd:parametermissing(-sync_pc)")},
    });
}

// A refused overlap mode is never stored; other refused values are (the run ends anyway).
TEST(SynthesisOptions, RefusedValuesInTheSettings) {
    auto g = std::make_unique<Globals>();
    // The first "-sh_ovmod" puts a known, accepted value in the field. The second is outside 0 to
    // 2 and must fail without replacing it.
    EXPECT_NE(krvtest::parse_failure({"-sh_ovmod", "1", "-sh_ovmod", "3"}, *g), "");
    EXPECT_EQ(g->mProc.mShOvmod, 1);
    // A fresh object, so that nothing left by the failed parse above can affect the second half.
    g = std::make_unique<Globals>();
    EXPECT_NE(krvtest::parse_failure({"-synsub", "101"}, *g), "");
    // Here the value is stored before its range of 0 to 100 is checked, so the settings must not
    // be used after a failed parse.
    EXPECT_EQ(g->mProc.mSynSub, 101);
}

TEST(SynthesisOptions, InterChannelPhaseSync) {
    // The word after "-icps" is taken as its value if it is numeric; otherwise the frequency is
    // 1200 and the word is read on its own, as "-Z" and "o" show. When the option is repeated, the
    // last frequency replaces the earlier one but the channels accumulate: "500,3" and then
    // "200,1" gives 200 with channels 2 and 0.
    check_fields({
        {{"-icps", "500,1,2", "o"}, {{"mProc.mIcps", "500"}, {"mProc.mIcpsChannels", "[0,1]"}}},
        {{"-icps", "-Z", "o"}, {{"mProc.mIcps", "1200"}, {"mProc.mIcpsChannels", "[]"}, {"mZ", "1"}}},
        {{"-icps"}, {{"mProc.mIcps", "1200"}}},
        {{"-icps", "o"}, {{"mProc.mIcps", "1200"}, {"mProc.mOutName", "\"o\""}}},
        {{"-icps", "500,3", "-icps", "200,1"}, {{"mProc.mIcps", "200"}, {"mProc.mIcpsChannels", "[2,0]"}}},
    });
    // "-Pn" conflicts with "-icps" whichever comes first, so the check has to see both options and
    // not just those read so far. The channel check counts distinct channels, which is why "2,2"
    // is refused. An absent list is accepted, as the plain "-icps o" row above shows.
    check_failures({
        {{"-icps", "500,0"}, scan_error("leccmd:parameterrangei(1,10000,-icps channel list,0)")},
        {{"-icps", "20000"}, scan_error("leccmd:parameterrangef(0,10000,-icps,20000)")},
        // The locking across channels builds on the locking within each channel.
        {{"-icps", "-Pn", "-D2", "o"}, scan_error("leccmd:icpswithoutphasesync")},
        {{"-Pn", "-icps", "800", "o"}, scan_error("leccmd:icpswithoutphasesync")},
        // One channel, even listed twice, has nothing to be paired with.
        {{"-icps", "3000,1", "-D2", "o"}, scan_error("leccmd:icpsonechannel")},
        {{"-icps", "3000,2,2", "o"}, scan_error("leccmd:icpsonechannel")},
    });
    // Without a frequency nothing is synchronised, and -Pn stays free.
    check_fields({{{"-Pn", "-icps", "0", "o"}, {{"mProc.mIcps", "0"}}}});
}

}  // namespace

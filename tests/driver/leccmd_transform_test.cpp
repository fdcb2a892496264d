// Transformation options: transposition and dilation, voice shortcuts, filters, mixer,
// amplifier, cross-synthesis and subtraction settings, read through the settings probe.
#include <gtest/gtest.h>

#include "option_cases.h"
#include "test_support.h"

namespace {

using krvtest::check_failures;
using krvtest::check_fields;
using krvtest::fatal;
using krvtest::scan_error;
using krvtest::unknown_option;

// Repeated options combine instead of replacing each other. Transpositions add, so 1200 and -300
// give 900, and dilations multiply, so 2 and 1.5 give 3. A bare "-D" leaves the neutral factor 1
// but still sets mDilationGiven.
TEST(TransformOptions, TranspositionAndDilation) {
    krvtest::TempDir dir;
    // A dilation that changes over time, from 1 at time 0 to 2 at time 1; the path is attached
    // directly to "-D" below.
    const std::string dilation = dir.write("d.txt", "0 1\n1 2\n").string();
    // Slot 2 holds the envelope part and is added into slot 0 at the end. With "-transke 300" both
    // slots therefore read 300, while "-transenv 200" leaves 0 in slot 0 and -200 in slot 2.
    // "-transnc" has slot 1 to itself and sets mTransposing without touching the dilation flag.
    check_fields({
        {{"-trans", "1200", "-trans", "-300"},
         {{"mBPF[0]", "[(0,900)]"},
          {"mTransposing", "1"},
          {"mProc.mDilationGiven", "1"},
          {"mProc.mTransFlag", "1"}}},
        // The envelope part is added back after the scan.
        {{"-transenv", "200"},
         {{"mBPF[0]", "[(0,0)]"}, {"mBPF[2]", "[(0,-200)]"}, {"mTransEnvKeep", "1"}, {"mTransposing", "1"}}},
        {{"-transke", "300"}, {{"mBPF[0]", "[(0,300)]"}, {"mBPF[2]", "[(0,300)]"}, {"mTransEnvKeep", "1"}}},
        {{"-transnc", "50"},
         {{"mBPF[1]", "[(0,50)]"}, {"mTransposing", "1"}, {"mProc.mDilationGiven", "0"}, {"mTransEnvKeep", "0"}}},
        {{"-D2", "-D1.5"}, {{"mBPF[3]", "[(0,3)]"}, {"mProc.mDilationGiven", "1"}}},
        {{"-D"}, {{"mBPF[3]", "[(0,1)]"}, {"mProc.mDilationGiven", "1"}, {"mProc.mTransFlag", "0"}}},
        {{"-D" + dilation}, {{"mBPF[3]", "[(0,1),(1,2)]"}}},
        {{"-H1.5"}, {{"mProc.mH", "1.5"}, {"mHGiven", "1"}, {"mTransposing", "1"}}},
        {{"-X0.5", "-yfile.txt"}, {{"mProc.mX", "0.5"}, {"mProc.mY2File", "\"file.txt\""}}},
        {{"-x2", "-Y3", "-qq.txt"}, {{"mProc.mX2", "2"}, {"mProc.mY", "3"}, {"mProc.mQFile", "\"q.txt\""}}},
    });
}

// In the spectral-domain mode the run needs no resampler unless "-D", "-H" or "-transnc" asks.
TEST(TransformOptions, TranspositionModeAfterTheScan) {
    // "-transmo" comes after the transposition in these rows, so the flags that the transposition
    // asked for have to be withdrawn later. With mode 2, "-trans" alone ends with mTransposing 0
    // and mDilationGiven 0; adding "-D2" brings back the dilation flag but not mTransposing. A
    // mode of 5 is stored as 1, while 0 is kept as given.
    check_fields({
        {{"-trans", "100", "-transmo", "2"},
         {{"mAnalysis[0].mTransMode", "2"}, {"mTransposing", "0"}, {"mProc.mDilationGiven", "0"}}},
        {{"-trans", "100", "-transmo", "2", "-D2"}, {{"mTransposing", "0"}, {"mProc.mDilationGiven", "1"}}},
        {{"-transnc", "100", "-transmo", "2"}, {{"mTransposing", "1"}}},
        {{"-H1", "-transmo", "2"}, {{"mTransposing", "1"}}},
        {{"-trans", "100", "-transmo", "5"},
         {{"mAnalysis[0].mTransMode", "1"}, {"mTransposing", "1"}, {"mProc.mDilationGiven", "1"}}},
        {{"-trans", "100", "-transmo", "0"}, {{"mAnalysis[0].mTransMode", "0"}}},
        {{"-transke", "100", "-transmo", "2"}, {{"mTransEnvKeep", "1"}, {"mTransposing", "0"}}},
    });
}

TEST(TransformOptions, VoiceShortcuts) {
    // One unit of a shortcut is worth 12 in the slots: "-male 2" gives 24 and "-female 0.5" gives
    // -6, with the sign set by the option. A value of 0 is accepted but leaves the transposition
    // flags off, so it does not start a transposition that changes nothing.
    check_fields({
        // Slot 0 gets +12 and slot 2 -12; step 10 adds slot 2 back into slot 0.
        {{"-age", "-1"},
         {{"mBPF[0]", "[(0,0)]"}, {"mBPF[2]", "[(0,-12)]"}, {"mTransposing", "1"}, {"mProc.mTransFlag", "1"}}},
        {{"-male", "2"}, {{"mBPF[2]", "[(0,24)]"}, {"mProc.mDilationGiven", "1"}}},
        {{"-female", "0.5"}, {{"mBPF[2]", "[(0,-6)]"}}},
        {{"-female", "0"}, {{"mBPF[2]", "[(0,0)]"}, {"mTransposing", "0"}, {"mProc.mTransFlag", "0"}}},
    });
    // Printed ahead of the error once a word follows the shortcut, even an unreadable one like
    // "abc". A bare "-age" fails before that, so its row has no such text.
    const std::string checkpar = "checkpar::\n";
    // "-male" and "-female" carry their direction in the name and refuse negative numbers, whereas
    // "-age" accepts them. 1e308 is itself finite, but 12 times as much exceeds the largest
    // double, so the check has to cover the product and not just the number typed.
    check_failures({
        {{"-male", "-1"}, scan_error("leccmd:badtransenv(-male)", checkpar)},
        {{"-female", "nan"}, scan_error("leccmd:badtransenv(-female)", checkpar)},
        // Non-finite cents would fill the slots with values no later stage can use.
        {{"-age", "nan"}, scan_error("leccmd:badtransenv(-age)", checkpar)},
        {{"-age", "inf"}, scan_error("leccmd:badtransenv(-age)", checkpar)},
        {{"-age", "1e308"}, scan_error("leccmd:badtransenv(-age)", checkpar)},
        {{"-age", "abc"}, scan_error("leccmd:parametermissing(-age)", checkpar)},
        {{"-age"}, scan_error("leccmd:parametermissing(-age)")},
    });
}

TEST(TransformOptions, TranspositionFailures) {
    // A value that is not a number is taken as a break-point file name, so a mistyped "-trans"
    // argument appears as a file that cannot be opened, with status 214. "-H" takes no file, and
    // "-Hx" is therefore an unknown option.
    check_failures({
        {{"-Hx"}, unknown_option("-Hx")},
        {{"-H"}, scan_error("leccmd:parametermissing(-H) : -H\n\n")},
        {{"-trans"}, scan_error("leccmd:parametermissing(-trans)")},
        {{"-transX", "1"}, unknown_option("-transX")},
        {{"-transmo"}, scan_error("leccmd:parametermissing(-transmo)")},
        // Break-point files fail in their reader, and the run ends.
        {{"-trans", "no-such-file.txt"}, "util:bpopenerror(no-such-file.txt)\n", 214},
    });
}

TEST(TransformOptions, BreakPointFileOutOfOrderEndsTheRun) {
    krvtest::TempDir dir;
    // The second point lies earlier in time than the first, which the reader must refuse.
    const std::string file = dir.write("t.txt", "1 100\n0 200\n").string();
    krvtest::RunResult run;
    // Uses the probe directly because the status and part of the error text are wanted; no field
    // is read back from the failed run.
    krvtest::probe("mBPF[0]", {"-trans", file}, &run);
    EXPECT_EQ(run.status, 214);
    // Matches up to the opening parenthesis, which leaves the arguments of the message open.
    EXPECT_NE(run.err.find("general:badtimeorder2("), std::string::npos) << run.err;
}

// An entry in mFilters starts with its type and file. The next items come from "-avsfac",
// "-avalpha", "-avbeta", "-avrelax" and "-avdet", and the last from "-avgamma", which is 1 if not
// given. Repeated filter options of the same letter case append entries in the order typed.
TEST(TransformOptions, FiltersMixerAndAmplifier) {
    // A negative number is accepted as a filter argument although it begins with a dash, as in
    // "-Ffshift -100". The mixer file is optional: in "-Gcross o.wav" the single word is the
    // output name, and mMixFile stays null. "-ggain" stores a number in mAmpGain and treats other
    // text as a file, raising mAmpFileGiven for the file alone. An unknown tremolo shape gives a
    // warning and shape 0 instead of ending the run.
    check_fields({
        {{"-Fbande-noex", "f.txt", "-fbande", "g.txt"},
         {{"mFilters[0]", R"([["bande-noex","f.txt","","","","","",1]])"},
          {"mFilters[1]", R"([["bande","g.txt","","","","","",1]])"}}},
        {{"-Fbande", "a.txt", "-Fsub", "b.sdif"},
         {{"mFilters[0]", R"([["bande","a.txt","","","","","",1],["sub","b.sdif","","","","","",1]])"}}},
        {{"-Ffshift", "-100"}, {{"mFilters[0]", R"([["fshift","-100","","","","","",1]])"}}},
        // The subtraction settings reach every entry after the scan, whatever their order.
        {{"-avsfac", "2", "-Fsub", "n.sdif", "-avgamma", "2"},
         {{"mFilters[0]", R"([["sub","n.sdif","2","","","","",2]])"}}},
        {{"-fsub", "n.sdif", "-avalpha", "a", "-avbeta", "b", "-avrelax", "r", "-avdet", "d"},
         {{"mFilters[1]", R"([["sub","n.sdif","","a","b","r","d",1]])"}}},
        {{"-FCombineMax", "-fCombineMax", "-fCombineMul"}, {{"mFCombineMax", "1"}, {"mfCombineMax", "0"}}},
        {{"-Gcross", "m.txt", "-S", "a", "-s", "b", "o.wav"},
         {{"mProc.mMixFile", "\"m.txt\""},
          {"mMixFileGiven", "1"},
          {"mGGiven", "1"},
          {"mProc.mMixerType", "768"},
          {"mProc.mMixerName", "\"cross\""}}},
        {{"-Gadd", "x.txt", "o"}, {{"mProc.mXFile", "\"x.txt\""}, {"mMixFileGiven", "1"}, {"mProc.mMixerType", "769"}}},
        {{"-Gcross", "o.wav"}, {{"mProc.mMixFile", "null"}, {"mMixFileGiven", "0"}, {"mProc.mOutName", "\"o.wav\""}}},
        {{"-Gmul", "-Z", "o"}, {{"mProc.mMixerType", "770"}, {"mMixFileGiven", "0"}}},
        {{"-Gpmul"}, {{"mProc.mMixerType", "802"}}},
        {{"-gtremolo", "carre", "t.txt"},
         {{"mProc.mTremoloShape", "1"},
          {"mProc.mAmpFile", "\"t.txt\""},
          {"mAmpFileGiven", "1"},
          {"mAmpGiven", "1"},
          {"mProc.mAmpName", "\"tremolo\""}}},
        {{"-gtremolo", "bad", "t.txt"},
         {{"mProc.mTremoloShape", "0"}, {"mProc.mAmpFile", "\"t.txt\""}},
         "\n*** WARNING: ampli:badtremtype\n"},
        {{"-ggain", "0.5"}, {{"mProc.mAmpGain", "0.5"}, {"mAmpFileGiven", "0"}}},
        {{"-ggain", "g.txt"}, {{"mProc.mAmpFile", "\"g.txt\""}, {"mAmpFileGiven", "1"}}},
        {{"-gfilter", "f.txt"}, {{"mProc.mAmpFile", "\"f.txt\""}, {"mAmpFileGiven", "1"}}},
        {{"-genvelop", "o"}, {{"mAmpGiven", "1"}, {"mProc.mAmpName", "\"envelop\""}, {"mProc.mOutName", "\"o\""}}},
    });
    // The letter decides how a bad type is reported: after "-F" it is an unknown option, while
    // "-G" and "-g" have messages of their own. A type is valid only for its own letter, so
    // "bande" is refused as a mixer. "-Gmul" takes no file, unlike "-Gcross" and "-Gadd". A filter
    // without a file ends the run with 214, and the digit in the message names the input.
    check_failures({
        {{"-Fbande", "-x"}, fatal("leccmd:needfilterfile1"), 214},
        {{"-fbande"}, fatal("leccmd:needfilterfile2"), 214},
        {{"-Ffoo", "x"}, unknown_option("-Ffoo")},
        {{"-F", "x"}, unknown_option("-F")},
        // An amplifier type is no filter type.
        {{"-Fgain", "x"}, unknown_option("-Fgain")},
        {{"-avgamma", "3"}, scan_error("leccmd:parameterranged(1,2,-avgamma,3)")},
        {{"-avsfac"}, scan_error("leccmd:parametermissing(-avsfac)")},
        {{"-Gmul", "f", "o"}, scan_error("leccmd:mixaddfromfile(f)")},
        {{"-Gfoo"}, scan_error("leccmd:unknow_mixer(foo)")},
        {{"-Gbande"}, scan_error("leccmd:unknow_mixer(bande)")},
        // An unknown amplifier is refused before the words after it are read.
        {{"-gfoo", "x", "o"}, scan_error("krv:badamptype")},
        {{"-gfoo"}, scan_error("krv:badamptype")},
        // "envelop" takes no argument: the word after it is an argument of its own.
        {{"-genvelop", "pow.txt", "o"}, scan_error("leccmd:outputfilepos(pow.txt)")},
        {{"-ggain"}, scan_error("leccmd:parametermissing(-ggain)")},
        {{"-gtremolo", "carre"}, scan_error("leccmd:parametermissing(-gtremolo)")},
    });
}

TEST(TransformOptions, CrossSynthesisSettings) {
    // "-cross_ps" and "-ps_cross" are two spellings that write the same field. "-ps_fac" affects
    // the first analysis, and the second keeps 0.5. "-filterFreqLimFac" also prints its new value
    // with six decimals, which the third element of its row expects.
    check_fields({
        {{"-cross_ps", "0.25"}, {{"mProc.mCrossPs", "0.25"}}},
        {{"-ps_cross", "0.5"}, {{"mProc.mCrossPs", "0.5"}}},
        {{"-cross_exp", "1,2"}, {{"mProc.mCrossExp", "\"1,2\""}}},
        {{"-ps_fac", "0.25"}, {{"mAnalysis[0].mPsFac", "0.25"}, {"mAnalysis[1].mPsFac", "0.5"}}},
        {{"-filterFreqLimFac", "-1.5"},
         {{"mMaxFreqDevFac_In_filterFreqLim", "-1.5"}},
         ",flag.mMaxFreqDevFac_In_filterFreqLim -1.500000\n"},
    });
    // A negative number after one of these options is read as its value and not as another option,
    // so "-ps_cross -1" fails its range of 0 to 0.5 and is not reported as missing.
    check_failures({
        // The messages name the option as typed.
        {{"-cross_ps", "0.7"}, scan_error("leccmd:parameterrangef(0,0.5,-cross_ps,0.7)")},
        {{"-ps_cross", "-1"}, scan_error("leccmd:parameterrangef(0,0.5,-ps_cross,-1)")},
        {{"-cross_ps"}, scan_error("leccmd:parametermissing(-ps_cross)")},
        {{"-ps_fac", "1"}, scan_error("leccmd:parameterrangef(0,0.9,-ps_fac,1)")},
        {{"-filterFreqLimFac", "-3"}, scan_error("leccmd:parameterrangef(-1,1e+10,-filterFreqLimFac,-3)")},
        // A NaN fails every range check.
        {{"-cross_ps", "nan"}, scan_error("leccmd:parameterrangef(0,0.5,-cross_ps,nan)")},
        {{"-filterFreqLimFac", "nan"}, scan_error("leccmd:parameterrangef(-1,1e+10,-filterFreqLimFac,nan)")},
    });
}

TEST(TransformOptions, QuietSilencesTheFrequencyLimitLine) {
    krvtest::RunResult run;
    // "-quiet" stands before the option whose line it suppresses, so it is already in force when
    // that option is read.
    auto fields = krvtest::probe("mMaxFreqDevFac_In_filterFreqLim", {"-quiet", "-filterFreqLimFac", "2"}, &run);
    // Checked along with the empty output, because silence would also result if the option had not
    // been read at all.
    EXPECT_EQ(fields["mMaxFreqDevFac_In_filterFreqLim"], "2");
    EXPECT_EQ(run.err, "");
}

}  // namespace

// What the analysis method options write into the settings: methods with their arguments,
// data-output presets, and the spectral representation completed after the scan.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/leccmd_scan.h"
#include "option_cases.h"
#include "runtime/settings/globals.h"

namespace {

using krvtest::check_failures;
using krvtest::check_fields;
using krvtest::scan_error;
using krvtest::fatal;
using krvtest::unknown_option;

// Each case pairs an argument list with the field values expected after the scan. The form of a
// method's argument decides which fields it fills. "+500Hz,1.5" splits: the plus sets mEnvPlus,
// the Hz suffix sends 500 to mEnvOrderHz, the part after the comma becomes mEnvFactor, and
// mEnvSpec stays empty with mEnvMethod at 267. A plain "40" goes to mEnvSpec as text with method
// 260. A word that does not fit, such as "out.aif", is left to become the output name. Bare "-A"
// selects "fft" but leaves mAGiven at 0, unlike "-Afft".
TEST(AnalysisOptions, MethodsOfInput1) {
    check_fields({
        {{"-Afft", "40"},
         {{"mAnalysis[0].mEnvSpec", "\"40\""},
          {"mAnalysis[0].mEnvMethod", "260"},
          {"mAGiven", "1"},
          {"mAnalysis[0].mAnalysisGiven", "1"},
          {"mAnalysis[0].mAnalysisName", "\"fft\""}}},
        {{"-Afft", "12,3"}, {{"mAnalysis[0].mEnvSpec", "\"12,3\""}, {"mAnalysis[0].mEnvMethod", "260"}}},
        {{"-Afft", "20L"}, {{"mAnalysis[0].mEnvSpec", "\"20L\""}, {"mAnalysis[0].mEnvTE", "0"}}},
        {{"-Afft", "+500Hz,1.5"},
         {{"mAnalysis[0].mEnvMethod", "267"},
          {"mAnalysis[0].mEnvTE", "1"},
          {"mAnalysis[0].mEnvPlus", "1"},
          {"mAnalysis[0].mEnvOrderHz", "500"},
          {"mAnalysis[0].mEnvFactor", "1.5"},
          {"mAnalysis[0].mEnvSpec", "\"\""}}},
        {{"-Afft", "300Hzx"}, {{"mAnalysis[0].mEnvOrderHz", "300"}, {"mAnalysis[0].mEnvPlus", "0"}}},
        {{"-Afft", "+40x"},
         {{"mAnalysis[0].mEnvMethod", "267"}, {"mAnalysis[0].mEnvOrder", "40"}, {"mAnalysis[0].mEnvOrderHz", "-1"}}},
        {{"-Afft", "out.aif"}, {{"mProc.mOutName", "\"out.aif\""}, {"mAnalysis[0].mEnvSpec", "\"\""}}},
        {{"-Alpc", "24"}, {{"mAnalysis[0].mEnvSpec", "\"24\""}}},
        {{"-Aced", "500Hz"}, {{"mAnalysis[0].mEnvOrderHz", "500"}, {"mAnalysis[0].mEnvOrder", "30"}}},
        {{"-Aced", "40"}, {{"mAnalysis[0].mEnvOrder", "40"}}},
        {{"-Aced"}, {{"mAnalysis[0].mAnalysisName", "\"ced\""}, {"mAnalysis[0].mAnalysisGiven", "1"}}},
        {{"-Atenv", "+60,3"},
         {{"mAnalysis[0].mEnvTE", "1"},
          {"mAnalysis[0].mEnvPlus", "1"},
          {"mAnalysis[0].mEnvOrder", "60"},
          {"mAnalysis[0].mEnvFactor", "3"}}},
        {{"-Atenv_inv", "200Hz"}, {{"mAnalysis[0].mEnvOrderHz", "200"}, {"mAnalysis[0].mEnvPlus", "0"}}},
        {{"-Af0", "p.txt", "o"}, {{"mAnalysis[0].mF0Params", "\"p.txt\""}, {"mProc.mOutName", "\"o\""}}},
        {{"-Af0p"}, {{"mAnalysis[0].mF0Params", "\"\""}}},
        {{"-Afreeze", "40"}, {{"mAnalysis[0].mFreezeParam", "40"}}},
        {{"-Anewfreeze", "a,b"}, {{"mAnalysis[0].mNewFreezeParams", "\"a,b\""}}},
        {{"-Araw"}, {{"mRawAnalysis[0]", "2"}}},
        {{"-Araw", "7"}, {{"mRawAnalysis[0]", "7"}, {"mRawAnalysis[1]", "0"}}},
        {{"-Areasfft"}, {{"mAnalysis[0].mAnalysisName", "\"reasfft\""}, {"mDataOut.mDataOut", "0"}}},
        {{"-A"},
         {{"mAnalysis[0].mAnalysisGiven", "1"}, {"mAnalysis[0].mAnalysisName", "\"fft\""}, {"mAGiven", "0"}}},
        {{"-A-"}, {{"mANone", "1"}, {"mAnalysis[0].mAnalysisGiven", "0"}, {"mAGiven", "0"}}},
        {{"-ns"}, {{"mAnalysis[0].mNs", "1"}, {"mAnalysis[1].mNs", "1"}}},
        {{"-truelpc"}, {{"mAnalysis[0].mTrueLpc", "1"}, {"mAnalysis[1].mTrueLpc", "1"}}},
    });
}

// Peak thresholds are given in dB below the reference and stored as amplitude factors: 30 becomes
// 10^(-30/20) = 0.0316, 6 becomes 0.501 and 0 becomes 1. Formant counts keep their fraction in
// mFormantCount but need a whole mNumPeaks. A lone "n4.5" gives 4 and "n5.5" gives 6, so halves go
// to the even number, while a count followed by an envelope order drops its fraction: "n4.7" with
// "12" gives 4, "n3.5" with "25" gives 3. Negative counts end at 0.
TEST(AnalysisOptions, PeakAndFormantArguments) {
    check_fields({
        {{"-Amask", "freq", "30", "n20"},
         {{"mAnalysis[0].mMaskType", "2"},
          {"mAnalysis[0].mPeakAmpFac", "~0.031622776601683791"},
          {"mDataOut.mNumPeaks", "20"}}},
        {{"-Amask", "n5"}, {{"mAnalysis[0].mMaskType", "6"}, {"mDataOut.mNumPeaks", "5"}}},
        {{"-Amask", "weight"}, {{"mAnalysis[0].mMaskType", "4"}}},
        {{"-Apic", "6", "n-3", "w4"},
         {{"mAnalysis[0].mPeakAmpFac", "~0.50118723362727224"},
          {"mDataOut.mNumPeaks", "0"},
          {"mAnalysis[0].mPicWidth", "4"}}},
        {{"-Apic", "0"}, {{"mAnalysis[0].mPeakAmpFac", "1"}}},
        {{"-Apic", "w3"}, {{"mAnalysis[0].mPicWidth", "3"}, {"mDataOut.mNumPeaks", "0"}}},
        {{"-Aformant_lpc", "n4.5"},
         {{"mAnalysis[0].mFormantCount", "4.5"}, {"mDataOut.mNumPeaks", "4"}, {"mAnalysis[0].mPeakAmpFac", "1"}}},
        {{"-Aformant_lpc", "n5.5"}, {{"mDataOut.mNumPeaks", "6"}}},
        {{"-Aformant_lpc", "n-2"}, {{"mDataOut.mNumPeaks", "0"}, {"mAnalysis[0].mFormantCount", "0"}}},
        // A count beyond the range of the peak count is held at its top.
        {{"-Aformant_lpc", "n1e40"}, {{"mDataOut.mNumPeaks", "2147483647"}}},
        {{"-Aformant_lpc", "n4.7", "12"}, {{"mDataOut.mNumPeaks", "4"}, {"mAnalysis[0].mEnvSpec", "\"12\""}}},
        {{"-Aformant_ced", "n3", ".5"}, {{"mDataOut.mNumPeaks", "3"}, {"mAnalysis[0].mEnvOrder", "0"}}},
        {{"-Aformant_ced", "n3.5", "25"}, {{"mDataOut.mNumPeaks", "3"}, {"mAnalysis[0].mEnvOrder", "25"}}},
        {{"-Aformant_tenv", "+20"},
         {{"mDataOut.mNumPeaks", "5"},
          {"mAnalysis[0].mEnvTE", "1"},
          {"mAnalysis[0].mEnvPlus", "1"},
          {"mAnalysis[0].mEnvOrder", "20"},
          {"mDataOut.mDataFormat", "1"}}},
        {{"-Aformant_tenv"}, {{"mAnalysis[0].mEnvTE", "0"}, {"mDataOut.mDataFormat", "8"}}},
    });
}

// The lower-case options write to mAnalysis[1] and set maGiven, so several cases also check that
// input 1 keeps its own values. They differ from their capital twins in that no data output is
// switched on: "-alpc 12" leaves mDataOut and mSdifOut at 0, where "-Alpc" sets both. Bare "-a"
// marks the analysis as given but leaves maGiven at 0, as "-A" does with mAGiven.
TEST(AnalysisOptions, MethodsOfInput2) {
    check_fields({
        {{"-areasfft"},
         {{"mAnalysis[1].mAnalysisName", "\"reasfft\""},
          {"mAnalysis[0].mAnalysisName", "\"fft\""},
          {"maGiven", "1"},
          {"mDataOut.mDataOut", "0"}}},
        {{"-alpc", "12"},
         {{"mAnalysis[1].mEnvSpec", "\"12\""},
          {"maGiven", "1"},
          {"mAGiven", "0"},
          {"mAnalysis[1].mAnalysisGiven", "1"},
          {"mDataOut.mDataOut", "0"},
          {"mDataOut.mSdifOut", "0"}}},
        {{"-atenv"}, {{"mAnalysis[1].mEnvTE", "1"}, {"mAnalysis[0].mEnvTE", "0"}, {"mDataOut.mDataOut", "0"}}},
        {{"-aced", "30"}, {{"mAnalysis[1].mEnvOrder", "30"}}},
        {{"-aced", "800Hz"}, {{"mAnalysis[1].mEnvOrderHz", "800"}}},
        {{"-afreeze", "12"}, {{"mAnalysis[1].mFreezeParam", "12"}}},
        {{"-anewfreeze", "x"}, {{"mAnalysis[1].mNewFreezeParams", "\"x\""}}},
        {{"-a"}, {{"mAnalysis[1].mAnalysisGiven", "1"}, {"maGiven", "0"}}},
    });
}

// Some methods of input 1 yield data and not sound, and naming one switches on data output with a
// format of its own. The result depends on the order of the options: "-OK3 -Alpc" ends with SDIF
// off and format 8, "-Alpc -OK3" with SDIF on and format 3. "-Osw" ahead of "-Alpc" does not hold
// the preset back.
TEST(AnalysisOptions, DataOutputPresets) {
    // The format is the one field that differs among these envelope methods: 3 for the two LPC
    // forms, 1 for "ced" and "tenv". The ASCII and gabarit flags are listed so that a preset which
    // turned on a second kind of output would fail.
    auto lpc = [](const char* format) {
        return std::vector<std::pair<std::string, std::string>>{{"mDataOut.mDataOut", "1"},
                                                                {"mDataOut.mSdifOut", "1"},
                                                                {"mDataOut.mAsciiOut", "0"},
                                                                {"mDataOut.mGabaritOut", "0"},
                                                                {"mDataOut.mDataFormat", format}};
    };
    // Precision 'f' is part of this preset, yet it yields to an earlier choice: "-OS1d" before
    // "-Af0" keeps 'd', which is why that case spells out its own fields.
    const std::vector<std::pair<std::string, std::string>> f0{{"mDataOut.mDataOut", "1"},
                                                              {"mDataOut.mSdifOut", "1"},
                                                              {"mDataOut.mPrecision", "'f'"},
                                                              {"mDataOut.mDataFormat", "8"}};
    // For methods that must leave the program producing sound: a preset leaking into one of them
    // would show here as a 1.
    const std::vector<std::pair<std::string, std::string>> none{{"mDataOut.mDataOut", "0"}, {"mDataOut.mSdifOut", "0"}};
    check_fields({
        {{"-Alpc"}, lpc("3")},
        {{"-Alpc_inv"}, lpc("3")},
        {{"-Aced"}, lpc("1")},
        {{"-Atenv"}, lpc("1")},
        {{"-Af0"}, f0},
        {{"-Amask"}, f0},
        {{"-Apic"}, f0},
        {{"-OS1d", "-Af0"}, {{"mDataOut.mPrecision", "'d'"}, {"mDataOut.mDataOut", "1"}}},
        {{"-Afft"}, none},
        {{"-Afreeze", "30"}, none},
        {{"-Araw"}, none},
        // An earlier "-O" keeps its format; a later one overrides the preset.
        {{"-OK3", "-Alpc"}, {{"mDataOut.mDataOut", "1"}, {"mDataOut.mSdifOut", "0"}, {"mDataOut.mDataFormat", "8"}}},
        {{"-Alpc", "-OK3"}, {{"mDataOut.mSdifOut", "1"}, {"mDataOut.mDataFormat", "3"}}},
        {{"-Alpc", "-OS1"}, {{"mDataOut.mDataFormat", "1"}}},
        {{"-Osw", "-Alpc"}, lpc("3")},
        {{"-avseg", "s.txt"},
         {{"mDataOut.mAvSeg", "\"s.txt\""},
          {"mDataOut.mDataOut", "1"},
          {"mDataOut.mSdifOut", "1"},
          {"mDataOut.mOMode", "1"}}},
        {{"-OM2", "-avseg", "s.txt"}, {{"mDataOut.mOMode", "2"}}},
        {{"-Oa", "-avseg", "s.txt"}, {{"mDataOut.mSdifOut", "0"}, {"mDataOut.mAsciiOut", "1"}}},
    });
}

// The representation is settled after the whole scan, from what the other options need of the
// spectrum. An input that nothing makes demands on stays at 256. Where phases matter, the phase
// switch chooses between 2048 and 1024: "-Afreeze 30" gives 2048, and "-Pn" lowers it to 1024. The
// starting point varies, since "-OS4" gives 1024 until "-P1" raises it. A freeze also replaces the
// 512 that "-OF" alone would give.
TEST(AnalysisOptions, SpectralRepresentation) {
    auto reps = [](const char* first, const char* second) {
        return std::vector<std::pair<std::string, std::string>>{{"mAnalysis[0].mSpectrumRep", first},
                                                                {"mAnalysis[1].mSpectrumRep", second}};
    };
    // With "-s b" the two inputs influence each other. Alone it gives 1024 and 2048; "-P1" raises
    // input 1 to 2048 and also carries over to mP of input 2, unless "-p0" sets that back to 0.
    // "-pn" brings input 2 down to 1024 and leaves input 1 as it was. A dilation raises input 1 as
    // well, so "-D2 -s b" gives 2048 for both.
    check_fields({
        {{"o"}, reps("256", "256")},
        {{"-OF"}, reps("512", "256")},
        {{"-Afreeze", "30"}, reps("2048", "256")},
        {{"-Afreeze", "30", "-Pn"}, reps("1024", "256")},
        {{"-OF", "-Afreeze", "30"}, reps("2048", "256")},
        {{"-OS4"}, reps("1024", "256")},
        {{"-OS4", "-P1"}, reps("2048", "256")},
        {{"-OS7"}, reps("2048", "256")},
        {{"-OS7", "-Pn"}, reps("1024", "256")},
        {{"--data_frame"}, reps("1024", "256")},
        {{"-Ipos", "f.txt", "128", "-Z"}, reps("2048", "256")},
        {{"-s", "b"}, {{"mAnalysis[0].mSpectrumRep", "1024"}, {"mAnalysis[1].mSpectrumRep", "2048"}, {"mAnalysis[1].mP", "0"}}},
        {{"-s", "b", "-P1"},
         {{"mAnalysis[0].mSpectrumRep", "2048"}, {"mAnalysis[1].mSpectrumRep", "2048"}, {"mAnalysis[1].mP", "1"}}},
        {{"-s", "b", "-P"}, {{"mAnalysis[0].mSpectrumRep", "2048"}, {"mAnalysis[0].mP", "0"}}},
        {{"-s", "b", "-P1", "-p0"}, {{"mAnalysis[1].mP", "0"}}},
        {{"-s", "b", "-pn"}, reps("1024", "1024")},
        {{"-s", "b", "-P1", "-pn"}, reps("2048", "2048")},
        {{"-afreeze", "30"}, reps("256", "2048")},
        {{"-afreeze", "30", "-pn"}, reps("256", "1024")},
        {{"-D2", "-Pn"}, reps("1024", "256")},
        {{"-D2", "-P1"}, reps("2048", "256")},
        {{"-D2", "-s", "b"}, reps("2048", "2048")},
    });
}

// Settings that later option groups write, set directly: what makes input 1 need phases.
TEST(AnalysisOptions, PhaseAttentionFromOtherSettings) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*set)(Globals& g);
        // Takes the place of the command-line switch: -1 for "-Pn", 1 for "-P1", 0 when no "-P"
        // was given.
        int phaseSwitch;
        int expected;
    };
    // The last two rows are the counterexamples. A second input with mixer type 770 stays at 256,
    // and so does a run with "-P1" but no setting that needs phases: the switch refines a need and
    // does not create one.
    const Case cases[] = {
        {"dilation, -Pn", [](Globals& g) { g.mProc.mDilationGiven = true; }, -1, 1024},
        {"dilation, -P1", [](Globals& g) { g.mProc.mDilationGiven = true; }, 1, 2048},
        {"dilation, no -P", [](Globals& g) { g.mProc.mDilationGiven = true; }, 0, 2048},
        {"dilation and a cross mix", [](Globals& g) { g.mProc.mDilationGiven = true; g.mHasInput2 = 1; }, 0, 2048},
        {"forced randomisation", [](Globals& g) { g.mProc.mRndForce = true; }, 0, 2048},
        {"voicing remix", [](Globals& g) { g.mAnalysis[0].mVuRemix = "x"; }, -1, 1024},
        {"another mixer", [](Globals& g) { g.mHasInput2 = 1; g.mProc.mMixerType = 770; }, 0, 256},
        {"nothing", [](Globals&) {}, 1, 256},
    };
    const char* argv[] = {"korvane"};
    for (const Case& c : cases) {
        // A fresh Globals for each case keeps a flag set by one row from satisfying the next.
        auto g = std::make_unique<Globals>();
        c.set(*g);
        // The argument list holds the program name alone, so the settings come from the row's
        // setter and not from options. The scan works on *g, which is declared first and therefore
        // outlives it.
        leccmd::Scan scan(1, argv, *g, false);
        scan.phaseSwitch[0] = c.phaseSwitch;
        // Must follow both the setter and the switch, because it derives mSpectrumRep from them;
        // the result is read back from g.
        leccmd::complete_spectrum_representation(scan);
        EXPECT_EQ(g->mAnalysis[0].mSpectrumRep, c.expected) << c.what;
    }
}

// Methods that need an argument fail both when nothing follows and when the next word is another
// option, as in "-Afreeze -Z". Input 2 is stricter than input 1: bare "-aced" is refused where
// "-Aced" is accepted, a non-numeric word after it does not help, and "-amask" is no valid method
// there. The phase switches reject letters other than "n" and negative numbers.
TEST(AnalysisOptions, Failures) {
    // The track in the message counts from 1 while mAnalysis counts from 0, so a bad "-a" method
    // reports track 2. The name is what follows "-A" or "-a", hence "-" for "-a-".
    auto invalid = [](const char* name, int track) {
        return scan_error("Invalid analysis method <" + std::string(name) + "> selected for analysis in track " +
                      std::to_string(track) + "\n");
    };
    check_failures({
        {{"-Afoo"}, invalid("foo", 1)},
        {{"-Afreeze", "-Z"}, invalid("freeze", 1)},
        {{"-Anewfreeze"}, invalid("newfreeze", 1)},
        {{"-aced"}, invalid("ced", 2)},
        {{"-aced", "x", "o"}, invalid("ced", 2)},
        {{"-amask"}, invalid("mask", 2)},
        {{"-anewfreeze"}, invalid("newfreeze", 2)},
        {{"-afreeze", "-Z"}, invalid("freeze", 2)},
        {{"-a-"}, invalid("-", 2)},
        {{"-Amask", "foo"}, fatal("leccmd:badmasktype"), 214},
        {{"-Px"}, scan_error("leccmd:notnumber(-Px)")},
        {{"-p-1"}, scan_error("leccmd:notnumber(-p-1)")},
        {{"-nsx"}, unknown_option("-nsx")},
    });
}

}  // namespace

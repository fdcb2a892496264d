// What the input and framing options write into the settings, and how they fail.
#include <gtest/gtest.h>

#include <string>

#include "option_cases.h"
#include "test_support.h"

namespace {

using krvtest::check_failures;
using krvtest::check_fields;
using krvtest::scan_error;
using krvtest::fatal;
using krvtest::unknown_option;

// An upper-case letter writes to mInput[0] and its lower-case form to mInput[1]. Several rows also
// read the index that was not addressed, so a value landing in the wrong input fails the test:
// "-e2.0" must set mInput[1].mEnd and leave mInput[0].mEnd unset. A file name may be attached to
// the letter or be the next word, and "-s" also raises mHasInput2.
TEST(InputOptions, FilesRangesAndChannels) {
    // Range ends hold a pair of time and sample count, with the unused half unset. A decimal point
    // or an "s" suffix selects the time, so "-B0.5" gives (0.5,unset), while "-B22050" gives
    // (unset,22050). Channels are counted from one when typed and from zero when stored, so "-C12"
    // stores 11. "-C2" also sets the output channel in mDataOut, whereas "-Ck2" leaves that one
    // alone and sets mOutput[0].mOutputChannel. A zero after "-t" has the same effect as no
    // number: both give 0.1, printed with 17 significant digits as 0.10000000000000001.
    check_fields({
        {{"-Sa.wav", "o"}, {{"mInput[0].mFileName", "\"a.wav\""}, {"mHasInput2", "0"}}},
        {{"-S", "a.wav", "o"}, {{"mInput[0].mFileName", "\"a.wav\""}, {"mProc.mOutName", "\"o\""}}},
        {{"-s", "b.wav", "o"}, {{"mInput[1].mFileName", "\"b.wav\""}, {"mHasInput2", "1"}}},
        {{"-B0.5"}, {{"mInput[0].mBegin", "(0.5,unset)"}}},
        {{"-B22050"}, {{"mInput[0].mBegin", "(unset,22050)"}}},
        {{"-B1.5s"}, {{"mInput[0].mBegin", "(1.5,unset)"}, {"mInput[0].mEnd", "(unset,unset)"}}},
        {{"-e2.0"}, {{"mInput[1].mEnd", "(2,unset)"}, {"mInput[0].mEnd", "(unset,unset)"}}},
        // A sample count with an exponent is read in full.
        {{"-B1e5", "-E1e5"}, {{"mInput[0].mBegin", "(unset,100000)"}, {"mInput[0].mEnd", "(unset,100000)"}}},
        {{"-b10"}, {{"mInput[1].mBegin", "(unset,10)"}}},
        {{"-C2"},
         {{"mInput[0].mChannel", "1"},
          {"mInput[0].mChannelGiven", "1"},
          {"mInput[0].mChannelK", "0"},
          {"mDataOut.mOutChannelGiven", "1"},
          {"mDataOut.mOutChannel", "1"},
          {"mOutput[0].mOutputChannel", "-1"}}},
        {{"-Ck2"},
         {{"mInput[0].mChannelK", "1"},
          {"mInput[0].mChannel", "1"},
          {"mInput[0].mChannelGiven", "1"},
          {"mOutput[0].mOutputChannel", "1"},
          {"mDataOut.mOutChannelGiven", "0"}}},
        {{"-C12"}, {{"mInput[0].mChannel", "11"}}},
        {{"-c3"}, {{"mInput[1].mChannel", "2"}, {"mInput[1].mChannelGiven", "1"}, {"mInput[0].mChannelGiven", "0"}}},
        {{"-R2"}, {{"mRGiven", "1"}, {"mInput[0].mRateFactor", "2"}, {"mrGiven", "0"}}},
        {{"-r1.5"}, {{"mrGiven", "1"}, {"mInput[1].mRateFactor", "1.5"}, {"mInput[0].mRateFactor", "-1"}}},
        {{"-U"}, {{"mInput[0].mCentred", "0"}, {"mInput[1].mCentred", "1"}}},
        {{"-u"}, {{"mInput[1].mCentred", "0"}}},
        {{"-t"}, {{"mInput[0].mT", "0.10000000000000001"}}},
        {{"-t0"}, {{"mInput[0].mT", "0.10000000000000001"}}},
        {{"-t0.2"}, {{"mInput[0].mT", "0.20000000000000001"}}},
        {{"-Jx"}, {}, "-J flag has been discontinued, will use analysis window instead\n"},
    });
}

// In a "-filepat" value, "::" parts the two inputs, "=" parts the pattern from its items and ","
// parts the items. So "a=1,2::b=3" gives pattern "a" with items 1 and 2, then pattern "b" with
// item 3. An empty item between two commas is kept, but a trailing comma adds none: "x=1,,2," has
// three items. A "::" with nothing after it leaves the second pattern empty.
TEST(InputOptions, DataInputsPatternsAndLists) {
    // The memory options share one field, mMemMode, and "-memana" additionally marks the first
    // input as data. "-isdata" picks its input by the case of the next word, "S" or "s".
    // "-mixlist" splits at a comma instead of "::", so "a.wav,b.wav" gives one list to each input.
    // "-parover" has no per-input form and writes its number to both.
    check_fields({
        {{"-isdata", "S"}, {{"mIsDataIn1", "1"}, {"mIsDataIn2", "0"}}},
        {{"-isdata", "s"}, {{"mIsDataIn2", "1"}, {"mIsDataIn1", "0"}}},
        {{"-memfft"}, {{"mMemMode", "2"}}},
        {{"-memfullfft"}, {{"mMemMode", "1"}}},
        {{"-memana"}, {{"mMemMode", "3"}, {"mIsDataIn1", "1"}}},
        {{"-filepat", "a=1,2::b=3"},
         {{"mInput[0].mFilePat", "\"a\""},
          {"mInput[0].mFilePatItems", "[\"1\",\"2\"]"},
          {"mInput[1].mFilePat", "\"b\""},
          {"mInput[1].mFilePatItems", "[\"3\"]"}}},
        {{"-filepat", "x=1,,2,"},
         {{"mInput[0].mFilePat", "\"x\""},
          {"mInput[0].mFilePatItems", "[\"1\",\"\",\"2\"]"},
          {"mInput[1].mFilePat", "\"\""},
          {"mInput[1].mFilePatItems", "[]"}}},
        {{"-filepat", "plain::"}, {{"mInput[0].mFilePat", "\"plain\""}, {"mInput[1].mFilePat", "\"\""}}},
        {{"-mixlist", "a.wav,b.wav"}, {{"mInput[0].mMixList", "\"a.wav\""}, {"mInput[1].mMixList", "\"b.wav\""}}},
        {{"-mixlist", "a.wav"}, {{"mInput[0].mMixList", "\"a.wav\""}, {"mInput[1].mMixList", "\"\""}}},
        {{"-F0", "f.txt"}, {{"mInput[0].mF0File", "\"f.txt\""}, {"mInput[1].mF0File", "\"\""}}},
        {{"-f0", "g.txt"}, {{"mInput[1].mF0File", "\"g.txt\""}}},
        {{"-parover", "64"}, {{"mInput[0].mParover", "64"}, {"mInput[1].mParover", "64"}}},
    });
}

// A step is kept either in samples or in seconds, and the rows expect zero in the other field:
// "-I10ms" gives 0.01 seconds and 0 samples. An explicit step clears mStepAuto. The step after
// "-Inum" may be left out. In "-Inum -Z" the second word is not taken as a step, so mStepSamples
// reads 32, mStepAuto stays 1 and "-Z" still takes effect as an option of its own.
TEST(InputOptions, Steps) {
    // "-Ipos" takes a file and then an optional step. It turns on mRunOn and replaces the range
    // with a begin of (0,0) and an unset end, even if "-B1.5 -E3" came first. A later "-Inum"
    // turns mRunOn off again, so the last step kind wins. "-Z" or "--data_frame" after it sets
    // mPosDataFrame. The "mem" kind uses "-" as the file name, and "-imem" thereby counts as
    // giving a second input, which "-Imem" does not.
    check_fields({
        {{"-I512"},
         {{"mInput[0].mStepSamples", "512"}, {"mInput[0].mStepSeconds", "0"}, {"mInput[0].mStepAuto", "0"}}},
        {{"-I10ms"},
         {{"mInput[0].mStepSamples", "0"}, {"mInput[0].mStepSeconds", "0.01"}, {"mInput[0].mStepAuto", "0"}}},
        {{"-i.5s"}, {{"mInput[1].mStepSeconds", "0.5"}, {"mInput[1].mStepAuto", "0"}, {"mInput[0].mStepAuto", "1"}}},
        {{"-Inum", "256"},
         {{"mInput[0].mStepKind", "\"num\""}, {"mInput[0].mStepSamples", "256"}, {"mInput[0].mStepAuto", "0"}}},
        {{"-Inum", "1e3"}, {{"mInput[0].mStepSamples", "1000"}}},
        {{"-Inum", "-Z"}, {{"mInput[0].mStepSamples", "32"}, {"mInput[0].mStepAuto", "1"}, {"mZ", "1"}}},
        {{"-Imem"}, {{"mInput[0].mStepKind", "\"mem\""}, {"mInput[0].mFileName", "\"-\""}, {"mHasInput2", "0"}}},
        {{"-imem"}, {{"mInput[1].mStepKind", "\"mem\""}, {"mInput[1].mFileName", "\"-\""}, {"mHasInput2", "1"}}},
        {{"-imem", "64"}, {{"mInput[1].mStepSamples", "64"}, {"mInput[1].mStepAuto", "0"}}},
        {{"-Ipos", "f.txt", "128"},
         {{"mInput[0].mStepKind", "\"pos\""},
          {"mInput[0].mStepFile", "\"f.txt\""},
          {"mInput[0].mStepSamples", "128"},
          {"mInput[0].mStepAuto", "0"},
          {"mInput[0].mRunOn", "1"},
          {"mInput[0].mBegin", "(0,0)"},
          {"mInput[0].mEnd", "(unset,unset)"},
          {"mInput[1].mRunOn", "0"},
          {"mInput[0].mPosDataFrame", "0"}}},
        {{"-Ipos", "f.txt"},
         {{"mInput[0].mStepSamples", "0"}, {"mInput[0].mStepSeconds", "0"}, {"mInput[0].mStepAuto", "1"}}},
        {{"-ipos", "f.txt", "12.5"},
         {{"mInput[1].mStepSamples", "12.5"}, {"mInput[1].mStepAuto", "0"}, {"mInput[1].mRunOn", "1"}}},
        // "-i" clears its automatic step even without a step.
        {{"-ipos", "f.txt", "-Z"}, {{"mInput[1].mStepSamples", "0"}, {"mInput[1].mStepAuto", "0"}}},
        {{"-B1.5", "-E3", "-Ipos", "f.txt", "128"},
         {{"mInput[0].mBegin", "(0,0)"}, {"mInput[0].mEnd", "(unset,unset)"}}},
        {{"-Ipos", "f.txt", "128", "-Z"}, {{"mInput[0].mPosDataFrame", "1"}}},
        {{"-Ipos", "f.txt", "128", "--data_frame"}, {{"mInput[0].mPosDataFrame", "1"}}},
        {{"-Ipos", "f.txt", "-Inum"}, {{"mInput[0].mRunOn", "0"}}},
    });
}

// A window size can be a sample count, a duration or a break-point file. "-M" fills slot 4 of mBPF
// and "-m" fills slot 5. A duration such as 50ms becomes a single point at time 0 in the slot, and
// a file supplies its own points. With no window option the size is 1024 and both slots hold
// (0,0).
TEST(InputOptions, WindowSizes) {
    krvtest::TempDir dir;
    // Two points, 0.02 at time 0 and 0.08 at time 1. The values differ so that the maximum can be
    // told from the first point: the "-M" row expects mWindowSecondsMax to be 0.08 for both
    // inputs.
    const std::string table = dir.write("win.txt", "0 0.02\n1 0.08\n").string();
    // The maxima are taken over both inputs and stored in each, so "-M2048 -m512 -s b" gives 2048
    // twice although the second window is 512. The second window does not follow the first by
    // itself: "-M2048 -s b" leaves it 0, and adding "-a" makes it 2048. Text that begins with a
    // number is read as a size even if it looks like a file name, so "-M2win.txt" gives 2. The
    // word after "-Mauto" is optional, and a following option is not taken for it.
    check_fields({
        {{"o"},
         {{"mInput[0].mWindowSize", "1024"},
          {"mInput[0].mWindowSizeMax", "1024"},
          {"mInput[1].mWindowSizeMax", "1024"},
          {"mInput[0].mWindowSecondsMax", "0"},
          {"mInput[1].mWindowSecondsMax", "0"},
          {"mBPF[4]", "[(0,0)]"},
          {"mBPF[5]", "[(0,0)]"}}},
        {{"-M2048"}, {{"mInput[0].mWindowSize", "2048"}, {"mInput[0].mWindowSeconds", "0"}}},
        {{"-M50ms"},
         {{"mInput[0].mWindowSize", "0"},
          {"mInput[0].mWindowSeconds", "0.050000000000000003"},
          {"mBPF[4]", "[(0,0.050000000000000003)]"},
          {"mInput[0].mWindowSecondsMax", "0.050000000000000003"},
          {"mInput[1].mWindowSecondsMax", "0.050000000000000003"}}},
        {{"-M0.05s"},
         {{"mInput[0].mWindowSize", "0"},
          {"mInput[0].mWindowSeconds", "0.050000000000000003"},
          {"mBPF[4]", "[(0,0.050000000000000003)]"}}},
        {{"-M" + table},
         {{"mBPF[4]", "[(0,0.02),(1,0.080000000000000002)]"},
          {"mInput[0].mWindowSize", "0"},
          {"mInput[0].mWindowSecondsMax", "0.080000000000000002"},
          {"mInput[1].mWindowSecondsMax", "0.080000000000000002"},
          {"mInput[0].mWindowSizeMax", "0"}}},
        {{"-m" + table, "-M512"},
         {{"mBPF[5]", "[(0,0.02),(1,0.080000000000000002)]"},
          {"mInput[0].mWindowSize", "512"},
          {"mInput[0].mWindowSizeMax", "512"}}},
        {{"-Mauto", "-Z"},
         {{"mInput[0].mWindowSizeGiven", "1"}, {"mInput[0].mWindowAutoText", "\"\""}, {"mInput[0].mWindowSize", "1024"}}},
        {{"-Mauto", "a,b", "o"}, {{"mInput[0].mWindowAutoText", "\"a,b\""}, {"mProc.mOutName", "\"o\""}}},
        {{"-M2win.txt"}, {{"mInput[0].mWindowSize", "2"}}},
        {{"-M2048", "-m512", "-s", "b"},
         {{"mInput[0].mWindowSizeMax", "2048"}, {"mInput[1].mWindowSizeMax", "2048"}, {"mInput[1].mWindowSize", "512"}}},
        {{"-M2048", "-s", "b", "-a"}, {{"mInput[1].mWindowSize", "2048"}}},
        {{"-M2048", "-s", "b"}, {{"mInput[1].mWindowSize", "0"}}},
    });
}

// "-N" sets a size for the first analysis, while "-Np" writes mFftNp in both analyses and resets
// the size, so "-N2048 -Np 4" ends with size 0 and mFftNp 4. The value -1 in mFftNp means that
// "-Np" was not given, which keeps "-Np0" distinct from its absence. A data input without a size
// gets -1 as its mFftSize, and an explicit "-N1024" takes precedence.
TEST(InputOptions, FftSizesAndWindowTypes) {
    // The second analysis inherits the size of the first once a second input exists: "-s b -N1024"
    // gives it 1024, and a further "-n512" overrides that. The rate factor is inherited with
    // "-imem" but not with "-s", where it stays -1. Short window names are stored in their full
    // form, so "rect" becomes "rectangular".
    check_fields({
        {{"-N2048"},
         {{"mAnalysis[0].mFftSize", "2048"}, {"mAnalysis[0].mFftNp", "-1"}, {"mAnalysis[1].mFftNp", "-1"}}},
        {{"-N", "2048"}, {{"mAnalysis[0].mFftSize", "2048"}, {"mAnalysis[1].mFftSize", "0"}}},
        {{"-Np2"},
         {{"mAnalysis[0].mFftNp", "2"},
          {"mAnalysis[1].mFftNp", "2"},
          {"mAnalysis[0].mFftSize", "0"},
          {"mAnalysis[1].mFftSize", "0"}}},
        {{"-N2048", "-Np", "4"}, {{"mAnalysis[0].mFftNp", "4"}, {"mAnalysis[0].mFftSize", "0"}}},
        {{"-Np0"}, {{"mAnalysis[0].mFftNp", "0"}, {"mAnalysis[1].mFftNp", "0"}}},
        {{"-n512"}, {{"mAnalysis[1].mFftSize", "512"}, {"mAnalysis[0].mFftSize", "0"}}},
        {{"-s", "b", "-N1024"}, {{"mAnalysis[1].mFftSize", "1024"}}},
        {{"-s", "b", "-N1024", "-n512"}, {{"mAnalysis[1].mFftSize", "512"}}},
        {{"-isdata", "S"}, {{"mAnalysis[0].mFftSize", "-1"}}},
        {{"-isdata", "S", "-N1024"}, {{"mAnalysis[0].mFftSize", "1024"}}},
        {{"-isdata", "s"}, {{"mAnalysis[1].mFftSize", "-1"}, {"mAnalysis[0].mFftSize", "0"}}},
        {{"-imem", "-N1024", "-R2"}, {{"mInput[1].mRateFactor", "2"}, {"mAnalysis[1].mFftSize", "1024"}}},
        {{"-imem", "-N1024", "-R2", "-r3"}, {{"mInput[1].mRateFactor", "3"}}},
        {{"-s", "b", "-N1024", "-R2"}, {{"mInput[1].mRateFactor", "-1"}}},
        {{"-Wrect"}, {{"mAnalysis[0].mWindowType", "\"rectangular\""}}},
        {{"-Wtriangle"}, {{"mAnalysis[0].mWindowType", "\"triangular\""}}},
        {{"-wkaiser"}, {{"mAnalysis[1].mWindowType", "\"kaiser\""}, {"mAnalysis[0].mWindowType", "\"hanning\""}}},
        // Sizes and steps that pass the scan; their use refuses them later.
        {{"-M-512", "-N-1024", "-I-256"},
         {{"mInput[0].mWindowSize", "-512"}, {"mAnalysis[0].mFftSize", "-1024"}, {"mInput[0].mStepSamples", "-256"}}},
    });
}

// Expected texts are message keys with their arguments in parentheses. In
// "parameterranged(1,inf,-R,0.5)" these are the lower limit, the upper limit, the option and the
// refused value. Rows with a third element also state the exit status, 214 for fatal messages and
// for window files that cannot be opened.
TEST(InputOptions, Failures) {
    // Similar inputs fail in different ways. "-R.5" counts as a missing number, while "-R0.5" is
    // read and then fails its range. A zero step gives "zshift1" and an absent one "shift1", with
    // the final digit naming the input. "-N0" is quoted as typed, but "-N 0" quotes the value
    // alone. Range ends accept no "ms", although steps do. Channel 0 is refused because channels
    // are counted from one. Window names are case-sensitive, so "Hanning" is unknown.
    check_failures({
        {{"-S"}, scan_error("leccmd:parametermissing(-S)")},
        {{"-s"}, scan_error("leccmd:parametermissing(-s)")},
        {{"-F0"}, scan_error("leccmd:parametermissing(-F0)")},
        {{"-f0"}, scan_error("leccmd:parametermissing(-f0)")},
        {{"-R.5"}, scan_error("leccmd:parametermissing(-R)")},
        {{"-r"}, scan_error("leccmd:parametermissing(-r)")},
        {{"-N", "-Z"}, scan_error("leccmd:parametermissing(-N)")},
        {{"-Np", "-Z"}, scan_error("leccmd:parametermissing(-Np)")},
        {{"-filepat"}, scan_error("leccmd:parametermissing(-filepat)")},
        {{"-mixlist"}, scan_error("leccmd:parametermissing(-mixlist)")},
        {{"-parover"}, scan_error("leccmd:parametermissing(-parover)")},
        {{"-B"}, scan_error("leccmd:parametermissing(-B) : -B\n\n")},
        {{"-E"}, scan_error("leccmd:parametermissing(-E) : -E\n\n")},
        {{"-b"}, scan_error("leccmd:parametermissing(-b) : -b\n\n")},
        {{"-B10ms"}, unknown_option("-B10ms")},
        {{"-Bx"}, unknown_option("-Bx")},
        {{"-e1s2"}, unknown_option("-e1s2")},
        {{"-Ux"}, unknown_option("-Ux")},
        {{"-tx"}, unknown_option("-tx")},
        {{"-F0x"}, unknown_option("-F0x")},
        {{"-isdataS"}, unknown_option("-isdataS")},
        {{"-C0"}, fatal("leccmd:Cflagwithoutnumber"), 214},
        {{"-Cx"}, fatal("leccmd:Cflagwithoutnumber"), 214},
        {{"-C"}, fatal("leccmd:Cflagwithoutnumber"), 214},
        {{"-Ck0"}, fatal("leccmd:Cflagwithoutnumber"), 214},
        {{"-c0"}, fatal("leccmd:cflagwithoutnumber"), 214},
        {{"-R0.5"}, scan_error("leccmd:parameterranged(1,inf,-R,0.5)")},
        {{"-R1e-3"}, scan_error("leccmd:parameterranged(1,inf,-R,0.001)")},
        {{"-r0"}, scan_error("leccmd:parameterranged(1,inf,-r,0)")},
        {{"-parover", "0"}, scan_error("leccmd:parameterranged(1,128,-parover,0)")},
        {{"-parover", "129"}, scan_error("leccmd:parameterranged(1,128,-parover,129)")},
        {{"-I0"}, scan_error("leccmd:zshift1")},
        {{"-I0s"}, scan_error("leccmd:zshift1")},
        {{"-Inum", "0"}, scan_error("leccmd:zshift1")},
        {{"-i0"}, scan_error("leccmd:zshift2")},
        {{"-I"}, scan_error("leccmd:shift1")},
        {{"-Ipos"}, scan_error("leccmd:shift1")},
        {{"-Ipos", "-x"}, scan_error("leccmd:shift1")},
        {{"-Ipos", "+x"}, scan_error("leccmd:shift1")},
        {{"-i"}, scan_error("leccmd:shift2")},
        {{"-N0"}, scan_error("leccmd:wrongfftsize(-N0)")},
        {{"-N", "0"}, scan_error("leccmd:wrongfftsize(0)")},
        {{"-n0"}, scan_error("leccmd:wrongfftsize(-n0)")},
        {{"-Wfoo"}, scan_error("window:unknown(foo)")},
        {{"-WHanning"}, scan_error("window:unknown(Hanning)")},
        {{"-winnX"}, scan_error("window:unknown(innX)")},
        {{"-isdata", "x"}, scan_error("leccmd:isdataerror")},
        {{"-isdata"}, scan_error("leccmd:isdataerror")},
        // Not a whole long name: read as "-m" with a window-size file.
        {{"-memfftx"}, "util:bpopenerror(emfftx)\n", 214},
        {{"-Mmissing.txt"}, "util:bpopenerror(missing.txt)\n", 214},
        // A step file with a step that is not a count of samples leaves the step as a word.
        {{"-Ipos", "f.txt", "12.5", "o"}, scan_error("leccmd:outputfilepos(12.5)")},
    });
}

}  // namespace

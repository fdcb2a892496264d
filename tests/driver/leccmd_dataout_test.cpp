// What the data-output options write into the settings: the "-O" kinds with their details
// and tails, the sound formats of "-Os", and the checks made after the scan.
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
using Fields = std::vector<std::pair<std::string, std::string>>;

// Expected when a column list follows a mode that brings its own columns. "-OS1:x" and "-Og6:a"
// both keep "t,amp" and print this, while "-Oa:t,amp" uses its list and prints nothing.
const std::string kColumnsIgnored = "\n*** WARNING: leccmd:gabaritformaterror\n";

// Each row holds the arguments, the expected fields as text and, where one is due, the warning.
// Strings carry their own quotes, so an unset file reads null and cannot be confused with a file
// of that name. The count of trailing words decides their use: "-OS3 spec.txt o" fills the data
// file and the output name, while "-OS3d o" fills only the output name.
TEST(DataOutputOptions, SpectralModesAndTails) {
    // The digit picks the columns and mEnvP together, and the two families number their modes
    // differently: mode 2 of "-Og" gives "t,phase", and mode 7 has no columns in either family but
    // turns mDataFrame on for "-OS7". A "d" after the digit changes the precision from 'f' to 'd'.
    check_fields({
        {{"-OS3", "spec.txt", "o"},
         {{"mDataOut.mDataFormat", "3"},
          {"mDataOut.mDataColumns", "\"t,amp,phase\""},
          {"mAnalysis[0].mEnvP", "1"},
          {"mDataOut.mDataFile", "\"spec.txt\""},
          {"mDataOut.mSdifOut", "1"},
          {"mDataOut.mDataOut", "1"},
          {"mDataOut.mPrecision", "'f'"},
          {"mAnalysis[0].mDataOutSelected", "1"},
          {"mAnalysis[0].mOGiven", "1"},
          {"mProc.mOutName", "\"o\""}}},
        {{"-OS3d", "o"},
         {{"mDataOut.mPrecision", "'d'"}, {"mDataOut.mDataFile", "null"}, {"mProc.mOutName", "\"o\""}}},
        {{"-OS0"}, {{"mDataOut.mDataColumns", "\"t,amp8db\""}, {"mAnalysis[0].mEnvP", "0"}}},
        {{"-OS6"}, {{"mDataOut.mDataColumns", "\"t,amp\""}, {"mAnalysis[0].mEnvP", "0"}}},
        {{"-OS7"}, {{"mDataOut.mDataFrame", "1"}, {"mDataOut.mDataColumns", "null"}, {"mDataOut.mDataFormat", "7"}}},
        {{"-Oa:t,amp"},
         {{"mDataOut.mAsciiOut", "1"},
          {"mDataOut.mSdifOut", "0"},
          {"mDataOut.mDataColumns", "\"t,amp\""},
          {"mAnalysis[0].mEnvP", "1"}}},
        {{"-OS1:x"}, {{"mDataOut.mDataColumns", "\"t,amp\""}}, kColumnsIgnored},
        {{"-Ob", "d.bin", "o"},
         {{"mDataOut.mAsciiOut", "0"},
          {"mDataOut.mSdifOut", "0"},
          {"mDataOut.mGabaritOut", "0"},
          {"mDataOut.mDataOut", "1"},
          {"mDataOut.mDataFile", "\"d.bin\""},
          {"mAnalysis[0].mEnvP", "1"}}},
        {{"-Og2"},
         {{"mDataOut.mGabaritOut", "1"},
          {"mDataOut.mSdifOut", "0"},
          {"mDataOut.mDataFormat", "2"},
          {"mDataOut.mDataColumns", "\"t,phase\""},
          {"mAnalysis[0].mEnvP", "1"}}},
        {{"-Og1"}, {{"mDataOut.mDataFormat", "1"}, {"mAnalysis[0].mEnvP", "0"}}},
        {{"-Og7"}, {{"mDataOut.mDataColumns", "null"}, {"mAnalysis[0].mEnvP", "1"}}},
        {{"-Og6:a"}, {{"mDataOut.mDataColumns", "\"t,amp\""}}, kColumnsIgnored},
    });
}

// Rows with two data options check that the later one undoes what the earlier one set. "-OT" alone
// leaves mSpectrumRep at 2048 and mOTFlag at 1, and a following "-OF" brings them to 512 and 0. In
// the same way "-OEd" after "-OL" clears mLsfOut. A new kind must therefore reset the marks of the
// others and not only set its own.
TEST(DataOutputOptions, Kinds) {
    // The details of "-OL" are read in a fixed order: precision, order, method. "-OLd20c" gives
    // 'd', 20 and method 1, and plain "-OL" falls back to 'f', 44 and method 1. For "-OF" the last
    // sign counts, so "-OF-+" ends at 1. "-OK3" fills mK but leaves mDataOut at 0, unlike the
    // "-OS" and "-Ob" forms.
    check_fields({
        {{"-OV", "null", "o"},
         {{"mDataOut.mDataKind", "8"},
          {"mAnalysis[0].mSpectrumRep", "1024"},
          {"mAnalysis[0].mOutputV", "1"},
          {"mDataOut.mDataFile", "null"},
          {"mProc.mOutName", "\"o\""}}},
        {{"-OV", "o"}, {{"mDataOut.mDataFile", "null"}, {"mProc.mOutName", "\"o\""}}},
        {{"-OFd"},
         {{"mDataOut.mDataKind", "7"},
          {"mDataOut.mOTMode", "2"},
          {"mDataOut.mPrecision", "'d'"},
          {"mDataOut.mSign", "1"},
          {"mAnalysis[0].mOTFlag", "0"}}},
        {{"-OF-"}, {{"mDataOut.mSign", "-1"}, {"mDataOut.mPrecision", "'f'"}}},
        {{"-OF-+"}, {{"mDataOut.mSign", "1"}}},
        {{"-OT"},
         {{"mDataOut.mDataKind", "7"},
          {"mDataOut.mOTMode", "1"},
          {"mAnalysis[0].mOTFlag", "1"},
          {"mAnalysis[0].mSpectrumRep", "2048"}}},
        {{"-OTE"}, {{"mDataOut.mOTMode", "5"}, {"mAnalysis[0].mSpectrumRep", "2048"}}},
        {{"-OTEd"}, {{"mDataOut.mPrecision", "'d'"}}},
        {{"-OT", "-OF"}, {{"mAnalysis[0].mOTFlag", "0"}, {"mAnalysis[0].mSpectrumRep", "512"}}},
        {{"-ONa"},
         {{"mDataOut.mAsciiOut", "1"},
          {"mDataOut.mSdifOut", "0"},
          {"mAnalysis[0].mONFlag", "1"},
          {"mAnalysis[0].mONFlag2", "1"},
          {"mDataOut.mDataKind", "9"},
          {"mAnalysis[0].mSpectrumRep", "512"}}},
        {{"-ON"},
         {{"mDataOut.mSdifOut", "1"},
          {"mAnalysis[0].mONFlag", "1"},
          {"mAnalysis[0].mONFlag2", "1"},
          {"mDataOut.mDataKind", "9"},
          {"mAnalysis[0].mSpectrumRep", "512"}}},
        {{"-ONa:t,x"}, {{"mDataOut.mDataColumns", "\"t,x\""}}},
        {{"-OL44n"},
         {{"mAnalysis[0].mLsfOut", "1"},
          {"mDataOut.mOE", "1"},
          {"mAnalysis[0].mLsfOrder", "44"},
          {"mAnalysis[0].mLsfMethod", "2"}}},
        {{"-OLd20c"},
         {{"mDataOut.mPrecision", "'d'"}, {"mAnalysis[0].mLsfOrder", "20"}, {"mAnalysis[0].mLsfMethod", "1"}}},
        {{"-OL"}, {{"mAnalysis[0].mLsfOrder", "44"}, {"mAnalysis[0].mLsfMethod", "1"}, {"mDataOut.mPrecision", "'f'"}}},
        // The precision letter comes first: after the method letters are ignored.
        {{"-OL44nd"}, {{"mAnalysis[0].mLsfMethod", "2"}, {"mDataOut.mPrecision", "'f'"}}},
        {{"-OLd44n"}, {{"mAnalysis[0].mLsfMethod", "2"}, {"mDataOut.mPrecision", "'d'"}}},
        {{"-OL", "lsf.sdif", "o"}, {{"mDataOut.mDataFile", "\"lsf.sdif\""}}},
        {{"-OE"}, {{"mDataOut.mOE", "1"}, {"mAnalysis[0].mLsfOut", "0"}}},
        {{"-OL", "-OEd"}, {{"mAnalysis[0].mLsfOut", "0"}, {"mDataOut.mPrecision", "'d'"}}},
        {{"-OM2"}, {{"mDataOut.mOMode", "2"}, {"mDataOut.mSdifOut", "1"}}},
        {{"-Of3"}, {{"mDataOut.mDataKind", "5"}, {"mDataOut.mOfVariant", "3"}}},
        {{"-Of"}, {{"mDataOut.mOfVariant", "1"}}},
        {{"-Of2d"}, {{"mDataOut.mOfVariant", "2"}, {"mDataOut.mPrecision", "'d'"}}},
        {{"-OK3"}, {{"mDataOut.mK", "3"}, {"mDataOut.mDataOut", "0"}}},
        {{"-OK3", "k.txt", "o"}, {{"mDataOut.mDataFile", "\"k.txt\""}}},
        {{"-Ok5"}, {{"mDataOut.mk", "5"}}},
        {{"-F0", "f.txt", "-Atenv", "-OGc", "o"},
         {{"mDataOut.mDataKind", "10"},
          {"mDataOut.mOGcomplex", "1"},
          {"mAnalysis[0].mEnvGlMrk", "1"},
          {"mAnalysis[1].mEnvGlMrk", "1"},
          {"mAnalysis[0].mSpectrumRep", "1024"},
          {"mAnalysis[0].mEnvRd", "\"-1\""},
          {"mAnalysis[0].mEnvRdNew", "\"+0\""}}},
        {{"-F0", "f.txt", "-OG", "o"},
         {{"mDataOut.mDataKind", "10"},
          {"mDataOut.mOGcomplex", "0"},
          {"mAnalysis[0].mEnvGlMrk", "0"},
          {"mAnalysis[1].mEnvGlMrk", "0"}}},
        {{"-F0", "f.txt", "-OGd", "o"}, {{"mDataOut.mPrecision", "'d'"}}},
        {{"-Z", "--data_frame"}, {{"mZ", "0"}, {"mDataOut.mDataFrame", "1"}, {"mProc.mOutName", "\"-\""}}},
        {{"-Z", "-OS7"}, {{"mZ", "0"}, {"mDataOut.mDataFrameTrans", "0"}, {"mTransposing", "0"}}},
        {{"-trans", "100", "--data_frame"}, {{"mDataOut.mDataFrameTrans", "1"}, {"mTransposing", "0"}}},
        {{"-trans", "100", "-syntr", "--data_frame"}, {{"mDataOut.mDataFrameTrans", "0"}, {"mTransposing", "0"}}},
    });
}

// The first letter after "-Os" chooses the file format and the rest chooses the sample type. A
// detail that is not understood gives a warning and a fallback, not an error: "W12" becomes 16
// bits, so 2 bytes, and an unknown or absent letter ends at format 131072 with 2-byte integers.
TEST(DataOutputOptions, SoundFormats) {
    // The expected numbers are strings because the probe reports text. Size and kind need separate
    // columns: "af" and "A32" both take 4 bytes, and only isInt tells them apart.
    struct Case {
        const char* argument;
        const char* format;
        const char* bytes;
        const char* isInt;
        // Empty when the option is understood in full. These texts are expected bare, without the
        // "*** WARNING:" frame that kColumnsIgnored has.
        std::string warning;
    };
    const Case cases[] = {
        {"-OsW24", "65536", "3", "1", ""},
        {"-Osaf", "131072", "4", "0", ""},
        {"-Osad", "131072", "8", "0", ""},
        {"-Osn8", "196608", "1", "1", ""},
        {"-OsA32", "131072", "4", "1", ""},
        {"-Osw", "65536", "2", "1", ""},
        {"-OsW16", "65536", "2", "1", ""},
        {"-OsW12", "65536", "2", "1", "leccmd:SampleSizeUnknown(W12,16)"},
        {"-Osx", "131072", "2", "1", "leccmd:FileFormatUnknown(x)"},
        {"-Os", "131072", "2", "1", "leccmd:FileFormatUnknown()"},
        {"-Osif", "655360", "4", "0", ""},
        {"-Osis", "655360", "2", "1", ""},
        {"-Osi", "655360", "2", "1", "leccmd:FilePackUnknown(i,TAVIK,SHORT)"},
        {"-Osrf", "262144", "4", "0", ""},
        {"-Osrs", "262144", "2", "1", ""},
        {"-Osr", "262144", "4", "0", "leccmd:FilePackUnknown(r,RAW,FLOAT)"},
    };
    std::vector<krvtest::FieldCase> probes;
    for (const Case& c : cases) {
        // "-OS1" goes first so that every case also shows "-Os" taking the output back from data
        // to sound: mDataOutSelected must return to 0 and mSoundOut must be 1, while mOGiven stays
        // 1 because an output option was still given.
        probes.push_back({{"-OS1", c.argument, "o"},
                          Fields{{"mOutput[0].mSoundFormat", c.format},
                                 {"mOutput[0].mSampleBytes", c.bytes},
                                 {"mOutput[0].mSampleIsInt", c.isInt},
                                 {"mOutput[0].mSoundOut", "1"},
                                 {"mAnalysis[0].mDataOutSelected", "0"},
                                 {"mAnalysis[0].mOGiven", "1"},
                                 {"mProc.mOutName", "\"o\""}},
                          c.warning});
    }
    check_fields(probes);
}

// The data-frame output keeps the transposition for the host unless "-syntr" was given.
TEST(DataOutputOptions, DataFrameOutputTakesOverTheTransposition) {
    // The inputs of the completion step: transFlag goes to mProc.mTransFlag and synTr to
    // mAnalysis[0].mSynTr. The expected value is that of mDataFrameTrans.
    struct Case {
        bool transFlag, synTr;
        bool expected;
    };
    // Only the program name, so the scan has no options to read and the completion step works on
    // nothing but the values set by hand below.
    const char* argv[] = {"korvane"};
    for (const Case& c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
        // A new Globals for each case keeps the flags written by one case out of the next.
        auto g = std::make_unique<Globals>();
        g->mDataOut.mDataFrame = true;
        g->mTransposing = true;
        g->mProc.mTransFlag = c.transFlag;
        g->mAnalysis[0].mSynTr = c.synTr;
        // A value that the step must leave alone; the last check of the loop compares it again.
        g->mAnalysis[0].mSpectrumRep = 2048;
        leccmd::Scan scan(1, argv, *g, false);
        leccmd::complete_data_frame_output(scan);
        EXPECT_EQ(g->mDataOut.mDataFrameTrans, c.expected) << c.transFlag << c.synTr;
        // Expected in all three cases: the program's own transposition is switched off for
        // data-frame output even when mDataFrameTrans stays false.
        EXPECT_FALSE(g->mTransposing);
        EXPECT_EQ(g->mAnalysis[0].mSpectrumRep, 2048);
    }
}

// Each row pairs the arguments with the complete error text, so the option quoted in the message
// is checked too: "-OFx" is reported whole, not as "-OF".
TEST(DataOutputOptions, Failures) {
    // The last number in a gabmodeerror is the highest mode: 8 for "-OS" and 7 for "-Og", and
    // "-OS" without a digit fails in the same way. "-OG" needs the "-F0" file, and "-OGc" needs an
    // envelope analysis such as "-Atenv" as well. A sound output takes no data file, so "-OsW24
    // d.txt o" first warns and then stops at the extra name.
    check_failures({
        {{"-O"}, scan_error("leccmd:unknowndataformat(-O)")},
        {{"-OX"}, scan_error("leccmd:unknowndataformat(-OX)")},
        {{"-OFx"}, scan_error("leccmd:unknowndataformat(-OFx)")},
        {{"-OS9"}, scan_error("leccmd:gabmodeerror(-OS9,8)")},
        {{"-OS"}, scan_error("leccmd:gabmodeerror(-OS,8)")},
        {{"-Og8"}, scan_error("leccmd:gabmodeerror(-Og8,7)")},
        {{"-OM3"}, scan_error("leccmd:parameterranged(1,2,-OM,3)")},
        {{"-OM0"}, scan_error("leccmd:parameterranged(1,2,-OM,0)")},
        {{"-OL43n"}, scan_error("LSF computation: Odd order with Newton's method is not yet implemented\n\n")},
        {{"-OL40x"}, scan_error("LSF computation: Unknown method 'x'\n\n")},
        {{"-OG", "o"}, scan_error("f0 file is necessary for any glottis analysis")},
        {{"-F0", "f.txt", "-OGc", "o"}, scan_error("True-env analysis is necessary for GCI detection")},
        {{"-OsW24", "d.txt", "o"},
         "\n*** WARNING: leccmd:outputflagskipped\n" + scan_error("leccmd:outputfilepos(d.txt)")},
        {{"-avseg"}, scan_error("leccmd:parametermissing(-avseg)")},
    });
}

}  // namespace

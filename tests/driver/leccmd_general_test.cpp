// What the general and run-control options write into the settings, read through the probe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_runs.h"

namespace {

// One run of the program through the settings probe: the arguments, then pairs of field path and
// expected text.
struct ProbeCase {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string warning = "";  // printed on stderr after "Initializing..."
};

// Runs the probe once per case and asks for all its fields together. A nonzero exit status leaves
// this helper at once, so the cases after it are not run; the other mismatches are reported and
// the loop goes on.
void check_probes(const std::vector<ProbeCase>& cases) {
    for (const ProbeCase& c : cases) {
        std::string paths, line;
        for (const auto& [path, value] : c.fields) paths += (paths.empty() ? "" : ",") + path;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE("arguments:" + line);
        krvtest::RunResult run;
        auto fields = krvtest::probe(paths, c.args, &run);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(fields["result"], "0");
        for (const auto& [path, value] : c.fields) EXPECT_EQ(fields[path], value) << path;
        // The whole of stderr is compared, so a warning that the case does not list fails it too.
        EXPECT_EQ(run.err, "Initializing...\n" + c.warning);
    }
}

TEST(GeneralOptions, ThreadsChannelsAndSwitches) {
    // "-mt" takes the next word only if all of it is a number: "8x" becomes the output name and
    // the count is 2, as without a value. "-info" is less strict and keeps only on or off, so "
    // 7x" gives 1.
    check_probes({
        {{"-mt", "8", "o"}, {{"mProc.mThreads", "8"}}},
        {{"-mt", "o"}, {{"mProc.mThreads", "2"}, {"mProc.mOutName", "\"o\""}}},
        {{"-mt", "8x"}, {{"mProc.mThreads", "2"}, {"mProc.mOutName", "\"8x\""}}},
        {{"-mt", "4", "-nmt", "o"}, {{"mProc.mThreads", "1"}}},
        {{"-nmt", "-mt", "o"}, {{"mProc.mThreads", "2"}}},
        {{"-numC", "3"}, {{"mNumChannels", "3"}}},
        {{"-info", "0"}, {{"mOutput[0].mInfo", "0"}}},
        {{"-info", " 7x"}, {{"mOutput[0].mInfo", "1"}}},
        {{"-meta", "5"}, {{"mOutput[0].mMeta", "1"}}},
        {{"-inplace"}, {{"mOutput[0].mInPlace", "1"}}},
        {{"-ramp"}, {{"mProc.mRamp", "1"}}},
        {{"-Z"}, {{"mZ", "1"}}},
        {{"-v", "o"}, {{"mVerbose", "1"}}},
        {{"-xp_pipe", "-xp_pipeX", "o"}, {{"mProc.mOutName", "\"o\""}}},
        {{"-tirel", "r.txt"}, {{"mOutput[0].mTirel", "\"r.txt\""}}},
        {{"-winn", "4"}, {{"mWinn", "4"}, {"mWinn2", "4"}}},
    });
}

// "-quiet" and "-logfile" act in the pre-pass; the scan passes over them.
TEST(GeneralOptions, QuietAndLogFileRunsPrintNothing) {
    // check_probes cannot serve here because it expects "Initializing..." on stderr, and these
    // runs must leave stderr empty.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-quiet", "-nn", "o"}, {"-logfile", "/dev/null", "-nn", "o"}}) {
        krvtest::RunResult run;
        auto fields = krvtest::probe("mProc.mOutName,mOutput[0].mNormalize", args, &run);
        EXPECT_EQ(fields["result"], "0");
        EXPECT_EQ(fields["mProc.mOutName"], "\"o\"");
        EXPECT_EQ(run.err, "");
    }
}

TEST(GeneralOptions, Normalisation) {
    // Expected whenever "-norm" and "-nn" meet, in either order; the later option wins.
    const std::string nn = "\n*** WARNING: leccmd:nnFlag\n";
    // The level is optional. "o.wav" is no number and stays the output name with level 0, but
    // "123" is used up as the level, so the output name falls to "stdout".
    check_probes({
        {{"-norm", "0.5", "o.wav"},
         {{"mOutput[0].mNormalize", "1"}, {"mOutput[0].mNormLevel", "0.5"}, {"mProc.mOutName", "\"o.wav\""}}},
        {{"-norm", "o.wav"},
         {{"mOutput[0].mNormalize", "1"}, {"mOutput[0].mNormLevel", "0"}, {"mProc.mOutName", "\"o.wav\""}}},
        {{"-norm", "123"},
         {{"mOutput[0].mNormalize", "1"}, {"mOutput[0].mNormLevel", "123"}, {"mProc.mOutName", "\"stdout\""}}},
        {{"-norm", "-nn"}, {{"mOutput[0].mNormalize", "0"}}, nn},
        {{"-nn", "-norm"}, {{"mOutput[0].mNormalize", "1"}}, nn},
    });
}

TEST(GeneralOptions, TickTimePatternsAndVectorCode) {
    // 0.10000000149011612 is 0.1 held in single precision and printed as a double; "-T" and "-T0"
    // both end there. In "p=a,,b," the empty item in the middle is kept and the one after the last
    // comma is dropped.
    check_probes({
        {{"-T"}, {{"mOutput[0].mT", "0.10000000149011612"}}},
        {{"-T0"}, {{"mOutput[0].mT", "0.10000000149011612"}}},
        {{"-T2.5"}, {{"mOutput[0].mT", "2.5"}}},
        {{"-ofilepat", "p=a,,b,"},
         {{"mOutput[0].mOFilePat", "\"p\""}, {"mOutput[0].mOFilePatItems", "[\"a\",\"\",\"b\"]"}}},
        {{"-ofilepat", "plain"}, {{"mOutput[0].mOFilePat", "\"plain\""}, {"mOutput[0].mOFilePatItems", "[]"}}},
        {{"-ofilepat", "q="}, {{"mOutput[0].mOFilePat", "\"q\""}, {"mOutput[0].mOFilePatItems", "[]"}}},
        {{"-nvec", "3"}, {{"mVectorCode", "[0,0,0,0]"}}},
        {{"-nvec", "1"}, {{"mVectorCode", "[1,1,0,0]"}}},
        {{"-nvec", "2"}, {{"mVectorCode", "[0,0,1,1]"}}},
        {{"-nvec", "0"}, {{"mVectorCode", "[1,1,1,1]"}}},
    });
}

TEST(GeneralOptions, DuplicationListsAndOutputNames) {
    // mDup holds three parallel lists, one for each number of an entry. A semicolon or a second
    // "-dup" adds an entry, and missing numbers become 1 for the second list and 0 for the third:
    // "1;2" gives [1,2], [1,1], [0,0]. What follows "/" leaves no trace in the lists.
    check_probes({
        {{"-dup", "1,2,3/4,0"}, {{"mProc.mDup", "[[1],[2],[3]]"}}},
        {{"-dup", "1;2"}, {{"mProc.mDup", "[[1,2],[1,1],[0,0]]"}}},
        {{"-dup", "1,2", "-dup", "3"}, {{"mProc.mDup", "[[1,3],[2,1],[0,0]]"}}},
        {{"-dup", "0.5,2/"}, {{"mProc.mDup", "[[0.5],[2],[0]]"}}},
        {{"--"}, {{"mProc.mOutName", "\"-\""}, {"mDataOut.mDataFrame", "0"}}},
        {{"--out.wav"}, {{"mProc.mOutName", "\"-out.wav\""}}},
        {{"--data_frame"}, {{"mProc.mOutName", "\"-\""}, {"mDataOut.mDataFrame", "1"}}},
    });
}

// Only the driver's own control options: the scan completes with result 1.
TEST(GeneralOptions, ControlOptionsAloneCompleteTheRun) {
    // Written out instead of using check_probes, because here the result is 1 and nothing is
    // printed on stderr.
    krvtest::RunResult run;
    auto fields = krvtest::probe("mProc.mThreads", {"-mt", "8"}, &run);
    EXPECT_EQ(fields["result"], "1");
    EXPECT_EQ(fields["mProc.mThreads"], "8");
    EXPECT_EQ(run.err, "");
}

// A failure looks the same through the probe as through the program.
TEST(GeneralOptions, ProbeFailsAsTheProgramDoes) {
    krvtest::RunResult probe, program = krvtest::korvane({"-numC", "x", "a", "b"});
    // The qualified name is needed because the local variable probe hides the function. An empty
    // stdout shows that no fields are printed after a failure.
    krvtest::probe("mNumChannels", {"-numC", "x", "a", "b"}, &probe);
    EXPECT_EQ(probe.status, 255);
    EXPECT_EQ(probe.err, program.err);
    EXPECT_EQ(probe.out, "");
}

}  // namespace

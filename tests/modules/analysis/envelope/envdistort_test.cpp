/*
 * Checks how break-point sets for envelope warping and dynamic scaling follow the frame time or a
 * real-time control value. The parameter objects are set up through fct_init, with a file written
 * into the fixture's directory or an "@n@" text, and are then fed frames through fct_interpol,
 * which leaves its result in mCur. In file mode the header's time drives reading and
 * interpolation; in control mode a value in mVecF picks one of the sets stored in the extended
 * header. Refused input is checked by exception type and text, or by the captured fatal text. The
 * window of the scaling model is tested last, without files or frames.
 */
#include "modules/analysis/envelope/envdistort.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "paramfile_fixture.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

namespace {

using krv::EnvDistortFreqParams;
using krv::FBpf_Distortion;
using krv::FBpf_DynScale;
using krv_2_99_94::InternalError;
using krv_2_99_94::KRVError;
using krv_2_99_94::ParameterError;
using krv_2_99_94::ParameterFileError;
using Floats = std::vector<float>;

// Copying into a std::vector lets gtest compare the result with a plain list of numbers and print
// both sides on a mismatch.
Floats values(const norvix::Vector<float>& v) { return Floats(v.begin(), v.end()); }

// The argument true gives the header its extended part, which fct_interpol requires in both modes;
// a header built with false makes it throw.
FrameHeader frameAt(double t) {
    FrameHeader header(true);
    header.inSegEndTime = t;
    return header;
}

// The real-time parameter sets of a frame: all values, and (first, last) per set.
void setControlSets(FrameHeader& header, const Floats& all, const std::vector<std::pair<int32_t, int32_t>>& sets) {
    // Emptying both arrays first makes a call replace the header's earlier sets instead of
    // appending to them.
    header.mExt.mvFloatExt.resize(0);
    for (float v : all) header.mExt.mvFloatExt.push_back(v);
    header.mExt.mvTripleExt.resize(0);
    for (const auto& [first, last] : sets) {
        // The indices go in as raw 32-bit integer patterns, not as converted numbers, so a reader
        // has to copy the bits back out in the same way. The braces leave the rest of the triple
        // zero. Both indices are inclusive: {0, 3} covers four values.
        FrameTriple triple{};
        std::memcpy(&triple.v[0], &first, 4);
        std::memcpy(&triple.v[1], &last, 4);
        header.mExt.mvTripleExt.push_back(triple);
    }
}

// gtest builds a new fixture for each test, so control slots that one test adds to globals do not
// reach the next. The parameter objects keep a pointer to globals; being locals of the test body,
// they are destroyed before it.
class EnvDistortTest : public krvtest::ParamFileTest {
protected:
    Globals globals;
};

// ---- warping files

struct Step {
    // Frame time passed to fct_interpol. The steps of a case run in order on one object, so a time
    // smaller than the one before it exercises going back.
    double t;
    Floats orig, targ;
};

TEST_F(EnvDistortTest, WarpingFilesAreInterpolatedInTime) {
    // With identity at time 0 and half at time 1, the frame at 0.5 maps 4000 to 4000 + 0.5 * (2000
    // - 4000) = 3000, which is `between`.
    const Floats identity{0, 4000}, half{0, 2000}, between{0, 3000};
    struct Case {
        const char* name;
        // The first number is the count n of break points; an entry is a time followed by n pairs
        // of original and target frequency. "1 0 0 4000 2000" with n = 2 therefore maps 0 to 0 and
        // 4000 to 2000 at time 1.
        const char* content;
        std::vector<Step> steps;
    };
    // Outside the range of entry times the nearest entry holds, without extrapolation. In the
    // continued-line case the first entry ends up at time 0.5, not 0: a frame at 0.25 still gets
    // the identity, and 0.75 lies halfway between 0.5 and 1, which gives 3000.
    const Case cases[] = {
        {"two entries; back in time reads again from the first",
         "2\n0 0 0 4000 4000\n1 0 0 4000 2000\n",
         {{0.5, identity, between}, {3, identity, half}, {0.5, identity, between}, {-1, identity, identity},
          {0, identity, identity}, {1, identity, half}}},
        {"a first entry at 2 holds for every earlier frame",
         "2\n2 0 0 4000 4000\n3 0 0 4000 2000\n",
         {{0.5, identity, identity}, {-10, identity, identity}, {2.5, identity, between}, {1, identity, identity}}},
        {"a single entry at time 0 holds for every time",
         "1\n0 100 200\n",
         {{-1, {100}, {200}}, {5, {100}, {200}}, {0, {100}, {200}}, {-3, {100}, {200}}}},
        {"comments and blank lines between entries are skipped",
         "# a map\n2\n\n# first\n0 0 0 4000 4000\n \t \n#x 1 2\n1 0 0 4000 2000\n",
         {{0.5, identity, between}, {0.25, identity, {0, 3500}}}},
        {"an entry continued on the next line takes that line's first number as its time",
         "2\n0 0 0\n0.5 4000 4000\n1 0 0 4000 2000\n",
         {{0.25, identity, identity}, {0.75, identity, between}}},
        {"the first entry may follow n on the first line",
         "2 0 0 0 4000 4000\n1 0 0 4000 2000\n",
         {{0.5, identity, between}, {3, identity, half}, {0.5, identity, between}, {-1, identity, identity}}},
        {"CR LF line ends",
         "2\r\n0 0 0 4000 4000\r\n1 0 0 4000 2000\r\n",
         {{0.5, identity, between}, {3, identity, half}, {0.5, identity, between}}},
        {"text after the values ends the line",
         "2\n0 0 0 4000 4000 # identity\n1 0 0 4000 2000 end\n",
         {{0.5, identity, between}, {2, identity, half}}},
        {"a last line without its newline",
         "2\n0 0 0 4000 4000\n1 0 0 4000 2000",
         {{3, identity, half}, {0.5, identity, between}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("map.txt", c.content);
        EnvDistortFreqParams<FBpf_Distortion> params(&globals, 0);
        // The bare name is looked up in the fixture's directory, where write() put the file.
        // ASSERT ends the test here because the steps below mean nothing without a loaded file.
        ASSERT_EQ(params.fct_init("map.txt", 1), 1);
        EXPECT_TRUE(params.isActive());
        EXPECT_EQ(params.mParamText, "map.txt");
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.t);
            EXPECT_EQ(params.fct_interpol(frameAt(step.t)), 1);
            EXPECT_EQ(values(params.mCur.mvOrigFreq), step.orig);
            EXPECT_EQ(values(params.mCur.mvTargFreq), step.targ);
            // mTime takes the time of the frame even where an entry is merely held: at -1 the
            // values are those of the first entry, but the time is -1.
            EXPECT_EQ(params.mCur.mTime, step.t);
        }
    }
}

// readCount() counts entries taken from the file, including those read again after going back, so
// its differences show how far a call had to read.
TEST_F(EnvDistortTest, TheFileIsReadOnlyAsFarAsTheFrameTimeNeeds) {
    write("map.txt", "1\n0 0 0\n1 0 1\n2 0 2\n3 0 3\n4 0 4\n");
    EnvDistortFreqParams<FBpf_Distortion> params(&globals, 0);
    params.fct_init("map.txt", 1);
    const int afterInit = params.readCount();
    EXPECT_EQ(afterInit, 2);  // the first entry is at time 0: the second is read too
    params.fct_interpol(frameAt(0.5));
    EXPECT_EQ(params.readCount(), afterInit);
    // The value 99 is a marker: recalculating the entry for 0.5 would put 0.5 back.
    params.mCur.mvTargFreq[0] = 99.0f;  // a time equal to the last one leaves the entry alone
    params.fct_interpol(frameAt(0.5));
    EXPECT_EQ(params.readCount(), afterInit);
    EXPECT_EQ(params.mCur.mvTargFreq[0], 99.0f);
    params.fct_interpol(frameAt(2.5));
    // The entries at 0 and 1 are already in hand, so reaching 2.5 takes the entries at 2 and 3.
    EXPECT_EQ(params.readCount(), afterInit + 2);
    EXPECT_EQ(params.mCur.mvTargFreq[0], 2.5f);
    // Back in time: two reads from the first entry, then forward again as needed.
    params.fct_interpol(frameAt(1.5));
    // The entries at 0 and 1 are read again and then the one at 2, three reads in all, which puts
    // 1.5 between the last two.
    EXPECT_EQ(params.readCount(), afterInit + 2 + 3);
    EXPECT_EQ(params.mCur.mvTargFreq[0], 1.5f);
}

TEST_F(EnvDistortTest, DynamicScalingFilesHoldTriples) {
    // The 2 counts triples here: 100 goes with 1 and 2, 5000 with 3 and 4. The single entry at
    // time 0 also serves the frame at 0.3.
    write("dyn.txt", "2\n0 100 1 2 5000 3 4\n");
    EnvDistortFreqParams<FBpf_DynScale> params(&globals, 2);
    params.fct_init("dyn.txt", 1);
    // The window is set before the first interpolation so that the checks below can tell whether
    // taking an entry overwrites it.
    params.mCur.initWindow(700.0, 44100.0, 64);
    params.fct_interpol(frameAt(0.3));
    EXPECT_EQ(values(params.mCur.mvFreq), (Floats{100, 5000}));
    EXPECT_EQ(values(params.mCur.mvParam1), (Floats{1, 3}));
    EXPECT_EQ(values(params.mCur.mvParam2), (Floats{2, 4}));
    // Taking an entry keeps the model's window, order, sample rate and settings.
    EXPECT_EQ(params.mCur.mvWindow.size(), 64);
    // With 2048 bins the same frequency gives order 38; at 64 bins the limit of 31 is smaller and
    // applies.
    EXPECT_EQ(params.mCur.mOrder, 31);  // limited to (64 - 1) / 2
    EXPECT_EQ(params.mCur.mSampleRate, 44100.0);
    EXPECT_EQ(params.mCur.mGlobals, &globals);
    EXPECT_EQ(params.mOwnerContext, 2);
}

TEST_F(EnvDistortTest, BadFilesAreRefused) {
    const std::string incomplete = lang_getmessage("envelope-warp:incomplete_entry");
    // The context tells where a file was refused. A count out of range, or a count with no entry
    // after it, is reported by fct_init; an entry that breaks off or has surplus values is
    // reported by fct_read. Both strings end in a space that the message for an empty file does
    // not have.
    const std::string initContext = "Korvane::ParameterFileErrorEnvDistortFreqParams::fct_init ";
    const std::string readContext = "Korvane::ParameterFileErrorEnvDistortFreqParams::fct_read ";
    struct Case {
        const char* name;
        const char* content;
        std::string error;
    };
    // The broken second entry is already refused during fct_init: the first entry is at time 0, so
    // the second is read at once. The count 65537 lies above the accepted range and is refused
    // before its entries matter.
    const Case cases[] = {
        {"empty", "", "Korvane::ParameterFileErrorEnvDistortFreqParams::fct_init" +
                          std::string(lang_getmessage("envelope-warp:paramfileempty"))},
        {"comments only", "# nothing\n\n", "Korvane::ParameterFileErrorEnvDistortFreqParams::fct_init" +
                                                std::string(lang_getmessage("envelope-warp:paramfileempty"))},
        {"no entry", "2\n", initContext + incomplete},
        {"ends inside the first entry", "2\n0 0 0 4000\n", readContext + incomplete},
        {"ends inside the second entry", "2\n0 0 0 4000 4000\n1 0 0\n", readContext + incomplete},
        {"surplus values", "2\n0 0 0 4000 4000 5000\n", readContext + incomplete},
        {"no break points", "0\n0\n1\n", initContext + incomplete},
        {"a negative count", "-2\n0 0 0 4000 4000\n", initContext + incomplete},
        {"too many break points", "65537\n0 0 0\n", initContext + incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("bad.txt", c.content);
        EnvDistortFreqParams<FBpf_Distortion> params(&globals, 0);
        // A try block instead of EXPECT_THROW gives access to the text, category and exit value.
        // ADD_FAILURE is reached only if the call returns; an exception of another type leaves the
        // catch and gtest reports it as a failure.
        try {
            params.fct_init("bad.txt", 1);
            ADD_FAILURE() << "no error";
        } catch (const ParameterFileError& e) {
            EXPECT_EQ(e.what(), c.error);
            EXPECT_EQ(e.category(), 20);
            EXPECT_EQ(e.exitValue(), -1);
        }
    }

    // A file that ends inside an entry found later.
    write("late.txt", "1\n0 0 0\n1 0 1\n2 0\n");
    EnvDistortFreqParams<FBpf_Distortion> late(&globals, 0);
    late.fct_init("late.txt", 1);
    late.fct_interpol(frameAt(0.5));
    EXPECT_EQ(values(late.mCur.mvTargFreq), Floats{0.5f});
    try {
        late.fct_interpol(frameAt(1.5));
        ADD_FAILURE() << "no error";
    } catch (const ParameterFileError& e) {
        EXPECT_EQ(e.what(), readContext + incomplete);
    }

    // Fatal errors of the parameter-file helpers (exit status 214).
    write("words.txt", "two\n0 0 0\n");
    write("blank.txt", "\n  \n#\n");
    // These failures take the helpers' fatal path instead of throwing ParameterFileError, so the
    // call is handed to krvtest::fatalText as a lambda and its text is compared.
    struct Fatal {
        const char* name;
        const char* file;
        std::string text;
    };
    // An empty name and a missing file have messages of their own; the latter carries the full
    // path, not the bare name passed in.
    const Fatal fatals[] = {
        {"n not an integer", "words.txt", krvtest::catalogueText("general:nomatchparams", "two")},
        {"an empty name", "", krvtest::catalogueText("util:bpopenerror_empty")},
        {"a missing file", "none.txt", krvtest::catalogueText("util:bpopenerror", (dir + "/none.txt").c_str())},
    };
    for (const Fatal& f : fatals) {
        SCOPED_TRACE(f.name);
        EnvDistortFreqParams<FBpf_Distortion> params(&globals, 0);
        EXPECT_EQ(krvtest::fatalText([&] { params.fct_init(f.file, 1); }), f.text);
    }
}

// A null text is accepted and reported by the return value 0, unlike an empty name, which is
// fatal. fct_interpol still returns 1 on the inactive object.
TEST_F(EnvDistortTest, ANullTextLeavesTheObjectInactive) {
    EnvDistortFreqParams<FBpf_Distortion> params(&globals, 0);
    EXPECT_FALSE(params.isActive());
    EXPECT_EQ(params.fct_init(nullptr, 1), 0);
    EXPECT_FALSE(params.isActive());
    EXPECT_EQ(params.fct_interpol(frameAt(1.0)), 1);
}

TEST_F(EnvDistortTest, FramesWithoutExtendedHeaderAreRefusedInBothModes) {
    write("map.txt", "1\n0 0 0\n");
    EnvDistortFreqParams<FBpf_Distortion> file(&globals, 0);
    file.fct_init("map.txt", 1);
    // One object reads a file and the other is in control mode, so the loop below meets the header
    // check on both paths.
    EnvDistortFreqParams<FBpf_DynScale> control(&globals, 0);
    control.fct_init("@1@", 1);
    FrameHeader plain(false);
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // two closures have different types and the braced list cannot be deduced. Both pointers take
    // both objects because the two template instances share no type; each uses one and ignores the
    // other.
    for (auto* call : {+[](EnvDistortFreqParams<FBpf_Distortion>* p, EnvDistortFreqParams<FBpf_DynScale>*,
                           const FrameHeader& h) { p->fct_interpol(h); },
                       +[](EnvDistortFreqParams<FBpf_Distortion>*, EnvDistortFreqParams<FBpf_DynScale>* p,
                           const FrameHeader& h) { p->fct_interpol(h); }}) {
        try {
            call(&file, &control, plain);
            ADD_FAILURE() << "no error";
        } catch (const KRVError& e) {
            EXPECT_STREQ(e.what(), "EnvDistortFreqParams<FBPF>::fct_interpolcannot retrieve extended header info\n");
            EXPECT_EQ(e.category(), 48);
        }
    }
}

// ---- going back in time without positions

TEST_F(EnvDistortTest, APipeCannotGoBackInTime) {
    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO blocks until the other end is opened too, so writer and reader need separate
    // threads. The short text fits into the pipe's buffer, which lets the writer finish and be
    // joined before all of it has been read.
    std::thread writer([&] { std::ofstream(fifo) << "2\n0 0 0 4000 4000\n1 0 0 4000 2000\n"; });
    EnvDistortFreqParams<FBpf_Distortion> params(&globals, 0);
    params.fct_init("pipe", 1);  // waits for the writer
    writer.join();
    // Without seeking no entry positions are recorded. Going forward still works, as 0.5 shows;
    // the frame at -1 lies before it and would need the first entry again.
    EXPECT_EQ(params.mSeekable, 0);
    EXPECT_TRUE(params.mPositions.empty());
    params.fct_interpol(frameAt(0.5));
    EXPECT_EQ(values(params.mCur.mvTargFreq), (Floats{0, 3000}));
    try {
        params.fct_interpol(frameAt(-1.0));
        ADD_FAILURE() << "no error";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(),
                     "Korvane::InternalError::EnvDistortFreqParams::fct_interpol:: no position info available cannot "
                     "seek backwards\n");
    }
}

TEST_F(EnvDistortTest, AFailedRewindIsAnError) {
    write("map.txt", "2\n0 0 0 4000 4000\n1 0 0 4000 2000\n");
    EnvDistortFreqParams<FBpf_Distortion> params(&globals, 0);
    params.fct_init("map.txt", 1);
    // Moving to 3 first makes the later frame at 0.5 a step back, which needs the recorded
    // positions.
    params.fct_interpol(frameAt(3.0));
    ASSERT_FALSE(params.mPositions.empty());
    // The stream under the object becomes one that cannot seek.
    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // On Linux a FIFO opened with "r+" does not wait for a second party, so no thread is needed
    // here. mPositions still holds the offsets from map.txt, so the object attempts the seek and
    // has to notice that it fails.
    params.mFile.reset(std::fopen(fifo.c_str(), "r+"));
    ASSERT_NE(params.mFile, nullptr);
    EXPECT_THROW(params.fct_interpol(frameAt(0.5)), InternalError);
}

// ---- real-time control

TEST_F(EnvDistortTest, ControlPositionsGrowTheRunsControlValues) {
    struct Case {
        const char* text;
        int position;
        bool active;
        // Expected size afterwards. A position at or beyond the end grows the array to position +
        // 1, so 3 gives 4 and 7 gives 8; positions 0 and 1 fit into the existing two.
        int slots;  // the control values start with 2 entries
    };
    // A leading space or plus sign is accepted, and a text without digits counts as position 0.
    // With -1 fct_init still returns 1, but the object stays inactive and nothing grows.
    const Case cases[] = {
        {"@3@", 3, true, 4}, {"@@", 0, true, 2}, {"@ 7@", 7, true, 8}, {"@+1@", 1, true, 2},
        {"@-1@", -1, false, 2}, {"@x@", 0, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case gets its own Globals, since slots added by an earlier case would hide whether
        // this one grew the array.
        Globals run;
        run.mHostUserData.push_back(0.25);
        run.mHostUserData.push_back(0.5);
        EnvDistortFreqParams<FBpf_Distortion> params(&run, 0);
        EXPECT_EQ(params.fct_init(c.text, 1), 1);
        EXPECT_EQ(params.mCtrlPos, c.position);
        EXPECT_EQ(params.isActive(), c.active);
        EXPECT_EQ(params.mFile, nullptr);
        EXPECT_EQ(params.readCount(), 0);
        ASSERT_EQ(run.mHostUserData.size(), c.slots);
        EXPECT_EQ(run.mHostUserData[0], 0.25);
        EXPECT_EQ(run.mHostUserData[1], 0.5);
        // New slots hold NaN, which leaves the current entry unchanged when it arrives as a
        // control value. NaN is unequal to itself, so EXPECT_EQ could not check it.
        for (int k = 2; k < c.slots; ++k) EXPECT_TRUE(std::isnan(run.mHostUserData[k])) << k;
    }

    EnvDistortFreqParams<FBpf_Distortion> missing(&globals, 0);
    try {
        missing.fct_init("@", 1);
        ADD_FAILURE() << "no error";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(),
                     "Korvane::InternalError::krv::EnvDistortFreqParams:: parameter position missing in real time "
                     "control parameter for envelope distortion\n");
    }

    // A position far beyond the slot numbers would allocate gigabytes.
    const int before = globals.mHostUserData.size();
    // The first is one above the highest position, the second still fits into 32 bits, and the
    // third is too large even for a 64-bit integer. The array must keep its size, so the range is
    // checked before growing.
    for (const char* text : {"@65536@", "@2000000000@", "@99999999999999999999@"}) {
        SCOPED_TRACE(text);
        EnvDistortFreqParams<FBpf_DynScale> params(&globals, 0);
        try {
            params.fct_init(text, 1);
            ADD_FAILURE() << "no error";
        } catch (const ParameterError& e) {
            EXPECT_EQ(e.what(), "Korvane::Parameter Error::EnvDistortFreqParams::fct_init " +
                                    krvtest::catalogueText("general:badslotindex", text, 65535));
        }
        EXPECT_FALSE(params.isActive());
    }
    EXPECT_EQ(globals.mHostUserData.size(), before);
    EnvDistortFreqParams<FBpf_DynScale> highest(&globals, 0);
    highest.fct_init("@65535@", 1);
    EXPECT_EQ(globals.mHostUserData.size(), 65536);
}

TEST_F(EnvDistortTest, TheControlValueSelectsOneOfTheFramesSets) {
    EnvDistortFreqParams<FBpf_Distortion> params(&globals, 0);
    params.fct_init("@1@", 1);
    FrameHeader header = frameAt(0.5);
    // Set 2 holds three values, set 3 is empty because its last index precedes its first, and set
    // 4 runs past the 11 values. In a valid set the first half holds the original frequencies and
    // the second half the targets: set 0 maps 100 to 300 and 200 to 400.
    setControlSets(header, {100, 200, 300, 400, 10, 20, 30, 40, 7, 8, 9}, {{0, 3}, {4, 7}, {8, 10}, {5, 4}, {6, 20}});
    header.mVecF.resize_fill(2, 0.0);
    struct Case {
        const char* name;
        double control;
        Floats orig, targ;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The order matters: the cases that keep the entry expect set 1, which "1.4" selected just
    // before them. The empty set comes last because it clears that entry. The value 0.5 shows that
    // halves round to the even number, not upwards.
    const Case cases[] = {
        {"0.6 rounds to set 1", 0.6, {10, 20}, {30, 40}},
        {"0.5 rounds to the even set 0", 0.5, {100, 200}, {300, 400}},
        {"1.4 rounds to set 1", 1.4, {10, 20}, {30, 40}},
        {"NaN keeps the entry", nan, {10, 20}, {30, 40}},
        {"a negative value keeps the entry", -3.0, {10, 20}, {30, 40}},
        {"beyond the last set keeps the entry", 9.0, {10, 20}, {30, 40}},
        {"a set whose indices leave the values keeps the entry", 4.0, {10, 20}, {30, 40}},
        {"set 3 is empty: an entry without break points", 3.0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        header.mVecF[1] = c.control;
        // In real-time mode every call selects again, whatever the time.
        EXPECT_EQ(params.fct_interpol(header), 1);
        EXPECT_EQ(values(params.mCur.mvOrigFreq), c.orig);
        EXPECT_EQ(values(params.mCur.mvTargFreq), c.targ);
        EXPECT_EQ(params.mCur.mTime, 0.5);
    }
    header.mVecF[1] = 2.0;  // set 2 holds 3 values
    try {
        params.fct_interpol(header);
        ADD_FAILURE() << "no error";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "Korvane::InternalError::FBpf_Distortion::number of breakpoints has to be even");
    }

    // A control position beyond the frame's values selects nothing.
    EnvDistortFreqParams<FBpf_Distortion> far(&globals, 0);
    // The header still asks for the refused set 2 in mVecF[1], but position 5 lies beyond its two
    // values, so no set is selected and nothing is thrown.
    far.fct_init("@5@", 1);
    far.fct_interpol(header);
    EXPECT_TRUE(far.mCur.mvOrigFreq.empty());

    // Dynamic scaling sets come in thirds.
    EnvDistortFreqParams<FBpf_DynScale> dyn(&globals, 0);
    dyn.fct_init("@0@", 1);
    FrameHeader frame = frameAt(1.0);
    // A control set is stored in blocks, unlike the interleaved triples of a file: {0, 5} covers
    // six values, two frequencies followed by two of each parameter. {6, 12} covers seven, which
    // three does not divide.
    setControlSets(frame, {100, 200, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {{0, 5}, {6, 12}});
    frame.mVecF.resize_fill(1, 0.0);
    dyn.fct_interpol(frame);
    EXPECT_EQ(values(dyn.mCur.mvFreq), (Floats{100, 200}));
    EXPECT_EQ(values(dyn.mCur.mvParam1), (Floats{1, 2}));
    EXPECT_EQ(values(dyn.mCur.mvParam2), (Floats{3, 4}));
    frame.mVecF[0] = 1.0;
    try {
        dyn.fct_interpol(frame);
        ADD_FAILURE() << "no error";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(),
                     "Korvane::InternalError::FBpf_DynScale::number of parameters of scaling vector has to be a "
                     "multiple of 3");
    }
}

// ---- the dynamic-scaling lifter

TEST(FBpfDynScale, InitWindowBuildsAHalfHammingLifterMirroredToTheEnd) {
    struct Case {
        const char* name;
        double frequency, sampleRate;
        int size, order;
    };
    // The limit (size - 1) / 2 keeps the falling half and its mirror image apart: with size 1024
    // and order 511 exactly one zero remains, at index 512. Frequency 0 ends at the limit too
    // instead of failing on a division.
    const Case cases[] = {
        {"700 Hz at 44.1 kHz", 700.0, 44100.0, 2048, 38},
        {"10 Hz at 44.1 kHz is limited to (size - 1) / 2", 10.0, 44100.0, 1024, 511},
        {"a very low frequency in a tiny FFT", 1.0, 48000.0, 4, 1},
        {"a frequency near Nyquist gives order 1", 30000.0, 44100.0, 16, 1},
        {"above: order 0", 100000.0, 44100.0, 16, 0},
        {"a frequency of 0 is limited too", 0.0, 44100.0, 32, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FBpf_DynScale model;
        model.initWindow(c.frequency, c.sampleRate, c.size);
        EXPECT_EQ(model.mSampleRate, c.sampleRate);
        EXPECT_EQ(model.mOrder, c.order);
        const norvix::Vector<float>& w = model.mvWindow;
        ASSERT_EQ(w.size(), c.size);
        EXPECT_EQ(w[0], 1.0f);
        const int e = c.order;
        // The angle runs from just above pi to 2 pi, so the weight falls from nearly 1 to 0.54 -
        // 0.46 = 0.08 at k = e. With order 0 the loop does not run, which also avoids dividing by
        // e.
        for (int k = 1; k <= e; ++k) {
            const double want = (0.54 - 0.46 * std::cos(std::numbers::pi * (e + k) / e));
            ASSERT_NEAR(w[k], want, 1e-6) << k;
            ASSERT_EQ(w[c.size - k], w[k]) << k;
        }
        if (e > 0) {
            EXPECT_NEAR(w[e], 0.08f, 1e-6);
        }
        // The mirrored half begins at size - e, so the zeros run from e + 1 to size - e - 1. For
        // order 0 that is everything but w[0].
        for (int k = e + 1; k < c.size - e; ++k) ASSERT_EQ(w[k], 0.0f) << k;
    }

    // The example of the default frequency: zeros exactly from 39 to 2048 - 39.
    FBpf_DynScale model;
    model.initWindow(700.0, 44100.0, 2048);
    EXPECT_NEAR(model.mvWindow[2048 - 38], 0.08f, 1e-6);
    EXPECT_GT(model.mvWindow[37], 0.08f);
    EXPECT_EQ(model.mvWindow[39], 0.0f);
    EXPECT_EQ(model.mvWindow[2048 - 39], 0.0f);
}

}  // namespace

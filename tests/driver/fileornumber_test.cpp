// Options that take a number or a break-point file: what each letter changes.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/leccmd.h"
#include "paramfile_fixture.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace {

using Points = std::vector<std::pair<double, double>>;

// Flattens a break-point function into plain time and value pairs, so that one EXPECT_EQ can
// compare a whole slot with a literal list, its length and order included.
Points points(const BPF& function) {
    Points out;
    for (const BPFPoint& p : function) out.emplace_back(p.time, p.value);
    return out;
}

// googletest builds a new fixture object for each test, so each one starts from an untouched
// Globals and the expected sums below can count from the defaults.
class FileOrNumber : public krvtest::ParamFileTest {
protected:
    std::unique_ptr<Globals> g = std::make_unique<Globals>();
    // Copies the slot at the moment of the call. A result taken before a later fileornumber call
    // does not follow that call's changes.
    Points slot(BPTypeE type) { return points(g->mBPF.slots[type]); }
};

TEST_F(FileOrNumber, NumbersChangeSlotsOrSettings) {
    // Transpositions add up over repeated options: 0 + 1200 - 300 = 900, kept as a single point at
    // time 0.
    fileornumber("1200", 'H', *g);
    fileornumber("-300", 'H', *g);
    EXPECT_EQ(slot(BPT_TRANSPOSITION), (Points{{0, 900}}));
    EXPECT_TRUE(g->mProc.mTransFlag);

    // Dilations multiply instead. From the default of 1 the slot goes to 1 * 2 * 1.5 = 3; adding
    // would have given another value.
    fileornumber("2", 'D', *g);
    fileornumber("1.5", 'D', *g);
    EXPECT_EQ(slot(BPT_DILATION), (Points{{0, 3}}));

    // The letter 'e' works on two slots at once: the transposition rises by the number, 900 + 200
    // = 1100, and the envelope transposition falls by it, 0 - 200 = -200.
    fileornumber("200", 'e', *g);
    EXPECT_EQ(slot(BPT_TRANSPOSITION), (Points{{0, 1100}}));
    EXPECT_EQ(slot(BPT_ENV_TRANSPOSITION), (Points{{0, -200}}));
    // 'k' adds to the envelope slot alone, so -200 + 50 = -150.
    fileornumber("50", 'k', *g);
    EXPECT_EQ(slot(BPT_ENV_TRANSPOSITION), (Points{{0, -150}}));
    fileornumber("25", 'h', *g);
    EXPECT_EQ(slot(BPT_TRANSPOSITION_NC), (Points{{0, 25}}));

    // These letters set a field of mProc instead of combining with a slot. A number given to 'g'
    // must also leave mAmpFileGiven at 0, since that flag tells a gain file from a gain value.
    fileornumber(".5", 'X', *g);
    fileornumber("2", 'x', *g);
    fileornumber("3", 'Y', *g);
    fileornumber("4", 'y', *g);
    fileornumber("5", 'q', *g);
    fileornumber("3", 'g', *g);
    EXPECT_EQ(g->mProc.mX, 0.5f);
    EXPECT_EQ(g->mProc.mX2, 2.0f);
    EXPECT_EQ(g->mProc.mY, 3.0f);
    EXPECT_EQ(g->mProc.mY2, 4.0f);
    EXPECT_EQ(g->mProc.mQ, 5.0f);
    EXPECT_EQ(g->mProc.mAmpGain, 3.0f);
    EXPECT_EQ(g->mAmpFileGiven, 0);
}

// A float setting holds numbers beyond its range as infinities, whatever their sign.
TEST_F(FileOrNumber, NumbersBeyondTheFloatRangeBecomeInfinite) {
    const float inf = std::numeric_limits<float>::infinity();
    // Pairs each letter with a pointer to the member it sets, so that one loop can run the same
    // three numbers through all six fields.
    const std::vector<std::pair<char, float ProcessingParams::*>> letters = {
        {'X', &ProcessingParams::mX},  {'x', &ProcessingParams::mX2}, {'Y', &ProcessingParams::mY},
        {'y', &ProcessingParams::mY2}, {'q', &ProcessingParams::mQ},  {'g', &ProcessingParams::mAmpGain}};
    for (const auto& [letter, field] : letters) {
        SCOPED_TRACE(std::string(1, letter));
        fileornumber("1e300", letter, *g);
        EXPECT_EQ(g->mProc.*field, inf);
        fileornumber("-1e39", letter, *g);
        EXPECT_EQ(g->mProc.*field, -inf);
        // The largest float is about 3.4028e38, so this value still fits and must stay finite,
        // while -1e39 above does not. It also shows that an infinity left by an earlier call is
        // overwritten.
        fileornumber("3.4e38", letter, *g);
        EXPECT_EQ(g->mProc.*field, 3.4e38f);
    }
}

TEST_F(FileOrNumber, NamesAreKeptAsPointersToTheArgument) {
    const char* minusPoint = "-.5";  // a minus sign not followed by a digit: a file name
    const char* gain = "gain.txt";
    fileornumber(minusPoint, 'X', *g);
    fileornumber("x.txt", 'x', *g);
    fileornumber("y.txt", 'Y', *g);
    fileornumber("y2.txt", 'y', *g);
    fileornumber("q.txt", 'q', *g);
    fileornumber(gain, 'g', *g);
    // EXPECT_EQ on two char pointers compares addresses, which proves that no copy was made; the
    // EXPECT_STREQ lines compare the characters only. The argument must therefore outlive the
    // settings.
    EXPECT_EQ(g->mProc.mXFile, minusPoint);
    // A file name leaves the number of the same letter at its default of 1.
    EXPECT_EQ(g->mProc.mX, 1.0f);
    EXPECT_STREQ(g->mProc.mX2File, "x.txt");
    EXPECT_STREQ(g->mProc.mYFile, "y.txt");
    EXPECT_STREQ(g->mProc.mY2File, "y2.txt");
    EXPECT_STREQ(g->mProc.mQFile, "q.txt");
    EXPECT_EQ(g->mProc.mAmpFile, gain);
    EXPECT_EQ(g->mAmpFileGiven, 1);
}

TEST_F(FileOrNumber, FilesAreCombinedWithTheSlots) {
    const std::string ramp = write("ramp.txt", "0 0\n1 100\n");
    fileornumber("50", 'H', *g);
    fileornumber(ramp.c_str(), 'H', *g);
    // The number already in the slot is added to each point of the file: 0 + 50 = 50 and 100 + 50
    // = 150.
    EXPECT_EQ(slot(BPT_TRANSPOSITION), (Points{{0, 50}, {1, 150}}));

    // A second Globals is used because the slots of g already hold the ramp, which would be mixed
    // into the sums.
    Globals fresh;
    fileornumber(ramp.c_str(), 'e', fresh);
    EXPECT_EQ(points(fresh.mBPF.slots[BPT_TRANSPOSITION]), (Points{{0, 0}, {1, 100}}));
    EXPECT_EQ(points(fresh.mBPF.slots[BPT_ENV_TRANSPOSITION]), (Points{{0, 0}, {1, -100}}));
    EXPECT_TRUE(fresh.mProc.mTransFlag);

    const std::string twice = write("twice.txt", "0 2\n1 4\n");
    fileornumber(twice.c_str(), 'D', *g);
    EXPECT_EQ(slot(BPT_DILATION), (Points{{0, 2}, {1, 4}}));
}

TEST_F(FileOrNumber, NumberForALetterWithoutNumbersIsRefused) {
    // Caught by hand, since both the message and the exit value are examined; FAIL reports the
    // case where nothing is thrown.
    try {
        fileornumber("5", 'Z', *g);
        FAIL();
    } catch (const krv::ParameterError& e) {
        EXPECT_EQ(e.what(), "Korvane::Parameter Error::fileornumber::\n" +
                                krvtest::catalogueText("leccmd:unexpectednumber", "5"));
        EXPECT_EQ(e.exitValue(), -1);
    }
}

TEST_F(FileOrNumber, TimesGoingBackAreFatal) {
    // The third row steps back from time 2 to time 1, and the message names these two times in
    // that order.
    const std::string bad = write("bad.txt", "0 1\n2 2\n1 3\n");
    EXPECT_EQ(krvtest::fatalText([&] { fileornumber(bad.c_str(), 'H', *g); }),
              krvtest::catalogueText("general:badtimeorder2", bad.c_str(), 2.0, 1.0));
}

// What is printed: a fresh process, so that no other test has silenced the printers.
TEST_F(FileOrNumber, PrintsOnlyTheWarningForAFileNameWithoutFileForm) {
    // The threadsafe style runs the test program again for the child instead of continuing from a
    // fork of this process, which gives the fresh start needed here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failed expectations in the child would not reach the parent, so the child folds its three
    // conditions into the exit status: 0 if all hold, otherwise 1. A leading blank or an empty
    // argument must leave the dilation at 1 without a message.
    EXPECT_EXIT(
        {
            krvtest::CapturedErrors errors;
            fileornumber(" 3", 'D', *g);
            fileornumber("", 'D', *g);
            bool unchanged = slot(BPT_DILATION) == (Points{{0, 1}});
            bool silent = errors.text().empty();
            fileornumber("f.txt", 'Z', *g);
            bool warned = errors.text() == "\n*** WARNING: " + std::string(lang_getmessage("leccmd:notstring")) + "\n";
            std::exit(unchanged && silent && warned ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace

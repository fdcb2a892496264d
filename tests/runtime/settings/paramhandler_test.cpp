/*
 * Tests ParameterHandler, which turns a text into a constant, a reference to a slot of the
 * caller's vector, or a list of points read from a file, and then gives the value for a time.
 * Reading a slot reference such as @3@ stores the default in that slot, enlarging the vector if
 * needed; later lookups take the value from the vector they are given. With initParam an empty
 * text means the default, while initParamStrict returns false for it. The fixture gives each test
 * its own directory and a vector of two slots.
 */
#include "runtime/settings/paramhandler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "comma_locale.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

using namespace krv_2_99_94;

namespace {

namespace fs = std::filesystem;

class ParameterHandlerTest : public testing::Test {
protected:
    // Expected error texts are built from the message catalogue, so it has to be loaded before the
    // first test; once is enough for the suite.
    static void SetUpTestSuite() { lang_loadmessages(KRV_BINARY_DIR "/bin/", "english"); }

    ParameterHandlerTest() {
        // mkdtemp replaces the X characters in place, so it needs a writable string and not a
        // literal.
        std::string pattern = (fs::temp_directory_path() / "krv_param_XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
    }
    ~ParameterHandlerTest() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        std::string p = (dir_ / name).string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when its path is returned. Binary mode and the string's own length keep zero bytes and
        // line ends as given.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    // A handler read from a text file holding the given lines.
    void readPoints(ParameterHandler& h, const std::string& lines) {
        // ASSERT_TRUE needs a function returning void, which is why the handler is passed in by
        // reference instead of being returned.
        ASSERT_TRUE(h.initParamStrict(write("points.txt", lines), slots_, 0, 0.5f));
    }

    static std::string text(const char* key, const std::string& arg) {
        std::string out;
        return format_string(out, lang_getmessage(key), arg.c_str());
    }

    fs::path dir_;
    // Slots 0 and 1 exist from the start; reading a reference to a higher slot makes the vector
    // grow.
    norvix::Vector<double> slots_{2, 0.0};
};

TEST_F(ParameterHandlerTest, EmptyTextOnAFreshHandler) {
    ParameterHandler h;
    EXPECT_FALSE(h.read(slots_, 0, 0.5f));
    EXPECT_FALSE(h.isDefined());
    EXPECT_EQ(slots_.size(), 2);
}

TEST_F(ParameterHandlerTest, SlotReferences) {
    // Blanks around the number and leading zeros are accepted, and a reference without a number
    // means slot 0.
    const struct { const char* text; int slot; } cases[] = {
        {"@3@", 3}, {"@ 3 @", 3}, {"@3 @", 3}, {"@\t3@", 3}, {"@@", 0}, {"@0003@", 3},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        norvix::Vector<double> slots(2, 1.0);
        ParameterHandler h;
        h.setText(c.text);
        EXPECT_TRUE(h.read(slots, 0, 0.5f));
        EXPECT_TRUE(h.isDefined());
        EXPECT_EQ(h.slotIndex(), c.slot);
        // For slot 3 the two slots grow to four: 0 and 1 keep 1.0, slot 2 is filled with NaN and
        // slot 3 gets the default 0.5. Slot 0 is left out of the last check when it is the target
        // itself.
        ASSERT_EQ(slots.size(), std::max(2, c.slot + 1));
        EXPECT_EQ(slots[c.slot], 0.5);
        for (int i = 2; i < c.slot; ++i) EXPECT_TRUE(std::isnan(slots[i]));
        if (c.slot != 0) {
            EXPECT_EQ(slots[0], 1.0);
        }
    }
}

TEST_F(ParameterHandlerTest, SlotNumbersAboveTheLimitAreRefused) {
    std::string limit = std::to_string(ParameterHandler::kMaxSlotIndex);
    // The first number is one above the limit and the last is too large for a 64-bit integer, so
    // it must be refused and not wrap around to a small slot. A refusal leaves the vector at its
    // old size.
    for (const char* t : {"@65536@", "@2000000000@", "@99999999999999999999999999999@"}) {
        SCOPED_TRACE(t);
        ParameterHandler h;
        h.setText(t);
        try {
            h.read(slots_, 0, 0.5f);
            FAIL() << "no error";
        } catch (const ParameterError& e) {
            std::string want;
            format_string(want, lang_getmessage("general:badslotindex"), t, ParameterHandler::kMaxSlotIndex);
            EXPECT_EQ(std::string(e.what()), "Korvane::Parameter Error::<<ParameterHandler>>" + want);
            EXPECT_EQ(e.exitValue(), -1);
        }
        EXPECT_FALSE(h.isDefined());
        EXPECT_EQ(slots_.size(), 2);
    }
    ParameterHandler h;
    h.setText("@65535@");
    EXPECT_TRUE(h.read(slots_, 0, 0.5f));
    // Slots count from 0, so the highest index, 65535, needs 65536 of them.
    EXPECT_EQ(slots_.size(), 65536);
}

TEST_F(ParameterHandlerTest, Constants) {
    // Only the leading number counts, so 1-2 gives 1. A text without a leading number, such as e5,
    // still defines the handler, with the value 0.
    const struct { const char* text; float value; } cases[] = {
        {"1e-3", 0.001f}, {"-0.5", -0.5f}, {"1-2", 1.0f}, {"+2.5", 2.5f}, {"-", 0.0f}, {"e5", 0.0f}, {".25", 0.25f},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        ParameterHandler h;
        EXPECT_TRUE(h.initParamStrict(c.text, slots_, 0, 0.5f));
        EXPECT_TRUE(h.isDefined());
        EXPECT_EQ(h.constant(), c.value);
        // The constant is held as a float and widened on lookup, so 1e-3 gives double(0.001f),
        // which differs from the double 0.001.
        EXPECT_EQ(h.getValue(3.0, slots_), double(c.value));
    }
}

TEST_F(ParameterHandlerTest, BreakPointFiles) {
    ParameterHandler h;
    // Two points at time 1 are allowed and both kept; they form a jump from 1 to 5. Only
    // decreasing times are an error.
    EXPECT_TRUE(h.initParamStrict(write("a.txt", "0 1\n1 1\n1 5\n2 5\n"), slots_, 0, 0.5f));
    EXPECT_TRUE(h.isDefined());
    EXPECT_EQ(h.size(), 4);
    EXPECT_EQ(h.slotIndex(), -1);
    EXPECT_EQ(h.times()[2], 1.0f);
    EXPECT_EQ(h.values()[2], 5.0f);
    // The length 8 is passed because the data contains zero bytes, at which a plain literal would
    // end.
    EXPECT_EQ(h.initParamStrict(write("a.bin", std::string("\0\0\0\0\0\0\x80\x3f", 8)), slots_, 7, 0.5f), true);
    EXPECT_EQ(h.size(), 1);  // the stream number is ignored outside SDIF
    EXPECT_EQ(h.values()[0], 1.0f);
}

TEST_F(ParameterHandlerTest, DecreasingTimes) {
    ParameterHandler h;
    std::string name = write("b.txt", "0 1\n2 2\n1 3\n");
    try {
        h.initParamStrict(name, slots_, 0, 0.5f);
        FAIL() << "no error";
    } catch (const ParameterFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Korvane::ParameterFileError<<ParameterHandler>>" + text("general:badtimeorder", name));
        EXPECT_EQ(e.exitValue(), -1);
    }
    // The order is complained about after the points are stored, so the handler stays defined with
    // all three points and keeps the message.
    EXPECT_TRUE(h.isDefined());
    EXPECT_EQ(h.size(), 3);
    EXPECT_EQ(h.message(), text("general:badtimeorder", name));
}

TEST_F(ParameterHandlerTest, UnreadableFilesAreFatal) {
    // A file with headings but no numbers counts as unreadable, like an empty or missing one.
    // These cases end in KernelExit with -42, unlike the ParameterFileError with -1 for badly
    // ordered times.
    std::string headings = write("headings.txt", "Time Value\n-----------\n");
    std::string sdif = write("f0.sdif", std::string("SDIF\0\0\0\x08\0\0\0\0\0\0\0\0", 16));
    const struct { std::string name; int stream; } cases[] = {
        {"nope.txt", 0}, {headings, 2}, {sdif, 0}, {write("empty.txt", ""), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParameterHandler h;
        // Gives the handler a value first, so that the check after the failed read can show it has
        // survived.
        h.initParam("2", slots_, 0, 0.5f);
        try {
            h.initParamStrict(c.name, slots_, c.stream, 0.5f);
            FAIL() << "no error";
        } catch (const KernelExit& e) {
            std::string want;
            format_string(want, lang_getmessage("general:bpffilereaderror"), c.name.c_str(), c.stream);
            EXPECT_EQ(std::string(e.what()), want);
            EXPECT_EQ(e.exitValue(), -42);
        }
        EXPECT_EQ(h.getValue(0, slots_), 2.0);  // the earlier value is untouched
    }
}

TEST_F(ParameterHandlerTest, AReadReplacesThePreviousValue) {
    ParameterHandler h;
    readPoints(h, "0 0\n1 10\n2 30\n");
    EXPECT_EQ(h.getValue(5, slots_), 30.0);
    // The points must be dropped here: if they stayed, time 5 would still give 30 instead of 4.
    EXPECT_TRUE(h.initParamStrict("4", slots_, 0, 0.5f));
    EXPECT_EQ(h.size(), 0);
    EXPECT_EQ(h.getValue(5, slots_), 4.0);

    readPoints(h, "0 0\n1 10\n");
    EXPECT_TRUE(h.initParamStrict("@1@", slots_, 0, 0.5f));
    EXPECT_EQ(h.size(), 0);
    // The read stored the default 0.5 in slot 1, and the lookup finds it there.
    EXPECT_EQ(h.getValue(5, slots_), 0.5);

    readPoints(h, "0 7\n1 8\n");
    // The slot reference of the previous read is gone too; otherwise the lookup would go to the
    // vector instead of the points.
    EXPECT_EQ(h.slotIndex(), -1);
    EXPECT_EQ(h.getValue(0, slots_), 7.0);
}

TEST_F(ParameterHandlerTest, ReadOrDefault) {
    ParameterHandler h;
    EXPECT_TRUE(h.readOrDefault(slots_, 0, 0.5f));
    EXPECT_TRUE(h.isDefined());
    EXPECT_EQ(h.getValue(0, slots_), 0.5);
    // The first call has already defined the handler, so the new default 0.9 has no effect.
    EXPECT_TRUE(h.readOrDefault(slots_, 0, 0.9f));  // a second empty text keeps it
    EXPECT_EQ(h.getValue(0, slots_), 0.5);

    ParameterHandler g;
    EXPECT_TRUE(g.initParam("", slots_, 0, 0.7452f));
    EXPECT_TRUE(g.isDefined());
    EXPECT_EQ(g.getValue(0, slots_), double(0.7452f));
    ParameterHandler s;
    EXPECT_FALSE(s.initParamStrict("", slots_, 0, 0.7452f));
    EXPECT_FALSE(s.isDefined());
    // The cast gives the null pointer the type of a C string; it is refused just like the empty
    // text.
    EXPECT_FALSE(s.initParamStrict(static_cast<const char*>(nullptr), slots_, 0, 0.7452f));
}

TEST_F(ParameterHandlerTest, InterpolationWithACursor) {
    ParameterHandler h;
    readPoints(h, "0 0\n1 10\n2 30\n");
    // Rising times let the search go on from the last interval. Outside the points the end values
    // hold, and 1.5 lies halfway between 10 and 30, giving 20.
    const struct { double t, want; } forward[] = {{-1, 0}, {0, 0}, {0.5, 5}, {1.5, 20}, {2, 30}, {5, 30}};
    for (auto c : forward) EXPECT_DOUBLE_EQ(h.getValue(c.t, slots_), c.want) << "at " << c.t;
    // Time going back restarts the search.
    EXPECT_DOUBLE_EQ(h.getValue(1.5, slots_), 20.0);
    EXPECT_DOUBLE_EQ(h.getValue(0.5, slots_), 5.0);
    EXPECT_DOUBLE_EQ(h.getValue(0.0, slots_), 0.0);

    // The index is the number of points whose time is not above t: time 0 already counts the first
    // point, and from time 2 on the result is the size, 3, which is not a valid point index.
    const struct { double t; int index; } bounds[] = {{-1, 0}, {0, 1}, {1.5, 2}, {2, 3}, {9, 3}};
    for (auto b : bounds) EXPECT_EQ(h.upperBoundIndex(b.t), b.index) << "at " << b.t;
}

TEST_F(ParameterHandlerTest, PointsCloserThanAFloatStepGiveTheLaterValue) {
    char lines[64];
    // Nine significant digits bring a float back exactly, so the second time is read as the very
    // next float after 1. The lookup at 1 + 2^-24 lies halfway between the two, yet gives 20 and
    // not the interpolated 15.
    std::snprintf(lines, sizeof lines, "1 10\n%.9g 20\n", double(std::nextafter(1.0f, 2.0f)));
    ParameterHandler h;
    readPoints(h, lines);
    ASSERT_EQ(h.size(), 2);
    ASSERT_EQ(h.times()[1], std::nextafter(1.0f, 2.0f));
    EXPECT_EQ(h.getValue(1.0 + std::ldexp(1.0, -24), slots_), 20.0);
}

TEST_F(ParameterHandlerTest, KeepZero) {
    ParameterHandler h;
    readPoints(h, "0 0\n1 10\n2 30\n");
    // An interval with a zero at either end gives zero throughout, where getValue would give 5
    // here. Between 10 and 30 there is no zero, so 1.5 is interpolated as usual.
    EXPECT_EQ(h.getValueKeepZero(0.5, slots_), 0.0);
    EXPECT_DOUBLE_EQ(h.getValueKeepZero(1.5, slots_), 20.0);

    ParameterHandler g;
    readPoints(g, "0 5\n1 0\n2 10\n");
    // The zero at time 1 silences the intervals on both sides of it.
    EXPECT_EQ(g.getValueKeepZero(0.5, slots_), 0.0);
    EXPECT_EQ(g.getValueKeepZero(1.5, slots_), 0.0);
    EXPECT_DOUBLE_EQ(g.getValue(0.5, slots_), 2.5);
    EXPECT_DOUBLE_EQ(g.getValue(1.5, slots_), 5.0);
}

TEST_F(ParameterHandlerTest, SlotValuesFollowTheVector) {
    ParameterHandler h;
    // This read enlarges slots_ to four entries, which makes the writes to slots_[3] below valid.
    h.initParamStrict("@3@", slots_, 0, 0.5f);
    slots_[3] = 7.25;
    EXPECT_EQ(h.getValue(0, slots_), 7.25);
    slots_[3] = 8;
    EXPECT_EQ(h.getValue(0, slots_), 8.0);
    EXPECT_EQ(h.getValueKeepZero(0, slots_), 8.0);

    norvix::Vector<double> shorter(2, 1.0);  // a frame's older, shorter copy
    try {
        // The vector passed to a lookup need not be the one used for the read, so its length is
        // checked: slot 3 does not exist among two, and the error names both numbers.
        h.getValue(0, shorter);
        FAIL() << "no error";
    } catch (const InternalError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("slot 3"), std::string::npos) << what;
        EXPECT_NE(what.find(" 2 "), std::string::npos) << what;
        EXPECT_EQ(e.exitValue(), -1);
    }
}

TEST_F(ParameterHandlerTest, MinimumMaximumAndConstancy) {
    ParameterHandler undefined;
    EXPECT_FALSE(undefined.isConstant());

    ParameterHandler constant;
    constant.initParamStrict("2.5", slots_, 0, 0.5f);
    EXPECT_EQ(constant.minValue(), 2.5);
    EXPECT_EQ(constant.maxValue(), 2.5);
    EXPECT_TRUE(constant.isConstant());

    ParameterHandler slot;
    slot.initParamStrict("@1@", slots_, 0, 0.5f);
    // A slot can be given any value later, so its range is unbounded and it never counts as
    // constant.
    EXPECT_EQ(slot.minValue(), double(-std::numeric_limits<float>::infinity()));
    EXPECT_EQ(slot.maxValue(), double(std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(slot.isConstant());

    ParameterHandler points;
    readPoints(points, "0 3\n1 -2\n2 7\n");
    EXPECT_EQ(points.minValue(), -2.0);
    EXPECT_EQ(points.maxValue(), 7.0);
    EXPECT_FALSE(points.isConstant());

    ParameterHandler one;
    readPoints(one, "0 3\n");
    // A single point gives the same value at every time.
    EXPECT_TRUE(one.isConstant());

    points.clear();
    EXPECT_FALSE(points.isDefined());
    EXPECT_EQ(points.size(), 0);
    EXPECT_FALSE(points.isConstant());
}

TEST_F(ParameterHandlerTest, ToString) {
    ParameterHandler byDefault;
    byDefault.initParam("", slots_, 0, 0.65f);
    EXPECT_EQ(byDefault.toString("%.3f"), "0.650");
    // The formatted default also becomes the handler's text. A text given by the user is returned
    // as written, so 0.5 does not turn into 0.500.
    EXPECT_EQ(byDefault.text(), "0.650");

    ParameterHandler given;
    given.initParam("0.5", slots_, 0, 0.65f);
    EXPECT_EQ(given.toString("%.3f"), "0.5");

    ParameterHandler file;
    std::string name = write("c.txt", "0 1\n");
    file.initParam(name, slots_, 0, 0.65f);
    EXPECT_EQ(file.toString("%.3f"), name);

    ParameterHandler undefined;
    // Setting the text does not read it; the handler stays undefined and gives an empty string.
    undefined.setText("1");
    EXPECT_EQ(undefined.toString("%.3f"), "");
}

TEST_F(ParameterHandlerTest, NumbersIgnoreTheProcessLocale) {
    std::string name = write("l.txt", "0.5 1.5\n");
    // Under a decimal-comma locale strtod stops at the point and would read 0.25 as 0, so both the
    // constant and the file are checked while it is active.
    krv_test::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no decimal-comma locale available";
    ParameterHandler constant;
    constant.initParamStrict("0.25", slots_, 0, 0.5f);
    EXPECT_EQ(constant.constant(), 0.25f);
    ParameterHandler file;
    file.initParamStrict(name, slots_, 0, 0.5f);
    ASSERT_EQ(file.size(), 1);
    EXPECT_EQ(file.times()[0], 0.5f);
    EXPECT_EQ(file.values()[0], 1.5f);
}

}  // namespace

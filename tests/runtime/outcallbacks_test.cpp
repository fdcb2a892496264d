/*
 * Checks the output callbacks, the progress clock, the error stream and the version banner by the
 * text, fields and exceptions they leave behind. Most tests that print hold a CapturedErrors
 * object while they call the printer and then compare the text it collected. The error stream is
 * shared by the whole process, so the test that moves it to a log also moves it back to stderr.
 * Fatal and panic callbacks must leave by throwing KernelExit, so a FAIL stands right behind each
 * such call.
 */
#include "runtime/outcallbacks.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

using krvtest::CapturedErrors;
using krvtest::TempDir;

namespace {

// Each search resumes one character after the last hit, so overlapping matches count too: a run of
// 71 equals signs holds the 70-character rule twice.
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(HorlogeTest, ShowsProgressOncePerStepForwardAndBack) {
    struct Case {
        const char* name;
        std::vector<float> times;
        int shown;
    } cases[] = {
        {"forward", {0.0f, 0.3f, 0.6f, 1.2f}, 3},
        {"same time again", {0.0f, 0.0f, 0.0f}, 1},
        {"back by less than a step", {1.0f, 0.8f}, 1},
        {"back by a step", {1.0f, 0.5f}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedErrors errors;
        // With a step of 0.5, the forward case shows 0.0, skips 0.3 and shows 0.6 and 1.2, which
        // makes 3. Going back from 1.0 to 0.5 is a full step and counts, while 0.8 is not far
        // enough.
        Horloge* clock = horloge_new(0.0, 10.0, 1, 0.5);
        for (float t : c.times) {
            horloge_settime(clock, t);
            horloge_update(nullptr, clock);
        }
        horloge_free(clock);
        EXPECT_EQ(countOf(errors.text(), "Progress:"), c.shown);
    }
}

TEST(HorlogeTest, NewClockFields) {
    Horloge* clock = horloge_new(1.5, 4.0, 3, -0.25);
    // The step is kept as a magnitude, so -0.25 is stored as 0.25.
    EXPECT_EQ(clock->step, 0.25);
    EXPECT_EQ(clock->flags, 1);
    EXPECT_EQ(clock->current, 1.5);
    // The starting value lies far below the times used here, so the first update is at least a
    // step away and gets shown, even at time 0.
    EXPECT_EQ(clock->lastShown, -4611686018427387904.0);
    // The label holds one tab for each unit of the third argument.
    EXPECT_STREQ(clock->label, "\t\t\t");
    horloge_free(clock);
    horloge_free(nullptr);
}

TEST(ProgressLineTest, Formats) {
    // The sign of the step picks the layout: 0.5 gives reverse video, -0.5 the plain line. The
    // third argument, 1 or 0, decides whether a tab follows the carriage return.
    Horloge* fancy = horloge_new(0.0, 4.0, 1, 0.5);
    Horloge* plain = horloge_new(0.0, 4.0, 0, -0.5);
    struct Case {
        const char* name;
        const Horloge* clock;
        double start, duration, current;
        std::string expected;
    } cases[] = {
        {"reverse video with percent", fancy, 0, 4, 1, "\r\t\033[7mProgress: 1.0000 sec. (25.0%)\033[0m"},
        {"reverse video, no duration", fancy, 0, 0, 1, "\r\t\033[7mProgress: 1.0000 sec.\033[0m"},
        {"plain with percent", plain, 0, 4, 2, "\rProgress: 2.0000 sec. 50.0%"},
        {"plain, no duration", plain, 0, 0, 2, "\rProgress: 2.0000 sec."},
        {"negative time shows 0", plain, 1, 4, -1, "\rProgress: 0.0000 sec. 0.0%"},
        {"no clock", nullptr, 0, 4, 1, "\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The percentage is the time since start over duration, 1 of 4 being 25.0%, and is left
        // out when the duration is 0. In the negative case both the time and the percentage stop
        // at 0.
        EXPECT_EQ(progress_line(c.clock, c.start, c.duration, c.current), c.expected);
    }
    horloge_free(fancy);
    horloge_free(plain);
}

TEST(ErrorStreamTest, UnwritableLogKeepsStderrAndWarns) {
    // Until the catalogue is loaded, lang_getmessage returns the key itself and writes a notice,
    // which would spoil the expected text.
    krvtest::load_built_catalogue();
    CapturedErrors errors;  // messages go to a capture file
    std::string current = error_stream_name();
    const char* requested = "/nonexistent-folder/sub/log.txt";
    // What was captured so far is cut off below, so that only the text written by set_error_stream
    // is compared.
    std::string before = errors.text();
    std::string expected;
    format_string(expected, lang_getmessage("general:changerrfile"), requested, current.c_str());
    set_error_stream(requested);
    EXPECT_EQ(error_stream_name(), current);
    EXPECT_EQ(errors.text().substr(before.size()), expected);
}

TEST(ErrorStreamTest, SwitchingAndSameNameTwice) {
    TempDir dir;
    std::string log = (dir.path() / "run.log").string();
    install_output_callbacks(true);
    set_error_stream(log.c_str());
    FILE* first = error_stream();
    set_error_stream(log.c_str());  // same name: nothing happens
    EXPECT_EQ(error_stream(), first);
    print_info("into the log %d\n", 7);
    // The switch back comes before the log is read, and it leaves stderr in place for the tests
    // that follow.
    set_error_stream("stderr");
    EXPECT_EQ(error_stream(), stderr);
    EXPECT_EQ(error_stream_name(), "stderr");
    EXPECT_EQ(krvtest::read_file(log), "into the log 7\n");
}

TEST(BannerTest, Layout) {
    CapturedErrors errors;
    print_version_banner();
    std::string out = errors.text();
    const std::string equals(70, '='), dashes(70, '-');
    // A search from position 0 backwards can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(out.rfind("\n" + equals + "\n", 0), 0u);
    EXPECT_NE(out.find("version : 2.99.94 (" + std::string(get_build_date()) + ")\n"), std::string::npos);
    EXPECT_NE(out.find(" Prec=Float\n" + dashes + "\n"), std::string::npos);
    EXPECT_NE(out.find("libsndfile"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 71), equals + "\n");
    // Because countOf counts overlaps, exactly 2 also proves that neither rule is longer than 70
    // characters.
    EXPECT_EQ(countOf(out, equals), 2);
}

TEST(BuildDateTest, HasTheCompilerForm) {
    std::string date = get_build_date();
    // Eleven characters of date, a space and eight of time make 20; the compiler pads a one-digit
    // day with a space, so the length does not vary.
    ASSERT_EQ(date.size(), 20u);  // "Nov 15 2013 14:41:10"
    EXPECT_EQ(date[3], ' ');
    EXPECT_EQ(date[11], ' ');
    EXPECT_EQ(date[14], ':');
}

// The fatal callback takes a va_list, which only a function with variable arguments can build.
void callFatal(const OutputCallbacks& cb, const char* format, ...) {
    va_list args;
    va_start(args, format);
    cb.fatal(format, args);
    va_end(args);
}

TEST(EmbeddedCallbacksTest, StoreStatusAndProgressAndThrowOnFatal) {
    const OutputCallbacks& cb = embedded_output_callbacks();
    Globals settings;
    cb.status(&settings, "Initializing...");
    EXPECT_EQ(settings.mStatusText, "Korvane Initializing...");
    cb.status(&settings, nullptr);
    EXPECT_EQ(settings.mStatusText, "Korvane Computing ...");
    cb.progress(&settings, 1.0, 4.0, 2.0, nullptr);
    // One second past the start of 1.0 in a duration of 4.0 gives 0.25; the zero duration below
    // must give 0.0 and not a division by zero.
    EXPECT_DOUBLE_EQ(settings.mProgressFraction, 0.25);
    EXPECT_EQ(settings.mProgressUpdated, 1);
    cb.progress(&settings, 1.0, 0.0, 2.0, nullptr);
    EXPECT_EQ(settings.mProgressFraction, 0.0);
    try {
        callFatal(cb, "bad %d", 5);
        FAIL();
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -1);
        EXPECT_STREQ(e.what(), "bad 5");
    }
    try {
        cb.panic("gone");
        FAIL();
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -1);
        EXPECT_STREQ(e.what(), "gone");
    }
}

// Unlike the embedded callbacks, which carry the message in the exception, the console panic
// prints it and throws a fixed text.
TEST(ConsoleCallbacksTest, PanicEndsThroughKernelExit) {
    CapturedErrors errors;
    try {
        console_output_callbacks().panic("stuck");
        FAIL();
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -1);
        EXPECT_STREQ(e.what(), "KernelExit\n");
    }
    EXPECT_EQ(errors.text(), "**** PANIC: stuck \n");
}

}  // namespace

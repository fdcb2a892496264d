// The scanner's shared pieces: the option rows, value forms and failure shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "driver/leccmd_scan.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

namespace {

// Both sets live outside the group loop, so a name or letter repeated in two different groups
// fails as well as one repeated within a group.
TEST(OptionRows, NamesAndLettersAreUnique) {
    std::set<std::string> names;
    std::set<char> letters;
    for (const leccmd::OptionGroup* group : leccmd::option_groups()) {
        for (const leccmd::LongOption& row : group->longOptions) {
            EXPECT_TRUE(names.insert(row.name).second) << row.name;
            EXPECT_EQ(row.name[0], '-') << row.name;
            // A name of two characters, such as "-S", would look the same as a dash with an option
            // letter.
            EXPECT_GT(std::string(row.name).size(), 2u) << row.name;
        }
        for (const leccmd::LetterOption& row : group->letterOptions)
            EXPECT_TRUE(letters.insert(row.letter).second) << row.letter;
    }
    // Pins the number of steps run after the scan; adding or removing one means changing this
    // number too.
    EXPECT_EQ(leccmd::completion_steps().size(), 14u);
}

// Takes a plain function pointer, so the lambdas passed in cannot capture. An exception of another
// type is not caught here and fails the test through gtest.
std::string failureText(void (*f)()) {
    try {
        f();
    } catch (const krv::ParameterError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        return e.what();
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

std::string text(const char* key, const char* argument) {
    std::string out;
    return format_string(out, lang_getmessage(key), argument);
}

TEST(FailureShapes, Texts) {
    // The messages must be loaded before the first lookup, because the expected texts are built
    // from the same catalogue as the real ones.
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    const std::string prefix = "Korvane::Parameter Error::leccmd::\n";
    EXPECT_EQ(failureText([] { leccmd::fail_unknown("-q9"); }),
              prefix + lang_getmessage("leccmd:unknownflag") + " : -q9\n\n");
    EXPECT_EQ(failureText([] { leccmd::fail_missing("-numC"); }), prefix + text("leccmd:parametermissing", "-numC"));
    // No raw conversion reaches the user: the text is formatted with the argument first.
    const std::string attached = failureText([] { leccmd::fail_missing_attached("-B"); });
    EXPECT_EQ(attached, prefix + text("leccmd:parametermissing", "-B") + " : -B\n\n");
    EXPECT_EQ(attached.find("%s"), std::string::npos);
    std::string ranged;
    // The arguments go in the order lower limit, upper limit, option, value.
    format_string(ranged, lang_getmessage("leccmd:parameterranged"), 1.0, INFINITY, "-R", 0.5);
    EXPECT_EQ(failureText([] { leccmd::fail_ranged(1, INFINITY, "-R", 0.5); }), prefix + ranged);
}

TEST(ValueForms, SizesStepsAndLists) {
    struct SizeCase {
        const char* text;
        int64_t samples;
        double seconds;
    };
    // One of the two units is zero in each row. Text without a number, such as "abc", gives zero
    // in both instead of an error.
    for (const SizeCase& c :
         {SizeCase{"2048", 2048, 0}, {"50ms", 0, 0.05}, {"0.05s", 0, 0.05}, {"1.5s", 0, 1.5}, {"abc", 0, 0}}) {
        leccmd::SizeValue size = leccmd::read_size(c.text);
        EXPECT_EQ(size.samples, c.samples) << c.text;
        EXPECT_DOUBLE_EQ(size.seconds, c.seconds) << c.text;
    }
    // Unlike a size, a step may be a fraction of a sample.
    leccmd::StepValue step = leccmd::read_step("12.5");
    EXPECT_EQ(step.samples, 12.5);
    EXPECT_EQ(step.seconds, 0);
    step = leccmd::read_step("10ms");
    EXPECT_EQ(step.samples, 0);
    EXPECT_DOUBLE_EQ(step.seconds, 0.01);

    leccmd::TwoInputs both = leccmd::split_inputs("a=1,2::b=3");
    EXPECT_EQ(both.first, "a=1,2");
    EXPECT_TRUE(both.hasSecond);
    EXPECT_EQ(both.second, "b=3");
    leccmd::TwoInputs one = leccmd::split_inputs("x");
    EXPECT_EQ(one.first, "x");
    EXPECT_FALSE(one.hasSecond);

    using List = std::vector<std::string>;
    // The parentheses keep the commas of the list from splitting the macro arguments.
    EXPECT_EQ(leccmd::split_list("1,,2,"), (List{"1", "", "2"}));
    EXPECT_EQ(leccmd::split_list(",a"), (List{"", "a"}));
    EXPECT_EQ(leccmd::split_list(""), List{});

    EXPECT_TRUE(leccmd::is_numeric_text("-6"));
    EXPECT_TRUE(leccmd::is_numeric_text(" 1e+3,2.5"));
    EXPECT_FALSE(leccmd::is_numeric_text("12a"));
    // Conversion stops at the first character that does not fit, so a caller that needs a whole
    // number has to check the text first.
    EXPECT_EQ(leccmd::to_int(" 42abc"), 42);
    EXPECT_EQ(leccmd::to_real("2.5x"), 2.5);
}

}  // namespace

/*
 * Checks the printed and thrown forms of messages: the column layout of parameter lines, the
 * lengths at which long texts are cut, and the exceptions that end a run. CapturedErrors collects
 * the printed output so it can be compared exactly.
 */
#include "runtime/langmessages.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

using krvtest::CapturedErrors;

namespace {

TEST(PrintParamLineTest, ColonLandsInColumn32) {
    // Columns count from 0 and include the leading blank: blank plus "num thread limit" is 17
    // characters, so 15 blanks bring the colon to 32. With two colons, the label ends at the first
    // and the rest starts at the last, so the 2 between them is lost.
    struct Case {
        const char* format;
        int value;
        std::string expected;
    } cases[] = {
        {"num thread limit  : %d ", 4, " num thread limit" + std::string(15, ' ') + ": 4 \n"},
        {"no colon %d", 7, " no colon 7\n"},
        // A label reaching past column 32 is overwritten from the colon on.
        {"a label that is much longer than the column: %d", 1,
         " a label that is much longer tha: 1\n"},
        {"two: %d: x", 2, " two" + std::string(28, ' ') + ": x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        CapturedErrors errors;
        print_param_line(c.format, c.value);
        EXPECT_EQ(errors.text(), c.expected);
    }
}

TEST(PrintParamLineTest, LongFormatIsCutAtColumn217) {
    CapturedErrors errors;
    std::string format(500, 'x');
    print_param_line("%s", format.c_str());
    print_param_line(format.c_str());
    std::string out = errors.text();
    // Two lines were printed; the first is skipped, and only the one whose format itself was too
    // long is compared.
    std::string second = out.substr(out.find('\n') + 1);
    EXPECT_EQ(second, " " + std::string(217, 'x') + "\n");
}

TEST(FatalErrorTest, ThrowsKernelExitCutAt1023Characters) {
    std::string longText(3000, 'a');
    try {
        fatal_error("%s", longText.c_str());
        FAIL();
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        EXPECT_EQ(e.category(), 17);
        EXPECT_EQ(std::string(e.what()), std::string(1023, 'a'));
    }
}

TEST(FormatStringTest, CutsAt2047Characters) {
    std::string out;
    std::string longText(5000, 'b');
    // Comparing addresses shows that the result is the caller's own string, so the call can be
    // used directly in an expression.
    EXPECT_EQ(&format_string(out, "%s", longText.c_str()), &out);
    EXPECT_EQ(out, std::string(2047, 'b'));
    // out still holds the long text here, so this also shows that old content is replaced.
    EXPECT_EQ(format_string(out, "%d-%s", 3, "x"), "3-x");
}

TEST(KernelExitTest, NonZeroAndZeroCodes) {
    try {
        kernel_exit(-1);
        FAIL();
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -1);
        EXPECT_STREQ(e.what(), "KernelExit\n");
    }
    // Exit code 0 takes its text from the catalogue, unlike the fixed text for -1 above, so one is
    // loaded first.
    krvtest::load_built_catalogue();
    CapturedErrors errors;
    try {
        kernel_exit(0);
        FAIL();
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), 0);
        const std::string text = lang_getmessage("krv:prematureterm");
        EXPECT_EQ(e.what(), text);
        std::string out = errors.text();
        // Only the end of the output is compared; the 2 stands for the newlines before and after
        // the text.
        EXPECT_EQ(out.substr(out.size() - text.size() - 2), "\n" + text + "\n");
    }
}

}  // namespace

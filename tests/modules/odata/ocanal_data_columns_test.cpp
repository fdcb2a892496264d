// The columns of the data tables: the format check, the inline list of the command line, the
// column description file and the printing of values whatever the locale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "comma_locale.h"
#include "modules/odata/ocanal-data_columns.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "test_support.h"

namespace {

// The expected messages are looked up in the same catalogue as the ones under test, so it must be
// loaded before the first test. The checks then depend on message keys and arguments, not on the
// wording.
class ColumnsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }
};

// A call without arguments picks this overload over the template, so the message is taken as it
// stands and a percent sign in it is not read as a conversion.
std::string text_of(const char* key) { return lang_getmessage(key); }

template <class... Args>
std::string text_of(const char* key, Args... args) {
    std::string text;
    // The arguments are handed on to a printf-like format, which is why callers pass names as C
    // strings and not as std::string.
    format_string(text, lang_getmessage(key), args...);
    return text;
}

std::string warning(const std::string& text) { return "\n*** WARNING: " + text + "\n"; }
std::string error(const std::string& text) { return "\n*** ERROR: " + text + "\n"; }

// The fatal text of a call, or "" when it returns.
template <class F>
std::string fatal_text(F call) {
    // Another exception type is not caught here and fails the test by itself. The exit value is
    // checked with EXPECT, so a wrong value is reported and the text is still returned for
    // comparison.
    try {
        call();
    } catch (const krv::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        return e.what();
    }
    return "";
}

// Writes each column as its code followed by its format in brackets, in list order:
// "4[\n%f\t]8[%f\t]" is column 4, then column 8. An empty list gives an empty text.
std::string describe(const ColumnList& list) {
    std::string text;
    for (const ColumnNode& c : list) text += std::to_string(c.code) + "[" + c.format + "]";
    return text;
}

// ---- countFormatConversions

TEST_F(ColumnsTest, FormatConversionsAreCountedOrRefused) {
    // A count of -1 means the format is refused, while 0 is a valid text without conversions.
    // "%.f3" counts one, since the precision may be empty and the 3 is plain text, but "%%" is
    // refused although printf would accept it.
    const struct {
        const char* format;
        int count;
    } cases[] = {
        {"%f", 1},     {"%-8.3e", 1}, {"%12g", 1},  {"%.3E", 1}, {"a%fb", 1}, {"%.f3", 1}, {"%-08.3f", 1},
        {"%f%f", 2},   {"x", 0},      {"", 0},      {"%d", -1},  {"%%", -1},  {"%5", -1},  {"%.3", -1},
        {"%-", -1},    {"\\x", -1},   {"%f\\", -1}, {"%s", -1},  {"%n", -1},  {"%*f", -1}, {"%--f", -1},
        {"%.3.2f", -1}, {"%lf", -1},
    };
    for (const auto& c : cases) {
        // The function rewrites the escapes inside its argument, so it needs a string of its own
        // and cannot take the literal.
        std::string format = c.format;
        EXPECT_EQ(countFormatConversions(format), c.count) << c.format;
    }
}

TEST_F(ColumnsTest, EscapesBecomeTheirCharacters) {
    // The doubled backslashes put a backslash and a letter into the format, as a user would type
    // them. The call must both count the two conversions and turn these pairs into a real tab and
    // newline.
    std::string format = "%f\\t%8.2e\\n";
    EXPECT_EQ(countFormatConversions(format), 2);
    EXPECT_EQ(format, "%f\t%8.2e\n");
}

// ---- Inline list

TEST_F(ColumnsTest, InlineListNamesAreLowerCasedAndGetTheirFormats) {
    // The names are sorted into two lists, each with its own first column, whose format starts
    // with the newline. In "t,f,a" the time goes to the frames as 2, and 4 and 8 go to the bins. A
    // refused name takes no place: in "t,foo,amp" the amplitude still becomes the first bin column
    // and gets the newline.
    const struct {
        const char* text;
        int kind;
        std::string bins, frames, warnings;
    } cases[] = {
        {"t,f,a", 1, "4[\n%f\t]8[%f\t]", "2[\n%f\t]", ""},
        {"T,F,Amp", 1, "4[\n%f\t]8[%f\t]", "2[\n%f\t]", ""},
        {"i;chan pr\tpi", 1, "0[\n%g\t]1[%f\t]2[%f\t]3[%f\t]", "", ""},
        {"number,time,index", 3, "0[\n%g\t]", "1[\n%g\t]2[%f\t]", ""},
        {"t,foo,amp", 1, "8[\n%f\t]", "2[\n%f\t]", warning(text_of("ocanal-data:unknownpar", "foo"))},
        {"t,spl", 1, "13[\n%f\t]", "2[\n%f\t]", warning(text_of("ocanal-data:wrongpar", "spl"))},
        {"phase", 5, "11[\n%f\t]", "", warning(text_of("ocanal-data:wrongpar", "phase"))},
        {",,amp8db,,", 1, "10[\n%f\t]", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Created anew for each case and before the parse, so that the text compared below holds
        // the warnings of this case alone.
        krvtest::CapturedErrors errors;
        ColumnSet set;
        parse_inline_columns(c.text, c.kind, set);
        EXPECT_EQ(describe(set.bins), c.bins);
        EXPECT_EQ(describe(set.frames), c.frames);
        EXPECT_EQ(set.prefix, std::optional<std::string>("\n"));
        EXPECT_FALSE(set.suffix);
        EXPECT_EQ(errors.text(), c.warnings);
    }
}

// A list of separators alone counts as empty: with no name left there is nothing to print, and
// this ends the program instead of giving a warning.
TEST_F(ColumnsTest, InlineListWithoutANameIsFatal) {
    for (const char* text : {"", ",;", " \t\n;"}) {
        ColumnSet set;
        EXPECT_EQ(fatal_text([&] { parse_inline_columns(text, 1, set); }), error(text_of("ocanal-data:missingargs")))
            << "[" << text << "]";
    }
}

TEST_F(ColumnsTest, LongWordsAreCutBeforeTheLookUp) {
    krvtest::CapturedErrors errors;
    ColumnSet set;
    // The word is cut to 511 characters and the rest of it is dropped, not read as another name.
    // One warning therefore appears, and "amp" after it is still found.
    const std::string word(5000, 'Q');
    parse_inline_columns(("t," + word + ",amp").c_str(), 1, set);
    EXPECT_EQ(describe(set.bins), "8[\n%f\t]");
    EXPECT_EQ(errors.text(), warning(text_of("ocanal-data:unknownpar", std::string(511, 'q').c_str())));
}

TEST_F(ColumnsTest, ColumnsFitTheirKinds) {
    const struct {
        int code;
        std::vector<int> kinds;
    } cases[] = {
        {0, {1, 2, 3, 4}}, {2, {1, 2, 3}},  {4, {1, 2, 3, 4, 5, 6}}, {7, {1, 2}},   {10, {1, 2, 3, 4, 5, 6}},
        {12, {1, 2, 3}},   {14, {4}},       {16, {5}},               {18, {6}},     {19, {1, 5}},
        {20, {}},          {-1, {}},
    };
    for (const auto& c : cases) {
        // Kinds outside a row's list are tried as well, so the table also proves the refusals:
        // code 14 must fit kind 4 and fail for the other eleven. Codes 20 and -1 fit no kind.
        for (int kind = 0; kind <= 11; ++kind) {
            const bool expected = std::find(c.kinds.begin(), c.kinds.end(), kind) != c.kinds.end();
            EXPECT_EQ(column_valid(c.code, kind), expected) << c.code << " kind " << kind;
        }
    }
}

// ---- Column description file

struct FileCase {
    std::string content;
    int kind;
    std::string bins, frames;
    // An unset value means that the file has no such text, which is different from an empty one.
    std::optional<std::string> prefix, suffix;
    std::string messages;
};

TEST_F(ColumnsTest, ColumnFiles) {
    // A quoted format is divided among the names after it, one conversion each with the text
    // around it: "\n%8.3f %8.3f" gives "\n%8.3f " and "%8.3f". If the count does not match or the
    // format is refused, the default formats are used with a warning. A # line before the column
    // lines sets the prefix, the last one winning, and one after them sets the suffix. An
    // invalidpar warning gives the position from 0, and the column is kept.
    const std::vector<FileCase> cases = {
        {"\"\\n%8.3f %8.3f\" freq amp\n", 1, "4[\n%8.3f ]8[%8.3f]", "", {}, {}, ""},
        {"\"%f %f\" freq amp adb\n", 1, "4[\n%f\t]8[%f\t]9[%f\t]", "", {}, {},
         warning(text_of("ocanal-data:numberargs"))},
        {"\"%d\" amp\n", 1, "8[\n%f\t]", "", {}, {}, warning(text_of("ocanal-data:formaterror"))},
        {"\"%f\\t%f\" freq amp\n", 1, "4[%f\t]8[%f]", "", {}, {}, ""},
        {"#Frame:\nt\nfreq amp\n", 1, "4[\n%f\t]8[%f\t]", "2[\n%f\t]", "Frame:", {}, ""},
        {"t\n#after\nfreq\n", 1, "4[\n%f\t]", "2[\n%f\t]", {}, "after", ""},
        {"spl\n", 1, "13[\n%f\t]", "", {}, {}, warning(text_of("ocanal-data:invalidpar", 0))},
        {"amp,spl\n", 1, "8[\n%f\t]13[%f\t]", "", {}, {}, warning(text_of("ocanal-data:invalidpar", 1))},
        {"", 1, "", "", {}, {}, ""},
        {"\n\n\namp\n", 1, "8[\n%f\t]", "", {}, {}, ""},  // newline-only lines do not count
        {"amp\r\n", 1, "8[\n%f\t]", "", {}, {}, ""},
        {"hello world\namp\n", 1, "8[\n%f\t]", "", {}, {},
         warning(text_of("ocanal-data:nocolumnline", "hello world"))},
        // Four lines at most: the fifth is not read.
        {"#a\n#b\n#c\nt\namp\n", 1, "", "2[\n%f\t]", "c", {}, ""},
        // A user format reaches printf only when it holds nothing but float conversions.
        {"\"%s\" amp\n", 1, "8[\n%f\t]", "", {}, {}, warning(text_of("ocanal-data:formaterror"))},
        {"\"%n\" amp\n", 1, "8[\n%f\t]", "", {}, {}, warning(text_of("ocanal-data:formaterror"))},
        {"\"%*f\" amp\n", 1, "8[\n%f\t]", "", {}, {}, warning(text_of("ocanal-data:formaterror"))},
        {"\"%f%%\" amp\n", 1, "8[\n%f\t]", "", {}, {}, warning(text_of("ocanal-data:formaterror"))},
    };
    krvtest::TempDir dir;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.content);
        const auto path = dir.write("columns.txt", c.content);
        krvtest::CapturedErrors errors;
        ColumnSet set;
        read_column_file(path.c_str(), c.kind, set);
        EXPECT_EQ(describe(set.bins), c.bins);
        EXPECT_EQ(describe(set.frames), c.frames);
        EXPECT_EQ(set.prefix, c.prefix);
        EXPECT_EQ(set.suffix, c.suffix);
        EXPECT_EQ(errors.text(), c.messages);
    }
}

TEST_F(ColumnsTest, ColumnFileFailures) {
    krvtest::TempDir dir;
    // In a file an unknown name is fatal, whereas the inline list warns and goes on. The name is
    // reported in lower case, so "Amp" appears as "amp".
    const struct {
        std::string content;
        std::string error;
    } cases[] = {
        {"\"%f freq\n", error(text_of("ocanal-data:parserror"))},
        {"freq foo\n", error(text_of("ocanal-data:unknownpar", "foo"))},
        {"t Amp\n", error(text_of("ocanal-data:unknownpar", "amp"))},  // a frame line takes frame names only
    };
    for (const auto& c : cases) {
        const auto path = dir.write("columns.txt", c.content);
        ColumnSet set;
        EXPECT_EQ(fatal_text([&] { read_column_file(path.c_str(), 1, set); }), c.error) << c.content;
    }
    // This name is never written to the directory, so opening it must fail, and the message has to
    // carry the full path.
    const std::string missing = (dir.path() / "missing.txt").string();
    ColumnSet set;
    EXPECT_EQ(fatal_text([&] { read_column_file(missing.c_str(), 1, set); }),
              error(text_of("ocanal-data:openerror", missing.c_str())));
}

// Lines longer than the 512-byte buffer go on as the next line; nothing is read past it.
TEST_F(ColumnsTest, LongLinesAreSplitIntoPieces) {
    krvtest::TempDir dir;
    {
        // 508 blanks, "amp" ends the first piece of 511 characters; "freq" is the next line.
        const auto path = dir.write("columns.txt", std::string(508, ' ') + "ampfreq\n");
        krvtest::CapturedErrors errors;
        ColumnSet set;
        read_column_file(path.c_str(), 1, set);
        // The piece holds 508 + 3 = 511 characters, which with the terminator fills the buffer.
        // "freq" therefore counts as a second line, and its column joins the same list without a
        // leading newline.
        EXPECT_EQ(describe(set.bins), "8[\n%f\t]4[%f\t]");
        EXPECT_EQ(errors.text(), "");
    }
    {
        // "amp " takes 4 of the 511 characters, leaving 507 for the unknown word. The fatal error
        // ends the reading before the remaining letters are seen.
        const auto path = dir.write("columns.txt", "amp " + std::string(5000, 'Z') + "\n");
        ColumnSet set;
        EXPECT_EQ(fatal_text([&] { read_column_file(path.c_str(), 1, set); }),
                  error(text_of("ocanal-data:unknownpar", std::string(507, 'z').c_str())));
    }
}

// ---- Printing

TEST_F(ColumnsTest, ValuesPrintWithAPointInEveryLocale) {
    krvtest::TempDir dir;
    const auto path = dir.path() / "values.txt";
    const struct {
        const char* format;
        double value;
        const char* text;
    } cases[] = {
        {"\n%f\t", 1.5, "\n1.500000\t"},
        {"<%-8.3e>", -0.25, "<-2.500e-01>"},
        {"%g;", 1e-7, "1e-07;"},
        {"a%.1Eb", 12345.0, "a1.2E+04b"},
    };
    // Stays in force until the test ends, so each value is printed under it. A failure message
    // tells whether the comma locale was really active.
    krv_test::CommaLocale comma;
    for (const auto& c : cases) {
        std::FILE* stream = std::fopen(path.c_str(), "w");
        ASSERT_NE(stream, nullptr);
        print_column_value(stream, c.format, c.value);
        // The stream is buffered, so it must be closed before the file is read back.
        std::fclose(stream);
        EXPECT_EQ(krvtest::read_file(path), c.text) << c.format << (comma.active() ? " (comma locale)" : "");
    }
}

}  // namespace

/*
 * Checks the runtime's helpers by comparing return values, cursor positions and stderr text with
 * fixed expectations, from opening parameter files and reading their lines and fields to name
 * tables and peak interpolation. Fatal cases run inside fatalText, and the result is compared with
 * text that catalogueText or errorText builds from a message key, so the wording itself is not
 * spelled out here. Where stderr is the result, a test starts a capture, makes the call and
 * collects the text before it starts another. The field tests carry one cursor through several
 * reads, so the order of those calls matters.
 */
#include "runtime/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "comma_locale.h"
#include "paramfile_fixture.h"
#include "runtime/settings/brkpoint.h"

using krvtest::catalogueText;
using krvtest::errorText;
using krvtest::fatalText;

namespace {

class ParamFiles : public krvtest::ParamFileTest {};

std::string slurp(std::FILE* f) {
    std::string s;
    // Must be an int: getc returns EOF outside the range of unsigned char, and a char could
    // confuse it with the byte 0xff.
    int c;
    while ((c = std::getc(f)) != EOF) s += static_cast<char>(c);
    return s;
}

TEST_F(ParamFiles, PlainNamesAreLookedUpUnderKrvparams) {
    write("a.txt", "in D\n");
    std::FILE* f = open_paramfile("a.txt", false);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(slurp(f), "in D\n");
    std::fclose(f);

    std::ifstream stream;
    open_paramstream("a.txt", stream, true);
    ASSERT_TRUE(stream.is_open());
    std::string word;
    stream >> word;
    EXPECT_EQ(word, "in");
    // The stream has to read numbers with a decimal point whatever the global C++ locale is, so it
    // must carry the classic one.
    EXPECT_EQ(stream.getloc().name(), std::locale::classic().name());
}

// Names that begin with ./ or ../, absolute paths and drive-letter names are tried exactly as
// given, while the bare missing.txt is tried as dir + "/missing.txt". The path in the error
// message reveals which file was tried, so none of them needs to exist.
TEST_F(ParamFiles, ExplicitNamesAndMissingFiles) {
    const std::string absolute = dir + "/sub/krv-missing.txt";
    struct Case {
        std::string name, pathTried;
    } cases[] = {
        {"./krv-missing.txt", "./krv-missing.txt"},
        {"../x/krv-missing.txt", "../x/krv-missing.txt"},
        {absolute, absolute},
        {"C:krv-missing.txt", "C:krv-missing.txt"},
        {"missing.txt", dir + "/missing.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = catalogueText("util:bpopenerror", c.pathTried.c_str());
        // Both openers must fail with the same message, and passing false as the flag does not
        // make a missing file acceptable.
        EXPECT_EQ(fatalText([&] { open_paramfile(c.name.c_str(), false); }), expected);
        std::ifstream stream;
        EXPECT_EQ(fatalText([&] { open_paramstream(c.name.c_str(), stream, false); }), expected);
    }
}

TEST_F(ParamFiles, WithoutKrvparamsNamesAreUsedAsGiven) {
    // The null entry stands for an unset variable and "" for one that is set but empty. Neither
    // may add a prefix: an empty value joined with a slash would give /krv-missing.txt. The cast
    // gives both list entries the same type, which the loop needs to deduce the list.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value) setenv("KRVPARAMS", value, 1);
        else unsetenv("KRVPARAMS");
        EXPECT_EQ(fatalText([] { open_paramfile("krv-missing.txt", false); }),
                  catalogueText("util:bpopenerror", "krv-missing.txt"));
    }
}

// The two openers differ here: open_paramfile treats an empty name as fatal, with a message of its
// own, but returns null for a null name. open_paramstream returns quietly for both and leaves the
// stream closed.
TEST_F(ParamFiles, EmptyAndNullNames) {
    EXPECT_EQ(fatalText([] { open_paramfile("", false); }), catalogueText("util:bpopenerror_empty"));
    EXPECT_EQ(open_paramfile(nullptr, false), nullptr);
    std::ifstream stream;
    open_paramstream("", stream, false);
    open_paramstream(nullptr, stream, false);
    EXPECT_FALSE(stream.is_open());
}

// A separator inside the name is not enough: a/b is not explicit, and neither is .a, where no
// slash follows the dot. A leading backslash and a drive letter count on every platform the test
// runs on.
TEST(ExplicitPath, Forms) {
    EXPECT_TRUE(is_explicit_path("./a"));
    EXPECT_TRUE(is_explicit_path("../a"));
    EXPECT_TRUE(is_explicit_path("/a"));
    EXPECT_TRUE(is_explicit_path("\\a"));
    EXPECT_TRUE(is_explicit_path("C:a"));
    EXPECT_FALSE(is_explicit_path("a/b"));
    EXPECT_FALSE(is_explicit_path(".a"));
    EXPECT_FALSE(is_explicit_path("a"));
    EXPECT_FALSE(is_explicit_path(""));
}

// ---- Line readers

std::FILE* fileWith(const std::string& content) {
    std::FILE* f = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), f);
    // Going from writing to reading on one stream requires a reposition, and the readers must
    // start at the first byte.
    std::rewind(f);
    return f;
}

// Collects lines until the chosen reader returns null, so both readers go through the same loop
// and their results can be compared directly.
std::vector<std::string> linesOf(const std::string& content, bool useString) {
    std::FILE* f = fileWith(content);
    std::vector<std::string> lines;
    std::string text;
    for (;;) {
        const char* line = useString ? read_paramline_string(f, text) : read_paramline(f);
        if (!line) break;
        // Copied before the next read, because the string reader is handed the same text object
        // each time round.
        lines.emplace_back(line);
    }
    std::fclose(f);
    return lines;
}

// CRLF counts as one line end and a lone CR also ends a line. Blank lines, lines of only spaces
// and tabs, and lines with # in the first column are dropped, but "  #c" is kept because its # is
// indented. A last line without a line end is still delivered, and the 3000-character line must
// come back whole, with the next line intact.
TEST(ParamLines, BothReadersGiveTheSameLines) {
    const std::string longLine(3000, '7');
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"a 1\r\nb 2\r\n", {"a 1", "b 2"}},
        {"a 1\nb 2\n", {"a 1", "b 2"}},
        {"a 1\rb 2", {"a 1", "b 2"}},
        {"#c\n\n\t \n  #c\nlast", {"  #c", "last"}},
        {longLine + "\nx 1\n", {longLine, "x 1"}},
        {"", {}},
        {"# only\n\n", {}},
    };
    for (const Case& c : cases) {
        for (bool useString : {false, true}) {
            // Only the first 20 characters go into the trace, which keeps the 3000-character case
            // out of failure messages.
            SCOPED_TRACE(c.content.substr(0, 20) + (useString ? " (string)" : ""));
            EXPECT_EQ(linesOf(c.content, useString), c.lines);
        }
    }
}

// ---- Fields

class ParamFields : public krvtest::ParamFileTest {};

// The last argument decides what a failed read does: true makes it fatal, false makes it return 0.
// Running out of text has its own message, general:nomoreparams, distinct from the one for a field
// that is not a number.
TEST_F(ParamFields, ReadsDoublesThenStopsAtTheEnd) {
    const char* line = "1 2";
    const char* cursor = line;
    double v = 0;
    EXPECT_EQ(read_paramfield(&cursor, &v, 2, true), 1);
    EXPECT_EQ(v, 1.0);
    EXPECT_EQ(read_paramfield(&cursor, &v, 2, true), 1);
    EXPECT_EQ(v, 2.0);
    const char* end = cursor;
    EXPECT_EQ(read_paramfield(&cursor, &v, 2, false), 0);
    // An optional read at the end must not move the cursor, so the required read that follows
    // still finds the end of the text.
    EXPECT_EQ(cursor, end);
    EXPECT_EQ(fatalText([&] { read_paramfield(&cursor, &v, 2, true); }), errorText("general:nomoreparams"));
}

TEST_F(ParamFields, FieldsThatAreNotNumbers) {
    const char* line = "1 x 3";
    const char* cursor = line;
    double v = 0;
    ASSERT_EQ(read_paramfield(&cursor, &v, 2, true), 1);
    const char* atX = cursor;
    EXPECT_EQ(fatalText([&] { read_paramfield(&cursor, &v, 2, true); }),
              catalogueText("general:nomatchparams", "x 3"));
    // Puts the cursor back on "x 3", so the optional read starts from the same place as the fatal
    // one, wherever that one left the cursor.
    cursor = atX;
    // An optional read that meets x returns 0 and leaves v at 1.0, yet it steps over the field:
    // the next read yields 3. This differs from the end of the text, where the cursor stays put.
    EXPECT_EQ(read_paramfield(&cursor, &v, 2, false), 0);
    EXPECT_EQ(v, 1.0);
    EXPECT_EQ(read_paramfield(&cursor, &v, 2, true), 1);
    EXPECT_EQ(v, 3.0);

    // A cursor that points to a null line, and a null cursor, are reported as a mismatch with
    // empty text, not as the end of the parameters.
    const char* none = nullptr;
    EXPECT_EQ(fatalText([&] { read_paramfield(&none, &v, 2, true); }), catalogueText("general:nomatchparams", ""));
    EXPECT_EQ(read_paramfield(&none, &v, 2, false), 0);
    // A bare nullptr carries no cursor type, so the cast selects the const char** form; the next
    // test uses the char** form.
    EXPECT_EQ(fatalText([&] { read_paramfield(static_cast<const char**>(nullptr), &v, 2, true); }),
              catalogueText("general:nomatchparams", ""));
}

// The third argument must agree with the type of the destination: 0 goes with float, 1 with int
// and 2 with double.
TEST_F(ParamFields, TypesAndCursorForms) {
    char line[] = "7.9\t-2.5 4";
    char* cursor = line;
    int i = 0;
    EXPECT_EQ(read_paramfield(&cursor, &i, 1, true), 1);
    EXPECT_EQ(i, 7);
    // Reading 7.9 as an int stores 7 but consumes the whole field. The cursor stops on the tab,
    // three characters in; stopping at the point would leave .9 to be read as the next field.
    EXPECT_EQ(cursor, line + 3);
    float f = 0;
    EXPECT_EQ(read_paramfield(&cursor, &f, 0, true), 1);
    EXPECT_EQ(f, -2.5f);
    double d = 0;
    EXPECT_EQ(read_paramfield(&cursor, &d, 2, true), 1);
    EXPECT_EQ(d, 4.0);
}

// A conversion that followed LC_NUMERIC would stop at the point and read 0.5 as 0. The second
// field also shows that the cursor passed the whole first one. The values are exact in binary, so
// plain equality works, and comma restores the locale when the test ends.
TEST_F(ParamFields, DecimalCommaLocaleDoesNotChangeReading) {
    krv_test::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no decimal-comma locale available";
    const char* cursor = "0.5 1.5";
    double a = 0, b = 0;
    float f = 0;
    read_paramfield(&cursor, &a, 2, true);
    read_paramfield(&cursor, &b, 2, true);
    EXPECT_EQ(a, 0.5);
    EXPECT_EQ(b, 1.5);
    cursor = "0.25";
    read_paramfield(&cursor, &f, 0, true);
    EXPECT_EQ(f, 0.25f);
}

// ---- Writes and pipes

TEST_F(ParamFiles, ShortWritesAreFatal) {
    std::FILE* full = std::fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full";
    // Without buffering the device's error reaches the write call itself. With a buffer, these 12
    // bytes would be accepted and the failure would appear only at a flush or at fclose.
    std::setvbuf(full, nullptr, _IONBF, 0);
    const float data[3] = {1, 2, 3};
    EXPECT_EQ(fatalText([&] { checked_fwrite(data, 4, 3, full); }), errorText("util:writeerror"));
    EXPECT_EQ(fatalText([&] { checked_fwrite_floats(data, 3, full); }), errorText("util:writeerror"));
    std::fclose(full);

    std::FILE* f = std::tmpfile();
    // The result counts floats, not bytes: 3 items of 4 bytes leave the file position at 12.
    EXPECT_EQ(checked_fwrite_floats(data, 3, f), 3u);
    EXPECT_EQ(std::ftell(f), 12);
    std::fclose(f);
}

TEST(Fifo, PipesAndFiles) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* reader = fdopen(fds[0], "r");
    EXPECT_TRUE(is_fifo(reader));
    std::fclose(reader);
    // fclose on the reader already closed fds[0], which fdopen handed to it, so only the write end
    // is left to close.
    close(fds[1]);
    std::FILE* regular = std::tmpfile();
    EXPECT_FALSE(is_fifo(regular));
    std::fclose(regular);
    // A null stream is reported as a pipe, so a true result does not mean there is a stream to
    // use.
    EXPECT_TRUE(is_fifo(nullptr));
}

// ---- Module names

TEST(ModuleNames, NamesToCodes) {
    // The suffixes -noex and -transp are ignored in either order for gabarit, but not for every
    // name: tremolo gives 1539 and tremolo-noex gives 2816. That code is the answer for unknown,
    // empty and null names, and matching is case-sensitive, so Cross gets it too.
    const std::pair<const char*, int> cases[] = {
        {"gabarit-noex-transp", 513}, {"surface-noex", 517}, {"bande-noex-transp", 512}, {"breakpt-noex", 515},
        {"envscal-en", 525},          {"envscal-ml", 525},   {"clip-norm", 521},         {"sub-noex-det", 524},
        {"fshift-noex", 523},         {"fifof-noex", 518},   {"fof-noex", 519},          {"lpc_inv", 276},
        {"f0p", 274},                 {"f0", 258},           {"raw", 2560},              {"pmul", 802},
        {"num-pos", 2},               {"cross", 768},        {"envelop", 1536},          {"tremolo", 1539},
        {"tremolo-noex", 2816},       {"", 2816},            {"gabarit-transp-noex", 513}, {"Cross", 2816},
    };
    for (const auto& [name, code] : cases) {
        std::string caller = name;
        EXPECT_EQ(get_moduletype(caller.c_str()), code) << name;
        // The lookup has to leave the caller's text alone, so any removal of suffixes must happen
        // on a copy.
        EXPECT_EQ(caller, name);
    }
    EXPECT_EQ(get_moduletype(nullptr), 2816);
}

// This is not the inverse of get_moduletype. Code 1536 comes from envelop but is named envlop, and
// 2560, the code of raw, has no name and gives BADTYPE.
TEST(ModuleNames, CodesToNames) {
    EXPECT_STREQ(moduletype_name(513), "gabarit");
    EXPECT_STREQ(moduletype_name(1536), "envlop");
    EXPECT_STREQ(moduletype_name(1538), "iir");
    EXPECT_STREQ(moduletype_name(768), "cross");
    for (int code : {262, 264, 520, 522, 2560, 999, 2816}) EXPECT_STREQ(moduletype_name(code), "BADTYPE") << code;
}

// The string is changed in place and only at the first match; the result tells whether there was
// one.
TEST(ModuleNames, EraseSubstringTakesTheFirstOccurrence) {
    std::string s = "a-noex-b-noex";
    EXPECT_TRUE(erase_substring(s, "-noex"));
    EXPECT_EQ(s, "a-b-noex");
    EXPECT_FALSE(erase_substring(s, "-transp"));
}

// ---- Names and keywords

class NamesAndKeywords : public krvtest::ParamFileTest {};

TEST_F(NamesAndKeywords, RepresentationsKindsAndMasks) {
    EXPECT_STREQ(representation_name(0x205), lang_getmessage("util:enc_ampphas"));
    EXPECT_STREQ(representation_name(0x100), lang_getmessage("util:enc_complex"));
    EXPECT_STREQ(representation_name(0x1000), lang_getmessage("util:invalid"));
    EXPECT_STREQ(representation_name(0x1f00), lang_getmessage("util:invalid"));
    EXPECT_STREQ(data_kind_name(6), "Amplitude only (replace)");
    EXPECT_STREQ(data_kind_name(8), lang_getmessage("util:invalid"));
    EXPECT_STREQ(data_kind_name(-1), lang_getmessage("util:invalid"));
    EXPECT_EQ(mask_type_code("amp"), 1);
    EXPECT_EQ(mask_type_code("freq"), 2);
    EXPECT_EQ(mask_type_code("weight"), 4);
    // all is 2 + 4, so it covers freq and weight but not amp, which is 1. The unmatched spelling
    // Amp gives 8.
    EXPECT_EQ(mask_type_code("all"), 6);
    EXPECT_EQ(mask_type_code("Amp"), 8);
}

// Known shapes must print nothing. An unknown one is not fatal: it gives shape 0 and a warning,
// which includes the newline before the stars.
TEST_F(NamesAndKeywords, TremoloShapes) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(tremolo_shape("carre"), 1);
    EXPECT_EQ(tremolo_shape("triangle"), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(tremolo_shape("square"), 0);
    std::string expected;
    format_string(expected, "\n*** WARNING: %s\n", lang_getmessage("ampli:badtremtype"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

// With the flag false, 3 comes back untouched and even the floor of 10 is ignored. With it true, 3
// / 2 = 1.5 stands above a floor of 1 but is raised to a floor of 10.
TEST(DivideWithFloor, FlagAndFloor) {
    EXPECT_EQ(divide_with_floor(false, 2, 3, 10), 3.0);
    EXPECT_EQ(divide_with_floor(true, 2, 3, 1), 1.5);
    EXPECT_EQ(divide_with_floor(true, 2, 3, 10), 10.0);
}

// ---- The transposition printout

class Transposition : public krvtest::ParamFileTest {};

// What print_param_line makes of a catalogue text and its arguments.
template <class... Args>
std::string paramLine(const char* key, Args... args) {
    testing::internal::CaptureStderr();
    print_param_line(lang_getmessage(key), args...);
    return testing::internal::GetCapturedStderr();
}

TEST_F(Transposition, ModesAndRanges) {
    const std::pair<int, const char*> modes[] = {
        {0, "analyse-fft:resampling"}, {2, "analyse-fft:spectraldomain"}, {7, "analyse-fft:automatic"}};
    for (const auto& [mode, key] : modes) {
        BPFTable table;
        // A slot with a single value uses the one-value message. The second slot is left as
        // constructed and prints 0.
        table.setConstant(BPT_TRANSPOSITION, 100);
        testing::internal::CaptureStderr();
        print_transposition(mode, table);
        // Has to be collected before paramLine runs, because Google Test allows only one open
        // capture of stderr.
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, paramLine("analyse-fft:transpmode", lang_getmessage(key)) +
                               paramLine("resampler:changepitch", 100.0) + paramLine("resampler:changepitchnc", 0.0));
    }

    BPFTable table;
    table.slots[BPT_TRANSPOSITION].clear();
    table.slots[BPT_TRANSPOSITION].push_back({0, -200});
    table.slots[BPT_TRANSPOSITION].push_back({1, 300});
    // Added without a clear, so the slot's initial 0 stays and the printed range is 0 to 50. The
    // other slot was cleared first and spans just its own two values, -200 to 300.
    table.slots[BPT_TRANSPOSITION_NC].push_back({2, 50});
    testing::internal::CaptureStderr();
    print_transposition(0, table);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, paramLine("analyse-fft:transpmode", lang_getmessage("analyse-fft:resampling")) +
                           paramLine("resampler:changepitch2", -200.0, 300.0) +
                           paramLine("resampler:changepitch2nc", 0.0, 50.0));
}

TEST_F(Transposition, QuietPrintsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so set_quiet does not silence later tests. The child
    // has to exit by itself, and the pattern matches only if its stderr is empty.
    EXPECT_EXIT(
        {
            set_quiet();
            BPFTable table;
            print_transposition(0, table);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

// ---- Peak interpolation

TEST(LagrangePeak, Cases) {
    // Peaks at 2 for i = 1.3. Its logarithm is a parabola, which interpolation on logarithms
    // reproduces exactly, hence the tight tolerance.
    auto gauss = [](int i) { return 2 * std::exp(-(i - 1.3) * (i - 1.3) / 2); };
    // The expected peaks come from a cubic through the logarithms of the four samples. For 1, 3,
    // 3, 1 the top lies at 1.5 with ln 3 + ln 3 / 8 = 1.2359, and exp gives 3.4416; interpolating
    // the plain values would give 3.25. The remaining rows fall back to the larger middle sample,
    // with position 2 when all are zero. A tolerance of 0 demands an exact match.
    struct Case {
        double y[4];
        float value, position;
        double tolerance;
        const char* warning;
    } cases[] = {
        {{1, 3, 3, 1}, 3.4416f, 1.5f, 1e-4, ""},
        {{gauss(0), gauss(1), gauss(2), gauss(3)}, 2.0f, 1.3f, 1e-6, ""},
        {{1, 3, 2, 1}, 3.0213f, 1.0996f, 1e-4, ""},
        {{0, 1, 2, 4}, 2.0f, 2.0f, 0, "warning: lagrange->descriminant negatif\n"},
        {{1, 1, 2, 4}, 2.0f, 2.0f, 1e-6, "warn: lagrange replaced peak out of range \n"},
        {{0, 1, 2, 3}, 2.0f, 2.0f, 0, ""},
        {{0, 0, 0, 0}, 0.0f, 2.0f, 0, ""},
        {{0, 2, 1, 0}, 2.0f, 1.0f, 1e-6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y[0] << " " << c.y[1] << " " << c.y[2] << " " << c.y[3]);
        testing::internal::CaptureStderr();
        LagrangePeak peak = lagrange_peak(c.y[0], c.y[1], c.y[2], c.y[3]);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        // Zero samples have no finite logarithm, so this makes sure that no infinity or NaN
        // reaches the result.
        EXPECT_TRUE(std::isfinite(peak.value) && std::isfinite(peak.position));
        EXPECT_NEAR(peak.value, c.value, c.tolerance);
        EXPECT_NEAR(peak.position, c.position, c.tolerance);
    }
}

}  // namespace

/*
 * Opens names of the form file::selection and checks how the selection is split off, parsed and
 * applied. A test usually goes through open_named, then sets frame or matrix headers by hand on
 * the returned file and asks what passes, so no frame data has to be read. Row and column queries
 * work against the matrix header set last, hence header first, query second. Failed parses are
 * judged by the exact text on standard error and by the values that were kept.
 */
#include "PELMAR_SDIF/pelmar/SdifSelect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifFrame.h"
#include "PELMAR_SDIF/pelmar/SdifList.h"
#include "PELMAR_SDIF/pelmar/SdifMatrix.h"
#include "sdif_test_support.h"

using namespace sdif;
using namespace sdiftest;
using ::testing::EndsWith;
using ::testing::StartsWith;

namespace {

// A file opened in the types-only mode under the name: the selection is parsed as for any file.
struct Opened {
    File file;
    std::string printed;  // on standard error while it opened
};

// The library is set up before the capture starts, so printed holds just what the open itself
// wrote. GoogleTest allows one standard error capture at a time, so this must not be called while
// another is running.
Opened open_named(const std::string& name) {
    library();
    ::testing::internal::CaptureStderr();
    File file(SdifFileOpen(name.c_str(), ePredefinedTypes));
    return {std::move(file), ::testing::internal::GetCapturedStderr()};
}

// Takes the first value of each element and drops the second part of a range or delta: "#1-2"
// gives {1}. It follows the nodes directly, so the list's own read position stays where it was.
std::vector<std::int32_t> ints(SdifList* list) {
    std::vector<std::int32_t> values;
    for (SdifListNode* n = list->Head; n != nullptr; n = n->Next)
        values.push_back(static_cast<SelectionElement*>(n->Data)->Value.Int);
    return values;
}

// Overwrites the file's current frame header, so one opened file can be asked about many frames in
// turn. Size 16 and a matrix count of 0 are placeholders, as no matrices follow.
bool frame_passes(SdifFile* f, std::int32_t stream, double time, const char* signature = "1FQ0") {
    SdifFileSetFrameHeader(f, sig(signature), 16, 0, stream, time);
    return SdifFileFrameSelected(f) == 1;
}

// Rows are numbered from 1. The four-column header set here stays in force after the return, and
// later row and column counts on the same file refer to it.
std::vector<std::uint32_t> selected_rows(SdifFile* f, std::uint32_t rows) {
    SdifFileSetMatrixHeader(f, sig("1FQ0"), eFloat4, rows, 4);
    std::vector<std::uint32_t> out;
    for (std::uint32_t r = 1; r <= rows; ++r) {
        if (SdifSelectionRowSelected(f, r)) out.push_back(r);
    }
    return out;
}

// Here item is the text left where parsing stopped, with its separator if one was pending, and
// read is what had already been consumed. The tail carries its own newlines because their number
// differs between errors.
std::string parse_message(const char* section, const char* item, const char* read, const std::string& tail) {
    return std::string("ERROR: SDIF selection: can't parse ") + section + " from '" + item + "'\n(recently read: '" +
           read + "'):\n" + tail;
}

TEST(SdifSelection, NamesAndSections) {
    struct Case {
        const char* name;
        std::function<void(SdifFile*)> check;
    } cases[] = {
        {"f.sdif",
         [](SdifFile* f) {
             EXPECT_STREQ(f->FileName, "f.sdif");
             SdifSelection* s = f->Selection;
             // An empty list places no restriction, which is why any signature, stream, time, row
             // and column passes below.
             for (SdifList* l : {s->stream, s->frame, s->matrix, s->column, s->row, s->time})
                 EXPECT_TRUE(ListIsEmpty(l));
             EXPECT_TRUE(frame_passes(f, 7, 123.0, "XYZW"));
             EXPECT_EQ(selected_rows(f, 3), (std::vector<std::uint32_t>{1, 2, 3}));
             EXPECT_TRUE(SdifFileMatrixSelected(f));
             EXPECT_TRUE(SdifSelectionColumnSelected(f, 4));
             EXPECT_EQ(SdifSelectionRowCount(f), 3u);
             EXPECT_EQ(SdifSelectionColumnCount(f), 4u);
         }},
        {"a::b::#1",
         [](SdifFile* f) {
             // The last "::" is the one that splits, so an earlier one remains part of the file
             // name.
             EXPECT_STREQ(f->FileName, "a::b");
             EXPECT_EQ(ints(f->Selection->stream), std::vector<std::int32_t>{1});
         }},
        {"dir/f.sdif::",
         [](SdifFile* f) {
             EXPECT_STREQ(f->FileName, "dir/f.sdif");
             EXPECT_STREQ(f->Selection->basename, "f.sdif");
         }},
        {"f::#1,3",
         [](SdifFile* f) {
             std::vector<std::int32_t> passed;
             // Stream -1 is not listed yet passes, while the stream count below covers just the
             // listed 1 and 3.
             for (std::int32_t stream : {1, 2, 3, -1}) {
                 if (frame_passes(f, stream, 0)) passed.push_back(stream);
             }
             EXPECT_EQ(passed, (std::vector<std::int32_t>{1, 3, -1}));
             EXPECT_EQ(SdifSelectionStreamCount(f), 2u);
         }},
        {"f::@1.5+0.1",
         [](SdifFile* f) {
             // A plus gives a distance to both sides: 1.5+0.1 spans 1.4 to 1.6, so 1.45 is inside
             // and 1.7 outside.
             EXPECT_TRUE(frame_passes(f, 0, 1.45));
             EXPECT_FALSE(frame_passes(f, 0, 1.7));
         }},
        {"f::@2-1",
         [](SdifFile* f) {
             // The bounds may be written in either order and both belong to the range: 2-1 accepts
             // 1.0 to 2.0 inclusive.
             for (double t : {1.0, 1.5, 2.0}) EXPECT_TRUE(frame_passes(f, 0, t)) << t;
             for (double t : {0.99, 2.01}) EXPECT_FALSE(frame_passes(f, 0, t)) << t;
         }},
        {"f::@0.5,2",
         [](SdifFile* f) {
             EXPECT_TRUE(frame_passes(f, 0, 2.0));
             EXPECT_TRUE(frame_passes(f, 0, 0.5));
             // Separate times are single points, not the ends of a range, so 1.0 between them
             // fails.
             EXPECT_FALSE(frame_passes(f, 0, 1.0));
         }},
        {"f::_2-3",
         [](SdifFile* f) {
             EXPECT_EQ(selected_rows(f, 3), (std::vector<std::uint32_t>{2, 3}));
             EXPECT_EQ(SdifSelectionRowCount(f), 2u);
         }},
        {"f::@0.5-1.5#2-4/1PIC.1,3",
         [](SdifFile* f) {
             // Sections combine, so a frame must satisfy both time and stream: stream 5 fails 2-4,
             // and time 1.6 fails 0.5-1.5.
             EXPECT_TRUE(frame_passes(f, 3, 1.0));
             EXPECT_FALSE(frame_passes(f, 5, 1.0));
             EXPECT_FALSE(frame_passes(f, 3, 1.6));
             EXPECT_EQ(SdifSelectionStreamCount(f), 3u);
             SdifFileSetMatrixHeader(f, sig("1PIC"), eFloat4, 2, 4);
             EXPECT_TRUE(SdifFileMatrixSelected(f));
             SdifFileSetMatrixHeader(f, sig("1FQ0"), eFloat4, 2, 4);
             EXPECT_FALSE(SdifFileMatrixSelected(f));
             EXPECT_TRUE(SdifSelectionColumnSelected(f, 1));
             EXPECT_FALSE(SdifSelectionColumnSelected(f, 2));
             EXPECT_TRUE(SdifSelectionColumnSelected(f, 3));
             EXPECT_EQ(SdifSelectionColumnCount(f), 2u);
         }},
        {"f::1FQ0",
         [](SdifFile* f) {
             // A signature with no section symbol before it is taken as a frame selection.
             EXPECT_TRUE(frame_passes(f, 0, 0, "1FQ0"));
             EXPECT_FALSE(frame_passes(f, 0, 0, "1PIC"));
         }},
        {"f:: #1 : 1FQ0 ",
         [](SdifFile* f) {
             // Blanks around values and separators are skipped.
             EXPECT_EQ(ints(f->Selection->stream), std::vector<std::int32_t>{1});
             EXPECT_TRUE(frame_passes(f, 1, 0, "1FQ0"));
         }},
    };
    for (const Case& c : cases) {
        Opened o = open_named(c.name);
        ASSERT_NE(o.file, nullptr) << c.name;
        EXPECT_EQ(o.printed, "") << c.name;
        c.check(o.file.get());
    }
}

// A selection that fails to parse still yields an open file. Elements completed before the error
// stay in force, and the one being read is dropped if it was not complete.
TEST(SdifSelection, ParseErrorsKeepWhatWasRead) {
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::int32_t> streams;
        std::function<void(SdifFile*)> check;
    } cases[] = {
        {"f::#1x", parse_message("stream", "x", "#1", "No separator after value 'x'\n\n\n"), {1}, nullptr},
        {"f::/1FQ0-1PIC",
         parse_message("matrix", "-1PIC", "/1FQ0", "Range only permitted with numerical values\n\n\n"),
         {},
         [](SdifFile* f) {
             // The signature is not kept once a range follows it, so the list stays empty and even
             // an unrelated matrix passes.
             EXPECT_TRUE(ListIsEmpty(f->Selection->matrix));
             SdifFileSetMatrixHeader(f, sig("ABCD"), eFloat4, 1, 1);
             EXPECT_TRUE(SdifFileMatrixSelected(f));
         }},
        {"f::#1-2-3",
         parse_message("stream", "-3", "#1-2", "Another range symbol '-' after complete range\n\n"),
         {1},
         [](SdifFile* f) {
             // The range 1-2 was complete before the second dash, so it survives whole: two
             // streams, with 2 accepted and 3 refused.
             EXPECT_EQ(SdifSelectionStreamCount(f), 2u);
             EXPECT_TRUE(frame_passes(f, 2, 0));
             EXPECT_FALSE(frame_passes(f, 3, 0));
         }},
        {"f::.Freq", parse_message("column", ".Freq", "", "Can't read value from ''\n\n\n"), {}, nullptr},
        {"f::#2,", parse_message("stream", ",", "#2", "Can't read value from ''\n\n\n"), {2}, nullptr},
        {"f::_1-", parse_message("row", "-", "_1", "Malformed range expression\n\n\n"), {}, nullptr},
        // Values outside 0 ... 1048575 cannot be read; what came before them stays.
        {"f::#-1", parse_message("stream", "#-1", "", "Can't read value from '-1'\n\n\n"), {}, nullptr},
        {"f::#3,4294967295",
         parse_message("stream", ",4294967295", "#3", "Can't read value from '4294967295'\n\n\n"),
         {3},
         nullptr},
        {"f::_1000000000",
         parse_message("row", "_1000000000", "", "Can't read value from '1000000000'\n\n\n"),
         {},
         [](SdifFile* f) {
             // The sole row value was rejected, which leaves no row restriction rather than an
             // empty choice.
             EXPECT_EQ(selected_rows(f, 3), (std::vector<std::uint32_t>{1, 2, 3}));
         }},
        {"f::_1-1048576", parse_message("row", "-1048576", "_1", "Malformed range expression\n\n\n"), {}, nullptr},
    };
    for (const Case& c : cases) {
        Opened o = open_named(c.name);
        ASSERT_NE(o.file, nullptr) << c.name;
        EXPECT_EQ(o.printed, c.message) << c.name;
        EXPECT_EQ(ints(o.file->Selection->stream), c.streams) << c.name;
        if (c.check) c.check(o.file.get());
    }
}

// Counts are cut to the rows the matrix has. With 3 rows, "_2,5" counts 1 because row 5 does not
// exist, and "_0+1" spans -1 to 1, of which just row 1 is real. With 5 rows, "_3+1" gives 2, 3 and
// 4.
TEST(SdifSelection, RowAndColumnCountsStayInsideTheMatrix) {
    struct Case {
        const char* selection;
        std::uint32_t rows;
        std::uint32_t count;
        std::vector<std::uint32_t> selected;
    } cases[] = {
        {"", 3, 3, {1, 2, 3}},     {"_1-100", 3, 3, {1, 2, 3}}, {"_2,5", 3, 1, {2}}, {"_0+1", 3, 1, {1}},
        {"_3+1", 5, 3, {2, 3, 4}}, {"_1048575", 3, 0, {}},      {"_2-3", 0, 0, {}},
    };
    for (const Case& c : cases) {
        Opened o = open_named(std::string("f::") + c.selection);
        // This call sets the matrix header that the row count below is measured against, so it has
        // to come first.
        const std::vector<std::uint32_t> rows = selected_rows(o.file.get(), c.rows);
        EXPECT_EQ(SdifSelectionRowCount(o.file.get()), c.count) << c.selection;
        EXPECT_EQ(rows, c.selected) << c.selection;
    }
}

TEST(SdifSelection, ReplaceKeepsTheNameAndNeverLoops) {
    Opened o = open_named("dir/f.sdif::#1");
    SdifFile* f = o.file.get();
    ::testing::internal::CaptureStderr();
    // Replacement text is the bare selection without a leading "::". The old stream 1 is
    // discarded, whereas SdifSelectionFromText below adds to what is there.
    SdifSelectionReplace("#4:1PIC", f->Selection);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(f->FileName, "dir/f.sdif");
    EXPECT_EQ(ints(f->Selection->stream), std::vector<std::int32_t>{4});
    EXPECT_TRUE(frame_passes(f, 4, 0, "1PIC"));

    ::testing::internal::CaptureStderr();
    // The result is 0 for a parse error, though 5 has already been appended after the existing 4.
    // Text with nothing to parse gives 2 and a successful parse gives 1, as checked at the end.
    EXPECT_EQ(SdifSelectionFromText(f->Selection, "#5::#6"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              parse_message("stream", "::#6", "#5", "No separator after value '::#6'\n\n\n"));
    EXPECT_EQ(ints(f->Selection->stream), (std::vector<std::int32_t>{4, 5}));

    // A null text clears the selection, so everything passes again.
    SdifSelectionReplace(nullptr, f->Selection);
    EXPECT_TRUE(ListIsEmpty(f->Selection->stream));
    EXPECT_TRUE(frame_passes(f, 9, 0, "XXXX"));
    EXPECT_EQ(SdifSelectionFromText(f->Selection, ""), 2);
    EXPECT_EQ(SdifSelectionFromText(f->Selection, "#7"), 1);
}

TEST(SdifSelection, ParseErrorsAreSilentWhilePrintingIsOff) {
    library();
    // The switch takes no file, so it applies beyond this test and is turned back on before the
    // checks.
    SdifErrorPrintingOff();
    Opened o = open_named("f::#1x");
    SdifErrorPrintingOn();
    EXPECT_EQ(o.printed, "");
    EXPECT_EQ(ints(o.file->Selection->stream), std::vector<std::int32_t>{1});
}

TEST(SdifSelection, ListOperations) {
    Opened o = open_named("f::#3-1,8+2,5");
    SdifList* streams = o.file->Selection->stream;
    // Returns the first value as written, 3 rather than the lower bound 1, and leaves the list
    // positioned for SdifSelectionNextInt. That gives 0 at the end, which looks the same as a
    // stored 0.
    EXPECT_EQ(SdifSelectFirstInt(streams, 0), 3);
    EXPECT_EQ(SdifSelectionNextInt(streams), 8);
    EXPECT_EQ(SdifSelectionNextInt(streams), 5);
    EXPECT_EQ(SdifSelectionNextInt(streams), 0);
    // The reads above ran to the end of the list, so without a rewind the range loop would find
    // nothing.
    ListRewind(streams);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (SdifSelectRange r; SdifSelectionListNextRange(streams, &r);) ranges.emplace_back(r.Low, r.High);
    // Ranges come out ordered and in list order: 3-1 becomes 1 to 3, 8+2 becomes 6 to 10, and a
    // single 5 becomes 5 to 5.
    EXPECT_EQ(ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 3}, {6, 10}, {5, 5}}));

    SdifList* rows = o.file->Selection->row;
    // On an empty list the second argument comes back as the default.
    EXPECT_EQ(SdifSelectFirstInt(rows, 0), 0);
    EXPECT_EQ(SdifSelectFirstInt(rows, 42), 42);
    SdifSelectionAddInt(rows, 6);
    SdifSelectionAddInt(rows, 2);
    EXPECT_EQ(SdifSelectFirstInt(rows, 0), 6);
    EXPECT_EQ(SdifSelectionNextInt(rows), 2);
    EXPECT_TRUE(SdifSelectionHasInt(rows, 2));
    EXPECT_FALSE(SdifSelectionHasInt(rows, 3));
    // Row queries use the index, and SdifSelectionAddInt is given just the list, so the index is
    // rebuilt after values are added by hand.
    SdifSelectionBuildIndex(rows, &o.file->Selection->rowIndex);
    EXPECT_EQ(selected_rows(o.file.get(), 7), (std::vector<std::uint32_t>{2, 6}));
    // A value beyond the bound has no flag and is not selected; nothing is written past the flags.
    SdifSelectionAddInt(rows, -1);
    SdifSelectionBuildIndex(rows, &o.file->Selection->rowIndex);
    EXPECT_EQ(o.file->Selection->rowIndex.Largest, 6u);
    // This is -1 seen as unsigned; it lies above Largest, so the lookup answers no.
    EXPECT_FALSE(SdifSelectionIndexHas(&o.file->Selection->rowIndex, 0xFFFFFFFFu));
}

TEST(SdifSelection, MarksAndPathTails) {
    struct Case {
        // In ":::" the pairs at 0 and 1 overlap, and the expected mark is 0.
        const char* text;
        int mark;  // position of the last "::", -1 for none
    } marks[] = {{"f", -1}, {"a::b", 1}, {"a::b::c", 4}, {":::", 0}, {"a:b", -1}, {"::", 0}};
    for (const Case& c : marks) {
        const char* m = SdifFindSelectionMark(c.text);
        EXPECT_EQ(m ? int(m - c.text) : -1, c.mark) << c.text;
    }
    EXPECT_STREQ(SdifPathTail("/a/b/c.STYP"), "c.STYP");
    EXPECT_STREQ(SdifPathTail("c.STYP"), "c.STYP");
    // A path ending in a slash has an empty tail, not a null one.
    EXPECT_STREQ(SdifPathTail("dir/"), "");
}

}  // namespace

/*
 * Feeds declarations of matrix types (1MTD) and frame types (1FTD) to the parser, as text in
 * memory and as a brace list on a stream, and compares the resulting tables, reports and rendered
 * text. The helpers turn the columns and components of a type into strings, so that a case can
 * state them directly. Declarations stay in the file's tables and a type can be completed once per
 * file, so each table-driven case opens a new file. The last tests go round the parser and call
 * the lookup and record functions themselves.
 */
#include "PELMAR_SDIF/pelmar/SdifFGet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifFrameType.h"
#include "PELMAR_SDIF/pelmar/SdifList.h"
#include "PELMAR_SDIF/pelmar/SdifMatrixType.h"
#include "PELMAR_SDIF/pelmar/SdifTest.h"
#include "sdif_test_support.h"

using namespace sdif;
using namespace sdiftest;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

// Looks in the file's own table and gives null for a type that is not there, without falling back
// to the predefined types as SdifRequireMatrixType does.
SdifMatrixType* matrix_type(SdifFile* f, const char* s) {
    return SdifTypeTableFind<SdifMatrixType>(f->MatrixTypesTable, sig(s));
}
SdifFrameType* frame_type(SdifFile* f, const char* s) {
    return SdifTypeTableFind<SdifFrameType>(f->FrameTypesTable, s ? sig(s) : 0);
}

// Lists the columns declared in the file itself and leaves out those of the predefined type: 1FQ0
// extended by Extra gives one name although its NbColumns is 5.
std::vector<std::string> own_columns(const SdifMatrixType* type) {
    std::vector<std::string> names;
    for (const SdifListNode* n = type->Columns->Head; n != nullptr; n = n->Next) {
        names.push_back(static_cast<const SdifColumnDef*>(n->Data)->Name);
    }
    return names;
}

std::vector<std::string> components(const SdifFrameType* type) {
    std::vector<std::string> out;
    // Components are numbered from 1. A number without a component becomes "?", so a gap shows in
    // the comparison instead of ending in a null access.
    for (std::uint32_t n = 1; n <= type->NbComponents; ++n) {
        const SdifComponent* c = SdifFrameTypeComponentByNumber(type, n);
        out.push_back(c ? std::string(SdifSignatureAsText(c->MatrixSignature)) + " " + c->Name : "?");
    }
    return out;
}

std::string rendered_types(SdifFile* f) {
    String text(SdifStringNew());
    SdifAppendMatrixTypesText(f, text.get());
    SdifAppendFrameTypesText(f, text.get());
    return text->Text;
}

File types_file() {
    library();
    return File(SdifFileOpen("types", ePredefinedTypes));
}

TEST(SdifTypeDeclarations, TextForm) {
    struct Case {
        const char* text;
        std::vector<int> tags;
        const char* firstText;  // the end of the first report's text
        std::function<void(SdifFile*)> check;
    } cases[] = {
        {"1MTD 1FQ0 { Extra }",
         {},
         "",
         [](SdifFile* f) {
             const SdifMatrixType* t = matrix_type(f, "1FQ0");
             ASSERT_NE(t, nullptr);
             // The predefined 1FQ0 has four columns, so the new one becomes number 5 and Score
             // keeps 3. The rendered text holds the added column alone.
             EXPECT_EQ(t->NbColumns, 5u);
             EXPECT_EQ(SdifMatrixTypeFindColumn(t, "Extra")->Num, 5u);
             EXPECT_EQ(SdifMatrixTypeFindColumn(t, "Score")->Num, 3u);
             EXPECT_EQ(rendered_types(f), "  1MTD  1FQ0\t{Extra}\n");
         }},
        {"1MTD 1FQ0 { Frequency, Confidence, Score, RealAmplitude }",
         {SDIF_ERR_EXISTS, SDIF_ERR_EXISTS, SDIF_ERR_EXISTS, SDIF_ERR_EXISTS},
         "Object Exists Yet : 'Frequency'\n\n",
         [](SdifFile* f) {
             const SdifMatrixType* t = matrix_type(f, "1FQ0");
             // The predefined type has these four names already, so each is reported and none is
             // added. The type is closed all the same, and with no column of its own it is not
             // rendered.
             EXPECT_TRUE(own_columns(t).empty());
             EXPECT_EQ(t->Open, 0);
             EXPECT_EQ(rendered_types(f), "");
         }},
        {"1MTD XA01 { a }\n1MTD XA01 { b }\n1MTD XA02 { c }",
         {SDIF_ERR_ALREADY_COMPLETED},
         "Matrix Type 'XA01'  has been completed in this file yet\n\n",
         [](SdifFile* f) {
             // The second declaration of XA01 is refused as a whole, but its braces are still read
             // past, so XA02 behind it is found.
             EXPECT_EQ(own_columns(matrix_type(f, "XA01")), std::vector<std::string>{"a"});
             EXPECT_EQ(own_columns(matrix_type(f, "XA02")), std::vector<std::string>{"c"});
         }},
        {"1MTD XA03 { a, b, a }",
         {SDIF_ERR_EXISTS},
         "Object Exists Yet : 'a'\n\n",
         [](SdifFile* f) {
             EXPECT_EQ(own_columns(matrix_type(f, "XA03")), (std::vector<std::string>{"a", "b"}));
         }},
        {"1MTD XA04 { }",
         {},
         "",
         [](SdifFile* f) {
             EXPECT_EQ(matrix_type(f, "XA04")->Open, 0);
             EXPECT_EQ(matrix_type(f, "XA04")->NbColumns, 0u);
             EXPECT_EQ(rendered_types(f), "");
         }},
        {"1FTD XF01 { ZZZZ c; }",
         {SDIF_ERR_UNDEFINED},
         "Matrix Type : 'ZZZZ' (0x5a5a5a5a) undefined\n\n",
         [](SdifFile* f) { EXPECT_EQ(frame_type(f, "XF01")->NbComponents, 0u); }},
        {"1FTD XF02 { 1FQ0 a; 1FQ0 b; }",
         {SDIF_ERR_EXISTS},
         "Object Exists Yet : '1FQ0'\n\n",
         [](SdifFile* f) { EXPECT_EQ(components(frame_type(f, "XF02")), std::vector<std::string>{"1FQ0 a"}); }},
        {"1MTD XA0 { a }",
         {SDIF_ERR_BAD_STRING, SDIF_ERR_SYNTAX, SDIF_ERR_SYNTAX},
         "Badly formatted string : 'Matrix Invalid character in signature : 'XA0'. Last char read : ' ' (hex: 20)'\n\n",
         [](SdifFile* f) { EXPECT_EQ(matrix_type(f, "XA0"), nullptr); }},
        {"1FTD XF03 { 1FQ0 a;",
         {},
         "",
         [](SdifFile* f) {
             // The end of the text does the work of the closing brace: the component is kept and
             // the type closed without a report.
             EXPECT_EQ(frame_type(f, "XF03")->Open, 0);
             EXPECT_EQ(components(frame_type(f, "XF03")), std::vector<std::string>{"1FQ0 a"});
         }},
        {"1FTD XF04 { 1FQ0 a; 1PIC b }",
         {SDIF_ERR_SYNTAX},
         "actually read 'b}' (125) \n\n",
         [](SdifFile* f) { EXPECT_EQ(components(frame_type(f, "XF04")), std::vector<std::string>{"1FQ0 a"}); }},
        {"1FTD XF05 { 1FQ}",
         {SDIF_ERR_SYNTAX},
         "Incomplete Component : '1FQ}'\n\n",
         [](SdifFile* f) { EXPECT_EQ(frame_type(f, "XF05")->NbComponents, 0u); }},
        {"1MTD XA05 { a b }",
         {SDIF_ERR_SYNTAX},
         "In end of matrix type missing, Attempt to read '}' (125): actually read 'a\xff' (-1) \n\n",
         [](SdifFile* f) {
             // A missing comma spoils the list: neither word becomes a column, and the type stays
             // open.
             EXPECT_EQ(matrix_type(f, "XA05")->Open, 1);
             EXPECT_TRUE(own_columns(matrix_type(f, "XA05")).empty());
         }},
        {"XXXX 1MTD XA06 { q }",
         {SDIF_ERR_SYNTAX},
         "Waiting for signature '1MTD' or '1FTD', read 'XXXX' (end char X=88) at position 4, \nremaining input ' 1MTD "
         "XA06 { q }'\n\n",
         [](SdifFile* f) { EXPECT_EQ(own_columns(matrix_type(f, "XA06")), std::vector<std::string>{"q"}); }},
    };
    for (const Case& c : cases) {
        File f = types_file();
        RecordingHandlers handlers;
        String text = string_with(c.text);
        // The return value is 0 even for declarations that fail, so a failure is visible in the
        // reports and tables alone.
        EXPECT_EQ(SdifParseTypeText(f.get(), text.get()), 0u) << c.text;
        EXPECT_EQ(handlers.tags(), c.tags) << c.text;
        if (!handlers.reports.empty()) {
            EXPECT_THAT(handlers.reports[0].text, EndsWith(c.firstText)) << c.text;
        }
        c.check(f.get());
    }
}

TEST(SdifTypeDeclarations, LongTokensAreRefused) {
    File f = types_file();
    RecordingHandlers handlers;
    // One character decides: a name of 1023 is stored, a name of 1024 is refused.
    const std::string fits(1023, 'c'), tooLong(1024, 'c');
    String text = string_with("1MTD XL01 { " + fits + " }\n1MTD XL02 { " + tooLong + " }");
    SdifParseTypeText(f.get(), text.get());
    EXPECT_EQ(own_columns(matrix_type(f.get(), "XL01")), std::vector<std::string>{fits});
    ASSERT_FALSE(handlers.reports.empty());
    EXPECT_EQ(handlers.reports[0].tag, SDIF_ERR_TOKEN_TOO_LONG);
    // XL02 is already in the table when its column list fails, so it is found here without
    // columns.
    EXPECT_TRUE(own_columns(matrix_type(f.get(), "XL02")).empty());
}

TEST(SdifTypeDeclarations, BraceFormOnAStream) {
    struct Case {
        std::string input;
        std::vector<int> tags;
        // 1 once the list was read to its end, be that the brace or the end of the input, even
        // past a skipped unknown declaration; 0 when reading was given up.
        short chunkRead;
        std::vector<std::string> columns;  // of XB01
        std::size_t consumed;
    } cases[] = {
        // A word's stop character found after white space is consumed but not counted.
        {"{ 1MTD XB01 { a, b } }", {}, 1, {"a", "b"}, 21},
        {"{\n  1MTD XB01 { a }\n  1FTD XB02 { XB01 m; }\n}\n", {}, 1, {"a"}, 44},
        {"{ 1MTD XB01 { a }", {}, 1, {"a"}, 16},  // the end of the input closes the list
        {"{ 1MTD XB01 { a } XY}", {SDIF_ERR_SYNTAX}, 0, {"a"}, 20},
        {"{ WXYZ XB01 { q } 1MTD XB01 { a } }", {SDIF_ERR_SYNTAX}, 1, {"a"}, 34},
        {"1MTD XB01 { a }", {SDIF_ERR_SYNTAX}, 0, {}, 5},
    };
    for (const Case& c : cases) {
        File f = types_file();
        f->TypesTextStream = stream_with(c.input);
        RecordingHandlers handlers;
        // The first input has 22 characters, and the '}' behind "b " is the uncounted one, which
        // gives 21. The second has 46: one is uncounted and the line feed after the last brace
        // stays unread, which gives 44. The last input is given up after "1MTD ", 5 characters.
        EXPECT_EQ(SdifReadTypeChunk(f.get(), 't'), c.consumed) << c.input;
        EXPECT_EQ(handlers.tags(), c.tags) << c.input;
        EXPECT_EQ(f->TypeChunkRead, c.chunkRead) << c.input;
        const SdifMatrixType* t = matrix_type(f.get(), "XB01");
        EXPECT_EQ(t ? own_columns(t) : std::vector<std::string>{}, c.columns) << c.input;
    }
}

TEST(SdifTypeDeclarations, SecondBraceChunkIsReported) {
    File f = types_file();
    // The first call must stop right behind its closing brace, or the second would miss its
    // opening one. The repeated chunk is reported but still read, so XB02 gets into the table.
    f->TypesTextStream = stream_with("{ 1MTD XB01 { a } }{ 1MTD XB02 { b } }");
    RecordingHandlers handlers;
    SdifReadTypeChunk(f.get(), 't');
    SdifReadTypeChunk(f.get(), 't');
    ASSERT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_CHUNK_NOT_UNIQUE});
    EXPECT_EQ(handlers.reports[0].recordText, "1TYP");
    EXPECT_NE(matrix_type(f.get(), "XB02"), nullptr);
}

TEST(SdifTypes, RenderingOrderIsBucketThenSignature) {
    File f = types_file();
    std::string text;
    for (const char* s : {"1FQ0", "1PIC", "IGBF", "IGBG", "XS2C", "XGRD", "IAVS", "1GB0", "1GB1", "1AVS"}) {
        text += std::string("1MTD ") + s + " { Own }\n";
    }
    RecordingHandlers handlers;
    String declarations = string_with(text);
    SdifParseTypeText(f.get(), declarations.get());
    EXPECT_TRUE(handlers.reports.empty());
    std::vector<std::string> order;
    const std::string out = rendered_types(f.get());
    // Rendered lines have two blanks after 1MTD, so the six characters of the search text lead
    // straight to the four of the signature.
    for (std::size_t at = out.find("1MTD  "); at != std::string::npos; at = out.find("1MTD  ", at + 1)) {
        order.push_back(out.substr(at + 6, 4));
    }
    // The order follows the buckets of the table and not the declarations, so a change to the
    // hashing or the number of buckets changes this list.
    EXPECT_EQ(order, (std::vector<std::string>{"1AVS", "1PIC", "IGBF", "IGBG", "XS2C", "XGRD", "IAVS", "1GB0", "1GB1",
                                               "1FQ0"}));
    EXPECT_TRUE(SdifMatrixTypesHaveColumns(f->MatrixTypesTable));
    EXPECT_FALSE(SdifFrameTypesHaveComponents(f->FrameTypesTable));
}

TEST(SdifTypes, LookupsFallBackToThePredefinedTypes) {
    File f = types_file();
    RecordingHandlers handlers;
    SdifMatrixType* fq0 = SdifRequireMatrixType(f.get(), sig("1FQ0"));
    ASSERT_NE(fq0, nullptr);
    // The lookup has put an entry into the file's table that points to the predefined type. It is
    // open, as the file has not declared it, and a second lookup returns the same entry.
    EXPECT_EQ(fq0->Predefined, SdifPredefinedMatrixType(sig("1FQ0")));
    EXPECT_EQ(fq0->Open, 1);
    EXPECT_EQ(SdifRequireMatrixType(f.get(), sig("1FQ0")), fq0);  // created once
    EXPECT_EQ(SdifMatrixTypeFindColumn(fq0, "Confidence")->Num, 2u);
    SdifFrameType* mrk = SdifRequireFrameType(f.get(), sig("1MRK"));
    ASSERT_NE(mrk, nullptr);
    EXPECT_EQ(SdifFrameTypeFindComponent(mrk, sig("1LAB"))->Num, 4u);
    EXPECT_EQ(SdifFrameTypeFindComponentName(mrk, "PeriodMarker")->MatrixSignature, sig("1PEM"));
    EXPECT_TRUE(handlers.reports.empty());

    // Signature 0 gets a text of its own. An unknown signature is given as characters and in
    // hexadecimal: 1CHA is the bytes 31 43 48 41.
    EXPECT_EQ(SdifRequireMatrixType(f.get(), 0), nullptr);
    EXPECT_EQ(SdifRequireFrameType(f.get(), sig("1CHA")), nullptr);
    ASSERT_EQ(handlers.tags(), (std::vector<int>{SDIF_ERR_UNDEFINED, SDIF_ERR_UNDEFINED}));
    EXPECT_EQ(handlers.reports[0].recordText, "Empty Signature for Matrix Type");
    EXPECT_EQ(handlers.reports[1].recordText, "Frame Type '1CHA' (0x31434841)");
}

TEST(SdifTypes, RecordOperations) {
    File f = types_file();
    RecordingHandlers handlers;
    SdifMatrixType* type = SdifNewMatrixType(sig("XR01"), nullptr);
    ASSERT_NE(SdifMatrixTypeAddColumn(type, "x"), nullptr);
    // Open guards the column list: once it is 0, adding a column gives null and a report.
    type->Open = 0;
    EXPECT_EQ(SdifMatrixTypeAddColumn(type, "y"), nullptr);
    EXPECT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_TYPE_DEFINED});
    EXPECT_EQ(SdifTypeTableAdd(f->MatrixTypesTable, type), type);
    SdifMatrixType* again = SdifNewMatrixType(sig("XR01"), nullptr);
    EXPECT_EQ(SdifTypeTableAdd(f->MatrixTypesTable, again), type);  // the present one stays

    SdifFrameType* frame = SdifNewFrameType(sig("XR02"), nullptr);
    EXPECT_NE(SdifFrameTypeAddComponent(frame, sig("XR01"), "m"), nullptr);
    // A component name must be unique in its frame type even when the matrix signature differs;
    // the XF02 case refuses the reverse, one signature under two names. The refused component
    // takes no number, so number 2 stays empty.
    EXPECT_EQ(SdifFrameTypeAddComponent(frame, sig("1FQ0"), "m"), nullptr);
    EXPECT_EQ(handlers.reports.back().tag, SDIF_ERR_EXISTS);
    EXPECT_EQ(SdifFrameTypeComponentByNumber(frame, 1)->MatrixSignature, sig("XR01"));
    EXPECT_EQ(SdifFrameTypeComponentByNumber(frame, 2), nullptr);
    // This frame type was never put into a table, so the test has to free it itself.
    SdifFreeFrameType(frame);
}

}  // namespace

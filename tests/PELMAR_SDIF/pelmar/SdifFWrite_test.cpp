/*
 * Checks the bytes that the SDIF writing functions put on disk. Each test hands a callback to a
 * helper that opens a temporary file, writes the 16-byte general header, runs the callback, closes
 * the file and returns its content. Expected bytes are built separately and compared from offset
 * 16 on, or over the whole file. The counts returned by the writers are checked alongside, since
 * they must agree with the bytes and with the size fields in the frames.
 */
#include "PELMAR_SDIF/pelmar/SdifFWrite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "PELMAR_SDIF/pelmar/SdifFGet.h"
#include "PELMAR_SDIF/pelmar/SdifFRead.h"
#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifFrame.h"
#include "PELMAR_SDIF/pelmar/SdifMatrix.h"
#include "PELMAR_SDIF/pelmar/SdifNameValue.h"
#include "PELMAR_SDIF/pelmar/SdifStreamID.h"
#include "sdif_test_support.h"
#include "test_support.h"

using namespace sdif;
using namespace sdiftest;

namespace {

const std::string kFixture = std::string(KRV_SOURCE_DIR) + "/tests/PELMAR_SDIF/pelmar/data/one-f0-frame.sdif";

// The bytes of a file written by the given calls after its general header.
std::string written(const std::function<void(SdifFile*)>& write) {
    krvtest::TempDir dir;
    const std::string path = (dir.path() / "w.sdif").string();
    {
        File file(SdifFileOpen(path.c_str(), eWriteFile));
        // An ASSERT cannot be used in a function that returns a value, so a failed opening is
        // recorded here and the function leaves with an empty string.
        EXPECT_NE(file, nullptr);
        if (!file) return "";
        EXPECT_EQ(SdifFWriteFileHeader(file.get()), 16u);
        write(file.get());
    }
    return krvtest::read_file(path);
}

// Declares types in the file from text, as its own types, which SdifFWriteTextChunks can then
// write out.
void parse_types(SdifFile* file, const char* text) {
    String s = string_with(text);
    SdifParseTypeText(file, s.get());
}

const char* kGlottalTypes =
    "1MTD XGRD { RdShapeGlottalParameter, RdShapeConfidence }\n"
    "1FTD XGLO { 1FQ0 FundamentalFrequency;1VUF VoicedUnvoicedFrequency;XGRD RdShapeGlottalParameter; }\n";

TEST(SdifWrite, TheOneFrameFileByteForByte) {
    library();
    const std::string bytes = written([](SdifFile* f) {
        SdifNameValuesLAppendTable(f->NameValues, -3);
        SdifNameValuesLStore(f->NameValues, "a", "b");
        // 24 bytes of frame header, 16 of matrix header, then \"a\\tb\\n\" with its zero byte, 5
        // bytes, padded to 8: 48 in all.
        EXPECT_EQ(SdifFWriteTextChunks(f), 48u);
        // The frame size leaves out the signature and the size field itself: 24 - 8 = 16 bytes of
        // remaining header, 16 of matrix header and 16 of data give 48.
        SdifFileSetFrameHeader(f, sig("1FQ0"), 48, 1, 0, 0.5);
        EXPECT_EQ(SdifFWriteFrameHead(f), 24u);
        SdifFileSetMatrixHeader(f, sig("1FQ0"), 0x0004, 1, 4);
        EXPECT_EQ(SdifFWriteMatrixHead(f), 16u);
        const float values[4] = {100.0f, 0.9f, 0.0f, 0.5f};
        EXPECT_EQ(SdifFWriteMatrixBlock(f, values), 16u);
    });
    EXPECT_EQ(bytes, krvtest::read_file(kFixture));
    // General header 16, text frame 48, and the data frame's 24 + 16 + 16 = 56 add up to 120.
    EXPECT_EQ(bytes.size(), 120u);
}

// Writes two values of each data type from raw memory. The host bytes are little-endian, so {0x01,
// 0x02} stands for 0x0201, and the low digits of the type give the size of one value: 4 bytes for
// 0x0004, 1 for 0x0301.
TEST(SdifWrite, MatrixBlocksOfEveryType) {
    library();
    struct Case {
        std::uint32_t type;
        std::vector<unsigned char> host;  // two values as they lie in memory
        std::string file;
    } cases[] = {
        {0x0004, {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}, Bytes().f32(1).f32(-2).str()},
        {0x0008, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40}, Bytes().f64(1).f64(2).str()},
        {0x0101, {0xFF, 0x02}, Bytes().u8(0xFF).u8(0x02).str()},
        {0x0102, {0x01, 0x02, 0x03, 0x04}, Bytes().u16(0x0201).u16(0x0403).str()},
        {0x0104, {0x01, 0x02, 0x03, 0x04, 0xFE, 0xFF, 0xFF, 0xFF}, Bytes().u32(0x04030201).i32(-2).str()},
        {0x0201, {0x80, 0x7F}, Bytes().u8(0x80).u8(0x7F).str()},
        {0x0202, {0xFF, 0xFF, 0x00, 0x01}, Bytes().u16(0xFFFF).u16(0x0100).str()},
        {0x0204, {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0x80}, Bytes().u32(0x12345678).u32(0x80000000).str()},
        {0x0301, {'a', 'b'}, "ab"},
    };
    for (const Case& c : cases) {
        const std::string bytes = written([&](SdifFile* f) {
            // Sets the header in memory only. Nothing of it is written, so the block starts
            // directly behind the general header.
            SdifFileSetMatrixHeader(f, sig("1FQ0"), c.type, 1, 2);
            // The block writer adds no padding: two one-byte values count as 2, not 8.
            EXPECT_EQ(SdifFWriteMatrixBlock(f, c.host.data()), c.file.size()) << std::hex << c.type;
        });
        EXPECT_EQ(bytes.substr(16), c.file) << std::hex << c.type;
    }
}

// Which chunk frames a file gets, and how they are laid out.
TEST(SdifWrite, AsciiChunks) {
    library();
    struct Case {
        const char* name;
        std::function<void(SdifFile*)> fill;
        std::string expected;  // the file after its general header
    } cases[] = {
        {"no pair in any table: no name-value frame",
         [](SdifFile* f) { SdifNameValuesLAppendTable(f->NameValues, -3); }, ""},
        {"two tables, the second empty: Rows 1 and 7 pad bytes",
         [](SdifFile* f) {
             // One pair in any table is enough for every table to get a frame, so the empty table
             // for stream 2 is written as well; without a pair anywhere, neither would be.
             SdifNameValuesLAppendTable(f->NameValues, 1);
             SdifNameValuesLStore(f->NameValues, "k", "v");
             SdifNameValuesLAppendTable(f->NameValues, 2);
         },
         Bytes().text_frame("1NVT", 1, "k\tv\n").text_frame("1NVT", 2, "").str()},
        {"a type with an own column: a types frame with NumID -2",
         [](SdifFile* f) { parse_types(f, "1MTD XA01 { a }"); },
         Bytes().text_frame("1TYP", -2, "  1MTD  XA01\t{a}\n").str()},
        {"types without own columns or components: nothing",
         [](SdifFile* f) {
             // 1FQ0 already has a Frequency column among the predefined types, so declaring it
             // again is reported and adds nothing of the file's own to write.
             RecordingHandlers handlers;  // the predefined column is refused
             parse_types(f, "1MTD XA01 { }\n1FTD XF01 { }\n1MTD 1FQ0 { Frequency }");
             EXPECT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_EXISTS});
         },
         ""},
        {"a frame type with an own component only", [](SdifFile* f) { parse_types(f, "1FTD XF01 { 1FQ0 pitch; }"); },
         Bytes().text_frame("1TYP", -2, "  1FTD  XF01\n\t{\n\t  1FQ0\tpitch;\n\t}\n").str()},
        {"stream IDs: a frame with NumID -4, in ascending order",
         [](SdifFile* f) {
             // Stored as 5 and then 2, so the expected ascending order cannot come from the order
             // of insertion.
             SdifStreamIDTableAdd(f->StreamIDsTable, 5, "src", "tw");
             SdifStreamIDTableAdd(f->StreamIDsTable, 2, "a", "b c:d");
         },
         Bytes().text_frame("1IDS", -4, " 2 a:b c:d;\n 5 src:tw;\n").str()},
    };
    for (const Case& c : cases) {
        const std::string bytes = written([&](SdifFile* f) {
            c.fill(f);
            // The returned count covers whole frames with headers and padding, and is 0 when no
            // frame is due.
            EXPECT_EQ(SdifFWriteTextChunks(f), c.expected.size()) << c.name;
        });
        EXPECT_EQ(bytes.substr(16), c.expected) << c.name;
    }
}

TEST(SdifWrite, EmptyTableFrameIsFortyBytes) {
    library();
    const std::string bytes = written([](SdifFile* f) {
        SdifNameValuesLAppendTable(f->NameValues, 7);
        SdifNameValuesLStore(f->NameValues, "k", "v");
        SdifNameValuesLAppendTable(f->NameValues, 9);
        // The first frame has 5 text bytes with the zero byte, padded to 8; the second has only
        // the zero byte and 7 pad bytes. Both therefore take 24 + 16 + 8 = 48.
        EXPECT_EQ(SdifFWriteTextChunks(f), 48u + 48u);
    });
    const std::string second = bytes.substr(16 + 48);
    // 48 bytes in the file less the 8 of signature and size field leave the stored 40.
    EXPECT_EQ(second.substr(0, 8), Bytes().signature("1NVT").u32(40).str());
    // The stream ID follows the signature (4), the size (4) and the time (8), hence offset 16.
    EXPECT_EQ(second.substr(16, 4), Bytes().i32(9).str());
    EXPECT_EQ(second.substr(24), Bytes().matrix("1NVT", 0x0301, 1, 1).zeros(8).str());
    EXPECT_EQ(second.size(), 48u);
}

TEST(SdifWrite, GlottalTypesChunk) {
    library();
    // The text is rendered from the parsed tables, not copied from the source, so its spacing
    // differs from kGlottalTypes.
    const std::string rendered =
        "  1MTD  XGRD\t{RdShapeGlottalParameter, RdShapeConfidence}\n  1FTD  XGLO\n\t{\n\t  "
        "1FQ0\tFundamentalFrequency;\n"
        "\t  1VUF\tVoicedUnvoicedFrequency;\n\t  XGRD\tRdShapeGlottalParameter;\n\t}\n";
    // The offsets and sizes below are derived from this length, so a changed rendering should stop
    // the test here.
    ASSERT_EQ(rendered.size(), 173u);
    const std::string bytes = written([](SdifFile* f) {
        RecordingHandlers handlers;
        parse_types(f, kGlottalTypes);
        EXPECT_TRUE(handlers.reports.empty());
        EXPECT_EQ(SdifFWriteTextChunks(f), 232u - 16u);
    });
    ASSERT_EQ(bytes.size(), 232u);
    // The time is the lowest finite double. The size 208 is 16 bytes of remaining frame header, 16
    // of matrix header and 176 of padded text.
    EXPECT_EQ(bytes.substr(16, 24), Bytes().frame("1TYP", 208, -1.7976931348623157e308, -2, 1).str());
    // Rows count the text's characters and its zero byte: 173 + 1 = 174.
    EXPECT_EQ(bytes.substr(40, 16), Bytes().matrix("1TYP", 0x0301, 174, 1).str());
    EXPECT_EQ(bytes.substr(56, 173), rendered);
    EXPECT_EQ(bytes.substr(229), std::string(3, '\0'));  // the text's zero byte, then 2 pad bytes
}

TEST(SdifWrite, ZerosAndSizes) {
    library();
    EXPECT_EQ(written([](SdifFile* f) { EXPECT_EQ(SdifFWriteZeros(f, 0), 0u); }).size(), 16u);
    EXPECT_EQ(written([](SdifFile* f) { EXPECT_EQ(SdifFWriteZeros(f, 1024), 1024u); }),
              Bytes().header().zeros(1024).str());
    struct Size {
        std::uint32_t type, rows, columns;
        std::uint64_t bytes;
    } sizes[] = {{0x0004, 3, 5, 80}, {0x0301, 7, 1, 24}, {0x0301, 8, 1, 24}, {0x0301, 9, 1, 32}, {0x0008, 0, 9, 16}};
    // A matrix takes its 16-byte header plus data, rounded up to a multiple of 8: 3 x 5 floats
    // give 16 + 60 = 76, so 80; 9 characters give 25, so 32; no rows leave just the header.
    for (const Size& s : sizes) EXPECT_EQ(SdifMatrixSizeInFile(s.type, s.rows, s.columns), s.bytes);
    EXPECT_EQ(SdifFrameHeaderFixedSize(), 16u);
}

}  // namespace

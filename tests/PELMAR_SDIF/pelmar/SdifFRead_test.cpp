/*
 * Runs the SDIF reader on small files, mostly assembled byte by byte, and checks the byte counts
 * it returns, the errors it raises and the state it leaves on the file object. Calls follow the
 * order of the file: general header, text chunks (name-value tables, types, stream IDs), then
 * signature, frame header, matrix header and rows. A signature is read ahead of its frame header,
 * so the text chunk reader ends with the first data frame's signature in LastSignature. Errors
 * arrive as reports, gathered by RecordingHandlers, or as printed text, gathered by
 * CapturedSdifStream; each object must exist before the calls it watches.
 */
#include "PELMAR_SDIF/pelmar/SdifFRead.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "PELMAR_SDIF/pelmar/SdifFGet.h"
#include "PELMAR_SDIF/pelmar/SdifFWrite.h"
#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifFrame.h"
#include "PELMAR_SDIF/pelmar/SdifMatrix.h"
#include "PELMAR_SDIF/pelmar/SdifMatrixType.h"
#include "PELMAR_SDIF/pelmar/SdifNameValue.h"
#include "PELMAR_SDIF/pelmar/SdifStreamID.h"
#include "sdif_test_support.h"
#include "test_support.h"

using namespace sdif;
using namespace sdiftest;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

const std::string kFixture = std::string(KRV_SOURCE_DIR) + "/tests/PELMAR_SDIF/pelmar/data/one-f0-frame.sdif";

// The calls of a reader of the one-frame file, with the matrix read or its frame skipped.
// Returns what differed from the expected results ("" when nothing did), so that a child
// process can report it too.
std::string read_one_frame(SdifFile* f, bool skipBody) {
    std::ostringstream problems;
    // A failed check is noted and the sequence goes on, so one wrong byte count early in the file
    // can bring several entries after it.
    auto expect = [&](bool ok, const char* what) {
        if (!ok) problems << what << "; ";
    };
    // Must be created before the first read, since the last check searches what the reads printed.
    CapturedSdifStream printed;
    expect(SdifFReadFileHeader(f) == 16, "general header");
    // The 52 bytes are the 1NVT signature (4), the rest of its frame header (20), a 16-byte matrix
    // header with 8 bytes of padded text (24), and the signature of the data frame that follows
    // (4).
    expect(SdifFReadTextChunks(f) == 52, "text chunks");
    expect(SdifFileTableCount(f) == 1, "one table");
    // Number 1 selects the first table; the count above was 1, so tables are not numbered from 0.
    const SdifNameValueTable* table = SdifNameValuesLSetCurrNVT(f->NameValues, 1);
    expect(table != nullptr && table->StreamID == -3, "stream ID -3");
    const SdifNameValue* pair = SdifNameValuesLLookup(f->NameValues, "a");
    expect(pair != nullptr && std::strcmp(pair->Value, "b") == 0, "a -> b");
    expect(f->LastSignature == sig("1FQ0"), "first data frame's signature");
    // 20 and not 24, because the text chunk reader has already consumed the frame's 4-byte
    // signature: size 4, time 8, stream ID 4 and matrix count 4 remain.
    expect(SdifFReadFrameHead(f) == 20, "frame header");
    const FrameHeader* h = f->CurrFrameHeader;
    // Size leaves out the signature and the size field itself: 16 bytes for time, ID and count,
    // plus 32 for the matrix, make 48.
    expect(h != nullptr && h->Size == 48 && h->Time == 0.5 && h->NumID == 0 && h->NbMatrix == 1, "frame fields");
    if (skipBody) {
        // Both branches must consume the same 32 bytes, the 16-byte matrix header and one row of
        // four 4-byte floats, or the end-of-file check below fails.
        expect(SdifFSkipFrameBody(f) == 32, "frame body skipped");
    } else {
        expect(SdifFReadMatrixHead(f) == 16, "matrix header");
        expect(SdifFReadRow(f) == 16, "row");
        const auto* row = static_cast<const float*>(SdifFileRowData(f));
        // Exact comparison holds even for 0.9f, because a float32 is read bit for bit with no
        // arithmetic on it.
        expect(row[0] == 100.0f && row[1] == 0.9f && row[2] == 0.0f && row[3] == 0.5f, "row values");
    }
    // At the end of the file the result is 4, while a signature that was read gives 1, as other
    // tests here show. The value is a status, not a byte count.
    expect(SdifFReadChunkSignature(f, nullptr) == 4, "end of file");
    expect(printed.text().find("erreur size") == std::string::npos, "no size message");
    return problems.str();
}

// Writes the bytes to a file in dir and opens that file for reading. Callers declare dir before
// the File, so the File is closed first and the directory goes afterwards. A second file in the
// same directory needs its own name.
File open_bytes(const krvtest::TempDir& dir, const std::string& bytes, const char* name = "r.sdif") {
    return File(SdifFileOpen(dir.write(name, bytes).c_str(), eReadFile));
}

TEST(SdifReadOneFrame, FromTheRepositoryFixture) {
    library();
    for (bool skip : {false, true}) {
        File f(SdifFileOpen(kFixture.c_str(), eReadFile));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->IsRealFile, 1);
        EXPECT_EQ(read_one_frame(f.get(), skip), "") << skip;
    }
}

// A pipe cannot seek and has no size to ask for, so both the reading and the skipping path must
// work by consuming bytes alone.
TEST(SdifReadOneFrame, FromANamedPipe) {
    library();
    const std::string bytes = krvtest::read_file(kFixture);
    for (bool skip : {false, true}) {
        krvtest::TempDir dir;
        const std::string path = (dir.path() / "pipe").string();
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        // Opening a FIFO blocks until the other end is opened too, so the writer needs its own
        // thread; on a single thread, either open would wait forever.
        std::thread writer([&] { std::ofstream(path, std::ios::binary) << bytes; });
        File f(SdifFileOpen(path.c_str(), eReadFile));
        const std::string problems = f ? read_one_frame(f.get(), skip) : "not opened";
        // When the library fails to open the pipe, the writer is still blocked in its own open;
        // opening the read end here releases it, so that the join below returns.
        if (!f) std::ifstream{path};  // lets the writer go
        // The read end is closed before the join, so the join cannot wait on a writer held up by a
        // full pipe.
        f.reset();
        writer.join();
        EXPECT_EQ(problems, "") << skip;
    }
}

// Redirecting stdin would affect the whole test process, so the read takes place in a child. Exit
// code 3 means the redirection failed, 1 that a check failed and 0 success. The child writes its
// problems to stderr, which GoogleTest shows when the exit code is not the expected one.
TEST(SdifReadOneFrameDeathTest, FromStandardInput) {
    // In this style the child starts the test binary afresh instead of only forking, so it does
    // not inherit library state or threads from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool skip : {false, true}) {
        EXPECT_EXIT(
            {
                if (std::freopen(kFixture.c_str(), "rb", stdin) == nullptr) std::_Exit(3);
                library();
                File f(SdifFileOpen("-", eReadFile));
                const std::string problems = f && f->IsRealFile == 0 ? read_one_frame(f.get(), skip) : "not stdin";
                std::fputs(problems.c_str(), stderr);
                std::_Exit(problems.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << skip;
    }
}

TEST(SdifReadHeader, GeneralHeaders) {
    library();
    // A good header counts 16 bytes: signature, size field and the 8 bytes of the two versions. A
    // refused one gives 0 and exactly one report. Size 4 fails because the versions alone take 8;
    // size 1000 would end at byte 8 + 1000 = 1008 of a 24-byte file. A version is refused on
    // either side of 3, with a different text for 2 and for 4.
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t result;
        std::vector<int> tags;
        const char* text;  // of the first report
    } cases[] = {
        {"valid", Bytes().header().str(), 16, {}, ""},
        {"not SDIF",
         Bytes().signature("SDIX").u32(8).u32(3).u32(1).str(),
         0,
         {SDIF_ERR_BAD_HEADER},
         "SDIF not correctly read"},
        {"newer",
         Bytes().header(8, 4).str(),
         0,
         {SDIF_ERR_FORMAT_VERSION},
         "file is in a newer SDIF format version (4) than the library (3)"},
        {"older",
         Bytes().header(8, 2).str(),
         0,
         {SDIF_ERR_FORMAT_VERSION},
         "File is in an old SDIF format version (2).  The library (version 3) is not backwards compatible."},
        {"size below 8", Bytes().header(4).str(), 0, {SDIF_ERR_BAD_HEADER}, "header size 4 below 8"},
        {"size beyond the file",
         Bytes().header(1000).zeros(8).str(),
         0,
         {SDIF_ERR_END_OF_FILE},
         "header of 1000 bytes ends beyond the end of the file"},
        // nothing to read is a file cut inside its header, like the shorter cuts below
        {"empty file", "", 0, {SDIF_ERR_END_OF_FILE}, "general header"},
        {"three bytes", "SDI", 0, {SDIF_ERR_END_OF_FILE}, "general header"},
    };
    for (const Case& c : cases) {
        krvtest::TempDir dir;
        File f = open_bytes(dir, c.bytes);
        // Created after the open, so it gathers only what the header read reports.
        RecordingHandlers handlers;
        EXPECT_EQ(SdifFReadFileHeader(f.get()), c.result) << c.name;
        EXPECT_EQ(handlers.tags(), c.tags) << c.name;
        // The tags were compared just before, so an expected report that is missing has already
        // failed the test; this guard merely keeps the index valid.
        if (!handlers.reports.empty()) {
            EXPECT_EQ(handlers.reports[0].recordText, c.text) << c.name;
        }
    }
}

TEST(SdifReadHeader, LongerHeaderIsSkippedAndItsTypesVersionKept) {
    library();
    krvtest::TempDir dir;
    // Size 12 is the 8 bytes of the versions plus 4 extra ones, the XXXX.
    File f = open_bytes(dir, Bytes().header(12, 3, 7).text("XXXX").signature("1FQ0").str());
    RecordingHandlers handlers;
    // The 4 extra bytes are skipped but not counted, so the result stays 16; the signature read
    // below shows that the position did move past them.
    EXPECT_EQ(SdifFReadFileHeader(f.get()), 16u);
    EXPECT_EQ(f->FileTypesVersion, 7u);
    EXPECT_EQ(SdifFReadChunkSignature(f.get(), nullptr), 1);
    EXPECT_EQ(f->LastSignature, sig("1FQ0"));
    EXPECT_TRUE(handlers.reports.empty());
}

// Reaching the end right after the general header is a normal outcome: no bytes counted, signature
// 0 and no report.
TEST(SdifReadHeader, HeaderAloneHasNoChunksAndNoFrames) {
    library();
    krvtest::TempDir dir;
    File f = open_bytes(dir, Bytes().header().str());
    RecordingHandlers handlers;
    EXPECT_EQ(SdifFReadFileHeader(f.get()), 16u);
    EXPECT_EQ(SdifFReadTextChunks(f.get()), 0u);
    EXPECT_EQ(f->LastSignature, 0u);
    EXPECT_TRUE(handlers.reports.empty());
}

TEST(SdifReadFrames, SkippingFrames) {
    library();
    const std::string f0Matrix = Bytes().matrix("1FQ0", 0x0004, 1, 4).f32(1).f32(2).f32(3).f32(4).str();
    // A frame of known size skips size - 16 bytes: 48 gives 32. Size 0xFFFFFFFF means unknown, and
    // then the matrices are walked one by one: two of 32 bytes give 64. A size below 16 cannot
    // hold the time, ID and matrix count, and is reported as an end of file. In the last case the
    // first matrix is present and the second is missing, so "Matrix 1" counts from 0, and the
    // result is 0 although one matrix was passed.
    struct Case {
        const char* name;
        std::string frame;  // after the header, then a 1PIC frame signature follows
        std::size_t skipped;
        std::vector<int> tags;
        const char* text;
    } cases[] = {
        {"no matrix", Bytes().frame("1FQ0", 16, 0, 1, 0).str(), 0, {}, ""},
        {"known size", Bytes().frame("1FQ0", 48, 0, 1, 1).text(f0Matrix).str(), 32, {}, ""},
        {"unknown size, two matrices",
         Bytes().frame("1FQ0", 0xFFFFFFFF, 0, 1, 2).text(f0Matrix + f0Matrix).str(),
         64,
         {},
         ""},
        {"size below 16",
         Bytes().frame("1FQ0", 8, 0.25, 2, 0).str(),
         0,
         {SDIF_ERR_END_OF_FILE},
         "Skip  FrameData 1FQ0 ID:2 T:0.25\n"},
        {"size beyond the end of the file",
         Bytes().frame("1FQ0", 4096, 1.5, 3, 1).text(f0Matrix).str(),
         0,
         {SDIF_ERR_END_OF_FILE},
         "Skip  FrameData 1FQ0 ID:3 T:1.5\n"},
        {"unknown size, file ends",
         Bytes().frame("1FQ0", 0xFFFFFFFF, 2, 4, 2).text(f0Matrix).str(),
         0,
         {SDIF_ERR_END_OF_FILE},
         "Skip Matrix 1 in FrameData 1FQ0 ID:4 T:2\n"},
    };
    for (const Case& c : cases) {
        krvtest::TempDir dir;
        // Cases that must run into the end get no signature after them. "size below 16" also
        // reports an error, but because of its size field, so it keeps the bytes that follow.
        const bool ends = c.tags.size() != 0 && std::string(c.name) != "size below 16";
        File f = open_bytes(dir, Bytes().header().text(c.frame).text(ends ? "" : "1PIC").str());
        RecordingHandlers handlers;
        ASSERT_EQ(SdifFReadFileHeader(f.get()), 16u);
        // The frame header reader begins at the size field, so the signature has to be consumed
        // first.
        SdifFReadChunkSignature(f.get(), nullptr);
        ASSERT_EQ(SdifFReadFrameHead(f.get()), 20u) << c.name;
        EXPECT_EQ(SdifFSkipFrameBody(f.get()), c.skipped) << c.name;
        EXPECT_EQ(handlers.tags(), c.tags) << c.name;
        if (!handlers.reports.empty()) {
            EXPECT_EQ(handlers.reports[0].recordText, c.text) << c.name;
        }
        // A correct count is not enough: the next signature must be found at the exact position
        // where the skip stopped.
        if (c.tags.empty()) {
            EXPECT_EQ(SdifFReadChunkSignature(f.get(), nullptr), 1) << c.name;
            EXPECT_EQ(f->LastSignature, sig("1PIC")) << c.name;
        }
    }
}

TEST(SdifReadFrames, RowsOfEveryWidthAndType) {
    library();
    // The low byte of a type is the width of one value in bytes: 4 in 0x0104, 1 in 0x0301. Files
    // are big-endian and the host bytes listed here are little-endian, so 0x0201 is stored as 02
    // 01 and must lie in memory as 01 02. One-byte values keep their order.
    struct Case {
        std::uint32_t type;
        std::string file;                 // two values in file order
        std::vector<unsigned char> host;  // as they lie in memory after reading
    } cases[] = {
        {0x0004, Bytes().f32(1).f32(-2).str(), {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}},
        {0x0008, Bytes().f64(1).f64(2).str(), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40}},
        {0x0101, Bytes().u8(0xFF).u8(0x02).str(), {0xFF, 0x02}},
        {0x0102, Bytes().u16(0x0201).u16(0x0403).str(), {0x01, 0x02, 0x03, 0x04}},
        {0x0104, Bytes().u32(0x04030201).i32(-2).str(), {0x01, 0x02, 0x03, 0x04, 0xFE, 0xFF, 0xFF, 0xFF}},
        {0x0201, Bytes().u8(0x80).u8(0x7F).str(), {0x80, 0x7F}},
        {0x0202, Bytes().u16(0xFFFF).u16(0x0100).str(), {0xFF, 0xFF, 0x00, 0x01}},
        {0x0204, Bytes().u32(0x12345678).u32(0x80000000).str(), {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0x80}},
        {0x0301, "ab", {'a', 'b'}},
    };
    for (const Case& c : cases) {
        krvtest::TempDir dir;
        // Pads the data to a multiple of 8. Two bytes need 6 more and four need 4; the outer % 8
        // turns the 8 obtained for a full block into 0.
        const std::string data = c.file + std::string((8 - c.file.size() % 8) % 8, '\0');
        File f = open_bytes(dir, Bytes().header().matrix("1FQ0", c.type, 1, 2).text(data).str());
        RecordingHandlers handlers;
        ASSERT_EQ(SdifFReadFileHeader(f.get()), 16u);
        ASSERT_EQ(SdifFReadMatrixHead(f.get()), 16u);
        // The row count covers the values alone; the padding is not part of it.
        EXPECT_EQ(SdifFReadRow(f.get()), c.host.size()) << std::hex << c.type;
        EXPECT_EQ(std::memcmp(SdifFileRowData(f.get()), c.host.data(), c.host.size()), 0) << std::hex << c.type;
        EXPECT_TRUE(handlers.reports.empty()) << std::hex << c.type;
    }
}

// A type the library cannot handle must not lose the reader's place: the header still counts 16
// and the type stays on the file, so the skip can work out 2 x 3 x 8 = 48 bytes and land on the
// next frame.
TEST(SdifReadFrames, UnsupportedTypeIsSkippedByItsTrueWidth) {
    library();
    krvtest::TempDir dir;
    // A 1PIC frame whose 2 x 3 matrix holds 64-bit integers, then a 1FQ0 frame.
    File f = open_bytes(dir, Bytes()
                                 .header()
                                 .frame("1PIC", 16 + 16 + 48, 0, 1, 1)
                                 .matrix("1PIC", 0x0108, 2, 3)
                                 .zeros(48)
                                 .frame("1FQ0", 16, 1, 1, 0)
                                 .str());
    CapturedSdifStream printed;
    RecordingHandlers handlers;
    SdifFReadFileHeader(f.get());
    SdifFReadChunkSignature(f.get(), nullptr);
    SdifFReadFrameHead(f.get());
    EXPECT_EQ(SdifFReadMatrixHead(f.get()), 16u);
    // The same refusal is seen twice: as one report to the handlers and as a line on the printed
    // stream.
    EXPECT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_DATA_TYPE_UNSUPPORTED});
    EXPECT_EQ(handlers.reports[0].recordText, " 0x0108");
    EXPECT_THAT(handlers.reports[0].text, EndsWith("Type of data not actualy supported :  0x0108\n\n"));
    EXPECT_EQ(printed.text(), "*Sdif* standard datatypes Int8, UInt8 not yet handled\n");
    EXPECT_EQ(SdifFileDataType(f.get()), 0x0108u);
    EXPECT_EQ(SdifFSkipMatrixBlock(f.get()), 48u);
    EXPECT_EQ(SdifFReadChunkSignature(f.get(), nullptr), 1);
    EXPECT_EQ(f->LastSignature, sig("1FQ0"));
}

// A refused header leaves the row buffer as the previous matrix sized it; the row reader grows it
// before reading values wider than that matrix's.
TEST(SdifReadFrames, RowReaderNeverWritesPastItsBuffer) {
    library();
    krvtest::TempDir dir;
    // Both data blocks, 2000 and 16000 bytes, are multiples of 8, so no padding comes between the
    // first row and the second matrix header.
    File f = open_bytes(dir, Bytes()
                                 .header()
                                 .matrix("1PIC", 0x0301, 1, 2000)
                                 .text(std::string(2000, 'x'))
                                 .matrix("1PIC", 0x0108, 1, 2000)
                                 .zeros(16000)
                                 .str());
    CapturedSdifStream printed;
    RecordingHandlers handlers;
    SdifFReadFileHeader(f.get());
    ASSERT_EQ(SdifFReadMatrixHead(f.get()), 16u);
    EXPECT_EQ(SdifFReadRow(f.get()), 2000u);
    // A granule is 1024 bytes: 2000 one-byte values need two of them, 2048 bytes.
    EXPECT_EQ(f->CurrOneRow->NbGranuleAlloc, 2u);
    ASSERT_EQ(SdifFReadMatrixHead(f.get()), 16u);
    EXPECT_EQ(f->CurrOneRow->RowLength, 2000u);  // not reset by the refused header
    // 2000 values of 8 bytes make 16000, which takes at least 16 granules, so the buffer has to
    // grow from 2 during this call. The row reader reports the type again but still delivers the
    // bytes.
    EXPECT_EQ(SdifFReadRow(f.get()), 16000u);
    EXPECT_GE(f->CurrOneRow->NbGranuleAlloc * 1024u, 16000u);
    EXPECT_EQ(handlers.tags(), (std::vector<int>{SDIF_ERR_DATA_TYPE_UNSUPPORTED, SDIF_ERR_DATA_TYPE_UNSUPPORTED}));
    EXPECT_EQ(handlers.reports[1].recordText, "OneRow 0x0108");
}

TEST(SdifReadFrames, MatrixHeaderChecks) {
    library();
    // Only the first case is accepted: a matrix foreign to its frame is reported, yet read. The
    // others leave the row and matrix type unset. 0x80000000 rows is 2147483648, one above the
    // limit. The 1000 x 1000 matrix of 8-byte values needs 8,000,000 bytes where 64 follow; its
    // frame has unknown size, so the matrix itself has to be checked against the file.
    struct Case {
        const char* name;
        std::string bytes;  // after the general header
        std::vector<int> tags;
        const char* text;
        bool rowReset;
    } cases[] = {
        {"a matrix that is no component of its frame's type is read",
         Bytes().frame("1FQ0", 48, 0, 1, 1).matrix("1PIC", 0x0004, 1, 4).zeros(16).str(),
         {SDIF_ERR_MATRIX_NOT_IN_FRAME},
         "1PIC",
         true},
        {"rows beyond 2^31 - 1",
         Bytes().frame("1PIC", 32, 0, 1, 1).matrix("1PIC", 0x0004, 0x80000000, 1).str(),
         {SDIF_ERR_BAD_HEADER},
         "matrix 1PIC of 2147483648 rows and 1 columns: more than 2147483647",
         false},
        {"data beyond the end of the file",
         Bytes().frame("1PIC", 0xFFFFFFFF, 0, 1, 1).matrix("1PIC", 0x0008, 1000, 1000).zeros(64).str(),
         {SDIF_ERR_END_OF_FILE},
         "matrix 1PIC of 1000 rows and 1000 columns ends beyond the end of the file",
         false},
        {"unknown matrix type",
         Bytes().frame("1PIC", 32, 0, 1, 1).matrix("QQQQ", 0x0004, 0, 0).str(),
         {SDIF_ERR_UNDEFINED},
         "Matrix Type : 'QQQQ' (0x51515151)",
         false},
    };
    for (const Case& c : cases) {
        krvtest::TempDir dir;
        File f = open_bytes(dir, Bytes().header().text(c.bytes).str());
        RecordingHandlers handlers;
        SdifFReadFileHeader(f.get());
        SdifFReadChunkSignature(f.get(), nullptr);
        SdifFReadFrameHead(f.get());
        // 99 is a marker that matches no column count in the cases; finding it afterwards proves
        // that the header did not reset the row.
        f->CurrOneRow->RowLength = 99;
        // The 16 header bytes are consumed and counted even when the matrix is refused.
        EXPECT_EQ(SdifFReadMatrixHead(f.get()), 16u) << c.name;
        EXPECT_EQ(handlers.tags(), c.tags) << c.name;
        if (!handlers.reports.empty()) {
            EXPECT_EQ(handlers.reports[0].recordText, c.text) << c.name;
        }
        EXPECT_EQ(f->CurrOneRow->RowLength != 99, c.rowReset) << c.name;
        EXPECT_EQ(f->CurrMatrixType != nullptr, c.rowReset) << c.name;
    }
}

TEST(SdifReadFrames, EmptyMatricesReadNothing) {
    library();
    // 0x7FFFFFFF is the largest count accepted. With 8-byte values, a row that wide would take
    // about 16 GiB, so a matrix with zero rows must not size its buffer by its columns.
    for (auto [rows, columns] : {std::pair{0u, 0x7FFFFFFFu}, std::pair{0x7FFFFFFFu, 0u}}) {
        krvtest::TempDir dir;
        File f = open_bytes(dir, Bytes().header().matrix("1PIC", 0x0008, rows, columns).signature("1FQ0").str());
        RecordingHandlers handlers;
        SdifFReadFileHeader(f.get());
        EXPECT_EQ(SdifFReadMatrixHead(f.get()), 16u);
        EXPECT_EQ(SdifFReadRow(f.get()), 0u);
        EXPECT_EQ(SdifFSkipMatrixBlock(f.get()), 0u);
        EXPECT_LE(f->CurrOneRow->NbGranuleAlloc, 1u);
        // An empty matrix has no data and no padding, so the next signature follows its header
        // directly.
        EXPECT_EQ(SdifFReadChunkSignature(f.get(), nullptr), 1);
        EXPECT_EQ(f->LastSignature, sig("1FQ0"));
        EXPECT_TRUE(handlers.reports.empty());
    }
}

// A pipe cannot say how much it holds: a header that claims a huge row reserves little, and the
// row buffer grows only with the data that arrives.
TEST(SdifReadFrames, PipeBuffersGrowWithTheData) {
    library();
    krvtest::TempDir dir;
    const std::string path = (dir.path() / "pipe").string();
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Two doubles follow a header that claims 0x7FFFFFFF of them.
    const std::string bytes = Bytes().header().matrix("1PIC", 0x0008, 1, 0x7FFFFFFF).f64(1).f64(2).str();
    std::thread writer([&] { std::ofstream(path, std::ios::binary) << bytes; });
    File f(SdifFileOpen(path.c_str(), eReadFile));
    ASSERT_NE(f, nullptr);
    RecordingHandlers handlers;
    SdifFReadFileHeader(f.get());
    EXPECT_EQ(SdifFReadMatrixHead(f.get()), 16u);
    // At 1024 bytes a granule, this allows at most 1 MiB before any data has come in.
    EXPECT_LE(f->CurrOneRow->NbGranuleAlloc, 1024u);
    // A row cut short returns the bytes that did arrive, already converted to host order, as the
    // next check shows. The shortage is reported once.
    EXPECT_EQ(SdifFReadRow(f.get()), 16u);
    EXPECT_EQ(static_cast<const double*>(SdifFileRowData(f.get()))[1], 2.0);
    EXPECT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_END_OF_FILE});
    f.reset();
    writer.join();
}

TEST(SdifReadChunks, TextMatrixIsConsumedWholeWhateverItsShape) {
    library();
    // The whole matrix is consumed, padding included, while the text ends at its first zero byte.
    // Thirteen rows hold 12 characters and a zero, then 3 bytes of padding. Two columns bring a
    // syntax report, but the pair is kept. A last pair with no line feed (c, d) is dropped without
    // a report.
    struct Case {
        const char* name;
        std::string matrix;
        std::vector<int> tags;
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {"two pairs and a zero row",
         Bytes().matrix("1NVT", 0x0301, 13, 1).text("n1\tv1\nn2\tv2\n").zeros(4).str(),
         {},
         {{"n1", "v1"}, {"n2", "v2"}}},
        {"two columns",
         Bytes().matrix("1NVT", 0x0301, 3, 2).text("k\tv\n").zeros(4).str(),
         {SDIF_ERR_SYNTAX},
         {{"k", "v"}}},
        {"float data, text up to its first zero byte",
         Bytes().matrix("1NVT", 0x0004, 2, 1).text("p\tq\n").zeros(4).str(),
         {},
         {{"p", "q"}}},
        {"last pair without line feed",
         Bytes().matrix("1NVT", 0x0301, 8, 1).text("a\tb\nc\td").zeros(1).str(),
         {},
         {{"a", "b"}}},
    };
    for (const Case& c : cases) {
        krvtest::TempDir dir;
        // A frame's size counts the 16 bytes of time, ID and matrix count as well as the matrix.
        const std::uint32_t size = 16 + static_cast<std::uint32_t>(c.matrix.size());
        File f = open_bytes(dir, Bytes().header().frame("1NVT", size, -1, 5, 1).text(c.matrix).signature("1FQ0").str());
        CapturedSdifStream printed;
        RecordingHandlers handlers;
        SdifFReadFileHeader(f.get());
        // For the first case: signature 4, rest of the frame header 20, matrix 16 + 16, next
        // signature 4, in total 60.
        EXPECT_EQ(SdifFReadTextChunks(f.get()), 4 + 20 + c.matrix.size() + 4) << c.name;
        EXPECT_EQ(f->LastSignature, sig("1FQ0")) << c.name;
        EXPECT_EQ(handlers.tags(), c.tags) << c.name;
        ASSERT_EQ(SdifFileTableCount(f.get()), 1u);
        const SdifNameValueTable* table = SdifNameValuesLSetCurrNVT(f->NameValues, 1);
        // The frame was given stream ID 5, yet the table read from it carries -3.
        EXPECT_EQ(table->StreamID, -3) << c.name;
        EXPECT_EQ(table->NVHT->Count, c.pairs.size()) << c.name;
        for (const auto& [name, value] : c.pairs) {
            const SdifNameValue* pair = SdifNameValuesLLookup(f->NameValues, name.c_str());
            ASSERT_NE(pair, nullptr) << c.name << name;
            EXPECT_STREQ(pair->Value, value.c_str()) << c.name;
        }
        EXPECT_EQ(printed.text(), "") << c.name;
    }
}

// In this form the frame announces no matrix and its text follows the frame header directly, in
// braces. The 15 bytes have no padding, so the next signature starts right after the closing line
// feed. The reader prints a warning but reports no error.
TEST(SdifReadChunks, IntermediateNameValueForm) {
    library();
    const std::string body = "{\nname\tvalue\n}\n";
    krvtest::TempDir dir;
    File f = open_bytes(dir, Bytes()
                                 .header()
                                 .frame("1NVT", 16 + static_cast<std::uint32_t>(body.size()), -1, -3, 0)
                                 .text(body)
                                 .signature("1FQ0")
                                 .str());
    CapturedSdifStream printed;
    RecordingHandlers handlers;
    SdifFReadFileHeader(f.get());
    EXPECT_EQ(SdifFReadTextChunks(f.get()), 4 + 20 + body.size() + 4);
    EXPECT_EQ(printed.text(),
              "*Sdif* Warning, this file uses an intermediate format for the Name-Value Table.  Portablity with "
              "programs not using the TAVIK SDIF library is not guaranteed.  Tip: Use 'frondel file newfile' to "
              "convert to compliant format.\n");
    const SdifNameValue* pair = SdifNameValuesLLookup(f->NameValues, "name");
    ASSERT_NE(pair, nullptr);
    EXPECT_STREQ(pair->Value, "value");
    EXPECT_EQ(f->LastSignature, sig("1FQ0"));
    EXPECT_TRUE(handlers.reports.empty());
}

TEST(SdifReadChunks, TypesAndStreamIDsWrittenAndReadBack) {
    library();
    krvtest::TempDir dir;
    const std::string path = (dir.path() / "chunks.sdif").string();
    {
        File w(SdifFileOpen(path.c_str(), eWriteFile));
        SdifFWriteFileHeader(w.get());
        SdifNameValuesLAppendTable(w->NameValues, 5);
        SdifNameValuesLStore(w->NameValues, "k", "v");
        String types = string_with("1MTD XGRD { a, b }\n1FTD XGLO { XGRD g; }");
        SdifParseTypeText(w.get(), types.get());
        SdifStreamIDTableAdd(w->StreamIDsTable, 3, "src", "a b:c");
        SdifStreamIDTableAdd(w->StreamIDsTable, 1, "x", "y");
        SdifFWriteTextChunks(w.get());
        // An empty data frame has to follow the chunks: its signature is what ends the text chunk
        // reader.
        SdifFileSetFrameHeader(w.get(), sig("XGLO"), 16, 0, 1, 0);
        SdifFWriteFrameHead(w.get());
    }
    File r(SdifFileOpen(path.c_str(), eReadFile));
    RecordingHandlers handlers;
    CapturedSdifStream printed;
    SdifFReadFileHeader(r.get());
    SdifFReadTextChunks(r.get());
    EXPECT_EQ(r->LastSignature, sig("XGLO"));
    // The table was appended with stream ID 5 but reads back as -3.
    EXPECT_EQ(SdifNameValuesLSetCurrNVT(r->NameValues, 1)->StreamID, -3);
    const auto* grd = SdifTypeTableFind<SdifMatrixType>(r->MatrixTypesTable, sig("XGRD"));
    ASSERT_NE(grd, nullptr);
    EXPECT_EQ(grd->NbColumns, 2u);
    const SdifStreamID* id = SdifStreamIDTableFind(r->StreamIDsTable, 3);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id->Source, "src");
    EXPECT_STREQ(id->TreeWay, "a b:c");
    EXPECT_EQ(SdifStreamIDTableSize(r->StreamIDsTable), 2u);
    EXPECT_EQ(r->StreamChunkRead, 1);
    EXPECT_EQ(SdifFReadFrameHead(r.get()), 20u);
    // XGLO is defined by the types chunk of this very file, so a frame type is found only if that
    // chunk was read before the frame header.
    EXPECT_NE(r->CurrFrameType, nullptr);
    EXPECT_TRUE(handlers.reports.empty());
    EXPECT_EQ(printed.text(), "");
}

// The reader takes the end of a types chunk from its contents, not from the frame's size field.
// Trusting a size that is 8 too large would carry it past the XGLO signature.
TEST(SdifReadChunks, WrongTypesChunkSizeIsPrintedAndReadingGoesOn) {
    library();
    krvtest::TempDir dir;
    const std::string path = (dir.path() / "t.sdif").string();
    {
        File w(SdifFileOpen(path.c_str(), eWriteFile));
        SdifFWriteFileHeader(w.get());
        String types = string_with(
            "1MTD XGRD { RdShapeGlottalParameter, RdShapeConfidence }\n"
            "1FTD XGLO { 1FQ0 FundamentalFrequency;1VUF VoicedUnvoicedFrequency;XGRD RdShapeGlottalParameter; }\n");
        SdifParseTypeText(w.get(), types.get());
        SdifFWriteTextChunks(w.get());
        SdifFileSetFrameHeader(w.get(), sig("XGLO"), 16, 0, 1, 0);
        SdifFWriteFrameHead(w.get());
    }
    std::string bytes = krvtest::read_file(path);
    // Offset 20 is the size field of the 1TYP frame: 16 bytes of general header, then its 4-byte
    // signature. The assertion stops the test if the layout changes, before the patch can
    // overwrite something else.
    ASSERT_EQ(bytes.substr(20, 4), Bytes().u32(208).str());
    bytes.replace(20, 4, Bytes().u32(216).str());
    File r = open_bytes(dir, bytes, "t216.sdif");
    CapturedSdifStream printed;
    RecordingHandlers handlers;
    SdifFReadFileHeader(r.get());
    // 212 is the size field (4) plus the 208 bytes really present; the false 216 does not enter
    // the count.
    EXPECT_EQ(SdifFReadTextChunks(r.get()), 4u + 212u + 4u);
    EXPECT_EQ(printed.text(), "*Sdif* erreur size 1TYP: lu: 208  Attendu: 216\n\n");
    EXPECT_EQ(r->LastSignature, sig("XGLO"));
    EXPECT_NE(SdifTypeTableFind<SdifFrameType>(r->FrameTypesTable, sig("XGLO")), nullptr);
    // The mismatch is printed but does not reach the error handlers.
    EXPECT_TRUE(handlers.reports.empty());
}

// The frame announces two matrices and its size covers both. The second must be passed over
// without its text being parsed: XTWO stays undefined, yet the signature after it is found and no
// size message is printed.
TEST(SdifReadChunks, OnlyTheFirstMatrixOfATypesFrameIsRead) {
    library();
    krvtest::TempDir dir;
    Bytes first, second;
    first.text_matrix("1TYP", "1MTD XONE { a }");
    second.text_matrix("1TYP", "1MTD XTWO { b }");
    File f =
        open_bytes(dir, Bytes()
                            .header()
                            .frame("1TYP", 16 + static_cast<std::uint32_t>(first.size() + second.size()), -1, -2, 2)
                            .text(first.str() + second.str())
                            .signature("1FQ0")
                            .str());
    RecordingHandlers handlers;
    CapturedSdifStream printed;
    SdifFReadFileHeader(f.get());
    SdifFReadTextChunks(f.get());
    EXPECT_EQ(f->LastSignature, sig("1FQ0"));
    EXPECT_NE(SdifTypeTableFind<SdifMatrixType>(f->MatrixTypesTable, sig("XONE")), nullptr);
    EXPECT_EQ(SdifTypeTableFind<SdifMatrixType>(f->MatrixTypesTable, sig("XTWO")), nullptr);
    EXPECT_EQ(printed.text(), "");
}

}  // namespace

/*
 * Checks the buffer that holds one matrix row, and the matrix and frame headers kept by an open
 * file. The row tests follow the buffer as it grows in steps of 1024 bytes and see unsupported
 * rows refused with a report. The header tests build small files in a temporary directory or open
 * a types-only file, then read or set headers and look at the file's fields through its accessors.
 * When reading, order matters: a block can be skipped only after its header, and a frame header
 * follows its signature.
 */
#include "PELMAR_SDIF/pelmar/SdifMatrix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "PELMAR_SDIF/pelmar/SdifFRead.h"
#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifFrame.h"
#include "PELMAR_SDIF/pelmar/SdifSignatureTab.h"
#include "sdif_test_support.h"
#include "test_support.h"

using namespace sdif;
using namespace sdiftest;
using ::testing::EndsWith;

namespace {

TEST(SdifOneRow, GrowsByGranulesAndNeverShrinks) {
    RecordingHandlers handlers;
    OneRow* row = SdifOneRowNew(eFloat4, 1);
    ASSERT_NE(row, nullptr);
    struct Step {
        // Granules expected after the step, from length times width over 1024, rounded up: 300
        // floats are 1200 bytes and need 2, 257 doubles are 2056 bytes and need 3.
        std::uint32_t type, length, granules;
    } steps[] = {{eFloat4, 256, 1}, {eFloat4, 300, 2}, {eFloat4, 10, 2},
                 {eFloat8, 256, 2}, {eFloat8, 257, 3}, {eText, 3000, 3}};
    // The steps share one row, so each starts from the size the last one left: 10 floats would fit
    // in one granule but keep the two.
    for (const Step& s : steps) {
        EXPECT_EQ(SdifOneRowReset(row, s.type, s.length), row);
        EXPECT_EQ(row->NbGranuleAlloc, s.granules) << s.length;
        EXPECT_EQ(row->RowLength, s.length);
        EXPECT_EQ(row->RowType, s.type);
    }
    static_cast<char*>(row->Data)[3 * 1024 - 1] = 1;  // the whole buffer is there
    SdifOneRowFree(row);
    EXPECT_TRUE(handlers.reports.empty());
}

TEST(SdifOneRow, RefusedRows) {
    struct Case {
        std::uint32_t type, granules;
        int tag;
        const char* text;
    } cases[] = {
        {eFloat4, 0, SDIF_ERR_ALLOCATION, "NbGranuleAlloc of OneRow <= 0. You must protect it at upper level."},
        {eInt8, 1, SDIF_ERR_DATA_TYPE_UNION, "Data of a OneRow : 0x108"},
        {0x0005, 1, SDIF_ERR_DATA_TYPE_UNION, "Data of a OneRow : 0x5"},
    };
    for (const Case& c : cases) {
        CapturedSdifStream printed;
        RecordingHandlers handlers;
        EXPECT_EQ(SdifOneRowNew(c.type, c.granules), nullptr);
        ASSERT_EQ(handlers.tags(), std::vector<int>{c.tag});
        EXPECT_THAT(handlers.reports[0].text, ::testing::HasSubstr(c.text));
        // A row belongs to no file, so its reports carry none.
        EXPECT_EQ(handlers.reports[0].file, nullptr);
    }
    RecordingHandlers handlers;
    {
        // The first allocation is the row record and the second its data buffer, as the report
        // text below confirms.
        FailAllocation fail(2);
        EXPECT_EQ(SdifOneRowNew(eFloat4, 1), nullptr);
    }
    EXPECT_THAT(handlers.reports.at(0).text, ::testing::HasSubstr("OneRow->Data allocation"));
}

TEST(SdifMatrixHeaders, EndOfFileLeavesTheOtherFields) {
    library();
    krvtest::TempDir dir;
    // The content starts right at a matrix header. Its data takes 2 * 3 * 8 = 48 bytes, already a
    // multiple of 8, so no padding follows.
    File f(SdifFileOpen(dir.write("m.sdif", Bytes().matrix("1FQ0", eFloat8, 2, 3).zeros(48).str()).c_str(), eReadFile));
    RecordingHandlers handlers;
    EXPECT_EQ(SdifFReadMatrixHead(f.get()), 16u);
    // The amount to skip is worked out from the type, rows and columns of the header just read.
    EXPECT_EQ(SdifFSkipMatrixBlock(f.get()), 48u);
    EXPECT_EQ(SdifFReadMatrixHead(f.get()), 0u);
    // At the end of the file only the signature is cleared; type, rows and columns still describe
    // the previous matrix. Code must therefore test the signature or the returned 0 before using
    // them.
    EXPECT_EQ(SdifFileMatrixSignature(f.get()), 0u);
    EXPECT_EQ(SdifFileDataType(f.get()), static_cast<std::uint32_t>(eFloat8));
    EXPECT_EQ(SdifFileRows(f.get()), 2u);
    EXPECT_EQ(SdifFileColumns(f.get()), 3u);
    EXPECT_TRUE(handlers.reports.empty());
}

TEST(SdifMatrixHeaders, SetHeaderResetsTheRow) {
    library();
    File f(SdifFileOpen("m", ePredefinedTypes));
    EXPECT_NE(SdifFileSetMatrixHeader(f.get(), sig("1PIC"), eFloat8, 5, 600), nullptr);
    EXPECT_EQ(f->CurrOneRow->RowLength, 600u);
    EXPECT_EQ(f->CurrOneRow->RowType, static_cast<std::uint32_t>(eFloat8));
    // 600 columns of 8 bytes are 4800 bytes, so at least 5 granules. The 5 rows do not count,
    // since the buffer holds one row at a time.
    EXPECT_GE(f->CurrOneRow->NbGranuleAlloc * 1024u, 4800u);
    EXPECT_EQ(SdifFileRowData(f.get()), f->CurrOneRow->Data);
    SdifFileSetFrameHeader(f.get(), sig("1PIC"), 99, 2, -1, 1.25);
    EXPECT_EQ(SdifFileFrameSignature(f.get()), sig("1PIC"));
    EXPECT_EQ(SdifFileMatrixCount(f.get()), 2u);
    EXPECT_EQ(SdifFileStreamID(f.get()), -1);
    EXPECT_EQ(SdifFileTime(f.get()), 1.25);
}

TEST(SdifMatrixHeaders, FrameClaimingManyMatricesNeedsNoHugeTable) {
    library();
    krvtest::TempDir dir;
    File f(SdifFileOpen(dir.write("m.sdif", Bytes().header().frame("1FQ0", 16, 0, 1, 0xFFFFFFFF).str()).c_str(),
                        eReadFile));
    RecordingHandlers handlers;
    SdifFReadFileHeader(f.get());
    SdifFReadChunkSignature(f.get(), nullptr);
    // The chunk signature was consumed by the call before, so 20 of the 24 header bytes remain:
    // size 4, time 8, stream ID 4 and matrix count 4.
    EXPECT_EQ(SdifFReadFrameHead(f.get()), 20u);
    // The claimed 4294967295 matrices must not set the size of the table; it has to stay small
    // until matrices are really read.
    EXPECT_LE(f->FrameMatrixSigs->Capacity, 1024u);
    EXPECT_EQ(SdifFileMatrixSeen(f.get(), sig("1FQ0")), 0u);
    EXPECT_TRUE(handlers.reports.empty());
}

TEST(SdifFrameHeaders, Records) {
    RecordingHandlers handlers;
    FrameHeader* h = SdifFrameHeaderNewFor(sig("1PIC"));
    ASSERT_NE(h, nullptr);
    // With no matrix the size covers time (8), stream ID (4) and matrix count (4).
    EXPECT_EQ(h->Size, 16u);
    EXPECT_EQ(h->NbMatrix, 0u);
    EXPECT_EQ(h->NumID, 0);
    EXPECT_EQ(h->Time, 0.0);
    SdifFrameHeaderFree(h);
    // Freeing null is reported and then returns, so all three calls run and their reports come in
    // this order.
    SdifFrameHeaderFree(nullptr);
    SdifMatrixHeaderFree(nullptr);
    SdifOneRowFree(nullptr);
    EXPECT_EQ(handlers.tags(), (std::vector<int>{SDIF_ERR_FREE_NULL, SDIF_ERR_FREE_NULL, SDIF_ERR_FREE_NULL}));
    EXPECT_THAT(handlers.reports[0].text, EndsWith("'FrameHeader free'\n\n"));
    EXPECT_THAT(handlers.reports[1].text, EndsWith("'MatrixHeader free'\n\n"));
    EXPECT_THAT(handlers.reports[2].text, EndsWith("'OneRow free'\n\n"));
}

}  // namespace

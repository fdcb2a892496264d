/*
 * Runs SDIFEntity against real files and streams: the bytes it writes, what it reads back, and how
 * it reports refused declarations, failed writes and the end of the data. Tables and types
 * declared before OpenWrite go at the start of the new file and are available again after
 * OpenRead. ReadNextFrame then delivers frames until IsOpen turns false, and one more call throws
 * SDIFEof. It returns the matrix bytes read, a 16-byte header plus data padded to a multiple of 8
 * for each matrix, and 4 more when another frame follows.
 */
#include <gtest/gtest.h>

#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/sdif_layer_support.h"

namespace {

using Pelmar::SDIFEntity;
using Pelmar::SDIFFrame;
using namespace sdiflayer;

class SdifEntityTest : public LayerTest {};

// Declares one name-value table, the XGRD matrix type and an XGLO frame type of three matrices. It
// must run before OpenWrite, since declarations made on an open entity do not reach the next file.
// The types f0 and vuf need only a signature here, because a frame type refers to its matrices by
// signature and name; grid needs columns as it is also declared by itself.
void declare_glottal(SDIFEntity& e) {
    Pelmar::SDIFNameValueTable table;
    table.AddValue("creator", "x");
    table.AddValue("a", "b");
    e.AddNVT(table);
    Pelmar::MatrixType grid;
    grid.mSignature = sdif::SdifSignatureFromString("XGRD");
    grid.AddColumn("RdShapeGlottalParameter");
    grid.AddColumn("RdShapeConfidence");
    e.AddMatrixType(grid);
    Pelmar::FrameType glottal;
    glottal.mSignature = sdif::SdifSignatureFromString("XGLO");
    Pelmar::MatrixType f0, vuf;
    f0.mSignature = sdif::SdifSignatureFromString("1FQ0");
    vuf.mSignature = sdif::SdifSignatureFromString("1VUF");
    glottal.AddMatrixType(f0, "FundamentalFrequency");
    glottal.AddMatrixType(vuf, "VoicedUnvoicedFrequency");
    glottal.AddMatrixType(grid, "RdShapeGlottalParameter");
    e.AddFrameType(glottal);
}

// Each matrix takes 24 bytes: a 16-byte header and one or two 4-byte floats padded to 8. With 24
// bytes of frame header that makes 96 per frame. The first value depends on the time, so the
// frames can be told apart.
FrameSpec glottal_frame(double time) {
    return {"XGLO", 0, time, {{"1FQ0", 1, 1, {time + 100}}, {"1VUF", 1, 1, {2000}}, {"XGRD", 1, 2, {0.5, 0.25}}}};
}

TEST_F(SdifEntityTest, RoundTripOfTablesTypesAndFrames) {
    const std::string path = mDir.path("glo.sdif");
    {
        SDIFEntity e;
        declare_glottal(e);
        ASSERT_EQ(e.OpenWrite(path), 1);
        EXPECT_EQ(e.WriteFrame(make_frame(glottal_frame(0.0))), 96);
        EXPECT_EQ(e.WriteFrame(make_frame(glottal_frame(0.01))), 96);
        EXPECT_EQ(e.Close(), 1);
    }
    const std::string bytes = file_bytes(path);
    // The file header takes 16 bytes, the 1NVT frame 56, the 1TYP frame 216 and the two data
    // frames 96 each, 480 in all, so frames start at 16, 72, 288 and 384. A frame's size field
    // leaves out its first 8 bytes, hence 48, 208 and 88 below.
    ASSERT_EQ(bytes.size(), 480u);
    EXPECT_EQ(bytes.substr(0, 4), "SDIF");
    EXPECT_EQ(bytes.substr(16, 8), sdiftest::Bytes().signature("1NVT").u32(48).str());
    EXPECT_EQ(bytes.substr(16 + 24, 16), sdiftest::Bytes().matrix("1NVT", 0x0301, 15, 1).str());
    // Each entry is name, tab, value, newline: 10 + 4 characters, and the zero byte makes the 15
    // rows of the matrix header.
    EXPECT_EQ(bytes.substr(16 + 40, 15), std::string("creator\tx\na\tb\n", 14) + '\0');
    EXPECT_EQ(bytes.substr(72, 8), sdiftest::Bytes().signature("1TYP").u32(208).str());
    EXPECT_EQ(bytes.substr(288, 8), sdiftest::Bytes().signature("XGLO").u32(88).str());
    EXPECT_EQ(bytes.substr(384, 4), "XGLO");

    SDIFEntity r;
    ASSERT_EQ(r.OpenRead(path), 1);
    ASSERT_EQ(r.GetNbNVT(), 1);
    EXPECT_EQ(r.GetNVT(0).GetStreamID(), -3);
    EXPECT_EQ(r.GetNVT(0).Entries(), (Pelmar::SDIFNameValueTable::Map{{"a", "b"}, {"creator", "x"}}));
    // Types read from a file are laid out with tabs and one component per line, unlike the
    // one-line form of declarations that are still to be written.
    EXPECT_EQ(r.GetTypeString(),
              "  1MTD  XGRD\t{RdShapeGlottalParameter, RdShapeConfidence}\n"
              "  1FTD  XGLO\n\t{\n\t  1FQ0\tFundamentalFrequency;\n\t  1VUF\tVoicedUnvoicedFrequency;\n"
              "\t  XGRD\tRdShapeGlottalParameter;\n\t}\n");
    SDIFFrame f;
    // Three matrices of 24 bytes give 72; the first read returns 4 more because a second frame
    // follows.
    EXPECT_EQ(r.ReadNextFrame(f), 76);
    EXPECT_EQ(f.GetMatrix("XGRD").Get<float>(0, 1), 0.25f);
    EXPECT_EQ(r.ReadNextFrame(f), 72);
    EXPECT_EQ(f.GetTime(), 0.01);
    EXPECT_FLOAT_EQ(f.GetMatrix("1FQ0").Get<float>(0, 0), 100.01f);
    EXPECT_FALSE(r.IsOpen());
    try {
        r.ReadNextFrame(f);
        ADD_FAILURE() << "nothing thrown";
    } catch (const Pelmar::SDIFEof& e) {
        EXPECT_EQ(e.GetLevel(), 1);
        EXPECT_EQ(e.GetErrorTag(), 4);
        EXPECT_STREQ(e.what(), "Error in SDIFEntity::ReadNextFrame -- Eof reached");
    }
}

TEST_F(SdifEntityTest, HeaderOnlyFilesAndClosing) {
    const std::string path = mDir.path("empty.sdif");
    write_file(path, {});
    SDIFEntity e;
    EXPECT_EQ(e.Close(), 0);
    ASSERT_EQ(e.OpenRead(path), 1);
    // IsOpen tells whether there are frames left to read, HasOpenFile whether a file is still
    // held. A file with only a header differs in the two from the start.
    EXPECT_FALSE(e.IsOpen());
    EXPECT_TRUE(e.HasOpenFile());
    SDIFFrame f;
    EXPECT_THROW(e.ReadNextFrame(f), Pelmar::SDIFEof);

    const std::string glo = mDir.path("glo.sdif");
    write_file(glo, {glottal_frame(0)}, declare_glottal);
    ASSERT_EQ(e.OpenRead(glo), 1);
    EXPECT_EQ(e.GetNbNVT(), 1);
    EXPECT_FALSE(e.GetTypeString().empty());
    ASSERT_EQ(e.OpenRead(path), 1);  // the open file is closed first
    // Tables and types belong to the file that was open, so none of them may show up after the
    // next open.
    EXPECT_EQ(e.GetNbNVT(), 0);
    EXPECT_EQ(e.GetTypeString(), "");
}

TEST_F(SdifEntityTest, TypeDeclarations) {
    SDIFEntity e;
    e.AddMatrixType("XA01", "a, b");
    e.AddFrameType("XF01", "XA01 c;");
    // Text declarations are kept as given: the semicolon passed in stays, and another is added
    // after it.
    EXPECT_EQ(e.GetTypeString(), "1MTD XA01 { a, b }\n1FTD XF01 { XA01 c;;  }\n");

    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // The cases below share these objects and run in order. The type m has a signature but no
    // columns, which is enough for a frame type to refer to it but not for declaring it by itself.
    Pelmar::MatrixType m;
    m.mSignature = sdif::SdifSignatureFromString("XA01");
    Pelmar::MatrixType unset;
    Pelmar::FrameType frameType;
    frameType.mSignature = sdif::SdifSignatureFromString("XF01");
    frameType.AddMatrixType(m, "c");
    Pelmar::FrameType emptyFrame;
    emptyFrame.mSignature = frameType.mSignature;
    const Case cases[] = {
        {[&] { m.AddColumn(""); }, "Error in MatrixType::AddColumn:: empty column"},
        {[&] { m.AddColumn("a b"); }, "Error in MatrixType::AddColumn:: invalid character in column_name"},
        {[&] { frameType.AddMatrixType(unset, "d"); }, "Error in FrameType::AddMatrixType::uninitialized matrix "},
        {[&] {
             Pelmar::MatrixType other;
             // Any signature that is set and differs from XA01 gets past the other checks, so that
             // only the name can be refused.
             other.mSignature = 7;
             frameType.AddMatrixType(other, "");
         },
         "Error in FrameType::AddMatrixType:: empty column"},
        {[&] { frameType.AddMatrixType(m, "d"); }, "Error in FrameType::AddMatrixType:: matrix type exists."},
        {[&] {
             Pelmar::MatrixType other;
             other.mSignature = 7;
             frameType.AddMatrixType(other, "c;");
         },
         "Error in FrameType::AddMatrixType:: invalid character in matrix_name"},
        {[&] { e.AddMatrixType(m); }, "Error in SDIFEntity::AddMatrixType::uninitialized matrixtype "},
        {[&] { e.AddFrameType(emptyFrame); }, "Error in SDIFEntity::AddFrameType::uninitialized frametype "},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.message << ": nothing thrown";
        } catch (const Pelmar::TypeError& err) {
            EXPECT_STREQ(err.what(), c.message);
            EXPECT_EQ(err.GetLevel(), 1);
            EXPECT_EQ(err.GetErrorTag(), 0);
        }
    }
    // None of the refused calls may leave a trace in the pending declarations.
    EXPECT_EQ(e.GetTypeString(), "1MTD XA01 { a, b }\n1FTD XF01 { XA01 c;;  }\n");
    m.AddColumn("a");
    e.AddMatrixType(m);
    e.AddFrameType(frameType);
    // The two earlier lines take 19 + 24 = 43 characters, so the rest is what the last two calls
    // added.
    EXPECT_EQ(e.GetTypeString().substr(43), "1MTD XA01 { a }\n1FTD XF01 { XA01 c; }\n");
}

TEST_F(SdifEntityTest, DeclarationsAddedWhileOpenAreDropped) {
    const std::string first = mDir.path("a.sdif"), second = mDir.path("b.sdif");
    SDIFEntity e;
    ASSERT_EQ(e.OpenWrite(first), 1);
    Pelmar::SDIFNameValueTable t;
    t.AddValue("k", "v");
    e.AddNVT(t);
    e.AddMatrixType("XA01", "a");
    ASSERT_EQ(e.OpenWrite(second), 1);
    e.Close();
    // Just the file header: the table and type added while the first file was open went into
    // neither the second file nor its pending declarations.
    EXPECT_EQ(file_bytes(second).size(), 16u);
    e.AddNVT(t);
    ASSERT_EQ(e.OpenWrite(second), 1);
    e.Close();
    SDIFEntity r;
    ASSERT_EQ(r.OpenRead(second), 1);
    EXPECT_EQ(r.GetNbNVT(), 1);
}

TEST_F(SdifEntityTest, TablesFlattenTheirSeparators) {
    const std::string path = mDir.path("t.sdif");
    SDIFEntity e;
    Pelmar::SDIFNameValueTable t;
    // Tab and newline separate names, values and entries in the stored text, so inside a name or
    // value they come back as spaces.
    t.AddValue("na\tme", "va\nlue");
    e.AddNVT(t);
    ASSERT_EQ(e.OpenWrite(path), 1);
    e.Close();
    SDIFEntity r;
    ASSERT_EQ(r.OpenRead(path), 1);
    EXPECT_EQ(r.GetNVT(0).Entries(), (Pelmar::SDIFNameValueTable::Map{{"na me", "va lue"}}));
}

TEST_F(SdifEntityTest, BadTableIndexAppendsAndGivesTheFirst) {
    SDIFEntity e;
    Pelmar::SDIFNameValueTable t;
    t.AddValue("first", "1");
    e.AddNVT(t);
    // This reference is compared after a table has been appended, so the entity must keep its
    // tables in place when their number grows.
    Pelmar::SDIFNameValueTable& held = e.GetNVT(0);
    testing::internal::CaptureStderr();
    // The index equals the count, one past the end: a new table is appended at index 1, yet the
    // call returns table 0.
    Pelmar::SDIFNameValueTable& got = e.GetNVT(static_cast<unsigned>(e.GetNbNVT()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " No such NameValueTable \n");
    EXPECT_EQ(e.GetNbNVT(), 2);
    EXPECT_EQ(&got, &held);
    EXPECT_EQ(e.GetNVT(1).GetStreamID(), -3);
}

TEST_F(SdifEntityTest, RewindOnStandardStreamsIsRefused) {
    for (const char* name : {"-", "stdin"}) {
        SDIFEntity e;
        // standard input holds no SDIF header here: the open may refuse, the rewind must
        try {
            e.OpenRead(name);
        } catch (const Pelmar::SDIFException&) {
        }
        EXPECT_EQ(e.Rewind(), 0) << name;
    }
    for (const char* name : {"-", "stdout"}) {
        SDIFEntity e;
        // The capture has to start before OpenWrite, as the file header goes to standard output.
        testing::internal::CaptureStdout();
        ASSERT_EQ(e.OpenWrite(name), 1);
        EXPECT_EQ(e.Rewind(), 0) << name;
        e.Close();
        EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 4), "SDIF");
    }
}

TEST_F(SdifEntityTest, RewriteOfTheFirstFrame) {
    const std::string path = mDir.path("rw.sdif");
    SDIFEntity e;
    ASSERT_EQ(e.OpenWrite(path), 1);
    e.WriteFrame(make_frame(f0_frame(0, 0.0, 1)));
    e.WriteFrame(make_frame(f0_frame(0, 0.5, 2)));
    ASSERT_EQ(e.Rewind(), 1);
    // a frame of another size would overwrite the next one
    EXPECT_THROW(e.WriteFrame(make_frame({"1FQ0", 0, 0.0, {{"1FQ0", 3, 1, {1, 1, 1}}}})),
                 Pelmar::SDIFFrameHeaderSizeError);
    e.WriteFrame(make_frame(f0_frame(0, 0.0, 42)));
    e.Close();
    SDIFEntity r;
    ASSERT_EQ(r.OpenRead(path), 1);
    SDIFFrame f;
    r.ReadNextFrame(f);
    EXPECT_EQ(f.GetMatrix(0u).Get<float>(0, 0), 42.0f);
    r.ReadNextFrame(f);
    // The second frame keeps its value, which shows that the rewrite stayed within the first one.
    EXPECT_EQ(f.GetMatrix(0u).Get<float>(0, 0), 2.0f);
    EXPECT_FALSE(r.IsOpen());
}

TEST_F(SdifEntityTest, FailedWritesAreReported) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    {
        SDIFEntity e;
        // Writes to this device fail for lack of space, but the header is still buffered when the
        // open succeeds. The error appears when Close flushes it, and the file is given up all the
        // same.
        ASSERT_EQ(e.OpenWrite("/dev/full"), 1);
        EXPECT_THROW(e.Close(), Pelmar::SDIFEof);
        EXPECT_FALSE(e.HasOpenFile());
        EXPECT_EQ(e.Close(), 0);
    }
    SDIFEntity e;
    ASSERT_EQ(e.OpenWrite("/dev/full"), 1);
    EXPECT_THROW(
        for (int i = 0; i < 1000; ++i) e.WriteFrame(make_frame(f0_frame(0, i * 0.01, 1))), Pelmar::SDIFEof);
    // the destructor closes without throwing
}

TEST_F(SdifEntityTest, ReadDataUnderRowAndColumnSelections) {
    const std::string path = mDir.path("rows.sdif");
    write_file(path, {{"1GB0", 0, 0.0, {{"1GB0", 3, 2, {1, 2, 3, 4, 5, 6}}}}}, declare_test_types);
    SDIFEntity rows;
    ASSERT_EQ(rows.OpenRead(path + "::_1,3"), 1);
    SDIFFrame f;
    // Rows in a selection count from 1, those of Get from 0: rows 1 and 3 become 0 and 1. The
    // returned count covers the whole stored matrix, 6 floats or 24 bytes, including the row left
    // out.
    EXPECT_EQ(rows.ReadNextFrame(f), 16 + 24);
    const Pelmar::SDIFMatrix& m = f.GetMatrix(0u);
    ASSERT_EQ(m.RowCount(), 2);
    ASSERT_EQ(m.ColumnCount(), 2);
    EXPECT_EQ(m.Get<float>(1, 0), 5.0f);
    EXPECT_EQ(m.Get<float>(1, 1), 6.0f);

    const std::string shorts = mDir.path("shorts.sdif");
    write_file(shorts, {{"1GB0", 0, 0.0, {{"1GB0", 2, 3, {1, 2, 3, 4, 5, 6}, 0x0102}}}}, declare_test_types);
    SDIFEntity column;
    ASSERT_EQ(column.OpenRead(shorts + "::.2"), 1);
    // Six shorts take 12 bytes, padded to 16. Column 2 of the rows 1 2 3 and 4 5 6 holds 2 and 5.
    EXPECT_EQ(column.ReadNextFrame(f), 16 + 16);
    ASSERT_EQ(f.GetMatrix(0u).ColumnCount(), 1);
    EXPECT_EQ(f.GetMatrix(0u).Get<int>(0, 0), 2);
    EXPECT_EQ(f.GetMatrix(0u).Get<int>(1, 0), 5);

    // a row range beyond the matrix reads only the rows that exist
    SDIFEntity range;
    ASSERT_EQ(range.OpenRead(path + "::_2-4"), 1);
    range.ReadNextFrame(f);
    ASSERT_EQ(f.GetMatrix(0u).RowCount(), 2);
    EXPECT_EQ(f.GetMatrix(0u).Get<float>(0, 0), 3.0f);
}

TEST_F(SdifEntityTest, ReadDataByteCounts) {
    struct Case {
        MatrixSpec matrix;
        int read;
    };
    // Data bytes before and after padding: 48 stays 48, 12 becomes 16, 5 single bytes become 8,
    // and a matrix without rows counts its header only.
    const Case cases[] = {
        {{"1GB0", 4, 3, {}}, 16 + 48},
        {{"1GB0", 3, 1, {}}, 16 + 16},
        {{"1GB0", 5, 1, {}, 0x0101}, 16 + 8},
        {{"1GB0", 0, 1, {}}, 16},
    };
    for (const Case& c : cases) {
        const std::string path = mDir.path("n.sdif");
        write_file(path, {{"1GB0", 0, 0.0, {c.matrix}}}, declare_test_types);
        SDIFEntity e;
        ASSERT_EQ(e.OpenRead(path), 1);
        SDIFFrame f;
        EXPECT_EQ(e.ReadNextFrame(f), c.read);
    }
}

TEST_F(SdifEntityTest, UnsupportedDataTypes) {
    const std::string path = mDir.path("wide.sdif");
    sdiftest::Bytes b;
    // The frame size covers 16 bytes of time, stream and matrix count, then two matrices of 16 + 8
    // bytes. The second matrix is an ordinary float one, but the type of the first already makes
    // the read throw.
    b.header().frame("1FQ0", 16 + 24 + 24, 0.0, 0, 2);
    b.matrix("1FQ0", 0x0108, 1, 1).zeros(8);
    b.matrix("1FQ0", 0x0004, 1, 1).f32(440).zeros(4);
    write_bytes(path, b.str());
    SDIFEntity e;
    ASSERT_EQ(e.OpenRead(path), 1);
    SDIFFrame f;
    testing::internal::CaptureStdout();
    EXPECT_THROW(e.ReadNextFrame(f), Pelmar::SDIFMatrixDataError);
    testing::internal::GetCapturedStdout();
}

}  // namespace

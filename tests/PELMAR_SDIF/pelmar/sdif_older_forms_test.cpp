// Files in the older forms that readers accept, written by the independent Python writer and
// checked in under tests/PELMAR_SDIF/older: several text matrices in one chunk, chunks in braces
// without matrices, frames of unknown size, chunks in any order and number.
#include <gtest/gtest.h>

#include "PELMAR_SDIF/pelmar/SdifStreamID.h"
#include "PELMAR_SDIF/pelmar/sdif_damage_support.h"

namespace {

using namespace sdifdamage;
using Map = Pelmar::SDIFNameValueTable::Map;

TEST_F(DamageTest, NvtWithTwoTextMatricesIsOneTable) {
    Pelmar::SDIFEntity e;
    ASSERT_EQ(e.OpenRead(older("nvt-two-text-matrices.sdif")), 1);
    ASSERT_EQ(e.GetNbNVT(), 1);
    EXPECT_EQ(e.GetNVT(0).Entries(), (Map{{"a", "b"}, {"c", "d"}}));
    const Outcome got = read_fixture(older("nvt-two-text-matrices.sdif"));
    EXPECT_EQ(got.frames, (std::vector<Cell>{{"1FQ0", 0.0, 100.0}}));
    EXPECT_EQ(got.thrown, Thrown::None) << got.message;
}

// Only what the first matrix declares, XA01, may appear in the type string. The frame read
// afterwards shows that the second matrix was still stepped over whole, since it would otherwise
// be taken for frame data.
TEST_F(DamageTest, TypWithTwoTextMatricesReadsTheFirst) {
    Pelmar::SDIFEntity e;
    ASSERT_EQ(e.OpenRead(older("typ-two-text-matrices.sdif")), 1);
    EXPECT_NE(e.GetTypeString().find("XA01"), std::string::npos) << e.GetTypeString();
    EXPECT_EQ(e.GetTypeString().find("XB01"), std::string::npos) << e.GetTypeString();
    Pelmar::SDIFFrame f;
    ASSERT_GT(e.ReadNextFrame(f), 0);
    EXPECT_EQ(std::string(sdif::SdifSignatureAsText(f.GetSignature())), "XF01");
    // Indices count from 0, so this is the second column of the first row.
    EXPECT_EQ(f.GetMatrix("XA01").Get<double>(0, 1), 2.0);
}

TEST_F(DamageTest, BraceChunksAreReadWithTheirWarnings) {
    const Outcome got = read_fixture(older("brace-chunks.sdif"));
    EXPECT_EQ(got.thrown, Thrown::None) << got.message;
    EXPECT_EQ(got.frames, (std::vector<Cell>{{"XF01", 0.5, 1.0}}));
    // Three strings, each joined from adjacent literals, so only the commas separate them. The
    // search is byte for byte: the spelling inside the literals is part of the expected text.
    for (const char* line :
         {"*Sdif* Warning, this file uses an intermediate format for the Name-Value Table.  Portablity with programs "
          "not using the TAVIK SDIF library is not guaranteed.  Tip: Use 'frondel file newfile' to convert to "
          "compliant format.\n",
          "*Sdif* Warning, this file uses an intermediate format for the user defined types.  Portablity with "
          "programs not using the TAVIK SDIF library is not guaranteed.\n",
          "*Sdif* Warning, this file uses an intermediate format for the stream ID table.  Portablity with programs "
          "not using the TAVIK SDIF library is not guaranteed.\n"})
        EXPECT_NE(got.printed.find(line), std::string::npos) << got.printed;

    Pelmar::SDIFEntity e;
    ASSERT_EQ(e.OpenRead(older("brace-chunks.sdif")), 1);
    ASSERT_EQ(e.GetNbNVT(), 1);
    EXPECT_EQ(e.GetNVT(0).Entries(), (Map{{"a", "b"}, {"c", "d"}}));
    EXPECT_NE(e.GetTypeString().find("XF01"), std::string::npos) << e.GetTypeString();
    sdif::SdifStreamIDTable* ids = e.GetFile()->StreamIDsTable;
    ASSERT_EQ(sdif::SdifStreamIDTableSize(ids), 2u);
    const sdif::SdifStreamID* two = sdif::SdifStreamIDTableFind(ids, 2);
    // Must stop the test here, because the next lines read through the pointer.
    ASSERT_NE(two, nullptr);
    EXPECT_STREQ(two->Source, "other");
    EXPECT_STREQ(two->TreeWay, "a b");
    // Written again in ascending order, whatever the order read.
    sdiftest::String text(sdif::SdifStringNew());
    // The entry with source "other" and tree way "a b" under number 2 comes out as " 2 other:a
    // b;", with a leading blank and a newline after it.
    sdif::SdifAppendStreamIDText(e.GetFile(), text.get());
    EXPECT_STREQ(text->Text, " 1 src:tree;\n 2 other:a b;\n");
}

TEST_F(DamageTest, FramesOfUnknownSize) {
    const Cell pic{"1PIC", 0.01, 1.0};
    EXPECT_EQ(read_fixture(older("unknown-frame-size.sdif")).frames,
              (std::vector<Cell>{{"1FQ0", 0.0, 100.0}, pic, {"1FQ0", 0.02, 300.0}}));
    // Deselected frames and matrices are skipped matrix by matrix.
    for (const char* selection : {"::1FQ0", "::#3"}) {
        SCOPED_TRACE(selection);
        const Outcome got = read_fixture(older("unknown-frame-size.sdif") + selection);
        EXPECT_EQ(got.thrown, Thrown::None) << got.message;
        // Character 2 is the first after "::". A '#' means stream 3, which no frame has, so
        // nothing is expected; otherwise both 1FQ0 frames remain and the 1PIC frame between them
        // is gone.
        const std::vector<Cell> want = selection[2] == '#' ? std::vector<Cell>{}
                                                            : std::vector<Cell>{{"1FQ0", 0.0, 100.0}, {"1FQ0", 0.02, 300.0}};
        EXPECT_EQ(got.frames, want);
    }
    const Outcome matrices = read_fixture(older("unknown-frame-size.sdif") + "::/1FQ0");
    EXPECT_EQ(matrices.thrown, Thrown::None) << matrices.message;
    // This frame lies behind the 1PIC one, so its value is right only if the deselected matrix was
    // skipped by its exact length.
    EXPECT_EQ(matrices.frames.back(), (Cell{"1FQ0", 0.02, 300.0}));
}

TEST_F(DamageTest, ChunksInAnyOrderAndNumber) {
    Pelmar::SDIFEntity e;
    ASSERT_EQ(e.OpenRead(older("typ-before-two-nvts.sdif")), 1);
    // Two chunks stay two tables in file order, whereas two text matrices inside one chunk become
    // a single table.
    ASSERT_EQ(e.GetNbNVT(), 2);
    EXPECT_EQ(e.GetNVT(0).Entries(), (Map{{"a", "b"}}));
    EXPECT_EQ(e.GetNVT(1).Entries(), (Map{{"c", "d"}}));
    EXPECT_EQ(e.GetNVT(0).GetStreamID(), -3);
    EXPECT_EQ(e.GetNVT(1).GetStreamID(), -3);
    Pelmar::SDIFFrame f;
    ASSERT_GT(e.ReadNextFrame(f), 0);
    EXPECT_EQ(std::string(sdif::SdifSignatureAsText(f.GetSignature())), "XF01");
}

}  // namespace

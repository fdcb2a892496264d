// Damaged SDIF files (written by the independent Python writer, checked in under
// tests/PELMAR_SDIF/malformed) against what the reader must make of them: the frames before the
// damage intact, then one clear exception or a clean end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/sdif_damage_support.h"

namespace {

using namespace sdifdamage;

struct Row {
    const char* fixture;
    const char* selection;          // appended to the file name
    std::vector<Cell> frames;       // what comes back before the damage
    Thrown thrown;                  // from OpenRead or from a later ReadNextFrame
    bool atOpen;                    // thrown by OpenRead
    const char* messageEnd;         // the exception text ends with this ("" = any)
    std::vector<int> warnings;      // warning tags in order
    const char* printed;            // part of what went to the error stream ("" = nothing checked)
};

const std::vector<Cell> kTwo = {{"1FQ0", 0.0, 100.0}, {"1FQ0", 0.01, 200.0}};
std::vector<Cell> two_and(std::vector<Cell> more) {
    std::vector<Cell> all = kTwo;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

TEST_F(DamageTest, EveryFixtureEndsAsExpected) {
    const Cell third{"1FQ0", 0.03, 300.0};
    const Row rows[] = {
        // the file header
        {"empty.sdif", "", {}, Thrown::Eof, true, "", {}, ""},
        {"header-cut-4.sdif", "", {}, Thrown::Eof, true, "", {}, ""},
        {"header-cut-8.sdif", "", {}, Thrown::Eof, true, "", {}, ""},
        {"header-cut-15.sdif", "", {}, Thrown::Eof, true, "", {}, ""},
        {"magic-sdix.sdif", "", {}, Thrown::BadHeader, true, "--> Bad Sdif Header : SDIF not correctly read\n\n", {}, ""},
        {"format-version-2.sdif", "", {}, Thrown::BadFormatVersion, true,
         "File is in an old SDIF format version (2).  The library (version 3) is not backwards compatible.\n", {},
         ""},
        {"format-version-4.sdif", "", {}, Thrown::BadFormatVersion, true,
         "file is in a newer SDIF format version (4) than the library (3)\n", {}, ""},
        {"header-size-0.sdif", "", {}, Thrown::BadHeader, true, "", {}, ""},
        {"header-size-4.sdif", "", {}, Thrown::BadHeader, true, "", {}, ""},
        {"header-size-huge.sdif", "", {}, Thrown::Eof, true, "", {}, ""},
        // bytes after the last frame
        {"stray-1-byte.sdif", "", kTwo, Thrown::None, false, "", {}, ""},
        {"stray-3-bytes.sdif", "", kTwo, Thrown::None, false, "", {}, ""},
        {"stray-4-bytes.sdif", "", kTwo, Thrown::Eof, false, "", {}, ""},
        {"stray-23-bytes.sdif", "", kTwo, Thrown::Eof, false, "", {}, ""},
        {"garbage-24-bytes.sdif", "", kTwo, Thrown::UnDefined, false, "", {}, ""},
        {"garbage-200-bytes.sdif", "", kTwo, Thrown::UnDefined, false, "", {}, ""},
        {"stray-declared-name.sdif", "", kTwo, Thrown::Eof, false, "", {}, ""},
        // cuts
        {"cut-in-frame-header.sdif", "", {kTwo[0]}, Thrown::Eof, false, "", {}, ""},
        {"cut-in-matrix-data.sdif", "", {kTwo[0]}, Thrown::Eof, false, "", {}, ""},
        {"cut-in-padding.sdif", "", {kTwo[0]}, Thrown::Eof, false, "", {}, ""},
        {"fewer-matrices-than-count.sdif", "", {kTwo[0]}, Thrown::Eof, false, "", {}, ""},
        // undeclared types and odd components
        {"undeclared-frame.sdif", "", kTwo, Thrown::UnDefined, false, "Frame Type 'ZZZZ' (0x5a5a5a5a) undefined\n\n",
         {}, ""},
        {"undeclared-frame.sdif", "::/1FQ0", kTwo, Thrown::UnDefined, false,
         "Frame Type 'ZZZZ' (0x5a5a5a5a) undefined\n\n", {}, ""},
        {"undeclared-matrix.sdif", "", kTwo, Thrown::UnDefined, false,
         "Matrix Type : 'ZZZZ' (0x5a5a5a5a) undefined\n\n", {}, ""},
        {"matrix-not-in-frame-type.sdif", "", two_and({{"1FQ0", 0.02, 1.0}}), Thrown::None, false, "", {20}, ""},
        // odd data types
        {"int8-matrix.sdif", "", kTwo, Thrown::MatrixDataError, false, "", {2},
         "*Sdif* standard datatypes Int8, UInt8 not yet handled"},
        {"uint8-matrix.sdif", "", kTwo, Thrown::MatrixDataError, false, "", {2},
         "*Sdif* standard datatypes Int8, UInt8 not yet handled"},
        {"int8-matrix.sdif", "::/1FQ0", two_and({{"1PIC", 0.02, kNoCell}, third}), Thrown::None, false, "", {2},
         "*Sdif* standard datatypes Int8, UInt8 not yet handled"},
        {"uint8-matrix.sdif", "::/1FQ0", two_and({{"1PIC", 0.02, kNoCell}, third}), Thrown::None, false, "", {2},
         "*Sdif* standard datatypes Int8, UInt8 not yet handled"},
        {"unknown-type-0999.sdif", "::/1FQ0", two_and({{"1PIC", 0.02, kNoCell}, third}), Thrown::None, false, "",
         {2}, ""},
        // sizes beyond reason
        {"rows-2-31.sdif", "", kTwo, Thrown::BadHeader, false, "", {}, ""},
        {"columns-2-31.sdif", "", kTwo, Thrown::BadHeader, false, "", {}, ""},
        {"text-rows-2-32-minus-1.sdif", "", {}, Thrown::BadHeader, true, "", {}, ""},
        {"matrix-65536-squared.sdif", "", {kTwo[0]}, Thrown::Eof, false, "", {}, ""},
        {"rows-without-columns.sdif", "", two_and({{"1FQ0", 0.02, kNoCell}, third}), Thrown::None, false, "", {}, ""},
        {"matrix-count-2-30.sdif", "", kTwo, Thrown::Eof, false, "", {}, ""},
        // text matrices of the wrong shape
        {"nvt-two-columns.sdif", "", {{"1FQ0", 0.0, 100.0}}, Thrown::None, false, "", {7}, ""},
        {"nvt-float-matrix.sdif", "", {{"1FQ0", 0.0, 100.0}}, Thrown::None, false, "", {}, ""},
        // frame sizes that lie
        {"skipped-frame-size-8.sdif", "::#0", kTwo, Thrown::Eof, false, "", {}, "Skip  FrameData"},
        {"skipped-frame-size-past-end.sdif", "::#0", kTwo, Thrown::Eof, false, "", {}, "Skip  FrameData"},
        // chunk contents
        {"nvt-duplicate-name.sdif", "", {}, Thrown::ReDefined, true, "", {}, ""},
        {"ids-duplicate-number.sdif", "", {}, Thrown::ReDefined, true, "", {}, ""},
        {"typ-long-token.sdif", "", {}, Thrown::TokenLength, true, "", {}, ""},
        {"ids-long-token.sdif", "", {}, Thrown::TokenLength, true, "", {}, ""},
        {"brace-nvt-at-end.sdif", "", {}, Thrown::None, false, "", {}, ""},
        {"brace-typ-at-end.sdif", "", {}, Thrown::None, false, "", {}, ""},
        {"brace-ids-at-end.sdif", "", {}, Thrown::None, false, "", {}, ""},
        {"brace-nvt-long-line.sdif", "", {{"1FQ0", 0.0, 100.0}}, Thrown::None, false, "", {}, ""},
        {"typ-size-8-too-large.sdif", "", {{"1FQ0", 0.0, 100.0}}, Thrown::None, false, "", {},
         "*Sdif* erreur size 1TYP: lu: 56  Attendu: 64\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.fixture) + row.selection);
        const Outcome got = read_fixture(malformed(row.fixture) + row.selection);
        EXPECT_EQ(got.frames, row.frames);
        EXPECT_EQ(got.thrown, row.thrown) << got.message;
        EXPECT_EQ(got.atOpen, row.atOpen);
        if (*row.messageEnd != '\0') {
            EXPECT_TRUE(ends_with(got.message, row.messageEnd)) << got.message;
        }
        EXPECT_EQ(got.warnings, row.warnings);
        if (*row.printed != '\0') {
            EXPECT_NE((got.printed + got.message).find(row.printed), std::string::npos) << got.printed;
        }
        if (row.thrown == Thrown::None) {
            EXPECT_FALSE(got.stillOpen);
        }
    }
}

// A frame directory holding a frame that claims 2^30 matrices: walking it under a matrix
// selection looks at the matrices recorded, not at every one the count names.
TEST_F(DamageTest, DirectoryWithAHugeMatrixCount) {
    Pelmar::SDIFEntity e;
    ASSERT_EQ(e.OpenRead(malformed("matrix-count-2-30.sdif")), 1);
    ASSERT_EQ(e.EnableFrameDir(), 1);
    Pelmar::SDIFFrame f;
    EXPECT_THROW(
        while (e.IsOpen()) e.ReadNextFrame(f), Pelmar::SDIFEof);
    ASSERT_EQ(e.FrameDirSize(), 3u);
    e.IntersectMatrixSelection(sdiflayer::signatures({"1PIC"}));
    try {
        e.Rewind();  // nothing recorded is selected: it reads on into the damage
    } catch (const Pelmar::SDIFEof&) {
    }
    e.ResetMatrixSelection();
    e.IntersectMatrixSelection(sdiflayer::signatures({"1FQ0"}));
    EXPECT_EQ(e.Rewind(), 1);
}

// Chunks whose text is odd but harmless: the warnings named, and the file opens.
TEST_F(DamageTest, OddTypeTextOnlyWarns) {
    for (const char* fixture :
         {"typ-stray-characters.sdif", "typ-missing-braces.sdif", "typ-three-character-signature.sdif"}) {
        SCOPED_TRACE(fixture);
        const Outcome got = read_fixture(malformed(fixture));
        EXPECT_EQ(got.thrown, Thrown::None) << got.message;
        EXPECT_EQ(got.open, 1);
        for (int tag : got.warnings) EXPECT_TRUE(tag == 3 || tag == 7) << tag;
        EXPECT_EQ(got.frames, (std::vector<Cell>{{"1FQ0", 0.0, 100.0}}));
    }
}

// Brace-form chunks cut at the end of the file end as their "}" would: the file opens, holds
// no frame, and the tables read so far are there.
TEST_F(DamageTest, BraceChunksEndingAtTheEnd) {
    for (const char* fixture : {"brace-nvt-at-end.sdif", "brace-typ-at-end.sdif", "brace-ids-at-end.sdif"}) {
        SCOPED_TRACE(fixture);
        Pelmar::SDIFEntity e;
        EXPECT_EQ(e.OpenRead(malformed(fixture)), 1);
        EXPECT_FALSE(e.IsOpen());
    }
    Pelmar::SDIFEntity e;
    ASSERT_EQ(e.OpenRead(malformed("brace-nvt-at-end.sdif")), 1);
    ASSERT_EQ(e.GetNbNVT(), 1);
    std::string value;
    EXPECT_TRUE(e.GetNVT(0).GetValue("a", value));
    EXPECT_EQ(value, "b");
}

TEST_F(DamageTest, LongBraceLineIsReadWhole) {
    Pelmar::SDIFEntity e;
    ASSERT_EQ(e.OpenRead(malformed("brace-nvt-long-line.sdif")), 1);
    ASSERT_EQ(e.GetNbNVT(), 1);
    std::string value;
    ASSERT_TRUE(e.GetNVT(0).GetValue("long", value));
    EXPECT_EQ(value.substr(0, 5000), std::string(5000, 'v'));
}

TEST_F(DamageTest, NvtWithTwoColumnsKeepsTheNextTable) {
    Pelmar::SDIFEntity e;
    ASSERT_EQ(e.OpenRead(malformed("nvt-two-columns.sdif")), 1);
    ASSERT_EQ(e.GetNbNVT(), 2);
    std::string value;
    EXPECT_TRUE(e.GetNVT(1).GetValue("e", value));
    EXPECT_EQ(value, "f");
}

// Selections in the file name that cannot be parsed whole keep what came before, and the file opens.
TEST_F(DamageTest, BadSelectionsInTheName) {
    struct Case {
        const char* selection;
        std::vector<double> firstColumn;
        const char* printed;
    };
    const Case cases[] = {
        {"::#-1", {1, 3, 5}, "Can't read value from '-1'"},
        {"::_4294967295", {1, 3, 5}, "Can't read value from '4294967295'"},
        {"::_1000000000", {1, 3, 5}, "Can't read value from '1000000000'"},
        {"::#0-99999999", {1, 3, 5}, "Malformed range expression"},
        {"::_0+1", {1}, ""},
        {"::_2-4", {3, 5}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection);
        const RowsRead got = read_rows(older("three-rows.sdif") + c.selection);
        EXPECT_EQ(got.open, 1);
        EXPECT_EQ(got.firstColumn, c.firstColumn);
        if (*c.printed != '\0') {
            EXPECT_NE(got.printed.find(c.printed), std::string::npos) << got.printed;
        }
    }
}

}  // namespace

/*
 * Checks the typed cell store behind a matrix: conversion on the way in and out, bounds, resizing,
 * and output to a file or the screen. Each store holds one element type, while setters and getters
 * accept others, so a value may be converted twice. Access outside the shape throws before a cell
 * or buffer changes. Several tests work through SDIFMatrixDataInterface, which hides the element
 * type, and the cells helper reads a whole store that way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "PELMAR_SDIF/pelmar/sdif_layer_support.h"

namespace {

using Pelmar::SDIFMatrixData;
using namespace sdiflayer;

TEST(SdifMatrixData, NewMatrixIsZeroThroughEveryGetter) {
    SDIFMatrixData<float> m(3, 2);
    EXPECT_EQ(m.RowCount(), 3);
    EXPECT_EQ(m.ColumnCount(), 2);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(m.GetAsDouble(r, c), 0.0);
            EXPECT_EQ(m.GetAsFloat(r, c), 0.0f);
            EXPECT_EQ(m.GetAsInt(r, c), 0);
            EXPECT_EQ(m.GetAsUChar(r, c), 0);
        }
    // Filled with 9 so that the zero can only have come from GetRow.
    double row[2] = {9, 9};
    m.GetRow(row, 2);
    EXPECT_EQ(row[0], 0.0);
    // One negative count empties both dimensions in the constructor, so -1 x 4 becomes 0 x 0.
    for (auto [rows, columns] : {std::pair{-1, 4}, std::pair{2, -3}}) {
        SDIFMatrixData<float> empty(rows, columns);
        EXPECT_EQ(empty.RowCount(), 0);
        EXPECT_EQ(empty.ColumnCount(), 0);
    }
}

// Reals lose their fraction towards zero, and integers too wide for the target keep their low
// bits. 300.7 becomes 300, and 300 - 256 = 44 as an unsigned char.
TEST(SdifMatrixData, ConversionsTruncateAndKeepLowBits) {
    SDIFMatrixData<float> f(1, 3);
    f.Set(0, 0, 2.9);
    f.Set(0, 1, -2.9);
    f.Set(0, 2, 300.7);
    EXPECT_EQ(f.GetAsInt(0, 0), 2);
    EXPECT_EQ(f.GetAsInt(0, 1), -2);
    EXPECT_EQ(f.GetAsUChar(0, 2), 44);

    SDIFMatrixData<unsigned char> uc(1, 1);
    uc.Set(0, 0, 300);
    EXPECT_EQ(uc.GetAsInt(0, 0), 44);
    SDIFMatrixData<unsigned short> us(1, 2);
    us.Set(0, 0, -1);
    EXPECT_EQ(us.GetAsInt(0, 0), 65535);
    // 70000 - 65536 = 4464, and -1 wraps to 65535: SetRow converts by the same rule as Set.
    const int values[2] = {70000, -1};
    us.SetRow(values, 0);
    EXPECT_EQ(us.GetAsInt(0, 0), 4464);
    EXPECT_EQ(us.GetAsInt(0, 1), 65535);

    SDIFMatrixData<char> c(1, 1);
    c.Set(0, 0, -1);
    EXPECT_EQ(c.GetAsUChar(0, 0), 255);
    EXPECT_EQ(c.GetAsInt(0, 0), -1);
    SDIFMatrixData<unsigned int> ui(1, 1);
    ui.Set(0, 0, 4000000000.0);
    EXPECT_EQ(ui.GetAsDouble(0, 0), 4000000000.0);
    // 4000000000 - 4294967296 = -294967296: the unsigned value keeps its 32 bits and is read as
    // signed.
    EXPECT_EQ(ui.GetAsInt(0, 0), -294967296);
}

// A plain C++ cast of such reals to an integer is undefined, so the store has to clamp them to the
// nearest limit itself.
TEST(SdifMatrixData, RealsOutsideTheRangeSaturateAndNanIsZero) {
    struct Case {
        double value;
        int asInt;
        unsigned int asUInt;
    };
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 0, 0u},
        {1e20, 2147483647, 4294967295u},
        {-1e20, -2147483647 - 1, 0u},
        {std::numeric_limits<double>::infinity(), 2147483647, 4294967295u},
    };
    for (const Case& c : cases) {
        // The double store keeps the value and converts when it is read; the unsigned store below
        // converts when it is set. Both directions must clamp.
        SDIFMatrixData<double> d(1, 1);
        d.Set(0, 0, c.value);
        EXPECT_EQ(d.GetAsInt(0, 0), c.asInt) << c.value;
        SDIFMatrixData<unsigned int> u(1, 1);
        u.Set(0, 0, c.value);
        // Starts at 7, which is no expected result, so a GetRow that wrote nothing would be
        // noticed.
        unsigned int back = 7;
        u.GetRow(&back, 0);
        EXPECT_EQ(back, c.asUInt) << c.value;
    }
}

TEST(SdifMatrixData, OutOfRangeAccessThrowsAndChangesNothing) {
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    // The shapes matter: a 2x0 store refuses row 0 although it has two rows, and a 0x3 store
    // refuses column 1 although it has three columns.
    SDIFMatrixData<float> three(3, 1);
    SDIFMatrixData<float> twoByZero(2, 0);
    SDIFMatrixData<float> zeroByThree(0, 3);
    float buffer[4] = {5, 5, 5, 5};
    // The lambdas hold references and run only inside the loop, so each throw lands in that loop's
    // try block.
    const Case cases[] = {
        {"row 3", [&] { three.GetAsDouble(3, 0); }, "Error in  SDIFMatrixData::Get!!! requested position is out of range !!!"},
        {"row -1", [&] { three.GetAsDouble(-1, 0); }, "Error in  SDIFMatrixData::Get!!! requested position is out of range !!!"},
        {"set column -1", [&] { three.Set(0, -1, 1.0); }, "Error in  SDIFMatrixData::Set!!! requested pos is out of range !!!"},
        {"row of 2x0", [&] { twoByZero.GetRow(buffer, 0); }, "Error in  SDIFMatrixData::GetRow!!! requested row is out of range !!!"},
        {"column of 0x3", [&] { zeroByThree.GetCol(buffer, 1); }, "Error in  SDIFMatrixData::GetCol!!! requested column is out of range !!!"},
        {"set row 3", [&] { three.SetRow(buffer, 3); }, "Error in  SDIFMatrixData::SetRow!!! requested row is out of range !!!"},
        {"set column 1", [&] { three.SetCol(buffer, 1); }, "Error in  SDIFMatrixData::SetCol!!! requested column is out of range !!!"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": nothing thrown";
        } catch (const Pelmar::SDIFArrayPosition& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
            EXPECT_EQ(e.GetLevel(), 1);
            EXPECT_EQ(e.GetErrorTag(), 23);
        }
    }
    // After all the refused calls the cells are still zero and the buffer still holds its 5.
    for (int r = 0; r < 3; ++r) EXPECT_EQ(three.GetAsFloat(r, 0), 0.0f);
    EXPECT_EQ(buffer[0], 5.0f);
}

TEST(SdifMatrixData, ColumnsMoveThroughEveryBufferType) {
    SDIFMatrixData<unsigned char> m(2, 1);
    // -1 is stored as 255 and comes back as 255 or -1, depending on the buffer's signedness; the
    // bits are the same.
    const char in[2] = {-1, 65};
    m.SetCol(in, 0);
    unsigned char asUnsigned[2];
    char asSigned[2];
    m.GetCol(asUnsigned, 0);
    m.GetCol(asSigned, 0);
    EXPECT_EQ(asUnsigned[0], 255);
    EXPECT_EQ(asUnsigned[1], 65);
    EXPECT_EQ(asSigned[0], -1);
    EXPECT_EQ(asSigned[1], 65);
    // every buffer type, both directions
    SDIFMatrixData<double> d(1, 2);
    // The argument only supplies the type X; its value is not used.
    auto roundTrip = [&](auto sample) {
        using X = decltype(sample);
        const X row[2] = {X(1), X(2)};
        d.SetRow(row, 0);
        X back[2] = {};
        d.GetRow(back, 0);
        EXPECT_EQ(back[1], X(2));
        // The store has one row, so SetCol takes just row[0]: column 1 changes from 2 to 1, which
        // GetCol then returns.
        d.SetCol(row, 1);
        d.GetCol(back, 1);
        EXPECT_EQ(back[0], X(1));
    };
    roundTrip((unsigned char)0);
    roundTrip((unsigned short)0);
    roundTrip((unsigned int)0);
    roundTrip((char)0);
    roundTrip((short)0);
    roundTrip(0);
    roundTrip(0.0f);
    roundTrip(0.0);
}

// Lists the cells row by row as doubles, so that a resized matrix can be compared with one
// literal.
std::vector<double> cells(const Pelmar::SDIFMatrixDataInterface& m) {
    std::vector<double> out;
    for (int r = 0; r < m.RowCount(); ++r)
        for (int c = 0; c < m.ColumnCount(); ++c) out.push_back(m.GetAsDouble(r, c));
    return out;
}

TEST(SdifMatrixData, ResizeKeepsCellsInPlace) {
    SDIFMatrixData<int> a(2, 3);
    const int rowsA[6] = {1, 2, 3, 4, 5, 6};
    a.SetRow(rowsA, 0);
    a.SetRow(rowsA + 3, 1);
    // Cells keep their row and column, not their place in memory. From 1 2 3 / 4 5 6 the third
    // column goes and a zero row is added, giving 1 2 / 4 5 / 0 0; a plain copy of the array would
    // have moved the 3 into the second row.
    a.Resize(3, 2);
    EXPECT_EQ(cells(a), (std::vector<double>{1, 2, 4, 5, 0, 0}));

    SDIFMatrixData<int> b(2, 2);
    const int rowsB[4] = {1, 2, 3, 4};
    b.SetRow(rowsB, 0);
    b.SetRow(rowsB + 2, 1);
    b.Resize(2, 4);
    EXPECT_EQ(cells(b), (std::vector<double>{1, 2, 0, 0, 3, 4, 0, 0}));

    // The same shape again changes nothing.
    b.Resize(2, 4);
    EXPECT_EQ(cells(b), (std::vector<double>{1, 2, 0, 0, 3, 4, 0, 0}));
    // A negative row count becomes 0 here while the column count stays 3, unlike in the
    // constructor, which clears both.
    b.Resize(-1, 3);
    EXPECT_EQ(b.RowCount(), 0);
    EXPECT_EQ(b.ColumnCount(), 3);
}

TEST(SdifMatrixData, WriteDataPadsToEightBytes) {
    struct Case {
        Pelmar::SDIFMatrixDataInterface* data;
        int written;
    };
    SDIFMatrixData<float> f(3, 1);
    f.Set(0, 0, 1.5);
    SDIFMatrixData<char> c(1, 3);
    SDIFMatrixData<float> none(0, 0);
    // The return value includes the padding: 12 bytes of floats become 16, three chars become 8,
    // and an empty store writes nothing.
    const Case cases[] = {{&f, 16}, {&c, 8}, {&none, 0}};
    for (const Case& k : cases) {
        ScratchFile file;
        EXPECT_EQ(k.data->WriteData(file.get()), k.written);
        EXPECT_EQ(file.contents().size(), static_cast<std::size_t>(k.written));
    }
    ScratchFile file;
    f.WriteData(file.get());
    // The length 4 keeps the two zero bytes in the expected string.
    EXPECT_EQ(file.contents().substr(0, 4), std::string("\x3f\xc0\x00\x00", 4));  // big-endian 1.5
}

TEST(SdifMatrixData, PrintDataWritesRowsOnStandardOutput) {
    SDIFMatrixData<int> m(2, 2);
    const int v[4] = {1, 2, 3, 4};
    m.SetRow(v, 0);
    m.SetRow(v + 2, 1);
    SDIFMatrixData<char> a(1, 1);
    // A char cell is printed as its character, so 65 shows as A, while int cells print as numbers.
    // Each cell is followed by a space, also at the end of a row.
    a.Set(0, 0, 65);
    testing::internal::CaptureStdout();
    m.PrintData();
    a.PrintData();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1 2 \n3 4 \nA \n");
}

TEST(SdifMatrixData, CloneCopiesCellsAndCounts) {
    SDIFMatrixData<short> m(1, 2);
    m.Set(0, 1, 7);
    // The caller owns the clone, hence the unique_ptr. The 8 set afterwards must not reach it.
    std::unique_ptr<Pelmar::SDIFMatrixDataInterface> copy(m.CloneData());
    m.Set(0, 1, 8);
    EXPECT_EQ(copy->RowCount(), 1);
    EXPECT_EQ(copy->GetAsInt(0, 1), 7);
}

}  // namespace

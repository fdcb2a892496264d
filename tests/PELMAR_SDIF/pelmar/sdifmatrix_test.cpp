/*
 * Checks SDIFMatrix, which joins a four-character signature to a cell store picked by a numeric
 * data type. Construction and Init choose the store, Set and SetRow fill it, and Get converts on
 * the way out. An Init that fails leaves the matrix without a store, and the tests pin down that
 * it then behaves as an empty one. Copies own their cells.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "PELMAR_SDIF/pelmar/sdif_layer_support.h"

namespace {

using Pelmar::SDIFMatrix;
using namespace sdiflayer;

// The size is 16 bytes of header plus the cells rounded up to a multiple of 8. Three 4-byte cells
// take 12, padded to 16, so 32 in all; five 1-byte cells take 8, so 24; no cells leave 16.
TEST(SdifMatrix, ComputeSizeCountsHeaderDataAndPadding) {
    struct Case {
        int rows, columns, type, size;
    };
    const Case cases[] = {{3, 1, 0x0004, 32}, {2, 3, 0x0008, 64}, {5, 1, 0x0101, 24}, {0, 0, 0x0004, 16}};
    for (const Case& c : cases) EXPECT_EQ(SDIFMatrix("1GB0", c.rows, c.columns, c.type).ComputeSize(), c.size);
}

TEST(SdifMatrix, ConstructionAndUnknownTypes) {
    SDIFMatrix d("1GB0", 2, 3, 8);
    EXPECT_EQ(d.RowCount(), 2);
    EXPECT_EQ(d.ColumnCount(), 3);
    EXPECT_EQ(d.GetStringSignature(), "1GB0");
    EXPECT_EQ(d.Get<double>(1, 2), 0.0);
    try {
        SDIFMatrix bad("1GB0", 2, 3, 0x0108);
        ADD_FAILURE() << "nothing thrown";
    } catch (const Pelmar::SDIFMatrixDataError& e) {
        EXPECT_STREQ(e.what(), "Error in  SDIFMatrix::Init!!! unimplemented matrix type used !!!");
        EXPECT_EQ(e.GetLevel(), 1);
        EXPECT_EQ(e.GetErrorTag(), 2);
    }
    // A default matrix has signature 0 but still one readable cell, unlike the matrix without a
    // store further down.
    SDIFMatrix def;
    EXPECT_EQ(def.GetSignature(), 0u);
    EXPECT_EQ(def.RowCount(), 1);
    EXPECT_EQ(def.Get<float>(0, 0), 0.0f);
}

TEST(SdifMatrix, InitReusesOrReplacesTheStore) {
    SDIFMatrix m("1GB0", 2, 2, 4);
    const float v[4] = {1, 2, 3, 4};
    m.SetRow(v, 0);
    // SetRow reads as many values as there are columns, so the second row starts at v + 2.
    m.SetRow(v + 2, 1);
    // Same data type, new shape: the old values must not show through.
    m.Init("1GB1", 2, 3, 4);
    EXPECT_EQ(m.ColumnCount(), 3);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(m.Get<float>(r, c), 0.0f);
    m.Init("1GB1", 1, 1, 8);
    EXPECT_EQ(m.GetDataType(), 8);
    // 0.1 has no exact float form, so a store left over from type 4 would fail the exact
    // comparison below.
    m.Set(0, 0, 0.1);
    EXPECT_EQ(m.Get<double>(0, 0), 0.1);  // a double store keeps it exactly
}

TEST(SdifMatrix, WithoutStoreActsAsEmpty) {
    SDIFMatrix m("1GB0", 2, 2, 4);
    // The throw comes after the old 2x2 store is given up, so the matrix does not fall back to its
    // former cells.
    EXPECT_THROW(m.Init("1GB0", 1, 1, 0x0208), Pelmar::SDIFMatrixDataError);
    EXPECT_EQ(m.Resize(3, 3), 0);
    EXPECT_EQ(m.RowCount(), 0);
    EXPECT_EQ(m.ComputeSize(), 16);
    EXPECT_THROW(m.Get<double>(0, 0), Pelmar::SDIFArrayPosition);
    EXPECT_THROW(m.Set(0, 0, 1.0), Pelmar::SDIFArrayPosition);
    SDIFMatrix copy(m);
    // The target starts with 16 cells of its own, which the assignment must drop.
    SDIFMatrix assigned("1GB0", 4, 4, 4);
    assigned = m;
    EXPECT_EQ(assigned.RowCount(), 0);
    ScratchFile file;
    EXPECT_EQ(m.Write(file.get()), 16);
    // Past the signature come type 4, zero rows and zero columns, each as four big-endian bytes.
    // The length 12 is given because the text contains zero bytes.
    EXPECT_EQ(file.contents().substr(4), std::string("\0\0\0\x04\0\0\0\0\0\0\0\0", 12));
}

TEST(SdifMatrix, CopiesShareNoCells) {
    SDIFMatrix a("1GB0", 1, 1, 4);
    a.Set(0, 0, 1.0f);
    SDIFMatrix b(a);
    b.Set(0, 0, 2.0f);
    EXPECT_EQ(a.Get<float>(0, 0), 1.0f);
    SDIFMatrix big("1GB0", 4, 4, 4);
    big = a;
    EXPECT_EQ(big.RowCount(), 1);
    EXPECT_EQ(big.ColumnCount(), 1);
    big.Set(0, 0, 3.0f);
    EXPECT_EQ(a.Get<float>(0, 0), 1.0f);
    // The alias makes the next line a self-assignment, which must not release the cells before
    // reading them.
    SDIFMatrix& self = a;
    a = self;
    EXPECT_EQ(a.Get<float>(0, 0), 1.0f);
}

template <class V, class = void>
struct CanSet : std::false_type {};
// Chosen only if the call to Set compiles; an ambiguous overload also drops out here and leaves
// the false case above.
template <class V>
struct CanSet<V, std::void_t<decltype(std::declval<SDIFMatrix&>().Set(0, 0, std::declval<V>()))>> : std::true_type {};

TEST(SdifMatrix, SetTakesTheArgumentTypesOfItsCallers) {
    static_assert(CanSet<int>::value && CanSet<unsigned>::value && CanSet<bool>::value && CanSet<float>::value &&
                  CanSet<double>::value);
    SDIFMatrix m("1GB0", 1, 1, 0x0204);
    // The value is above the int maximum of 2147483647, so passing through int on the way in would
    // change it.
    m.Set(0, 0, 4000000000u);
    EXPECT_EQ(m.Get<double>(0, 0), 4000000000.0);
    m.Set(0, 0, true);
    EXPECT_EQ(m.Get<int>(0, 0), 1);
}

}  // namespace

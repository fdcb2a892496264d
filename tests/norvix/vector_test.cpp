/*
 * Checks the storage and shape rules that norvix containers rely on: when vectors share a block
 * and when they copy it, when a resize keeps the data pointer, and which shapes an assignment
 * accepts. Data pointers and useCount() are compared as well as elements, because a needless
 * reallocation or an unexpected copy would leave the values correct. Tests of refused operations
 * also look at the target afterwards, since a failed call must leave it as it was. Two further
 * death tests are compiled just for the checked build, where misuse ends the process.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "norvix/norvix_dense_vector.h"
#include "norvix_test_util.h"

using namespace norvix;

namespace {

using norvixtest::errorText;

// A multiple of 16 has its four lowest bits clear.
bool aligned16(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 15u) == 0; }

// The common tail of the messages. The part in front of it differs with the kind of target or
// source, so each check also shows which assignment raised the error.
const std::string kOrientation = "adjustment of orientation failed for 2d argument object Vector<>::operator=(OBJS)\n";

TEST(NorvixVector, FreshVector) {
    Vector<float> v;
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.data(), nullptr);
    EXPECT_FALSE(v.isColumn());
    EXPECT_FALSE(v.text());
    // The count is 1 although data() is null, so an empty vector already counts as one user of its
    // storage.
    EXPECT_EQ(v.useCount(), 1);
}

TEST(NorvixVector, Sizing) {
    Vector<float> v{1, 2, 3};
    // The fill value goes to the new elements alone; the first three keep their values.
    v.resize_fill(5, 7);
    EXPECT_EQ(v.size(), 5);
    const float expected[] = {1, 2, 3, 7, 7};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(v[k], expected[k]);

    float* before = v.data();
    v.setOrientation(true);
    // Asking for the current size changes neither the pointer nor the orientation.
    v.resize(5);
    EXPECT_EQ(v.data(), before);
    EXPECT_TRUE(v.isColumn());
    EXPECT_EQ(v[4], 7);

    v.resize(7);
    EXPECT_EQ(v[5], 0);  // new elements are zero
    // Resizing to zero gives up the data but keeps the orientation. clear(), tested below, keeps
    // the data pointer.
    v.resize(0);
    EXPECT_EQ(v.data(), nullptr);
    EXPECT_TRUE(v.isColumn());

    Vector<float> w{4, 5};
    // The size is already 2, so the fill value 9 is not used. The next call changes the size, and
    // its new element does get the 9.
    w.resizeIfChanged(2, 9);
    EXPECT_EQ(w[1], 5);
    w.resizeIfChanged(3, 9);
    EXPECT_EQ(w[2], 9);

    Vector<float> f;
    f.push_back(3);  // an int goes in converted
    Vector<double> d;
    // 2^40 does not fit into 32 bits but is exact in double, so a detour through a narrower
    // integer would show.
    d.push_back(int64_t(1) << 40);
    EXPECT_EQ(f[0], 3.0f);
    EXPECT_EQ(d[0], 1099511627776.0);
}

TEST(NorvixVector, ClearKeepsCapacityAndPointer) {
    // The two flags after the fill value are column and text. clear() resets text and leaves
    // column set.
    Vector<float> v(10, 1.0f, true, true);
    float* data = v.data();
    const int capacity = v.capacity();
    v.clear();
    EXPECT_EQ(v.size(), 0);
    EXPECT_FALSE(v.text());
    EXPECT_TRUE(v.isColumn());
    EXPECT_EQ(v.data(), data);
    EXPECT_EQ(v.capacity(), capacity);
}

TEST(NorvixVector, SharingAndDeepCopies) {
    Vector<float> original(4, 1.0f);
    {
        // Copy construction shares the block, so a write through one vector is visible in the
        // other. The inner scope ends the copy's life, which must bring the count back to 1.
        Vector<float> copy(original);
        EXPECT_EQ(original.useCount(), 2);
        original[2] = 5.0f;
        EXPECT_EQ(copy[2], 5.0f);
        EXPECT_EQ(copy.data(), original.data());
    }
    EXPECT_EQ(original.useCount(), 1);

    Vector<float> deep(original, deepCopy);
    EXPECT_NE(deep.data(), original.data());
    EXPECT_EQ(deep[2], 5.0f);

    // Both flags start out set, so the checks below can tell that assignment took over the
    // source's cleared flags.
    Vector<float> assigned(1, 0.0f, true, true);
    assigned = original;  // deep copy with the source's flags
    EXPECT_NE(assigned.data(), original.data());
    EXPECT_EQ(assigned.size(), 4);
    EXPECT_FALSE(assigned.isColumn());
    EXPECT_FALSE(assigned.text());
    // A write after the assignment shows that the two no longer have storage in common, in
    // contrast to the copy constructor above.
    original[0] = 9.0f;
    EXPECT_EQ(assigned[0], 1.0f);
}

TEST(NorvixVector, UnownedBlockIsNeverFreed) {
    auto* block = newStorageBlock<float>();
    block->resize(3, 2.0f);
    {
        // The argument false leaves ownership with the test. Neither a nor its copy b may delete
        // the block when they go out of scope, so the test does it at the end.
        Vector<float> a(block, false);
        Vector<float> b(a);
        EXPECT_EQ(b[1], 2.0f);
    }
    EXPECT_EQ(block->size(), 3u);  // still alive; LeakSanitizer would flag a double free or leak
    delete block;
}

// Appending one element at a time passes through several reallocations, and the pointer is tested
// after each append because any of these may move the data. The larger resize and the reserve then
// cover growth in one jump.
template <class T>
void expectAlignedThroughGrowth() {
    Vector<T> v;
    for (int k = 0; k < 100; ++k) {
        v.push_back(T());
        ASSERT_TRUE(aligned16(v.data()));
    }
    v.resize(1001);
    EXPECT_TRUE(aligned16(v.data()));
    v.reserve(5000);
    EXPECT_TRUE(aligned16(v.data()));
    EXPECT_GE(v.capacity(), 5000);
}

TEST(NorvixVector, DataIsAlignedForEveryElementType) {
    // Three floats take 12 bytes, a size that does not divide 16, so the alignment cannot come
    // from the element size by chance.
    struct Triple {
        float a, b, c;
    };
    expectAlignedThroughGrowth<float>();
    expectAlignedThroughGrowth<double>();
    expectAlignedThroughGrowth<int32_t>();
    expectAlignedThroughGrowth<int16_t>();
    expectAlignedThroughGrowth<uint8_t>();
    expectAlignedThroughGrowth<int8_t>();
    expectAlignedThroughGrowth<std::complex<float>>();
    expectAlignedThroughGrowth<std::complex<double>>();
    expectAlignedThroughGrowth<Vector<float>>();
    expectAlignedThroughGrowth<Range<INDEX>>();
    expectAlignedThroughGrowth<Triple>();
    EXPECT_EQ(sizeof(Range<INDEX>), 12u);
}

TEST(NorvixVector, GrowthIsOldPlusHalf) {
    StorageBlock<int> block;
    block.reserve(10);
    // Needing 11 with room for 10 grows to 10 + 5 = 15. The later request for 40 exceeds 15 + 7 =
    // 22, so the capacity becomes exactly what was asked for.
    block.resize(11);
    EXPECT_EQ(block.capacity(), 15u);
    block.resize(40);
    EXPECT_EQ(block.capacity(), 40u);
}

TEST(NorvixVector, VectorOfVectors) {
    Vector<Vector<float>> vv(3);
    vv[1].resize(4);
    vv[1][3] = 2.0f;
    EXPECT_NE(vv[0].data(), vv[1].data());
    // Shrinking destroys element 1 and growing makes a new one, so it comes back empty and not
    // with its old four elements.
    vv.resize(1);
    vv.resize(2);
    EXPECT_EQ(vv[1].size(), 0);
}

TEST(NorvixVector, LimitsAndFixedStorage) {
    Vector<float> v;
    // A negative size has to be refused before it becomes a huge unsigned one.
    EXPECT_THROW(v.resize(-1), std::length_error);
    // The template argument is a fixed capacity. Resizing up to 4 works like in a normal vector,
    // going beyond it throws, and the size is still 4 after the two failures.
    InlineVector<4> inl(2);
    EXPECT_EQ(inl[1], 0.0);
    inl[1] = 3.0;
    inl.resize(4);
    EXPECT_EQ(inl[1], 3.0);
    EXPECT_EQ(inl[3], 0.0);
    EXPECT_THROW(inl.resize(5), std::length_error);
    EXPECT_THROW(inl.push_back(1.0), std::length_error);
    EXPECT_EQ(inl.size(), 4);

    // The vector works directly in the caller's buffer, which must outlive it. The buffer is not
    // initialised here, so the zero read below was written by the constructor.
    alignas(16) double buffer[3];
    StaticVector st(buffer, 3, 3);
    EXPECT_EQ(st.data(), buffer);
    EXPECT_EQ(st[2], 0.0);
    EXPECT_THROW(st.resize(4), std::length_error);
}

TEST(NorvixSlice, Normalisation) {
    struct Case {
        // The stored last index is the one actually reached: 2, 5, 8 for 2 to 10 in steps of 3. An
        // empty slice stores first - step, as in 5 to 1 upwards, where last becomes 4.
        int first, last, step, count, normalLast;
    } cases[] = {{2, 10, 3, 3, 8}, {5, 1, 1, 0, 4}, {5, 1, -2, 3, 1}, {0, 0, 1, 1, 0}, {3, 9, 2, 4, 9}};
    for (const auto& c : cases) {
        Slice<> s(c.first, c.last, c.step);
        EXPECT_EQ(s.count, c.count) << c.first << ":" << c.step << ":" << c.last;
        EXPECT_EQ(s.last, c.normalLast) << c.first << ":" << c.step << ":" << c.last;
    }
    EXPECT_EQ(errorText([] { Slice<>(1, 4, 0); }),
              "norvix error: Slice<INDEX>:: creating slice with offset 0 is not supported\n");

    // The step is the middle argument here, unlike in Slice. The one-based indices 2, 4, 6, 8
    // become 1, 3, 5, 7 counted from zero.
    OneBasedSlice<> ob(2, 2, 9);
    EXPECT_EQ(ob.smallest(), 1);
    EXPECT_EQ(ob.largest(), 7);
    EXPECT_EQ(ob.count(), 4);
}

TEST(NorvixSlice, Views) {
    float data[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(VectorSlice<float>(data, 0, 2).size(), 0);
    // The second argument is the span covered, not the number of elements. Seven positions in
    // steps of -3 give three elements, at offsets 6, 3 and 0.
    VectorSlice<float> back(data + 6, 7, -3);
    EXPECT_EQ(back.size(), 3);
    EXPECT_EQ(back[2], 0.0f);

    Vector<float> v{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto s = v(Slice<>(1, 9, 3));
    EXPECT_EQ(s.size(), 3);
    EXPECT_EQ(s[2], 7.0f);
    auto r = v(Range<>(2, 4));
    EXPECT_EQ(r.size(), 3);
    // The view writes through to the vector, so its element 0 is element 2 of v.
    r[0] = 20;
    EXPECT_EQ(v[2], 20.0f);
    EXPECT_EQ(v(Range<>(5, 4)).size(), 0);

    auto t = transpose(v);
    EXPECT_TRUE(t.isColumn());
    EXPECT_EQ(t.size(), 10);

    Vector<int> indices{9, 0, 3};
    EXPECT_EQ(indices.useCount(), 1);
    {
        // The view holds on to the index vector, as the count of 2 shows, and lets go when the
        // scope ends.
        auto ind = v(indices);
        EXPECT_EQ(indices.useCount(), 2);
        EXPECT_EQ(ind[0], 9.0f);
        ind[2] = -1;
        EXPECT_EQ(v[3], -1.0f);
    }
    EXPECT_EQ(indices.useCount(), 1);

    // Unlike a copy, an alias does not raise the use count. It does not keep the storage alive, so
    // v has to outlive it.
    VectorAlias<float> alias(v);
    EXPECT_EQ(v.useCount(), 1);
    EXPECT_EQ(alias.size(), 10);
}

TEST(NorvixShape, Resize2d) {
    Vector<float> v;
    v.resize_2d(1, 5);
    EXPECT_EQ(v.size(), 5);
    EXPECT_FALSE(v.isColumn());
    v.resize_2d(5, 1);
    EXPECT_TRUE(v.isColumn());
    // A 1 x 1 request fits a row and a column alike, so the present orientation stays.
    v.resize_2d(1, 1);
    EXPECT_TRUE(v.isColumn());
    EXPECT_EQ(v.size(), 1);
    EXPECT_EQ(errorText([&] { v.resize_2d(3, 4); }),
              "norvix error: in file norvix/norvix_dense_vector.h 1020\n2d resize of vector requested.");
    EXPECT_EQ(v.size(), 1);
}

TEST(NorvixShape, OrientationAdjustment) {
    Matrix<float> m34(3, 4, 1.0f);
    Vector<float> v{1, 2, 3};
    // The pointer is compared after the failure to show that the shape is tested before the vector
    // is resized.
    float* data = v.data();
    EXPECT_EQ(errorText([&] { v = m34 * 2.0f; }), "norvix error: NorVixVector:: " + kOrientation);
    EXPECT_EQ(v.size(), 3);
    EXPECT_EQ(v.data(), data);
    EXPECT_EQ(v[2], 3.0f);
    EXPECT_EQ(errorText([&] { v = m34; }), "norvix error: NorVixVectorDC:: " + kOrientation);

    Vector<float> base(20, 1.0f);
    // The range and index views have twelve elements, just as many as the 3 x 4 matrix, so a
    // matching count does not make up for the wrong shape. The entries of idx are zero, so a write
    // through any of the three views would change base[0] from 1 to 2.
    auto strided = base(Slice<>(0, 19, 2));
    auto range = base(Range<>(0, 11));
    Vector<int> idx(12);
    auto indexed = base(idx);
    EXPECT_EQ(errorText([&] { strided = m34 + 1.0f; }), "norvix error: VectorSlice:: " + kOrientation);
    EXPECT_EQ(errorText([&] { range = m34 + 1.0f; }), "norvix error: VectorRange:: " + kOrientation);
    EXPECT_EQ(errorText([&] { indexed = m34 + 1.0f; }), "norvix error: VectorIndex:: " + kOrientation);
    EXPECT_EQ(base[0], 1.0f);

    const float raw[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(errorText([&] { v.assignData(raw, 2, 3); }), "norvix error: NorVixVectorAR:: " + kOrientation);
    EXPECT_EQ(v.size(), 3);
    v.assignData(raw, 6, 1);
    EXPECT_TRUE(v.isColumn());
    EXPECT_EQ(v[5], 6.0f);

    Vector<float> target{1, 2};
    // With no rows the result is empty, but the single-row rule does not apply and the vector
    // becomes a column.
    target = Zeros<float>(0, 7);
    EXPECT_EQ(target.size(), 0);
    EXPECT_TRUE(target.isColumn());

    Vector<float> column(3, 1.0f, true, true);
    // A single row clears both the column and the text flag that were set before.
    column = Zeros<float>(1, 5);
    EXPECT_EQ(column.size(), 5);
    EXPECT_FALSE(column.isColumn());
    EXPECT_FALSE(column.text());

    Vector<float> single(3, 1.0f, true);
    // One element fits both orientations, so the column flag is kept, as in resize_2d.
    single = Zeros<float>(1, 1);
    EXPECT_TRUE(single.isColumn());
    EXPECT_EQ(single.size(), 1);

    Vector<float> fromColumn;
    fromColumn = Zeros<float>(4, 1);
    EXPECT_TRUE(fromColumn.isColumn());
    Vector<float> negative{1};
    // A negative extent counts as empty and raises no error.
    negative = Zeros<float>(-3, 2);
    EXPECT_EQ(negative.size(), 0);
}

TEST(NorvixMatrix, ColumnMajorViews) {
    // [a c; b d] with a=1, b=2, c=3, d=4
    Matrix<float> m(2, 2);
    m(0, 0) = 1;
    m(1, 0) = 2;
    m(0, 1) = 3;
    m(1, 1) = 4;
    EXPECT_EQ(m.data()[0], 1);
    EXPECT_EQ(m.data()[1], 2);
    EXPECT_EQ(m.data()[2], 3);
    auto row0 = m.row(0);
    EXPECT_EQ(row0.size(), 2);
    // Neighbours in a row lie one column apart, so the step equals the number of rows. A column is
    // contiguous and starts at offset column * rows, here 2.
    EXPECT_EQ(row0.step(), 2);
    EXPECT_EQ(row0[0], 1);
    EXPECT_EQ(row0[1], 3);
    auto col1 = m.column(1);
    EXPECT_EQ(col1.size(), 2);
    EXPECT_EQ(col1.data(), m.data() + 2);
    EXPECT_TRUE(col1.isColumn());
    EXPECT_EQ(col1[1], 4);


    // A change in the number of rows moves cells in memory: the 3 goes from offset 2 to offset 3.
    // Resizing to 1 x 2 afterwards keeps row 0, so the 3 ends up at offset 1.
    m.resize(3, 3, 0.0f);
    const float grown[] = {1, 2, 0, 3, 4, 0, 0, 0, 0};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(m.data()[k], grown[k]) << k;
    m.resize(1, 2, 0.0f);
    EXPECT_EQ(m.rows(), 1);
    EXPECT_EQ(m.cols(), 2);
    EXPECT_EQ(m.data()[0], 1);
    EXPECT_EQ(m.data()[1], 3);
}

// The loops cover 6^4 = 1296 pairs of shapes, including those with no rows or columns, because
// growing and shrinking in two directions at once is where cells could overwrite each other.
TEST(NorvixMatrix, EveryResizeKeepsCellsAndFills) {
    const float fill = -1.0f;
    for (int r = 0; r <= 5; ++r) {
        for (int c = 0; c <= 5; ++c) {
            for (int R = 0; R <= 5; ++R) {
                for (int C = 0; C <= 5; ++C) {
                    Matrix<double> m(r, c);
                    for (int i = 0; i < r; ++i) {
                        // The value is unique for each cell and never negative, so a misplaced
                        // cell cannot pass for the right one or for the fill value.
                        for (int j = 0; j < c; ++j) m(i, j) = 100 * i + j;
                    }
                    m.resize(R, C, fill);
                    ASSERT_EQ(m.rows(), R);
                    ASSERT_EQ(m.cols(), C);
                    for (int i = 0; i < R; ++i) {
                        for (int j = 0; j < C; ++j) {
                            const double expected = (i < r && j < c) ? 100 * i + j : fill;
                            ASSERT_EQ(m(i, j), expected) << r << "x" << c << " -> " << R << "x" << C << " at " << i << "," << j;
                        }
                    }
                }
            }
        }
    }
}

TEST(NorvixMatrix, DefaultsAndPlainResizes) {
    // A default matrix is 0 x 1, whereas clear() below leaves 0 x 0.
    Matrix<float> empty;
    EXPECT_EQ(empty.rows(), 0);
    EXPECT_EQ(empty.cols(), 1);
    EXPECT_EQ(empty.data(), nullptr);

    Matrix<float> m(2, 3, 5.0f);
    float* data = m.data();
    m.resize_nokeep(2, 3);
    EXPECT_EQ(m.data(), data);
    EXPECT_EQ(m(1, 2), 5.0f);
    // The number of cells stays at 6, so the old contents are still there under the new shape.
    m.resize_nokeep(3, 2);
    EXPECT_EQ(m.rows(), 3);
    EXPECT_EQ(m(2, 1), 5.0f);
    m.resize_zero(4, 2);
    EXPECT_EQ(m(3, 0), 0.0f);

    Matrix<float> other(4, 2, 7.0f);
    m.assignData(other);
    EXPECT_EQ(m(3, 1), 7.0f);
    EXPECT_NE(m.data(), other.data());
}

TEST(NorvixMatrix, ClearAndReserveKeepTheStorage) {
    Matrix<float> m(3, 4, 2.0f);
    m.clear();
    EXPECT_EQ(m.rows(), 0);
    EXPECT_EQ(m.cols(), 0);
    EXPECT_EQ(m.size(), 0u);
    EXPECT_GE(m.capacity(), 12u);

    // Reserving 5 x 10 makes room for 50 cells but leaves the shape at 0 x 0.
    m.reserve(5, 10);
    EXPECT_EQ(m.rows(), 0);
    EXPECT_EQ(m.cols(), 0);
    EXPECT_GE(m.capacity(), 50u);
    const std::size_t room = m.capacity();
    // Growing within the room reallocates nothing and fills the new cells.
    m.resize(5, 1, 1.0f);
    float* data = m.data();
    // With five rows kept, each step appends a column filled with its own number. So m(0, 9) is 10
    // and m(3, 4) is 5, while the pointer and the capacity stay the same.
    for (int c = 2; c <= 10; ++c) m.resize(5, c, float(c));
    EXPECT_EQ(m.data(), data);
    EXPECT_EQ(m.capacity(), room);
    EXPECT_EQ(m(4, 0), 1.0f);
    EXPECT_EQ(m(0, 9), 10.0f);
    // A reservation never shrinks nor changes the cells.
    m.reserve(1, 1);
    EXPECT_EQ(m.capacity(), room);
    EXPECT_EQ(m(3, 4), 5.0f);
}

TEST(NorvixPrint, TextForms) {
    struct Case {
        const char* name;
        // A function builds the vector because the text cases need a call to setText after
        // construction.
        std::function<Vector<float>()> make;
        const char* text;
    } cases[] = {
        {"column", [] { return Vector<float>({1, 2}, true); }, "2x1\n[1;\n2]\n"},
        {"row", [] { return Vector<float>({1, 2}); }, "1x2\n[1, 2]\n"},
        {"empty row", [] { return Vector<float>(); }, "1x0\n[]\n"},
        {"row text", [] { Vector<float> v{72, 0, 105}; v.setText(true); return v; }, "H i"},
        {"column text", [] { Vector<float> v({72, 105}, true); v.setText(true); return v; }, "H\ni\n"},
        {"fraction", [] { return Vector<float>({0.5f}); }, "1x1\n[0.5]\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream os;
        // Numbers are printed after a line with the shape, but text is not. In text, a zero
        // element prints as a space, and a column puts each character on its own line.
        os << c.make();
        EXPECT_EQ(os.str(), c.text) << c.name;
    }
    Vector<float> v{1, 2, 3, 4};
    std::ostringstream os;
    os << v(Slice<>(0, 3, 2));
    EXPECT_EQ(os.str(), "1x2\n[1, 3]\n");
}

TEST(NorvixError, Constructors) {
    norvix::error located("norvix::error", "message\n");
    EXPECT_STREQ(located.what(), "norvix error: message\n");
    EXPECT_STREQ(located.location(), "norvix::error");
    // This constructor takes the message first, then a number and a file name. They go into the
    // text, while location() stays empty.
    norvix::error lined("m", -3, "f.h");
    EXPECT_STREQ(lined.what(), "norvix error: in file f.h -3\nm");
    EXPECT_STREQ(lined.location(), "");
}

#if defined(KRV_CHECKED_BUILD)
TEST(NorvixCheckedDeathTest, ShortOperandIsCaught) {
    const auto shortLeftOperand = [] {
        Vector<float> longer(8, 1.0f, true);
        Vector<float> shorter(5, 1.0f, true);
        Vector<float> out;
        // The result takes its length from the longer operand, so reading the left one would run
        // past its five elements. EXPECT_DEATH runs this in a child process, so the tests after it
        // still run.
        out = shorter + longer;  // the result has 8 elements; the left operand only 5
    };
    EXPECT_DEATH(shortLeftOperand(), "fewer elements than its result");
}

TEST(NorvixCheckedDeathTest, StaleSharedCopyFailsInsteadOfReadingFreedMemory) {
    // The resize replaces the data of the block that a and b share, so b is out of date when it is
    // read. The volatile variable keeps the compiler from removing that read.
    EXPECT_DEATH(
        {
            Vector<float> a(4, 1.0f);
            Vector<float> b(a);
            a.resize(1000);  // reallocates the block under b
            volatile float x = b[0];
            (void)x;
        },
        "storage was resized");
}
#endif

}  // namespace

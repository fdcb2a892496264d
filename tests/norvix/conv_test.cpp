// Full convolution and the FIR form of filter_vec.
#include <gtest/gtest.h>

#include <vector>

#include "norvix/norvix_dense_vector.h"
#include "norvix_test_util.h"

using norvix::Vector;
using norvixtest::errorText;

namespace {

// Copies into a standard vector, which gtest can compare as a whole and print.
std::vector<double> values(const Vector<double>& v) { return std::vector<double>(v.begin(), v.end()); }

struct ConvCase {
    std::vector<double> b, c, expected;
};

}  // namespace

TEST(Conv, TwoOperandTable) {
    // A result has one element fewer than both operands together: {1, 2, 3} with {1, 1} gives 1, 2
    // + 1, 3 + 2, 3. The single-element cases put the shorter operand on either side.
    const ConvCase cases[] = {
        {{1, 2, 3}, {1, 1}, {1, 3, 5, 3}},
        {{2}, {1, 2, 3}, {2, 4, 6}},
        {{1, 2, 3}, {2}, {2, 4, 6}},
        {{1, 1}, {1, -1}, {1, 0, -1}},
        {{1, 2}, {3, 4}, {3, 10, 8}},
    };
    for (const auto& c : cases) {
        // const does not cover the elements of a Vector, so both can still be filled below.
        const Vector<double> B(c.b.size()), C(c.c.size());
        for (size_t k = 0; k < c.b.size(); ++k) B[int(k)] = c.b[k];
        for (size_t k = 0; k < c.c.size(); ++k) C[int(k)] = c.c[k];
        EXPECT_EQ(values(norvix::conv(B, C)), c.expected) << c.b.size() << "x" << c.c.size();
    }
}

TEST(Conv, ResultTakesFirstOperandOrientation) {
    // Only B is built as a column, so the column result can have come from the first operand
    // alone.
    const Vector<double> B({1.0, 2.0, 3.0}, true), C{1.0, 1.0};
    const Vector<double> A = norvix::conv(B, C);
    EXPECT_TRUE(A.isColumn());
    EXPECT_EQ(values(A), (std::vector<double>{1, 3, 5, 3}));
}

TEST(Conv, ShortResultIsRefused) {
    const Vector<double> B{1.0, 2.0, 3.0}, C{1.0, 1.0};
    // 3 + 2 - 1 = 4 elements are needed, one more than there are.
    Vector<double> A(3);
    testing::internal::CaptureStderr();
    const std::string text = errorText([&] { norvix::conv(B, C, A); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "result vector contains only 3 instead of 4 elements\n");
    EXPECT_EQ(text, "norvix error: ERROR conv(B,C,A):: result vector too small\n");
}

TEST(FirFilter, StateCarriesAcrossCalls) {
    const Vector<double> b{1.0, -1.0};
    Vector<double> state(1, 0.0), y(3);
    // The slice works on the memory of state, so the filter's changes can be read there.
    norvix::VectorSlice<double> z(state.data(), 1);
    norvix::filter_vec(b, Vector<double>{1.0, 2.0, 3.0}, z, y);
    EXPECT_EQ(values(y), (std::vector<double>{1, 1, 1}));
    // The state keeps the part of the last input still to be added: -1 * 3 = -3. The next input 4
    // then gives 4 - 3 = 1 and leaves -4.
    EXPECT_EQ(state[0], -3.0);
    Vector<double> y2(1);
    norvix::filter_vec(b, Vector<double>{4.0}, z, y2);
    EXPECT_EQ(values(y2), (std::vector<double>{1}));
    EXPECT_EQ(state[0], -4.0);
}

TEST(FirFilter, LongerOutputKeepsItsTail) {
    const Vector<double> b{0.5, 0.5, 0.5};
    Vector<double> state(2, 0.0), y(4, 9.0);
    norvix::VectorSlice<double> z(state.data(), 2);
    norvix::filter_vec(b, Vector<double>{2.0, 4.0}, z, y);
    // 0.5 * 2 = 1 and 0.5 * 4 + 0.5 * 2 = 3; the two elements beyond the input length keep their
    // 9.
    EXPECT_EQ(values(y), (std::vector<double>{1, 3, 9, 9}));
    // Still to come are 0.5 * 4 + 0.5 * 2 = 3 for the next output and 0.5 * 4 = 2 for the one
    // after.
    EXPECT_EQ(values(state), (std::vector<double>{3, 2}));
}

TEST(FirFilter, ShortOutputIsRefused) {
    const Vector<double> b{1.0, -1.0};
    Vector<double> state(1, 0.0), y(2);
    norvix::VectorSlice<double> z(state.data(), 1);
    testing::internal::CaptureStderr();
    const std::string text = errorText([&] { norvix::filter_vec(b, Vector<double>{1.0, 2.0, 3.0}, z, y); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "filter_vec:: input size 3 does not fit in output container of size 2 \n");
    EXPECT_EQ(text, "norvix error: ERROR:: output vector size too small \n");
}

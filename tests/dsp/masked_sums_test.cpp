// The reductions of a spectrum under byte masks: each against a direct loop, the bins above a
// reference, the largest value, the zero block and operands of different lengths.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dsp/masked_sums.h"
#include "norvix/norvix_error.h"

namespace {

using Bytes = norvix::Vector<uint8_t>;
using Floats = norvix::Vector<float>;

// Small whole numbers keep the sums exact in float, so EXPECT_EQ holds whatever the order of
// addition. By hand, sumBoth keeps bins 0, 3 and 6, 1 + 4 + 7 = 12, and sumEither keeps bins 1, 2,
// 3, 6 and 7, 2 + 3 + 4 + 7 + 8 = 24.
const Floats kV{1, 2, 3, 4, 5, 6, 7, 8};
// The 2 at bin 6 separates a byte used as a factor (2 * 7 = 14) from one used as a flag (7).
const Bytes kA{1, 0, 1, 1, 0, 0, 2, 1};
const Bytes kB{1, 1, 0, 1, 0, 1, 1, 0};
const Bytes kC{0, 1, 1, 1, 1, 0, 1, 1};

TEST(MaskedSums, AgainstDirectLoops) {
    struct Case {
        const char* name;
        std::function<double()> reduction;
        std::function<double(int)> term;
    };
    const std::vector<Case> cases = {
        {"both masks", [] { return masked::sumBoth(kV, kA, kB); },
         [](int i) { return (kA[i] && kB[i]) ? kV[i] : 0.0; }},
        {"one mask, byte as factor", [] { return masked::sum(kV, kA); }, [](int i) { return double(kA[i]) * kV[i]; }},
        {"mask and either of two", [] { return masked::sumEither(kV, kC, kA, kB); },
         [](int i) { return (kC[i] && (kA[i] || kB[i])) ? kV[i] : 0.0; }},
        {"empty masks", [] { return masked::sum(kV, Bytes{0, 0, 0, 0, 0, 0, 0, 0}); }, [](int) { return 0.0; }},
    };
    for (const Case& c : cases) {
        double expected = 0.0;
        for (int i = 0; i < 8; ++i) expected += c.term(i);
        EXPECT_EQ(c.reduction(), expected) << c.name;
    }
    // A total written out by hand, 30, which does not depend on the loop above sharing a
    // misreading with the reduction.
    EXPECT_EQ(masked::sum(kV, kA), 1 + 3 + 4 + 14 + 8);
}

TEST(MaskedSums, LengthMismatchIsAnInternalErrorNamingTheReduction) {
    const Bytes shorter{1, 1, 1};
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"masked::sumBoth", [&] { masked::sumBoth(kV, kA, shorter); }},
        {"masked::sum", [&] { masked::sum(kV, shorter); }},
        {"masked::sumEither", [&] { masked::sumEither(kV, kC, shorter, kB); }},
        {"masked::binsAbove", [&] {
             norvix::Vector<int> out;
             masked::binsAbove(kV, Floats{1, 2}, out);
         }},
    };
    for (const Case& c : cases) {
        // A call that returns is reported by ADD_FAILURE; an exception of another type leaves the
        // test body and gtest fails the test there.
        try {
            c.call();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const krv::InternalError& e) {
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
    }
}

TEST(MaskedSums, BinsAboveAReference) {
    struct Case {
        Floats x, y;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {{1, 5, 3, 3, 0, 9, 2, 2}, {0, 5, 4, 2, 0, 8, 2, 3}, {0, 3, 5}},
        {{1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {}},
        {{0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1}, {}},
    };
    // Starts with stale entries and is reused from case to case, so a call that appended or kept
    // old bins would fail. In the first case bins 1, 4 and 6 equal the reference and are left out:
    // the comparison is strict.
    norvix::Vector<int> out{7, 7, 7};
    for (const Case& c : cases) {
        masked::binsAbove(c.x, c.y, out);
        EXPECT_EQ(std::vector<int>(out.begin(), out.end()), c.expected);
    }
    Floats column{2, 0};
    // The result takes its orientation from the first operand; the reference keeps the default
    // one.
    column.setOrientation(true);
    masked::binsAbove(column, Floats{1, 1}, out);
    EXPECT_TRUE(out.isColumn());
    EXPECT_EQ(out.size(), 1);
}

TEST(MaskedSums, LargestValueAndZeroBlock) {
    EXPECT_EQ(masked::largest(kV), 8.0f);
    // With only negative values, a maximum started from 0 would wrongly give 0.
    EXPECT_EQ(masked::largest(Floats{-3, -1, -2}), -1.0f);
    try {
        masked::largest(Floats{});
        ADD_FAILURE() << "no error";
    } catch (const norvix::error& e) {
        EXPECT_NE(std::string(e.what()).find("min/max_elem called for empty vector \n"), std::string::npos);
    }

    Bytes mask{1, 2, 3};
    struct Case {
        int rows, cols, size;
    };
    // One mask runs through the cases: a negative or zero dimension empties it, then it grows to
    // five. Only the last two cases leave bytes for the inner loop to check.
    for (const Case& c : std::vector<Case>{{-3, 4, 0}, {4, -1, 0}, {0, 5, 0}, {1, 5, 5}, {5, 1, 5}}) {
        masked::zeroBlock(mask, c.rows, c.cols);
        EXPECT_EQ(mask.size(), c.size) << c.rows << " x " << c.cols;
        for (uint8_t b : mask) EXPECT_EQ(b, 0);
    }
}

}  // namespace

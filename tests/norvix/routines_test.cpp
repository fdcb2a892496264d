/*
 * Calls norvix's numeric routines on short inputs with hand-computed results, or checks them
 * against a slower reference such as a direct recursion or std::stable_sort. Results mostly go
 * through values(), which turns a container into doubles that can be compared with a literal list,
 * while failing calls go through errorText(), so the exact message is part of what is tested. Many
 * cases fill the output with a marker value first, so that an entry the routine left alone can be
 * told from one it wrote. Within a test, later blocks may reuse earlier vectors, so the order of
 * the statements matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <string>
#include <vector>

#include "norvix/norvix_dense_vector.h"
#include "norvix_test_util.h"

using namespace norvix;

namespace {

using norvixtest::errorText;

// Needs just size() and operator[], so it accepts vectors and views alike. Widening float or int
// to double is exact, which is why the tests can compare with == against values such as 0.25.
template <class V>
std::vector<double> values(const V& v) {
    std::vector<double> out;
    for (int k = 0; k < v.size(); ++k) out.push_back(double(v[k]));
    return out;
}

TEST(NorvixRoutines, Linspace) {
    // With a single point linspace returns the end of the interval, 1, and not its start.
    EXPECT_EQ(values(linspace<float>(0, 1, 1)), (std::vector<double>{1}));
    EXPECT_EQ(values(linspace<float>(0, 1, 3)), (std::vector<double>{0, 0.5, 1}));
    EXPECT_EQ(linspace<double>(2, 3, 0).size(), 0);
}

TEST(NorvixRoutines, UnwrapAndWrap) {
    // The step from 0 to 6 is larger than pi, so one turn comes off: 6 - 6.2831855 = -0.2831855.
    // The following 0.1 is within pi of that result and stays as it is.
    Vector<float> v{0.0f, 6.0f, 0.1f};
    unwrap(v);
    EXPECT_FLOAT_EQ(v[0], 0.0f);
    EXPECT_FLOAT_EQ(v[1], float(6.0 - 6.2831855));
    EXPECT_FLOAT_EQ(v[2], 0.1f);

    // A strided variant into a second view; several turns at once.
    Vector<float> in{0.0f, 0.0f, 20.0f, 0.0f}, out(2);
    // The slice picks elements 0 and 2, the values 0 and 20. Since 20 / 6.2831855 is about 3.18,
    // three turns have to come off in one step, leaving about 1.15.
    auto source = in(Slice<>(0, 3, 2));
    auto target = out(Slice<>(0, 1, 1));
    unwrap(source, target);
    EXPECT_FLOAT_EQ(out[1], float(20.0 - 3 * 6.2831855));

    Vector<float> phases{3.0f, 7.0f, -7.0f, 3.1415927f * 3};
    wrapPhase(phases(Slice<>(0, 3, 1)));
    EXPECT_FLOAT_EQ(phases[0], 3.0f);
    EXPECT_NEAR(phases[1], 7.0f - 6.2831855f, 1e-6f);
    EXPECT_NEAR(phases[2], -7.0f + 6.2831855f, 1e-6f);
    // Three times pi is an odd multiple of pi, so it wraps to the border of the range, where
    // rounding decides between +pi and -pi. Comparing the magnitude accepts both.
    EXPECT_NEAR(std::fabs(phases[3]), 3.1415927f, 1e-5f);
}

TEST(NorvixRoutines, PackNyquist) {
    // A real transform of length 8 has bins 0 to 4. The real part of bin 4, which is 5, moves into
    // the imaginary part of bin 0 and bin 4 is cleared; bin 3 must stay as it was.
    Vector<std::complex<float>> even(5);
    for (int k = 0; k < 5; ++k) even[k] = {float(k + 1), float(10 * (k + 1))};
    packNyquist(even, 8);
    EXPECT_EQ(even[0], std::complex<float>(1, 5));
    EXPECT_EQ(even[4], std::complex<float>(0, 0));
    EXPECT_EQ(even[3], std::complex<float>(4, 40));

    // Length 7 has no Nyquist bin, and its last bin is bin 3 with the value (4, 40). Here the
    // imaginary part 40 moves to bin 0, and bin 3 keeps its real part.
    Vector<std::complex<float>> odd(4);
    for (int k = 0; k < 4; ++k) odd[k] = {float(k + 1), float(10 * (k + 1))};
    packNyquist(odd, 7);
    EXPECT_EQ(odd[0], std::complex<float>(1, 40));
    EXPECT_EQ(odd[3], std::complex<float>(4, 0));
}

TEST(NorvixRoutines, CopyZeroPadded) {
    const Vector<float> five{1, 2, 3, 4, 5};
    // The -1 fill shows that the three trailing zeros were written by the call.
    Vector<float> target(8, -1.0f);
    copyZeroPadded(8, five, target);
    EXPECT_EQ(values(target), (std::vector<double>{1, 2, 3, 4, 5, 0, 0, 0}));
    Vector<float> short4(4, -1.0f);
    copyZeroPadded(4, five * 2.0f, short4);  // an expression longer than n is cut
    EXPECT_EQ(values(short4), (std::vector<double>{2, 4, 6, 8}));

    Vector<float> same(8, 7.0f);  // a source in the target's own storage: only the tail is cleared
    copyZeroPadded(8, same(Range<>(0, 2)), same);
    EXPECT_EQ(values(same), (std::vector<double>{7, 7, 7, 0, 0, 0, 0, 0}));

    Vector<std::complex<float>> spectrum(4, {9, 9});
    copyZeroPadded(4, Vector<std::complex<float>>{{1, 2}}, spectrum);
    EXPECT_EQ(spectrum[0], std::complex<float>(1, 2));
    EXPECT_EQ(spectrum[3], std::complex<float>(0, 0));

    Vector<float> untouched(8, 3.0f);
    // The six elements would fit into eight, so it is the 2 x 3 shape that is refused. The 3.0
    // still in place afterwards shows that the shape is tested before anything is written.
    Matrix<float> m(2, 3, 1.0f);
    EXPECT_EQ(errorText([&] { copyZeroPadded(8, m * 2.0f, untouched); }),
              "norvix error: VectorRange:: adjustment of orientation failed for 2d argument object Vector<>::operator=(OBJS)\n");
    EXPECT_EQ(untouched[0], 3.0f);
    EXPECT_THROW(copyZeroPadded(9, five, untouched), norvix::error);  // would write past the target
    EXPECT_EQ(untouched[7], 3.0f);
}

TEST(NorvixRoutines, RangeRestriction) {
    Vector<float> a(64), b(64);
    for (int k = 0; k < 64; ++k) {
        a[k] = float(k);
        b[k] = 1.0f;
    }
    // Both ends of the range are included, so 16 to 19 gives four elements, the first being 16 + 1
    // = 17.
    auto e = (a + b).range(16, 19);
    EXPECT_EQ(e.rows() * e.cols(), 4);
    Vector<float> out;
    out = e;
    EXPECT_EQ(values(out), (std::vector<double>{17, 18, 19, 20}));
    // An end before the start gives an empty range and no error.
    EXPECT_EQ((a * b).range(32, 20).cols(), 0);
    // A start of 3 is refused, while the starts 16 and 32 above are accepted.
    EXPECT_EQ(errorText([&] { (a + b).range(3, 10); }), "norvix error: Alignment problem in range evlaution of expression\n");
}

TEST(NorvixRoutines, FilterVec) {
    Vector<float> impulse(8);
    impulse[0] = 1;
    // These coefficients mean y[n] = x[n] + 0.5 * y[n - 1], so an impulse gives 1, 0.5, 0.25 and
    // so on. Powers of two are exact in float, which permits EXPECT_EQ.
    const Vector<float> b{1}, a{1, -0.5f};
    Vector<float> y(8);
    // The state may start out empty; filter_vec then begins from rest.
    Vector<double> state;
    filter_vec(b, a, impulse, y, state);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(y[k], std::pow(0.5f, float(k))) << k;

    // Two calls with the state carried give the same output.
    Vector<float> first(impulse(Range<>(0, 3))), second(impulse(Range<>(4, 7))), y1(4), y2(4);
    Vector<double> carried;
    filter_vec(b, a, first, y1, carried);
    // The second half of the input is all zero, so whatever y2 holds comes from the carried state:
    // y1 ends at 0.125 and y2 starts at 0.0625. With a fresh state here y2 would be zero.
    filter_vec(b, a, second, y2, carried);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(y1[k], y[k]);
        EXPECT_EQ(y2[k], y[k + 4]);
    }
    // Unnormalised coefficients are divided by a[0].
    Vector<float> z(8);
    Vector<double> s2;
    // Dividing by 2 turns {2} and {2, -1} into the coefficients {1} and {1, -0.5} used above, so
    // the output must be the same.
    filter_vec(Vector<float>{2}, Vector<float>{2, -1}, impulse, z, s2);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(z[k], y[k]);
    // A second-order section against a direct recursion.
    const Vector<double> b2{0.5, 0.25, 0.125}, a2{1, -0.3, 0.2};
    Vector<double> x2{1, -2, 3, 0.5, 0, 0, 7}, y3(7), s3;
    filter_vec(b2, a2, x2, y3, s3);
    for (int n = 0; n < 7; ++n) {
        double expected = 0;
        // Terms that reach back before the first sample count as zero, which matches the empty
        // starting state.
        for (int k = 0; k < 3; ++k) expected += n >= k ? b2[k] * x2[n - k] : 0;
        // The feedback uses outputs that filter_vec itself produced, so a rounding difference is
        // judged per sample and does not build up in the reference. The loop starts at 1 because
        // a2[0] is the divisor, here 1.
        for (int k = 1; k < 3; ++k) expected -= n >= k ? a2[k] * y3[n - k] : 0;
        EXPECT_NEAR(y3[n], expected, 1e-12) << n;
    }

    Vector<float> small(4);
    // The sizes are reported on stderr and the exception carries a shorter text, so the capture
    // has to begin before the call.
    testing::internal::CaptureStderr();
    const std::string text = errorText([&] { filter_vec(b, a, impulse, small, state); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "filter_vec:: input size 8 does not fit in output container of size 4 \n");
    EXPECT_EQ(text, "norvix error: ERROR:: output vector size too small \n");
}

TEST(NorvixRoutines, SortWithIndex) {
    const Vector<float> data{1, 3, 3, 2};
    Vector<float> sorted;
    Vector<int> index;
    // "D" sorts downwards. The two 3s at positions 1 and 2 keep their input order; reversing an
    // ascending result would give 2, 1 instead.
    sort(data, sorted, index, "D");
    EXPECT_EQ(values(index), (std::vector<double>{1, 2, 3, 0}));
    EXPECT_EQ(values(sorted), (std::vector<double>{3, 3, 2, 1}));
    sort(data, sorted, index);
    EXPECT_EQ(values(index), (std::vector<double>{0, 3, 1, 2}));
    sort(data, sorted, index, "ascend");
    EXPECT_EQ(values(sorted), (std::vector<double>{1, 2, 3, 3}));

    // The index vector was last filled from row data, so this also shows that both outputs take
    // the orientation of the input.
    Vector<double> column({5, 4}, true), out;
    sort(column, out, index, "descend");
    EXPECT_TRUE(index.isColumn());
    EXPECT_TRUE(out.isColumn());

    // 1000 values from 0..9: a stable sort, both ways; float data into a double output.
    Vector<float> many(1000);
    // The formula yields ten distinct values, 100 times each, so nearly the whole expected order
    // depends on how ties are handled.
    for (int k = 0; k < 1000; ++k) many[k] = float((k * 7919) % 10);
    std::vector<int> expected(1000);
    std::iota(expected.begin(), expected.end(), 0);
    std::stable_sort(expected.begin(), expected.end(), [&](int x, int y) { return many[x] < many[y]; });
    Vector<double> manySorted;
    sort(many, manySorted, index);
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(index[k], expected[k]) << k;
    // This sorts the ascending result again instead of starting from 0, 1, 2. That is fine because
    // equal values already stand in index order there and a stable sort keeps them so.
    std::stable_sort(expected.begin(), expected.end(), [&](int x, int y) { return many[x] > many[y]; });
    sort(many, manySorted, index, "D");
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(index[k], expected[k]) << k;

    Vector<float> self{2, 1};
    try {
        sort(self, self, index);
        FAIL() << "in-place sort accepted";
    } catch (const norvix::error& e) {
        EXPECT_STREQ(e.what(),
                     "norvix error: sort (const Tin& datain, Tout& dataout, Tind& outind...) called with inplace arguments\n");
        EXPECT_STREQ(e.location(), "norvix::error");
    }
    // The copy constructor shares the storage, so the two objects differ but their data is the
    // same. The in-place test has to recognise this, and the input must be left unsorted.
    Vector<float> sharedCopy(self);
    EXPECT_THROW(sort(self, sharedCopy, index), norvix::error);  // the same data under another name
    EXPECT_EQ(self[0], 2.0f);
}

TEST(NorvixRoutines, Interp1m) {
    const Vector<float> xin{0, 10}, yin{0, 1};
    // Positions outside the grid take the nearest end value, so -5 gives 0 and 20 gives 1. Inside,
    // 2.5 of 10 gives 0.25.
    const Vector<float> at{-5, 0, 2.5f, 10, 20};
    Vector<float> out(5);
    interp1m(xin, yin, at, out);
    EXPECT_EQ(values(out), (std::vector<double>{0, 0, 0.25, 1, 1}));

    // A grid expression and a reversed output view.
    Vector<float> grid(3);
    interp1m(xin, yin, Range<>(0, 2) * 5.0f, grid);
    EXPECT_EQ(values(grid), (std::vector<double>{0, 0.5, 1}));
    Vector<float> reversed(3);
    // Element 0 of this view is element 2 of the vector, so the results 0, 0.5, 1 land back to
    // front.
    auto back = reversed(Slice<>(2, 0, -1));
    interp1m(xin, yin, Range<>(0, 2) * 5.0f, back);
    EXPECT_EQ(values(reversed), (std::vector<double>{1, 0.5, 0}));

    const Vector<float> narrowX{0, 1e-9f, 1}, narrowY{2, 4, 6};
    Vector<float> one(1);
    // The position is halfway between two points that lie 1e-9 apart. That gap is too small to
    // divide by, so the left value 2 is returned and not the midpoint 3.
    interp1m(narrowX, narrowY, Vector<float>{5e-10f}, one);
    EXPECT_EQ(one[0], 2.0f);
    EXPECT_EQ(interp1m(narrowX, narrowY, 5e-10), 2.0f);

    // Point form.
    EXPECT_EQ(interp1m(xin, yin, 2.5), 0.25f);
    EXPECT_EQ(interp1m(xin, yin, -1.0), 0.0f);
    EXPECT_EQ(interp1m(xin, yin, 11.0), 1.0f);
    // A position that is not a number gives the first ordinate, not another NaN.
    EXPECT_EQ(interp1m(xin, yin, std::nan("")), 0.0f);
    const Vector<float> xs{0, 1, 2, 3, 4, 5}, ys{0, 10, 20, 30, 40, 50};
    // Six points make the search find an inner interval: 30 + 0.25 * (40 - 30) = 32.5.
    EXPECT_FLOAT_EQ(interp1m(xs, ys, 3.25), 32.5f);

    const std::string prefix = "norvix error: ";
    Vector<float> tooSmall(4);
    EXPECT_EQ(errorText([&] { interp1m(xin, yin, at, tooSmall); }),
              prefix + "interp1m: output container does not hold enough elements for the result!\n");
    EXPECT_EQ(errorText([&] { interp1m(xin, Vector<float>{1}, at, out); }),
              prefix + "interp1m: sizes of input containers xin and yin do not match!\n");
    EXPECT_EQ(errorText([&] { interp1m(Vector<float>(), Vector<float>(), at, out); }),
              prefix + "interp1m: nothing to interpolate, input containers xin is empty!\n");
    // The point form has its own wording, "container" where the array form says "containers", so
    // the two texts are pinned separately.
    EXPECT_EQ(errorText([&] { interp1m(Vector<float>(), Vector<float>(), 1.0); }),
              prefix + "interp1m: nothing to interpolate, input container xin is empty!\n");
    EXPECT_EQ(errorText([&] { interp1m(xin, Vector<float>{1}, 1.0); }),
              prefix + "interp1m: sizes of input containers xin and yin do not match!\n");
    Vector<float> nothing;
    interp1m(Vector<float>(), Vector<float>(), nothing, out);  // nothing to do before any check
}

TEST(NorvixRoutines, Histc) {
    // Four edges need four counts: three intervals that include their left edge but not their
    // right one, and a last entry for values equal to the final edge. So 0.25 counts in entry 1,
    // not in entry 0.
    const Vector<float> edges{0.0f, 0.25f, 0.5f, 1.0f};
    struct Case {
        const char* name;
        std::vector<float> in;
        std::vector<double> counts;
    };
    const Case cases[] = {
        {"left edges count in their interval", {0.0f, 0.25f, 0.5f}, {1, 1, 1, 0}},
        {"the last edge counts in the last entry", {1.0f, 0.99f}, {0, 0, 1, 1}},
        {"outside and not a number are skipped", {-0.1f, 1.5f, std::nanf(""), INFINITY}, {0, 0, 0, 0}},
        {"inside the intervals", {0.1f, 0.2f, 0.3f, 0.7f}, {2, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vector<float> in(int(c.in.size()));
        for (int k = 0; k < in.size(); ++k) in[k] = c.in[k];
        Vector<int> counts(4);
        // The 7 would show up in the result if the final argument true did not clear the counts
        // first.
        counts[0] = 7;
        histc(in, edges, counts, true);
        EXPECT_EQ(values(counts), c.counts);
    }

    // Without clearing the counts accumulate.
    Vector<int> counts(4);
    histc(Vector<float>{0.1f}, edges, counts, false);
    histc(Vector<float>{0.1f, 1.0f}, edges, counts, false);
    EXPECT_EQ(values(counts), (std::vector<double>{2, 0, 0, 1}));

    Vector<int> wrong(3);
    EXPECT_EQ(errorText([&] { histc(Vector<float>{0.1f}, edges, wrong, true); }),
              "norvix error: histc:: edge and output array must have the same number of elements!");
}

TEST(NorvixRoutines, Concat) {
    Vector<double> v;
    v = concat<double>(1.0, 2.0);
    EXPECT_EQ(values(v), (std::vector<double>{1, 2}));
    // A concat result can itself be an operand, so longer rows are built by nesting.
    v = concat<double>(concat<double>(1.0, 2.0), 3.0);
    EXPECT_EQ(values(v), (std::vector<double>{1, 2, 3}));
    Vector<double> column({1, 2}, true);
    EXPECT_THROW(v = concat<double>(column, 3.0), norvix::error);  // 2 x 2
}

TEST(NorvixRoutines, Median) {
    struct Case {
        const char* name;
        std::vector<float> in;
        float median;
    };
    const Case cases[] = {
        {"odd count", {900.0f, 100.0f, 200.0f}, 200.0f},
        {"even count: mean of the middle two", {200.0f, 100.0f}, 150.0f},
        {"single value", {-1.0f}, -1.0f},
        {"repeated values", {3.0f, 1.0f, 3.0f, 3.0f}, 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vector<float> in(int(c.in.size()));
        for (int k = 0; k < in.size(); ++k) in[k] = c.in[k];
        EXPECT_EQ(median(in), c.median);
        for (int k = 0; k < in.size(); ++k) EXPECT_EQ(in[k], c.in[k]);  // not reordered
    }
    // An empty input gives NaN instead of an error. NaN is unequal to itself, hence isnan.
    EXPECT_TRUE(std::isnan(median(Vector<float>())));
}

TEST(NorvixRoutines, MaskedPowerSums) {
    const Vector<uint8_t> mask{1, 0, 2, 255};  // 255 reads as -1
    const Vector<float> x{1.0f, 5.0f, 2.0f, 3.0f};
    // An element takes part if its mask byte, read as signed, is greater than the second argument.
    // With 0 these are elements 0 and 2, giving 1 + 4.
    EXPECT_FLOAT_EQ(maskedPowerSum(mask, 0, x, 2), 1.0f + 4.0f);
    EXPECT_FLOAT_EQ(maskedPowerSum(mask, -1, x, 2), 1.0f + 25.0f + 4.0f);
    // Exponent 0 is expected to give 4, the length of x, although the threshold 0 admits two
    // elements in the sums above.
    EXPECT_FLOAT_EQ(maskedPowerSum(mask, 0, x, 0), 4.0f);
    // The threshold -2 lets in the byte 255 as well, so the reciprocals of all four values are
    // added.
    EXPECT_FLOAT_EQ(maskedPowerSum(mask, -2, x, -1), 1.0f + 0.2f + 0.5f + 1.0f / 3.0f);
    EXPECT_EQ(maskedPowerSum(Vector<uint8_t>(), 0, Vector<float>(), 2), 0.0f);
    EXPECT_FLOAT_EQ(indexWeightedMaskedPowerSum(0, mask, 0, x, 2), 0.0f * 1.0f + 2.0f * 4.0f);
    // The weight is the first argument plus the element's index. Elements 0 and 2 get the weights
    // 10 and 12, so the sum is 10 + 48 = 58.
    EXPECT_FLOAT_EQ(indexWeightedMaskedPowerSum(10, mask, 0, x, 2), 10.0f * 1.0f + 12.0f * 4.0f);
}

}  // namespace

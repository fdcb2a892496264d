/*
 * Checks norvix vector formulas by assigning them to vectors or views and comparing the stored
 * elements with scalar arithmetic, the math library or hand-worked values. The tests start from
 * small literals or from ramp() data, and several run the same formula over dense, shifted and
 * strided operands, because the evaluation path may depend on the layout. Reductions are checked
 * for ties, rounding order and empty input. gAllocations is the one piece of shared state:
 * allocation_hook raises it, and the allocation test compares its value before and after a block
 * of formulas.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "norvix/norvix_dense_vector.h"
#include "norvix_test_util.h"

// Every operator new of this test binary is counted, so that a test can show that a formula
// or a reduction allocates nothing. Sanitizer builds keep their own allocator.
#include "sanitized_allocator.h"

// Used both in #if and in an ordinary if, so the expansion has to stay a valid expression for the
// preprocessor and for the compiler.
#define NORVIX_TEST_COUNTS_ALLOCATIONS (!KRV_SANITIZED_ALLOCATOR)

namespace {
// Constant-initialised, so the counter is already valid when allocations made by other static
// initialisers reach it.
std::atomic<long> gAllocations{0};
}  // namespace

#if NORVIX_TEST_COUNTS_ALLOCATIONS
#include "replaced_new.h"

// Counts first, then forwards. Relaxed order is enough because only the total matters. Nothing in
// here may use operator new, which would lead back into the hook.
void* allocation_hook(std::size_t bytes, std::size_t alignment) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return plain_allocation(bytes, alignment);
}
#endif

using namespace norvix;

namespace {

using norvixtest::errorText;

// Steps through the residues of 37k modulo 101, so neighbours differ widely (0, 37, 74, 10, ...)
// and the pattern repeats after 101 elements. With positive scale and offset no value falls below
// offset, which keeps the divisions and logarithms of the callers defined.
Vector<float> ramp(int n, float scale, float offset) {
    Vector<float> v(n);
    for (int k = 0; k < n; ++k) v[k] = offset + scale * float((k * 37) % 101) / 7.0f;
    return v;
}

TEST(NorvixExpr, BinaryShapeFollowsTheRightOperand) {
    Vector<float> row{1, 2, 3};
    Vector<float> column({10, 20, 30}, true);
    Vector<float> out;
    // Both operands have three elements but opposite orientation; the right one decides, so
    // swapping them below flips the result back to a row.
    out = row + column;
    EXPECT_TRUE(out.isColumn());
    EXPECT_EQ(out[2], 33.0f);
    out = column + row;
    EXPECT_FALSE(out.isColumn());
    out = column * 2.0f;  // a scalar on the right: the left operand's shape
    EXPECT_TRUE(out.isColumn());
    EXPECT_EQ(out[1], 40.0f);
    out = 1.0f - row;
    EXPECT_EQ(out[2], -2.0f);
}

TEST(NorvixExpr, AlignedStridedAndOffsetPathsAreBitIdentical) {
    // 1027 is 4 * 256 + 3, so a loop over groups of four leaves three elements over and the
    // remainder is compared as well.
    const int n = 1027;
    const float a = 1.37f, b = -0.73f;
    Vector<float> x = ramp(n, 1.0f, 0.5f), y = ramp(n, 3.0f, 1.25f);
    Vector<float> dense;
    dense = a * x + b * y - x / y;

    // The same values one element in (unaligned: the single path) and with step 2.
    Vector<float> x1(n + 1), y1(n + 1), x2(2 * n), y2(2 * n);
    for (int k = 0; k < n; ++k) {
        x1[k + 1] = x[k];
        y1[k + 1] = y[k];
        x2[2 * k] = x[k];
        y2[2 * k] = y[k];
    }
    auto xo = x1(Range<>(1, n)), yo = y1(Range<>(1, n));
    // The last index 2n - 1 is odd and is not reached: the slice takes 0, 2, ..., 2n - 2, exactly
    // n elements.
    auto xs = x2(Slice<>(0, 2 * n - 1, 2)), ys = y2(Slice<>(0, 2 * n - 1, 2));
    Vector<float> offset(n + 1), strided(2 * n);
    auto offsetTarget = offset(Range<>(1, n));
    auto stridedTarget = strided(Slice<>(0, 2 * n - 1, 2));
    offsetTarget = a * xo + b * yo - xo / yo;
    stridedTarget = a * xs + b * ys - xs / ys;
    for (int k = 0; k < n; ++k) {
        // Comparing bytes is stricter than ==, since it also tells 0 from -0. It holds only if
        // each path applies the same operations in the same order with the same rounding; a fused
        // multiply-add on one side alone could change the last bit.
        ASSERT_EQ(std::memcmp(&dense[k], &offsetTarget[k], sizeof(float)), 0) << k;
        ASSERT_EQ(std::memcmp(&dense[k], &stridedTarget[k], sizeof(float)), 0) << k;
        const float scalar = a * x[k] + b * y[k] - x[k] / y[k];
        ASSERT_EQ(std::memcmp(&dense[k], &scalar, sizeof(float)), 0) << k;
    }
}

TEST(NorvixExpr, Log10KernelAndLibraryAgree) {
    const int n = 1027;
    Vector<float> x(n);
    // Strictly positive input on both sides of 1: x[0] is 0.001, with logarithm -3, and the
    // largest values are near 3500.
    for (int k = 0; k < n; ++k) x[k] = 1e-3f * std::pow(1.03f, float(k % 500)) + float(k);
    Vector<float> kernelPath, shifted(n + 1), libraryPath(n);
    kernelPath = log10(x);
    for (int k = 0; k < n; ++k) shifted[k + 1] = x[k];
    libraryPath = log10(shifted(Range<>(1, n)));
    for (int k = 0; k < n; ++k) {
        const double exact = std::log10(double(x[k]));
        // The bound is absolute while the logarithm is below 1 in magnitude and relative above it.
        // At x[0] the exact value is -3, so about 1.4e-6 is allowed.
        EXPECT_NEAR(kernelPath[k], exact, 4 * std::numeric_limits<float>::epsilon() * std::max(1.0, std::fabs(exact))) << k;
        // The view starting one element in must give the double logarithm rounded to float, with
        // no tolerance.
        EXPECT_EQ(libraryPath[k], float(exact)) << k;
    }
    Vector<float> scaled;
    scaled = 10.0f * log10(x) + 1.0f;
    EXPECT_NEAR(scaled[7], 10.0f * kernelPath[7] + 1.0f, 1e-5f);
}

TEST(NorvixExpr, SelfReferenceAndStorageOrder) {
    Vector<float> v{1, 2, 3, 4, 5, 6};
    Vector<float> w{1, 1, 1, 1, 1, 1};
    // The target is also an operand, so an element has to be read before it is overwritten: 1 * 2
    // + 1 = 3 at the front, 6 * 2 + 1 = 13 at the end.
    v = v * 2.0f + w;
    EXPECT_EQ(v[0], 3.0f);
    EXPECT_EQ(v[5], 13.0f);

    for (int n : {9, 64, 1027}) {
        Vector<float> u(n);
        for (int k = 0; k < n; ++k) u[k] = float(k + 1);
        // Source and target overlap by one element, and the expected result is that of a plain
        // ascending loop: u[1] takes u[0], u[2] takes the new u[1], and so on until 1 fills the
        // vector. Loading four values before storing them would give 1, 1, 2, 3 instead.
        u(Range<>(1, n - 1)) = u(Range<>(0, n - 2));
        for (int k = 0; k < n; ++k) ASSERT_EQ(u[k], 1.0f) << n << " " << k;
    }
    Vector<float> c{1, 2, 3};
    c += 1;
    // c is {2, 3, 4} after the addition, and both factors are the target itself, so the last
    // element becomes 4 * 4.
    c *= c;
    EXPECT_EQ(c[2], 16.0f);
}

TEST(NorvixExpr, AssignmentsAndReductionsDoNotAllocate) {
    if (!NORVIX_TEST_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are counted in the release build";
    const int n = 513;
    // Operands and destinations get their full size before the counter is read; an assignment that
    // had to grow its target would be counted.
    Vector<float> x = ramp(n, 1.0f, 1.0f), y = ramp(n, 2.0f, 1.0f), out(n);
    Vector<float> strided(2 * n);
    Vector<std::complex<float>> z(n);
    Vector<int> idx(n);
    float total = 0;
    const long before = gAllocations.load();
    out = 2.0f * x + y;
    out = log10(x) * 10.0f;
    out = ipow(x, 3) - exp(y * 0.01f);
    strided(Slice<>(0, 2 * n - 1, 2)) = x / y;
    out += x;
    out(idx) = x;
    total += sum(x) + sum(x(Slice<>(0, n - 1, 2))) + mean(y) + max_value(x) + min_value(out);
    total += float(max_elem(x) + min_elem(y)) + sumNorm(z) + sum(ipow(x * y, 2));
    const long after = gAllocations.load();
    EXPECT_EQ(after - before, 0);
    // Besides checking the values, this uses total, so the reductions have an observable result.
    EXPECT_TRUE(std::isfinite(total));
}

TEST(NorvixExpr, ExponentialAssignment) {
    // Eleven elements are two groups of four and a remainder of three, indices 8 to 10. Index 10,
    // where x is about 4, is therefore compared exactly below, while the loop allows a relative
    // error of 4e-7.
    Vector<float> x(11), y(11);
    for (int k = 0; k < 11; ++k) x[k] = 0.7f * float(k) - 3.0f;
    y.ref().assignExp(x);
    for (int k = 0; k < 11; ++k) EXPECT_NEAR(y[k], std::exp(double(x[k])), 4e-7 * std::exp(double(x[k]))) << k;
    EXPECT_EQ(y[10], float(std::exp(double(x[10]))));  // the remainder takes the library
    EXPECT_FLOAT_EQ(ExpOp<float>::apply(1.0f), 2.7182817f);
    EXPECT_EQ(ExpIOp<double>()(0.0), std::complex<double>(1, 0));
    EXPECT_FLOAT_EQ(PowOp<float>::apply(2.0f, 0.5f), 1.4142135f);
}

TEST(NorvixElement, Functions) {
    EXPECT_EQ(ipow(2.0f, -3), 0.125f);
    EXPECT_EQ(ipow(0.0f, 0), 1.0f);
    // Integer powers stay integers: 1/2 is cut to 0.
    EXPECT_EQ(ipow(2, -1), 0);
    EXPECT_EQ(ipow(3, 4), 81);
    for (double x : {0.3, 1.7, -2.3, 11.0}) {
        for (int e = -9; e <= 9; ++e) {
            const double expected = std::pow(x, e);
            EXPECT_NEAR(ipow(x, e), expected, 1e-6 * std::fabs(expected)) << x << "^" << e;
            // The float form gets four times the tolerance because expected comes from the double
            // x. Rounding x to float is off by up to 6e-8 relatively, and a ninth power multiplies
            // that by nine, to about 5.4e-7.
            EXPECT_NEAR(ipow(float(x), e), expected, 1e-6 * std::fabs(expected) * 4) << x << "^" << e;
        }
    }
    const float halfPi = 1.5707964f;
    // The real part comes first: (0, 2) lies on the positive imaginary axis. The origin, which has
    // no angle, gives 0.
    EXPECT_FLOAT_EQ(arg(0.0f, 2.0f), halfPi);
    EXPECT_FLOAT_EQ(arg(0.0f, -1.0f), -halfPi);
    EXPECT_EQ(arg(0.0f, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(norvix::arg(std::complex<float>(-1, 0)), 3.1415927f);
    EXPECT_EQ(norvix::abs(std::complex<float>(3, 4)), 5.0f);
    // Squaring 1e30 gives 1e60, far beyond the float maximum of about 3.4e38, so the magnitude
    // cannot be formed from float squares directly.
    const float big = norvix::abs(std::complex<float>(1e30f, 1e30f));
    EXPECT_TRUE(std::isfinite(big));
    EXPECT_FLOAT_EQ(big, 1.4142135e30f);
    EXPECT_EQ(norvix::abs(std::complex<float>(-2, 0)), 2.0f);
    // Halves go away from zero in both directions; rounding to even would give 2 and -2.
    EXPECT_EQ(norvix::round(2.5f), 3.0f);
    EXPECT_EQ(norvix::round(-2.5f), -3.0f);
    EXPECT_EQ(norvix::round(2.5), 3.0);
    EXPECT_EQ(norvix::ceil(2.0f), 2.0f);
    EXPECT_EQ(norvix::ceil(2.1f), 3.0f);
    EXPECT_EQ(norvix::ceil(-2.5f), -2.0f);
    // A zero divisor returns the dividend instead of dividing, and the element-wise form below
    // keeps that rule.
    EXPECT_EQ(mod(7, 0), 7);
    EXPECT_EQ(mod(7, 3), 1);
    EXPECT_TRUE(norvix::isnan(std::nan("")));

    // The same functions element-wise.
    Vector<float> v{-2.5f, 2.1f, 3.0f};
    Vector<float> out;
    out = round(v);
    EXPECT_EQ(out[0], -3.0f);
    out = ceil(v);
    EXPECT_EQ(out[1], 3.0f);
    out = ipow(v, 2);
    EXPECT_EQ(out[2], 9.0f);
    // The view holds 2.1 and 3, so out shrinks to two elements and index 1 is the root of 3.
    out = pow(v(Range<>(1, 2)), 0.5f);
    EXPECT_FLOAT_EQ(out[1], std::sqrt(3.0f));
    Vector<std::complex<float>> z{{3, 4}, {0, -1}};
    out = abs(z);
    EXPECT_EQ(out[0], 5.0f);
    out = arg(z);
    EXPECT_FLOAT_EQ(out[1], -halfPi);
    Vector<std::complex<float>> rotated;
    rotated = expi(Vector<float>{0.0f}) * 2.0f;
    EXPECT_EQ(rotated[0], std::complex<float>(2, 0));
    Vector<int> a{7, 8}, b{0, 3};
    Vector<int> m;
    m = mod(a, b);
    EXPECT_EQ(m[0], 7);
    EXPECT_EQ(m[1], 2);
    Vector<uint8_t> f1{1, 0, 0}, f2{0, 0, 2};
    Vector<uint8_t> any;
    // The operator is bitwise, not logical: 0 | 2 stays 2 rather than becoming 1.
    any = f1 | f2;
    EXPECT_EQ(any[0], 1);
    EXPECT_EQ(any[1], 0);
    EXPECT_EQ(any[2], 2);
    Vector<float> neg;
    neg = -v;
    EXPECT_EQ(neg[2], -3.0f);
    Vector<float> t;
    t = transpose(v);
    EXPECT_TRUE(t.isColumn());
}

TEST(NorvixReduce, SumsAndMeans) {
    // Near 1e8 floats are 8 apart, so adding 1 is lost. Four interleaved partial sums confine that
    // loss to the lane of elements 0, 4 and 8, which ends at 0, while the other three lanes reach
    // 3 each: 9. The plain loop loses seven ones before -1e8 cancels the large value and keeps
    // just the last three.
    Vector<float> fixture{1e8f, 1, 1, 1, 1, 1, 1, 1, -1e8f, 1, 1, 1};
    EXPECT_EQ(sum(fixture), 9.0f);
    float plain = 0;
    for (float x : fixture) plain += x;
    EXPECT_EQ(plain, 3.0f);
    EXPECT_EQ(sum(fixture(Slice<>(0, 11, 1))), 3.0f);  // a view sums in element order

    Vector<float> empty;
    EXPECT_EQ(sum(empty), 0.0f);
    EXPECT_TRUE(std::isnan(mean(empty)));
    EXPECT_FLOAT_EQ(mean(Vector<float>{1, 2, 3, 6}), 3.0f);
    Vector<std::complex<float>> z{{3, 4}, {1, 0}};
    EXPECT_EQ(sumNorm(z), 26.0f);
    EXPECT_EQ(sum(ipow(Vector<float>{1, 2, 3}, 2)), 14.0f);
    // Both ends of the range count: 1 + 2 + 3 + 4.
    EXPECT_EQ(sum(Range<>(1, 4)), 10);
}

TEST(NorvixReduce, Extrema) {
    Vector<float> v{1, 3, 3, 2};
    // On a tie the first position wins, here 1 rather than 2.
    EXPECT_EQ(max_elem(v), 1);
    EXPECT_EQ(max_index(v), 1);
    EXPECT_EQ(max_value(v), 3.0f);
    EXPECT_EQ(min_elem(Vector<float>{2, 1, 1}), 1);
    EXPECT_EQ(min_value(Vector<float>{2, 1, 1}), 1.0f);
    // Positions count within the view. Reversed, the values are 2, 3, 3, 1, so the answer 1 refers
    // to element 2 of v.
    EXPECT_EQ(max_elem(v(Slice<>(3, 0, -1))), 1);
    Vector<int> ints{4, 9, 1};
    // The formula is 4, 1, 7 after the absolute value, so its minimum is at 1 although the
    // smallest integer is at 2.
    EXPECT_EQ(min_elem(abs(ints - 8)), 1);
    EXPECT_EQ(max(ints), 9);
    EXPECT_EQ(min(ints), 1);

    Vector<float> empty;
    const std::string vectorText = "norvix error: min/max_elem called for empty vector \n";
    const std::string exprText = "norvix error: min/max_elem called for empty expression \n";
    EXPECT_EQ(errorText([&] { max_value(empty); }), vectorText);
    EXPECT_EQ(errorText([&] { min_elem(empty); }), vectorText);
    // An empty view reports the vector text; the formulas below report the expression text.
    EXPECT_EQ(errorText([&] { max_elem(empty(Slice<>(0, -1, 1))); }), vectorText);
    EXPECT_EQ(errorText([&] { max_value(empty * 2.0f); }), exprText);
    EXPECT_EQ(errorText([&] { min_elem(abs(Vector<int>() - 3)); }), exprText);
}

}  // namespace

TEST(NorvixExpr, ConjugateConcatenation) {
    using C = std::complex<double>;
    const Vector<C> row{C(1, 2), C(3, -4)};
    Vector<C> out;
    // The conjugates are appended along the row after the original values, so two elements become
    // four.
    out = conjConcat(row);
    EXPECT_FALSE(out.isColumn());
    ASSERT_EQ(out.size(), 4);
    const C expected[] = {C(1, 2), C(3, -4), C(1, -2), C(3, 4)};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(out[k], expected[k]) << k;
    // The iterator reads the same values without storing them.
    const auto formula = conjConcat(row);
    int n = 0;
    for (auto it = begin(formula); it != end(formula); ++it, ++n) {
        // Stops the test before expected is read past its end if the iterator runs too far.
        ASSERT_LT(n, 4);
        EXPECT_EQ(*it, expected[n]) << n;
    }
    EXPECT_EQ(n, 4);
    // A single value of a column still gives a row of two.
    out = conjConcat(Vector<C>({C(0, 1)}, true));
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[1], C(0, -1));
    // A column of several values gives two columns, which a vector refuses.
    const Vector<C> column({C(1, 1), C(2, 2), C(3, 3)}, true);
    // Three values side by side with their conjugates form a 3 x 2 result, which has no single
    // orientation.
    EXPECT_EQ(errorText([&] { out = conjConcat(column); }),
              "norvix error: NorVixVector:: adjustment of orientation failed for 2d argument object "
              "Vector<>::operator=(OBJS)\n");
}

/*
 * Measures the four-lane exp, cos and logarithm kernels against the double functions of the math
 * library. sweep() feeds a kernel evenly spaced inputs in groups of four and hands each input and
 * output pair to a check, which keeps the worst error; ulps() supplies the relative measure. Where
 * a result passes through zero an absolute bound is used instead. Infinities, NaN and out-of-range
 * inputs are tested separately, and the scalar forms are held to similar bounds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "norvix/norvix_kernels.h"
#include "norvix/norvix_sse.h"

using namespace norvix;

namespace {

// Distance in float ulps between a result and the correctly rounded double value.
int64_t ulps(float got, double exact) {
    const float want = float(exact);
    int32_t a, b;
    std::memcpy(&a, &got, 4);
    std::memcpy(&b, &want, 4);
    // The bits of negative floats grow as the value falls. Subtracting from the sign bit puts them
    // on one ascending scale with the positives: -0 maps to 0, the same as +0, and the smallest
    // negative denormal maps to -1.
    if (a < 0) a = int32_t(0x80000000u) - a;
    if (b < 0) b = int32_t(0x80000000u) - b;
    // Widened before subtracting, since values of opposite sign can be further apart than int32_t
    // holds.
    return a > b ? int64_t(a) - b : int64_t(b) - a;
}

using Kernel = void (*)(const float*, float*);

// Covers lo up to just below hi. points should be a multiple of four, otherwise the last group
// runs past the range. The buffers are 16-byte aligned, as aligned SSE loads and stores require.
template <class Check>
void sweep(Kernel kernel, float lo, float hi, int points, Check check) {
    alignas(16) float in[4];
    alignas(16) float out[4];
    for (int k = 0; k < points; k += 4) {
        for (int j = 0; j < 4; ++j) in[j] = lo + (hi - lo) * float(double(k + j) / points);
        kernel(in, out);
        for (int j = 0; j < 4; ++j) check(in[j], out[j]);
    }
}

TEST(NorvixKernels, ExpWithinFourUlps) {
    int64_t worst = 0;
    // The limits keep results normal and finite: exp(-87) is about 1.6e-38, just above the
    // smallest normal float, and exp(88.7) about 3.3e38, just below the largest. The special
    // inputs 89 and -200 then lie beyond either end.
    sweep(exp4_sse, -87.0f, 88.7f, 1000000, [&](float x, float y) { worst = std::max(worst, ulps(y, std::exp(double(x)))); });
    EXPECT_LE(worst, 4);
    const float inf = std::numeric_limits<float>::infinity();
    alignas(16) float in[4] = {89.0f, 0.0f, std::nanf(""), -200.0f};
    alignas(16) float out[4];
    exp4_sse(in, out);
    EXPECT_EQ(out[0], inf);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(out[3], 0.0f);
}

TEST(NorvixKernels, CosWithinAbsoluteTolerance) {
    double worst = 0;
    // Near a zero of the cosine even a tiny absolute error is many ulps, so the bound is absolute.
    sweep(cos4f, -1000.0f, 1000.0f, 1000000, [&](float x, float y) { worst = std::max(worst, std::fabs(y - std::cos(double(x)))); });
    EXPECT_LE(worst, 4.8e-7);
    const float inf = std::numeric_limits<float>::infinity();
    alignas(16) float in[4] = {inf, -inf, std::nanf(""), 0.0f};
    alignas(16) float out[4];
    cos4f(in, out);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(out[3], 1.0f);
}

TEST(NorvixKernels, Log2OverPositiveNormalFloats) {
    int64_t worst = 0;
    double worstNearOne = 0;
    // Every exponent of the normal range, mantissas spread over [1, 2).
    alignas(16) float in[4];
    alignas(16) float out[4];
    for (int k = 0; k < 1000000; k += 4) {
        for (int j = 0; j < 4; ++j) {
            // The exponent field runs through 1 to 254, leaving out 0 (zero and denormals) and 255
            // (infinity and NaN). The product wraps modulo 2^32, and the shift by 9 leaves 23
            // bits, which fit the mantissa without touching the exponent. Index 0 gives 2^-126,
            // with logarithm -126.
            const uint32_t bits = (uint32_t(1 + (k + j) % 254) << 23) | uint32_t(((k + j) * 2654435761u) >> 9);
            std::memcpy(&in[j], &bits, 4);
        }
        fastLog2x4(in, out);
        for (int j = 0; j < 4; ++j) {
            const double exact = std::log2(double(in[j]));
            // Inputs strictly between 0.5 and 2 have logarithms close to or at zero, where ulps
            // say little; they get the absolute bound.
            if (std::fabs(exact) < 1.0) {
                worstNearOne = std::max(worstNearOne, std::fabs(out[j] - exact));
            } else {
                worst = std::max(worst, ulps(out[j], exact));
            }
        }
    }
    EXPECT_LE(worst, 4);
    EXPECT_LE(worstNearOne, 4.8e-7);

    const float inf = std::numeric_limits<float>::infinity();
    alignas(16) float special[4] = {0.0f, inf, -1.0f, std::nanf("")};
    fastLog2x4(special, out);
    EXPECT_EQ(out[0], -inf);
    EXPECT_EQ(out[1], inf);
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_TRUE(std::isnan(out[3]));

    alignas(16) float decades[4] = {1.0f, 10.0f, 100.0f, 1e-3f};
    fastLog10x4(decades, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 1.0f);
    EXPECT_FLOAT_EQ(out[2], 2.0f);
    EXPECT_FLOAT_EQ(out[3], -3.0f);
}

TEST(NorvixKernels, ScalarFormsFollowTheLanes) {
    // The fallback for machines without SSE2 runs the same arithmetic.
    alignas(16) float in[4] = {-3.7f, 0.2f, 17.5f, 61.0f};
    alignas(16) float out[4];
    exp4_sse(in, out);
    for (int j = 0; j < 4; ++j) EXPECT_LE(ulps(kernel::expScalar(in[j]), std::exp(double(in[j]))), 4);
    cos4f(in, out);
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(kernel::cosScalar(in[j]), out[j], 2e-7f);
    alignas(16) float pos[4] = {0.3f, 1.2f, 1.3f, 1e20f};
    fastLog2x4(pos, out);
    // The allowance grows with the result: 1e20 has a binary logarithm of about 66.4, so about
    // 1.3e-5 is accepted there, and 2e-7 while the result is below 1.
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(kernel::log2Scalar(pos[j]), out[j], 2e-7f * std::max(1.0f, std::fabs(out[j])));
    EXPECT_EQ(kernel::log2Scalar(0.0f), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(kernel::cosScalar(std::numeric_limits<float>::infinity())));
}

}  // namespace

/*
 * Checks a copy of float pairs in which the first value of a pair is multiplied by a scale and the
 * second is carried over unchanged. A direct loop gives the expected buffer, and three runs are
 * compared with it: the AVX2 entry point with AVX2 allowed, the same one with it disallowed, and
 * the plain form. The AVX2 permission is state outside the test, so it is switched back on after
 * the disallowed run.
 */
#include "dsp/pair_copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/cpu_features.h"

namespace {

// The wide form gives the one-pair-at-a-time bits on lengths around its blocks of sixteen (odd
// counts leave the last value alone), with NaN, infinity, -0 and denormals among the values and
// scales of 1, a fraction, 0 and -inf.
TEST(PairCopy, WideFormGivesTheScalarBits) {
    const float inf = std::numeric_limits<float>::infinity();
    for (int count : {0, 1, 2, 3, 7, 8, 15, 16, 17, 18, 31, 32, 33, 34, 1026, 1027}) {
        for (float scale : {1.0f, 0.0123f, 0.0f, -inf}) {
            SCOPED_TRACE(testing::Message() << count << " " << scale);
            // One float beyond count serves as a guard: the outputs are prefilled with 7, so a
            // write past the last whole pair changes the comparison.
            std::vector<float> src(count + 1);
            // Multiples of 5 are scaled by 1e-39, below the smallest normal float, which makes the
            // nonzero ones denormal.
            for (int k = 0; k <= count; ++k) src[k] = std::sin(0.7f * k) * (k % 5 == 0 ? 1e-39f : 3.0f);
            if (count > 5) {
                src[1] = NAN;
                src[2] = -0.0f;
                src[count - 2] = inf;
                src[count / 2] = -NAN;
            }
            std::vector<float> expected(count + 1, 7.0f), wide(count + 1, 7.0f), plain(count + 1, 7.0f);
            // An odd count is rounded down: 17 gives 16, and element 16 keeps its 7.
            const int end = count - count % 2;
            for (int k = 0; k < end; k += 2) {
                expected[k] = src[k] * scale;
                expected[k + 1] = src[k + 1];
            }
            cpu_features::testing::allowAvx2(true);
            EXPECT_EQ(end, pair_copy::copyPairsScaledAvx2(src.data(), wide.data(), count, scale));
            cpu_features::testing::allowAvx2(false);
            EXPECT_EQ(end, pair_copy::copyPairsScaledAvx2(src.data(), plain.data(), count, scale));
            cpu_features::testing::allowAvx2(true);
            // Bytes are compared because == would reject equal NaNs and accept 0 for -0.
            EXPECT_EQ(0, std::memcmp(expected.data(), wide.data(), expected.size() * sizeof(float)));
            EXPECT_EQ(0, std::memcmp(expected.data(), plain.data(), expected.size() * sizeof(float)));
            std::vector<float> scalar(count + 1, 7.0f);
            EXPECT_EQ(end, pair_copy::copyPairsScaled(src.data(), scalar.data(), count, scale));
            EXPECT_EQ(0, std::memcmp(expected.data(), scalar.data(), expected.size() * sizeof(float)));
        }
    }
}

}  // namespace

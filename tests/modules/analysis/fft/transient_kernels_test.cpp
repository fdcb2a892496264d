// The loops of the transient screening and band test: region moments of known bins, and the
// AVX2 form of the Wilson bounds giving the scalar form's bits for band counts of every kind, at
// band numbers with and without a tail of fewer than eight.
#include "modules/analysis/fft/transient_kernels.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace transient_kernels;

// Runs the loops of the transient kernels on small inputs, where the right answer is either worked
// out by hand or given by the scalar form. The region test fixes the result for normal, empty and
// quiet regions. The Wilson test feeds one set of random band counts to both forms, each writing
// to its own arrays, and compares counts, band numbers and bounds. Bounds are compared as bytes,
// so 0.0 and -0.0 count as different although == calls them equal. The weighted sum test also
// checks that the loop stops at the last band.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(TransientKernels, RegionMomentsOfKnownBins) {
    // Bins 0 .. 2: power 1, 2 and (skipped) FLT_EPSILON; first moments 1, 4; second moments 2, 8.
    const std::vector<float> power = {1.0f, 2.0f, FLT_EPSILON, 4.0f}, moment1 = {1.0f, 4.0f, 9.0f, 8.0f},
                             moment2 = {2.0f, 8.0f, 1.0f, 64.0f};
    // Ends are exclusive: the regions are bins 0 to 2, nothing (3 to 3), and bin 2 alone. Bin 3
    // lies outside all of them, so its large values would show up if an end were read as
    // inclusive.
    const std::vector<int32_t> first = {0, 3, 2}, end = {3, 3, 3};
    float mean[3], spread[3];
    regionMeanSpread(power.data(), moment1.data(), moment2.data(), first.data(), end.data(), 3, mean, spread);
    EXPECT_FLOAT_EQ(mean[0], 5.0f / 3.0f);
    // The expected value is 2 - 25/9, about -0.78: a negative spread is returned as it is, not
    // clamped to zero.
    EXPECT_FLOAT_EQ(spread[0], 2.0f - 25.0f / 9.0f);  // (2/1 + 8/2) / 3 less the squared mean
    EXPECT_EQ(mean[1], 0.0f);  // empty
    EXPECT_EQ(spread[1], 0.0f);
    EXPECT_EQ(mean[2], 0.0f);  // only a quiet bin
    EXPECT_EQ(spread[2], 0.0f);
}

TEST(TransientKernels, WilsonBoundsAreTheScalarOnes) {
    if (!wideFormsAvailable()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    int significant = 0, bands = 0;
    // With eight floats to a vector, 1 and 7 are tail only, 8 and 176 (22 * 8) have no tail, 9
    // leaves one band over and 181 leaves five.
    for (int n : {0, 1, 7, 8, 9, 176, 181}) {
        for (int variant = 0; variant < 4; ++variant) {
            std::vector<float> capacity(n), fut(n), past(n);
            for (int b = 0; b < n; ++b) {
                // Whole-number counts: capacity starts at 1, fut reaches up to about three times
                // it and past up to about twice, so bands fall on both sides of the test.
                capacity[b] = 1.0f + std::floor(unit(rng) * 40.0f);
                fut[b] = std::floor(unit(rng) * capacity[b] * 3.0f);
                past[b] = std::floor(unit(rng) * capacity[b] * 2.0f);
                if (variant == 1 && b % 5 == 0) fut[b] = past[b] = 0.0f;
                if (variant == 2 && b % 9 == 0) capacity[b] = 0.0f;  // 0 / 0
                if (variant == 3 && b % 13 == 0) fut[b] = nan;
            }
            const float futWeight = 1.0f + unit(rng) * 3.0f, pastWeight = 2.0f + unit(rng) * 8.0f;
            for (float q : {0.0f, 6.25f, 2.5f}) {
                std::vector<float> a[4], w[4];
                // The filler -7 exposes an element that one form writes and the other leaves
                // alone.
                for (auto* set : {a, w})
                    for (int k = 0; k < 4; ++k) set[k].assign(n, -7.0f);
                // The extra element keeps data() pointing at real storage when n is 0.
                std::vector<int> sigA(n + 1, -1), sigW(n + 1, -1);
                const BandBounds sa{capacity.data(), fut.data(), past.data(), futWeight, pastWeight, q,
                                    a[0].data(),     a[1].data(), a[2].data(), a[3].data()};
                const BandBounds sw{capacity.data(), fut.data(), past.data(), futWeight, pastWeight, q,
                                    w[0].data(),     w[1].data(), w[2].data(), w[3].data()};
                const int countA = significantBandsScalar(sa, n, sigA.data());
                const int countW = significantBandsAvx2(sw, n, sigW.data());
                // This has to stop the test on a mismatch, because countA bounds the loop over
                // both lists below.
                ASSERT_EQ(countA, countW) << "n " << n << " variant " << variant << " q " << q;
                for (int k = 0; k < countA; ++k) EXPECT_EQ(sigA[k], sigW[k]);
                for (int k = 0; k < 4; ++k)
                    for (int b = 0; b < n; ++b) {
                        // NaNs may differ in their payload; everything else bit for bit.
                        if (a[k][b] != a[k][b] && w[k][b] != w[k][b]) continue;
                        EXPECT_TRUE(sameBits(a[k][b], w[k][b]))
                            << "n " << n << " variant " << variant << " array " << k << " band " << b;
                    }
                significant += countA;
                bands += n;
            }
        }
    }
    // Both outcomes occur.
    EXPECT_GT(significant, 0);
    // bands ends at 4584: the band numbers add up to 382, times 4 variants, times 3 values of q.
    EXPECT_LT(significant, bands);
}

TEST(TransientKernels, WeightedSumsAddEveryBand) {
    for (int n : {0, 3, 8, 13, 176}) {
        // The element past the n bands is a guard: its column value is not zero for n > 0, so
        // adding it would change the 0.5 checked at the end.
        std::vector<float> sum(n + 1, 0.5f), column(n + 1);
        for (int b = 0; b <= n; ++b) column[b] = 0.25f * b;
        addWeighted(sum.data(), column.data(), 2.0f, n);
        // Exact comparison works because multiples of 0.25 and 0.5 this small are exact in float,
        // whether or not the multiply and add are fused.
        for (int b = 0; b < n; ++b) EXPECT_EQ(sum[b], 0.5f + 0.5f * b) << b;
        EXPECT_EQ(sum[n], 0.5f) << "wrote past the bands";
    }
}

}  // namespace

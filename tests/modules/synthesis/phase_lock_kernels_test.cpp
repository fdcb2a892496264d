// Locked phases: the scalar rule on a small hand-made case, and the eight-bin form giving the
// scalar bits over a table of lengths, ranges and offset patterns (neighbours, far centres, centres
// outside the spectrum, chains of attached bins inside and across blocks, phases needing the slow
// wrap, NaN).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "modules/synthesis/phase_lock_kernels.h"
#include "platform/cpu_features.h"

namespace {

constexpr float kTwoPi = 6.2831855f;

TEST(PhaseLockKernels, AttachedBinsFollowTheirCentre) {
    // Bins 0 .. 4: bin 1 attached to 2, bin 3 to 2, bin 4 to 3 (a chain), bin 0 to -1 (outside).
    std::vector<float> P = {0.1f, 0.2f, 3.0f, 0.4f, 0.5f};
    std::vector<float> pairs(10, 1.0f);
    const float analysed[5] = {0.0f, 0.25f, 1.0f, 2.5f, -1.0f};
    for (int k = 0; k < 5; ++k) pairs[2 * k + 1] = analysed[k];
    const std::vector<int8_t> o = {-1, 1, 0, -1, -1};
    lockPhases(P.data(), 5, o.data(), 0, 5, pairs.data(), 1.0f);
    EXPECT_FLOAT_EQ(P[0], 0.1f);
    EXPECT_FLOAT_EQ(P[1], 3.0f + 0.25f - 1.0f);
    EXPECT_FLOAT_EQ(P[2], 3.0f);
    EXPECT_NEAR(P[3], 3.0f + 2.5f - 1.0f - kTwoPi, 1e-6);
    EXPECT_NEAR(P[4], P[3] + (-1.0f - 2.5f) + kTwoPi, 1e-6);

    // A reversed phase turns the analysed difference round; a range that starts later leaves the
    // bins below alone.
    std::vector<float> Q = {0.1f, 0.2f, 3.0f, 0.4f, 0.5f};
    lockPhases(Q.data(), 5, o.data(), 2, 5, pairs.data(), -1.0f);
    EXPECT_FLOAT_EQ(Q[1], 0.2f);
    EXPECT_NEAR(Q[3], 3.0f - (2.5f - 1.0f), 1e-6);
}

enum class Pattern { Neighbours, Mixed, Chains, Edges, Dense };

struct Case {
    int bins;
    int first;
    int end;  // -1: all bins
    Pattern pattern;
    float sign;
};

std::vector<int8_t> offsets(const Case& c, std::mt19937& random) {
    std::vector<int8_t> o(c.bins, 0);
    std::uniform_int_distribution<int> pick(0, 99);
    for (int i = 0; i < c.bins; ++i) {
        const int r = pick(random);
        switch (c.pattern) {
            case Pattern::Neighbours:
                o[i] = r < 15 ? -1 : r < 30 ? 1 : 0;
                break;
            case Pattern::Mixed:
                o[i] = r < 12 ? -1 : r < 24 ? 1 : r < 30 ? static_cast<int8_t>(2 + r % 5) : r < 36 ? static_cast<int8_t>(-2 - r % 5) : 0;
                break;
            case Pattern::Chains:
                // Runs that point down at attached bins, some across a block boundary.
                o[i] = r < 40 ? -1 : r < 50 ? -2 : r < 60 ? 3 : 0;
                break;
            case Pattern::Edges:
                o[i] = r < 30 ? static_cast<int8_t>(r % 2 ? 127 : -128) : r < 50 ? static_cast<int8_t>(-i - 1 + r % 3) : r < 70 ? static_cast<int8_t>(std::min(c.bins - i + r % 3, 127)) : 0;
                break;
            case Pattern::Dense:
                o[i] = static_cast<int8_t>(r % 7 - 3);
                break;
        }
    }
    return o;
}

TEST(PhaseLockKernels, EightBinFormGivesTheScalarBits) {
    const Case cases[] = {
        {1, 0, -1, Pattern::Neighbours, 1.0f},  {8, 0, -1, Pattern::Mixed, 1.0f},
        {9, 0, -1, Pattern::Neighbours, 1.0f},  {9, 1, -1, Pattern::Chains, 1.0f},
        {16, 0, -1, Pattern::Dense, 1.0f},      {17, 0, -1, Pattern::Edges, -1.0f},
        {23, 5, -1, Pattern::Mixed, 1.0f},      {33, 0, 30, Pattern::Chains, 1.0f},
        {129, 0, -1, Pattern::Edges, 1.0f},     {513, 0, -1, Pattern::Neighbours, 1.0f},
        {513, 0, -1, Pattern::Mixed, -1.0f},    {513, 7, 500, Pattern::Chains, 1.0f},
        {513, 0, -1, Pattern::Dense, 1.0f},     {1025, 3, -1, Pattern::Edges, 1.0f},
        {2049, 0, -1, Pattern::Mixed, 1.0f},
    };
    std::mt19937 random(29);
    std::uniform_real_distribution<float> phase(-3.2f, 3.2f);
    std::uniform_real_distribution<float> wide(-4000.0f, 4000.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bins << " bins from " << c.first << " to " << c.end << ", pattern "
                                        << static_cast<int>(c.pattern));
        const int end = c.end < 0 ? c.bins : c.end;
        const std::vector<int8_t> o = offsets(c, random);
        std::vector<float> pairs(2 * c.bins), P(c.bins);
        for (int k = 0; k < c.bins; ++k) {
            pairs[2 * k] = 1.0f;
            pairs[2 * k + 1] = k % 37 == 5 ? wide(random) : phase(random);  // some sums far out
            P[k] = phase(random);
        }
        // Sums on a half-turn boundary take the slow wrap; NaN and infinity pass through it.
        if (c.bins > 12) {
            P[10] = 3.1415927f;
            pairs[21] = 0.0f;
            pairs[2 * 9 + 1] = pairs[2 * 11 + 1] = 0.0f;
            P[9] = P[11] = 3.1415927f;
            pairs[2 * (c.bins - 2) + 1] = NAN;
            P[c.bins - 3] = INFINITY;
        }
        std::vector<float> scalar = P, eight = P, narrow = P;
        lockPhases(scalar.data(), c.bins, o.data(), c.first, end, pairs.data(), c.sign);
        lockPhasesWide(eight.data(), c.bins, o.data(), c.first, end, pairs.data(), c.sign);
        cpu_features::testing::allowAvx2(false);
        lockPhasesWide(narrow.data(), c.bins, o.data(), c.first, end, pairs.data(), c.sign);
        cpu_features::testing::allowAvx2(true);
        for (int k = 0; k < c.bins; ++k) {
            if (std::isnan(scalar[k])) {
                ASSERT_TRUE(std::isnan(eight[k]) && std::isnan(narrow[k])) << k;
                continue;
            }
            ASSERT_EQ(std::bit_cast<uint32_t>(eight[k]), std::bit_cast<uint32_t>(scalar[k])) << k;
            ASSERT_EQ(std::bit_cast<uint32_t>(narrow[k]), std::bit_cast<uint32_t>(scalar[k])) << k;
        }
    }
}

// Free bins of a frame past the input's end: each takes the centre with the largest amplitude /
// (1 + distance), checked against a plain search over random spectra; attached bins and centres
// keep their phases.
TEST(PhaseLockKernels, FreeBinsFollowTheLikeliestPeak) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int trial = 0; trial < 200; ++trial) {
        const int bins = 3 + static_cast<int>(random() % 200);
        std::vector<float> pairs(2 * bins);
        for (int k = 0; k < bins; ++k) {
            const float a = unit(random);
            pairs[2 * k] = a < 0.2f ? 0.0f : a * a * a * 100.0f;
            pairs[2 * k + 1] = (unit(random) - 0.5f) * kTwoPi;
        }
        std::vector<int8_t> o(bins, 0);
        for (int k = 0; k < bins; ++k) {
            if (unit(random) < 0.7f) continue;
            const int j = std::clamp(k + static_cast<int>(random() % 9) - 4, 0, bins - 1);
            if (o[j] == 0) o[k] = static_cast<int8_t>(j - k);
        }
        std::vector<float> before(bins);
        for (float& p : before) p = (unit(random) - 0.5f) * kTwoPi;
        std::vector<float> P = before;
        lockFreeBinsToPeaks(P.data(), bins, o.data(), bins, pairs.data(), 1.0f);

        std::vector<char> centre(bins, 0), attached(bins, 0);
        for (int k = 0; k < bins; ++k)
            if (o[k] != 0) attached[k] = centre[k + o[k]] = 1;
        int strongest = 1;
        for (int k = 2; k < bins - 1; ++k)
            if (pairs[2 * k] > pairs[2 * strongest]) strongest = k;
        if (pairs[2 * strongest] > 0.0f) centre[strongest] = 1;
        for (int i = 0; i < bins; ++i) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " bin " << i);
            if (attached[i] || centre[i] || !(pairs[2 * strongest] > 0.0f)) {
                EXPECT_EQ(P[i], before[i]);
                continue;
            }
            int best = -1;
            double score = 0.0;
            for (int c = 0; c < bins; ++c) {
                if (!centre[c] || !(pairs[2 * c] > 0.0f)) continue;
                const double s = pairs[2 * c] / (1.0 + std::abs(i - c));
                if (best < 0 || s > score * (1 + 1e-12)) {
                    best = c;
                    score = s;
                }
            }
            const float expected = before[best] + (pairs[2 * i + 1] - pairs[2 * best + 1]);
            EXPECT_NEAR(std::remainder(P[i] - expected, kTwoPi), 0.0, 1e-5);
        }
    }
}

}  // namespace

/*
 * Checks findSpectralExtrema, which fills a list of minima and a list of maxima from a row of
 * values. The table, invariant and agreement tests go through findBoth, which runs the search on a
 * dense vector and on a step-2 view and requires equal answers. Expected lists come from a table
 * of small cases, from the rule that each maximum lies between two limits, or from the scalar run
 * that the AVX2 run must match. The last test calls the count check on its own and compares the
 * text of its fatal error.
 */
#include "dsp/spectral_extrema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/cpu_features.h"

#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "test_support.h"

namespace {

using Ints = std::vector<int>;

Ints toInts(const norvix::Vector<int32_t>& v) { return Ints(v.begin(), v.end()); }

struct Found {
    Ints maxima, minima;
    int result;
};

// Both forms: the dense vector and a step-2 view over interleaved values.
Found findBoth(const std::vector<float>& values) {
    norvix::Vector<float> dense(static_cast<int>(values.size()));
    // The gaps hold -99, below the non-NaN values used here, so a search that ignored the step of
    // the view would meet false valleys and fail the comparisons.
    norvix::Vector<float> interleaved(static_cast<int>(2 * values.size()), -99.0f);
    for (size_t k = 0; k < values.size(); ++k) {
        dense[int(k)] = values[k];
        interleaved[int(2 * k)] = values[k];
    }
    norvix::Vector<int32_t> mn, mx, mn2, mx2;
    // The search takes the minima list before the maxima list, while Found holds the maxima first.
    Found dense_found{{}, {}, findSpectralExtrema(dense, mn, mx)};
    dense_found.maxima = toInts(mx);
    dense_found.minima = toInts(mn);
    const norvix::VectorSlice<float> view(interleaved.data(), interleaved.size(), 2);
    const int viewResult = findSpectralExtrema(view, mn2, mx2);
    EXPECT_EQ(toInts(mx2), dense_found.maxima);
    EXPECT_EQ(toInts(mn2), dense_found.minima);
    EXPECT_EQ(viewResult, dense_found.result);
    return dense_found;
}

// Minima include the two outer limits, so there is one more minimum than maxima. From three values
// on, the limits are normally 1 and n - 2: seven decreasing values give 1 and 5. The fallback rows
// end at n - 1 instead: {5, 4, 5} gives 1 and 2.
TEST(SpectralExtrema, Cases) {
    const struct {
        const char* name;
        std::vector<float> values;
        Ints maxima, minima;
    } cases[] = {
        {"decreasing", {9, 8, 7, 6, 5, 4, 3}, {1}, {1, 5}},
        {"increasing", {1, 2, 3, 4, 5, 6, 7}, {5}, {1, 5}},
        {"flat start", {0, 5, 5, 5, 1, 0, 0}, {2}, {1, 5}},
        {"flat top of three", {0, 1, 4, 4, 4, 1, 0, 0}, {3}, {1, 6}},
        {"two peaks and a valley", {0, 1, 5, 2, 1, 3, 7, 3, 1, 0}, {2, 6}, {1, 4, 8}},
        {"three peaks", {0, 5, 2, 3, 1, 6, 0, 0}, {1, 3, 5}, {1, 2, 4, 6}},
        {"a flat step on the way down is no minimum", {0, 5, 3, 3, 1, 6, 0, 0}, {1, 5}, {1, 4, 6}},
        {"flat bottom gives its middle", {0, 6, 1, 1, 1, 5, 0, 0}, {1, 5}, {1, 3, 6}},
        {"constant: the middle of the flat start", {2, 2, 2, 2, 2, 2}, {2}, {1, 4}},
        {"rise into a flat end: fallback", {9, 1, 2, 2, 9}, {2}, {1, 4}},
        {"valley of three: fallback", {5, 4, 5}, {1}, {1, 2}},
        {"two values, larger second", {1, 3}, {1}, {0, 1}},
        {"two values, a tie takes the first", {3, 3}, {0}, {0, 1}},
        {"one value", {4}, {0}, {0, 0}},
        {"three values, flat end", {0, 5, 5}, {1}, {1, 1}},
        {"three values, a peak", {0, 5, 1}, {1}, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Found f = findBoth(c.values);
        EXPECT_EQ(f.maxima, c.maxima);
        EXPECT_EQ(f.minima, c.minima);
        EXPECT_EQ(f.result, static_cast<int>(c.minima.size()));
    }
}

TEST(SpectralExtrema, EveryMaximumLiesBetweenItsTwoLimits) {
    std::vector<float> values(513);
    // 7919 leaves 41 modulo 101, so neighbours differ by 41 or -60 before the bumps of 50, and no
    // two of them are equal.
    for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>((k * 7919) % 101) + (k % 13 == 0 ? 50 : 0);
    const Found f = findBoth(values);
    ASSERT_EQ(f.minima.size(), f.maxima.size() + 1);
    for (size_t j = 0; j < f.maxima.size(); ++j) {
        // Equality is allowed because a maximum may sit on its limit, as in the decreasing case,
        // where both are 1.
        EXPECT_LE(f.minima[j], f.maxima[j]);
        EXPECT_GE(f.minima[j + 1], f.maxima[j]);
        EXPECT_GE(f.maxima[j], 1);
        EXPECT_LE(f.maxima[j], 511);
    }
}

// The eight-lane form of the plateau-free stretches gives the scalar scan's extrema, on spectra
// with plateaus, ties, zeros and NaNs in every position relative to the blocks.
TEST(SpectralExtrema, WideAndScalarFormsAgree) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // The lambda captures the slope by reference, so it carries on from one spectrum to the next.
    float slope = 0.1f;
    auto spectrum = [&](int kind, int n) {
        std::vector<float> v(n);
        for (int k = 0; k < n; ++k) {
            switch (kind) {
                case 0: v[k] = unit(rng); break;                                       // random
                case 1: v[k] = std::floor(unit(rng) * 3.0f); break;                    // many plateaus
                case 2: v[k] = 0.0f; break;                                            // zeros
                case 3: v[k] = 1.0f / (1.0f + std::abs(k - n / 2)); break;             // single peak
                case 4: v[k] = unit(rng) < 0.1f ? 0.5f : unit(rng); break;             // scattered ties
                // A period of nine against blocks of eight moves the NaN by one lane from block to
                // block.
                case 5: v[k] = k % 9 == 4 ? std::numeric_limits<float>::quiet_NaN() : unit(rng); break;
                case 6: v[k] = float(k % 3 == 0 ? 0.0f : -0.0f) + (k % 5 == 0 ? 1.0f : 0.0f); break;
                case 7: v[k] = float(k % 4) * (k % 2 ? 1.0f : -1.0f); break;           // regular
                case 8: v[k] = rng() % 30 == 0 ? std::numeric_limits<float>::quiet_NaN() : unit(rng); break;
                default: v[k] = k == 0 ? unit(rng) : v[k - 1] + slope; break;          // long slopes
            }
            // Slopes of twelve steps on average, up or down: blocks of eight without an extremum.
            if (rng() % 12 == 0) slope = (unit(rng) - 0.5f) * (1.0f + float(k % 5));
        }
        return v;
    };
    for (int kind = 0; kind < 10; ++kind)
        for (int n : {3, 8, 9, 10, 11, 17, 18, 25, 64, 100, 513}) {
            // Of the sizes above, 10 and 18 have 8 and 16 interior values, whole blocks of eight,
            // and their neighbours leave a remainder.
            for (int trial = 0; trial < 12; ++trial) {
                const std::vector<float> values = spectrum(kind, n);
                cpu_features::testing::allowAvx2(false);
                const Found scalar = findBoth(values);
                cpu_features::testing::allowAvx2(true);
                const Found wide = findBoth(values);
                ASSERT_EQ(wide.maxima, scalar.maxima) << "kind " << kind << " n " << n;
                ASSERT_EQ(wide.minima, scalar.minima) << "kind " << kind << " n " << n;
                ASSERT_EQ(wide.result, scalar.result);
            }
        }
}

TEST(SpectralExtrema, CountsThatDoNotDifferByOneAreFatal) {
    krvtest::load_built_catalogue();
    EXPECT_NO_THROW(checkSpectralExtremaCounts(3, 4));
    // The expected text is formatted from the loaded catalogue, so loading comes first. For the
    // call (3, 3) the message takes 4, one more than the first count, and then the second count,
    // 3.
    char expected[512];
    std::snprintf(expected, sizeof expected, lang_getmessage("analyse-fft:updateMinMax"), 4, 3);
    try {
        checkSpectralExtremaCounts(3, 3);
        FAIL() << "no fatal error";
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        EXPECT_STREQ(e.what(), expected);
    }
}

}  // namespace

/*
 * Checks how makeCriticalBands splits n bins, each w Hz wide, into bin ranges with inclusive ends.
 * bandsOf turns the ranges into int pairs, so the tests compare plain first and last bins.
 */
#include "dsp/critical_bands.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using norvix::INDEX;
using norvix::Range;
using norvix::Vector;

namespace {

std::vector<std::pair<int, int>> bandsOf(int n, double w, Vector<Range<INDEX>> bands = {}) {
    makeCriticalBands(bands, n, w);
    std::vector<std::pair<int, int>> out;
    for (int k = 0; k < bands.size(); ++k) out.emplace_back(bands[k].first, bands[k].last);
    return out;
}

TEST(CriticalBands, TenHertzBins) {
    const auto bands = bandsOf(1025, 10.0);
    ASSERT_EQ(bands.size(), 21u);
    const std::vector<std::pair<int, int>> head = {{0, 9}, {10, 19}, {20, 29}, {30, 39}, {40, 50}, {51, 62}, {63, 76}};
    for (std::size_t k = 0; k < head.size(); ++k) EXPECT_EQ(bands[k], head[k]) << k;
    EXPECT_EQ(bands[19], std::make_pair(530, 639));
    EXPECT_EQ(bands[20], std::make_pair(640, 769));  // bins 770..1024 are in no band
}

TEST(CriticalBands, WideBinsRoundTiesToEvenAndKeepEmptyBands) {
    const auto bands = bandsOf(100, 200.0);
    ASSERT_GE(bands.size(), 4u);
    // The edges at 0, 100, 200, 300 and 400 Hz fall on bins 0, 0.5, 1, 1.5 and 2, rounded to 0, 0,
    // 1, 2 and 2. A band ends one bin before the next edge, so equal edges give last = first - 1.
    EXPECT_EQ(bands[0], std::make_pair(0, -1));
    EXPECT_EQ(bands[1], std::make_pair(0, 0));
    EXPECT_EQ(bands[2], std::make_pair(1, 1));
    EXPECT_EQ(bands[3], std::make_pair(2, 1));
}

TEST(CriticalBands, SmallSpectrumAndAppending) {
    // The band isn't clipped to the spectrum: 5 bins still give 0..9.
    EXPECT_EQ(bandsOf(5, 10.0), (std::vector<std::pair<int, int>>{{0, 9}}));
    Vector<Range<INDEX>> existing;
    existing.push_back(Range<INDEX>(7, 8));
    const auto bands = bandsOf(5, 10.0, existing);
    EXPECT_EQ(bands, (std::vector<std::pair<int, int>>{{7, 8}, {0, 9}}));
}

}  // namespace

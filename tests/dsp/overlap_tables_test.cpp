/*
 * Checks the two 24-entry tables derived from an analysis window: one holds its own positions, the
 * other a factor for each overlap k. Three tests build into local vectors with
 * build_overlap_tables. The last goes through ensure_overlap_tables, which keeps the pair in a
 * Globals object that four threads and a later call share.
 */
#include "dsp/overlap_tables.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dsp/krv_window.h"
#include "runtime/settings/globals.h"

namespace {

norvix::Vector<float> rectangle(int size) { return norvix::Vector<float>(size, 1.0f); }

TEST(OverlapTables, RectangularWindowOf24) {
    norvix::Vector<float> index, factor;
    build_overlap_tables(rectangle(24), index, factor);
    ASSERT_EQ(index.size(), 24);
    ASSERT_EQ(factor.size(), 24);
    for (int k = 0; k < 24; ++k) EXPECT_EQ(index[k], float(k));
    // The values fit (2S + 1) / (S + 1), where S sums the squared window at the other frame
    // centres, relative to its peak. Here k = 4 puts a centre every 6 samples, S = 3, giving 7 / 4
    // = 1.75; k = 23 steps by 1, S = 23, giving 47 / 24.
    const double expected[] = {1.0, 1.0, 1.5, 5.0 / 3.0, 1.75};
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(factor[k], expected[k], 1e-6) << k;
    EXPECT_NEAR(factor[23], 47.0 / 24.0, 1e-6);
}

// A window shorter than the overlap has no other frame centre inside it.
TEST(OverlapTables, ShortWindowCompletes) {
    norvix::Vector<float> index, factor;
    build_overlap_tables(rectangle(16), index, factor);
    ASSERT_EQ(factor.size(), 24);
    // From k = 17 on, the whole-number step 16 / k is 0, so S is 0 and the factor stays 1.
    for (int k = 17; k < 24; ++k) EXPECT_EQ(factor[k], 1.0f) << k;
    EXPECT_NEAR(factor[16], 31.0 / 16.0, 1e-6);
    build_overlap_tables(rectangle(1), index, factor);
    for (int k = 2; k < 24; ++k) EXPECT_EQ(factor[k], 1.0f) << k;
}

TEST(OverlapTables, PeakOfTheWindowIsTheReference) {
    norvix::Vector<float> w(1025);
    // An odd length puts the peak of 1 exactly on sample 512.
    generateWindow(kWindowHanning, 1025, w.data(), 0.0f, nullptr, nullptr, nullptr, nullptr);
    norvix::Vector<float> index, factor;
    build_overlap_tables(w, index, factor);
    // k = 2: one centre at 512 + 512, where the window is 0.
    EXPECT_NEAR(factor[2], 1.0, 1e-6);
    // k = 4: centres 256 and 512 samples after the peak: 0.5^2 + 0 of a peak of 1.
    EXPECT_NEAR(factor[4], (2 * 0.25 + 1) / (0.25 + 1), 1e-5);
}

TEST(OverlapTables, SharedTablesAreBuiltOnce) {
    Globals g;
    g.mWindows[0].push_back(g.mWindowBuilder("rectangular", 16));
    // The size 16 window alone would give 1.0 at k = 23, so the value checked below tells which
    // window was used.
    g.mWindows[0].push_back(g.mWindowBuilder("rectangular", 24));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&g] { ensure_overlap_tables(g, 0); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(g.mTransientComp[0].size(), 24);
    ASSERT_EQ(g.mTransientComp[1].size(), 24);
    EXPECT_NEAR(g.mTransientComp[1][23], 47.0 / 24.0, 1e-6);  // from the largest window
    const float* built = g.mTransientComp[1].data();
    // With no window left a rebuild could not give the same values; the unchanged pointer and
    // value show that the stored tables are kept.
    g.mWindows[0].clear();
    ensure_overlap_tables(g, 0);
    EXPECT_EQ(g.mTransientComp[1].data(), built);
    EXPECT_NEAR(g.mTransientComp[1][23], 47.0 / 24.0, 1e-6);
}

}  // namespace

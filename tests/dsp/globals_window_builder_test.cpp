/*
 * Runs Globals::initWindows with the window builder left as it is, so real SWindow objects fill
 * the tables. One test reads the finished windows back, the other checks that an unrecognised
 * window type ends in KernelExit with no table marked as built.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dsp/krv_window.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

namespace {

TEST(WindowTablesBuilder, TablesHoldRealWindowsOfTheInputsType) {
    Globals g;
    g.mBPF.slots[BPT_WINSIZE_IN1].clear();
    g.mBPF.slots[BPT_WINSIZE_IN1].push_back(BPFPoint{0, 1.0});
    g.mBPF.slots[BPT_WINSIZE_IN1].push_back(BPFPoint{1, 4.0});
    g.mWinn = 2;
    g.mAnalysis[0].mWindowType = "blackman";
    // At rate 100 the lengths of 1 and 4 seconds become 100 and 400 samples, and two geometric
    // steps give the sizes 100, 200 and 400.
    g.initWindows(0, 100.0);
    ASSERT_EQ(g.mWindows[0].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const SWindow& w = *g.mWindows[0][i];
        EXPECT_EQ(w.size(), g.mWindowSizes[0][i]);
        EXPECT_EQ(w.type(), 6);
        EXPECT_STREQ(w.name(), "blackman");
        EXPECT_NEAR(w.window()[w.size() / 2], 1.0f, 1e-3);  // even sizes peak just below 1
        EXPECT_GT(w.normfact(), 0.0f);
    }
}

TEST(WindowTablesBuilder, AnUnknownTypeIsFatalAndBuildsNothing) {
    Globals g;
    g.mBPF.slots[BPT_WINSIZE_IN1].clear();
    g.mBPF.slots[BPT_WINSIZE_IN1].push_back(BPFPoint{0, 0.02});
    g.mAnalysis[0].mWindowType = "Hanning";
    try {
        g.initWindows(0, 44100.0);
        FAIL() << "no error";
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
    }
    EXPECT_FALSE(g.mWindowsBuilt[0].load());
    EXPECT_TRUE(g.mWindows[0].empty());
}

}  // namespace

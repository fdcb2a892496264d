// The compensation tables of the phase randomisation, built through a synthesis module.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "modules/synthesis/vufshape.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "synth_fixture.h"
#include "test_support.h"

namespace {

using namespace synth_test;

VufShape& tables(Synth& s) { return vufShapeOf(s.g); }

// Runs f, which must end in a KernelExit of exit value -42, and returns the text of that exception
// for the caller to search.
std::string fatal_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        return e.what();
    }
    // FAIL() would expand to a return without a value, which a function returning a string cannot
    // hold; this form records the failure and goes on.
    ADD_FAILURE() << "no fatal error";
    return "";
}

TEST(VufCompensation, ListsFollowTheFftSize) {
    struct Case {
        int N;
        // One entry for each power of two from 2 up to N: 16 gives 2, 4, 8 and 16, hence 4; 4096
        // is 2 to the 12th; 1 gives none.
        int entries;
    } cases[] = {{1, 0}, {16, 4}, {4096, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.N);
        Synth s;
        Module_Synthese& m = s.make();
        m.initVUFCompensation("hanning", c.N);
        const VufShape& t = tables(s);
        EXPECT_EQ(t.vufCompTable.rows(), 101);
        EXPECT_EQ(t.vufCompTable.cols(), 5);
        ASSERT_EQ(t.vufCompOverlaps.size(), c.entries);
        ASSERT_EQ(t.vufCompRatios.size(), c.entries);
        for (int j = 0; j < c.entries; ++j) EXPECT_EQ(t.vufCompOverlaps[j], float(2 << j));
        // The table has five columns whatever N is. With N = 16 the list stops at M = 16 in column
        // 3, so column 4, for M = 32, stays zero.
        if (c.N == 16) {
            for (int k = 0; k <= 100; ++k) ASSERT_EQ(t.vufCompTable(k, 4), 0.0f) << k;
        }
    }
}

TEST(VufCompensation, FullRandomisationRatiosOfKnownWindows) {
    Synth s;
    Module_Synthese& m = s.make();
    m.initVUFCompensation("rectangle", 4096);
    const VufShape& rect = tables(s);
    // For M equal weights the ratio M / sqrt(M) is sqrt(M): 1.4142 for M = 2 and 64 for M = 4096.
    EXPECT_FLOAT_EQ(rect.vufCompRatios[0], 1.4142135f);
    EXPECT_NEAR(rect.vufCompRatios[11], 64.0f, 1e-3);
    m.initVUFCompensation("hanning", 4096);
    // M = 4 has the weights 0.3455, 0.9045, 0.9045, 0.3455: their squares sum to 1.875, their
    // fourth powers to 1.3672, and 1.875 / sqrt(1.3672) = 1.6036.
    EXPECT_NEAR(tables(s).vufCompRatios[1], 1.6036f, 1e-4);
    EXPECT_NEAR(tables(s).vufCompRatios[11], 45.902f, 2e-3);
}

TEST(VufCompensation, EveryModelStartsAtOneAndEndsAtItsRatio) {
    for (const char* window : {"rectangle", "triangle", "hanning", "hamming", "blackman", "exactblackman"}) {
        SCOPED_TRACE(window);
        ASSERT_GE(SWindow::nameToType(window), 0);
        Synth s;
        Module_Synthese& m = s.make();
        // N = 32 lists exactly five overlaps, 2 to 32, so each table column has a ratio to be
        // compared with.
        m.initVUFCompensation(window, 32);
        const VufShape& t = tables(s);
        for (int j = 0; j < 5; ++j) {
            EXPECT_NEAR(t.vufCompTable(0, j), 1.0f, 0.003f) << j;
            EXPECT_NEAR(t.vufCompTable(100, j), t.vufCompRatios[j], 0.001f) << j;
        }
    }
}

TEST(VufCompensation, WindowWithoutModelsOrFittingAskedForIsFatal) {
    krvtest::load_built_catalogue();
    const std::string text = "Module_Synthese::initVUFCompensationNum unavailabe in distributed targets.\n";
    {
        Synth s;
        Module_Synthese& m = s.make();
        const std::string fatal = fatal_text([&] { m.initVUFCompensation("kaiser", 1024); });
        EXPECT_NE(fatal.find(text), std::string::npos);
        EXPECT_EQ(tables(s).vufCompOverlaps.size(), 1);  // M = 2 was listed first
        EXPECT_FALSE(tables(s).mBuilt.load());
        m.initVUFCompensation("kaiser", 1);  // nothing to evaluate: no error
    }
    {
        Synth s;
        // Asking for the fit is fatal even for hanning, which has models.
        s.g.mProc.mRndCalcPoly = true;
        Module_Synthese& m = s.make();
        EXPECT_NE(fatal_text([&] { m.initVUFCompensation("hanning", 1024); }).find(text), std::string::npos);
    }
}

TEST(VufCompensation, FirstBlockBuildsTheTablesOnceAndAgainAlike) {
    Synth s;
    Module_Synthese& m = s.make();
    std::vector<float> out;
    auto runOnce = [&] {
        for (int k = 0; k < 6; ++k) {
            s.describe(k, 256);
            s.polarFrame([](int64_t i) { return std::sin(0.05 * i); }, int64_t(k) * 256 - 511);
            s.input.mHeader.mExt.mVUFreq = 3000.0;
            s.step(true, out);
        }
    };
    runOnce();
    VufShape& t = tables(s);
    ASSERT_TRUE(t.mBuilt.load());
    ASSERT_EQ(t.vufCompOverlaps.size(), 10);
    const float corner = t.vufCompTable(100, 4);
    m.reset();
    runOnce();
    // Still 10 entries, 2 to 1024: the second first block has not appended to the lists.
    EXPECT_EQ(t.vufCompOverlaps.size(), 10);
    EXPECT_EQ(t.vufCompRatios.size(), 10);
    EXPECT_EQ(t.vufCompTable(100, 4), corner);
}

}  // namespace

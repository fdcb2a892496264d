/*
 * Checks erfinv and erfFloat against known values and std::erf, and round_to_int on ties. Fine
 * sweeps bound the error over a range, while neighbouring floats around chosen arguments show up
 * jumps that a sweep could step over.
 */
#include "dsp/erf_approx.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "dsp/round_to_int.h"
#include "runtime/krverror.h"

namespace {

TEST(ErfInv, Values) {
    EXPECT_EQ(erfinv(0.0f), 0.0);
    EXPECT_NEAR(erfinv(0.5f), 0.4769, 5e-5);
    EXPECT_NEAR(erfinv(0.95f), 1.3859, 5e-5);
    EXPECT_NEAR(erfinv(-0.5f), -0.4769, 5e-5);
    EXPECT_NEAR(erfinv(-0.7f), -erfinv(0.7f), 1e-12);
    // 1, larger values and NaN give the largest finite float, not infinity or NaN.
    for (float x : {1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(float(erfinv(x)), 3.4028235e38f) << x;
    }
}

// Arguments down to -0.7 have an inverse in the other tests; -0.8 and -1 must throw. FAIL catches
// a call that returns normally.
TEST(ErfInv, NegativeConfidenceIsFatal) {
    for (float x : {-0.8f, -1.0f}) {
        try {
            erfinv(x);
            FAIL() << x;
        } catch (const krv_2_99_94::KernelExit& e) {
            EXPECT_EQ(e.exitValue(), -42);
            EXPECT_STREQ(e.what(), "erfinv not defined for negative confidence");
        }
    }
}

TEST(ErfInv, InvertsErfAndTheTwoFormulasMeet) {
    double worst = 0;
    for (int k = 0; k <= 17000; ++k) {
        const float c = float(-0.7 + k * 1e-4);
        if (c > 0.999f) break;
        worst = std::max(worst, std::fabs(std::erf(erfinv(c)) - double(c)));
    }
    EXPECT_LE(worst, 1e-6);
    // Adjacent floats, so the true inverse barely changes between them and a larger gap comes from
    // the switch of formula.
    const float below = 0.7f, above = std::nextafter(0.7f, 1.0f);
    EXPECT_NEAR(erfinv(below), erfinv(above), 1e-5);
}

TEST(ErfFloat, Values) {
    EXPECT_EQ(erfFloat(0.0f), 0.0);
    EXPECT_NEAR(erfFloat(1.0f), 0.8427, 5e-5);
    EXPECT_NEAR(erfFloat(-2.0f), -0.9953, 5e-5);
    EXPECT_FLOAT_EQ(float(erfFloat(5.0f)), 1.0f);
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(erfFloat(inf), 1.0);
    EXPECT_EQ(erfFloat(-inf), -1.0);
    EXPECT_EQ(erfFloat(1e30f), 1.0);
    EXPECT_EQ(erfFloat(-1e30f), -1.0);
    // The parser's "-td_conf 1": sqrt(2) times the largest float is infinite in float.
    EXPECT_EQ(erfFloat(float(std::sqrt(2.0) * 3.4028235e38)), 1.0);
}

TEST(ErfFloat, MatchesTheLibraryWithoutJumps) {
    double worst = 0;
    for (int k = -100000; k <= 100000; ++k) {
        const float x = float(k * 1e-4);
        worst = std::max(worst, std::fabs(erfFloat(x) - std::erf(double(x))));
    }
    EXPECT_LE(worst, 1e-6);
    for (float edge : {0.46875f, 4.0f, -0.46875f, -4.0f}) {
        // Stepping towards 0 and towards edge * 2 gives the inner and outer neighbour for negative
        // edges too. Subtracting the difference of std::erf leaves only the jump.
        const float lo = std::nextafter(edge, 0.0f), hi = std::nextafter(edge, edge * 2);
        EXPECT_NEAR(erfFloat(hi) - erfFloat(lo), std::erf(double(hi)) - std::erf(double(lo)), 1e-6) << edge;
    }
}

// Halves go to the even neighbour, so 1.5 and 2.5 both give 2; other values go to the nearest
// integer.
TEST(RoundToInt, TiesToEven) {
    const struct {
        double x;
        int n;
    } cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-1.5, -2}, {-0.5, 0}, {2.4999, 2}, {-7.6, -8}, {1e9, 1000000000}};
    for (const auto& c : cases) EXPECT_EQ(round_to_int(c.x), c.n) << c.x;
}

}  // namespace

// Parabolic interpolation of a peak from three magnitudes.
#include "dsp/parabolic_peak.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The offset is in bins, positive towards the right neighbour. One value at or below DBL_MIN is
// enough to fit the magnitudes themselves instead of their logs. For 0, 1, 0.5 the curvature is (0
// + 0.5) / 2 - 1 = -0.75 and the slope (0.5 - 0) / 2 = 0.25, so the offset is 0.25 / 1.5 = 1/6 and
// the value 1 + 0.25^2 / 3 = 1.0208333.
TEST(ParabolicPeakInterp, ValueAndOffset) {
    struct Case {
        const char* what;
        float left, centre, right;
        double value, offset;
    };
    // A Gaussian exp(-(k - 0.2)^2 / 2) is a parabola in the log domain: its exact maximum.
    const auto gauss = [](int k) { return float(std::exp(-0.5 * (k - 0.2) * (k - 0.2))); };
    for (const Case& c : {
             Case{"symmetric, log mode", 1, 2, 1, 2.0, 0.0},
             Case{"flat: centre value", 1, 1, 1, 1.0, 0.0},
             Case{"maximum beyond half a bin: centre value", 100, 1, 0.5, 1.0, 0.0},
             Case{"a value not above DBL_MIN: linear mode", 0, 1, 0.5, 1.0208333, 0.1666667},
             Case{"linear mode, mirrored", 0.5, 1, 0, 1.0208333, -0.1666667},
             Case{"log mode, symmetric", 0.5, 1, 0.5, 1.0, 0.0},
             Case{"log mode, Gaussian", gauss(-1), gauss(0), gauss(1), 1.0, 0.2},
             Case{"linear mode, parabola 1 - (k - 0.25)^2", -0.5625f, 0.9375f, 0.4375f, 1.0, 0.25},
             Case{"a flat log curvature: the centre value, not its log", 2, 2, 2, 2.0, 0.0},
         }) {
        SCOPED_TRACE(c.what);
        const ParabolicPeak p = parabolicPeakInterp(c.left, c.centre, c.right);
        // The tolerance covers the rounded constants in the table and the single-precision inputs.
        EXPECT_NEAR(p.value, c.value, 1e-4);
        EXPECT_NEAR(p.offset, c.offset, 1e-4);
    }
}

}  // namespace

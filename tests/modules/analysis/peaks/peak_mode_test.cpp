/*
 * Checks peakModeActive on fixed pairs of mode and transposition factor: mode 2 is active even at
 * 0.5, mode 1 from 1.0 upwards but not at 0.5, mode 0 not even at 2.0.
 */
#include <gtest/gtest.h>

#include "modules/analysis/peaks/peak_mode.h"
#include "modules/connexion.h"

namespace {

TEST(PeakMode, TranspositionInsideTheSpectrum) {
    const struct {
        int mode;
        double factor;
        bool active;
    } cases[] = {{2, 0.5, true}, {1, 2.0, true}, {1, 1.0, true}, {1, 0.5, false}, {0, 2.0, false}};
    for (const auto& c : cases) {
        FrameHeaderBase h;
        h.mSampleRate = 44100;
        h.origTimes = {0.0, 0.01};
        h.transp_factors = {c.factor, c.factor};
        EXPECT_EQ(peakModeActive(h, c.mode), c.active) << c.mode << " " << c.factor;
    }
}

}  // namespace

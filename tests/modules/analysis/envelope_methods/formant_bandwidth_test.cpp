// Formant bandwidths on hand-made envelopes with a bin width of 10 Hz.
#include "modules/analysis/envelope_methods/formant_bandwidth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// One formant at bin m with amplitude o; returns its bandwidth in Hz.
float bandwidthOf(std::vector<float> env, int m, float o) {
    float table[3] = {float(m) * 10.0f, o, -1.0f};
    norvix::VectorSlice<float> E(env.data(), int(env.size()));
    norvix::VectorSlice<float> F(table, 1), A(table + 1, 1), W(table + 2, 1);
    get_bandwidth(E, A, F, W, 10.0f, 1);
    return table[2];
}

std::vector<float> triangle(int bins, int m, float peak, float slope) {
    std::vector<float> e(bins);
    for (int k = 0; k < bins; ++k) e[k] = peak - slope * float(std::abs(k - m));
    return e;
}

TEST(FormantBandwidth, HalfPowerWidths) {
    struct Case {
        const char* name;
        std::vector<float> env;
        int m;
        float o, expected, tolerance;
    } cases[] = {
        // Sides falling 0.08368 of the peak per bin cross 1/sqrt(2) at 3.5 bins.
        {"both sides crossed", triangle(20, 10, 1.0f, 0.08368f), 10, 1.0f, 70.0f, 0.05f},
        // The lower side never falls to the level: twice the upper distance.
        {"formant at bin 1", {0.95f, 1.0f, 0.91632f, 0.83264f, 0.74896f, 0.66528f, 0.5f, 0.4f, 0.3f, 0.2f}, 1,
         1.0f, 70.0f, 0.05f},
        // Neither side reaches the level: extrapolated from the steepest step, (1 - 0.7071) / 0.03125 -> 9 bins.
        {"neither crossed", triangle(11, 5, 1.0f, 0.03125f), 5, 1.0f, 180.0f, 0.0f},
        // A plateau has no descending step: each side keeps its edge at the formant's bin.
        {"plateau", std::vector<float>(9, 1.0f), 4, 1.0f, 0.0f, 0.0f},
        // Neighbours above the peak value: a negative width, stored as it is.
        {"negative width", {0, 0, 2, 1, 2, 0, 0}, 3, 2.0f, -8.2842712f, 1e-3f},
    };
    for (const Case& c : cases) {
        const float w = bandwidthOf(c.env, c.m, c.o);
        EXPECT_TRUE(std::isfinite(w)) << c.name;
        EXPECT_NEAR(w, c.expected, c.tolerance) << c.name;
    }
}

}  // namespace

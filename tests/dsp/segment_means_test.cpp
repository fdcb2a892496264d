/*
 * Checks averages over segments between time points, the ramp between two rates and the wrapping
 * of phases, on small cases worked out by hand. The averages weight a value by the time to the
 * next point, and the cases concentrate on what happens when there is no such time: empty input, a
 * single point or a vanishing span. wrapPhases is tested on its own and works in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/segment_means.h"
#include "dsp/wrap_phases.h"

namespace {

norvix::Vector<double> vec(std::initializer_list<double> v) { return norvix::Vector<double>(v); }

TEST(SegmentMeans, MeanInverseTransposition) {
    const struct {
        std::vector<double> x, y;
        double expected;
    } cases[] = {
        {{0, 1, 3}, {1.5, 1.5, 1.5}, 1 / 1.5},
        {{4}, {2}, 2.0},          // one point: its value
        {{2, 2}, {1, 3}, 1.0},    // no span
        {{0, 1}, {1, 2}, 2 / 3.0},  // the inverse of the mean factor
        {{}, {}, 0.0},
    };
    // Runs the cases through both forms: std vectors, and norvix vectors with a third argument
    // that multiplies the times back, so dividing them by 100 leaves the result the same. For
    // times 0, 1 and factors 1, 2 the mean factor is 1.5 and its inverse 2/3; a mean of the
    // inverses would give ln 2 = 0.693.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(meanInverseTransposition(c.x, c.y), c.expected) << c.expected;
        norvix::Vector<double> x(int(c.x.size()), 0.0), y(int(c.y.size()), 0.0);
        for (size_t k = 0; k < c.x.size(); ++k) x[k] = c.x[k] / 100, y[k] = c.y[k];
        EXPECT_DOUBLE_EQ(meanInverseTransposition(x, y, 100.0), c.expected) << c.expected;
    }
}

TEST(SegmentMeans, ComputeRateRamp) {
    const struct {
        double r, dr, L;
        int result;
        double coefficient, rate, duration;
    } cases[] = {
        {1, 0, 512, 1, 0.0, 1.0, 512.0},
        {1, 1, 100, 1, 0.0075, 1.0, 200.0 / 3},  // (4 - 1) * 0.25 / 100
        {1, 1, 0, 0, 0.0, 0.0, 0.0},             // a vanishing span
        {2, -1, 1e-17, 0, 0.0, 0.0, 1e-17},
    };
    for (const auto& c : cases) {
        // Set to -1 so that an output left unwritten shows, also when the result is 0. For rate 1
        // rising by 1 over 100, the mean rate is 1.5 and the duration 100 / 1.5 = 66.7.
        double coefficient = -1, rate = -1, pass = -1, duration = -1;
        EXPECT_EQ(computeRateRamp(c.r, c.dr, 7.5, c.L, coefficient, rate, pass, duration), c.result) << c.L;
        EXPECT_DOUBLE_EQ(coefficient, c.coefficient) << c.L;
        EXPECT_DOUBLE_EQ(rate, c.rate) << c.L;
        EXPECT_DOUBLE_EQ(duration, c.duration) << c.L;
        EXPECT_EQ(pass, 7.5);
    }
}

TEST(SegmentMeans, TimeWeightedMean) {
    EXPECT_EQ(timeWeightedMean(vec({}), vec({})), 0.0);
    EXPECT_EQ(timeWeightedMean(vec({0, 1}), vec({})), 0.0);
    // A factor holds until the next time, so three times need only two factors: 2 for 1 unit and 5
    // for 2 units, a mean of 4.
    EXPECT_DOUBLE_EQ(timeWeightedMean(vec({0, 1, 3}), vec({2, 5})), (2 * 1 + 5 * 2) / 3.0);
    // A span below 2^-52: the plain mean.
    EXPECT_DOUBLE_EQ(timeWeightedMean(vec({1, 1}), vec({2, 4})), 3.0);
    // The last factor is not used.
    EXPECT_DOUBLE_EQ(timeWeightedMean(vec({0, 2}), vec({3, 100})), 3.0);
}

TEST(SegmentMeans, WrapPhases) {
    // 3.1415927f sits on the limit and must come back unchanged; 10 needs two turns taken off,
    // giving about -2.57.
    norvix::Vector<float> p{0.0f, 3.0f, 4.0f, -4.0f, 3.1415927f, 10.0f};
    wrapPhases(p);
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_EQ(p[1], 3.0f);
    EXPECT_FLOAT_EQ(p[2], 4.0f - 6.2831855f);
    EXPECT_FLOAT_EQ(p[3], -4.0f + 6.2831855f);
    EXPECT_EQ(p[4], 3.1415927f);
    EXPECT_FLOAT_EQ(p[5], 10.0f - 2 * 6.2831855f);
}

}  // namespace

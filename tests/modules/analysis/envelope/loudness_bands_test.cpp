// Band energies and the loudness measure of the critical bands.
#include "modules/analysis/envelope/loudness_bands.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Band = norvix::Range<norvix::INDEX>;

// A band's energy is the sum, not the mean, of the squares from its first to its last index
// inclusive. Band(2, 1) ends before it starts, so it adds nothing, and its indices lie beyond the
// two values of x.
TEST(LoudnessBands, Measure) {
    struct Case {
        const char* name;
        std::vector<Band> bands;
        std::vector<float> x;
        float expected;
    };
    const Case cases[] = {
        {"no bands", {}, {1, 2, 3}, 0.0f},
        {"one band of two ones", {Band(0, 1)}, {1, 1}, float(std::pow(2.0, 0.23))},
        {"empty band counts 0", {Band(2, 1), Band(0, 0)}, {3, 5}, float(std::pow(9.0, 0.23))},
        {"two bands", {Band(0, 1), Band(2, 3)}, {1, 2, 0, 4}, float(std::pow(5.0, 0.23) + std::pow(16.0, 0.23))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        krv::LoudnessBands lb;
        lb.mBands.resize(int(c.bands.size()));
        for (size_t b = 0; b < c.bands.size(); ++b) lb.mBands[int(b)] = c.bands[b];
        norvix::Vector<float> x(int(c.x.size()));
        for (size_t k = 0; k < c.x.size(); ++k) x[int(k)] = c.x[k];
        EXPECT_NEAR(lb.loudness(x), c.expected, 1e-6f * (1.0f + c.expected));
        // Measuring sizes the energies to the band count, also when there are no bands.
        EXPECT_EQ(lb.mEnergies.size(), int(c.bands.size()));
    }
}

// The second call must refill the same buffer, not add to it: e[0] goes from 4 to 1, and e[1]
// stays 1 + 9 = 10, where accumulating would give 20.
TEST(LoudnessBands, EnergiesKeepTheirStorageWhileTheBandCountHolds) {
    krv::LoudnessBands lb;
    lb.mBands.resize(2);
    lb.mBands[0] = Band(0, 0);
    lb.mBands[1] = Band(1, 2);
    norvix::Vector<float> x(3);
    x[0] = 2.0f;
    x[1] = 1.0f;
    x[2] = 3.0f;
    lb.bandEnergies(x);
    const float* storage = lb.mEnergies.data();
    x[0] = 1.0f;
    const norvix::Vector<float>& e = lb.bandEnergies(x);
    EXPECT_EQ(e.data(), storage);
    EXPECT_EQ(e[0], 1.0f);
    EXPECT_EQ(e[1], 10.0f);
    // A changed band count has to show in the result's size at the next call.
    lb.mBands.resize(1);
    EXPECT_EQ(lb.bandEnergies(x).size(), 1);
}

}  // namespace

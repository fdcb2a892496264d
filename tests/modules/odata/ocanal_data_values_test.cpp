// The value conversions of the data writers: decibels, midicents, the fast decibels and their
// 8-bit level, and the instantaneous frequency from the phase advance.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "modules/odata/oca-data-complex.h"
#include "modules/odata/ocanal-data_values.h"

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

TEST(DataValues, Decibels) {
    const struct {
        double a, db;
    } cases[] = {{1e-20, -400}, {0, -400}, {-1, -400}, {1, 0}, {0.5, -6.0206}, {10, 20}, {2e-20, -393.979}};
    for (const auto& c : cases) EXPECT_NEAR(amplitude_db(c.a), c.db, 1e-3) << c.a;
}

TEST(DataValues, Midicents) {
    const struct {
        double f, mc;
    } cases[] = {{440, 6900}, {880, 8100}, {220, 5700}, {1000, 8321}, {0, 0}, {-5, 0}, {466.16, 6999}};
    for (const auto& c : cases) EXPECT_EQ(midicents(c.f), c.mc) << c.f;
}

TEST(DataValues, FastDecibelsFollowTheLogarithm) {
    EXPECT_EQ(fastdB(0.0f), -256.0f);
    EXPECT_EQ(fastdB(-0.0f), -256.0f);
    double worst = 0;
    for (double x = 1e-30; x < 1e30; x *= 1.0137) {
        const float f = static_cast<float>(x);
        worst = std::max(worst, std::abs(fastdB(f) - 20 * std::log10(double(f))));
    }
    EXPECT_LT(worst, 0.06);
}

TEST(DataValues, EightBitLevels) {
    const struct {
        double amplitude;
        int level;
    } cases[] = {{1, 255}, {0.5, 242}, {0.1, 211}, {0, 0}, {4, 255}, {1e-7, 0}};
    for (const auto& c : cases) {
        const float power = static_cast<float>(c.amplitude * c.amplitude);
        EXPECT_EQ(L8(power), c.level) << c.amplitude;
        // The table column takes the true decibels: the same bytes here.
        EXPECT_EQ(level_byte(amplitude_db(c.amplitude)), c.level) << c.amplitude;
    }
}

// A sinusoid at bin k + offset, seen at hops of h samples: its phase in bin k advances by
// 2 pi (k + offset) h / N per frame.
TEST(DataValues, InstantaneousFrequencyOfSteadySinusoids) {
    const double rate = 44100;
    const int bins = 513, fftSize = 1024;
    const double spacing = rate / fftSize;
    const struct {
        int k;
        double offset, hop;
    } cases[] = {{10, 0, 256}, {23, 0, 128}, {100, 0.3, 256}, {5, -0.45, 100}, {500, 0.2, 64}, {1, 0, 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.k << " " << c.offset << " " << c.hop);
        InstantaneousFrequency inst;
        inst.resize(bins);
        const double advance = kTwoPi * (c.k + c.offset) * c.hop / fftSize;
        for (int m = 0; m < 6; ++m) {
            const double phase = std::remainder(0.7 + advance * m, kTwoPi);
            const float f = inst.next(c.k, static_cast<float>(phase), rate, bins, c.hop);
            if (m > 0) {
                EXPECT_NEAR(f, (c.k + c.offset) * spacing, 2e-3) << m;
            }
        }
    }
}

TEST(DataValues, InstantaneousFrequencyKeepsOnePhasePerBin) {
    InstantaneousFrequency inst;
    inst.resize(9);
    const double rate = 800;  // N = 16: 50 Hz per bin
    // Bin 2 sees a steady 100 Hz at a hop of 4 samples: pi per frame.
    inst.next(2, 0.0f, rate, 9, 4);
    inst.next(3, 1.0f, rate, 9, 4);  // another bin between the two frames of bin 2
    EXPECT_NEAR(inst.next(2, static_cast<float>(std::numbers::pi), rate, 9, 4), 100.0, 1e-4);
    // No advance: the centre of the bin.
    EXPECT_EQ(inst.next(4, 2.0f, rate, 9, 0), 200.0f);
}

}  // namespace

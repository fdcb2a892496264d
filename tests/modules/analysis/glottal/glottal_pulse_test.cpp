#include "modules/analysis/glottal/glottal_pulse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/spekra_fft.h"

namespace {

constexpr int kFft = 2048;
constexpr int kBins = kFft / 2 + 1;
constexpr double kRate = 44100.0;

struct Pulse {
    krv::LFGlottModel model;
    krv::ComplexVector work;
    float am = 0, te = 0, ta = 0, epar = 0, alpha = 0;
    norvix::Vector<float> amp, phase;

    explicit Pulse(double rd = 1.0) { alpha = model.getGlottParsFromRd(rd, am, te, ta, epar); }
    void run(float f0, float fmax, float& level, bool withPhase = true, float te_ = -1.0f) {
        krv::glottalPulseSpectrum(kFft, kRate, model, work, f0, alpha, am, te_ < 0.0f ? te : te_, ta, epar, fmax,
                                  level, amp, withPhase ? &phase : nullptr);
    }
    bool neutral() const {
        if (amp.size() != kBins || phase.size() != kBins) return false;
        for (int k = 0; k < kBins; ++k)
            if (amp[k] != 1.0f || phase[k] != 0.0f) return false;
        return true;
    }
};

TEST(GlottalPulseSpectrum, NeutralSpectrum) {
    const struct {
        const char* name;
        float f0, fmax, te;
        float level;
    } cases[] = {
        {"no fundamental", 0.0f, 5000.0f, -1.0f, 0.0f},
        {"negative fundamental", -100.0f, 5000.0f, -1.0f, 0.0f},
        {"no open phase", 200.0f, 5000.0f, 0.0f, 0.0f},
        {"fmax below two bins", 200.0f, 30.0f, -1.0f, 0.0f},
        {"fmax below two bins, level given", 200.0f, 30.0f, -1.0f, 0.5f},
        // The pulse peaks near F0 (bin 9): no floor can be measured at bin 2.
        {"fmax below the spectral peak", 200.0f, 50.0f, -1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pulse p;
        p.phase = norvix::Vector<float>(7, 3.0f);
        float level = c.level;
        p.run(c.f0, c.fmax, level, true, c.te);
        EXPECT_TRUE(p.neutral());
        EXPECT_EQ(level, c.level);
        // Without a phase vector only the amplitudes are written.
        p.run(c.f0, c.fmax, level, false, c.te);
        EXPECT_EQ(p.amp.size(), kBins);
    }
    // A level already measured keeps the spectrum even where none could be measured.
    Pulse p;
    float level = 1e-3f;
    p.run(200.0f, 50.0f, level);
    EXPECT_FALSE(p.neutral());
}

TEST(GlottalPulseSpectrum, AmplitudesAndFloor) {
    const struct {
        const char* name;
        double rd;
        float f0, fmax, levelIn;
    } cases[] = {
        {"modal, level measured", 1.0, 200.0f, 5000.0f, 0.0f},
        {"tense, level measured", 0.5, 120.0f, 8000.0f, -1.0f},
        {"lax, level measured", 2.5, 220.0f, 4000.0f, 0.0f},
        {"modal, level given", 1.0, 200.0f, 5000.0f, 2e-4f},
        {"fundamental above Nyquist", 1.0, 30000.0f, 20000.0f, 1e-3f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pulse p(c.rd);
        float level = c.levelIn;
        p.run(c.f0, c.fmax, level);
        ASSERT_EQ(p.amp.size(), kBins);
        ASSERT_EQ(p.phase.size(), kBins);
        if (c.levelIn > 0.0f) {
            EXPECT_EQ(level, c.levelIn);
        } else {
            EXPECT_GT(level, 0.0f);
        }
        // G[0] takes |G[1]|: equal first amplitudes, no phase at zero frequency.
        EXPECT_EQ(p.amp[0], p.amp[1]);
        EXPECT_EQ(p.phase[0], 0.0f);
        const int kF0 = std::min(int(std::nearbyint(c.f0 * kFft / kRate)), kBins - 1);
        const double expected = std::sqrt(std::pow(double(p.te), 4) + level / 4.0);
        EXPECT_NEAR(p.amp[kF0], expected, 1e-5 * expected);
        for (int k = 1; k < kBins; ++k) ASSERT_LE(std::fabs(p.phase[k] - p.phase[k - 1]), M_PI + 1e-4) << k;
        if (c.levelIn > 0.0f) continue;
        // Far above fmax the model lies well below the floor: half the largest amplitude around fmax.
        EXPECT_NEAR(p.amp[kBins - 1], std::sqrt(level) / 2.0, 0.05 * std::sqrt(level) / 2.0);
        const int kmax = int(std::nearbyint(c.fmax * kFft / kRate));
        float largest = 0.0f;
        for (int k = kmax - 10; k <= kmax + 10; ++k) largest = std::max(largest, p.amp[k]);
        EXPECT_GE(largest * largest, level * 1.25f * 0.999f);
    }
}

TEST(GlottalPulseSpectrum, PhasesPutTheFlowMaximumAtTimeZero) {
    // With a negligible floor, amplitudes and phases give back the flow derivative of one pulse,
    // advanced by tp: it falls through zero at sample 0.
    for (double rd : {0.5, 1.0, 2.0}) {
        SCOPED_TRACE(rd);
        Pulse p(rd);
        float level = 1e-20f;
        p.run(200.0f, 5000.0f, level);
        std::vector<float> packed(kFft);
        packed[0] = p.amp[0] * std::cos(p.phase[0]);
        packed[1] = p.amp[kBins - 1] * std::cos(p.phase[kBins - 1]);
        for (int k = 1; k < kBins - 1; ++k) {
            packed[2 * k] = p.amp[k] * std::cos(p.phase[k]);
            packed[2 * k + 1] = p.amp[k] * std::sin(p.phase[k]);
        }
        std::vector<float> x(kFft);
        ASSERT_TRUE(spekra::realfft(x.data(), packed.data(), kFft, -1, nullptr));
        float peak = 0.0f;
        for (float v : x) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(x[kFft - 2], 0.0f);  // the flow still rises just before
        EXPECT_LT(x[2], 0.0f);         // and falls just after
        EXPECT_LT(std::fabs(x[0]), 0.05f * peak);
    }
}

}  // namespace

// The transient decision in the real chain (generated WAV, sound input, pre-FFT module, FFT
// analysis with detection and preservation): restarts at the clicks of a click train, attacks
// and decays between, no transient on steady tones, sized masks, and runs repeated after reset.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "fft_screening_run.h"

namespace {

using fft_screening::ScreeningRun;
using fft_test::kRate;

constexpr double kPi = std::numbers::pi;

// A burst every 0.5 s from 0.25 s on: full level within one sample, 15 ms decay.
double clicks(int i) {
    double v = 0.0;
    for (double start = 0.25; start < 3.9; start += 0.5) {
        const long first = std::lround(start * kRate);
        if (i < first || i >= first + long(0.18 * kRate)) continue;
        const double t = (i - first) / kRate;
        for (double f : {800.0, 2100.0, 4700.0}) v += 0.2 * std::exp(-t / 0.015) * std::cos(2 * kPi * f * t);
    }
    return v;
}

double fade(double t, double length) {
    const double edge = 0.02;
    return std::min({1.0, t / edge, (length - t) / edge});
}

double sine440(int i) {
    const double t = i / kRate;
    return 0.5 * fade(t, 4.0) * std::sin(2 * kPi * 440.0 * t);
}

double harm220(int i) {
    const double t = i / kRate;
    double v = 0.0;
    for (int k = 1; k <= 6; ++k) v += 0.2 / k * std::sin(2 * kPi * 220.0 * k * t);
    return fade(t, 3.0) * v;
}

void preserving(AnalysisParams& a) { a.mP = true; }

struct Flags {
    int attack, decay, restart;
    double end;
    bool operator==(const Flags&) const = default;
};

std::vector<Flags> flags(const ScreeningRun& run) {
    std::vector<Flags> out;
    for (const auto& f : run.frames) out.push_back({f->mAttack, f->mRestartPending, f->mRestart, f->mTransEnd});
    return out;
}

TEST(TransientDecisionRun, ClickTrainRestartsAtEveryClick) {
    ScreeningRun run(4 * int(kRate), clicks, preserving);
    run.runToEnd();
    ASSERT_GT(run.frames.size(), 600u);
    for (const auto& f : run.frames) ASSERT_EQ(f->mvIsTransC.size(), fft_screening::kBins);

    for (double t0 = 0.25; t0 < 3.9; t0 += 0.5) {
        SCOPED_TRACE(t0);
        std::vector<size_t> restarts;
        for (size_t k = 0; k < run.frames.size(); ++k) {
            const double t = run.frames[k]->mHeader.inSegEndTime;
            if (run.frames[k]->mRestart && t >= t0 - 512 / kRate && t <= t0 + 1024 / kRate) restarts.push_back(k);
        }
        ASSERT_GE(restarts.size(), 1u);
        EXPECT_LE(restarts.size(), 2u);
        const AnaFrame& first = *run.frames[restarts[0]];
        EXPECT_NEAR(first.mTransEnd, t0, 0.002);
        // From the attack on, every frame up to the restart is in the transient.
        size_t attack = restarts[0];
        while (attack > 0 && (run.frames[attack - 1]->mAttack || run.frames[attack - 1]->mRestartPending)) --attack;
        EXPECT_GE(run.frames[restarts[0]]->mHeader.inSegEndTime - run.frames[attack]->mHeader.inSegEndTime, 0.0);
        for (size_t k = attack; k < restarts[0]; ++k)
            EXPECT_TRUE(run.frames[k]->mAttack || run.frames[k]->mRestartPending) << k;
    }
}

// The corner where the final fade of the lone sine begins lies late in a window whose other
// bins hold almost nothing: the screening marks it, and only the settling of the marks weighs
// transients by level. The checks stop before the final fade.
TEST(TransientDecisionRun, SteadyTonesCarryNoTransient) {
    struct Case {
        const char* name;
        int frames;
        double (*sample)(int);
        double until;
    };
    for (const Case& c : {Case{"sine440", 4 * int(kRate), sine440, 3.95}, Case{"harm220", 3 * int(kRate), harm220, 3.1}}) {
        SCOPED_TRACE(c.name);
        ScreeningRun run(c.frames, c.sample, preserving);
        run.runToEnd();
        ASSERT_GT(run.frames.size(), 100u);
        for (const auto& f : run.frames) {
            if (f->mHeader.inSegEndTime < 0.2 || f->mHeader.inSegEndTime > c.until) continue;
            EXPECT_EQ(f->mAttack + f->mRestartPending + f->mRestart, 0) << f->mHeader.inSegEndTime;
        }
    }
}

TEST(TransientDecisionRun, ResetGivesTheSameDecisions) {
    ScreeningRun run(2 * int(kRate), clicks, preserving);
    run.runToEnd();
    const std::vector<Flags> first = flags(run);
    run.frames.clear();
    for (Module* m : run.patch->mModules) m->reset();
    run.runToEnd();
    EXPECT_EQ(flags(run), first);
}

}  // namespace

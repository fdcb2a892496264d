#include "dsp/f0heuris.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "dsp/f0histo.h"
#include "f0_fixtures.h"

namespace {

using namespace f0test;
using f0lib::State;

// The candidate evaluation with the f0 analysis's settings, 50 .. 1000 Hz below 3500 Hz.
void evaluationSetUp(F0& f0, double f0min = 50, double f0max = 1000, double Fmax = 3500, int fftSize = 2048) {
    configure(f0, Fmax, f0min, f0max, false, fftSize);
    f0.setSpecParams(0.26, 0.14, 40, 1, 0.5);
}

// A frame made ready for direct calls of the criteria: normalised, picked, work list built.
struct Frame {
    int n = 0;
    f0lib::FrameStats stats;
    const f0lib::WorkPair* pairs = nullptr;
};

Frame prepareFrame(F0& f0, std::vector<float> spectrum) {
    State& st = f0.state();
    Frame frame;
    f0lib::normaliseSpectrum(st, spectrum.data());
    frame.n = f0lib::pickPeaksFourPoint(st, spectrum.data());
    frame.stats = f0lib::buildWorkList(st, frame.n);
    frame.pairs = f0lib::workList(st, frame.n);
    return frame;
}

double mismatch(F0& f0, const Frame& frame, double f) {
    int pos = 0;
    return f0lib::eval_f0_cand(f0.state(), frame.pairs, f, pos, frame.n, frame.stats);
}

F0SlotArray estimate(F0& f0, std::vector<float> spectrum) {
    F0SlotArray a{}, b{};
    f0.processFrame(0, spectrum.data(), a, b);
    return a;
}

const std::vector<float> kSeries150 = hannSpectrum(kBins, kBinWidth, harmonicSeries(150, 3400));

TEST(F0Evaluation, SpectralMatchFindsTheFundamental) {
    F0 f0;
    evaluationSetUp(f0);
    ready(f0);
    const F0SlotArray a = estimate(f0, kSeries150);
    EXPECT_NEAR(a[0][0].f0, 150.0, 0.75);
    EXPECT_GT(a[0][0].score, 0.5);
    EXPECT_EQ(a[0][0].levelRatio, 0.0f);
    for (int s = 1; s < 3; ++s) EXPECT_EQ(a[s][0].f0, 0.0f);  // one candidate asked for

    // The sub-harmonics lose on the rms harmonic number and on the gaps between their matches.
    const Frame frame = prepareFrame(f0, kSeries150);
    const double at150 = mismatch(f0, frame, 150);
    for (double sub : {75.0, 50.0}) EXPECT_GT(mismatch(f0, frame, sub), at150 + 0.2) << sub;
    EXPECT_GT(mismatch(f0, frame, 300), at150);
}

TEST(F0Evaluation, SpectralMatchTerms) {
    // The amplitude-variation term alone (specma 0, envwei 1): the candidate's own series varies
    // little; 75 Hz drops to zero between every matched harmonic.
    {
        F0 f0;
        evaluationSetUp(f0);
        f0.setSpecParams(0, 1, 40, 1, 0.5);
        ready(f0);
        const Frame frame = prepareFrame(f0, kSeries150);
        EXPECT_LT(mismatch(f0, frame, 150), 0.1);
        EXPECT_GT(mismatch(f0, frame, 75), 0.9);
    }
    // The rms harmonic number alone (both weights 0): twice and three times that of 150 Hz.
    {
        F0 f0;
        evaluationSetUp(f0);
        f0.setSpecParams(0, 0, 40, 1, 0.5);
        ready(f0);
        const Frame frame = prepareFrame(f0, kSeries150);
        const double at150 = mismatch(f0, frame, 150);
        EXPECT_NEAR(at150, std::sqrt(23.0 * 45 / 6) / 40, 0.01);  // rms of 1 .. 22 over 40
        EXPECT_NEAR(mismatch(f0, frame, 75) / at150, 2.0, 0.01);
        EXPECT_NEAR(mismatch(f0, frame, 50) / at150, 3.0, 0.01);
    }
}

TEST(F0Evaluation, CriteriaFindTheFundamental) {
    const struct {
        const char* name;
        std::function<void(F0&)> select;
        double tolerance;  // Hz
    } cases[] = {
        {"spectral match", [](F0& f) { f.setSpecParams(0.26, 0.14, 40, 1, 0.5); }, 0.75},
        {"spectral match, default normaliser", [](F0& f) { f.setSpecParams(0.26, 0.14, -1, 1, 0.5); }, 0.75},
        {"spectral match, peak salience", [](F0& f) { f.setSpecParams(0.26, 0.14, 40, 1, 0.5), f.setPeakSalience(true); }, 0.75},
        {"freq_diff_stat", [](F0& f) { f.setDIPr(0, 1, 1, 1, 0.5, 229, 1); }, 0.75},
        {"both weighted criteria", [](F0& f) { f.setDIPr(1, 1, 1, 1, 0.5, 229, 1); }, 0.75},
        {"per-harmonic path", [](F0& f) { f.setDeviationParams(0.3, 0.9, 0, 0.5, 1); }, 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F0 f0;
        evaluationSetUp(f0);
        c.select(f0);
        ready(f0);
        const F0SlotArray a = estimate(f0, kSeries150);
        EXPECT_NEAR(a[0][0].f0, 150.0, c.tolerance);
        EXPECT_GT(a[0][0].energy, 0.0f);
    }
}

TEST(F0Evaluation, WorkListStrengths) {
    // s = (v / normalisation level) ^ exponent; the path criterion has no exponent of its own and
    // leaves the strengths linear while the exponent is unset.
    const struct {
        const char* name;
        std::function<void(F0&)> select;
        double exponent;
    } cases[] = {
        {"spectral match", [](F0& f) { f.setSpecParams(0.26, 0.14, 40, 1, 0.5); }, 0.5},
        {"weighted criteria", [](F0& f) { f.setDIPr(0, 1, 2, 1, 0.5, 229, 1); }, 2.0},
        {"path, exponent unset", [](F0& f) { f.setDeviationParams(0.3, 0.9, 0, 0.5, 1); }, 1.0},
        {"path after an exponent was set",
         [](F0& f) { f.setSpecParams(0.26, 0.14, 40, 1, 0.5), f.setDeviationParams(0.3, 0.9, 0, 0.5, 1); }, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F0 f0;
        configure(f0, 3500, 50, 1000, false);
        c.select(f0);
        ready(f0);
        const Frame frame = prepareFrame(f0, hannSpectrum(kBins, kBinWidth, {{300, 1}, {600, 0.1}}));
        ASSERT_EQ(frame.n, 2);
        const State& st = f0.state();
        for (int i = 0; i < 2; ++i) {
            const double expected = std::pow(st.peaks[i + 1].amp / st.normthres, c.exponent);
            EXPECT_NEAR(frame.pairs[i].strength, expected, expected * 1e-6);
        }
    }
}

TEST(F0Evaluation, DominantPeakIsTheCandidate) {
    // A weak partial at 880 Hz, which a 220 Hz candidate would also explain.
    const struct {
        const char* name;
        double weak;  // amplitude of the 880 Hz partial
        bool shortcut;
    } cases[] = {
        {"200 times weaker", 0.005, true},
        {"50 times weaker", 0.02, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F0 f0;
        evaluationSetUp(f0);
        f0.setDIPr(0, 1, 1, 1, 0.5, 229, 1);
        ready(f0);
        std::vector<float> spectrum = hannSpectrum(kBins, kBinWidth, {{440, 1}, {880, c.weak}});
        const Frame frame = prepareFrame(f0, spectrum);
        ASSERT_EQ(frame.n, 2);
        const F0SlotArray a = estimate(f0, spectrum);
        if (c.shortcut) {
            EXPECT_EQ(a[0][0].score, 1.0f);
            // The refinement over the picked peaks: the interpolated Hann lobes are up to 0.17 bin off.
            EXPECT_NEAR(a[0][0].f0, 440.0, 4.0);
        } else {
            EXPECT_LT(a[0][0].score, 1.0f);
        }
    }
}

TEST(F0Evaluation, NoSupportLeavesTheRecordEmpty) {
    // One peak at 150 Hz, below half of every candidate from 400 Hz on.
    F0 f0;
    evaluationSetUp(f0, 400, 1000);
    ready(f0);
    std::vector<float> spectrum = hannSpectrum(kBins, kBinWidth, {{150, 1}});
    const Frame frame = prepareFrame(f0, spectrum);
    ASSERT_EQ(frame.n, 1);
    EXPECT_EQ(mismatch(f0, frame, 400), 1.0);
    EXPECT_EQ(mismatch(f0, frame, 1000), 1.0);
    const F0SlotArray a = estimate(f0, spectrum);
    EXPECT_EQ(a[0][0].f0, 0.0f);
    EXPECT_EQ(a[0][0].score, 0.0f);
    EXPECT_EQ(a[0][0].energy, 0.0f);
}

TEST(F0Evaluation, SeveralCandidatesComeOutSorted) {
    for (int count : {2, 3}) {
        SCOPED_TRACE(count);
        F0 f0;
        evaluationSetUp(f0);
        f0.setSpecParams(0.26, 0.14, 40, count, 0.5);
        ready(f0);
        const F0SlotArray a = estimate(f0, hannSpectrum(kBins, kBinWidth, harmonicSeries(210, 3400)));
        EXPECT_NEAR(a[0][0].f0, 210.0, 1.05);
        for (int i = 1; i < count; ++i) {
            EXPECT_GT(a[i][0].f0, 0.0f);
            EXPECT_GE(a[i - 1][0].score, a[i][0].score);
        }
        for (int i = count; i < 3; ++i) EXPECT_EQ(a[i][0].f0, 0.0f);
    }
}

TEST(F0Evaluation, MultiplesReplaceACandidate) {
    const struct {
        const char* name;
        double f0max, entry;
        double expected;  // -1: any multiple up to 4 x the entry
    } cases[] = {
        {"octave fits better", 1000, 150, 300},
        {"within four times", 1000, 75, 300},
        {"not beyond four times", 1000, 60, -1},
        {"not at or beyond f0max", 300, 150, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F0 f0;
        evaluationSetUp(f0, 50, c.f0max);
        ready(f0);
        const Frame frame = prepareFrame(f0, hannSpectrum(kBins, kBinWidth, harmonicSeries(300, 3400)));
        const f0lib::Candidate entry{c.entry, mismatch(f0, frame, c.entry)};
        const f0lib::Candidate result = f0lib::searchMultiples(f0.state(), frame.pairs, frame.n, frame.stats, entry);
        if (c.expected > 0) {
            EXPECT_EQ(result.f0, c.expected);
        } else {
            EXPECT_LE(result.f0, 4 * c.entry);
            EXPECT_EQ(std::fmod(result.f0, c.entry), 0.0);
        }
        EXPECT_LE(result.mismatch, entry.mismatch);
        if (result.f0 != c.entry) {
            EXPECT_DOUBLE_EQ(result.mismatch, mismatch(f0, frame, result.f0));
        }
    }
}

TEST(F0Evaluation, MultiplesReplaceSubharmonicsOfTheGrid) {
    // With the sub-harmonic factor 1 the grid is 3500 / m Hz: around a 1050 Hz tone only 875 Hz
    // and 1100 Hz (1166.7 held at f0max), while 350 Hz lies on the grid exactly. The three best
    // grid candidates are 1100, 1100 and 350 Hz; the last gives way to its triple.
    F0 f0;
    evaluationSetUp(f0, 50, 1100);
    f0.setSubFactor(1);
    f0.setSpecParams(0.26, 0.14, 40, 3, 0.5);
    ready(f0);
    const Frame frame = prepareFrame(f0, hannSpectrum(kBins, kBinWidth, harmonicSeries(1050, 3400)));
    const double at1050 = mismatch(f0, frame, 1050);
    ASSERT_LT(at1050, mismatch(f0, frame, 1100));
    const F0SlotArray a = estimate(f0, hannSpectrum(kBins, kBinWidth, harmonicSeries(1050, 3400)));
    for (int s = 0; s < 3; ++s) EXPECT_NEAR(a[s][0].f0, 1050.0, 10.5) << s;
    EXPECT_NEAR(a[0][0].score, 1.0 - at1050, 1e-6);  // the multiple's mismatch, sorted first
}

TEST(F0Evaluation, IprimesCloseness) {
    const struct {
        double x, c;
    } cases[] = {
        {3, 1}, {3.25, 0}, {3.5, -1}, {2.75, 0}, {1, 1}, {0.5, -0.5}, {0.25, 8 * 0.125 * 0.125 - 0.5}, {7.125, 0.75},
    };
    for (const auto& c : cases) EXPECT_NEAR(f0lib::iprimesCloseness(c.x), c.c, 1e-12) << c.x;
}

TEST(F0Evaluation, IprimesCountsOnlyTheFirstHarmonicsOfEachSeries) {
    F0 f0;
    evaluationSetUp(f0);
    f0.setDIPr(1, 0, 1, 1, 0.5, 229, 1);  // iprimes alone
    ready(f0);
    // Harmonics 4, 6, 8 and 9 of 100 Hz belong to the series of 200 and 300 Hz: no support.
    std::vector<Partial> partials{{400, 1}, {600, 1}, {800, 1}, {900, 1}};
    const Frame unsupported = prepareFrame(f0, hannSpectrum(kBins, kBinWidth, partials));
    ASSERT_EQ(unsupported.n, 4);
    EXPECT_EQ(mismatch(f0, unsupported, 100), 1.0);
    // Harmonic 5 does support it.
    partials.push_back({500, 1});
    const Frame supported = prepareFrame(f0, hannSpectrum(kBins, kBinWidth, partials));
    EXPECT_LT(mismatch(f0, supported, 100), 1.0);
    // Peaks midway between harmonics count against a candidate.
    const Frame between = prepareFrame(f0, hannSpectrum(kBins, kBinWidth, {{500, 1}, {750, 1}}));
    const Frame clean = prepareFrame(f0, hannSpectrum(kBins, kBinWidth, {{500, 1}}));
    EXPECT_GT(mismatch(f0, between, 100), mismatch(f0, clean, 100));
}

TEST(F0Evaluation, PositionSkipsPairsTooLowForTheCandidate) {
    // At 500 Hz over the 150 Hz series (pairs 150, 300, 450, 600, ...).
    const struct {
        const char* name;
        std::function<void(F0&)> select;
        int position;
    } cases[] = {
        {"spectral match: below f / 2", [](F0& f) { f.setSpecParams(0.26, 0.14, 40, 1, 0.5); }, 1},
        {"freq_diff_stat: below 0.7 f", [](F0& f) { f.setDIPr(0, 1, 1, 1, 0.5, 229, 1); }, 2},
        {"iprimes: never moves", [](F0& f) { f.setDIPr(1, 0, 1, 1, 0.5, 229, 1); }, 0},
        {"both weighted: where it stood", [](F0& f) { f.setDIPr(1, 1, 1, 1, 0.5, 229, 1); }, 0},
        {"path: below f - max deviation", [](F0& f) { f.setDeviationParams(0.3, 0.9, 0, 0.5, 1); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F0 f0;
        evaluationSetUp(f0);
        c.select(f0);
        ready(f0);
        const Frame frame = prepareFrame(f0, kSeries150);
        int pos = 0;
        f0lib::eval_f0_cand(f0.state(), frame.pairs, 500, pos, frame.n, frame.stats);
        EXPECT_EQ(pos, c.position);
    }
}

TEST(F0Evaluation, RefinementClosesTheLastHarmonicOnlyBelowFmax) {
    const struct {
        const char* name;
        double top;  // highest partial
        int counted;  // partials in the energy
    } cases[] = {
        {"last harmonic wholly below Fmax", 3300, 22},
        {"last harmonic reaching past Fmax", 3450, 22},  // (23 + 0.5) x 150 > 3500
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F0 f0;
        evaluationSetUp(f0);
        ready(f0);
        const Frame frame = prepareFrame(f0, hannSpectrum(kBins, kBinWidth, harmonicSeries(150, c.top)));
        const State& st = f0.state();
        double energy = 0;
        for (int i = 1; i <= c.counted; ++i) energy += double(st.peaks[i].amp) * st.peaks[i].amp;
        const f0lib::Refined refined = f0lib::refineCandidate(st, frame.pairs, frame.n, 150.0);
        EXPECT_NEAR(refined.energy, energy, energy * 1e-9);
        EXPECT_NEAR(refined.f0, 150.0, 0.75);
    }
}

TEST(F0Evaluation, EnergyOnTheScaleOfTheGivenSpectrum) {
    // Scaling by a power of two leaves the normalised spectrum bit for bit the same.
    for (bool path : {false, true}) {
        SCOPED_TRACE(path);
        F0 f0;
        evaluationSetUp(f0);
        f0.setSpecParams(0.26, 0.14, 40, 3, 0.5);
        if (path) f0.setDeviationParams(0.3, 0.9, 0, 0.5, 3);
        ready(f0);
        std::vector<float> scaled = kSeries150;
        for (float& v : scaled) v *= 16.0f;
        const F0SlotArray a = estimate(f0, kSeries150);
        const F0SlotArray b = estimate(f0, scaled);
        for (int s = 0; s < 3; ++s) {
            SCOPED_TRACE(s);
            EXPECT_EQ(a[s][0].f0, b[s][0].f0);
            EXPECT_EQ(a[s][0].score, b[s][0].score);
            EXPECT_NEAR(b[s][0].energy, 256.0 * a[s][0].energy, 256.0 * a[s][0].energy * 1e-6);
        }
        // Unit partials through Hann lobes: about one per harmonic.
        EXPECT_NEAR(a[0][0].energy, 22.0, 22.0 * 0.15);
    }
}

TEST(F0Evaluation, DenseCombUsesTheLargeWorkList) {
    // N 8192: alternating bins give more than 1000 peaks.
    const struct {
        const char* name;
        std::function<void(F0&)> select;
    } cases[] = {
        {"spectral match", [](F0& f) { f.setSpecParams(0.26, 0.14, 40, 3, 0.5); }},
        {"per-harmonic path", [](F0& f) { f.setDeviationParams(0.3, 0.9, 0, 0.5, 3); }},
        {"freq_diff_stat", [](F0& f) { f.setDIPr(0, 1, 1, 1, 0.5, 229, 3); }},
    };
    const int fftSize = 8192, bins = fftSize / 2 + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F0 f0;
        evaluationSetUp(f0, 200, 250, 0, fftSize);
        c.select(f0);
        ready(f0);
        std::vector<float> spectrum(2 * bins);
        for (int k = 0; k < bins; ++k) spectrum[2 * k] = k % 2 ? 1.0f : 0.5f + 0.1f * static_cast<float>((k / 2) % 3);
        const F0SlotArray a = estimate(f0, spectrum);
        const State& st = f0.state();
        EXPECT_GE(st.workBuffer.size(), 1000u);
        for (int s = 0; s < 3; ++s) {
            // A candidate inside the limits, or none (f0 0) when no candidate fits at all.
            const float f = a[s][0].f0;
            EXPECT_TRUE(f == 0.0f || (f >= 200.0f && f <= 250.0f)) << f;
            EXPECT_TRUE(std::isfinite(a[s][0].score));
        }
        if (c.name == std::string("per-harmonic path")) {
            EXPECT_GT(a[0][0].f0, 0.0f);
        }
    }
}

}  // namespace

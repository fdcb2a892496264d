#include "dsp/f0histo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "f0_fixtures.h"

namespace {

using namespace f0test;
using f0lib::State;

// The analysis set-up of the f0 analysis: Fmax 3500, sub-harmonic factor 4 (280 points from 50 Hz).
void histogramSetUp(F0& f0, double f0min, double f0max) {
    configure(f0, 3500, f0min, f0max);
    ready(f0);
}

// Normalises and picks a generated spectrum; returns the peak count.
int picked(F0& f0, std::vector<float>& spectrum) {
    f0lib::normaliseSpectrum(f0.state(), spectrum.data());
    return f0lib::pickPeaksFourPoint(f0.state(), spectrum.data());
}

// The spacing of the grid around point p, in Hz.
double rowSpacing(const State& st, int p) { return f0lib::freq(st, std::min(p + 1, st.rows() - 1)) - f0lib::freq(st, p); }

const F0Candidate* bestFirstRecord(const F0SlotArray& slots) {
    const F0Candidate* best = &slots[0][0];
    for (const F0Slot& slot : slots)
        if (slot[0].score > best->score) best = &slot[0];
    return best;
}

// Every record of the array with an f0 within 1 % of f.
std::vector<F0Candidate> recordsNear(const F0SlotArray& slots, double f) {
    std::vector<F0Candidate> found;
    for (const F0Slot& slot : slots)
        for (const F0Candidate& c : slot)
            if (c.f0 != 0 && std::fabs(c.f0 - f) < 0.01 * f) found.push_back(c);
    return found;
}

TEST(F0Histogram, HarmonicToneVotesForItsSubharmonics) {
    F0 f0;
    histogramSetUp(f0, 50, 1000);
    std::vector<float> spectrum = hannSpectrum(kBins, kBinWidth, harmonicSeries(200, 3400));
    const int n = picked(f0, spectrum);
    ASSERT_EQ(n, 17);
    State& st = f0.state();
    f0lib::buildHisto(st, n);
    double energie = 0;
    for (int i = 1; i <= n; ++i) energie += st.peaks[i].level;

    // Row of 200 Hz: partial k votes as harmonic k; 100 Hz: 2k; 66.7 Hz: 3k.
    const struct {
        double f;
        int multiplier;
    } rows[] = {{200, 1}, {100, 2}, {200.0 / 3, 3}};
    f0lib::sumHisto(st, n);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.f);
        const int p = f0lib::point(st, r.f);
        for (int i = 1; i <= n; ++i) EXPECT_EQ(st.row(p)[i], r.multiplier * i) << "partial " << i;
        // Nearly the whole level of every partial (the interpolated partials are slightly off).
        EXPECT_GT(st.histoSums[p], 0.95 * energie);
        EXPECT_LE(st.histoSums[p], energie * (1 + 1e-6));
    }
    // Nothing is summed from the top row on.
    for (int p = st.topRow; p < st.rows(); ++p) EXPECT_EQ(st.histoSums[p], 0.0f);
}

TEST(F0Histogram, HarmonicToneGivesItsFundamental) {
    F0 f0;
    histogramSetUp(f0, 50, 1000);
    std::vector<float> spectrum = hannSpectrum(kBins, kBinWidth, harmonicSeries(200, 3400));
    F0SlotArray a{}, b{};
    f0.processFrame(0, spectrum.data(), a, b);

    const F0Candidate& best = *bestFirstRecord(a);
    EXPECT_NEAR(best.f0, 200.0, 1.0);
    // score = explained level / (irregularity x frame level), level ratio = explained / frame level.
    const double irregularity = best.levelRatio / best.score;
    EXPECT_LT(irregularity, 1.05);
    EXPECT_NEAR(best.levelRatio, 1.0, 0.01);

    for (double sub : {100.0, 200.0 / 3}) {
        SCOPED_TRACE(sub);
        const std::vector<F0Candidate> records = recordsNear(a, sub);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_LT(records[0].score, best.score);
        EXPECT_GT(records[0].levelRatio / records[0].score, 2.0);  // empty harmonics
    }
    // Every maximum makes one record at most: a multiple whose maximum is used is skipped.
    std::set<float> f0s;
    int records = 0;
    for (const F0Slot& slot : a)
        for (const F0Candidate& c : slot)
            if (c.f0 != 0) f0s.insert(c.f0), ++records;
    EXPECT_EQ(f0s.size(), static_cast<size_t>(records));
    // The energy is back on the scale of the spectrum as given: unit partials, Hann lobes.
    EXPECT_NEAR(best.energy, 17.0, 17.0 * 0.1);
}

TEST(F0Histogram, SinglePeakVotesForFiveHarmonicNumbers) {
    F0 f0;
    histogramSetUp(f0, 50, 500);
    std::vector<float> spectrum = hannSpectrum(kBins, kBinWidth, {{300, 1}});
    const int n = picked(f0, spectrum);
    ASSERT_EQ(n, 1);
    State& st = f0.state();
    // Exactly 300 Hz (the interpolation leaves the generated peak a little off, and at 300.8 Hz
    // the sixth sub-harmonic would lie above f0min).
    EXPECT_NEAR(st.peaks[1].freq, 300.0, 4.0);
    st.peaks[1].freq = 300.0f;
    f0lib::buildHisto(st, n);
    const double u = 300.0;

    std::set<int> numbers;
    for (int p = 0; p < st.rows(); ++p) {
        const int v = st.row(p)[1];
        if (v == 0) continue;
        numbers.insert(v);
        const double w = u / v, band = 0.4 * w / v, f = f0lib::freq(st, p);
        SCOPED_TRACE(testing::Message() << "point " << p << " at " << f << " Hz, harmonic " << v);
        EXPECT_GE(f, w - band - rowSpacing(st, p));
        EXPECT_LE(f, w + band + rowSpacing(st, p));
        EXPECT_GT(f, 50.0);
    }
    EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4, 5}));
    for (int v = 1; v <= 5; ++v) EXPECT_EQ(st.row(f0lib::point(st, u / v))[1], v);
    EXPECT_EQ(st.row(f0lib::point(st, 50.0))[1], 0);
}

TEST(F0Histogram, FewerMaximaLeaveSlotsEmpty) {
    // With f0max 90 Hz the single peak at 300 Hz votes only as harmonics 4 and 5.
    F0 f0;
    histogramSetUp(f0, 50, 90);
    std::vector<float> spectrum = hannSpectrum(kBins, kBinWidth, {{300, 1}});
    F0SlotArray a{}, b{};
    f0.processFrame(0, spectrum.data(), a, b);
    EXPECT_NEAR(a[0][0].f0, 75.0, 1.0);
    EXPECT_NEAR(a[1][0].f0, 60.0, 1.0);
    for (const F0Candidate& c : a[2]) {
        EXPECT_EQ(c.f0, 0.0f);
        EXPECT_EQ(c.score, 0.0f);
    }
}

TEST(F0Histogram, EveryFrameStartsFromAnEmptyHistogram) {
    const struct {
        const char* name;
        double f0min, f0max, factor;
        int fftSize;
    } cases[] = {
        {"analysis set-up", 50, 1000, 4, 2048},
        {"larger FFT", 50, 1000, 4, 4096},
        // A factor below 1/2 puts the top row at N, one beyond the last point.
        {"top row at N", 50, 1000, 0.1, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F0 f0;
        configure(f0, 3500, c.f0min, c.f0max, true, c.fftSize);
        f0.setSubFactor(c.factor);
        ready(f0);
        const int bins = c.fftSize / 2 + 1;
        const double binWidth = 44100.0 / c.fftSize;
        std::vector<F0SlotArray> results;
        for (int frame = 0; frame < 3; ++frame) {
            // Frames 0 and 2 are the same tone; frame 1 differs.
            std::vector<float> spectrum =
                hannSpectrum(bins, binWidth, harmonicSeries(frame == 1 ? 130 : 210, 3400));
            F0SlotArray a{}, b{};
            f0.processFrame(0, spectrum.data(), a, b);
            for (int32_t cell : f0.state().histogram) ASSERT_EQ(cell, 0);
            EXPECT_EQ(f0.state().topRow, 0);
            for (const F0Slot& slot : a)
                for (const F0Candidate& r : slot) EXPECT_TRUE(std::isfinite(r.f0) && std::isfinite(r.score));
            results.push_back(a);
        }
        EXPECT_EQ(std::memcmp(&results[0], &results[2], sizeof(F0SlotArray)), 0);
    }
    {
        SCOPED_TRACE("top row");
        F0 f0;
        configure(f0, 3500, 50, 1000);
        f0.setSubFactor(0.1);
        ready(f0);
        std::vector<float> spectrum = hannSpectrum(kBins, kBinWidth, harmonicSeries(210, 3400));
        const int n = picked(f0, spectrum);
        f0lib::buildHisto(f0.state(), n);
        EXPECT_EQ(f0.state().topRow, f0.state().rows());
        f0lib::clearHisto(f0.state(), n);
    }
}

TEST(F0HistogramHelpers, PointAndFrequency) {
    F0 f0;
    histogramSetUp(f0, 50, 1000);
    const State& st = f0.state();
    ASSERT_EQ(st.rows(), 280);
    int checked = 0;
    for (int p = 0; p < st.rows(); ++p) {
        const double f = f0lib::freq(st, p);
        if (f > st.Fmax) continue;
        EXPECT_EQ(f0lib::point(st, f), p) << f;
        ++checked;
    }
    EXPECT_EQ(checked, 277);  // 14000 / 3 = 4667 Hz and above lie beyond Fmax
    const struct {
        double f;
        int p;
    } cases[] = {
        {3500.01, 279}, {1e9, 279}, {50, 0}, {1, 0}, {0, 0}, {14000.0 / 279.6, 0}, {14000.0 / 279.4, 1}, {100, 140},
    };
    for (const auto& c : cases) EXPECT_EQ(f0lib::point(st, c.f), c.p) << c.f;
}

TEST(F0HistogramHelpers, NearestMaximum) {
    F0 f0;
    histogramSetUp(f0, 50, 1000);
    State& st = f0.state();
    const int b = f0lib::point(st, 200.0);  // 210
    ASSERT_EQ(b, 210);
    const struct {
        const char* name;
        std::vector<int> points;
        std::vector<float> sums;
        int expected;
    } cases[] = {
        {"empty list", {}, {}, -1},
        {"one maximum", {100}, {1}, 0},
        {"closest in the middle", {150, 208, 260}, {1, 1, 1}, 1},
        {"equal distance, equal sums: the later", {205, 215}, {3, 3}, 1},
        {"equal distance, later smaller: the later", {205, 215}, {3, 2}, 1},
        {"equal distance, later greater: the earlier", {205, 215}, {3, 4}, 0},
        {"last is closest", {100, 150, 209}, {1, 1, 1}, 2},
        {"exact hit", {180, 210, 240}, {1, 1, 1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(st.histoSums.begin(), st.histoSums.end(), 0.0f);
        st.maximaCount = static_cast<int>(c.points.size());
        for (size_t q = 0; q < c.points.size(); ++q) {
            st.histoMaxima[q] = {c.points[q], 0.0f};
            st.histoSums[c.points[q]] = c.sums[q];
        }
        EXPECT_EQ(f0lib::nearestMaximum(st, 200.0), c.expected);
    }
}

TEST(F0HistogramHelpers, LocalMaximaAndBestUnused) {
    F0 f0;
    histogramSetUp(f0, 50, 1000);
    State& st = f0.state();
    std::fill(st.histoSums.begin(), st.histoSums.end(), 0.0f);
    // Point 0 above point 1 records point 1; a plateau records its first and last point.
    const float sums[] = {5, 4, 1, 3, 1, 2, 2, 2, 0, 6, 6, 1};
    std::copy(std::begin(sums), std::end(sums), st.histoSums.begin());
    f0lib::findHistoMaxima(st);
    std::vector<int> points;
    for (int q = 0; q < st.maximaCount; ++q) points.push_back(st.histoMaxima[q].point);
    EXPECT_EQ(points, (std::vector<int>{1, 3, 5, 7, 9, 10}));

    EXPECT_EQ(f0lib::bestUnusedMaximum(st), 4);  // point 9, the earlier of the two sixes
    st.histoMaxima[4].mark = 120.0f;
    EXPECT_EQ(f0lib::bestUnusedMaximum(st), 5);
    for (int q = 0; q < st.maximaCount; ++q) st.histoMaxima[q].mark = 1.0f;
    EXPECT_EQ(f0lib::bestUnusedMaximum(st), -1);
}

// Peaks placed by hand: frequency, amplitude (level from it).
void placePeaks(State& st, const std::vector<std::pair<float, float>>& peaks) {
    for (size_t i = 0; i < peaks.size(); ++i) {
        st.peaks[i + 1].freq = peaks[i].first;
        st.peaks[i + 1].amp = peaks[i].second;
        st.peaks[i + 1].level = 20 * std::log10(peaks[i].second);
    }
}

TEST(F0HistogramHelpers, Irregularity) {
    F0 f0;
    histogramSetUp(f0, 50, 1000);
    State& st = f0.state();
    const double f = 100;
    const float L = 100.0f;  // 40 dB
    const struct {
        const char* name;
        std::vector<int> harmonics;  // those with a peak, all at level 40 dB
        int H;
        double expected;
    } cases[] = {
        {"no gap", {1, 2, 3, 4}, 4, 1.0},
        // Chord 0 -> 4: harmonic 3 is 30 dB below it; then 1 -> 4: another 10 dB. 1 + 2 x 40 / 120.
        {"one empty harmonic", {1, 2, 4}, 4, 1.0 + 2.0 * 40 / 120},
        {"single harmonic", {1}, 1, 1.0},
        {"long series without gap", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}, 22, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<float, float>> peaks;
        f0lib::HarmonicTable table{};
        for (int h : c.harmonics) {
            peaks.push_back({static_cast<float>(h * f), L});
            table[h] = static_cast<int>(peaks.size());
        }
        placePeaks(st, peaks);
        EXPECT_NEAR(f0lib::irregularity(st, f, table, c.H), c.expected, 1e-9);
    }
    // An empty harmonic in a long series raises it too.
    std::vector<std::pair<float, float>> peaks;
    f0lib::HarmonicTable table{};
    for (int h = 1; h <= 22; ++h) {
        if (h == 15) continue;
        peaks.push_back({static_cast<float>(h * f), L});
        table[h] = static_cast<int>(peaks.size());
    }
    placePeaks(st, peaks);
    EXPECT_GT(f0lib::irregularity(st, f, table, 22), 1.05);
}

TEST(F0HistogramHelpers, HarmonicSums) {
    F0 f0;
    histogramSetUp(f0, 50, 1000);
    State& st = f0.state();
    const double f = 100;
    // Deviations 0, 0.1 and 0.5 of the candidate: weights 1, ((0.4 - 0.1) / 0.35)^2 and 0.
    placePeaks(st, {{100, 10}, {210, 100}, {350, 1000}});
    f0lib::HarmonicTable table{};
    table[1] = 1, table[2] = 2, table[3] = 3;
    const double w2 = std::pow(0.3 / 0.35, 2);
    EXPECT_NEAR(f0lib::harmonicLevelSum(st, f, table, 3), 20 + w2 * 40, 1e-4);
    EXPECT_NEAR(f0lib::harmonicEnergy(st, table, 3), 100 + 1e4 + 1e6, 1e-3);
    EXPECT_NEAR(f0lib::lsqF0(st, f, table, 3), (1 * 10 * 100 + 2 * 100 * 210 + 3 * 1000 * 350.0) / (10 + 400 + 9000.0),
                1e-3);
    EXPECT_EQ(f0lib::lsqF0(st, f, table, 0), f);  // no entry: the candidate itself
    // A fit beyond f0max is held there.
    placePeaks(st, {{1500, 10}});
    table[1] = 1;
    EXPECT_EQ(f0lib::lsqF0(st, f, table, 1), 1000.0);
}

TEST(F0HistogramHelpers, HarmonicTable) {
    F0 f0;
    histogramSetUp(f0, 50, 1000);
    State& st = f0.state();
    const int p = f0lib::point(st, 100.0);
    // Two peaks vote as harmonic 2; the closer one to 200 Hz wins even when it comes later.
    placePeaks(st, {{100, 10}, {195, 10}, {201, 10}, {300, 10}, {420, 10}});
    for (int i = 1; i <= 5; ++i) st.row(p)[i] = i == 1 ? 1 : i == 2 || i == 3 ? 2 : i == 4 ? 3 : 4;
    f0lib::HarmonicTable table;
    table.fill(77);
    const int H = f0lib::harmonicTable(st, 100.0, 5, table);
    EXPECT_EQ(H, 4);
    EXPECT_EQ(table[1], 1);
    EXPECT_EQ(table[2], 3);
    EXPECT_EQ(table[3], 4);
    EXPECT_EQ(table[4], 5);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[8], 0);  // L = trunc(2 x (420 / 100 + 0.5)) = 9 entries cleared
    EXPECT_EQ(table[9], 77);

    // Harmonic numbers beyond the table are not entered; H stays inside it.
    placePeaks(st, {{100, 10}, {60000, 10}});
    st.row(p)[1] = 1;
    st.row(p)[2] = 2000;
    const int Hbig = f0lib::harmonicTable(st, 100.0, 2, table);
    EXPECT_EQ(Hbig, f0lib::kHarmonicTableSize - 1);
    EXPECT_EQ(table[1], 1);
    for (int h = 2; h < f0lib::kHarmonicTableSize; ++h) ASSERT_EQ(table[h], 0) << h;
    for (int i = 1; i <= 5; ++i) st.row(p)[i] = 0;
}

TEST(F0HistogramHelpers, StrongestLowPeak) {
    F0 f0;
    histogramSetUp(f0, 50, 1000);
    State& st = f0.state();
    placePeaks(st, {{100, 5}, {200, 9}, {300, 9}, {1200, 50}});
    const struct {
        double limit, expected;
    } cases[] = {{0, 200}, {150, 200}, {250, 300}, {300, 1000}, {2000, 1000}};
    for (const auto& c : cases) EXPECT_EQ(f0lib::strongestLowPeak(st, c.limit, 4), c.expected) << c.limit;
}

TEST(F0HistogramHelpers, InsertCandidate) {
    auto rec = [](float f0, float score) { return F0Candidate{f0, score, 0, 0}; };
    const struct {
        const char* name;
        std::vector<F0Candidate> before;  // five records
        F0Candidate added;
        std::vector<float> f0s;  // after
    } cases[] = {
        {"full slot of higher scores", {rec(1, .9f), rec(2, .8f), rec(3, .7f), rec(4, .6f), rec(5, .5f)}, rec(9, .4f),
         {1, 2, 3, 4, 5}},
        {"takes the first empty record", {rec(1, .9f), rec(2, .8f), rec(0, 0), rec(0, 0), rec(0, 0)}, rec(9, .1f),
         {1, 2, 9, 0, 0}},
        {"empty record before a higher score", {rec(1, .9f), rec(0, 0), rec(3, .95f), rec(4, .6f), rec(0, 0)},
         rec(9, .1f), {1, 9, 0, 3, 4}},
        {"equal score goes first", {rec(1, .9f), rec(2, .8f), rec(3, .7f), rec(4, .6f), rec(5, .5f)}, rec(9, .8f),
         {1, 9, 2, 3, 4}},
        {"best of all", {rec(1, .9f), rec(2, .8f), rec(0, 0), rec(0, 0), rec(0, 0)}, rec(9, 1.5f), {9, 1, 2, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F0Slot slot;
        std::copy(c.before.begin(), c.before.end(), slot.begin());
        f0lib::insertCandidate(slot, c.added);
        std::vector<float> f0s;
        for (const F0Candidate& r : slot) f0s.push_back(r.f0);
        EXPECT_EQ(f0s, c.f0s);
    }
}

}  // namespace

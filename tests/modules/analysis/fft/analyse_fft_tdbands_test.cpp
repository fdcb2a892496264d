// The transient detection bands of the FFT analysis method: band list of every level, the
// strength bands, the harmonic band sets and their value semantics. 44 100 Hz, hanning 1024,
// N = 1024, detection on, unless a case says otherwise.
#include <gtest/gtest.h>

#include <vector>

#include "modules/analysis/fft_method_fixture.h"

namespace {

using namespace fft_test;
using Range = norvix::Range<int>;

Fft& detecting(FftSetup& s) {
    s.g.mAnalysis[0].mOTFlag = true;
    return s.makeAndConnect();
}

std::vector<Range> ranges(const Fft::BandList& bands) { return {bands.begin(), bands.end()}; }

TEST(FftTransientBands, LevelsOfTheBandList) {
    struct Case {
        const char* name;
        int lo, size;
        float entropy, bwSing;  // E = entropy x bwSing
        int units;              // D
        int unit;               // u expected
        int levelOne;           // bands of the finest level
        std::vector<int> coarser;  // bands per coarser level, W = 2u, 3u, ...
    } cases[] = {
        {"S 100, E 40, D 8", 10, 100, 8.0f, 5.0f, 8, 5, 13, {3}},
        {"E/D 2.5 rounds to even", 10, 100, 4.0f, 5.0f, 8, 2, 43, {18, 9, 5, 3, 1}},
        {"S 30, E 40: no band", 10, 30, 8.0f, 5.0f, 8, 4, 0, {}},
        {"D 6 leaves a count to fill", 10, 100, 8.0f, 5.0f, 6, 7, 9, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FftSetup s;
        Fft& fft = detecting(s);
        fft.mTransDetBand[0] = c.lo;
        fft.mTransDetBand[1] = c.lo + c.size - 1;
        fft.mBandEntropy = c.entropy;
        fft.mBWSing = c.bwSing;
        fft.mBandLayoutParam = c.units;
        fft.getTDBands();
        EXPECT_EQ(fft.tdBaseUnit(), c.unit);

        std::vector<Range> expected;
        const int D = c.units, u = c.unit;
        for (int i = 0; i < c.levelOne; ++i) expected.emplace_back(c.lo + i * u, c.lo + (i + D) * u - 1);
        for (size_t level = 0; level < c.coarser.size(); ++level) {
            const int W = int(level + 2) * u;
            for (int j = 0; j < c.coarser[level]; ++j) expected.emplace_back(c.lo + j * W, c.lo + j * W + D * W - 1);
        }
        const size_t built = expected.size();
        while (expected.size() % 4 != 0) expected.emplace_back(0, -1);
        EXPECT_EQ(fft.mHistBandCount, int(expected.size()));
        EXPECT_EQ(ranges(fft.mvTDBands), expected);
        // Every band lies in the detection band.
        for (size_t b = 0; b < built; ++b) {
            EXPECT_GE(fft.mvTDBands[b].first, c.lo);
            EXPECT_LE(fft.mvTDBands[b].last, c.lo + c.size - 1);
        }
        for (size_t b = built; b < expected.size(); ++b) EXPECT_EQ(fft.mvTDBands[b].size(), 0);
    }
}

TEST(FftTransientBands, DefaultConnection) {
    FftSetup s;
    Fft& fft = detecting(s);
    EXPECT_FLOAT_EQ(fft.mBWSing, 5.0f);
    EXPECT_EQ(fft.mTransDetBand[0], 1);
    EXPECT_EQ(fft.mTransDetBand[1], 511);
    EXPECT_EQ(fft.tdBaseUnit(), 6);
    EXPECT_EQ(fft.mHistBandCount, 176);
    ASSERT_EQ(fft.mvTDBands.size(), 176u);
    // 78 bands of the finest level, then 35, 21, 14, 10, 7, 5, 3, 2 and 1 at W = 12 .. 60.
    EXPECT_EQ(fft.mvTDBands[0], Range(1, 48));
    EXPECT_EQ(fft.mvTDBands[77], Range(1 + 77 * 6, 48 + 77 * 6));
    EXPECT_EQ(fft.mvTDBands[78], Range(1, 96));
    EXPECT_EQ(fft.mvTDBands[78 + 34], Range(1 + 34 * 12, 96 + 34 * 12));
    EXPECT_EQ(fft.mvTDBands[175], Range(1, 480));
    // Mode 1, the default: the strength is measured over the detection band.
    EXPECT_EQ(ranges(fft.mvTDEvalBands), std::vector<Range>{Range(1, 511)});
    EXPECT_FALSE(fft.mHarmBandsOn);
    EXPECT_EQ(fft.mtdNumHarmSets, 0);
    EXPECT_LE(fft.mvTDBands.capacity(), 176u);
}

TEST(FftTransientBands, StrengthBandsByMode) {
    struct Case {
        int mode;
        int size;  // S of the detection band from bin 10
        std::vector<Range> expected;
    } cases[] = {
        {0, 100, {}},  // filled below: the finest level only
        {0, 30, {}},   // no band: an empty copy
        {1, 100, {Range(10, 109)}},
        {2, 100, {Range(0, 512)}},
        {4, 100, {}},  // bit value 4 chooses nothing here: mode 0's bands
    };
    for (Case c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.size);
        FftSetup s;
        Fft& fft = detecting(s);
        fft.mTransDetBand[0] = 10;
        fft.mTransDetBand[1] = 10 + c.size - 1;
        fft.mBandEntropy = 8.0f;
        fft.mBWSing = 5.0f;
        fft.mStrengthEval = c.mode;
        fft.getTDBands();
        if ((c.mode & 3) == 0 && c.size == 100)
            for (int i = 0; i < 13; ++i) c.expected.emplace_back(10 + 5 * i, 49 + 5 * i);
        EXPECT_EQ(ranges(fft.mvTDEvalBands), c.expected);
    }
}

TEST(FftTransientBands, EmptyDetectionBandIsRefusedAndChangesNothing) {
    FftSetup s;
    Fft& fft = detecting(s);
    const std::vector<Range> before = ranges(fft.mvTDBands);
    const std::vector<Range> evalBefore = ranges(fft.mvTDEvalBands);
    fft.mTransDetBand[0] = 20;
    fft.mTransDetBand[1] = 19;
    try {
        fft.getTDBands();
        FAIL() << "no error";
    } catch (const krv::InternalError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        EXPECT_STREQ(e.what(), "Korvane::InternalError::getTDBandsmTransDetBand not allowed to be empty\n");
    }
    EXPECT_EQ(ranges(fft.mvTDBands), before);
    EXPECT_EQ(ranges(fft.mvTDEvalBands), evalBefore);
    EXPECT_EQ(fft.mHistBandCount, 176);
}

// A long window with a narrow band of single bins: reserving the square of the finest band count
// would take gigabytes; the set-up reserves what it builds.
TEST(FftTransientBands, ReservationIsTheCountBuilt) {
    FftSetup s({{"hanning", 65536}}, 65536);
    s.g.mAnalysis[0].mTdNument = 2.0f;
    Fft& fft = detecting(s);
    EXPECT_FLOAT_EQ(fft.mBWSing, 5.0f);
    EXPECT_EQ(fft.tdBaseUnit(), 1);
    ASSERT_GT(fft.mHistBandCount, 32760);
    EXPECT_EQ(fft.mvTDBands[32759], Range(1 + 32759, 8 + 32759));
    EXPECT_EQ(fft.mvTDBands[32760], Range(1, 16));
    EXPECT_LE(fft.mvTDBands.capacity(), size_t(fft.mHistBandCount));
    // The history matrices start empty.
    EXPECT_EQ(fft.mHistBandCounts.size(), 0u);
    EXPECT_EQ(fft.mHistBandLevels.size(), 0u);
    EXPECT_EQ(fft.mHistTimes.size(), 0);
}

TEST(FftTransientBands, HarmonicParameters) {
    FftSetup s;
    Fft& fft = detecting(s);
    fft.mHarmBandCount = 3;
    float bw;
    int half, start, span, step;
    fft.getTDHarmParams(bw, half, start, span, step);
    EXPECT_FLOAT_EQ(bw, 1.5f);
    EXPECT_EQ(half, 4);  // 1.5 x 5 / 2 = 3.75
    EXPECT_EQ(step, 1);
    EXPECT_EQ(start, 10);
    EXPECT_EQ(span, 30);
    // A narrow factor counts as 0.9; an oversampled FFT moves in steps of N / M.
    FftSetup wide({{"hanning", 512}}, 2048);
    Fft& oversampled = detecting(wide);
    oversampled.mHarmBandWidth = 0.5f;
    oversampled.mHarmBandCount = 2;
    oversampled.getTDHarmParams(bw, half, start, span, step);
    EXPECT_FLOAT_EQ(bw, 0.9f);
    EXPECT_EQ(step, 4);
    EXPECT_EQ(half, int(std::nearbyint(0.9f * oversampled.mBWSing * 0.5f)));
    EXPECT_EQ(start % 4, 0);
    EXPECT_GE(start, 2 * half + 2);
    EXPECT_LT(start, 2 * half + 2 + 4);
    EXPECT_EQ(span, 2 * start);
}

TEST(FftTransientBands, HarmonicSets) {
    FftSetup s;
    s.g.mAnalysis[0].mTdHarmbdN = 4;
    Fft& fft = detecting(s);
    EXPECT_TRUE(fft.mHarmBandsOn);
    ASSERT_GT(fft.mtdNumHarmSets, 0);
    EXPECT_EQ(fft.mtdNumHarmSets % 4, 0);
    EXPECT_EQ(fft.mvTDHarmBands.size(), size_t(fft.mtdNumHarmSets));
    EXPECT_EQ(fft.mvTDHarmValues.size(), size_t(fft.mtdNumHarmSets));

    // The spacing of a set: its first band's first bin plus the half width 4.
    std::vector<int> spacings;
    for (const Fft::BandList& set : fft.mvTDHarmBands)
        if (!set.empty()) spacings.push_back(set.front().first + 4);
    ASSERT_FALSE(spacings.empty());
    EXPECT_EQ(spacings.front(), 10);
    const Fft::BandList& first = fft.mvTDHarmBands[0];
    ASSERT_EQ(first.size(), 50u);  // (511 - 4) / 10
    EXPECT_EQ(first[0], Range(6, 14));
    EXPECT_EQ(first[1], Range(16, 24));
    EXPECT_EQ(first[49], Range(496, 504));
    auto has = [&](int f) { return std::find(spacings.begin(), spacings.end(), f) != spacings.end(); };
    EXPECT_TRUE(has(11));
    EXPECT_FALSE(has(20));  // a multiple of 10
    EXPECT_FALSE(has(30));
    EXPECT_TRUE(has(21));
    EXPECT_FALSE(has(22));  // a multiple of 11
    EXPECT_TRUE(has(113));  // prime, 4 x 113 + 4 <= 511
    EXPECT_FALSE(has(127));  // prime, 4 x 127 + 4 > 511
    for (size_t k = 0; k < spacings.size(); ++k) {
        const Fft::BandList& set = fft.mvTDHarmBands[k];
        const int f = spacings[k];
        ASSERT_EQ(set.size(), size_t((511 - 4) / f)) << f;
        ASSERT_EQ(fft.mvTDHarmValues[k].size(), set.size());
        for (size_t j = 0; j < set.size(); ++j) EXPECT_EQ(set[j], Range(int(j + 1) * f - 4, int(j + 1) * f + 4));
        for (float v : fft.mvTDHarmValues[k]) EXPECT_EQ(v, 0.0f);
        for (size_t i = 0; i < k; ++i) EXPECT_NE(f % spacings[i], 0) << f << " " << spacings[i];
    }
    // The filler sets are empty.
    for (size_t k = spacings.size(); k < fft.mvTDHarmBands.size(); ++k) {
        EXPECT_TRUE(fft.mvTDHarmBands[k].empty());
        EXPECT_TRUE(fft.mvTDHarmValues[k].empty());
    }
    EXPECT_LT(fft.mtdNumHarmSets - int(spacings.size()), 4);
}

TEST(FftTransientBands, HarmonicSetsSwitchedOff) {
    struct Case {
        const char* name;
        int parts;
        float width;
    } cases[] = {
        {"100 x 10 + 4 beyond bin 511", 100, 1.5f},
        {"no partial", 0, 1.5f},
        {"no width", 4, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FftSetup s;
        s.g.mAnalysis[0].mTdHarmbdN = c.parts;
        s.g.mAnalysis[0].mTdHarmbdBw = c.width;
        Fft& fft = detecting(s);
        EXPECT_FALSE(fft.mHarmBandsOn);
        EXPECT_EQ(fft.mtdNumHarmSets, 0);
        EXPECT_TRUE(fft.mvTDHarmBands.empty());
        EXPECT_TRUE(fft.mvTDHarmValues.empty());
    }
}

TEST(FftTransientBands, HarmonicSetsSkipSpacingsStartingBelowTheBand) {
    FftSetup s;
    s.g.mAnalysis[0].mTdHarmbdN = 2;
    s.g.mAnalysis[0].mTdBandLo = 30 * 44100.0f / 1024;  // bin 30
    Fft& fft = detecting(s);
    EXPECT_EQ(fft.mTransDetBand[0], 30);
    ASSERT_FALSE(fft.mvTDHarmBands.empty());
    // The first spacing whose first band starts at bin 30 or above: 34.
    EXPECT_EQ(fft.mvTDHarmBands[0].front(), Range(30, 38));
}

TEST(FftTransientBands, SetsAreValuesOfTheirOwn) {
    FftSetup s;
    s.g.mAnalysis[0].mTdHarmbdN = 4;
    Fft& fft = detecting(s);
    std::vector<Fft::BandList> bands = fft.mvTDHarmBands;
    std::vector<std::vector<float>> values = fft.mvTDHarmValues;
    bands[0][0] = Range(100, 200);
    values[0][0] = 3.0f;
    EXPECT_EQ(fft.mvTDHarmBands[0][0], Range(6, 14));
    EXPECT_EQ(fft.mvTDHarmValues[0][0], 0.0f);
    // Growing keeps the sets and appends empty ones; new entries of a set are empty ranges.
    const size_t before = fft.mvTDHarmBands.size();
    fft.mvTDHarmBands.resize(before + 4);
    EXPECT_EQ(fft.mvTDHarmBands[0].size(), 50u);
    EXPECT_TRUE(fft.mvTDHarmBands[before].empty());
    fft.mvTDHarmBands[before].resize(2);
    EXPECT_EQ(fft.mvTDHarmBands[before][1].size(), 0);
}

// Every set-up, at reset too, builds the bands again from the settings.
TEST(FftTransientBands, ResetBuildsTheSameBands) {
    FftSetup s;
    s.g.mAnalysis[0].mTdHarmbdN = 4;
    Fft& fft = detecting(s);
    const std::vector<Range> bands = ranges(fft.mvTDBands);
    const int sets = fft.mtdNumHarmSets;
    fft.reset();
    EXPECT_EQ(ranges(fft.mvTDBands), bands);
    EXPECT_EQ(fft.mtdNumHarmSets, sets);
    EXPECT_EQ(fft.mHistBandCounts.size(), 0u);
}

}  // namespace

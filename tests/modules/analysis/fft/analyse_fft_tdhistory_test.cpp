// The band history of the transient detection: capacities, the first columns, band counts of
// marked bins, recycling of old columns, frames that end the history and the refused layouts.
// Hand-built frames; 44 100 Hz, hanning 1024, N = 1024, detection on (176 bands, mBWSing 5).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/analysis/fft_method_fixture.h"

namespace {

using namespace fft_test;

// Feeds hand-built frames to Fft::updateActAndPast and reads back the band history: counts per
// band and column, one time per column, and a list that orders the columns by age. The marked bins
// of a frame's strong mask are summed per band and stored in a new or recycled column. Column
// numbers are storage positions, so the tests use the order list to speak of time. Tests that
// switch to another valid band layout call getTDBands before the first frame.
constexpr int kBins = 513;
// A quarter of 1024 is 256 samples, or 256 / 44 100 = 5.805 ms.
constexpr double kStep = 0.25 * 1024 / kRate;  // the spacing of the first columns

// The flag has to be set before makeAndConnect, since the tests expect the 176-band layout as soon
// as this returns.
Fft& detecting(FftSetup& s) {
    s.g.mAnalysis[0].mOTFlag = true;
    return s.makeAndConnect();
}

// A frame at time t whose strong mask holds the bins first .. last.
AnaFrame frame_at(double t, int first = 0, int last = -1, int valid = 1024) {
    // 1026 values are two parts for each of 513 bins. The default range 0 .. -1 is empty and marks
    // nothing; a valid count below 1024 stands for a frame cut by the end of the sound.
    AnaFrame f(1026, 0x800);
    f.mHeader.mTime = t;
    f.mHeader.inSegEndTime = t;
    f.mHeader.mExt.mWinLength = 1024;
    f.mHeader.mSampleCount = valid;
    f.mvTransPeakMask.resize(kBins);
    for (int k = first; k <= last; ++k) f.mvTransPeakMask[k] = 1;
    return f;
}

std::vector<int> order(const Fft& fft) { return {fft.mHistOrder.begin(), fft.mHistOrder.end()}; }

// c is a storage position, not an age: after recycling, column 2 can be newer than column 4.
std::vector<float> column(const Fft& fft, int c) {
    const auto view = fft.mHistBandCounts.column(c);
    return {view.begin(), view.end()};
}

// Band b's value: its marked bins in single-sinusoid widths.
float expected_count(const Fft& fft, const AnaFrame& f, int b) {
    // Both ends belong to the band. With mBWSing 5, 48 marked bins give 48 / 5 = 9.6.
    const norvix::Range<int> band = fft.mvTDBands[b];
    int marked = 0;
    for (int k = band.first; k <= band.last; ++k) marked += f.mvTransPeakMask[k] != 0;
    return float(marked) * (1.0f / fft.mBWSing);
}

TEST(FftTransientHistory, CapacitiesAndTheFirstColumns) {
    FftSetup s;
    Fft& fft = detecting(s);
    ASSERT_EQ(fft.mHistBandCount, 176);
    const double t = 1.0;
    fft.updateActAndPast(frame_at(t));

    ASSERT_EQ(fft.mHistBandLevels.rows(), 176);
    ASSERT_EQ(fft.mHistBandLevels.cols(), 1);
    for (int b = 0; b < 78; ++b) EXPECT_FLOAT_EQ(fft.mHistBandLevels(b, 0), 9.6f) << b;  // 48 bins / 5
    // The second unit follows the first 78 bands; its bands have 96 bins, 96 / 5 = 19.2.
    for (int b = 78; b < 78 + 35; ++b) EXPECT_FLOAT_EQ(fft.mHistBandLevels(b, 0), 19.2f) << b;
    for (int b = 0; b < 176; ++b)
        EXPECT_FLOAT_EQ(fft.mHistBandLevels(b, 0), fft.mvTDBands[b].size() / 5.0f) << b;

    // low = t - 0.021825 s: three zero columns a quarter window apart, then the frame's.
    EXPECT_NEAR(1024 * (fft.mAvTransTime * fft.mHoldOff + fft.mHistTime), 0.021825, 1e-6);
    // Three steps back are 0.017415 s, still within 0.021825 s; a fourth, at 0.02322 s, would fall
    // before low.
    ASSERT_EQ(fft.mHistTimes.size(), 4);
    const double times[] = {t - kStep, t - 2 * kStep, t - 3 * kStep, t};
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(fft.mHistTimes[c], times[c], 1e-12) << c;
    // The zero columns are stored going back in time, so the order by age starts at column 2 (t -
    // 3 steps) and ends with the frame in column 3.
    EXPECT_EQ(order(fft), (std::vector<int>{2, 1, 0, 3}));
    ASSERT_EQ(fft.mHistBandCounts.rows(), 176);
    ASSERT_EQ(fft.mHistBandCounts.cols(), 4);
    for (int c = 0; c < 4; ++c)
        for (float v : column(fft, c)) ASSERT_EQ(v, 0.0f) << c;
}

TEST(FftTransientHistory, BandValuesCountTheMarkedBins) {
    struct Case {
        const char* name;
        int first, last;
    } cases[] = {
        {"all bins", 0, 512},
        {"the first band exactly", 1, 48},
        {"one bin", 100, 100},
        {"a stretch across units", 37, 203},
        {"the band's top edge", 500, 512},
        {"none", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FftSetup s;
        Fft& fft = detecting(s);
        const AnaFrame f = frame_at(2.0, c.first, c.last);
        fft.updateActAndPast(f);
        const std::vector<float> values = column(fft, 3);
        for (int b = 0; b < 176; ++b) ASSERT_NEAR(values[b], expected_count(fft, f, b), 1e-5) << b;
        // Exact equality is wanted here: a fully marked band has to reach its level to the last
        // bit, without rounding to either side.
        if (c.first == 0 && c.last == 512) {
            for (int b = 0; b < 176; ++b) ASSERT_EQ(values[b], fft.mHistBandLevels(b, 0)) << b;
        }
    }
}

TEST(FftTransientHistory, FillerRowsKeepTheirFill) {
    FftSetup s;
    Fft& fft = detecting(s);
    fft.mBandLayoutParam = 6;  // u 8: 131 bands and one filler
    fft.getTDBands();
    ASSERT_EQ(fft.mHistBandCount % 4, 0);
    ASSERT_EQ(fft.mvTDBands.back().size(), 0);
    // Emptied so that no rows of an earlier layout remain when the frame below is counted with 132
    // rows.
    fft.mHistBandCounts.clear();
    fft.mHistBandLevels.clear();
    fft.updateActAndPast(frame_at(1.0, 0, 512));
    const int filler = fft.mHistBandCount - 1;
    // A level of 1 with a count of 0 makes the row's ratio 0; a level of 0 would make it 0 / 0.
    EXPECT_EQ(fft.mHistBandLevels(filler, 0), 1.0f);
    EXPECT_EQ(fft.mHistBandCounts(filler, 3), 0.0f);
    EXPECT_FLOAT_EQ(fft.mHistBandCounts(0, 3), fft.mHistBandLevels(0, 0));
}

TEST(FftTransientHistory, OldColumnsAreRecycled) {
    FftSetup s;
    Fft& fft = detecting(s);
    const double t0 = 1.0;
    fft.updateActAndPast(frame_at(t0));
    // No frame evaluated yet: nothing expires, a column is appended.
    fft.updateActAndPast(frame_at(t0 + kStep, 0, 512));
    EXPECT_EQ(order(fft), (std::vector<int>{2, 1, 0, 3, 4}));
    EXPECT_EQ(fft.mHistTimes.size(), 5);

    // The front column (t0 - 3 steps) lies before the limit, the next one (t0 - 2 steps) not.
    const double span = 1024 * (fft.mActTime + fft.mHistTime + fft.mAvTransTime * fft.mHoldOff);
    // Puts the limit, mTrLastTime - span, at t0 - 2.5 steps, between the two oldest columns.
    fft.mTrLastTime = t0 - 2.5 * kStep + span;
    fft.updateActAndPast(frame_at(t0 + 2 * kStep, 10, 20));
    // Column 2 leaves the front, takes the new frame and goes to the back, so the matrix does not
    // grow.
    EXPECT_EQ(order(fft), (std::vector<int>{1, 0, 3, 4, 2}));
    EXPECT_EQ(fft.mHistTimes.size(), 5);
    EXPECT_DOUBLE_EQ(fft.mHistTimes[2], t0 + 2 * kStep);
    // The front is now column 1 at t0 - 2 steps, which the limit still keeps, so a sixth column is
    // needed.
    fft.updateActAndPast(frame_at(t0 + 3 * kStep));
    EXPECT_EQ(order(fft), (std::vector<int>{1, 0, 3, 4, 2, 5}));
    EXPECT_EQ(fft.mHistBandCounts.cols(), 6);

    // Everything expired: the columns come round in time order, the fully marked one with its
    // old values cleared.
    fft.mTrLastTime = t0 + 100.0;
    // One column is reused per frame although all have expired: the four frames take 1, 0, 3 and 4
    // in turn, so column 4 gets k = 3, the time t0 + 7 steps.
    for (int k = 0; k < 4; ++k) fft.updateActAndPast(frame_at(t0 + (4 + k) * kStep));
    EXPECT_EQ(order(fft), (std::vector<int>{2, 5, 1, 0, 3, 4}));
    EXPECT_EQ(fft.mHistTimes.size(), 6);
    EXPECT_DOUBLE_EQ(fft.mHistTimes[4], t0 + 7 * kStep);
    for (float v : column(fft, 4)) ASSERT_EQ(v, 0.0f);
}

TEST(FftTransientHistory, FramesTooCloseWithTheAutomaticStep) {
    FftSetup s;
    Fft& fft = detecting(s);
    fft.mAutoStepPreserve = true;
    const double slack = 0.5 * (1024 / kRate) / s.g.mOversamp;
    const double t0 = 1.0;
    fft.updateActAndPast(frame_at(t0));
    fft.updateActAndPast(frame_at(t0 + 0.9 * slack, 0, 512));
    EXPECT_EQ(fft.mHistTimes.size(), 4);
    // The dropped frame must not become the new reference: this one is 1.1 slacks from t0 but 0.2
    // from the dropped one, which would drop it too.
    fft.updateActAndPast(frame_at(t0 + 1.1 * slack));
    EXPECT_EQ(fft.mHistTimes.size(), 5);
    // Without the automatic step any later frame counts.
    fft.mAutoStepPreserve = false;
    fft.updateActAndPast(frame_at(t0 + 1.2 * slack));
    EXPECT_EQ(fft.mHistTimes.size(), 6);
}

TEST(FftTransientHistory, AFrameCutByTheEndStopsTheHistory) {
    FftSetup s;
    Fft& fft = detecting(s);
    fft.updateActAndPast(frame_at(1.0));
    fft.updateActAndPast(frame_at(1.0 + kStep, 0, 512, 700));
    // Column 4 is entered as -(4 + 1) = -5; the added 1 keeps a closed column 0 distinct from an
    // open one. Its counts stay 0 although the cut frame had every bin marked.
    EXPECT_EQ(order(fft), (std::vector<int>{2, 1, 0, 3, -5}));
    for (float v : column(fft, 4)) ASSERT_EQ(v, 0.0f);
    // The negative entry at the back closes the history, so even a complete frame adds no column.
    fft.updateActAndPast(frame_at(1.0 + 2 * kStep, 0, 512));
    EXPECT_EQ(fft.mHistTimes.size(), 5);
    EXPECT_EQ(order(fft).back(), -5);

    // A reset empties the history; the next frame starts it again.
    fft.reset();
    EXPECT_TRUE(fft.mHistOrder.empty());
    EXPECT_EQ(fft.mHistTimes.size(), 0);
    fft.updateActAndPast(frame_at(5.0, 0, 512));
    EXPECT_EQ(order(fft), (std::vector<int>{2, 1, 0, 3}));
    EXPECT_FLOAT_EQ(fft.mHistBandCounts(0, 3), 9.6f);
}

TEST(FftTransientHistory, NoBandsNoHistory) {
    FftSetup s;
    Fft& fft = detecting(s);
    // These settings leave getTDBands without a single band.
    fft.mTransDetBand[0] = 10;
    fft.mTransDetBand[1] = 39;
    fft.mBandEntropy = 8.0f;
    fft.getTDBands();
    ASSERT_EQ(fft.mHistBandCount, 0);
    EXPECT_NO_THROW(fft.updateActAndPast(frame_at(1.0, 0, 512)));
    EXPECT_EQ(fft.mHistTimes.size(), 0);
    EXPECT_TRUE(fft.mHistOrder.empty());
    EXPECT_EQ(fft.mHistBandLevels.size(), 0u);
}

TEST(FftTransientHistory, LayoutsThatDisagreeAreRefused) {
    struct Case {
        const char* name;
        // Runs on the connected method before its first frame, so the mismatch is met by that
        // frame's update.
        std::function<void(Fft&)> spoil;
        // The numbers are the bands of the failing unit, its offset and their sum: with 80 rows
        // the first 78 fit and the second unit fails at 78 + 35 = 113.
        std::string text;
    } cases[] = {
        {"a band one bin short", [](Fft& f) { f.mvTDBands[5].last -= 1; },
         "Korvane::InternalError::evaluateTDBandsband count mistmatch"},
        {"rows for 8 bands", [](Fft& f) { f.mHistBandCount = 8; },
         "Korvane::InternalError::Fft::evaluateTDBands::HistTrMaxN/HistTrN array size too small"
         "offset knumbands 78 off 0 tot 78\n"},
        {"rows for 80 bands", [](Fft& f) { f.mHistBandCount = 80; },
         "Korvane::InternalError::Fft::evaluateTDBands::HistTrMaxN/HistTrN array size too small"
         "offset knumbands 35 off 78 tot 113\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FftSetup s;
        Fft& fft = detecting(s);
        c.spoil(fft);
        try {
            fft.updateActAndPast(frame_at(1.0));
            ADD_FAILURE() << "no error";
        } catch (const krv::InternalError& e) {
            EXPECT_EQ(e.exitValue(), -1);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

}  // namespace

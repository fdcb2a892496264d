// The band significance test of the transient decision on scripted histories: the Wilson bounds,
// empty and incomplete histories, the weights, the centre localisation, the beat grid and an
// empty band list. One history band unless said; windows of 1000 samples, avT = 0.01 s.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/analysis/fft_method_fixture.h"
#include "norvix/norvix_error.h"

namespace {

using namespace fft_test;

constexpr double kUndefined = -4611686018427387904.0;

struct Slot {
    double time;
    float count;
    bool incomplete = false;
};

struct BandTest : ::testing::Test {
    void SetUp() override {
        s.g.mAnalysis[0].mOTFlag = true;
        fft = &s.makeAndConnect();
        fft->mAvTransTime = 1e-5;  // avT 0.01 s for windows of 1000 samples
        fft->mHistTime = 5e-5;     // past window 0.05 s
        fft->mHoldOff = 0.5f;
        fft->mConfidence2 = 6.25f;
        fft->mKeepScale = false;
        fft->mBeatPositions.clear();
        fft->mTrBeatCursor = 0;
    }

    // Replaces the history by the given slots (oldest first) with one capacity per band.
    void history(const std::vector<Slot>& slots, float capacity, int bands = 1) {
        fft->mHistBandCount = bands;
        fft->mHistBandLevels.resize(bands, 1, capacity);
        for (int b = 0; b < bands; ++b) fft->mHistBandLevels(b, 0) = capacity;
        fft->mHistBandCounts.resize(bands, int(slots.size()), 0.0f);
        fft->mHistTimes.clear();
        while (!fft->mHistOrder.empty()) fft->mHistOrder.pop_front();
        for (size_t k = 0; k < slots.size(); ++k) {
            fft->mHistTimes.push_back(slots[k].time);
            for (int b = 0; b < bands; ++b) fft->mHistBandCounts(b, int(k)) = slots[k].count;
            fft->mHistOrder.push_back(slots[k].incomplete ? -int(k) - 1 : int(k));
        }
    }

    AnaFrame frame(double t, double inputTime = -1.0) {
        AnaFrame f(1026, 0x800);
        f.mHeader.inSegEndTime = t;
        f.mHeader.mTime = inputTime < 0.0 ? t : inputTime;
        f.mHeader.mExt.mWinLength = 1000;
        return f;
    }

    int test(const AnaFrame& f, double act = 0.02) {
        return fft->transientBandTest(f, act, nullptr, nullptr, centre, boundary);
    }
    float state(int slot, int band = 0) const { return fft->mHistBandState[slot][band]; }

    FftSetup s;
    Fft* fft = nullptr;
    double centre = 0.0;
    bool boundary = false;
};

TEST_F(BandTest, WilsonBoundsDecide) {
    struct Case {
        float capacity, past, future;
        float upper, lower;
        int significant;
    };
    const std::vector<Case> cases = {
        {100.0f, 0.0f, 100.0f, 0.0588f, 0.9412f, 1},
        {1.0f, 0.0f, 1.0f, 0.862f, 0.138f, 0},
    };
    for (const Case& c : cases) {
        // One past slot 0.01 s before the frame and one 0.01 s after it, each of weight 1.
        history({{0.99, c.past}, {1.01, c.future}}, c.capacity);
        const int cnt = test(frame(1.0));
        EXPECT_FLOAT_EQ(state(Fft::kPastSum), c.past);
        EXPECT_FLOAT_EQ(state(Fft::kPastNorm), c.capacity);
        EXPECT_FLOAT_EQ(state(Fft::kFutSum), c.future);
        EXPECT_FLOAT_EQ(state(Fft::kFutNorm), c.capacity);
        EXPECT_NEAR(state(Fft::kPastUpper), c.upper, 1e-3 * c.upper + 1e-4);
        EXPECT_NEAR(state(Fft::kFutLower), c.lower, 1e-3 * c.lower + 1e-4);
        EXPECT_EQ(cnt, c.significant);
        EXPECT_EQ(fft->mvSignifBands.size(), c.significant);
        EXPECT_FALSE(boundary);
    }
    EXPECT_NEAR(wilsonUpper(0.0f, 100.0f, 6.25f), 0.0588f, 1e-4);
    EXPECT_NEAR(wilsonLower(100.0f, 100.0f, 6.25f), 0.9412f, 1e-4);
}

TEST_F(BandTest, SignificantBandsAreListedAscending) {
    history({{0.99, 0.0f}, {1.01, 100.0f}}, 100.0f, 3);
    fft->mHistBandCounts(1, 1) = 0.0f;  // band 1 stays quiet
    EXPECT_EQ(test(frame(1.0)), 2);
    EXPECT_EQ(fft->mvSignifBands[0], 0);
    EXPECT_EQ(fft->mvSignifBands[1], 2);
}

TEST_F(BandTest, EmptyHistoryAndZeroLookAhead) {
    history({}, 4.0f);
    fft->mKeepScale = true;
    EXPECT_EQ(test(frame(1.0)), 0);
    EXPECT_EQ(state(Fft::kFutSum), 0.0f);
    EXPECT_EQ(state(Fft::kFutNorm), 4.0f);  // sumW taken as 1
    EXPECT_EQ(state(Fft::kPastSum), 0.0f);
    EXPECT_EQ(state(Fft::kPastNorm), 4.0f);
    EXPECT_EQ(centre, kUndefined);

    history({{0.99, 0.0f}, {1.01, 100.0f}}, 100.0f);
    EXPECT_EQ(test(frame(1.0), 0.0), 0);
    EXPECT_TRUE(fft->mvSignifBands.empty());
}

TEST_F(BandTest, IncompleteSlotInTheLookAheadSuppressesTheTest) {
    history({{0.99, 0.0f}, {1.005, 100.0f}, {1.01, 0.0f, true}}, 100.0f);
    EXPECT_EQ(test(frame(1.0)), 0);
    EXPECT_TRUE(boundary);
    EXPECT_EQ(state(Fft::kFutSum), 0.0f);
    EXPECT_EQ(state(Fft::kFutNorm), 100.0f);
    EXPECT_EQ(state(Fft::kPastSum), 0.0f);

    // Beyond the window the incomplete slot is skipped.
    history({{0.99, 0.0f}, {1.01, 100.0f}, {1.05, 0.0f, true}}, 100.0f);
    EXPECT_EQ(test(frame(1.0)), 1);
    EXPECT_FALSE(boundary);
}

TEST_F(BandTest, Weights) {
    struct Case {
        const char* name;
        std::vector<Slot> slots;
        float futSum;
    };
    const std::vector<Case> cases = {
        // The only entry, none before it: it spans avT.
        {"single entry", {{1.01, 10.0f}}, 10.0f},
        // The newest spans to its older neighbour (0.005 s: weight 0.5); the older one half the
        // distance of its neighbours, (1.008 - 0.99) / 2 = 0.009 s: weight 0.9.
        {"two entries", {{0.99, 0.0f}, {1.003, 10.0f}, {1.008, 10.0f}}, 10.0f * 0.5f + 10.0f * 0.9f},
        // An entry beyond the window is skipped; the newest inside spans 0.02 s: weight 1.
        {"entry beyond the window", {{0.99, 0.0f}, {1.01, 10.0f}, {1.03, 50.0f}}, 10.0f},
    };
    for (const Case& c : cases) {
        history(c.slots, 100.0f);
        test(frame(1.0));
        EXPECT_NEAR(state(Fft::kFutSum), c.futSum, 1e-4) << c.name;
    }
}

TEST_F(BandTest, CentreLocalisation) {
    fft->mKeepScale = true;
    // Counts 1 at 1.004 and 3 at 1.012: mean 1.010; the first history time above it is 1.012,
    // which two slots share: the earlier one is taken.
    history({{0.99, 0.0f}, {1.004, 1.0f}, {1.012, 3.0f}}, 10.0f);
    fft->mHistTimes.push_back(1.012);  // a recycled slot outside the list
    test(frame(1.0));
    EXPECT_EQ(centre, 1.012 * 1.0000000000000002);

    // Nothing above the mean: the quotient stays.
    history({{0.99, 0.0f}, {1.01, 2.0f}}, 10.0f);
    test(frame(1.0));
    EXPECT_DOUBLE_EQ(centre, 1.01);

    fft->mKeepScale = false;
    test(frame(1.0));
    EXPECT_EQ(centre, kUndefined);
}

TEST_F(BandTest, BeatGrid) {
    const float depth = 0.1f, width = 0.015f;
    auto expected = [&](double d, float depthUsed) {
        const double g = std::exp(-0.5 * (d / width) * (d / width));
        const double root = std::max(2.5 - depthUsed * g, 0.0);
        return float(root * root);
    };
    struct Case {
        const char* name;
        std::vector<double> beats;
        float depth, subdivision;
        double inputTime;
        float q;
    };
    const std::vector<Case> cases = {
        {"beat exactly at the frame", {0.5, 1.0, 1.5}, depth, 1.0f, 1.0, 6.25f},
        {"before the first beat", {0.5, 1.0}, depth, 1.0f, 0.4, 6.25f},
        {"after the last beat", {0.5, 1.0}, depth, 1.0f, 1.2, 6.25f},
        {"between two beats", {0.5, 1.0}, depth, 1.0f, 0.51, expected(0.01, depth)},
        {"sub-beat of four at 0.6 of the period", {0.0, 1.0}, depth, 4.0f, 0.6, expected(0.1, depth)},
        {"depth 6 just after a beat: clamped", {0.5, 1.0}, 6.0f, 1.0f, 0.5001, 0.0f},
        {"depth 6 far from beats", {0.0, 1.0}, 6.0f, 1.0f, 0.5, expected(0.5, 6.0f)},
    };
    for (const Case& c : cases) {
        fft->mBeatPositions = c.beats;
        fft->mTrBeatDepth = c.depth;
        fft->mTrBeatWidth = width;
        fft->mTrBeatSubdiv = c.subdivision;
        fft->mTrBeatCursor = 0;
        EXPECT_NEAR(fft->transientConfidence(c.inputTime), c.q, 1e-5) << c.name;
    }
    // The cursor moves back as well.
    fft->mBeatPositions = {0.5, 1.0, 1.5, 2.0};
    fft->mTrBeatSubdiv = 1.0f;
    fft->mTrBeatCursor = 3;
    fft->transientConfidence(0.7);
    EXPECT_EQ(fft->mTrBeatCursor, 1);
}

TEST_F(BandTest, BoundsOfImpossibleProportionsAreNotSignificant) {
    // A count above its capacity: a root of a negative number.
    history({{0.99, 0.0f}, {1.01, 10.0f}}, 1.0f);
    EXPECT_EQ(test(frame(1.0)), 0);
    EXPECT_TRUE(std::isnan(state(Fft::kFutLower)));
}

TEST_F(BandTest, NoBandsWithASlotInTheWindowThrows) {
    history({{0.99, 0.0f}, {1.01, 10.0f}}, 1.0f);
    fft->mHistBandCount = 0;
    try {
        test(frame(1.0));
        ADD_FAILURE() << "no error";
    } catch (const norvix::error& e) {
        EXPECT_NE(std::string(e.what()).find("min/max_elem called for empty vector \n"), std::string::npos);
    }
}

}  // namespace

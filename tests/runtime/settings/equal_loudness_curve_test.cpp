/*
 * Checks the equal loudness weights and the two settings that threads share on one curve. The
 * first tests call compute directly and look at the clamped level, the contour over the 30 table
 * rows, and the amplitude and power weights per frequency bin. The last two start threads that
 * race on one curve: computeShared and setModeOnce each take a mutex, let one caller decide the
 * outcome and leave later callers with that result. Each of the two records its completion in its
 * own bit of flags.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "runtime/settings/equal_loudness.h"

namespace {

int largestIndex(const norvix::Vector<float>& v) { return int(std::max_element(v.begin(), v.end()) - v.begin()); }

// Adds in double so that rounding over 513 floats stays well below the 1e-5 tolerance used for the
// sums.
double sumOf(const norvix::Vector<float>& v) {
    double s = 0.0;
    for (float x : v) s += x;
    return s;
}

TEST(EqualLoudnessCurve, LevelsAreClamped) {
    struct Case {
        float given, stored;
    };
    // Levels outside 0 to 90 are stored as the nearer limit, and NaN is stored as 0.
    for (const Case c : {Case{-5, 0}, Case{0, 0}, Case{50, 50}, Case{90, 90}, Case{120, 90},
                         Case{std::numeric_limits<float>::quiet_NaN(), 0}}) {
        EqualLoudnessCurve curve;
        curve.compute(16, 100.0f, c.given, true);
        EXPECT_EQ(curve.level, c.stored) << c.given;
    }
}

TEST(EqualLoudnessCurve, ContourPassesThroughTheLevelAtOneKilohertz) {
    EqualLoudnessCurve curve;
    // Row 17 is 1000 Hz. A level in phon is by definition the sound pressure level of an equally
    // loud tone at 1 kHz, so the contour has to return the requested level there.
    EXPECT_EQ(curve.freq[17], 1000.0f);
    for (float phon : {0.0f, 50.0f, 90.0f}) {
        curve.compute(8, 100.0f, phon, true);
        ASSERT_EQ(curve.Lp.size(), 30);
        EXPECT_NEAR(curve.Lp[17], phon, 0.05) << phon;
        EXPECT_EQ(curve.Lp[29], curve.Lp[0]);  // the 18 kHz row repeats the 20 Hz row
    }
}

TEST(EqualLoudnessCurve, WeightsPeakWhereHearingIsMostSensitive) {
    EqualLoudnessCurve curve;
    const float binWidth = 44100.0f / 1024;
    curve.compute(513, binWidth, 50.0f, true);
    ASSERT_EQ(curve.ampWeights.size(), 513);
    ASSERT_EQ(curve.powWeights.size(), 513);
    const double peakHz = largestIndex(curve.ampWeights) * binWidth;
    EXPECT_GT(peakHz, 2000.0);
    EXPECT_LT(peakHz, 5000.0);
    EXPECT_NEAR(sumOf(curve.ampWeights), 1.0, 1e-5);
    EXPECT_NEAR(sumOf(curve.powWeights), 1.0, 1e-5);

    // Without normalising, the largest amplitude weight is exactly 1 instead of the sum being 1,
    // and each power weight is the exact square of its amplitude weight.
    curve.compute(513, binWidth, 50.0f, false);
    EXPECT_EQ(*std::max_element(curve.ampWeights.begin(), curve.ampWeights.end()), 1.0f);
    for (int k = 0; k < 513; ++k) EXPECT_EQ(curve.powWeights[k], curve.ampWeights[k] * curve.ampWeights[k]) << k;
}

TEST(EqualLoudnessCurve, EndsTakeTheEndValues) {
    EqualLoudnessCurve curve;
    // With bins 10 Hz apart, bin 2 lies on the first table row at 20 Hz and bin 3, at 30 Hz, is
    // the first one beyond it.
    curve.compute(64, 10.0f, 50.0f, true);
    EXPECT_EQ(curve.ampWeights[0], curve.ampWeights[2]);  // 0, 10 and 20 Hz: the 20 Hz value
    EXPECT_EQ(curve.ampWeights[1], curve.ampWeights[2]);
    EXPECT_NE(curve.ampWeights[3], curve.ampWeights[2]);

    curve.compute(513, 96000.0f / 1024, 50.0f, true);
    // Bins are 93.75 Hz apart, so 18000 Hz falls on bin 192; from there on the weights stay flat.
    const int first18k = int(std::ceil(18000.0 / (96000.0 / 1024)));
    for (int k = first18k; k < 513; ++k) EXPECT_EQ(curve.ampWeights[k], curve.ampWeights[first18k]) << k;

    for (bool normalise : {true, false}) {
        curve.compute(1, 10.0f, 50.0f, normalise);
        ASSERT_EQ(curve.ampWeights.size(), 1);
        EXPECT_EQ(curve.ampWeights[0], 1.0f);
        EXPECT_EQ(curve.powWeights[0], 1.0f);
    }
}

TEST(EqualLoudnessCurve, SharedCurveIsComputedOnceForTwoThreads) {
    EqualLoudnessCurve curve;
    std::mutex mutex;
    std::atomic<int> runs{0};
    const auto counted = [&](EqualLoudnessCurve& c, int bins, double rate, float phon) {
        runs.fetch_add(1);
        // The pause keeps the first computation running long enough for the other thread to arrive
        // in the middle of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.compute(bins, static_cast<float>(rate / 1024), phon, true);
    };
    std::vector<float> seen[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.push_back(krv::platform::start_thread([&, t] {
            curve.computeShared(mutex, 1024, 44100.0, counted);
            // Copied right after the call returns, so a thread let through before the contour was
            // finished would show different or missing weights.
            seen[t].assign(curve.ampWeights.begin(), curve.ampWeights.end());
        }));
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(curve.isComputed());
    ASSERT_EQ(seen[0].size(), 513u);
    EXPECT_EQ(seen[0], seen[1]);

    // The production form computes the same contour.
    EqualLoudnessCurve own;
    std::mutex ownMutex;
    own.computeShared(ownMutex, 1024, 44100.0);
    EXPECT_EQ(std::vector<float>(own.ampWeights.begin(), own.ampWeights.end()), seen[0]);
    // A size of 2048 would need 1025 bins; the 513 from the first call remain.
    own.computeShared(ownMutex, 2048, 8000.0);  // later callers compute nothing
    EXPECT_EQ(own.ampWeights.size(), 513);
}

TEST(EqualLoudnessCurve, ScalingModeIsSetOnceWhateverTheThreads) {
    EqualLoudnessCurve curve;
    std::mutex mutex;
    EXPECT_FALSE(curve.isModeSet());
    EXPECT_EQ(curve.scalingMode, 0);
    constexpr int kThreads = 8;
    int seen[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Modes 1 .. 8: whichever thread comes first decides, none of them is the default 0.
        threads.push_back(krv::platform::start_thread([&, t] {
            curve.setModeOnce(mutex, t + 1);
            seen[t] = curve.scalingMode;
        }));
    }
    for (auto& th : threads) th.join();
    const int chosen = curve.scalingMode;
    EXPECT_GE(chosen, 1);
    EXPECT_LE(chosen, kThreads);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], chosen) << t;
    EXPECT_EQ(curve.flags.load(), EqualLoudnessCurve::kModeSet);  // bit 1 only: nothing computed

    // Picks a different valid mode, for example 3 becomes 4 and 8 becomes 1, so an overwrite could
    // not go unnoticed.
    curve.setModeOnce(mutex, chosen % kThreads + 1);
    EXPECT_EQ(curve.scalingMode, chosen);
    curve.computeShared(mutex, 64, 8000.0);
    EXPECT_EQ(curve.flags.load(), EqualLoudnessCurve::kModeSet | EqualLoudnessCurve::kComputed);
    EXPECT_EQ(curve.scalingMode, chosen);
}

}  // namespace

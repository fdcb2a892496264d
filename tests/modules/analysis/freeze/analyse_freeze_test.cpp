// The spectral freeze on generated sines and glides: collected frames as the plain FFT analysis
// gives them, frozen amplitudes and phases, the range and repeatability of the drawn frequencies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "modules/analysis/freeze_chain.h"
#include "modules/analysis/freeze/analyse-freeze.h"

namespace {

using namespace freeze_test;

// Samples between frames. The times of the frozen frames are predicted from it, so it has to match
// the hop the fixture's chain runs with.
constexpr double kHop = 256;

// Runs the FFT analysis alone as the reference. The result holds pointers, not frame copies, so
// the caller keeps its MethodRun in scope while reading them.
std::vector<const DataFrame*> run_plain(MethodRun& run) {
    run.build(new_fft);
    run.runToEnd();
    return run.delivered();
}

// Compares exactly, without tolerance. Pass false for frozen frames, whose frequencies are drawn
// anew while mData repeats. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_equal_values(const DataFrame& a, const DataFrame& b, bool frequencies) {
    ASSERT_EQ(a.mData.size(), b.mData.size());
    for (int k = 0; k < a.mData.size(); ++k) ASSERT_EQ(a.mData[k], b.mData[k]) << k;
    if (!frequencies) return;
    ASSERT_EQ(a.mFreq.size(), b.mFreq.size());
    for (int k = 0; k < a.mFreq.size(); ++k) ASSERT_EQ(a.mFreq[k], b.mFreq[k]) << k;
}

// n is the number of frames to collect before freezing; seconds is both the input length and the
// time the glide takes.
struct FreezeCase {
    const char* name;
    int n;
    double seconds;
};

class FreezeRuns : public ::testing::TestWithParam<FreezeCase> {};

// Frames 1 .. n as the plain analysis, then frame n's values at one hop per frame; every frozen
// frequency of bin k lies between the smallest and largest of bin k's n values (constant hop).
TEST_P(FreezeRuns, CollectedThenFrozen) {
    const FreezeCase c = GetParam();
    auto signal = [&](double t) { return glide(t, 300, 1200, c.seconds); };
    MethodRun plain(signal, c.seconds);
    const auto reference = run_plain(plain);
    MethodRun run(signal, c.seconds);
    run.g.mAnalysis[0].mFreezeParam = c.n;
    run.build(new_freeze);
    run.runToEnd();
    const auto frames = run.delivered();
    ASSERT_EQ(frames.size(), reference.size());
    // The input may end before n frames are collected: 200 hops of 256 samples are 51200 samples,
    // far more than 0.3 s at usual audio rates. Every delivered frame must then equal the plain
    // one.
    const int collected = std::min<int>(c.n, static_cast<int>(frames.size()));
    for (int i = 0; i < collected; ++i) {
        SCOPED_TRACE(i);
        expect_equal_values(*frames[i], *reference[i], true);
        EXPECT_EQ(frames[i]->mHeader.mTime, reference[i]->mHeader.mTime);
    }
    // Nothing was frozen in this case, and frames[c.n - 1] below would lie past the end.
    if (collected < c.n) return;
    const DataFrame& last = *frames[c.n - 1];
    const int bins = 1024 / 2 + 1;
    for (size_t i = c.n; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        expect_equal_values(*frames[i], last, false);
        // The first frozen frame is already one hop after the last collected one: with n = 30, i =
        // 30 gives 1 hop and i = 31 gives 2.
        const double expected = last.mHeader.mTime + (i - c.n + 1) * kHop / kRate;
        EXPECT_NEAR(frames[i]->mHeader.mTime, expected, 1e-9);
        for (int k = 0; k < bins; ++k) {
            // Starting from the opposite extremes lets the first collected value replace both
            // bounds.
            float lo = std::numeric_limits<float>::max(), hi = -lo;
            for (int j = 0; j < c.n; ++j) {
                lo = std::min(lo, reference[j]->mFreq[k]);
                hi = std::max(hi, reference[j]->mFreq[k]);
            }
            const float f = frames[i]->mFreq[k];
            // Allows for float rounding in proportion to the frequency: about 0.012 Hz at 1200 Hz,
            // and never less than 1e-5 near zero.
            const float slack = 1e-5f * std::max(1.0f, std::fabs(hi));
            ASSERT_GE(f, lo - slack) << k;
            ASSERT_LE(f, hi + slack) << k;
            // With a single collected frame there is no range to draw from, so each frozen
            // frequency must be that frame's own.
            if (c.n == 1) {
                ASSERT_NEAR(f, reference[0]->mFreq[k], slack) << k;
            }
        }
    }
}

// The names become part of the test names, where GoogleTest accepts no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Counts, FreezeRuns,
                         ::testing::Values(FreezeCase{"thirty", 30, 0.5}, FreezeCase{"one", 1, 0.2},
                                           FreezeCase{"inputTooShort", 200, 0.3}),
                         [](const auto& info) { return info.param.name; });

TEST(Freeze, TwoRunsGiveTheSameFrames) {
    auto signal = [](double t) { return glide(t, 300, 1200, 0.4); };
    std::vector<std::vector<float>> frequencies[2];
    for (auto& list : frequencies) {
        // A new run per pass starts with a fresh generator; the frequencies are copied out because
        // the run ends with the loop body.
        MethodRun run(signal, 0.4);
        run.g.mAnalysis[0].mFreezeParam = 10;
        run.build(new_freeze);
        run.runToEnd();
        for (const DataFrame* f : run.delivered()) list.emplace_back(f->mFreq.begin(), f->mFreq.end());
    }
    EXPECT_EQ(frequencies[0], frequencies[1]);
}

// The generator is the drand48 family's seeded with 1.
TEST(Freeze, DrawsFollowTheSeededSequence) {
    MethodRun run([](double t) { return sine(t, 440); }, 0.1);
    run.build(new_freeze);
    Freeze& freeze = run.method<Freeze>();
    // The first three values of lrand48() after srand48(1). The chain is built but not run, so no
    // draw has been used up yet.
    const uint32_t expected[] = {89400484u, 976015093u, 1792756325u};
    for (uint32_t value : expected) EXPECT_EQ(freeze.mRand.nextBits(), value);
}

// Before the statistics are complete, columns 0 and n + 1 hold k bw -+ fs / (2 s).
TEST(Freeze, BoundsOfTheStatistics) {
    MethodRun run([](double t) { return sine(t, 440); }, 0.1);
    // Far more frames than 0.1 s of input delivers, so the statistics are still incomplete after
    // the single step below.
    run.g.mAnalysis[0].mFreezeParam = 500;
    run.build(new_freeze);
    run.channel->run(true);
    run.pre->run(true);
    ASSERT_EQ(run.step(true), kRunFrame);
    // s: the input step of the call that delivered the first frame.
    const double s = run.analysis->mInputFrameStep;
    ASSERT_GT(s, 0);
    Freeze& freeze = run.method<Freeze>();
    // If s is 256, reach equals two bin widths: bin 10 is bounded by the centres of bins 8 and 12,
    // and bin 0 gets a negative lower bound.
    const double bw = kRate / 1024, reach = kRate / (2 * s);
    // One column for each of the 500 frames plus the two bounds.
    ASSERT_EQ(freeze.mFreqStats.cols(), 502);
    for (int k : {0, 1, 10, 512}) {
        EXPECT_NEAR(freeze.mFreqStats(k, 0), k * bw - reach, 1e-3) << k;
        EXPECT_NEAR(freeze.mFreqStats(k, 501), k * bw + reach, 1e-3) << k;
    }
}

// NaN compares false with everything, which breaks the ordering a plain std::sort needs. For the
// same reason the last two values are checked with isnan, not equality.
TEST(Freeze, SortPutsNanLast) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> values{3.0f, nan, 1.0f, -2.0f, nan, 2.0f};
    sortFrequenciesNanLast(values.data(), values.data() + values.size());
    EXPECT_EQ(values[0], -2.0f);
    EXPECT_EQ(values[1], 1.0f);
    EXPECT_EQ(values[2], 2.0f);
    EXPECT_EQ(values[3], 3.0f);
    EXPECT_TRUE(std::isnan(values[4]) && std::isnan(values[5]));
}

TEST(Freeze, Printout) {
    MethodRun run([](double t) { return sine(t, 440); }, 0.1);
    run.g.mAnalysis[0].mFreezeParam = 30;
    run.build(new_freeze);
    std::string text;
    {
        // The text has to be fetched while the capture object is still alive.
        krvtest::CapturedErrors errors;
        run.analysis->printParams();
        text = errors.text();
    }
    const auto fft = text.find(lang_getmessage("analyse-fft:moduletype"));
    const auto own = text.find(lang_getmessage("analyse-freeze:moduletype"));
    // Both must be found before the order is compared: npos is the largest value, so a missing
    // freeze heading would otherwise pass as coming later.
    ASSERT_NE(fft, std::string::npos);
    ASSERT_NE(own, std::string::npos);
    EXPECT_LT(fft, own);
    EXPECT_NE(text.find(printed_value(formatted("analyse-freeze:nframes", 30))), std::string::npos);
}

}  // namespace

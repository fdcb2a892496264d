// The resampler's run against signal frames with known time maps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "resample_fixture.h"
#include "runtime/langmessages.h"
#include "test_support.h"

using namespace resample_test;

namespace {

// Feeds the resampler synthetic frames, each holding samples plus a time map of points, and checks
// the samples and state that come out. Fixed-rate tests compare whole runs with an impulse
// response or an analytic sine. Segment tests look at how the intervals between points become
// output lengths, when finished parts are released and what reset restores. The failure tests
// shrink buffers or promise input that never comes. Output may lag behind the input, because the
// filter needs samples ahead of the read position, so tests that need the whole signal call finish
// after the last feed.
double sine1k(double position) { return std::sin(2 * M_PI * 1000.0 * position / kRate); }

// The closing finish brings out the samples still held back for lack of input ahead, so the output
// can be compared with the whole input.
Output run_all(Rig& rig, const std::vector<Frame>& frames) {
    Output out;
    for (const Frame& f : frames) rig.feed(f, &out);
    rig.finish(&out);
    return out;
}

// ---- Transposition off: a fixed rate

TEST(ResamplerRun, SameRateIsThePhaseZeroFilterWithoutDelay) {
    Rig rig;
    Module_Resampler& r = rig.make(kRate, false);
    const int total = 4000;
    // An impulse shows the taps each output sample uses: output k around input k.
    auto impulse = [](int k) { return k == 1500 ? 1.0 : 0.0; };
    Output out = run_all(rig, steady_frames(impulse, total, 512));
    ASSERT_EQ(out.samples.size(), static_cast<size_t>(total));
    const float* phase0 = r.mKernels[0];
    const int a = r.mHalfLength;
    // Here a is 44, so k runs from 1455 to 1545. k = 1455 gives i = 90, just past the last tap 89,
    // and must be 0; k = 1500 gives i = 45 and k = 1545 gives i = 0.
    for (int k = 1500 - a - 1; k <= 1500 + a + 1; ++k) {
        // Output k = sum of phase0[i] H[k + i], with H[k + a + 1] the input k.
        const int i = 1500 - k + a + 1;
        const float expected = (i >= 0 && i <= 2 * a + 1) ? phase0[i] : 0.0f;
        EXPECT_FLOAT_EQ(out.samples[k], expected) << k;
    }
}

struct RateCase {
    double ratio;  // output rate / input rate
};

class ResamplerFixedRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(ResamplerFixedRate, SineMatchesTheAnalyticSignal) {
    const double ratio = GetParam().ratio;
    Rig rig;
    rig.make(ratio * kRate, false);
    const int total = 8000;
    Output out = run_all(rig, steady_frames([](int k) { return sine1k(k); }, total, 700));
    EXPECT_NEAR(static_cast<double>(out.samples.size()), total * ratio, 1.0);
    // Output k lies at input position k / ratio.
    auto expected = [ratio](int k) { return sine1k(k / ratio); };
    // 200 input samples at either end, counted in output samples (300 at ratio 1.5), are left out
    // because the filter there reaches beyond the signal.
    const int margin = static_cast<int>(200 * ratio);
    EXPECT_LT(error_db(out.samples, expected, margin, static_cast<int>(out.samples.size()) - margin), -60.0);
}

INSTANTIATE_TEST_SUITE_P(Ratios, ResamplerFixedRate, ::testing::Values(RateCase{1.0}, RateCase{2.0}, RateCase{1.5}));

TEST(ResamplerRun, DoubleRateBlendsTheTwoMiddlePhases) {
    Rig rig;
    Module_Resampler& r = rig.make(2 * kRate, false);
    auto impulse = [](int k) { return k == 1000 ? 1.0 : 0.0; };
    Output out = run_all(rig, steady_frames(impulse, 3000, 512));
    const int P = r.mPhases;
    const int a = r.mHalfLength;
    // Distance between the starts of two phases in the kernel table; the check below reads taps 0
    // to 2a + 1 of each.
    const size_t taps = 2 * a + 3;
    // Halfway between two inputs phi = P (1 - 0.5). With an odd P this falls midway between two
    // phases, for example 14.5 for P = 29, so phases 14 and 15 each weigh one half.
    const float* before = r.mKernels[0] + (P - 1) / 2 * taps;
    const float* after = r.mKernels[0] + (P + 1) / 2 * taps;
    // Odd output 2j + 1 lies at input j + 0.5 and reads H[j + 1 + i], i = 0 .. 2a + 1.
    for (int j = 1000 - 2 * a - 2; j <= 1000; ++j) {
        const int i = 1000 - j + a;  // H[j + 1 + i] is input 1000 (H[a + 1] is input 0)
        if (i < 0 || i > 2 * a + 1) continue;
        const double expected = 0.5 * before[i] + 0.5 * after[i];
        EXPECT_NEAR(out.samples[2 * j + 1], expected, 1e-6) << j;
    }
}

// ---- Segments

TEST(ResamplerSegments, StepRisesLinearlyAcrossASegment) {
    Rig rig;
    Module_Resampler& r = rig.make(0.0, true);
    // 1000 input samples whose transposition rises from 1 to 2.
    Frame f;
    for (int k = 0; k < 1000; ++k) f.samples.push_back(static_cast<float>(sine1k(k)));
    f.points = {{0.0, 1.0}, {1000 / kRate, 2.0}};
    f.time = 1000 / kRate;
    Output out;
    EXPECT_EQ(rig.feed(f, &out), kRunFrame);
    ASSERT_EQ(r.mSegments.size(), 1);
    // The mean step is 1.5, so 1000 inputs give N = 1000 / 1.5 = 666.67 outputs. The step grows by
    // 1 over N, and the quadratic term is half that slope: 1 / (2 N) = 0.00075.
    EXPECT_DOUBLE_EQ(r.mQuad, 0.00075);
    EXPECT_DOUBLE_EQ(r.mStep0, 1.0);
    EXPECT_DOUBLE_EQ(r.mSegLength, 2000.0 / 3.0);
    const double N = r.mSegLength;
    EXPECT_NEAR(r.mStep0 * N + r.mQuad * N * N, 1000.0, 1e-9);
    // The last output, k = 666, lies at input 998.7 and needs taps beyond input 999, which arrive
    // only with finish.
    EXPECT_EQ(out.samples.size(), 0u);  // the segment is not complete yet
    rig.finish(&out);
    ASSERT_EQ(out.samples.size(), 667u);
    // Output k lies at input position k + c k^2.
    auto expected = [](int k) { return sine1k(k + 0.00075 * k * k); };
    EXPECT_LT(error_db(out.samples, expected, 100, 600), -60.0);
    // The segment ended exactly at input 1000.
    EXPECT_NEAR(static_cast<double>(r.mHistoryRef) + r.mPos, 1000.0, 1e-9);
    EXPECT_EQ(r.mOutCount, 667);
}

struct EndCase {
    double length;  // output samples of the only segment
    size_t count;
};

class ResamplerEnd : public ::testing::TestWithParam<EndCase> {};

// An output k of the last segment stays only if k < L - 0.5. For L = 10.4, k = 10 lies inside the
// segment but not below 9.9, so 10 samples remain; for L = 10.6 it is below 10.1 and 11 remain.
TEST_P(ResamplerEnd, LastSampleIsTakenBackHalfASamplePastTheEnd) {
    Rig rig;
    rig.make(kRate, false);
    Frame f;
    // More input than any of the lengths needs, so the count depends on the time map and not on
    // where the samples stop.
    f.samples.assign(20, 0.5f);
    const double L = GetParam().length;
    f.points = {{0.0, 1.0}, {L / kRate, 1.0}};
    f.time = L / kRate;
    Output out;
    rig.feed(f, &out);
    rig.finish(&out);
    EXPECT_EQ(out.samples.size(), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ResamplerEnd,
                         ::testing::Values(EndCase{10.4, 10}, EndCase{10.5, 10}, EndCase{10.6, 11}, EndCase{11.0, 11}));

TEST(ResamplerSegments, TinySegmentCompletesWithoutASample) {
    for (bool tiny : {false, true}) {
        Rig rig;
        rig.make(kRate, false);
        Frame f;
        // 400 inputs cover the 300 outputs and the taps ahead of them, so the segment completes
        // within feed and no finish is needed.
        f.samples.assign(400, 0.25f);
        // Times around 0 keep the tiny interval representable.
        f.points = {{-300 / kRate, 1.0}, {0.0, 1.0}};
        if (tiny) f.points.push_back({1e-21, 1.0});
        f.time = 300 / kRate;
        Output out;
        rig.feed(f, &out);
        EXPECT_EQ(out.samples.size(), 300u) << tiny;
        ASSERT_EQ(out.origTimes.size(), 1u);
        // The tiny segment is reported with the one before it.
        EXPECT_EQ(out.origTimes[0].size(), tiny ? 3u : 2u);
        // One stretch factor for each interval, so one fewer than the points.
        EXPECT_EQ(out.stretchFactors[0].size(), tiny ? 2u : 1u);
    }
}

// Without usable groups the frame's advance d is shared out by interval and multiplied by the
// stretch: 600 * 100 / 300 = 200 and 2 * 600 * 200 / 300 = 800. With groups d is not used: each
// interval's own length is multiplied by its stretch and its group's factor, so counts {2} with
// factor 1.5 give 150 and 600. Counts must add up to the number of intervals, here 2, or the first
// rule applies.
TEST(ResamplerSegments, GroupedLengthsOnlyWhenTheCountsFit) {
    struct Case {
        std::vector<float> counts;
        std::vector<double> factors;
        double first, second;  // expected segment lengths
    };
    // Points 0, 100 and 300 samples; stretch 1 and 2; frame time 600 samples (d = 600).
    const Case cases[] = {
        {{}, {}, 600.0 * 100 / 300, 2 * 600.0 * 200 / 300},
        {{1, 1}, {3.0, 0.5}, 100 * 3.0, 200 * 2 * 0.5},
        {{2}, {1.5}, 150.0, 600.0},
        {{5}, {3.0}, 600.0 * 100 / 300, 2 * 600.0 * 200 / 300},  // counts do not sum to 2
    };
    for (const Case& c : cases) {
        Rig rig;
        Module_Resampler& r = rig.make(kRate, false);
        Frame f;
        f.points = {{0.0, 1.0}, {100 / kRate, 1.0}, {300 / kRate, 1.0}};
        f.stretch = {1.0, 2.0};
        f.time = 600 / kRate;
        f.groupCounts = c.counts;
        f.groupFactors = c.factors;
        // The frame carries no samples, so neither segment can complete and both stay queued for
        // the checks.
        EXPECT_EQ(rig.feed(f), kRunFrame);
        ASSERT_EQ(r.mSegments.size(), 2);
        const ResampleSegment* a = *r.mSegments.begin();
        const ResampleSegment* b = *std::next(r.mSegments.begin());
        EXPECT_NEAR(a->end - a->start, c.first, 1e-9);
        EXPECT_NEAR(b->end - b->start, c.second, 1e-9);
        // Compared exactly: one segment must start where the previous one ends, with no gap from
        // rounding.
        EXPECT_EQ(a->end, b->start);
        // The copies hold only their interval.
        EXPECT_EQ(a->header.origTimes.size(), 2);
        EXPECT_EQ(b->header.origTimes[0], 100 / kRate);
        EXPECT_EQ(b->header.pc_stretch_factors[0], 2.0);
        EXPECT_EQ(b->header.transp_ke_factor, -1.0);
        EXPECT_EQ(b->header.mSampleCount, -1);
    }
}

TEST(ResamplerSegments, PointsAtOneTimeWithoutAdvanceOnlyFillTheHistory) {
    Rig rig;
    Module_Resampler& r = rig.make(kRate, false);
    Frame f;
    f.samples.assign(100, 0.1f);
    f.points = {{0.0, 1.0}, {0.0, 1.0}};
    f.time = 0.0;
    EXPECT_EQ(rig.feed(f), kRunNeedInput);
    EXPECT_TRUE(r.mSegments.empty());
    // 45 entries (a + 1) lie in the history ahead of the first input, followed by the 100 samples
    // of this frame.
    EXPECT_EQ(r.mHistoryFill, 45u + 100u);
    // The same points with an advance make one segment of that length times the last stretch.
    f.time = 50 / kRate;
    f.stretch = {1.5};
    Output out;
    // This feed adds the same 100 samples again. The segment is 50 * 1.5 = 75 long, and the 200
    // inputs now held are enough to complete it at once.
    EXPECT_EQ(rig.feed(f, &out), kRunFrame);
    EXPECT_EQ(out.samples.size(), 75u);
}

TEST(ResamplerSegments, FrameEndingInsideASegmentReleasesOnlyCompletedParts) {
    Rig rig;
    rig.make(kRate, false);
    Frame f;
    // 300 inputs complete the first segment, 0 to 100, but only part of the second, 100 to 1000.
    for (int k = 0; k < 300; ++k) f.samples.push_back(static_cast<float>(sine1k(k)));
    f.points = {{0.0, 1.0}, {100 / kRate, 1.0}, {1000 / kRate, 1.0}};
    f.time = 1000 / kRate;
    Output out;
    EXPECT_EQ(rig.feed(f, &out), kRunFrame);
    EXPECT_EQ(out.samples.size(), 100u);
    ASSERT_EQ(out.origTimes.size(), 1u);
    EXPECT_EQ(out.origTimes[0], (std::vector<double>{0.0, 100 / kRate}));
    EXPECT_EQ(out.transpFactors[0], (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(out.stretchFactors[0], (std::vector<double>{1.0}));
    EXPECT_EQ(rig.module->mOutFrame->mHeader.mSampleCount, 100);
    // Outputs already made for the unfinished second segment wait in the staging buffer and are
    // not counted in the frame.
    EXPECT_GT(rig.module->mStagingCount, 0u);
}

TEST(ResamplerSegments, ResetRepeatsTheFirstFrame) {
    Rig rig;
    Module_Resampler& r = rig.make(0.0, true);
    std::vector<Frame> frames = steady_frames([](int k) { return sine1k(k) + 0.3; }, 3000, 500, 1.5);
    Output first = run_all(rig, frames);
    r.reset();
    EXPECT_TRUE(r.mFirstPending);
    EXPECT_EQ(r.mHistoryRef, 0);
    Output second = run_all(rig, frames);
    // Exact equality, so any history, position or count surviving reset would show. The length is
    // 3000 / 1.5 = 2000.
    EXPECT_EQ(first.samples, second.samples);
    EXPECT_EQ(first.origTimes, second.origTimes);
    EXPECT_NEAR(static_cast<double>(first.samples.size()), 2000.0, 1.0);
}

TEST(ResamplerSegments, UnknownStartComesFromTheFirstTimeMap) {
    Rig rig;
    Module_Resampler& r = rig.make(kRate, false, 70.0f, 0.0f, kResamplerStartUnknown);
    Frame f;
    f.samples.assign(200, 0.0f);
    f.points = {{1.0, 1.0}, {(kRate + 200) / kRate, 1.0}};
    f.time = (kRate + 200) / kRate;
    rig.input.mHeader.frameStep = 200;
    rig.feed(f);
    // The first point's time, 1.0 s, times 44100 gives the start sample. The map ends 200 samples
    // later, at 44300.
    EXPECT_EQ(r.mStartSample, 44100);
    EXPECT_DOUBLE_EQ(r.mMapPos, 44300.0);
    // The segment is still queued because its last outputs need taps beyond the 200 inputs fed.
    ASSERT_EQ(r.mSegments.size(), 1);
    EXPECT_DOUBLE_EQ(r.mSegments.front()->start, 44100.0);
    EXPECT_DOUBLE_EQ(r.mSegments.front()->end, 44300.0);
}

TEST(ResamplerSegments, RecyclesItsSegmentRecords) {
    Rig rig;
    Module_Resampler& r = rig.make(kRate, false);
    std::vector<Frame> frames = steady_frames([](int k) { return sine1k(k); }, 20000, 256);
    for (size_t i = 0; i < frames.size(); ++i) rig.feed(frames[i]);
    // Finished records go to the free list and are used again, so live and free ones together stay
    // at three or fewer however many frames pass.
    EXPECT_LE(r.mSegments.size() + r.mSegments.freeCount(), 3);
}

// ---- Failures

TEST(ResamplerFailures, FullStagingBufferIsFatalBeforeWritingPastIt) {
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    const std::string expected = std::string("\n*** ERROR: ") + lang_getmessage("resampler:bufsize") + "\n";
    // Either limit of 10 is too small for the 50-sample segment, and both must end in the same
    // fatal message and exit value.
    for (bool smallOutput : {false, true}) {
        Rig rig;
        Module_Resampler& r = rig.make(kRate, false);
        if (smallOutput)
            rig.module->mOutFrame->mLimit = 10;
        else
            r.mStaging.resize(10);
        Frame f;
        f.samples.assign(300, 0.1f);
        f.points = {{0.0, 1.0}, {50 / kRate, 1.0}};
        f.time = 50 / kRate;
        try {
            rig.feed(f);
            ADD_FAILURE() << "no error";
        } catch (const krv_2_99_94::KernelExit& e) {
            EXPECT_EQ(e.exitValue(), -42);
            EXPECT_EQ(std::string(e.what()), expected);
        }
        // The count is still 0 after the error: no part of the segment was released.
        EXPECT_EQ(rig.module->mOutFrame->mHeader.mSampleCount, 0) << smallOutput;
    }
}

TEST(ResamplerFailures, SmallHistoryWarnsAndGrows) {
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    Rig rig;
    Module_Resampler& r = rig.make(kRate, false);
    std::vector<Frame> frames = steady_frames([](int k) { return sine1k(k); }, 2000, 1000);
    krvtest::CapturedErrors errors;
    // Far below the 45 + 1000 entries the first frame needs. The buffer grows to exactly that
    // size, so the second frame, which adds 1000 to the samples still kept, overflows and warns
    // again.
    r.mHistory.resize(50);
    Output out;
    rig.feed(frames[0], &out);
    const std::string warning = std::string("\n*** WARNING: ") + lang_getmessage("resampler:cacheoverflow") + "\n";
    EXPECT_EQ(errors.text(), warning);
    EXPECT_EQ(r.mHistory.size(), 45u + 1000u);
    rig.feed(frames[1], &out);
    EXPECT_EQ(errors.text(), warning + warning);
    // Leaves no room behind the stored samples, so the extension added at the end of the data has
    // to grow the buffer and gives its own warning.
    r.mHistory.resize(r.mHistoryFill);
    rig.finish(&out);
    const std::string atEnd = std::string("\n*** WARNING: ") + lang_getmessage("resampler:cacheoverflowatend") + "\n";
    EXPECT_EQ(errors.text(), warning + warning + atEnd);
    // Growing keeps the stored samples: all 2000 still come out.
    EXPECT_EQ(out.samples.size(), 2000u);
}

// A time map that claims more input than ever arrives must not keep the chain running; the
// samples that did arrive are written (with the few of the end extension), not lost.
TEST(ResamplerFailures, EndOfDataWithAnUnreachableSegmentEnds) {
    Rig rig;
    rig.make(kRate, false);
    Frame f;
    f.samples.assign(100, 0.1f);
    f.points = {{0.0, 1.0}, {5000 / kRate, 1.0}};
    f.time = 5000 / kRate;
    Output out;
    rig.feed(f, &out);
    // Staying under the limit of 50 shows that the run ended by itself and was not cut off.
    EXPECT_LT(rig.finish(&out, 50), 50);
    ASSERT_GE(out.samples.size(), 100u);
    EXPECT_LE(out.samples.size(), 110u);
    // The first 50 outputs are left out because up to k = 44 the filter still reads the entries
    // ahead of the first input.
    for (size_t k = 50; k < 100; ++k) EXPECT_NEAR(out.samples[k], 0.1f, 1e-4) << k;
}

}  // namespace

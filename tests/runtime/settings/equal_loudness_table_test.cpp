/*
 * Checks what a newly built curve contains and how computeShared guards the one computation. The
 * compute function is passed in, so the tests can count its runs, record the FFT bins, rate and
 * level it receives, or make it throw. Eight threads with different requests must all end up with
 * the result of a single run, and a run that fails must leave the curve open for a later attempt.
 */
#include "runtime/settings/equal_loudness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(EqualLoudnessTable, HoldsTheIsoParametersAndNothingComputed) {
    const EqualLoudnessCurve curve;
    const float frequencies[30] = {20,   25,   31.5, 40,   50,   63,   80,   100,  125,  160,
                                   200,  250,  315,  400,  500,  630,  800,  1000, 1250, 1600,
                                   2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 18000};
    ASSERT_EQ(curve.freq.size(), 30u);
    ASSERT_EQ(curve.alphaF.size(), 30u);
    ASSERT_EQ(curve.LU.size(), 30u);
    ASSERT_EQ(curve.TF.size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(curve.freq[i], frequencies[i]) << i;

    struct Row {
        int index;
        float alphaF, LU, TF;
    };
    // The first and last rows hold the same parameters, so the table ends as it begins; row 17 is
    // the 1000 Hz row, where LU is 0.
    const Row rows[] = {{0, 0.532f, -31.6f, 78.5f}, {17, 0.25f, 0.0f, 2.4f}, {29, 0.532f, -31.6f, 78.5f}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.index);
        EXPECT_EQ(curve.alphaF[row.index], row.alphaF);
        EXPECT_EQ(curve.LU[row.index], row.LU);
        EXPECT_EQ(curve.TF[row.index], row.TF);
    }

    EXPECT_EQ(curve.Af.size(), 0u);
    EXPECT_EQ(curve.Lp.size(), 0u);
    EXPECT_EQ(curve.ampWeights.size(), 0u);
    EXPECT_EQ(curve.powWeights.size(), 0u);
    EXPECT_EQ(curve.flags.load() & 1u, 0u);
    EXPECT_FALSE(curve.isComputed());
}

TEST(EqualLoudnessTable, StandaloneInstancesAreBuiltAlike) {
    const EqualLoudnessCurve shared;
    auto own = std::make_unique<EqualLoudnessCurve>();
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(own->freq[i], shared.freq[i]);
        EXPECT_EQ(own->alphaF[i], shared.alphaF[i]);
        EXPECT_EQ(own->LU[i], shared.LU[i]);
        EXPECT_EQ(own->TF[i], shared.TF[i]);
    }
    EXPECT_FALSE(own->isComputed());
}

struct Call {
    int bins;
    double rate;
    float level;
};

TEST(EqualLoudnessTable, EightThreadsComputeTheContourOnce) {
    EqualLoudnessCurve curve;
    std::mutex mutex;
    std::atomic<int> runs{0};
    std::vector<Call> calls;  // written only by the compute function, under the mutex
    // Sets only the amplitude weights and never touches the flags, so isComputed turning true is
    // the work of computeShared. The pause gives the other threads time to queue up behind the
    // first.
    const auto compute = [&](EqualLoudnessCurve& c, int bins, double rate, float level) {
        runs.fetch_add(1);
        calls.push_back({bins, rate, level});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.ampWeights.resize(bins);
        for (int k = 0; k < bins; ++k) c.ampWeights[k] = 1.0f;
    };

    constexpr int kThreads = 8;
    // Releases the threads together once all eight have arrived; otherwise an early one could
    // finish before the rest had started.
    std::latch start(kThreads);
    std::vector<int> seenBins(kThreads, -1);
    std::vector<int> seenComputed(kThreads, 0);  // not vector<bool>: one element per thread
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Every thread asks with its own FFT size and rate.
            curve.computeShared(mutex, 1024 * (t + 1), 1000.0 * (t + 1), compute);
            seenComputed[t] = curve.isComputed();
            seenBins[t] = int(curve.ampWeights.size());
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(runs.load(), 1);
    ASSERT_EQ(calls.size(), 1u);
    // Size and rate both belong to the one thread that computed: thread t asked with
    // 1024 (t + 1) and 1000 (t + 1).
    const int t = (calls[0].bins - 1) / 512 - 1;
    ASSERT_TRUE(t >= 0 && t < kThreads) << calls[0].bins;
    EXPECT_EQ(calls[0].bins, 1024 * (t + 1) / 2 + 1);
    EXPECT_EQ(calls[0].rate, 1000.0 * (t + 1));
    EXPECT_EQ(calls[0].level, 50.0f);
    // The threads that did not compute see the bin count of the one that did, not the count for
    // their own FFT size.
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(seenComputed[t]) << t;
        EXPECT_EQ(seenBins[t], calls[0].bins) << t;
    }

    // A later caller with another size finds the contour ready.
    curve.computeShared(mutex, 64, 8000.0, compute);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(int(curve.ampWeights.size()), calls[0].bins);
}

TEST(EqualLoudnessTable, AFailedComputationLeavesTheBitClearAndTheMutexFree) {
    EqualLoudnessCurve curve;
    std::mutex mutex;
    // The exception has to reach the caller unchanged. The mutex must be released on the way out,
    // or the next call on this curve would block forever.
    EXPECT_THROW(curve.computeShared(mutex, 512, 44100.0,
                                     [](EqualLoudnessCurve&, int, double, float) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_FALSE(curve.isComputed());
    ASSERT_TRUE(mutex.try_lock());
    mutex.unlock();

    std::vector<Call> calls;
    // The second attempt runs because the first left the computed bit clear. This function stores
    // no weights at all, yet the curve counts as computed: the bit depends on the function
    // returning, not on its results. An FFT size of 512 gives 512 / 2 + 1 = 257 bins.
    curve.computeShared(mutex, 512, 44100.0,
                        [&](EqualLoudnessCurve&, int bins, double rate, float level) { calls.push_back({bins, rate, level}); });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bins, 257);
    EXPECT_EQ(calls[0].rate, 44100.0);
    EXPECT_TRUE(curve.isComputed());
}

}  // namespace

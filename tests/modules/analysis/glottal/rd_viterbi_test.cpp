/*
 * Feeds the Rd decoder with cost curves over small grids and checks the value and reliability it
 * returns for each frame. Hand-made curves are converted to log weights and queued directly, so
 * paths and ties can be worked out by hand; other tests fill the same queues through the grid
 * search. Costs and time steps sit in two parallel queues that decoding empties into pools, from
 * which the next segment draws its records. Decoding with nothing queued must throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/analysis/glottal/glottal_fixtures.h"
#include "modules/analysis/glottal/rd_estimator.h"
#include "runtime/krverror.h"

namespace {

using krv::EstimRdData;
using krv::RdCostRecord;

struct Frame {
    std::vector<float> costs;
    // Time from this frame to the next. The first frame's step governs the first transition, so
    // the last frame's step has no influence on the expected paths.
    double stepMs;
};

// An estimator over the six grid values 1.0, 1.1, ..., 1.5, its queue filled with the given
// cost curves as the grid search leaves them.
std::unique_ptr<EstimRdData> queued(const std::vector<Frame>& frames, const std::string& extra = "") {
    auto e = std::make_unique<EstimRdData>(8);
    // The extra options follow "vit" directly, so a non-empty string has to begin with its own
    // comma.
    e->initParams("rmin 1,rmax 1.5,rstep 0.1,vit" + extra);
    for (const Frame& f : frames) {
        // Nothing here deletes the record: the queue takes it over, and decoding moves it to the
        // queue's pool.
        auto* record = new RdCostRecord(int(f.costs.size()));
        for (int i = 0; i < int(f.costs.size()); ++i) record->mCosts[i] = f.costs[i];
        // Rewrites the costs in place as log weights, so it has to run after the costs are filled
        // in and before decoding.
        e->costsToLogWeights(*record);
        e->mCostQueue.push_back(record);
        // One step goes with each record; the two queues must stay equally long.
        e->mStepQueue.push_back(f.stepMs);
    }
    return e;
}

TEST(RdViterbi, DecodedPaths) {
    const std::vector<float> flat(6, 1.0f);
    const struct {
        const char* name;
        // Where the state cannot change, staying in state 0 sums to 0 + 2 and staying in state 3
        // to 2 + 0. That tie goes to the lower Rd, hence 1.0 in the last two cases.
        std::vector<Frame> frames;
        std::string extra;
        std::vector<float> rd;
    } cases[] = {
        {"one frame: its smallest cost", {{{0.5f, 0.2f, 0.1f, 0.3f, 0.4f, 0.6f}, 5.0}}, "", {1.2f}},
        {"equal curves keep the state",
         {{{0.5f, 0.4f, 0.3f, 0.2f, 0.3f, 0.6f}, 5.0}, {{0.5f, 0.4f, 0.3f, 0.2f, 0.3f, 0.6f}, 5.0}}, "", {1.3f, 1.3f}},
        // Three grid steps (0.3) between the minima: a 5 ms step makes the jump cost 4, a 50 ms step 0.04.
        {"short step holds Rd", {{{0, 2, 2, 2, 2, 2}, 5.0}, {{1, 1, 1, 0, 1, 1}, 5.0}}, "", {1.0f, 1.0f}},
        {"long step lets Rd move", {{{0, 2, 2, 2, 2, 2}, 50.0}, {{1, 1, 1, 0, 1, 1}, 5.0}}, "", {1.0f, 1.3f}},
        {"flat costs take the smallest Rd", {{flat, 5.0}, {flat, 5.0}}, "", {1.0f, 1.0f}},
        // States 1 and 3 reach state 2 equally: the lower one is the predecessor.
        {"predecessor ties", {{{1, 0, 1, 0, 1, 1}, 50.0}, {{1, 1, 0, 1, 1, 1}, 5.0}}, "", {1.1f, 1.2f}},
        {"final ties", {{{1, 1, 1, 1, 1, 1}, 5.0}, {{1, 0, 1, 0, 1, 1}, 5.0}}, "", {1.1f, 1.1f}},
        // No spread of Rd between frames (or no time between them): the state never changes.
        {"no transition spread", {{{0, 2, 2, 2, 2, 2}, 5.0}, {{2, 2, 2, 0, 2, 2}, 5.0}}, ",v_rstd 0", {1.0f, 1.0f}},
        {"no time between frames", {{{0, 2, 2, 2, 2, 2}, 0.0}, {{2, 2, 2, 0, 2, 2}, 5.0}}, "", {1.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = queued(c.frames, c.extra);
        const auto& decoded = e->decodeRdSequence();
        ASSERT_EQ(decoded.size(), c.rd.size());
        // The grid index is recovered by rounding, because 0.1 is inexact in floating point and
        // truncation could land one state too low.
        for (size_t t = 0; t < c.rd.size(); ++t) {
            EXPECT_FLOAT_EQ(decoded[t].first, c.rd[t]) << t;
            // Reliability 1 - sqrt(c)/pi of the frame's cost at the chosen value.
            const int state = int(std::lround((c.rd[t] - 1.0f) / 0.1f));
            // Taken from the test's own table, since the record now holds log weights. A cost of
            // 0.1, as in the first case, gives 1 - 0.3162 / 3.1416 = 0.899.
            const double cost = c.frames[t].costs[state];
            EXPECT_NEAR(decoded[t].second, 1.0 - std::sqrt(cost) / M_PI, 1e-5) << t;
        }
    }
}

TEST(RdViterbi, QueuesEmptyIntoTheirPools) {
    auto e = queued({{{1, 0, 1, 1, 1, 1}, 5.0}, {{1, 0, 1, 1, 1, 1}, 5.0}, {{1, 1, 0, 1, 1, 1}, 5.0}});
    // The pointers are noted before decoding, which empties the queue.
    const std::vector<RdCostRecord*> records(e->mCostQueue.begin(), e->mCostQueue.end());
    e->decodeRdSequence();
    EXPECT_TRUE(e->mCostQueue.empty());
    EXPECT_TRUE(e->mStepQueue.empty());
    EXPECT_EQ(e->mCostQueue.freeCount(), 3);
    EXPECT_EQ(e->mStepQueue.freeCount(), 3);
    // The result stays until the next decoding.
    EXPECT_EQ(e->mDecoded.size(), 3u);

    // The grid search of the next segment takes its records from the pool.
    const krv::ComplexVector S = krvtest::syntheticHarmonics(1.2f, 17, 250.0, 0.3);
    // Steps are passed in seconds and queued in milliseconds: 0.005 becomes the 5.0 checked below.
    for (int t = 0; t < 3; ++t) {
        e->mHarmonics = krv::ComplexVector(S, norvix::deepCopy);
        e->optimizeRd(0.5 + 0.005 * t, 0.005, 250.0f, 7);
    }
    // The same pointers in the same order show that the records were reused; the zero free counts
    // show that the pools did not grow.
    EXPECT_EQ(std::vector<RdCostRecord*>(e->mCostQueue.begin(), e->mCostQueue.end()), records);
    EXPECT_EQ(e->mCostQueue.freeCount(), 0);
    EXPECT_EQ(e->mStepQueue.freeCount(), 0);
    for (double step : e->mStepQueue) EXPECT_DOUBLE_EQ(step, 5.0);
    const auto& decoded = e->decodeRdSequence();
    for (const auto& [rd, reliability] : decoded) {
        EXPECT_FLOAT_EQ(rd, 1.2f);
        EXPECT_GT(reliability, 0.98f);
    }
}

TEST(RdViterbi, GridSearchQueuesLogWeights) {
    auto e = std::make_unique<EstimRdData>(8);
    e->initParams("rmin 1,rmax 1.5,rstep 0.1,vit,v_estd 0.5");
    e->mHarmonics = krvtest::syntheticHarmonics(1.2f, 17, 250.0, 0.3);
    e->optimizeRd(0.5, 0.01, 250.0f, 7);
    ASSERT_EQ(e->mCostQueue.size(), 1);
    EXPECT_EQ(e->mStepQueue.front(), 10.0);
    const RdCostRecord& record = *e->mCostQueue.front();
    EXPECT_EQ(record.mScale, 1.0f);
    ASSERT_EQ(record.mCosts.size(), 6);
    // The error spread is v_estd times pi, 1.571, so a cost of 1 becomes a log weight of -1 /
    // 2.467 = -0.405.
    const float b = 0.5f * 3.1415927f;
    for (int i = 0; i < 6; ++i) {
        // The cost is recomputed from the state the search left in the estimator, so this has to
        // come before another frame is estimated.
        const float cost = e->rdCost(e->mGrid.mGrid[i]);
        EXPECT_FLOAT_EQ(record.mCosts[i], -cost / (b * b)) << i;
    }
}

TEST(RdViterbi, EmptySegmentIsRefused) {
    const struct {
        const char* name;
        const char* params;
        bool estimate;
    } cases[] = {
        {"nothing estimated", "vit", false},
        // Brent's search queues nothing.
        {"Brent's search", "vit,optmet 2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EstimRdData e(8);
        e.initParams(c.params);
        if (c.estimate) {
            e.mHarmonics = krvtest::syntheticHarmonics(1.2f, 17, 250.0, 0.3);
            e.optimizeRd(0.5, 0.005, 250.0f, 7);
        }
        // Caught by hand instead of with EXPECT_THROW so that both the text and the exit value can
        // be checked.
        try {
            e.decodeRdSequence();
            ADD_FAILURE() << "decoded";
        } catch (const krv::InternalError& error) {
            EXPECT_STREQ(error.what(), "Korvane::InternalError::EstimRdData::decodeRdSequencetime segment is empty");
            EXPECT_EQ(error.exitValue(), -1);
        }
    }
}

}  // namespace

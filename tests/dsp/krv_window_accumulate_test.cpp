/*
 * Checks two accumulators against worked numbers. One moves a state vector towards the input and
 * adds the gained move to the output; the other adds the gained difference between the input and a
 * fixed reference. Input goes in as a plain vector or as a strided view over poisoned storage, so
 * an element read with the wrong stride shows up as a huge value. State and output are changed in
 * place, so they are rebuilt from the table before each successful run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsp/krv_window.h"
#include "runtime/krverror.h"

namespace {

using Floats = std::vector<float>;

norvix::Vector<float> vec(const Floats& v) {
    norvix::Vector<float> out;
    for (float x : v) out.push_back(x);
    return out;
}
Floats values(const norvix::Vector<float>& v) { return Floats(v.begin(), v.end()); }

// A failed ASSERT_EQ here returns from this helper alone, so the caller carries on. It keeps the
// loop from reading past the end of the shorter sequence.
void expectNear(const norvix::Vector<float>& got, const Floats& want, double tolerance) {
    ASSERT_EQ(got.size(), int(want.size()));
    for (int i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "element " << i;
}

// Every case runs through the vector form and through the view form with stride 3 (the input
// spread over every third element of a larger buffer, the others set to a poison value).
struct LimitedCase {
    const char* name;
    Floats input, state;
    float limit;
    double gain;
    Floats output;
    Floats wantState, wantOutput;
};

TEST(AccumulateLimitedDelta, FollowsTheInputByAtMostTheLimit) {
    // Each row moves state towards input by at most limit and adds gain times that move to output.
    // In the second row 1.0 heads for 1.5 and stops at 1.1, so the output rises by 2.0 * 0.1 =
    // 0.2; 0.05 lies within the limit and is reached in full.
    const LimitedCase cases[] = {
        {"limit 0 changes nothing", {1.0f, -2.0f}, {0.5f, 0.0f}, 0.0f, 3.0, {7.0f, 8.0f}, {0.5f, 0.0f}, {7.0f, 8.0f}},
        {"a step of 0.5 is cut to the limit 0.1",
         {1.5f, -0.5f, 0.05f},
         {1.0f, 0.0f, 0.0f},
         0.1f,
         2.0,
         {0.0f, 1.0f, 0.0f},
         {1.1f, -0.1f, 0.05f},
         {0.2f, 0.8f, 0.1f}},
        {"a negative limit takes the whole step and copies the input",
         {1.5f, -0.5f},
         {1.0f, 0.25f},
         -1.0f,
         0.5,
         {1.0f, 1.0f},
         {1.5f, -0.5f},
         {1.25f, 0.625f}},
        {"longer state and output keep their tail", {2.0f}, {0.0f, 9.0f}, 1.0f, 1.0, {0.0f, 4.0f}, {1.0f, 9.0f}, {1.0f, 4.0f}},
        {"an empty output does nothing, even with input", {1.0f, 2.0f}, {0.0f, 0.0f}, -1.0f, 1.0, {}, {0.0f, 0.0f}, {}},
    };
    for (const LimitedCase& c : cases) {
        SCOPED_TRACE(c.name);
        norvix::Vector<float> state = vec(c.state), output = vec(c.output);
        accumulateLimitedDelta(vec(c.input), state, c.limit, c.gain, output);
        expectNear(state, c.wantState, 1e-6);
        expectNear(output, c.wantOutput, 1e-6);

        constexpr int kStride = 3;
        norvix::Vector<float> spread(int(c.input.size()) * kStride, 1e30f);
        for (size_t i = 0; i < c.input.size(); ++i) spread[int(i) * kStride] = c.input[i];
        const norvix::VectorSlice<float> view(spread.data(), spread.size(), kStride);
        ASSERT_EQ(view.size(), int(c.input.size()));
        // The first call has changed both vectors, so the view form must start again from the
        // table's values.
        state = vec(c.state);
        output = vec(c.output);
        accumulateLimitedDelta(view, state, c.limit, c.gain, output);
        expectNear(state, c.wantState, 1e-6);
        expectNear(output, c.wantOutput, 1e-6);
    }
}

TEST(AccumulateDelta, AddsTheGainedDifferenceToTheReference) {
    struct Case {
        const char* name;
        Floats input, reference;
        double gain;
        Floats output, wantOutput;
    };
    // Gain 2 gives 0.5 + 2 * (3 - 1) = 4.5 and 0.5 + 2 * (1 - 2) = -1.5.
    const Case cases[] = {
        {"gain 2", {3.0f, 1.0f}, {1.0f, 2.0f}, 2.0, {0.5f, 0.5f}, {4.5f, -1.5f}},
        {"gain 0", {3.0f}, {1.0f}, 0.0, {0.5f}, {0.5f}},
        {"an empty output does nothing", {3.0f}, {1.0f}, 1.0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        norvix::Vector<float> spread(int(c.input.size()) * 2, 1e30f);
        for (size_t i = 0; i < c.input.size(); ++i) spread[int(i) * 2] = c.input[i];
        const norvix::VectorSlice<float> view(spread.data(), spread.size(), 2);
        norvix::Vector<float> reference = vec(c.reference), output = vec(c.output);
        accumulateDelta(view, reference, c.gain, output);
        expectNear(output, c.wantOutput, 1e-6);
        EXPECT_EQ(values(reference), c.reference);  // no state
    }
}

TEST(Accumulators, RefuseStateOrOutputShorterThanTheInput) {
    const norvix::Vector<float> input = vec({1.0f, 2.0f, 3.0f});
    const norvix::VectorSlice<float> view(input.data(), input.size());
    struct Case {
        const char* name;
        int stateSize, outputSize;
    };
    for (const Case c : {Case{"short state", 2, 3}, Case{"short output", 3, 2}}) {
        SCOPED_TRACE(c.name);
        norvix::Vector<float> state(c.stateSize, 0.0f), output(c.outputSize, 0.0f);
        // The positive limit takes the clamped step and the negative one the whole step, so the
        // size check has to hold in both modes.
        EXPECT_THROW(accumulateLimitedDelta(input, state, 1.0f, 1.0, output), krv_2_99_94::InternalError);
        EXPECT_THROW(accumulateLimitedDelta(view, state, -1.0f, 1.0, output), krv_2_99_94::InternalError);
        EXPECT_THROW(accumulateDelta(view, state, 1.0, output), krv_2_99_94::InternalError);
        // Zeros show that the sizes are checked before the first write; a run that stopped at the
        // short end would have left 1.0 in element 0.
        EXPECT_EQ(values(output), Floats(c.outputSize, 0.0f));
        EXPECT_EQ(values(state), Floats(c.stateSize, 0.0f));
    }
}

}  // namespace

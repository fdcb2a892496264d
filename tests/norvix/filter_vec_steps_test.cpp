// The IIR routine with spaced taps: comb and echo responses, normalisation by a[0], the state
// carried between calls, agreement with the unspaced form, and its errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "norvix/norvix_dense_vector.h"
#include "norvix/norvix_routines.h"
#include "norvix_test_util.h"

using namespace norvix;
using norvixtest::errorText;

namespace {

// y[n] = (sum b[k] x[n - k ns] - sum_{k>=1} a[k] y[n - k nd]) / a[0], in double.
std::vector<double> direct(const std::vector<double>& b, const std::vector<double>& a, const std::vector<double>& x,
                           int ns, int nd) {
    // Serves as the reference for the tests below. Samples before index 0 are skipped, which
    // equals a filter whose state starts at zero.
    std::vector<double> y(x.size());
    for (size_t n = 0; n < x.size(); ++n) {
        double sum = 0;
        for (size_t k = 0; k < b.size(); ++k)
            if (n >= k * ns) sum += b[k] * x[n - k * ns];
        for (size_t k = 1; k < a.size(); ++k)
            if (n >= k * nd) sum -= a[k] * y[n - k * nd];
        // The feedback terms read finished outputs, already divided by a[0], so the division
        // belongs here, once per sample. For b = {2} and a = {4} each output is half its input.
        y[n] = sum / a[0];
    }
    return y;
}

// Narrows to float, so the routine sees rounded coefficients and samples while direct() works on
// the doubles; comparisons between the two need a tolerance.
Vector<float> to_vector(const std::vector<double>& v) {
    Vector<float> out(int(v.size()));
    for (size_t k = 0; k < v.size(); ++k) out[int(k)] = float(v[k]);
    return out;
}

// The longest delay on either side: two steps of 2 against two steps of 3 need 6 values, the echo
// with step 100 needs 100, and a pure gain needs 0. Both lists must have at least one coefficient,
// since size() - 1 is unsigned.
int state_length(const std::vector<double>& b, const std::vector<double>& a, int ns, int nd) {
    return std::max(int(b.size() - 1) * ns, int(a.size() - 1) * nd);
}

// The cases fill this aggregate by position, so the order of the members is part of how they are
// written.
struct StepCase {
    const char* name;
    std::vector<double> b, a;
    int ns, nd;
};

class FilterVecSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(FilterVecSteps, ImpulseAndNoiseMatchTheDifferenceEquation) {
    const StepCase& c = GetParam();
    // A unit impulse at 0 shows the response by itself for 300 samples, then noise excites the
    // filter while earlier echoes may still be running; with step 100 the echo at 300 is 0.125.
    std::vector<double> x(600, 0.0);
    x[0] = 1.0;
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.1);
    for (size_t n = 300; n < x.size(); ++n) x[n] = noise(random);
    const std::vector<double> expected = direct(c.b, c.a, x, c.ns, c.nd);
    Vector<float> state(state_length(c.b, c.a, c.ns, c.nd)), y(int(x.size()));
    // direct() assumes silence before the first sample, so the state has to be cleared for the
    // results to be comparable.
    state = 0.0f;
    filter_vec(to_vector(c.b), to_vector(c.a), to_vector(x), state, y, c.ns, c.nd);
    for (size_t n = 0; n < x.size(); ++n) EXPECT_NEAR(y[int(n)], expected[n], 1e-5) << c.name << " at " << n;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterVecSteps,
    ::testing::Values(StepCase{"echo with feedback", {1}, {1, -0.5}, 1, 100},
                      StepCase{"moving average", {0.5, 0.5}, {1}, 1, 1},
                      StepCase{"gain normalised by a0", {2}, {4}, 1, 1},
                      StepCase{"feed-forward comb", {1, 0, 0.25}, {1}, 7, 1},
                      StepCase{"steps and lengths differ", {0.3, 0.2, 0.1}, {1, -0.4, 0.1}, 2, 3},
                      StepCase{"same steps, one pass", {0.3, 0.2, 0.1}, {2, -0.4, 0.1}, 5, 5}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "feed-forward comb" becomes
        // feed_forward_comb. Names that differ in punctuation alone would collide.
        std::string name = info.param.name;
        // isalnum is undefined for negative values other than EOF, which a signed char can
        // produce; hence the cast.
        std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return name;
    });

TEST(FilterVecSteps, EchoFeedsBackExactly) {
    // 401 samples include the echo at 400. The feedback gives y[n] = x[n] + 0.5 y[n - 100], so the
    // peaks are 1, 0.5, 0.25, 0.125 and 0.0625. These are powers of two, exact in float, which
    // allows the comparison without tolerance.
    Vector<float> x(401), y(401), state(100);
    x = 0.0f;
    x[0] = 1.0f;
    state = 0.0f;
    filter_vec(Vector<float>{1}, Vector<float>{1, -0.5f}, x, state, y, 1, 100);
    for (int n = 0; n < 401; ++n) EXPECT_EQ(y[n], n % 100 == 0 ? std::pow(0.5f, float(n / 100)) : 0.0f) << n;
}

TEST(FilterVecSteps, StateCarriesAcrossCallsOfAnySize) {
    const Vector<float> b{1, 0.5f}, a{1, -0.5f};
    std::vector<double> signal(300);
    for (size_t n = 0; n < signal.size(); ++n) signal[n] = std::sin(0.1 * double(n));
    const Vector<float> x = to_vector(signal);
    // One coefficient beyond the first on each side, at delays 30 and 20, makes the state max(30,
    // 20) = 30 long.
    Vector<float> whole(300), stateWhole(30);
    stateWhole = 0.0f;
    filter_vec(b, a, x, stateWhole, whole, 30, 20);
    Vector<float> state(30);
    state = 0.0f;
    // Blocks of 13 are shorter than both delays, so the state must keep samples from more than one
    // earlier call. 300 is 23 * 13 + 1, so the last block holds a single sample.
    for (int start = 0; start < 300; start += 13) {
        const int count = std::min(13, 300 - start);
        Vector<float> part(count), out(count);
        for (int k = 0; k < count; ++k) part[k] = x[start + k];
        // The same state object passes through the loop without being cleared; resetting it would
        // drop the delayed terms at each block start.
        filter_vec(b, a, part, state, out, 30, 20);
        for (int k = 0; k < count; ++k) ASSERT_EQ(out[k], whole[start + k]) << start + k;
    }
}

// The two forms round at different steps (double against float): compared relative to the
// output's largest magnitude.
TEST(FilterVecSteps, UnitStepsAgreeWithTheUnspacedForm) {
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<double> signal(2000);
    for (double& v : signal) v = noise(random);
    const Vector<float> x = to_vector(signal);
    const Vector<float> b{0.2f, 0.3f, -0.1f, 0.05f}, a{1.5f, -0.6f, 0.2f};
    Vector<float> stepped(2000), state(3), landed(2000);
    state = 0.0f;
    filter_vec(b, a, x, state, stepped, 1, 1);
    Vector<double> landedState;
    // The unspaced form takes the output before the state, the reverse of the spaced call above,
    // and here starts from an empty double state.
    filter_vec(b, a, x, landed, landedState);
    float largest = 0.0f;
    // Needs its own pass, because the tolerance depends on the maximum over the whole output.
    for (int n = 0; n < 2000; ++n) largest = std::max(largest, std::fabs(landed[n]));
    for (int n = 0; n < 2000; ++n) EXPECT_NEAR(stepped[n], landed[n], 1e-6 * largest) << n;
}

TEST(FilterVecSteps, ShortOutputIsRefused) {
    Vector<float> x(8), y(4), state(1);
    x = 1.0f;
    state = 0.0f;
    // The sizes are written to stderr while the exception carries a general text, so capture has
    // to begin before the call and is read back afterwards.
    testing::internal::CaptureStderr();
    const std::string text =
        errorText([&] { filter_vec(Vector<float>{1}, Vector<float>{1, -0.5f}, x, state, y, 1, 1); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "filter_vec:: input size 8 does not fit in output container of size 4 \n");
    EXPECT_EQ(text, "norvix error: ERROR:: output vector size too small \n");
}

TEST(FilterVecSteps, StepZeroIsTheSliceErrorOnEitherSide) {
    // Input and output have equal length, so the size error cannot be the one raised. In both
    // calls the side with step 0 has a single coefficient and would need no delay, yet the step is
    // still refused.
    Vector<float> x(4), y(4), state(2);
    x = 1.0f;
    state = 0.0f;
    const std::string slice = "norvix error: Slice<INDEX>:: creating slice with offset 0 is not supported\n";
    // Whatever the number of coefficients on that side.
    EXPECT_EQ(errorText([&] { filter_vec(Vector<float>{1}, Vector<float>{1, 0.5f}, x, state, y, 0, 1); }), slice);
    EXPECT_EQ(errorText([&] { filter_vec(Vector<float>{1, 1}, Vector<float>{1}, x, state, y, 1, 0); }), slice);
}

}  // namespace

// The true envelope of a strided view (the amplitudes of interleaved pairs, read in place) against
// the dense form on the amplitudes alone: lengths, silence, zero runs and unit steps.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dsp/true_envelope.h"
#include "norvix/norvix_error.h"
#include "norvix/norvix_reduce.h"

namespace {

using norvix::Vector;
using norvix::VectorSlice;

// As filler it poisons sums: an estimator that mixes a skipped float into its arithmetic tends to
// give NaN, which the finiteness check catches.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The filter's estimator: lin-log axis, presmoothing, warped output, hamming lifter.
void configure(TrueEnvelope& te, int L) {
    te.setCepWindow(0x1203);
    te.setMsPerSample(1000.0 / 44100.0);
    // The even transform length whose half spectrum has L bins: L = 513 gives 1024.
    te.mMaxSize = 2 * (L - 1);
}

// (amplitude, filler) pairs and a view of step 2 over the amplitudes.
struct Interleaved {
    // Must stay declared before view, because members are initialised in declaration order and
    // view takes its pointer from this storage.
    std::vector<float> pairs;
    // The length passed is a span in floats, not an element count: 513 amplitudes make 1026
    // floats, and a span of 1025 at step 2 ends on the last amplitude, leaving out its filler.
    // Empty input passes 0, since the subtraction would give -1.
    VectorSlice<float> view;
    // A view's assignment writes elements, so the view is laid in the initialiser.
    Interleaved(const std::vector<float>& amplitudes, float filler)
        : pairs(spread(amplitudes, filler)),
          view(pairs.data(), amplitudes.empty() ? 0 : int(pairs.size()) - 1, 2) {}
    static std::vector<float> spread(const std::vector<float>& amplitudes, float filler) {
        // Every slot starts as filler and the even ones are then overwritten, so {a, b} becomes
        // {a, filler, b, filler}.
        std::vector<float> p(2 * amplitudes.size(), filler);
        for (size_t k = 0; k < amplitudes.size(); ++k) p[2 * k] = amplitudes[k];
        return p;
    }
};

Vector<float> dense(const std::vector<float>& values) {
    Vector<float> v(int(values.size()));
    for (int i = 0; i < v.size(); ++i) v[i] = values[size_t(i)];
    return v;
}

// Linear amplitudes of a harmonic spectrum of L bins.
std::vector<float> harmonic(int L) {
    std::vector<float> a(static_cast<size_t>(L));
    for (int k = 0; k < L; ++k) {
        const double f = k * 22050.0 / (L - 1);
        // True for the first bin at or above each multiple of 150 Hz. With L = 513 the bins are
        // about 43.07 Hz apart: bin 3 (129.2 Hz) is a valley at 0.01, bin 4 (172.3 Hz, remainder
        // 22.3) is a peak.
        const double partial = std::fmod(f, 150.0) < 22050.0 / (L - 1) ? 1.0 : 0.01;
        // The 1e-4 floor keeps every amplitude well above zero, so zeros appear only where a test
        // writes them.
        a[size_t(k)] = float(partial * std::exp(-f / 3000.0) + 1e-4);
    }
    return a;
}

// Builds a fresh estimator per call, so no state carries over between the inputs being compared.
// The template lets a dense vector and a view take the same path, and the copy into std::vector
// allows comparison with ==.
template <class Input>
std::vector<float> estimate(const Input& in, int L, int order = 40) {
    TrueEnvelope te;
    configure(te, L);
    Vector<float> out;
    te.getTrueEnv(in, out, 2.0, order, nullptr);
    return std::vector<float>(out.begin(), out.end());
}

}  // namespace

TEST(TrueEnvelopeView, StridedViewMatchesTheDenseForm) {
    struct Case {
        const char* name;
        int L;
        std::vector<float> amplitudes;
    };
    std::vector<float> zeros = harmonic(513);
    // Covers both edge bins, 0 and 512, as well as an interior run.
    for (int k : {0, 1, 2, 3, 200, 201, 202, 509, 510, 511, 512}) zeros[size_t(k)] = 0.0f;
    const Case cases[] = {
        {"harmonic 513", 513, harmonic(513)},
        {"harmonic 1025", 1025, harmonic(1025)},
        {"zero runs at the start, middle and end", 513, zeros},
        {"all FLT_MIN", 513, std::vector<float>(513, FLT_MIN)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> expected = estimate(dense(c.amplitudes), c.L);
        // NaN can vanish in a comparison, which is simply false, so a zero and a huge finite
        // filler are tried too. The result must not depend on which one lies between the
        // amplitudes.
        for (float filler : {kNaN, 0.0f, 1e30f}) {
            Interleaved in(c.amplitudes, filler);
            ASSERT_EQ(in.view.size(), c.L);
            const std::vector<float> got = estimate(in.view, c.L);
            ASSERT_EQ(got.size(), expected.size());
            for (size_t k = 0; k < got.size(); ++k) {
                ASSERT_TRUE(std::isfinite(got[k])) << k;
                ASSERT_NEAR(got[k], expected[k], 1e-5) << k;
            }
        }
    }
}

TEST(TrueEnvelopeView, LengthsAndShortViews) {
    Interleaved empty({}, kNaN);
    // Starts with three stale values, so an empty result proves that the call resized it.
    Vector<float> out(3, 9.0f);
    TrueEnvelope te;
    configure(te, 3);
    EXPECT_EQ(te.getTrueEnv(empty.view, out, 2.0, 10, nullptr), 0);
    EXPECT_TRUE(out.empty());

    Interleaved one({0.25f}, kNaN);
    te.getTrueEnv(one.view, out, 2.0, 10, nullptr);
    ASSERT_EQ(out.size(), 1);
    // A single bin comes back exactly as the linear amplitude, hence the exact comparison.
    EXPECT_EQ(out[0], 0.25f);

    // Each length is 2^N+1, from 1+1 up to 1024+1. The same out is reused, so it also has to grow
    // from the previous size.
    for (int L : {2, 3, 5, 9, 1025}) {
        SCOPED_TRACE(L);
        Interleaved in(std::vector<float>(size_t(L), 0.5f), kNaN);
        TrueEnvelope e;
        configure(e, L);
        EXPECT_NO_THROW(e.getTrueEnv(in.view, out, 2.0, 4, nullptr));
        EXPECT_EQ(out.size(), L);
    }
    for (int L : {4, 1024}) {
        SCOPED_TRACE(L);
        Interleaved in(std::vector<float>(size_t(L), 0.5f), kNaN);
        TrueEnvelope e;
        // The setup stays at a valid 513 bins, so the rejected length comes from the input alone.
        configure(e, 513);
        try {
            e.getTrueEnv(in.view, out, 2.0, 4, nullptr);
            // Reached only when nothing was thrown; it records the failure and lets the loop go on
            // to the next length.
            ADD_FAILURE() << "no error";
        } catch (const norvix::error& error) {
            EXPECT_STREQ(error.what(), "norvix error: getTrueEnv error:: input vector has to have length 2^N+1 !");
        }
    }
}

TEST(TrueEnvelopeView, SilenceGivesOneEverywhere) {
    Interleaved in(std::vector<float>(513, 0.0f), 5.0f);
    const std::vector<float> out = estimate(in.view, 513);
    ASSERT_EQ(out.size(), 513u);
    for (float v : out) {
        ASSERT_EQ(v, 1.0f);
        ASSERT_FLOAT_EQ(std::exp(v), float(M_E));
    }
    // Values below FLT_MIN are silent too; FLT_MIN itself is not (see the dense comparison).
    Interleaved tiny(std::vector<float>(513, FLT_MIN / 2), 5.0f);
    // Half of FLT_MIN is subnormal but not zero, so this exercises the threshold rather than a
    // test for exact zero.
    for (float v : estimate(tiny.view, 513)) ASSERT_EQ(v, 1.0f);
}

TEST(TrueEnvelopeView, UnitStepAlignedOrNot) {
    const std::vector<float> amplitudes = harmonic(513);
    Vector<float> aligned = dense(amplitudes);
    // One extra leading float lets the data begin one float past the start of the allocation,
    // which breaks vector alignment.
    std::vector<float> shifted(amplitudes.size() + 1);
    std::copy(amplitudes.begin(), amplitudes.end(), shifted.begin() + 1);
    const VectorSlice<float> alignedView(aligned.data(), 513, 1);
    const VectorSlice<float> unaligned(shifted.data() + 1, 513, 1);
    // Both preconditions are asserted first; without them the comparisons below could run the same
    // path twice and prove nothing.
    ASSERT_TRUE(alignedView.isAlignedUnitStride());
    ASSERT_FALSE(unaligned.isAlignedUnitStride());
    // Equality is exact here, unlike the 1e-5 tolerance for step 2: alignment must not change a
    // single value.
    EXPECT_EQ(estimate(alignedView, 513), estimate(unaligned, 513));
    EXPECT_EQ(estimate(alignedView, 513), estimate(aligned, 513));
}

// When nothing exceeds the threshold the expected result is the element count, so {NaN, 0} gives 2
// and an empty input gives 0.
TEST(FindFirstGreater, ViewsAndNaN) {
    struct Case {
        const char* name;
        std::vector<float> values;
        float threshold;
        int expected;
    };
    const Case cases[] = {
        {"first", {2, 0, 3}, 1, 0},
        {"later", {0, 1, 3, 5}, 1, 2},
        {"equal is not greater", {1, 1, 1}, 1, 3},
        {"NaN never counts", {kNaN, kNaN, 0.5f, 2}, 1, 3},
        {"none", {kNaN, 0}, 1, 2},
        {"empty", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Interleaved in(c.values, 100.0f);  // the floats between the elements are all greater
        // The index counts view elements, not floats. In the "later" case a search that ignored
        // the step would stop at 1, on the filler, instead of 2.
        EXPECT_EQ(norvix::find_first_greater(in.view, c.threshold), c.expected);
        EXPECT_EQ(norvix::find_first_greater(dense(c.values), c.threshold), c.expected);
    }
}

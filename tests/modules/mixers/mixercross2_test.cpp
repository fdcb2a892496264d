// The cross synthesis of one frame: amplitudes, frequencies, the choice of the phase source,
// the thinning of its peak regions and restart flags, and broken region codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "modules/mixers/mixer_frames.h"
#include "modules/mixers/mixercross2.h"
#include "paramfile_fixture.h"
#include "test_support.h"

using namespace krvtest::mixers;

namespace {

struct Weights {
    float a1 = 1, a2 = 0, p1 = 1, p2 = 0, c = 0;
    double e = 0.5;
    float s = 0.3f;
};

class Cross : public ::testing::Test {
protected:
    void SetUp() override {
        krvtest::load_built_catalogue();
        left = make_frame(kReprAmpFreqSync);
        right = make_frame(kReprAmpFreqSync);
        for (int k = 0; k < kBins; ++k) {
            right->mRealView[k] = 2.0f + k;
            right->mImagView[k] = -0.5f * k;
            right->mFreq[k] = 500.0f * k;
        }
        out.reset(new_dataframe(kLimit, kReprAmpFreqSync, true));
        out->mFreq.resize(kBins);
        out->mFreqReady = 1;
    }
    void codes(DataFrame& f, const std::vector<int>& values) {
        f.mvPhSyncOffset.resize(int(values.size()));
        for (size_t k = 0; k < values.size(); ++k) f.mvPhSyncOffset[int(k)] = int8_t(values[k]);
    }
    void flags(DataFrame& f, const std::vector<int>& values) {
        f.mvPhRestart.resize(int(values.size()));
        for (size_t k = 0; k < values.size(); ++k) f.mvPhRestart[int(k)] = uint8_t(values[k]);
    }
    std::vector<int> outCodes() const {
        std::vector<int> v;
        for (int k = 0; k < out->mvPhSyncOffset.size(); ++k) v.push_back(out->mvPhSyncOffset[k]);
        return v;
    }
    std::vector<int> outFlags() const {
        std::vector<int> v;
        for (int k = 0; k < out->mvPhRestart.size(); ++k) v.push_back(out->mvPhRestart[k]);
        return v;
    }
    void mix(const Weights& w) { mixercross2(*left, *right, *out, w.a1, w.a2, w.p1, w.p2, w.c, w.e, w.s); }

    std::unique_ptr<DataFrame> left, right, out;
};

}  // namespace

TEST_F(Cross, AmplitudesAndFrequencies) {
    struct Case {
        Weights w;
        double exponent;  // what the cross term uses; 1: the plain product
    };
    Weights plain;
    Weights weighted{0.5f, 0.25f, 0.5f, 0.5f, 2.0f, 0.5, 0.3f};
    Weights nearOne = weighted;
    nearOne.e = 1.0 + 5 * FLT_EPSILON;
    Weights farFromOne = weighted;
    farFromOne.e = 1.0 + 20 * FLT_EPSILON;
    for (const Case& c : {Case{plain, 0.5}, Case{weighted, 0.5}, Case{nearOne, 1.0}, Case{farFromOne, farFromOne.e}}) {
        SCOPED_TRACE(c.w.e);
        mix(c.w);
        for (int k = 0; k < kBins; ++k) {
            const float A1 = left->mRealView[k], A2 = right->mRealView[k];
            const double cross = c.exponent == 1.0 ? double(A1 * A2) : std::pow(double(A1) * A2, c.exponent);
            const double expected = c.w.a1 * A1 + c.w.a2 * A2 + c.w.c * cross;
            EXPECT_NEAR(out->mRealView[k], expected, 1e-6 * std::max(1.0, std::fabs(expected))) << k;
            EXPECT_FLOAT_EQ(out->mFreq[k], c.w.p1 * left->mFreq[k] + c.w.p2 * right->mFreq[k]) << k;
        }
    }
    // The defaults give input 1 exactly.
    mix(plain);
    for (int k = 0; k < kBins; ++k) EXPECT_EQ(out->mRealView[k], left->mRealView[k]);
}

// A stored analysis gives bin 0 the signed DC real; its cross term is the signed power of the
// product's size, never NaN, whatever the cofactor.
TEST_F(Cross, NegativeDcAmplitudeGivesAFiniteCrossTerm) {
    left->mRealView[0] = -4.0f;
    right->mRealView[0] = 9.0f;
    for (float cofactor : {0.0f, 2.0f}) {
        SCOPED_TRACE(cofactor);
        mix(Weights{1, 0, 1, 0, cofactor, 0.5, 0.3f});
        EXPECT_FLOAT_EQ(out->mRealView[0], -4.0f - cofactor * 6.0f);
    }
}

TEST_F(Cross, PhaseSource) {
    codes(*left, {0, 1, 0, -1, 0, 0, 0, 0, 0});
    codes(*right, {0, 0, 0, 0, 2, 1, 0, -1, 0});
    struct Case {
        float p1, p2, s;
        int source;  // 1 left, 2 right, 0 none; codes compared whole when one weight is 0 (w' = 1)
    };
    const Case cases[] = {
        {1, 0, 0.3f, 1}, {0.8f, 0.2f, 0.3f, 1}, {0.5f, 0.5f, 0.3f, 0}, {0.2f, 0.8f, 0.3f, 2},
        {0, 1, 0.3f, 2}, {0, 0, 0.3f, 0},       {0.7f, 0.3f, 0.0f, 0}, {1, 0, 0.0f, 0},
        {0, 1, 0.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.p1 << " " << c.p2 << " " << c.s);
        out->mvPhSyncOffset.resize(kBins);
        out->mvPhSyncOffset = int8_t(9);
        mix(Weights{1, 0, c.p1, c.p2, 0, 0.5, c.s});
        const DataFrame* source = c.source == 1 ? left.get() : c.source == 2 ? right.get() : nullptr;
        for (int k = 1; k < kBins; ++k) {
            EXPECT_EQ(out->mImagView[k], source ? source->mImagView[k] : 0.0f) << k;
            if (!source || c.p1 == 0 || c.p2 == 0) {
                EXPECT_EQ(out->mvPhSyncOffset[k], source ? source->mvPhSyncOffset[k] : 0) << k;
            }
        }
        // The first phase mixes both inputs in every case.
        EXPECT_FLOAT_EQ(out->mImagView[0], c.p1 * left->mImagView[0] + c.p2 * right->mImagView[0]);
    }
    // Input 1 without phase synchronisation: no phase data at all.
    left->mCode = kReprAmpFreq;
    mix(Weights{});
    for (int k = 0; k < kBins; ++k) EXPECT_EQ(out->mvPhSyncOffset[k], 0);
    for (int k = 1; k < kBins; ++k) EXPECT_EQ(out->mImagView[k], 0.0f);
}

TEST_F(Cross, RegionThinning) {
    struct Case {
        const char* name;
        std::vector<int> in;
        double p2;  // with p1 = 1 - p2 and s = 0.5: w' = 1 - 2 p2
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"whole", {4, 3, 2, 1, 0, -1, -2, -3, -4}, 0.0, {4, 3, 2, 1, 0, -1, -2, -3, -4}},
        {"half", {4, 3, 2, 1, 0, -1, -2, -3, -4}, 0.25, {0, 0, 2, 1, 0, -1, -2, 0, 0}},
        {"lower side", {0, 0, 4, 3, 2, 1, 0, 0, 0}, 0.25, {0, 0, 0, 0, 2, 1, 0, 0, 0}},
        {"upper side", {0, 0, -1, -2, -3, -4, 0, 0, 0}, 0.25, {0, 0, -1, -2, 0, 0, 0, 0, 0}},
        {"centre only", {2, 1, 0, -1, -2, 2, 1, 0, -1}, 0.5 - 1e-6, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Distances round half to even: 1 * 0.5 keeps no side bin.
        {"adjacent regions", {1, 0, -1, 3, 2, 1, 0, -1, -2}, 0.25, {0, 0, 0, 0, 2, 1, 0, -1, 0}},
        // Open at the last bin: closed as if a centre followed.
        {"open lower side", {0, 0, 0, 0, 0, 4, 3, 2, 1}, 0.25, {0, 0, 0, 0, 0, 0, 0, 2, 1}},
        {"open upper side", {0, 0, 0, 0, 0, -1, -2, -3, -4}, 0.25, {0, 0, 0, 0, 0, -1, -2, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        codes(*left, c.in);
        out->mvPhSyncOffset.resize(kBins);
        out->mvPhSyncOffset = int8_t(9);  // stale codes of an earlier frame
        mix(Weights{1, 0, float(1.0 - c.p2), float(c.p2), 0, 0.5, 0.5f});
        EXPECT_EQ(outCodes(), c.expected);
    }
}

TEST_F(Cross, CodesBeyondTheSourceAreZero) {
    codes(*left, {0, 1, 0, -1});
    codes(*right, {0, 0, 0, 0, 0, 0, 1, 0, -1});
    out->mvPhSyncOffset.resize(kBins);
    out->mvPhSyncOffset = int8_t(5);
    mix(Weights{});
    EXPECT_EQ(outCodes(), (std::vector<int>{0, 1, 0, -1, 0, 0, 0, 0, 0}));
}

TEST_F(Cross, RestartThreshold) {
    // Amplitudes 1.0 .. 1.8; flags on bins 1, 3 and 5 (amplitudes 1.1, 1.3, 1.5).
    codes(*left, std::vector<int>(kBins, 0));
    struct Case {
        std::vector<int> in;
        double p2;  // s = 0.5, w' = 1 - 2 p2
        std::vector<int> expected;
    };
    const Case cases[] = {
        // w' = 1: T is the smallest flagged amplitude, whose flag goes.
        {{0, 1, 0, 1, 0, 1, 0, 0, 0}, 0.0, {0, 0, 0, 1, 0, 1, 0, 0, 0}},
        // w' near 0: T just below the largest: every other flag goes.
        {{0, 1, 0, 1, 0, 1, 0, 0, 0}, 0.5 - 1e-6, {0, 0, 0, 0, 0, 1, 0, 0, 0}},
        // w' = 0.5: T = sqrt(1.1 * 1.5) = 1.28: the flag at 1.3 stays.
        {{0, 1, 0, 1, 0, 1, 0, 0, 0}, 0.25, {0, 0, 0, 1, 0, 1, 0, 0, 0}},
        // One flagged bin: T = 0, the flag stays.
        {{0, 0, 0, 0, 1, 0, 0, 0, 0}, 0.0, {0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {{0, 0, 0, 0, 1, 0, 0, 0, 0}, 0.5 - 1e-6, {0, 0, 0, 0, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p2);
        flags(*left, c.in);
        mix(Weights{1, 0, float(1.0 - c.p2), float(c.p2), 0, 0.5, 0.5f});
        EXPECT_EQ(outFlags(), c.expected);
        // The source's own flags are not touched.
        for (size_t k = 0; k < c.in.size(); ++k) EXPECT_EQ(left->mvPhRestart[int(k)], c.in[k]);
    }
}

TEST_F(Cross, BrokenCodingIsFatal) {
    codes(*left, {0, 0, 0, 0, 0, 0, 0, 2, -2});  // an upper side right after a lower one
    codes(*right, {0, 0, 0, 0, 0, 0, 0, 0, 0});
    krvtest::CapturedErrors errors;
    const std::string text = krvtest::fatalText([&] { mix(Weights{}); });
    EXPECT_EQ(text, krvtest::errorText("mixercross2:codingerror"));
    const std::string err = errors.text();
    EXPECT_NE(err.find("mixercross 2 : phase coding error center missing: 8 end 8\n"), std::string::npos) << err;
    for (const char* line : {"pha ", "phasync ", "restarti ", "restarto "})
        EXPECT_NE(err.find(std::string("\n") + line), std::string::npos) << line;
    // A first bin with an upper-side code has no centre either.
    codes(*left, {-1, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(krvtest::fatalText([&] { mix(Weights{}); }), krvtest::errorText("mixercross2:codingerror"));
}

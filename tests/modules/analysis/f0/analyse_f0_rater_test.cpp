// The confidence rater's parts: the periodicity measure and its refinement, the spectral
// weighting, the demodulation threshold and its octave guard, and frames without a header.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/analysis/fft_method_fixture.h"
#include "modules/analysis/f0/analyse-f0-internal.h"
#include "modules/analysis/f0/analyse-f0-rater.h"

namespace {

using namespace fft_test;
using namespace f0analysis;

struct RaterSetup {
    explicit RaterSetup(const std::string& params) {
        setup.g.mAnalysis[0].mF0Params = params;
        module = new_f0(setup.g.mAnalysis[0], &setup.g, 0, 0);
        setup.modules.emplace_back(module);
        setup.connect();
    }
    analyseurf0& f0() { return *static_cast<analyseurf0*>(module->mMethod.get()); }
    ConfidenceRater& rater() { return *f0().mRater; }
    FftSetup setup;
    Module_Analyseur* module = nullptr;
};

TEST(F0Rater, RefinePeak) {
    EXPECT_DOUBLE_EQ(ConfidenceRater::refinePeak(0.5, 1.0, 0.7), 1.0 + 0.04 / (8 * 0.8));
    EXPECT_DOUBLE_EQ(ConfidenceRater::refinePeak(0.5, 1.0, 0.5), 1.0);
    EXPECT_DOUBLE_EQ(ConfidenceRater::refinePeak(1.0, 1.0, 1.0), 1.0);  // flat: no division by 0
}

TEST(F0Rater, Periodicity) {
    RaterSetup r("C");
    ConfidenceRater& rater = r.rater();
    const int n = 1000;
    std::vector<float> w(n, 1.0f), s(n);
    const double sr = 44100, P = 100;
    for (int i = 0; i < n; ++i) s[i] = static_cast<float>(std::sin(2 * M_PI * i / P));
    bool rated = false;
    // A periodic block at its own period: close to 1.
    EXPECT_NEAR(rater.periodicity(s.data(), w.data(), n, sr, sr / P, rated), 1.0, 0.02);
    EXPECT_TRUE(rated);
    // A period as long as the block: not rated.
    rater.periodicity(s.data(), w.data(), n, sr, sr / n, rated);
    EXPECT_FALSE(rated);
    // Silence: rated 0.
    std::vector<float> zeros(n, 0.0f);
    EXPECT_EQ(rater.periodicity(zeros.data(), w.data(), n, sr, sr / P, rated), 0.0);
    EXPECT_TRUE(rated);
    // Period n - 1: no upward step, so the best lag lacks its upper neighbour and is not refined.
    std::vector<float> ends(n, 0.01f);
    ends[0] = ends[n - 1] = 10.0f;
    double Es = 0;
    for (int i = 0; i < n; ++i) Es += double(ends[i]) * ends[i];
    const double best = 10.0 * 10.0;  // rho(n - 1) = s[0] s[n - 1] / (w[0] w[n - 1])
    EXPECT_DOUBLE_EQ(rater.periodicity(ends.data(), w.data(), n, sr, sr / (n - 1), rated), best * n / Es);
}

TEST(F0Rater, SpectralWeight) {
    const float X[] = {5, 1, 0.5f, 2, 4, 2, 1, 0.5f};
    const double H = 4 + 16 + 4 + 1 + 0.25, B = 25 + 1 + 0.25;
    EXPECT_DOUBLE_EQ(ConfidenceRater::spectralWeight(X, 8, 4.0 * 10, 10), H / (H + B));
    // The search never goes below half the f0 bin.
    const float Y[] = {0, 0, 0, 0, 1, 2, 3, 4, 8};
    EXPECT_DOUBLE_EQ(ConfidenceRater::spectralWeight(Y, 9, 8.0, 1), 93.0 / 94);
}

// Records at 10 ms steps around a rated one, with their f0 results.
TEST(F0Rater, DemodulationThreshold) {
    const struct {
        const char* name;
        double f0[11];
        bool applies;
    } cases[] = {
        {"steady", {220, 220, 220, 220, 220, 220, 220, 220, 220, 220, 220}, false},
        // 220 * 2.5 / (4 * 10) = 13.75 Hz: a glide of 10 Hz is below it.
        {"slow glide", {215, 216, 217, 218, 219, 220, 221, 222, 223, 224, 225}, false},
        {"fast glide", {190, 196, 202, 208, 214, 220, 226, 232, 238, 244, 250}, true},
        // More than an octave between the lowest and the highest f0 of the window.
        {"octave jump up", {220, 220, 220, 220, 220, 220, 445, 445, 445, 445, 445}, false},
        {"octave jump down", {220, 220, 220, 220, 220, 220, 108, 108, 108, 108, 108}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RaterSetup r("Cdem");
        ConfidenceRater& rater = r.rater();
        const int N = 1024;
        for (int i = 0; i < 11; ++i) {
            auto* rec = new RateRecord;
            rec->time = 0.1 + 0.01 * i;
            rec->halfWindow = N / 44100.0 / 2;
            rec->f0 = static_cast<float>(c.f0[i]);
            rec->assigned = true;
            rec->frame.mHeader.mSampleRate = 44100;
            rec->frame.mHeader.mExt.mWinLength = N;
            rec->frame.mData.resize(N);
            for (int k = 0; k < N; ++k) rec->frame.mData[k] = static_cast<float>(std::sin(0.06 * k));
            rater.mFrames.push_back(rec);
        }
        auto it = rater.mFrames.begin();
        for (int i = 0; i < 5; ++i) ++it;
        rater.mRateIt = it;
        EXPECT_EQ(rater.demodulate(**it, N), c.applies);
    }
}

TEST(F0Rater, FramesWithoutExtendedHeader) {
    RaterSetup r("C");
    DataFrame plain(false), out(true);
    try {
        r.rater().run(2, &plain, &out);
        ADD_FAILURE() << "accepted";
    } catch (const krv_2_99_94::KRVError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        EXPECT_EQ(std::string(e.what()).find("ConfidenceRater::run::in"), 0u) << e.what();
    }
    DataFrame in(true);
    in.mHeader.mSampleRate = 44100;
    try {
        r.rater().run(1, &in, &plain);
        ADD_FAILURE() << "accepted";
    } catch (const krv_2_99_94::KRVError& e) {
        EXPECT_EQ(std::string(e.what()).find("ConfidenceRater::run::out"), 0u) << e.what();
    }
}

}  // namespace

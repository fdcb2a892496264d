// The restart record in the real chain (generated click train through sound input, pre-FFT module
// and FFT analysis with preservation): one or two recorded marks per click, at the click, and with
// "-td_minoff" exactly one.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "fft_screening_run.h"

namespace {

using fft_screening::ScreeningRun;
using fft_test::kRate;

constexpr double kPi = std::numbers::pi;

// A burst every 0.5 s from 0.25 s on: full level within one sample, 15 ms decay.
double clicks(int i) {
    double v = 0.0;
    for (double start = 0.25; start < 3.9; start += 0.5) {
        const long first = std::lround(start * kRate);
        if (i < first || i >= first + long(0.18 * kRate)) continue;
        const double t = (i - first) / kRate;
        for (double f : {800.0, 2100.0, 4700.0}) v += 0.2 * std::exp(-t / 0.015) * std::cos(2 * kPi * f * t);
    }
    return v;
}

TEST(TransientRecordRun, EveryClickRecordedOnce) {
    struct Case {
        const char* name;
        float minOffset;
        size_t most;
    };
    for (const Case& c : {Case{"no minimum offset", 0.0f, 2}, Case{"-td_minoff 0.05", 0.05f, 1}}) {
        SCOPED_TRACE(c.name);
        const float minOffset = c.minOffset;
        ScreeningRun run(4 * int(kRate), clicks, [minOffset](AnalysisParams& a) {
            a.mP = true;
            a.mTdMinoff = minOffset;
        });
        run.runToEnd();
        ASSERT_GT(run.frames.size(), 600u);
        std::vector<bool> claimed(run.frames.size(), false);
        for (double t0 = 0.25; t0 < 3.9; t0 += 0.5) {
            SCOPED_TRACE(t0);
            std::vector<size_t> marked;
            for (size_t k = 0; k < run.frames.size(); ++k) {
                const FrameHeader& h = run.frames[k]->mHeader;
                const double t = h.inSegEndTime;
                if (t < t0 - 0.05 || t > t0 + 0.05 || h.mExt.mSpecInfo.empty()) continue;
                marked.push_back(k);
                claimed[k] = true;
            }
            ASSERT_GE(marked.size(), 1u);
            EXPECT_LE(marked.size(), c.most);
            const FrameHeader& h = run.frames[marked[0]]->mHeader;
            ASSERT_EQ(h.mExt.mSpecInfo.size(), 4u);
            EXPECT_NEAR(h.mExt.mSpecInfo[1] + h.inSegEndTime, t0, 0.002);
            EXPECT_GT(h.mExt.mSpecInfo[2], 0.0f);
            EXPECT_LE(h.mExt.mSpecInfo[2], 1.0f);
        }
        for (size_t k = 0; k < run.frames.size(); ++k) {
            const FrameHeader& h = run.frames[k]->mHeader;
            if (h.mEndOfData) continue;
            EXPECT_EQ(h.mExt.mInfo, 1) << k;
            if (h.inSegEndTime > 0.2 && !claimed[k]) {
                EXPECT_TRUE(h.mExt.mSpecInfo.empty()) << h.inSegEndTime;
            }
        }
    }
}

}  // namespace

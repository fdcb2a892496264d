// Sinusoid estimation on generated frames, the validation against a peak's region and the phase
// at a fractional bin.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/settings/globals.h"
#include "sinusoid_frames.h"

namespace {

using namespace sinusoid_test;

struct Processor {
    explicit Processor(int fftSize = kN, bool vectorCode = true) {
        for (bool& flag : g.mVectorCode) flag = vectorCode;
        p.connect(fftSize, kRate);
    }
    Globals g;
    PeakProcessor p{&g, g.mAnalysis[0], 0, 0};
};

struct Estimate {
    double f = 0, a = 0, phi = 0, sigma = 0;
};

Estimate estimate(const Processor& proc, const AnaFrame& frame, int w) {
    Estimate e;
    proc.p.estimateSinusoid(frame, kernelTables(), w, e.f, e.a, e.phi, e.sigma);
    return e;
}

// ---- estimateSinusoid ----

// The three-bin fit leaves a bias of up to 0.016 bin (near offset 0.3) and +0.32 dB (at offset
// 0.5) for hanning with N = L; the bounds below sit just above it.
TEST(EstimateSinusoid, StationarySinusoids) {
    Processor vector4(kN, true), scalar(kN, false);
    for (double bin : {100.0, 100.3, 100.5, 257.8}) {
        for (double amp : {0.5, 0.01}) {
            for (double phase : {-2.0, 0.7}) {
                SCOPED_TRACE("bin " + std::to_string(bin) + " amp " + std::to_string(amp) + " phase " +
                             std::to_string(phase));
                AnaFrame frame(kN + 2, 0x200);
                fillSines(frame, {{bin, amp, phase}});
                const int w = peakNear(frame, bin);
                const Estimate e = estimate(vector4, frame, w);
                EXPECT_NEAR(e.f * kN, bin, 0.02);
                EXPECT_NEAR(20.0 * std::log10(e.a / peakMagnitude(amp)), 0.0, 0.4);
                EXPECT_LT(phaseDistance(e.phi, phase), 0.01);
                EXPECT_LT(std::fabs(e.sigma) * kN, 0.01);

                // The scalar logarithms give the same estimate up to the 4-wide approximation.
                const Estimate s = estimate(scalar, frame, w);
                EXPECT_NEAR(s.f * kN, e.f * kN, 1e-4);
                EXPECT_NEAR(s.a, e.a, 1e-5 * e.a);
                EXPECT_LT(phaseDistance(s.phi, e.phi), 1e-5);
                EXPECT_NEAR(s.sigma * kN, e.sigma * kN, 1e-4);
            }
        }
    }
}

// A linear chirp of 2 bins per window: the slope is the frequency change across the window
// (the formulas give about 9 % more).
TEST(EstimateSinusoid, LinearChirpsGiveTheirSlope) {
    Processor proc;
    for (double sweep : {2.0, -2.0}) {
        SCOPED_TRACE(sweep);
        AnaFrame frame(kN + 2, 0x200);
        fillSines(frame, {{300.0, 0.5, 0.3, sweep}});
        const Estimate e = estimate(proc, frame, peakNear(frame, 300.0));
        EXPECT_NEAR(e.sigma * kN, sweep, 0.2 * std::fabs(sweep));
        EXPECT_NEAR(e.f * kN, 300.0, 0.02);
    }
}

// A hand-made frame of 33 bins (N = 64): amplitudes, phases and frequencies that tell the bins
// apart, one peak whose centre and region the cases choose.
struct HandFrame {
    static constexpr int kSize = 64;
    static constexpr int kCount = kSize / 2 + 1;

    HandFrame() : frame(kSize + 2, 0x200) {
        for (int k = 0; k < kCount; ++k) {
            frame.mRealView[k] = 0.01f * (k + 1);
            frame.mImagView[k] = 0.1f * k;
        }
        frame.mFreq.resize(kCount);
        for (int k = 0; k < kCount; ++k) frame.mFreq[k] = float((k + 0.25) * kRate / kSize);
        frame.mHeader.mSampleRate = kRate;
        frame.mEnergyNormFact = 3.0f;
    }
    void peak(int first, int centre, int last) {
        frame.mvMaxPos = norvix::Vector<int32_t>({centre});
        frame.mvMinPos = norvix::Vector<int32_t>({first, last});
        frame.mvMinPosAdj = norvix::Vector<int32_t>({first, last + 1});
    }
    void amplitudes(int centre, std::initializer_list<float> values) {
        int k = centre - int(values.size()) / 2;
        for (float v : values) {
            if (k >= 0 && k < kCount) frame.mRealView[k] = v;
            ++k;
        }
    }
    // The fallback estimate of the peak: the centre's frequency, the region's energy.
    Estimate fallback(int first, int centre, int last) const {
        double energy = 0;
        for (int k = first; k <= last; ++k) energy += double(frame.mRealView[k]) * frame.mRealView[k];
        Estimate e;
        e.f = (centre + 0.25) / kSize;
        e.a = std::sqrt(energy / kSize * 3.0);
        return e;
    }
    AnaFrame frame;
};

// The kernel tables of a hanning window of 64 in an FFT of 128 (oversampling 2), for hand frames.
const PeakSLInfo2& smallTables() {
    static const PeakSLInfo2* info = [] {
        auto* built = new PeakSLInfo2;
        norvix::Vector<float> w(HandFrame::kSize);
        generateWindow(kWindowHanning, HandFrame::kSize, w.data(), 0.0f, nullptr, nullptr, nullptr, nullptr);
        built->init(w, 2 * HandFrame::kSize, 2, kWindowHanning, 20, 5.0, 0.0, nullptr);
        return built;
    }();
    return *info;
}

Estimate estimateSmall(const Processor& proc, const AnaFrame& frame, int w) {
    Estimate e;
    proc.p.estimateSinusoid(frame, smallTables(), w, e.f, e.a, e.phi, e.sigma);
    return e;
}

TEST(EstimateSinusoid, FallbackWhenTheCentreIsNoClearMaximum) {
    struct Case {
        const char* what;
        int first, centre, last;
        std::initializer_list<float> around;  // amplitudes of centre - 1, centre, centre + 1
    };
    const int top = HandFrame::kCount - 1;
    for (const Case& c : {
             Case{"centre not a local maximum", 8, 10, 12, {0.5f, 0.8f, 0.9f}},
             Case{"left neighbour below 0.1 x centre", 8, 10, 12, {0.07f, 0.8f, 0.5f}},
             Case{"right neighbour below 0.1 x centre", 8, 10, 12, {0.5f, 0.8f, 0.079f}},
             Case{"centre below FLT_EPSILON", 8, 10, 12, {0.9e-7f, 1.0e-7f, 0.9e-7f}},
             Case{"peak at bin 0", 0, 0, 3, {0.9f, 1.0f, 0.9f}},
             Case{"peak at the last bin", top - 3, top, top, {0.9f, 1.0f, 0.9f}},
         }) {
        SCOPED_TRACE(c.what);
        Processor proc(HandFrame::kSize);
        HandFrame h;
        h.amplitudes(c.centre, c.around);
        h.peak(c.first, c.centre, c.last);
        const Estimate e = estimateSmall(proc, h.frame, 0);
        const Estimate want = h.fallback(c.first, c.centre, c.last);
        EXPECT_EQ(e.sigma, 0.0);
        EXPECT_NEAR(e.f, want.f, 1e-12);
        EXPECT_EQ(e.phi, double(h.frame.mImagView[c.centre]));
        EXPECT_NEAR(e.a, want.a, 1e-6 * want.a);
    }
    // Without measured frequencies (an amplitude/phase frame) the bin centre's frequency.
    {
        Processor proc(HandFrame::kSize);
        HandFrame h;
        h.frame.mFreq.clear();
        h.peak(8, 10, 12);
        EXPECT_EQ(estimateSmall(proc, h.frame, 0).f, 10.0 / HandFrame::kSize);
        double f = -1.0, phi = 0.0, sigma = 0.0;
        EXPECT_TRUE(proc.p.validateSinusoid(h.frame, true, 0, f, phi, sigma));
        EXPECT_EQ(f, 10.0 / HandFrame::kSize);
    }
    // A clear maximum with neighbours at exactly 0.1 x centre takes the three-bin fit: the
    // symmetric peak lies at bin 10, not at the centre bin's measured 10.25.
    Processor proc(HandFrame::kSize);
    HandFrame h;
    h.amplitudes(10, {0.1f, 1.0f, 0.1f});
    h.peak(8, 10, 12);
    const Estimate e = estimateSmall(proc, h.frame, 0);
    EXPECT_NEAR(e.f * HandFrame::kSize, 10.0, 1e-9);
}

// ---- validateSinusoid ----

TEST(ValidateSinusoid, KeepsOrReplacesTheFrequency) {
    // Peak region 6 .. 14 around bin 10 of the hand frame (N = 64); phases 0.1 per bin, so the
    // phase at a fractional bin x is 0.1 x. Frequencies are 0.25 bin above the bin centres.
    constexpr int N = HandFrame::kSize;
    struct Case {
        const char* what;
        double f;                      // the estimate, in bins
        std::vector<int> centres;      // bins with offset 0; empty: no offsets at all
        std::vector<std::pair<int, float>> amps;
        bool isSin;
        double wantBin;                // the result, in bins
        bool result;
        bool unchanged;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"inside the region", 12.3, {10}, {}, true, 12.3, true, true},
             {"half a bin beyond the top", 14.5, {10}, {}, true, 14.5, true, true},
             {"half a bin below the bottom, isSin kept false", 5.5, {10}, {}, false, 5.5, false, true},
             {"no estimate: the centre bin", -N, {10}, {}, true, 10.25, true, false},
             {"upwards first when it is the louder", -N, {8, 12}, {{8, 0.5f}, {12, 0.5f}}, true, 12.25, true, false},
             {"the louder of the two", -N, {8, 12}, {{8, 0.6f}, {12, 0.5f}}, true, 8.25, true, false},
             {"only below the centre", -N, {7}, {}, true, 7.25, true, false},
             {"no offsets: every bin counts, the centre", 20.0, {}, {}, true, 10.25, true, false},
             {"no centre bin in the region: parabolic position", -N, {3, 16}, {{9, 0.5f}, {10, 1.0f}, {11, 0.5f}},
              true, 10.0, false, false},
         }) {
        SCOPED_TRACE(c.what);
        Processor proc(N);
        HandFrame h;
        h.peak(6, 10, 14);
        for (const auto& [bin, a] : c.amps) h.frame.mRealView[bin] = a;
        if (!c.centres.empty()) {
            h.frame.mvPhSyncOffset.resize(HandFrame::kCount);
            for (int k = 0; k < HandFrame::kCount; ++k) h.frame.mvPhSyncOffset[k] = int8_t(k == 10 ? 5 : 10 - k);
            for (int k : c.centres) h.frame.mvPhSyncOffset[k] = 0;
        }
        double f = c.f / N, phi = 1.5, sigma = 0.3;
        const bool result = proc.p.validateSinusoid(h.frame, c.isSin, 0, f, phi, sigma);
        EXPECT_EQ(result, c.result && c.isSin);
        EXPECT_NEAR(f * N, c.wantBin, 1e-6);
        if (c.unchanged) {
            EXPECT_EQ(phi, 1.5);
            EXPECT_EQ(sigma, 0.3);
        } else {
            EXPECT_EQ(sigma, 0.0);
            EXPECT_NEAR(phi, 0.1 * c.wantBin, 1e-6);
        }
    }
}

TEST(ValidateSinusoid, OutsideFrequencyAndEdgePeaks) {
    constexpr int N = HandFrame::kSize;
    struct Case {
        const char* what;
        int first, centre, last;
        double freqBin;  // the measured frequency of the centre bin, in bins
        double wantBin;
    };
    for (const Case& c : {
             // The centre bin's own frequency lies outside: the parabolic position (a symmetric peak).
             Case{"measured frequency outside the region", 8, 10, 12, 20.0, 10.0},
             Case{"peak at bin 0: no parabolic refinement", 0, 0, 3, 20.0, 0.0},
             Case{"peak at the last bin: no parabolic refinement", 29, 32, 32, 5.0, 32.0},
         }) {
        SCOPED_TRACE(c.what);
        Processor proc(N);
        HandFrame h;
        h.peak(c.first, c.centre, c.last);
        h.amplitudes(c.centre, {0.5f, 1.0f, 0.5f});
        h.frame.mFreq[c.centre] = float(c.freqBin * kRate / N);
        double f = -1.0, phi = 0.0, sigma = 0.0;
        EXPECT_FALSE(proc.p.validateSinusoid(h.frame, true, 0, f, phi, sigma));
        EXPECT_NEAR(f * N, c.wantBin, 1e-6);
    }
}

// ---- phaseAtFractionalBin ----

TEST(PhaseAtFractionalBin, InterpolatesInsideAndWrapsAtTheEdges) {
    const double pi = M_PI;
    const auto wrapped = [pi](double p) { return p - 2 * pi * std::nearbyint(p / (2 * pi)); };
    struct Case {
        const char* what;
        std::vector<float> phases;
        double x;
        double want;
    };
    const std::vector<float> eight = {0.5f, 4.0f, -1.0f, 2.0f, 3.0f, float(3.0 - (2 * pi - 0.2)), -4.0f, 1.0f};
    for (const Case& c : {
             Case{"whole bin: exactly its phase", eight, 3.0, double(2.0f)},
             Case{"whole bin beyond pi, not wrapped", eight, 1.0, double(4.0f)},
             Case{"a quarter between bins 2 and 3", eight, 2.25, -1.0 + 0.25 * 3.0},
             Case{"halfway across the wrap: the short arc", eight, 4.5, 3.1},
             Case{"below bin 1: wrapped phase of bin 1", eight, 0.4, wrapped(4.0f)},
             Case{"far below: bin 1", eight, -7.0, wrapped(4.0f)},
             Case{"beyond bin n - 2: wrapped phase of bin n - 2", eight, 6.5, wrapped(-4.0f)},
             Case{"at the last bin: bin n - 2", eight, 7.0, wrapped(-4.0f)},
             Case{"far beyond: bin n - 2", eight, 1e12, wrapped(-4.0f)},
             Case{"two bins, x below 1", {4.0f, -4.0f}, 0.5, wrapped(-4.0f)},
             Case{"two bins, x above 1", {4.0f, -4.0f}, 1.5, wrapped(4.0f)},
             Case{"one bin: its wrapped phase", {4.0f}, 3.0, wrapped(4.0f)},
             Case{"no bin: 0", {}, 3.0, 0.0},
         }) {
        SCOPED_TRACE(c.what);
        const int n = static_cast<int>(c.phases.size());
        // Exactly as many pairs as phases, so that a read beyond the view leaves the buffer.
        AnaFrame frame(2 * n, 0x200);
        for (int k = 0; k < n; ++k) frame.mImagView[k] = c.phases[k];
        EXPECT_NEAR(phaseAtFractionalBin(frame, c.x), c.want, 1e-6);
    }
}

}  // namespace

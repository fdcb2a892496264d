// Glottal closure instants from the spectrum of a windowed pulse train with a flat envelope.
#include "modules/analysis/glottal/gci_estimator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr float kRate = 44100.0f;

// One analysed frame: the interleaved (amplitude, phase) pairs of its spectrum, phases referred to
// the window centre, with a flat envelope (log amplitude 0, phase 0).
struct Frame {
    // The window is a symmetric Hann whose first and last samples are 0. Its centre falls between
    // two samples when the length is even: 2048 samples give 1023.5.
    Frame(int n, int windowLength) : N(n), pairs(n + 2), env(n / 2 + 1), envPhase(n / 2 + 1), window(windowLength) {
        for (int j = 0; j < windowLength; ++j)
            window[j] = float(0.5 - 0.5 * std::cos(2 * kPi * j / (windowLength - 1)));
        centre = (windowLength - 1) / 2.0;
    }
    // Negative unit pulses at `first` + m period (inside the window), windowed and transformed.
    void pulses(int first, int period) {
        std::vector<double> x(N, 0.0);
        // The remainder moves the train back to its earliest pulse inside the window while keeping
        // one pulse at `first`: 983 with period 441 starts at 101, then 542, then 983. `first`
        // must not be negative and the window must not be longer than N, the size of x.
        for (int j = first % period; j < window.size(); j += period) x[j] = -window[j];
        // The sums below measure phase from sample 0. Adding k times this shift, which is 2 pi / N
        // times half of (length - 1), refers it to the window centre. It uses the window's own
        // centre, so a test that overrides `centre` leaves the phases as they are.
        const double shift = (window.size() - 1) * kPi / N;
        for (int k = 0; k <= N / 2; ++k) {
            double re = 0, im = 0;
            for (int j = 0; j < N; ++j) {
                if (x[j] == 0.0) continue;
                re += x[j] * std::cos(2 * kPi * j * k / N);
                im -= x[j] * std::sin(2 * kPi * j * k / N);
            }
            pairs[2 * k] = float(std::hypot(re, im));
            pairs[2 * k + 1] = float(std::atan2(im, re) + k * shift);
        }
    }
    double estimate(krv::GciEstimator& gci, float f0) {
        // Both views step over the interleaved pairs with stride 2. The phase view starts one
        // float later, so its extent is one shorter.
        const norvix::VectorSlice<float> amp(pairs.data(), pairs.size(), 2);
        const norvix::VectorSlice<float> phase(pairs.data() + 1, pairs.size() - 1, 2);
        return gci.getGCIFromSpectrum(amp, phase, env, envPhase, window, centre, kRate, f0);
    }

    int N;
    norvix::Vector<float> pairs;
    norvix::Vector<float> env;
    norvix::Vector<float> envPhase;
    norvix::Vector<float> window;
    double centre;
};

TEST(GciEstimator, FindsTheClosureOfAPulseTrain) {
    for (float f0 : {100.0f, 150.0f, 200.0f, 250.0f, 300.0f}) {
        for (int offset : {-40, 0, 23}) {
            SCOPED_TRACE(testing::Message() << f0 << " Hz, offset " << offset);
            Frame frame(2048, 2048);
            const int closure = int(frame.centre) + offset;
            frame.pulses(closure, int(std::lround(kRate / f0)));
            krv::GciEstimator gci;
            // The estimate is in seconds relative to the window centre, so it is scaled by the
            // rate and moved by the centre before it is compared with a sample index.
            const double samples = frame.estimate(gci, f0) * kRate + frame.centre;
            EXPECT_NEAR(samples, closure, 1.0);
        }
    }
}

TEST(GciEstimator, EmptyBandGivesTheFirstSampleOfTheInterval) {
    // F0 9000 Hz: F0/2 lies above 4 kHz, so the residual is zero and every sample ties.
    Frame frame(1024, 1024);
    frame.pulses(600, 5);
    krv::GciEstimator gci;
    const double h = std::round(1.33f * 0.5f * kRate / 9000.0f);  // 3
    const double v = std::floor(frame.centre - h);                 // 508
    // With centre 511.5 the first sample of the interval is 509, so the expected time is -2.5
    // samples.
    EXPECT_DOUBLE_EQ(frame.estimate(gci, 9000.0f), (v + 1 - frame.centre) / kRate);
}

TEST(GciEstimator, IntervalIsClippedToTheWindow) {
    struct Case {
        const char* name;
        int windowLength;
        float f0;
        double centre;  // < 0: the window's own
        bool centreResult;
    };
    const Case cases[] = {
        {"low F0 reaches both window ends, whose samples are 0", 1024, 50.0f, -1, false},
        {"short window", 512, 100.0f, -1, false},
        {"centre beyond the window", 1024, 200.0f, 5000.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame(1024, c.windowLength);
        // At 50 Hz the period is 882 samples, so the 1024-sample window holds a single pulse, at
        // 300.
        frame.pulses(300, int(kRate / c.f0));
        if (c.centre >= 0) frame.centre = c.centre;
        krv::GciEstimator gci;
        const double t = frame.estimate(gci, c.f0);
        ASSERT_TRUE(std::isfinite(t));
        if (c.centreResult) {
            EXPECT_EQ(t, 0.0);
        } else {
            const double sample = t * kRate + frame.centre;
            EXPECT_GE(sample, 0.0);
            EXPECT_LE(sample, c.windowLength - 1.0);
            // A division by the zero samples at the window ends would leave an infinity or NaN
            // here even if the returned time were finite.
            for (int i = 0; i < gci.mvSegment.size(); ++i) EXPECT_TRUE(std::isfinite(gci.mvSegment[i])) << i;
        }
    }
}

TEST(GciEstimator, ReservedWorkVectorsDoNotGrow) {
    krv::GciEstimator gci;
    gci.reserve(1024);
    EXPECT_GE(gci.mvPhase.capacity(), 1024);
    EXPECT_GE(gci.mvSpec.capacity(), 1024);
    EXPECT_GE(gci.mvSegment.capacity(), 1024);
    Frame frame(1024, 1024);
    frame.pulses(520, 294);
    frame.estimate(gci, 150.0f);
    const void* spec = gci.mvSpec.data();
    const int capacity = gci.mvSpec.capacity();
    // The lower F0 has a longer period than the first call's, yet the buffer must keep both its
    // address and its capacity.
    frame.estimate(gci, 120.0f);
    EXPECT_EQ(static_cast<const void*>(gci.mvSpec.data()), spec);
    EXPECT_EQ(gci.mvSpec.capacity(), capacity);
}

}  // namespace

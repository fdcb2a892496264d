// Peak picking on small hand-made spectra: the valley test, the scan limits and the interpolation.
#include "dsp/peak_picking.h"

#include <gtest/gtest.h>

#include <vector>

#include "dsp/parabolic_peak.h"

namespace {

// The outputs of one run; only the first count entries of amps and freqs hold peaks, the rest keep
// the -1 they were filled with.
struct Picked {
    int count;
    std::vector<float> amps, freqs;
};

// The slices point into the vectors, so the spectrum is taken by value and stays alive for the
// whole call. The outputs are as long as the spectrum, which leaves room for more peaks than it
// can hold, even with nmax above its length.
Picked pick(std::vector<float> a, float threshold, int nmax, float binWidth = 1.0f) {
    Picked out{0, std::vector<float>(a.size(), -1.0f), std::vector<float>(a.size(), -1.0f)};
    norvix::VectorSlice<float> in(a.data(), int(a.size()));
    norvix::VectorSlice<float> amps(out.amps.data(), int(out.amps.size()));
    out.count = pickSpectralPeaks(in, amps, out.freqs.data(), binWidth, threshold, nmax);
    return out;
}

TEST(PeakPicking, ValleyTestAndScanLimits) {
    const float db30 = 31.622777f, db10 = 3.1622777f;
    struct Case {
        const char* name;
        std::vector<float> a;
        float threshold;
        int nmax;
        std::vector<int> bins;  // the bins of the expected peaks
    } cases[] = {
        {"30 dB above both valleys", {1, 1, 1, db30, 1, 1, 1, 1}, 0.1f, 10, {3}},
        {"10 dB above its valleys", {1, 1, 1, db10, 1, 1, 1, 1}, 0.1f, 10, {}},
        {"no threshold keeps it", {1, 1, 1, db10, 1, 1, 1, 1}, 1.0f, 10, {3}},
        {"left walk reaches bin 1", {0.5f, 5, 6, 7, 10, 0.1f, 0.1f, 0.1f, 0.1f}, 0.1f, 10, {4}},
        {"right valley too high", {0.5f, 0.1f, 0.1f, 0.1f, 10, 5, 5, 5, 5}, 0.1f, 10, {}},
        {"equal neighbours", {0, 1, 1, 0, 0, 0}, 1.0f, 10, {}},
        {"nmax stops the scan", {0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 0}, 1.0f, 2, {2, 5}},
        {"last candidate bin is n - 3", {0, 0, 0, 0, 1, 0, 0}, 1.0f, 10, {4}},
        {"bin n - 2 is never a candidate", {0, 0, 0, 0, 0, 1, 0}, 1.0f, 10, {}},
    };
    for (const Case& c : cases) {
        const Picked p = pick(c.a, c.threshold, c.nmax);
        // Stops here on a wrong count, since the loop below would otherwise index the expected
        // bins by it.
        ASSERT_EQ(p.count, int(c.bins.size())) << c.name;
        // With a bin width of 1 a frequency is a bin number, and the interpolation moves it by at
        // most half a bin.
        for (int j = 0; j < p.count; ++j) EXPECT_NEAR(p.freqs[j], float(c.bins[j]), 0.5f) << c.name << " " << j;
    }
}

TEST(PeakPicking, InterpolatedFrequencyAndAmplitude) {
    const std::vector<float> a{0.1f, 0.2f, 0.5f, 0.9f, 0.6f, 0.2f, 0.1f, 0.1f};
    const Picked p = pick(a, 1.0f, 4, 12.5f);
    ASSERT_EQ(p.count, 1);
    const ParabolicPeak expected = parabolicPeakInterp(0.5f, 0.9f, 0.6f);
    // The larger right neighbour, 0.6 against 0.5, pulls the peak above bin 3, so the frequency
    // lies a little over 37.5.
    EXPECT_FLOAT_EQ(p.freqs[0], (3.0f + expected.offset) * 12.5f);
    EXPECT_FLOAT_EQ(p.amps[0], expected.value);
    EXPECT_GT(expected.offset, 0.0f);
}

TEST(PeakPicking, FormantPickerWritesStridedColumns) {
    std::vector<float> env{0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 0};
    std::vector<float> table(9, -1.0f);
    norvix::VectorSlice<float> in(env.data(), int(env.size()));
    // Rows of three floats: frequency, amplitude, bandwidth. The amplitude slice starts one float
    // later, hence 8 and not 9. The call takes the amplitudes first, although they come second in
    // a row.
    norvix::VectorSlice<float> freqs(table.data(), 9, 3), amps(table.data() + 1, 8, 3);
    const int n = pickFormantPeaks(in, amps, freqs, 10.0f, 1.0f, 3);
    ASSERT_EQ(n, 3);
    const float bins[] = {2, 5, 8};
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(table[3 * j], bins[j] * 10.0f, 5.0f) << j;
        EXPECT_GT(table[3 * j + 1], 0.0f) << j;
        EXPECT_EQ(table[3 * j + 2], -1.0f) << j;  // the bandwidth column is left alone
    }
}

}  // namespace

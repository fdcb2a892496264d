// The eight-lane forms of the peak-region loops give the scalar forms' results: every region and
// every centre of small spectra of several kinds, near both ends of the arrays too.
#include "modules/analysis/fft/peak_region_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>


namespace {

using namespace peak_regions;

// Feeds the same generated data to the scalar and the AVX2 form of each peak-region loop and
// requires equal results. Seeded generators make every failure repeatable. A spectrum owns its
// arrays, a light view passes them to the kernels, and each locking or attachment form writes to
// an offset buffer of its own, which is then compared whole. The tests go from single regions and
// centres to complete frames, boundary shifts and one long run with known offsets.
constexpr int kBins = 80;
// Converts Hz to bins for a 1024-point transform at 44.1 kHz; 430.66 Hz is bin 10.
constexpr float kBinsPerHz = 1024.0f / 44100.0f;

// Holds the storage behind a view. Pairs has two floats per bin with the amplitude first, freq is
// in Hz, and dev is the distance in bins between that frequency and the bin itself.
struct Spectrum {
    std::string name;
    std::vector<float> pairs, freq, dev;
    std::vector<uint8_t> zeros;
};

enum class Kind { Random, AllEqual, Zeros, SinglePeak, Following, WithNaN, Ties };

// The same arguments give the same spectrum. Marks take one more random draw per bin, so a marked
// spectrum also differs in its other random values from an unmarked one of the same seed.
Spectrum makeSpectrum(Kind kind, bool marks, unsigned seed, int bins = kBins) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Spectrum s;
    s.pairs.assign(2 * bins, 0.0f);
    s.freq.assign(bins, 0.0f);
    s.dev.assign(bins, 0.0f);
    s.zeros.assign(bins, 0);
    for (int k = 0; k < bins; ++k) {
        // The Zeros case keeps these values: no amplitude, and a frequency exactly on its own bin.
        float amp = 0.0f, bin = float(k);
        switch (kind) {
            case Kind::Random:
            case Kind::WithNaN:
                amp = unit(rng);
                // Moves the frequency by up to 0.8 bins either way, so it can lie nearer to a
                // neighbouring bin.
                bin = k + 1.6f * (unit(rng) - 0.5f);
                break;
            case Kind::AllEqual:
                amp = 0.25f;
                break;
            case Kind::Zeros:
                break;
            case Kind::SinglePeak:
                // Falls off evenly on both sides: 1 at bin 37, 0.5 at bins 36 and 38. All
                // frequencies stay within 0.15 bins of 37.
                amp = 1.0f / (1.0f + std::abs(k - 37));
                bin = 37.0f + 0.3f * (unit(rng) - 0.5f);
                break;
            case Kind::Following:
                amp = 0.5f + 0.1f * unit(rng);
                bin = 40.0f;
                break;
            case Kind::Ties:
                // Few levels: equal amplitudes among the candidates, equal deviations of neighbours.
                amp = 0.25f * float(rng() % 3);
                // Shifts of -0.5 to 0.5 in quarter steps. The cast to int comes before the
                // subtraction because the generator's values are unsigned and 0 - 2 would wrap.
                bin = k + 0.25f * float(int(rng() % 5) - 2);
                break;
        }
        // Amplitudes are NaN at bins 3, 10, 17 and so on, frequencies at 5, 16, 27 and so on; bin
        // 38 has both. Comparisons with NaN are false, so the order of operands in a vector
        // minimum or maximum can change the result.
        if (kind == Kind::WithNaN && k % 7 == 3) amp = std::numeric_limits<float>::quiet_NaN();
        if (kind == Kind::WithNaN && k % 11 == 5) bin = std::numeric_limits<float>::quiet_NaN();
        s.pairs[2 * k] = amp;
        s.pairs[2 * k + 1] = unit(rng);
        s.freq[k] = bin / kBinsPerHz;
        // Computed from the stored float frequency, not from bin, so that it carries the same
        // rounding; a NaN frequency gives a NaN deviation.
        s.dev[k] = std::fabs(s.freq[k] * kBinsPerHz - float(k));
        if (marks) s.zeros[k] = unit(rng) < 0.15f ? 1 : 0;
    }
    return s;
}

// The view points into the spectrum and the offset buffer, so both must outlive it and must not be
// resized meanwhile. Without marks the pointer is null, even if the spectrum has some.
FrameBins binsOf(Spectrum& s, bool marks, std::vector<int8_t>& offset) {
    return {s.pairs.data(), s.freq.data(), s.dev.data(), marks ? s.zeros.data() : nullptr, offset.data(),
            static_cast<int>(s.freq.size())};
}

struct PeakRegionKernels : ::testing::Test {
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, which would otherwise execute
        // instructions the processor does not have.
        if (!wideFormsAvailable()) GTEST_SKIP() << "no AVX2 on this processor";
    }
    // Fourteen spectra, seven kinds without and with marks, each from its own seed. The number in
    // the name is the position in Kind, so "kind 5 marked" is WithNaN.
    std::vector<Spectrum> table() {
        std::vector<Spectrum> all;
        const Kind kinds[] = {Kind::Random,    Kind::AllEqual, Kind::Zeros, Kind::SinglePeak,
                             Kind::Following, Kind::WithNaN,  Kind::Ties};
        unsigned seed = 7;
        for (Kind kind : kinds)
            for (bool marks : {false, true}) {
                all.push_back(makeSpectrum(kind, marks, seed++));
                all.back().name = "kind " + std::to_string(int(kind)) + (marks ? " marked" : "");
            }
        return all;
    }
};

TEST_F(PeakRegionKernels, CentreSearchAgreesOnEveryRegion) {
    for (Spectrum& s : table()) {
        // Independent of how the spectrum was made: an unmarked one is also passed with an array
        // of zeros, and a marked one with a null pointer.
        for (bool marks : {false, true}) {
            std::vector<int8_t> offset(kBins, 0);
            const FrameBins b = binsOf(s, marks, offset);
            // Both ends are inclusive, so regions have 1 to 31 bins: up to three full groups of
            // eight with every possible remainder, at every start in the spectrum.
            for (float g : {0.3f, 0.8f, 4.0f})
                for (int lo = 0; lo < kBins; ++lo)
                    for (int hi = lo; hi < kBins && hi <= lo + 30; ++hi) {
                        const Centre expected = findCentreScalar(b, lo, hi, g);
                        const Centre got = findCentreAvx2(b, lo, hi, g);
                        ASSERT_EQ(got.bin, expected.bin) << s.name << " g " << g << " lo " << lo << " hi " << hi;
                        ASSERT_EQ(got.marked, expected.marked) << s.name << " lo " << lo << " hi " << hi;
                    }
        }
    }
}

TEST_F(PeakRegionKernels, AttachmentAgreesOnEveryCentreAndReach) {
    std::mt19937 rng(3);
    for (Spectrum& s : table()) {
        for (float h : {0.2f, 0.9f, 50.0f})
            for (bool sinusoid : {false, true})
                for (int c = 0; c < kBins; ++c)
                    for (int reach : {0, 1, 3, 8, 9, 17, 40}) {
                        // Inclusive limits clamped to the spectrum. The right side reaches one bin
                        // further than the left, so reach 0 gives no bin on the left and one on
                        // the right, or none at the last bin.
                        const int L = std::max(c - reach, 0), R = std::min(c + reach + 1, kBins - 1);
                        const Follow w{kBinsPerHz, h, 0.3f, sinusoid};
                        // Bytes outside the attached runs must keep what they held.
                        std::vector<int8_t> scalar(kBins), wide;
                        for (int8_t& v : scalar) v = static_cast<int8_t>(rng());
                        wide = scalar;
                        const FrameBins bs = binsOf(s, false, scalar), bw = binsOf(s, false, wide);
                        const std::string where = s.name + " h " + std::to_string(h) + " c " + std::to_string(c) +
                                                  " L " + std::to_string(L) + " R " + std::to_string(R) +
                                                  (sinusoid ? " sinusoid" : "");
                        // The left attachment runs on the buffers the right one has already
                        // written, so the comparison after both also shows a write on the wrong
                        // side of the centre.
                        ASSERT_EQ(attachRightAvx2(bw, c, R, w), attachRightScalar(bs, c, R, w)) << where;
                        ASSERT_EQ(attachLeftAvx2(bw, c, L, w), attachLeftScalar(bs, c, L, w)) << where;
                        ASSERT_EQ(wide, scalar) << where;
                    }
    }
}

TEST_F(PeakRegionKernels, WholeFramesLockAlike) {
    std::mt19937 rng(11);
    for (Spectrum& s : table()) {
        for (int trial = 0; trial < 40; ++trial) {
            // Regions of 1 to 12 bins over the whole frame, the peak anywhere inside; some sinusoids.
            std::vector<int32_t> bounds{0}, maxPos;
            while (bounds.back() < kBins) {
                // The width is capped by the bins left, so the last bound is exactly kBins and the
                // loop ends. Even trials draw 1 to 4 bins, odd ones 1 to 12.
                const int lo = bounds.back(), width = std::min<int>(1 + rng() % (trial % 2 ? 12 : 4), kBins - lo);
                maxPos.push_back(lo + int(rng() % width));
                // One more bound than peaks: region i covers bounds[i] to bounds[i + 1] - 1.
                bounds.push_back(lo + width);
            }
            std::vector<uint8_t> isSin(kBins);
            for (uint8_t& v : isSin) v = rng() % 3 == 0;
            // Every third trial passes a sinusoid count of 0 although the array is filled.
            const Regions r{bounds.data(), maxPos.data(), int(maxPos.size()), isSin.data(), trial % 3 ? kBins : 0};
            std::vector<int8_t> scalar(kBins, 0), wide(kBins, 0);
            // The settings change with periods 2, 3, 4 and 5, which repeat together only after 60
            // trials, so no two of the 40 share a combination.
            const Follow w{kBinsPerHz, trial % 4 ? 0.9f : 30.0f, 0.0f, false};
            const float g = trial % 5 ? 0.8f : 4.0f;
            lockRegionsScalar(binsOf(s, false, scalar), r, g, w);
            lockRegionsAvx2(binsOf(s, false, wide), r, g, w);
            ASSERT_EQ(wide, scalar) << s.name << " trial " << trial;
        }
    }
}

// Many regions that do not fit one window among narrow ones, more than the wide form lists
// before it locks them; and short frames, whose last regions run on a copy of fewer bins.
TEST_F(PeakRegionKernels, WholeFramesWithManyWideRegionsLockAlike) {
    std::mt19937 rng(23);
    for (int bins : {3, 10, 17, 24, 25, 40, 1500})
        for (Kind kind : {Kind::Random, Kind::Ties, Kind::WithNaN}) {
            Spectrum s = makeSpectrum(kind, false, 5, bins);
            for (int trial = 0; trial < 6; ++trial) {
                // Odd trials start at bin 1, which leaves bin 0 outside every region.
                std::vector<int32_t> bounds{trial % 2}, maxPos;
                while (bounds.back() < bins) {
                    const int lo = bounds.back();
                    // Wide regions have 9 to 12 bins in the first three trials and 9 to 48 later,
                    // always more than eight lanes; narrow ones have 1 to 8.
                    const int wide = 9 + int(rng() % (trial < 3 ? 4 : 40)), narrow = 1 + int(rng() % 8);
                    const int width = std::min<int>(rng() % 2 ? wide : narrow, bins - lo);
                    maxPos.push_back(lo + int(rng() % width));
                    bounds.push_back(lo + width);
                }
                const Regions r{bounds.data(), maxPos.data(), int(maxPos.size()), nullptr, 0};
                std::vector<int8_t> scalar(bins, 0), wide(bins, 0);
                const Follow w{kBinsPerHz, trial % 2 ? 0.9f : 30.0f, 0.0f, false};
                lockRegionsScalar(binsOf(s, false, scalar), r, 0.8f, w);
                lockRegionsAvx2(binsOf(s, false, wide), r, 0.8f, w);
                ASSERT_EQ(wide, scalar) << "bins " << bins << " kind " << int(kind) << " trial " << trial;
            }
        }
}

TEST_F(PeakRegionKernels, BoundaryShiftsAgree) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (Spectrum& s : table()) {
        // There are peaks + 1 boundaries, of which peaks - 1 are inner ones. Counts 9 and 17 thus
        // give 8 and 16, full groups of eight, and 8 and 10 lie just beside.
        for (int peaks : {0, 1, 2, 8, 9, 10, 17, 30}) {
            // Boundaries inside and outside the spectrum, peaks on either side of them, and
            // frequencies above, below and exactly at their bin.
            std::vector<int32_t> minPos(peaks + 1), maxPos(peaks);
            // Gives -4 to 83, so boundaries fall below bin 0 and above the last bin 79 as well.
            for (int i = 0; i <= peaks; ++i) minPos[i] = int(rng() % (kBins + 8)) - 4;
            for (int i = 0; i < peaks; ++i) maxPos[i] = minPos[i] + int(rng() % 5) - 2;
            std::vector<float> freq = s.freq;
            for (int k = 0; k < kBins; k += 3) freq[k] = k / kBinsPerHz;
            // The outputs start from other values: neither form reads them.
            std::vector<int32_t> scalar(peaks + 1, -7), wide(peaks + 1, 5);
            // The end elements start equal, so a form may leave them alone. The inner ones start
            // at -7 and 5, and would differ if both forms left one unwritten.
            scalar.front() = wide.front() = 11;
            if (peaks > 0) scalar.back() = wide.back() = 13;
            shiftBoundariesScalar(minPos.data(), maxPos.data(), scalar.data(), peaks, freq.data(), kBins, kBinsPerHz);
            shiftBoundariesAvx2(minPos.data(), maxPos.data(), wide.data(), peaks, freq.data(), kBins, kBinsPerHz);
            ASSERT_EQ(wide, scalar) << s.name << " peaks " << peaks;
        }
    }
}

TEST_F(PeakRegionKernels, LongRunsAttachAcrossSeveralChunks) {
    Spectrum s = makeSpectrum(Kind::Following, false, 1);
    std::vector<int8_t> offset(kBins, 0);
    const FrameBins b = binsOf(s, false, offset);
    const Follow w{kBinsPerHz, 1.0f, 0.0f, false};
    // Every frequency lies at bin 40, so nothing stops the run before the limit. The result is the
    // first bin not attached: 80 after 39 bins to the right, -1 after 40 bins to the left.
    EXPECT_EQ(attachRightAvx2(b, 40, 79, w), 80);
    EXPECT_EQ(attachLeftAvx2(b, 40, 0, w), -1);
    // An offset leads from a bin to its centre: 40 at bin 0, 0 at the centre, -39 at bin 79.
    for (int k = 0; k < kBins; ++k) EXPECT_EQ(offset[k], 40 - k) << k;
}

}  // namespace

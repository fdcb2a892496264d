/*
 * Builds synthetic harmonic spectra and checks how HarmonicPartials turns them into one complex
 * value per harmonic and a count of reliable harmonics. HarmonicFrame writes Hann lobes with known
 * amplitude and phase into an interleaved buffer, and extract passes its views, flags and F0 to
 * the class under test. The results are compared with the values the frame recorded, or with the
 * raw bin where no peak belongs to a harmonic. The remaining tests use hand-made spectra for ties,
 * edge bins and empty input. A frame must be built before it is extracted, since its views point
 * into its own buffer.
 */
#include "modules/analysis/glottal/harmonic_partials.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <vector>

#include "modules/analysis/glottal/glottal_fixtures.h"

namespace {

using krv::HarmonicPartials;

using krvtest::hannLobe;

// Brings a phase into [-pi, pi) by removing whole turns: 6.3 becomes about 0.017, and pi itself
// becomes -pi.
double wrap(double phi) { return phi - 2.0 * M_PI * std::floor(phi / (2.0 * M_PI) + 0.5); }

// A frame of harmonics of f0, each a Hann main lobe carrying one phase, with its bins flagged.
// Amplitude and phase are interleaved in one buffer (stride 2), as the analysis frames hold them.
struct HarmonicFrame {
    double rate = 44100.0;
    int fft = 4096;
    double f0 = 200.0;
    std::vector<float> data;  // amp, phase, amp, phase, ...
    norvix::Vector<uint8_t> flags;
    std::vector<double> amplitude, phase;  // per harmonic (index 0 unused)

    int bins() const { return fft / 2 + 1; }
    double binOf(double hz) const { return hz * fft / rate; }
    // The last amplitude sits at index 2 * bins() - 2, so the strided view spans 2 * bins() - 1
    // floats. The phase view has the same extent but starts one float later and ends on the last
    // element of the buffer.
    krv::SpectrumView amp() const { return krv::SpectrumView(data.data(), 2 * bins() - 1, 2); }
    krv::SpectrumView pha() const { return krv::SpectrumView(data.data() + 1, 2 * bins() - 1, 2); }

    // skip(h): no lobe for harmonic h; unflag(h): its bins are not flagged.
    void build(int harmonics, const std::function<bool(int)>& skip = {}, const std::function<bool(int)>& unflag = {}) {
        data.assign(2 * bins(), 0.0f);
        flags = norvix::Vector<uint8_t>(bins(), 0);
        amplitude.assign(harmonics + 1, 0.0);
        phase.assign(harmonics + 1, 0.0);
        // A tiny positive floor keeps the amplitudes between lobes above zero yet far below any
        // harmonic.
        for (int k = 0; k < bins(); ++k) data[2 * k] = 1e-9f;
        for (int h = 1; h <= harmonics; ++h) {
            // Falling amplitudes and a quadratic phase give neighbouring harmonics different
            // values, so a value taken from the wrong harmonic shows up. Both are recorded before
            // the skip test, so a skipped harmonic still has its entry.
            amplitude[h] = 1.0 / h;
            phase[h] = wrap(0.7 * h * h);
            if (skip && skip(h)) continue;
            addLobe(binOf(h * f0), amplitude[h], phase[h], !(unflag && unflag(h)));
        }
    }
    void addLobe(double centre, double a, double phi, bool flagged) {
        // The range covers four bins on either side for any fractional centre: 18.58 gives bins 14
        // to 23, and hannLobe drops those beyond the lobe.
        for (int k = int(centre) - 4; k <= int(centre) + 5; ++k) {
            if (k < 0 || k >= bins()) continue;
            const double w = hannLobe(k - centre);
            if (w <= 0.0) continue;
            // Amplitudes add up where lobes overlap, but the phase is overwritten, so the lobe
            // added last sets the phase of shared bins.
            data[2 * k] += float(a * w);
            data[2 * k + 1] = float(phi);
            if (flagged) flags[k] = 1;
        }
    }
};

struct Extracted {
    krv::ComplexVector S;
    // The count starts at -1, which no test expects, so a call that fails to write it is noticed.
    int reliable = -1;
};

Extracted extract(HarmonicPartials& hp, const HarmonicFrame& f) {
    Extracted e;
    hp.extract(f.amp(), f.pha(), f.flags, float(f.rate), float(f.f0), e.reliable, e.S);
    return e;
}

TEST(HarmonicPartials, PeaksCarryAmplitudeAndPhase) {
    const struct {
        const char* name;
        std::function<bool(int)> skip, unflag;
        // The expected count is the unbroken run of flagged peaks from harmonic 1: unflagging
        // harmonic 4 gives 3 although 5 to 40 are flagged. The unflagged harmonic still gets its
        // value from its peak.
        int reliable;
        int missing;  // harmonic without a peak, or 0
    } cases[] = {
        {"all harmonics flagged", {}, {}, 40, 0},
        {"unflagged peak ends the run", {}, [](int h) { return h == 4; }, 3, 0},
        {"unflagged first harmonic", {}, [](int h) { return h == 1; }, 0, 0},
        {"missing harmonic is read from its bin", [](int h) { return h == 6; }, {}, 5, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HarmonicFrame f;
        // The frame holds more harmonics than the 40 asked for, so the limit decides the size of
        // 41, harmonic 0 included.
        f.build(60, c.skip, c.unflag);
        HarmonicPartials hp;
        hp.mMaxPartials = 40;
        const Extracted e = extract(hp, f);
        ASSERT_EQ(e.S.size(), 41);
        EXPECT_EQ(e.reliable, c.reliable);
        EXPECT_EQ(hp.mHarmonicPeaks[0], -1);
        for (int h = 1; h <= 40; ++h) {
            SCOPED_TRACE(h);
            if (h == c.missing) {
                EXPECT_EQ(hp.mHarmonicPeaks[h], -1);
                // Harmonic 6 lies at bin 111.46, so bin 111 is read. The value is a plain copy of
                // that bin, hence the exact comparison.
                const int k = int(std::floor(f.binOf(h * f.f0) + 0.5));
                EXPECT_EQ(e.S[h], std::polar(f.data[2 * k], f.data[2 * k + 1]));
                continue;
            }
            EXPECT_NEAR(std::abs(e.S[h]), f.amplitude[h], 0.01 * f.amplitude[h]);
            // The difference is wrapped as well, so that two phases on either side of pi compare
            // as close.
            EXPECT_NEAR(wrap(std::arg(e.S[h]) - f.phase[h]), 0.0, 0.05);
        }
        // Harmonic 0 always reads bin 0.
        EXPECT_EQ(e.S[0], std::polar(f.data[0], f.data[1]));
    }
}

TEST(HarmonicPartials, StrongerOfTwoPeaksNearOneHarmonic) {
    HarmonicFrame f;
    f.build(20);
    f.addLobe(f.binOf(3.3 * f.f0), 0.05, 1.0, true);  // weaker, nearer harmonic 3 than 4
    // 5.3 rounds to harmonic 5, so this lobe competes with the original one of amplitude 0.2 and
    // must replace both its amplitude and its phase.
    f.addLobe(f.binOf(5.3 * f.f0), 2.0, -1.0, true);  // stronger than harmonic 5 itself
    HarmonicPartials hp;
    hp.mMaxPartials = 10;
    const Extracted e = extract(hp, f);
    EXPECT_NEAR(std::abs(e.S[3]), f.amplitude[3], 0.01 * f.amplitude[3]);
    EXPECT_NEAR(std::abs(e.S[5]), 2.0, 0.02);
    EXPECT_NEAR(std::arg(e.S[5]), -1.0, 0.05);
    EXPECT_EQ(e.reliable, 10);
}

TEST(HarmonicPartials, PeakHalfWayBetweenHarmonicsIsNotAssigned) {
    // 25.6 kHz over 2048 bins: 12.5 Hz per bin. A symmetric two-bin plateau at bins 24 and 25 is
    // interpolated to 24.5 bins, 306.25 Hz, exactly 2.5 times F0.
    const float rate = 25600.0f, f0 = 122.5f;
    std::vector<float> amp(1025, 1e-6f), phase(1025, 0.0f);
    const float shape[] = {0.3f, 0.8f, 1.0f, 1.0f, 0.8f, 0.3f};
    for (int i = 0; i < 6; ++i) amp[22 + i] = shape[i];
    // Every bin is flagged, so the reliable count of 0 below comes from the unassigned peak and
    // not from the flags.
    norvix::Vector<uint8_t> flags(1025, 1);
    HarmonicPartials hp;
    hp.mMaxPartials = 4;
    krv::ComplexVector S;
    int reliable = -1;
    hp.extract(krv::SpectrumView(amp.data(), 1025), krv::SpectrumView(phase.data(), 1025), flags, rate, f0, reliable, S);
    ASSERT_EQ(hp.mPeakFreqs.size(), 1);
    EXPECT_EQ(hp.mPeakFreqs[0], 306.25f);
    for (int h = 0; h <= 4; ++h) EXPECT_EQ(hp.mHarmonicPeaks[h], -1) << h;
    EXPECT_EQ(reliable, 0);
    // Harmonic 2 reads bin round(19.6) = 20, harmonic 3 bin round(29.4) = 29.
    EXPECT_EQ(S[2], std::complex<float>(amp[20], 0.0f));
    // With no peak assigned, both neighbours of the plateau fall back to their own bins.
    EXPECT_EQ(S[3], std::complex<float>(amp[29], 0.0f));
}

TEST(HarmonicPartials, DegenerateFrames) {
    const struct {
        const char* name;
        bool flat;
        double f0;
        int maxPartials;
        int size;
    } cases[] = {
        {"flat spectrum", true, 200.0, 40, 41},
        {"only harmonic 0", false, 200.0, 0, 1},
        // A tiny F0 is limited to as many harmonics as there are bins.
        {"tiny fundamental", false, 0.01, -1, 2049},
        {"no fundamental", false, 0.0, -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HarmonicFrame f;
        f.build(40);
        if (c.flat) {
            for (int k = 0; k < f.bins(); ++k) f.data[2 * k] = 1.0f;
        }
        // F0 changes after the frame is built, so the lobes stay at multiples of 200 Hz while the
        // extraction is told another fundamental.
        f.f0 = c.f0;
        HarmonicPartials hp;
        hp.mMaxPartials = c.maxPartials;
        const Extracted e = extract(hp, f);
        EXPECT_EQ(e.S.size(), c.size);
        if (c.flat) {
            EXPECT_EQ(hp.mPeakFreqs.size(), 0);
        }
        if (c.flat || c.f0 < 1.0) {
            EXPECT_EQ(e.reliable, 0);
        }
    }
}

TEST(HarmonicPartials, EmptySpectrum) {
    HarmonicPartials hp;
    // The vector starts with three elements to show that an empty spectrum clears the caller's old
    // result.
    krv::ComplexVector S(3);
    int reliable = -1;
    hp.extract(krv::SpectrumView(), krv::SpectrumView(), norvix::Vector<uint8_t>(), 44100.0f, 200.0f, reliable, S);
    EXPECT_EQ(S.size(), 0);
    EXPECT_EQ(reliable, 0);
}

TEST(HarmonicPartials, PeaksAtTheEdgesAreNotSearched) {
    // Peaks are searched at bins 3..N/2 - 5 only (N = 2048).
    const struct {
        int centre;
        bool found;
    } cases[] = {{1, false}, {2, false}, {3, true}, {500, true}, {1019, true}, {1020, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.centre);
        std::vector<float> amp(1025, 1e-6f), phase(1025, 0.0f);
        amp[c.centre] = 1.0f;
        amp[c.centre - 1] = amp[c.centre + 1] = 0.5f;
        // No bin is flagged, yet peaks must still be found: the flags do not take part in the
        // search.
        norvix::Vector<uint8_t> flags(1025, 0);
        HarmonicPartials hp;
        krv::ComplexVector S;
        int reliable = -1;
        hp.extract(krv::SpectrumView(amp.data(), 1025), krv::SpectrumView(phase.data(), 1025), flags, 44100.0f,
                   1000.0f, reliable, S);
        ASSERT_EQ(hp.mPeakFreqs.size(), c.found ? 1 : 0);
        // A one-bin peak over a deep floor: the four-point interpolation lands within half a bin.
        if (c.found) {
            EXPECT_NEAR(hp.mPeakFreqs[0] * 2048 / 44100.0, c.centre, 0.5);
        }
    }
}

}  // namespace

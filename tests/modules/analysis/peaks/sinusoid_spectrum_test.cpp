// The spectrum of one sinusoid drawn from the window's kernel tables: against the table entries
// themselves, and against the FFT of generated sinusoids.
#include "modules/analysis/peaks/sinusoid_spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>

#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/settings/globals.h"
#include "sinusoid_frames.h"

namespace {

using namespace sinusoid_test;
using Complex = std::complex<float>;

// The table value at a fractional entry position, linear between the two entries around it.
std::complex<double> tableAt(const norvix::Vector<Complex>& table, double position) {
    const int below = int(std::floor(position));
    const double u = position - below;
    return (1.0 - u) * std::complex<double>(table[below]) + u * std::complex<double>(table[below + 1]);
}

struct Drawn {
    norvix::Vector<Complex> out;
    int first;
};

Drawn draw(const AnaFrame& frame, const PeakSLInfo2& info, double phi, double sigma, int c, double delta,
           int first, int last, float a) {
    Drawn d{norvix::Vector<Complex>(), first};
    synthesizeSinusoidSpectrum(frame, info, nullptr, phi, sigma, c, delta, first, last, d.out, a, kN,
                               frame.mHeader.mExt.mNormFact);
    return d;
}

AnaFrame silentFrame() {
    AnaFrame frame(kN + 2, 0x200);
    fillFrame(frame, std::vector<float>(kN, 0.0f));
    return frame;
}

// Each output bin against the kernel (a blend of tables, read at M + L (k - delta), conjugated
// for rising slopes), scaled by a' e^(i phi) with a' = a / (E e / (n^2 N))^(1/4).
TEST(SynthesizeSinusoidSpectrum, FollowsTheKernelTables) {
    const PeakSLInfo2& info = kernelTables();
    const AnaFrame frame = silentFrame();
    const int count = static_cast<int>(info.mvSlopeTables.size());
    const double step = info.mSlopeStep;
    const int M = info.mCenterBin, L = info.mOverSamp;
    struct Case {
        const char* what;
        double slope;  // s = sigma W, in table steps
        double delta;
        int low, high;  // tables blended
        double highWeight;
        bool conjugate;
    };
    for (const Case& c : {
             Case{"delta 0, slope 0: the conjugate of the first table", 0.0, 0.0, 0, 0, 0.0, true},
             Case{"whole table step, rising", 3.0, 0.0, 3, 3, 0.0, true},
             Case{"falling slope: the table as it is", -3.0, 0.0, 3, 3, 0.0, false},
             Case{"between two tables: the blend", 7.25, 0.0, 7, 8, 0.25, true},
             Case{"beyond the last table: the last one", count + 40.0, 0.0, count - 1, count - 1, 0.0, true},
             Case{"quarter bin up: between entries", 0.0, 0.25, 0, 0, 0.0, true},
             Case{"quarter bin down", 0.0, -0.25, 0, 0, 0.0, true},
             Case{"half a bin: a whole entry", -2.0, 0.5, 2, 2, 0.0, false},
             Case{"odd offset", 0.0, 0.37, 0, 0, 0.0, true},
             Case{"tiny offset: no interpolation", 0.0, 0.00009, 0, 0, 0.0, true},
         }) {
        SCOPED_TRACE(c.what);
        const double phi = 0.9, a = 250.0;
        const Drawn d = draw(frame, info, phi, c.slope * step / kN, 100, c.delta, 93, 108, float(a));
        ASSERT_EQ(d.out.size(), 16);
        std::vector<std::complex<double>> kernel;
        double energy = 0;
        for (int k = -7; k <= 8; ++k) {
            const double position = std::fabs(c.delta) < 0.0001 ? M + L * k : M + L * (k - c.delta);
            std::complex<double> v = (1.0 - c.highWeight) * tableAt(info.mvSlopeTables[c.low], position) +
                                     c.highWeight * tableAt(info.mvSlopeTables[c.high], position);
            if (c.conjugate) v = std::conj(v);
            kernel.push_back(v);
            energy += std::norm(v);
        }
        const double ratio = energy * frame.mEnergyNormFact /
                             (double(frame.mHeader.mExt.mNormFact) * frame.mHeader.mExt.mNormFact * kN);
        const std::complex<double> scale = std::polar(a / std::pow(ratio, 0.25), phi);
        for (int i = 0; i < 16; ++i) {
            const std::complex<double> want = scale * kernel[i];
            EXPECT_NEAR(std::abs(std::complex<double>(d.out[i]) - want), 0.0, 1e-6 * a) << "bin " << 93 + i;
        }
    }
}

TEST(SynthesizeSinusoidSpectrum, TinyOffsetsTakeTheEntryItself) {
    const AnaFrame frame = silentFrame();
    const Drawn whole = draw(frame, kernelTables(), 0.3, 0.0, 100, 0.0, 95, 105, 10.0f);
    const Drawn tiny = draw(frame, kernelTables(), 0.3, 0.0, 100, -0.00009, 95, 105, 10.0f);
    for (int i = 0; i < whole.out.size(); ++i) EXPECT_EQ(tiny.out[i], whole.out[i]) << i;
}

// The tables cover relative bins strictly inside -M/L .. M/L: hanning 64 in an FFT of 128 with
// oversampling 2 reaches 16 bins.
TEST(SynthesizeSinusoidSpectrum, BinsBeyondTheTablesAreZero) {
    PeakSLInfo2 info;
    norvix::Vector<float> w(64);
    generateWindow(kWindowHanning, 64, w.data(), 0.0f, nullptr, nullptr, nullptr, nullptr);
    info.init(w, 128, 2, kWindowHanning, 4, 5.0, 0.0, nullptr);
    AnaFrame frame(66, 0x200);
    frame.mEnergyNormFact = float(4.0 / (64 * 0.375));
    struct Case {
        const char* what;
        int first, last;
        int zeroBelow, zeroAbove;  // relative bins at or beyond which the output is 0
    };
    for (const Case& c : {
             Case{"wider than the tables", 0, 60, -16, 16},
             Case{"upper side only", 25, 50, -16, 16},
             Case{"inside", 20, 40, -99, 99},
         }) {
        SCOPED_TRACE(c.what);
        norvix::Vector<Complex> out;
        synthesizeSinusoidSpectrum(frame, info, nullptr, 0.0, 0.0, 30, 0.2, c.first, c.last, out, 1.0f, 64, 2.0f / 32);
        ASSERT_EQ(out.size(), c.last - c.first + 1);
        for (int i = 0; i < out.size(); ++i) {
            const int k = c.first + i - 30;
            if (k <= c.zeroBelow || k >= c.zeroAbove) {
                EXPECT_EQ(out[i], Complex(0.0f)) << "relative bin " << k;
            } else {
                EXPECT_NE(out[i], Complex(0.0f)) << "relative bin " << k;
            }
        }
    }
    // Nothing of the kernel in the range: zeros, not a division by zero.
    norvix::Vector<Complex> out;
    synthesizeSinusoidSpectrum(frame, info, nullptr, 0.0, 0.0, 10, 0.0, 27, 32, out, 1.0f, 64, 2.0f / 32);
    ASSERT_EQ(out.size(), 6);
    for (int i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], Complex(0.0f)) << i;
    // An empty range gives an empty output.
    synthesizeSinusoidSpectrum(frame, info, nullptr, 0.0, 0.0, 10, 0.0, 12, 11, out, 1.0f, 64, 2.0f / 32);
    EXPECT_EQ(out.size(), 0);
}

// The estimate of a generated sinusoid, drawn back over its peak region, against the frame's own
// spectrum there. The estimate's bias (about 0.016 bin and 0.3 dB at fractional positions)
// limits the match to 28 .. 37 dB there. The chirps (2 bins per window up and down) check the
// direction in which the tables sweep: the wrong one leaves less than 10 dB.
TEST(SynthesizeSinusoidSpectrum, RedrawsAnEstimatedSinusoid) {
    Globals g;
    PeakProcessor proc(&g, g.mAnalysis[0], 0, 0);
    proc.connect(kN, kRate);
    struct Case {
        double bin, phase;
        double sweep;
        double minimumDb;
    };
    for (const Case& c : {
             Case{100.0, 0.7, 0.0, 40.0},
             Case{100.3, -2.0, 0.0, 25.0},
             Case{100.5, 0.7, 0.0, 25.0},
             Case{257.8, -2.0, 0.0, 25.0},
             Case{300.0, 0.3, 2.0, 20.0},
             Case{300.0, 0.3, -2.0, 20.0},
         }) {
        SCOPED_TRACE("bin " + std::to_string(c.bin) + " sweep " + std::to_string(c.sweep));
        AnaFrame frame(kN + 2, 0x200);
        fillSines(frame, {{c.bin, 0.5, c.phase, c.sweep}});
        const int w = peakNear(frame, c.bin);
        double f, a, phi, sigma;
        proc.estimateSinusoid(frame, kernelTables(), w, f, a, phi, sigma);
        const int centre = frame.mvMaxPos[w];
        const int first = frame.mvMinPosAdj[w], last = frame.mvMinPosAdj[w + 1] - 1;
        const Drawn d = draw(frame, kernelTables(), phi, sigma, centre, f * kN - centre, first, last, float(a));
        double signal = 0, residual = 0;
        for (int k = first; k <= last; ++k) {
            const std::complex<double> x = std::polar(double(frame.mRealView[k]), double(frame.mImagView[k]));
            signal += std::norm(x);
            residual += std::norm(x - std::complex<double>(d.out[k - first]));
        }
        EXPECT_GT(10.0 * std::log10(signal / residual), c.minimumDb);
    }
}

}  // namespace

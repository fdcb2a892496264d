// Peak-region shifting on frames of generated sines (N = L = 1024, hanning, 44 100 Hz) and on
// hand-made frames for the restart peaks: what each region holds once prepared, the whole-bin
// moves recorded per bin, the peaks dropped beyond Nyquist, the remix gains and the release of
// phase locking.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "modules/anaframe.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"
#include "modules/analysis/shift_frames.h"

namespace {

using namespace shift_test;
using Complex = std::complex<float>;

struct Shifter {
    Shifter() {
        p = std::make_unique<PeakProcessor>(&g, g.mAnalysis[0], 0, 0);
        p->connect(kN, kRate);
    }
    // As the analysis calls it: both spectra zeroed and sized, element 0 the scaled DC value.
    int run(AnaFrame& frame, float transp, float noiseGain = 1.0f, float sinGain = 1.0f, bool residual = false) {
        p->mShiftedSpectrum.resize_fill(frame.mvOriCplx.size() + 1, Complex(0.0f));
        p->mShiftedSpectrum = Complex(0.0f);
        p->mSinSpectrum.resize_fill(frame.mHeader.mExt.mSinCplx.size(), Complex(0.0f));
        p->mSinSpectrum = Complex(0.0f);
        p->mShiftedSpectrum[0] = Complex(noiseGain * frame.mvOriCplx[0].real(), 0.0f);
        return p->shiftPeaksAS(frame, kernelTables(), transp, transp, noiseGain, sinGain, residual, frame.mvIsTransC);
    }
    Globals g;
    std::unique_ptr<PeakProcessor> p;
};

float largestMagnitude(const AnaFrame& frame) {
    float m = 0.0f;
    for (int k = 0; k <= kN / 2; ++k) m = std::max(m, std::abs(fullBin(frame.mvOriCplx, k)));
    return m;
}

// Every recorded target lies in the spectrum.
void expectTargetsInside(const AnaFrame& frame) {
    const norvix::Vector<float>& offset = frame.mHeader.mExt.mvBinOffset;
    ASSERT_EQ(offset.size(), kBins);
    for (int k = 0; k < kBins; ++k) {
        EXPECT_GE(k + offset[k], 0.0f) << "bin " << k;
        EXPECT_LE(k + offset[k], float(kN / 2)) << "bin " << k;
    }
}

struct FrameCase {
    const char* name;
    std::vector<Sine> sines;
    double noise;
};

// Factor 1, gains 1, no transients: every region holds the spectrum as analysed and stays in place.
TEST(ShiftPeaks, UnitFactorKeepsTheSpectrum) {
    const FrameCase cases[] = {
        {"two sines", {{40.3, 0.5, 0.4}, {100.7, 0.3, -1.0}}, 0.0},
        {"sines in noise", {{40.3, 0.5, 0.4}, {170.2, 0.2, 2.0}}, 0.01},
        {"noise only", {}, 0.05},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shifter s;
        AnaFrame frame(kN + 2, 0x800);
        fillFrame(frame, c.sines, c.noise);
        EXPECT_EQ(s.run(frame, 1.0f), kN);
        const float tolerance = 1e-4f * largestMagnitude(frame);
        const norvix::Vector<float>& offset = frame.mHeader.mExt.mvBinOffset;
        const int first = frame.mvMinPosAdj[0];
        const int end = frame.mvMinPosAdj[frame.mvMinPosAdj.size() - 1];
        ASSERT_EQ(offset.size(), kBins);
        EXPECT_EQ(offset[0], 0.0f);
        for (int k = 0; k < kBins; ++k) {
            if (k >= first && k < end) {
                EXPECT_LE(std::abs(s.p->mShiftedSpectrum[k] - fullBin(frame.mvOriCplx, k)), tolerance) << "bin " << k;
                EXPECT_EQ(offset[k], 0.0f) << "bin " << k;
            } else if (k > 0) {
                EXPECT_EQ(offset[k], float(kBins - 1 - k)) << "bin " << k;
            }
        }
        expectTargetsInside(frame);
    }
}

// Each sine's content, put at k + offset, peaks at its moved bin; the bin frequencies of its region
// move by its frequency times (factor - 1).
TEST(ShiftPeaks, MovesEachRegion) {
    const std::vector<Sine> sines{{40.3, 0.5, 0.4}, {100.7, 0.3, -1.0}};
    for (float transp : {0.5f, 0.75f, 1.26f, 1.5f, 1.9f}) {
        SCOPED_TRACE(transp);
        Shifter s;
        AnaFrame frame(kN + 2, 0x800);
        fillFrame(frame, sines);
        const norvix::Vector<float> before(frame.mFreq, norvix::DeepCopy{});
        s.run(frame, transp);
        expectTargetsInside(frame);
        const norvix::Vector<float>& offset = frame.mHeader.mExt.mvBinOffset;

        std::vector<float> moved(kBins, 0.0f);
        for (int k = 0; k < kBins; ++k) moved[size_t(k + offset[k])] += std::abs(s.p->mShiftedSpectrum[k]);
        for (const Sine& sine : sines) {
            const double target = sine.bin * transp;
            int best = int(target) - 3;
            for (int k = best; k <= int(target) + 3; ++k)
                if (moved[size_t(k)] > moved[size_t(best)]) best = k;
            EXPECT_NEAR(best, target, 1.0) << "sine at " << sine.bin;

            // Offsets are one whole-bin move per region.
            const int w = peakOfBin(frame, int(std::lround(sine.bin)));
            for (int k = frame.mvMinPosAdj[w] + 1; k < frame.mvMinPosAdj[w + 1]; ++k)
                if (k + offset[k] > 0 && k + offset[k] < kN / 2) {
                    EXPECT_EQ(offset[k], offset[k - 1]) << "bin " << k;
                }
            const int c = frame.mvMaxPos[w];
            const double binHz = kRate / kN;
            EXPECT_NEAR((frame.mFreq[c] - before[c]) / binHz, sine.bin * (transp - 1.0), 0.03);
        }
    }
}

// A peak moved beyond Nyquist is dropped; once its whole-bin move leaves the spectrum, the later
// ones are too. Dropped regions hold zeros and keep the default targets.
TEST(ShiftPeaks, DropsPeaksBeyondNyquist) {
    struct Case {
        const char* name;
        std::vector<Sine> sines;
        float transp;
        double firstDropped;  // bin of the first dropped peak
    };
    const Case cases[] = {
        {"whole move beyond, the rest dropped", {{100.3, 0.5}, {300.2, 0.3}, {400.4, 0.2}, {460.1, 0.2}}, 1.5f, 400.4},
        {"moved frequency beyond, bin still inside", {{100.3, 0.5}, {340.4, 0.3}}, 1.5045f, 340.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shifter s;
        AnaFrame frame(kN + 2, 0x800);
        fillFrame(frame, c.sines, 1e-4);
        s.run(frame, c.transp);
        expectTargetsInside(frame);
        const int dropped = peakOfBin(frame, int(std::lround(c.firstDropped)));
        ASSERT_GE(dropped, 0);
        const norvix::Vector<float>& offset = frame.mHeader.mExt.mvBinOffset;
        for (int k = std::max(frame.mvMinPosAdj[dropped], 1); k < kBins; ++k) {
            EXPECT_EQ(s.p->mShiftedSpectrum[k], Complex(0.0f)) << "bin " << k;
            EXPECT_EQ(offset[k], float(kBins - 1 - k)) << "bin " << k;
        }
        float kept = 0.0f;
        for (int k = 0; k < frame.mvMinPosAdj[dropped]; ++k) kept = std::max(kept, std::abs(s.p->mShiftedSpectrum[k]));
        EXPECT_GT(kept, 0.0f);
    }
}

// A hand-made frame: a pseudo-random spectrum, one restart peak at `centre` owning lo .. hi, bin
// centre frequencies, the transient end tau seconds after the frame.
AnaFrame restartFrame(int centre, int lo, int hi, double tau) {
    AnaFrame frame(kN + 2, 0x800);
    frame.mData.resize(kN + 2);
    frame.setComplexViews();
    frame.mvOriCplx.resize(kN / 2);
    for (int k = 0; k < kN / 2; ++k)
        frame.mvOriCplx[k] = Complex(float(std::sin(0.37 * k + 0.2)), float(std::cos(1.13 * k)));
    for (int k = 0; k < kBins; ++k) {
        frame.mRealView[k] = std::abs(fullBin(frame.mvOriCplx, k));
        frame.mImagView[k] = std::arg(fullBin(frame.mvOriCplx, k));
    }
    frame.mOriCplxRefPos = 1;
    frame.mFreq.resize(kBins);
    for (int k = 0; k < kBins; ++k) frame.mFreq[k] = float(k * kRate / kN);
    frame.mHeader.mSampleRate = kRate;
    frame.mHeader.inframeStep = kStep;
    FrameExtHeader& ext = frame.mHeader.mExt;
    ext.mWinLength = kN;
    ext.mInfo = 1;
    ext.mSpecInfo = norvix::Vector<float>({0.0f, float(tau), 0.0f, 0.0f});
    frame.mvMaxPos = norvix::Vector<int32_t>({centre});
    frame.mvMinPos = norvix::Vector<int32_t>({lo, hi + 1});
    frame.mvMinPosAdj = norvix::Vector<int32_t>({lo, hi + 1});
    frame.mvPhRestart.resize_fill(kBins, 0);
    frame.mvPhRestart[centre] = 1;
    return frame;
}

// Restart peaks: the region read with its neighbour on the side of the fractional move (bins
// beyond DC or Nyquist mirrored), interpolated by the fractional move, rotated by
// exp(i 2 pi df sr tau) and scaled by the transient gain; the whole-bin move recorded.
TEST(ShiftPeaks, RestartRegions) {
    struct Case {
        const char* name;
        int centre, lo, hi;
        float transp;
    };
    const Case cases[] = {
        {"next to DC, moved up: reads bin -1", 2, 0, 4, 2.2f},
        {"next to Nyquist, moved down: reads bins N/2 and N/2 + 1", 510, 508, 512, 0.998f},
        {"no move: only the gain", 200, 198, 202, 1.0f},
        {"middle, moved down", 300, 296, 305, 0.7f},
    };
    const double tau = 0.013;
    const float gain = 0.7f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shifter s;
        s.p->mTrAmpFacValue = gain;
        AnaFrame frame = restartFrame(c.centre, c.lo, c.hi, tau);
        const norvix::Vector<Complex> X(frame.mvOriCplx, norvix::DeepCopy{});
        s.run(frame, c.transp);

        // The rule, worked out independently.
        const double p = c.centre, df = (c.transp - 1.0) * p / kN;
        const double m = p * c.transp - p;
        const int C = int(std::nearbyint(m));
        const double d = m - C;
        const int up = d > 0, down = d < 0;
        int lo = c.lo, hi = c.hi;
        if (hi + C + down > kN / 2) hi -= hi + C + down - kN / 2;
        if (lo + C - up < 0) lo = up - C;
        const double angle = 2.0 * M_PI * df * kRate * tau;
        const std::complex<double> rho = df == 0.0 ? 1.0 : std::polar(1.0, angle);
        for (int k = lo; k <= hi; ++k) {
            std::complex<double> v = std::complex<double>(fullBin(X, k));
            if (d > 0) v = d * std::complex<double>(fullBin(X, k - 1)) + (1.0 - d) * v;
            if (d < 0) v = (1.0 + d) * v - d * std::complex<double>(fullBin(X, k + 1));
            const std::complex<double> want = v * rho * double(gain);
            EXPECT_NEAR(std::abs(std::complex<double>(s.p->mShiftedSpectrum[k]) - want), 0.0, 1e-5) << "bin " << k;
            EXPECT_EQ(frame.mHeader.mExt.mvBinOffset[k], float(C)) << "bin " << k;
            EXPECT_NEAR(frame.mFreq[k], k * kRate / kN + kRate * df, 1e-2) << "bin " << k;
        }
        expectTargetsInside(frame);
        if (c.centre == 2) {
            EXPECT_EQ(lo, 0);
            const std::complex<double> bin0 =
                (d * std::conj(std::complex<double>(X[1])) + (1.0 - d) * double(X[0].real())) * rho * double(gain);
            EXPECT_NEAR(std::abs(std::complex<double>(s.p->mShiftedSpectrum[0]) - bin0), 0.0, 1e-5);
        }
    }
}

// Remix weight 1 on every bin: noise regions get ampFac x relaxTo x noiseGain, restart and
// sinusoid regions ampFac alone.
TEST(ShiftPeaks, FullRemixWeight) {
    Shifter s;
    AnaFrame frame(kN + 2, 0x800);
    fillFrame(frame, {{40.3, 0.5, 0.4}}, 0.01);
    const int restartPeak = peakOfBin(frame, 300);
    frame.mvPhRestart.resize_fill(kBins, 0);
    frame.mvPhRestart[frame.mvMaxPos[restartPeak]] = 1;
    frame.mHeader.mExt.mInfo = 1;
    frame.mHeader.mExt.mSpecInfo = norvix::Vector<float>({0.0f, 0.01f, 0.0f, 0.0f});
    s.p->mRemixWeight.resize_fill(kBins, 1.0f);
    s.p->mRemixWeight = 1.0f;
    s.p->mTrAmpFacValue = 0.5f;
    s.p->mTrRelaxToValue = 0.8f;
    s.run(frame, 1.0f, 0.6f, 1.0f);

    const int sinePeak = peakOfBin(frame, 40);
    const float tolerance = 1e-4f * largestMagnitude(frame);
    for (int w = 0; w < frame.mvMaxPos.size(); ++w) {
        const float factor = w == sinePeak || w == restartPeak ? 0.5f : 0.5f * 0.8f * 0.6f;
        for (int k = frame.mvMinPosAdj[w]; k < frame.mvMinPosAdj[w + 1]; ++k) {
            if (k == 0) continue;  // bin 0 of the first region: its own rule
            EXPECT_LE(std::abs(s.p->mShiftedSpectrum[k] - factor * fullBin(frame.mvOriCplx, k)), tolerance)
                << "peak " << w << " bin " << k;
        }
    }
}

// Frames read back from stored data: no labels (every peak is noise), regions out of order or
// beyond the spectrum (clipped, nothing written outside the vectors).
TEST(ShiftPeaks, UnlabelledAndInconsistentRegions) {
    struct Case {
        const char* name;
        std::vector<int32_t> centres, bounds;
    };
    const Case cases[] = {
        {"regions in order", {}, {}},
        {"bounds not increasing", {10, 350, 200}, {0, 600, 300, 513}},
        {"bounds beyond the spectrum", {10, 500, 700}, {-5, 480, 520, 900}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (float transp : {1.0f, 0.6f, 1.4f}) {
            Shifter s;
            AnaFrame frame(kN + 2, 0x800);
            fillFrame(frame, {{40.3, 0.5}, {230.6, 0.2}}, 0.01);
            frame.mvIsSin.clear();
            if (!c.centres.empty()) {
                frame.mvMaxPos = norvix::Vector<int32_t>(std::initializer_list<int32_t>{});
                for (int32_t v : c.centres) frame.mvMaxPos.push_back(v);
                frame.mvMinPosAdj = norvix::Vector<int32_t>(std::initializer_list<int32_t>{});
                for (int32_t v : c.bounds) frame.mvMinPosAdj.push_back(v);
            }
            s.run(frame, transp, 0.5f);
            EXPECT_EQ(s.p->mShiftedSpectrum.size(), kBins);
            expectTargetsInside(frame);
            if (c.centres.empty() && transp == 1.0f) {
                const float tolerance = 1e-4f * largestMagnitude(frame);
                const int end = frame.mvMinPosAdj[frame.mvMinPosAdj.size() - 1];
                for (int k = 1; k < end; ++k)
                    EXPECT_LE(std::abs(s.p->mShiftedSpectrum[k] - 0.5f * fullBin(frame.mvOriCplx, k)), tolerance) << "bin " << k;
            }
        }
    }
}

// Sinusoids attenuated against noise release bins farther than 3 N |s| / (|n| W) from their centre.
TEST(ShiftPeaks, PhaseLockRelease) {
    struct Case {
        float sinGain, noiseGain;
        int threshold;
    };
    const Case cases[] = {
        {1.0f, 1.0f, kN}, {0.8f, 1.0f, kN}, {2.0f, 1.0f, kN}, {0.5f, 1.0f, 1}, {-0.5f, 1.0f, 1}, {0.2f, 1.0f, 0},
        {0.6f, 2.0f, 0},  // 3 x 0.3 = 0.9
    };
    const std::vector<int8_t> offsets{0, 1, -1, 2, -2, 5, -7, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sinGain) + " / " + std::to_string(c.noiseGain));
        Shifter s;
        AnaFrame frame(kN + 2, 0x800);
        fillFrame(frame, {{40.3, 0.5}}, 0.01);
        frame.mvPhSyncOffset.resize_fill(kBins, 0);
        for (size_t i = 0; i < offsets.size(); ++i) frame.mvPhSyncOffset[int(i) + 100] = offsets[i];
        EXPECT_EQ(s.run(frame, 1.0f, c.noiseGain, c.sinGain), c.threshold);
        for (size_t i = 0; i < offsets.size(); ++i) {
            const int8_t want = std::abs(offsets[i]) > c.threshold ? 0 : offsets[i];
            EXPECT_EQ(frame.mvPhSyncOffset[int(i) + 100], want) << "offset " << int(offsets[i]);
        }
    }
}

TEST(ShiftPeaks, Errors) {
    struct Case {
        const char* name;
        int info;
        int specValues;
        bool header;
        const char* text;
    };
    const Case cases[] = {
        {"restart marks, info 0", 0, 4, true, "PeakProcessor::shiftPeaksAS::incoherent restart info\n"},
        {"restart marks, 3 values", 1, 3, true, "PeakProcessor::shiftPeaksAS::incoherent restart info\n"},
        {"no extended header", 1, 4, false, "PeakProcessor::shiftPeaksAScannot retrieve extended header info\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shifter s;
        AnaFrame frame = restartFrame(200, 198, 202, 0.01);
        frame.mHeader.mExt.mInfo = c.info;
        frame.mHeader.mExt.mSpecInfo.resize(c.specValues);
        frame.mHeader.mExtValid = c.header;
        try {
            s.run(frame, 1.2f);
            ADD_FAILURE() << "no error";
        } catch (const krv::KRVError& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            EXPECT_EQ(e.exitValue(), -1);
            if (c.header) {
                EXPECT_NE(dynamic_cast<const krv::InternalError*>(&e), nullptr);
            }
        }
    }
    // The end-of-data frame is left alone.
    Shifter s;
    AnaFrame frame = restartFrame(200, 198, 202, 0.01);
    frame.mHeader.mEndOfData = 1;
    frame.mHeader.mExt.mInfo = 0;
    EXPECT_NO_THROW(s.run(frame, 1.2f));
    EXPECT_TRUE(frame.mHeader.mExt.mvBinOffset.empty());
}

}  // namespace

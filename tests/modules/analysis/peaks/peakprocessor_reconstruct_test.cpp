// Amplitudes, phases and frequencies rebuilt from a modified spectrum (N = 1024, 44 100 Hz, step
// 256), and the bookkeeping of the peak gains.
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

struct Rebuild {
    explicit Rebuild(bool vectorCode = false) : vector(vectorCode) {
        p = std::make_unique<PeakProcessor>(&g, g.mAnalysis[0], 0, 0);
        p->connect(kN, kRate);
    }
    void run(AnaFrame& frame, bool correct = true) { p->reconstructAPF(frame, phases, offsets, correct, vector); }
    Globals g;
    std::unique_ptr<PeakProcessor> p;
    bool vector;
    norvix::Vector<float> phases, offsets;
};

// A frame whose analysed phases are `analysed` and whose rebuilt spectrum holds magnitude 1 at
// every bin with the analysed phase plus `offset`; all bin frequencies `hz`.
void steadyFrame(AnaFrame& frame, const std::vector<float>& analysed, float offset, float hz) {
    frame.mData.resize(kN + 2);
    frame.setComplexViews();
    frame.mvOriCplx.resize(kN / 2);
    for (int k = 1; k < kN / 2; ++k) frame.mvOriCplx[k] = std::polar(1.0f, analysed[size_t(k)] + offset);
    frame.mvOriCplx[0] = Complex(1.0f, 1.0f);
    for (int k = 0; k < kBins; ++k) {
        frame.mRealView[k] = 1.0f;
        frame.mImagView[k] = analysed[size_t(k)];
    }
    frame.mFreq.resize_fill(kBins, hz);
    frame.mFreq = hz;
    frame.mHeader.mSampleRate = kRate;
    frame.mHeader.inframeStep = kStep;
    frame.mHeader.mExt.mWinLength = kN;
}

std::vector<float> analysedPhases(int n) {
    std::vector<float> v(kBins);
    for (int k = 0; k < kBins; ++k) v[size_t(k)] = float(std::remainder(0.3 * k + 2.0 * n, 2.0 * M_PI));
    v[0] = 0.0f;
    v[kBins - 1] = 0.0f;
    return v;
}

// A rebuild that carries the sine 0.25 bin above its analysed phases: its phase offset grows by
// 2 pi 0.25 step / N per frame, and the frequencies rise by a quarter of a bin width.
TEST(ReconstructAPF, FrequenciesFollowThePhaseOffset) {
    for (bool vectorCode : {false, true}) {
        SCOPED_TRACE(vectorCode ? "4-wide" : "scalar");
        Rebuild r(vectorCode);
        AnaFrame frame(kN + 2, 0x800);
        const float growth = float(2.0 * M_PI * 0.25 * kStep / kN);
        for (int n = 0; n < 5; ++n) {
            steadyFrame(frame, analysedPhases(n), float(std::remainder(n * growth, 2.0 * M_PI)), 1000.0f);
            r.run(frame);
            if (n == 0) continue;
            for (int k = 1; k < kBins - 1; ++k)
                ASSERT_NEAR(frame.mFreq[k], 1000.0 + 0.25 * kRate / kN, 0.5) << "frame " << n << " bin " << k;
            EXPECT_FLOAT_EQ(frame.mFreq[0], 1000.0f);
        }
        // The rebuilt pairs are the spectrum's polar form.
        for (int k = 1; k < kBins - 1; ++k) {
            EXPECT_NEAR(frame.mRealView[k], 1.0f, 1e-6f);
            EXPECT_NEAR(std::remainder(frame.mImagView[k] - std::arg(frame.mvOriCplx[k]), 2.0 * M_PI), 0.0, 1e-5);
        }
    }
}

// The phases-only flag, or no correction asked: frequencies stay, the memory takes the rebuilt
// phases and the offsets are 0.
TEST(ReconstructAPF, WithoutCorrection) {
    struct Case {
        const char* name;
        bool correct;
        bool phasesOnly;
    };
    for (const Case& c : {Case{"phases-only flag", true, true}, Case{"no correction asked", false, false}}) {
        SCOPED_TRACE(c.name);
        Rebuild r;
        r.offsets.resize_fill(kBins, 0.7f);
        AnaFrame frame(kN + 2, 0x800);
        steadyFrame(frame, analysedPhases(1), 0.4f, 1000.0f);
        frame.mHeader.mExt.mNoUnwrap = c.phasesOnly;
        r.run(frame, c.correct);
        for (int k = 0; k < kBins; ++k) {
            EXPECT_EQ(frame.mFreq[k], 1000.0f);
            EXPECT_EQ(r.phases[k], frame.mImagView[k]);
            EXPECT_EQ(r.offsets[k], 0.0f);
        }
    }
}

// The Nyquist frequency is pinned to sr/2 (sr/2 - 0.1 when it is not below that already) only
// while its phase stays within 0.1 rad.
TEST(ReconstructAPF, NyquistFrequency) {
    struct Case {
        float phaseBefore;  // the rebuilt Nyquist phase is 0
        float hz;
        float want;
    };
    const float half = float(kRate / 2.0);
    for (const Case& c : {Case{0.05f, 20000.0f, half}, Case{-0.09f, 22050.0f, half - 0.1f},
                          Case{0.05f, 23000.0f, half - 0.1f}, Case{0.5f, 20000.0f, 20000.0f},
                          Case{-0.2f, 20000.0f, 20000.0f}}) {
        SCOPED_TRACE(c.phaseBefore);
        Rebuild r;
        AnaFrame frame(kN + 2, 0x800);
        std::vector<float> analysed = analysedPhases(0);
        analysed[kBins - 1] = c.phaseBefore;
        steadyFrame(frame, analysed, 0.0f, c.hz);
        r.run(frame);
        EXPECT_FLOAT_EQ(frame.mFreq[kBins - 1], c.want);
    }
}

// The sinusoid spectrum goes into the frame; the sinusoid frequencies and phases only when the
// frame carries them.
TEST(ReconstructAPF, SinusoidRecords) {
    for (bool carried : {false, true}) {
        SCOPED_TRACE(carried);
        Rebuild r;
        r.p->mSinSpectrum.resize_fill(kBins, Complex(0.0f));
        r.p->mSinSpectrum[7] = Complex(0.5f, -0.25f);
        AnaFrame frame(kN + 2, 0x800);
        steadyFrame(frame, analysedPhases(0), 0.2f, 800.0f);
        FrameExtHeader& ext = frame.mHeader.mExt;
        if (carried) ext.mSinFre.resize_fill(kBins, -1.0f);
        r.run(frame);
        EXPECT_EQ(ext.mSinCplxRefPos, 1);
        ASSERT_EQ(ext.mSinCplx.size(), kBins);
        EXPECT_EQ(ext.mSinCplx[7], Complex(0.5f, -0.25f));
        EXPECT_NE(ext.mSinCplx.data(), r.p->mSinSpectrum.data());
        EXPECT_EQ(ext.mSinFre.size(), carried ? kBins : 0);
        EXPECT_EQ(ext.mSinPha.size(), carried ? kBins : 0);
        if (carried) {
            for (int k = 0; k < kBins; ++k) {
                EXPECT_EQ(ext.mSinFre[k], frame.mFreq[k]);
                EXPECT_EQ(ext.mSinPha[k], frame.mImagView[k]);
            }
        }
    }
}

// The 4-wide and the scalar loops give the same frames over a run of real frames.
TEST(ReconstructAPF, VectorAndScalarAgree) {
    Rebuild scalar(false), vector4(true);
    for (int n = 0; n < 4; ++n) {
        AnaFrame a(kN + 2, 0x800);
        fillFrame(a, {{40.3, 0.5, 0.3 * n}, {123.45, 0.1, 1.0 + n}}, 0.01, true, n * kStep / kRate, 1.0, unsigned(n + 1));
        for (int k = 1; k < kN / 2; ++k) a.mvOriCplx[k] *= std::polar(1.0f, 0.01f * k * n);
        AnaFrame b(a);
        scalar.run(a);
        vector4.run(b);
        for (int k = 0; k < kBins; ++k) {
            ASSERT_NEAR(a.mRealView[k], b.mRealView[k], 1e-5f * std::max(1.0f, a.mRealView[k])) << "bin " << k;
            ASSERT_NEAR(std::remainder(a.mImagView[k] - b.mImagView[k], 2.0 * M_PI), 0.0, 1e-5) << "bin " << k;
            ASSERT_NEAR(a.mFreq[k], b.mFreq[k], 1e-5f * std::max(1.0f, std::fabs(a.mFreq[k]))) << "bin " << k;
        }
    }
}

TEST(ReconstructAPF, MissingExtendedHeader) {
    Rebuild r;
    AnaFrame frame(kN + 2, 0x800);
    steadyFrame(frame, analysedPhases(0), 0.0f, 100.0f);
    frame.mHeader.mExtValid = 0;
    try {
        r.run(frame);
        ADD_FAILURE() << "no error";
    } catch (const krv::KRVError& e) {
        EXPECT_NE(std::string(e.what()).find("PeakProcessor::reconstructAPFcannot retrieve extended header info\n"),
                  std::string::npos)
            << e.what();
        EXPECT_EQ(e.exitValue(), -1);
    }
}

// The gains on unshifted peaks, as far as they go: nothing on silent or closing frames, nor
// without a sinusoid gain or transient preservation; otherwise the phase memory takes the
// frame's phases and the offsets (when given) are cleared.
TEST(ScalePeaks, Bookkeeping) {
    struct Case {
        const char* name;
        bool zero, end, sinDefined, preserve, offsetsGiven;
        bool touched;
    };
    const Case cases[] = {
        {"silent frame", true, false, true, true, true, false},
        {"closing frame", false, true, true, true, true, false},
        {"neither gain nor preservation", false, false, false, false, true, false},
        {"sinusoid gain", false, false, true, false, true, true},
        {"preservation, no offsets", false, false, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rebuild r;
        r.p->mPreserveTransients = c.preserve;
        AnaFrame frame(kN + 2, 0x800);
        steadyFrame(frame, analysedPhases(2), 0.0f, 100.0f);
        frame.mZeroFrame = c.zero;
        frame.mHeader.mEndOfData = c.end;
        norvix::Vector<float> prev(kBins, 9.0f), offsets(kBins, 9.0f);
        r.p->scalePeaks(frame, 0, c.sinDefined, 0.5f, 1.0f, false, kRate, prev, c.offsetsGiven ? &offsets : nullptr);
        for (int k = 0; k < kBins; ++k) {
            EXPECT_EQ(prev[k], c.touched ? frame.mImagView[k] : 9.0f) << "bin " << k;
            EXPECT_EQ(offsets[k], c.touched && c.offsetsGiven ? 0.0f : 9.0f) << "bin " << k;
            EXPECT_EQ(frame.mRealView[k], 1.0f);
        }
    }
}

}  // namespace

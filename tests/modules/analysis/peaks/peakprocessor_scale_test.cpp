// Peak gains on unshifted frames, their residual path, and the sinusoidal model of a frame, on
// hand-made frames and on generated sinusoids (hanning window, N = L = 2048, 44 100 Hz).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "modules/anaframe.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"
#include "sinusoid_frames.h"

namespace {

using namespace sinusoid_test;
using Complex = std::complex<float>;

// One processor with the globals it reads. The window size and kernel tables go into the globals
// before the processor is built and connected. Tests that compare two runs use two of these, so
// nothing carries over from one run to the other.
struct Gains {
    Gains() {
        g.mWindowSizes[0].resize_fill(1, kN);
        // The tables belong to kernelTables(), which hands out a reference, so the pointer stored
        // here gets a deleter that does nothing. An ordinary one would delete an object that was
        // never its own.
        g.mPeakSLInfo[0].emplace_back(const_cast<PeakSLInfo2*>(&kernelTables()), [](PeakSLInfo2*) {});
        p = std::make_unique<PeakProcessor>(&g, g.mAnalysis[0], 0, 0);
        p->connect(kN, kRate);
    }
    // Declared before the processor, which is given its address: members are destroyed in reverse
    // order, so the globals outlive the processor.
    Globals g;
    std::unique_ptr<PeakProcessor> p;
};

// Amplitudes 1, phases 0.1 b, and three peaks: centres 20, 60, 100 over [0, 40), [40, 80), [80, 120).
void handFrame(AnaFrame& frame) {
    frame.mData.resize(kN + 2);
    frame.setComplexViews();
    for (int b = 0; b < kBins; ++b) {
        frame.mRealView[b] = 1.0f;
        // Wrapped to [-pi, pi]: bin 40 has 4.0 rad, stored as 4.0 - 2 pi = -2.283.
        frame.mImagView[b] = float(std::remainder(0.1 * b, 2.0 * M_PI));
    }
    frame.mFreq.resize(kBins);
    for (int b = 0; b < kBins; ++b) frame.mFreq[b] = float(b * kRate / kN);
    frame.mHeader.mSampleRate = kRate;
    frame.mHeader.inframeStep = kN / 4;
    frame.mHeader.mExt.mWinLength = kN;
    // A sinusoid of amplitude A peaks at A * sum / 2 in a windowed spectrum, so 2 / sum turns a
    // magnitude back into an amplitude.
    frame.mHeader.mExt.mNormFact = float(2.0 / hann().sum);
    frame.mvMaxPos.resize(3);
    frame.mvMinPosAdj.resize(4);
    for (int k = 0; k < 3; ++k) frame.mvMaxPos[k] = 20 + 40 * k;
    // Region k runs from bound k up to, but not including, bound k + 1, hence one bound more than
    // peaks. Bins from 120 upwards belong to no region.
    for (int k = 0; k < 4; ++k) frame.mvMinPosAdj[k] = 40 * k;
}

// The packed complex spectrum of the frame's pairs (element 0: DC and Nyquist).
void complexFromPairs(AnaFrame& frame) {
    // Reads the views as magnitude and phase, so they must be filled first. DC and Nyquist are
    // real for a real signal, with phase 0 or pi; the cosine gives their sign, and the two share
    // element 0.
    frame.mvOriCplx.resize(kN / 2);
    for (int b = 1; b < kN / 2; ++b) frame.mvOriCplx[b] = std::polar(frame.mRealView[b], frame.mImagView[b]);
    frame.mvOriCplx[0] = Complex(frame.mRealView[0] * std::cos(frame.mImagView[0]),
                                 frame.mRealView[kN / 2] * std::cos(frame.mImagView[kN / 2]));
    frame.mOriCplxRefPos = 1;
}

// A generated frame with its complex spectrum; the peaks of the listed sinusoids marked with degree 63.
void sineFrame(AnaFrame& frame, const std::vector<Sinusoid>& parts, double noise = 0.0) {
    std::vector<float> x = samples(parts);
    // The fixed seed makes the noise repeatable: two frames built with the same arguments are
    // identical, which the comparison of stored and on-the-spot estimates relies on. Unsigned
    // wrap-around is part of the generator. The values lie within half of `noise` on either side
    // of zero, so 0.01 gives at most 0.005.
    unsigned seed = 12345;
    for (float& v : x) {
        seed = seed * 1103515245u + 12345u;
        v += float(noise * ((seed >> 8) / double(1u << 24) - 0.5));
    }
    // The frame is filled first, as both the complex spectrum and the peak search below read its
    // contents.
    fillFrame(frame, x);
    frame.mHeader.inframeStep = kN / 4;
    complexFromPairs(frame);
    frame.mvIsSin.resize_fill(kBins, uint8_t(0));
    for (const Sinusoid& s : parts) {
        const int w = peakNear(frame, s.bin);
        // The whole region is marked, not only the centre bin; the upper bound already belongs to
        // the next peak.
        for (int b = frame.mvMinPosAdj[w]; b < frame.mvMinPosAdj[w + 1]; ++b) frame.mvIsSin[b] = 63;
    }
}

// Linear blend over the degree Z, from noiseGain at 0 to sinGain at 63. With gains 0.25 and 2, Z =
// 21 gives 21 * 0.25 / 63 + 42 * 2 / 63 = 0.083 + 1.333 = 1.417.
float mixOf(int Z, float sinGain, float noiseGain) {
    return Z * sinGain / 63.0f + (63.0f - Z) * noiseGain / 63.0f;
}

// Every row of the gain law, bin by bin on one frame: degrees 0..63 cycling, restart bytes 0..2
// cycling, remix weights b / kBins.
TEST(ScalePeaks, GainTable) {
    const float sinGain = 0.25f, noiseGain = 2.0f, W = 3.0f, Y = 0.5f;
    struct Case {
        const char* name;
        bool preserve, weights, sinDefined, restarts;
    };
    // Some rows set more than one input to fix which one wins: in the first the restart bytes are
    // present but must have no effect beside the weights, and in the last weights and restarts are
    // both ignored because preservation is off.
    const Case cases[] = {
        {"weights, sinusoid gain", true, true, true, true},
        {"weights, no sinusoid gain", true, true, false, false},
        {"restarts, sinusoid gain", true, false, true, true},
        {"sinusoid gain only", true, false, true, false},
        {"restarts only", true, false, false, true},
        {"preservation alone", true, false, false, false},
        {"no preservation", false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gains s;
        s.p->mPreserveTransients = c.preserve;
        s.p->mTrAmpFacValue = W;
        s.p->mTrRelaxToValue = Y;
        s.p->mRemixWeight.clear();
        if (c.weights) {
            s.p->mRemixWeight.resize(kBins);
            for (int b = 0; b < kBins; ++b) s.p->mRemixWeight[b] = float(b) / kBins;
        }
        AnaFrame frame(kN + 2, 0x800);
        handFrame(frame);
        frame.mvIsSin.resize(kBins);
        // Every third bin also carries bit 64, which must not count as part of the degree: bin 3
        // stores 67 and is expected to behave as degree 3.
        for (int b = 0; b < kBins; ++b) frame.mvIsSin[b] = uint8_t((b % 64) | (b % 3 == 0 ? 64 : 0));
        frame.mvPhRestart.clear();
        if (c.restarts) {
            frame.mvPhRestart.resize(kBins);
            for (int b = 0; b < kBins; ++b) frame.mvPhRestart[b] = uint8_t(b % 3);
        }
        norvix::Vector<float> prev;
        // The limit is the full sample rate, above Nyquist, so every bin is scaled. The `false`
        // before it keeps to the plain path; the RemixResidual tests pass `true`.
        s.p->scalePeaks(frame, 0, c.sinDefined, sinGain, noiseGain, false, kRate, prev, nullptr);
        for (int b = 0; b < kBins; ++b) {
            const float mix = mixOf(b % 64, sinGain, noiseGain);
            const float V = float(b) / kBins;
            const int R = c.restarts ? b % 3 : 0;
            float g;
            // The expected gain, tested in order of precedence. Weights blend the transient factor
            // with the relaxed mix: V = 0.5 and mix = 1 give 0.5 * 3 + 0.5 * 0.5 = 1.75. Without
            // weights, the restart byte multiplies W only when a sinusoid gain is defined: byte 2
            // gives 6 with it and 3 without.
            if (!c.preserve) g = mix;
            else if (c.weights) g = V * W + (1.0f - V) * Y * (c.sinDefined ? mix : 1.0f);
            else if (c.sinDefined) g = R != 0 ? R * W : mix;
            else g = R != 0 ? W : 1.0f;
            ASSERT_NEAR(frame.mRealView[b], g, 1e-5f * std::max(1.0f, g)) << "bin " << b;
        }
        // `prev` goes in empty and comes back with one phase per bin, taken from the frame.
        ASSERT_EQ(prev.size(), kBins);
        EXPECT_EQ(prev[7], frame.mImagView[7]);
    }
}

TEST(ScalePeaks, DegreeExtremesAndLimits) {
    Gains s;
    AnaFrame frame(kN + 2, 0x800);
    handFrame(frame);
    frame.mvIsSin.resize_fill(kBins, uint8_t(0));
    frame.mvIsSin[5] = 63;
    norvix::Vector<float> prev;
    // The last bin lies beyond the end of the last region, at 120, and is scaled all the same.
    s.p->scalePeaks(frame, 0, true, 0.3f, 0.7f, false, kRate / 2, prev, nullptr);
    EXPECT_FLOAT_EQ(frame.mRealView[5], 0.3f);
    EXPECT_FLOAT_EQ(frame.mRealView[6], 0.7f);
    EXPECT_FLOAT_EQ(frame.mRealView[kBins - 1], 0.7f);  // a limit at half the rate is no limit

    // A limit below the first peak: its region (up to the boundary bin) is scaled, nothing above.
    handFrame(frame);
    // 100 Hz is bin 100 * 2048 / 44100 = 4.6, while the first centre is at 20. The check below
    // starts at bin 6 because bin 5 still has degree 63 and takes the sinusoid gain. The
    // amplitudes were put back to 1 just before, so the gains of the first call do not multiply
    // in.
    s.p->scalePeaks(frame, 0, true, 0.3f, 0.5f, false, 100.0, prev, nullptr);
    for (int b = 6; b <= 40; ++b) ASSERT_FLOAT_EQ(frame.mRealView[b], 0.5f) << "bin " << b;
    for (int b = 41; b < kBins; ++b) ASSERT_FLOAT_EQ(frame.mRealView[b], 1.0f) << "bin " << b;
}

// The unusual restart byte 2 doubles the transient factor.
TEST(ScalePeaks, RestartByteMultipliesTransientFactor) {
    Gains s;
    s.p->mPreserveTransients = true;
    s.p->mTrAmpFacValue = 1.5f;
    // Weights would take precedence over the restart bytes, so there must be none here.
    s.p->mRemixWeight.clear();
    AnaFrame frame(kN + 2, 0x800);
    handFrame(frame);
    frame.mvIsSin.resize_fill(kBins, uint8_t(0));
    frame.mvPhRestart.resize_fill(kBins, uint8_t(0));
    frame.mvPhRestart[9] = 2;
    norvix::Vector<float> prev;
    s.p->scalePeaks(frame, 0, true, 1.0f, 1.0f, false, kRate, prev, nullptr);
    // 2 * 1.5 = 3. The neighbouring bin has byte 0 and degree 0 and gets the noise gain of 1.
    EXPECT_FLOAT_EQ(frame.mRealView[9], 3.0f);
    EXPECT_FLOAT_EQ(frame.mRealView[10], 1.0f);
}

// Short per-bin vectors of stored data are read as far as they go.
TEST(ScalePeaks, ShortByteVectors) {
    Gains s;
    AnaFrame frame(kN + 2, 0x800);
    handFrame(frame);
    // Three different lengths: 10 degrees, 3 restart bytes and 4 weights. Bin 5 is past the
    // restarts and weights but still has its degree, so it gets the sinusoid gain alone. Bin 50 is
    // past all three and counts as noise. `prev`, too short as well, is grown to full size.
    frame.mvIsSin.resize_fill(10, uint8_t(63));
    frame.mvPhRestart.resize_fill(3, uint8_t(1));
    s.p->mPreserveTransients = true;
    s.p->mRemixWeight.resize_fill(4, 0.0f);
    norvix::Vector<float> prev(2, 0.0f);
    s.p->scalePeaks(frame, 0, true, 0.5f, 1.0f, false, kRate, prev, nullptr);
    EXPECT_FLOAT_EQ(frame.mRealView[5], 0.5f);
    EXPECT_FLOAT_EQ(frame.mRealView[50], 1.0f);
    EXPECT_EQ(prev.size(), kBins);
}

// The offset-clearing threshold of the residual path: offsets 1, 2 and 3 inside a sinusoidal
// region, cleared when above the threshold.
TEST(RemixResidual, ThresholdTable) {
    struct Case {
        const char* name;
        float sinGain, noiseGain;
        int thr;
    };
    // A threshold of kN clears nothing, since an int8_t offset cannot reach 2048. The float 0.7f
    // is slightly less than the double 0.7, so that row still falls on the releasing side, unlike
    // 0.75.
    const Case cases[] = {
        {"half", 0.5f, 1.0f, 2},
        {"three quarters", 0.75f, 1.0f, kN},
        {"0.7f below 0.7", 0.7f, 1.0f, 2},
        {"zero", 0.0f, 1.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gains s;
        AnaFrame frame(kN + 2, 0x800);
        sineFrame(frame, {{100.3, 0.5, 0.4}});
        // Stores the split into sinusoids and residual in the frame, for the residual path of
        // scalePeaks to use.
        s.p->extractSinusoidalParameters(frame, kernelTables(), frame.mvIsTransC, 0, kN);
        frame.mvPhSyncOffset.resize_fill(kBins, int8_t(0));
        frame.mvPhSyncOffset[99] = 1;
        frame.mvPhSyncOffset[100] = -2;
        frame.mvPhSyncOffset[101] = 3;
        norvix::Vector<float> prev, offsets(kBins, 5.0f);
        s.p->scalePeaks(frame, 0, true, c.sinGain, c.noiseGain, true, kRate, prev, &offsets);
        // The comparison is on the magnitude, and an offset equal to the threshold stays: with
        // threshold 2, offsets 1 and -2 are kept and 3 becomes 0.
        EXPECT_EQ(frame.mvPhSyncOffset[99], c.thr >= 1 ? 1 : 0);
        EXPECT_EQ(frame.mvPhSyncOffset[100], c.thr >= 2 ? -2 : 0);
        EXPECT_EQ(frame.mvPhSyncOffset[101], c.thr >= 3 ? 3 : 0);
    }
}

// With no peaks there is no region to walk. The frame has no degrees either, so bin 0 counts as
// noise and takes 0.25.
TEST(RemixResidual, NoPeaksScalesBinZeroOnly) {
    Gains s;
    AnaFrame frame(kN + 2, 0x800);
    handFrame(frame);
    frame.mvMaxPos.clear();
    frame.mvMinPosAdj.resize_fill(1, 0);
    complexFromPairs(frame);
    norvix::Vector<float> prev;
    s.p->scalePeaks(frame, 0, true, 0.0f, 0.25f, true, kRate, prev, nullptr);
    EXPECT_FLOAT_EQ(frame.mRealView[0], 0.25f);
    for (int b = 1; b < kBins; ++b) ASSERT_FLOAT_EQ(frame.mRealView[b], 1.0f) << "bin " << b;
}

// With both gains 1 every sinusoidal region is rebuilt as the analysed spectrum; with the
// phase-state flag the frequencies and offsets stay.
TEST(RemixResidual, UnitGainsRebuildTheAnalysedSpectrum) {
    for (bool phasesOnly : {false, true}) {
        SCOPED_TRACE(phasesOnly ? "phase-state flag" : "frequencies re-estimated");
        Gains s;
        AnaFrame frame(kN + 2, 0x800);
        sineFrame(frame, {{100.3, 0.5, 0.4}, {230.7, 0.2, -1.0}}, 0.01);
        s.p->extractSinusoidalParameters(frame, kernelTables(), frame.mvIsTransC, 0, kN);
        frame.mHeader.mExt.mNoUnwrap = phasesOnly;
        // A copy, because scalePeaks may overwrite the frame's frequencies.
        const std::vector<float> freqBefore(frame.mFreq.data(), frame.mFreq.data() + frame.mFreq.size());
        // The offsets start at 5 so that the zeros expected in the sinusoidal region can only have
        // been written by the call.
        norvix::Vector<float> prev(kBins, 0.0f), offsets(kBins, 5.0f);
        s.p->scalePeaks(frame, 0, true, 1.0f, 1.0f, true, kRate, prev, &offsets);
        // Element 0 is left out because it packs DC and Nyquist and is not an ordinary complex
        // bin.
        for (int b = 1; b < kN / 2; ++b) {
            const Complex o = frame.mvOriCplx[b];
            ASSERT_NEAR(frame.mRealView[b], std::abs(o), 1e-5f * std::abs(o) + 1e-9f) << "bin " << b;
            // The phase of a nearly empty bin is mostly rounding error, so only bins with some
            // magnitude are compared.
            if (frame.mvIsSin[b] && std::abs(o) > 1e-6f) {
                ASSERT_LT(phaseDistance(frame.mImagView[b], std::arg(o)), 1e-4) << "bin " << b;
            }
        }
        const int w = peakNear(frame, 100.3);
        bool freqMoved = false;
        for (int b = frame.mvMinPosAdj[w]; b < frame.mvMinPosAdj[w + 1]; ++b) {
            freqMoved = freqMoved || frame.mFreq[b] != freqBefore[size_t(b)];
            if (phasesOnly) {
                ASSERT_EQ(frame.mFreq[b], freqBefore[size_t(b)]);
                ASSERT_EQ(offsets[b], 0.0f);
            }
        }
        // Without the flag one changed frequency in the region is enough; with it none may change.
        EXPECT_EQ(freqMoved, !phasesOnly);
    }
}

// A sinusoid gain of 0 removes the sinusoid from its region (down by 30 dB at least: what is left is
// the estimation error of the model).
TEST(RemixResidual, ZeroSinusoidGainRemovesThePartial) {
    Gains s;
    AnaFrame frame(kN + 2, 0x800);
    sineFrame(frame, {{100.3, 0.5, 0.4}});
    s.p->extractSinusoidalParameters(frame, kernelTables(), frame.mvIsTransC, 0, kN);
    const float before = frame.mRealView[100];
    norvix::Vector<float> prev;
    s.p->scalePeaks(frame, 0, true, 0.0f, 1.0f, true, kRate, prev, nullptr);
    // 0.0316 is 10^(-30/20), the 30 dB named above. The noise gain of 1 leaves the residual at its
    // full level.
    EXPECT_LT(frame.mRealView[100], before * 0.0316f);
}

// The noise run that starts below the bin limit is scaled whole; the sinusoidal peak above the
// limit stops the walk.
TEST(RemixResidual, BinLimitWalk) {
    Gains s;
    AnaFrame frame(kN + 2, 0x800);
    handFrame(frame);
    complexFromPairs(frame);
    frame.mvMinPosAdj[0] = 1;
    frame.mvIsSin.resize_fill(kBins, uint8_t(0));
    for (int b = 80; b < 120; ++b) frame.mvIsSin[b] = 63;
    norvix::Vector<float> prev;
    // The limit falls on bin 30, inside the first region. The second region, 40 to 79, is noise as
    // well and belongs to the same run, so it is halved although its centre is past the limit. Had
    // the walk reached the sinusoidal region at 80, the gain of 0 would show there.
    s.p->scalePeaks(frame, 0, true, 0.0f, 0.5f, true, 30.0 * kRate / kN, prev, nullptr);
    for (int b = 1; b < 80; ++b) ASSERT_FLOAT_EQ(frame.mRealView[b], 0.5f) << "bin " << b;
    for (int b = 80; b < kBins; ++b) ASSERT_FLOAT_EQ(frame.mRealView[b], 1.0f) << "bin " << b;
}

// Without a decomposition the sinusoids are estimated on the spot from the analysed pairs (kept
// aside in a working copy) and the result matches the run with the stored decomposition.
TEST(RemixResidual, OnTheSpotEstimateMatchesStoredParts) {
    // The first two sinusoids are only 4.5 bins apart, so their regions are neighbours and each
    // leaks into the other; the third stands alone.
    const std::vector<Sinusoid> parts = {{100.3, 0.5, 0.4}, {104.8, 0.3, 1.0}, {230.7, 0.2, -1.0}};
    Gains a, b;
    AnaFrame stored(kN + 2, 0x800), spot(kN + 2, 0x800);
    sineFrame(stored, parts, 0.01);
    sineFrame(spot, parts, 0.01);
    // Only `stored` gets a decomposition; `spot` goes to scalePeaks without one.
    a.p->extractSinusoidalParameters(stored, kernelTables(), stored.mvIsTransC, 0, kN);
    norvix::Vector<float> prevA, prevB;
    a.p->scalePeaks(stored, 0, true, 0.2f, 0.6f, true, kRate, prevA, nullptr);
    b.p->scalePeaks(spot, 0, true, 0.2f, 0.6f, true, kRate, prevB, nullptr);
    float largest = 0.0f;
    for (int k = 0; k < kBins; ++k) largest = std::max(largest, stored.mRealView[k]);
    // The tolerance is relative to the largest bin of the frame, not to each bin, so weak bins may
    // differ by more in proportion.
    for (int k = 0; k < kBins; ++k) ASSERT_NEAR(spot.mRealView[k], stored.mRealView[k], 1e-4f * largest) << "bin " << k;
}

TEST(ExtractSinusoidalParameters, NoPeaksResetsTheModel) {
    Gains s;
    AnaFrame frame(kN + 2, 0x800);
    sineFrame(frame, {{100.3, 0.5, 0.4}});
    frame.mvMaxPos.clear();
    frame.mvMinPosAdj.resize_fill(1, 0);
    // Stale values from an earlier frame, which the call must remove. The sinusoidal part must
    // come out as zeros and the residual as the whole spectrum, both at full size.
    frame.mvSinParAmp.resize_fill(3, 1.0);
    s.p->extractSinusoidalParameters(frame, kernelTables(), frame.mvIsTransC, 0, kN);
    ASSERT_EQ(frame.mvOriCplx_Sin.size(), frame.mvOriCplx.size());
    ASSERT_EQ(frame.mvOriCplx_Res.size(), frame.mvOriCplx.size());
    for (int b = 0; b < frame.mvOriCplx.size(); ++b) {
        ASSERT_EQ(frame.mvOriCplx_Sin[b], Complex(0.0f));
        ASSERT_EQ(frame.mvOriCplx_Res[b], frame.mvOriCplx[b]);
    }
    EXPECT_TRUE(frame.mvSinParFre.empty() && frame.mvSinParAmp.empty() && frame.mvSinParPha.empty() &&
                frame.mvSinParSlo.empty());
}

// Restarted, transient-marked and unmarked peaks get no sinusoid but a frequency.
TEST(ExtractSinusoidalParameters, PeaksWithoutSinusoid) {
    enum Kind { kRestart, kTransient, kUnmarked };
    for (Kind kind : {kRestart, kTransient, kUnmarked}) {
        SCOPED_TRACE(int(kind));
        Gains s;
        AnaFrame frame(kN + 2, 0x800);
        sineFrame(frame, {{100.3, 0.5, 0.4}});
        const int w = peakNear(frame, 100.3);
        // The mark goes on the centre bin alone. Restart bytes need matching header data, info 1
        // and four values; with three values the call throws, as the Errors test shows.
        if (kind == kRestart) {
            frame.mvPhRestart.resize_fill(kBins, uint8_t(0));
            frame.mvPhRestart[frame.mvMaxPos[w]] = 1;
            frame.mHeader.mExt.mInfo = 1;
            frame.mHeader.mExt.mSpecInfo.resize_fill(4, 0.0f);
        } else if (kind == kTransient) {
            frame.mvIsTransC.resize_fill(kBins, uint8_t(0));
            frame.mvIsTransC[frame.mvMaxPos[w]] = 1;
        } else {
            // Takes back the degree 63 that sineFrame gave the region.
            frame.mvIsSin = uint8_t(0);
        }
        s.p->extractSinusoidalParameters(frame, kernelTables(), frame.mvIsTransC, 0, kN);
        EXPECT_EQ(frame.mvSinParAmp[w], 0.0);
        EXPECT_EQ(frame.mvSinParPha[w], 0.0);
        EXPECT_EQ(frame.mvSinParSlo[w], 0.0);
        // The frequency is still set, although amplitude, phase and slope are 0. The residual of
        // the region equals the spectrum exactly, as nothing was subtracted.
        EXPECT_GT(frame.mvSinParFre[w], 0.0);
        for (int b = frame.mvMinPosAdj[w]; b < frame.mvMinPosAdj[w + 1]; ++b)
            ASSERT_EQ(frame.mvOriCplx_Res[b], frame.mvOriCplx[b]);
    }
}

TEST(ExtractSinusoidalParameters, SplitAndFrequency) {
    Gains s;
    AnaFrame frame(kN + 2, 0x800);
    // 440 Hz and two more partials, with a little noise.
    const double bin440 = 440.0 / kRate * kN;
    sineFrame(frame, {{bin440, 0.5, 0.4}, {2 * bin440, 0.25, 1.0}, {3 * bin440, 0.1, 2.0}}, 0.01);
    s.p->extractSinusoidalParameters(frame, kernelTables(), frame.mvIsTransC, 0, kN);
    float largest = 0.0f;
    for (int b = 0; b < frame.mvOriCplx.size(); ++b) largest = std::max(largest, std::abs(frame.mvOriCplx[b]));
    // The two parts must add up to the analysed spectrum in every bin, up to float rounding
    // relative to the largest bin.
    for (int b = 0; b < frame.mvOriCplx.size(); ++b)
        ASSERT_LT(std::abs(frame.mvOriCplx_Sin[b] + frame.mvOriCplx_Res[b] - frame.mvOriCplx[b]), 1e-6f * largest)
            << "bin " << b;
    const int w = peakNear(frame, bin440);
    // The frequency is stored as a fraction of the sample rate, so multiplying by kN gives bins:
    // 440 / 44100 * 2048 = 20.43. The tolerance of 0.01 bin is about 0.2 Hz.
    EXPECT_NEAR(frame.mvSinParFre[w] * kN, bin440, 0.01);
    EXPECT_GT(frame.mvSinParAmp[w], 0.0);
    // Most of the tone's region is the sinusoid.
    const int c = frame.mvMaxPos[w];
    EXPECT_LT(std::abs(frame.mvOriCplx_Res[c]), 0.05f * std::abs(frame.mvOriCplx[c]));
}

TEST(ExtractSinusoidalParameters, Errors) {
    Gains s;
    AnaFrame frame(kN + 2, 0x800);
    sineFrame(frame, {{100.3, 0.5, 0.4}});
    // No bin is marked as restarted, yet the error is expected: the restart vector is present
    // while the header has three values instead of four.
    frame.mvPhRestart.resize_fill(kBins, uint8_t(0));
    frame.mHeader.mExt.mInfo = 1;
    frame.mHeader.mExt.mSpecInfo.resize_fill(3, 0.0f);
    try {
        s.p->extractSinusoidalParameters(frame, kernelTables(), frame.mvIsTransC, 0, kN);
        ADD_FAILURE() << "no error";
    } catch (const krv::InternalError& e) {
        EXPECT_EQ(std::string(e.what()), "Korvane::InternalError::PeakProcessor::extractSinusoidalParameters::incoherent restart info\n");
        EXPECT_EQ(e.exitValue(), -1);
    }
    // A closing frame is left as it is.
    frame.mHeader.mEndOfData = 1;
    // The frame still has the restart data that made the call above throw, so the end-of-data mark
    // must be honoured before that check. The empty sinusoidal part shows that neither call got as
    // far as building the model.
    s.p->extractSinusoidalParameters(frame, kernelTables(), frame.mvIsTransC, 0, kN);
    EXPECT_TRUE(frame.mvOriCplx_Sin.empty());
}

}  // namespace

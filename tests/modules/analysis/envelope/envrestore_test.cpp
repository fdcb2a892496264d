// Restoration after an envelope change, on hand-built frames of 257 bins of 20 Hz: the voiced
// limit and transition band, the voiced gain and its ramp, the first partial's prominence, the
// loudness and the weighted energy, and the weights read at the transposed positions.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modules/anaframe.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "norvix/norvix_routines.h"
#include "runtime/settings/equal_loudness.h"

namespace {

using krv::EnvelopeProcessor;

// Bins 0 to 256 of a 512-point spectrum; at 10240 Hz they lie 10240 / 512 = 20 Hz apart.
constexpr int kBins = 257;

// Builds a frame and a processor by hand, without initParams or connect, so a test sets just the
// fields its step reads. The processor points at the curve inside the same object, so a Restore
// must not be copied: the copy would use the original's curve.
struct Restore {
    // Room for 257 amplitudes and as many phases; the tests look at the amplitudes through
    // mRealView.
    Restore() : frame(2 * kBins, kReprAmpPhase) {
        p.mBinWidth = 20.0f;
        p.mSampleRate = 10240.0;
        p.mRndVufke = false;
        for (int k = 0; k < kBins; ++k) frame.mRealView[k] = 1.0f;
        // With bins of 20 Hz this puts the voiced limit at bin 4000 / 20 = 200.
        frame.mHeader.mExt.mVUFreq = 4000.0;
        frame.mHeader.origTimes = norvix::Vector<double>{0.0, 0.01};
        frame.mHeader.transp_factors = norvix::Vector<double>{1.0, 1.0};
        curve.ampWeights.resize(kBins);
        // The weights fall smoothly, from 1 at bin 0 to 0.5 at bin 100, so reading them at a wrong
        // position changes the result.
        for (int k = 0; k < kBins; ++k) curve.ampWeights[k] = 1.0f / (1.0f + 0.01f * k);
        p.mEqualLoudness = &curve;
        // Both ends of a band count, so the bands cover bins 0 to 199. Energy from bin 200 up does
        // not enter the loudness, which two tests below use to force a loudness of 0.
        p.mLoudnessBands.mBands = norvix::Vector<norvix::Range<norvix::INDEX>>{{0, 19}, {20, 99}, {100, 199}};
    }
    // Both places that hold the transposition must agree, the frame's single factor and the
    // factors over time.
    void setTransposition(double t) {
        frame.mHeader.transp_ke_factor = t;
        frame.mHeader.transp_factors = norvix::Vector<double>{t, t};
    }
    // The loudness measure of the restoration over the current spectrum, weights at k * m.
    double measure(double m) const {
        // Each band's weighted energy is raised to 0.23 before the sum. Scaling the amplitudes by
        // g therefore scales the measure by g to the power 0.46.
        double sum = 0.0;
        for (int b = 0; b < p.mLoudnessBands.mBands.size(); ++b) {
            double e = 0.0;
            for (int k = int(p.mLoudnessBands.mBands[b].first); k <= int(p.mLoudnessBands.mBands[b].last); ++k) {
                const double x = double(frame.mRealView[k]) * weightAt(k * m);
                e += x * x;
            }
            sum += std::pow(e, 0.23);
        }
        return sum;
    }
    double weightAt(double x) const {
        // Positions outside the curve take its end weights. This also keeps i + 1 below inside the
        // vector. Between two bins the weight is interpolated linearly.
        if (x <= 0.0) return curve.ampWeights[0];
        if (x >= kBins - 1) return curve.ampWeights[kBins - 1];
        const int i = int(x);
        return curve.ampWeights[i] + (x - i) * (curve.ampWeights[i + 1] - curve.ampWeights[i]);
    }
    // Declared before the processor that points to it, so it is destroyed after it.
    EqualLoudnessCurve curve;
    EnvelopeProcessor p;
    AnaFrame frame;
};

TEST(RestoreEnergy, VoicedLimitTransitionBandAndGain) {
    struct Case {
        const char* name;
        bool rnd;
        double sinLimit;
        double t;
        bool excitation;
        float trVure;
        int kV;        // last voiced bin
        int last2;     // last bin of the transition band (kV: none)
    };
    const Case cases[] = {
        {"4000 Hz: tie to even", false, -1.0, 1.0, false, 1.0f, 200, 200},
        {"rnd, sin limit 1500, t 2", true, 1500.0, 2.0, true, 1.0f, 100, 200},
        {"rnd without excitation: no band", true, 1500.0, 2.0, false, 1.0f, 100, 100},
        {"rnd, sin limit above 4000 / t", true, 3000.0, 2.0, true, 1.0f, 150, 200},
        {"band of one bin is not ramped", true, 3970.0, 2.0, true, 1.0f, 199, 200},
        {"upwards: the limit follows, clamped", true, 1500.0, 0.5, true, 1.0f, 256, 256},
        {"switched off", false, -1.0, 1.0, false, 0.0f, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restore r;
        r.p.mRndVufke = c.rnd;
        r.p.mTrVure = c.trVure;
        r.frame.mHeader.mExt.mVU_SinLimFreq = c.sinLimit;
        r.frame.mHeader.transp_ke_factor = c.t;
        // An excitation spectrum that is not empty is what turns the transition band on, even
        // though its values are zero.
        if (c.excitation) r.frame.mExSourceFilAmp.mvPart = norvix::Vector<float>(kBins, 0.0f);
        // Four times the measured energy: gain 2.
        r.frame.mVoiced_Energy_Before_Envelope = 4.0f * float(c.kV + 1);
        r.p.restoreEnergyAndLoudness(r.frame, 0.0f);
        // Width of the transition band. In the 3970 Hz row, 198.5 bins give a last voiced bin of
        // 199, so the band is bin 200 alone. A ramp over one bin would divide by n - 1 = 0, so
        // that bin stays at 1.
        const int n = c.last2 - c.kV;
        for (int k = 0; k < kBins; ++k) {
            float expected = 1.0f;
            if (k <= c.kV) {
                expected = 2.0f;
            } else if (n >= 2 && k <= c.last2) {
                // The ramp starts at the full gain just above the voiced range and ends at 1. For
                // bins 101 to 200, bin 101 has 2 and bin 150 has 2 - 49 / 99, about 1.505.
                expected = 2.0f + float(k - c.kV - 1) * (1.0f - 2.0f) / float(n - 1);
            }
            ASSERT_NEAR(r.frame.mRealView[k], expected, 2e-6f) << k;
        }
        if (n >= 2) {
            EXPECT_EQ(r.frame.mRealView[c.last2], 1.0f);  // exactly 1 at the end of the band
        }
    }
}

// The gain is the stored prominence over the present one, and never below 1: 4 / 2 gives 2, while
// 1.5 / 2 leaves the partial alone. For t below 1 the raised amplitude may not pass the earlier
// one, so 0.4 is limited to 0.6, a gain of 1.5. A negative target means that nothing was measured.
TEST(RestoreEnergy, FirstPartialProminence) {
    struct Case {
        const char* name;
        double t;
        float target;  // stored prominence
        float ref;     // amplitude before the change
        float gain;    // over bins 0 .. 7
    };
    // Prominence now 0.4 / 0.2 = 2.
    const Case cases[] = {
        {"fell by half: raised by 2", 2.0, 4.0f, 0.0f, 2.0f},
        {"rose: left alone", 2.0, 1.5f, 0.0f, 1.0f},
        {"t < 1: at most the amplitude before", 0.5, 4.0f, 0.6f, 1.5f},
        {"t < 1 below that amplitude", 0.5, 4.0f, 1.0f, 2.0f},
        {"not measured", 2.0, -1.0f, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restore r;
        AnaFrame& f = r.frame;
        for (int k = 0; k < kBins; ++k) f.mRealView[k] = 0.1f;
        f.mRealView[5] = 0.4f;
        f.mRealView[10] = 0.2f;
        f.mvMaxPos = norvix::Vector<int32_t>{5, 10, 15};
        // The minima enclose the peaks, so the first partial owns bins 0 to 7, and these are the
        // bins that may be raised.
        f.mvMinPosAdj = norvix::Vector<int32_t>{0, 7, 12, 17};
        f.mvIsSin = norvix::Vector<uint8_t>(kBins, uint8_t(0));
        for (int b : {5, 10, 15}) f.mvIsSin[b] = 1;
        f.mHeader.transp_ke_factor = c.t;
        f.mVoiced_Energy_Before_Envelope = 0.0f;  // the step runs, the voiced gain stays 1
        f.mFirstPartialAmpRatio = c.target;
        f.mFirstPartialAmpPos = 5.0f;
        std::vector<float> before(kBins);
        for (int k = 0; k < kBins; ++k) before[size_t(k)] = f.mRealView[k];
        r.p.restoreEnergyAndLoudness(f, c.ref);
        // Bin 7 still takes the gain and bin 8 does not.
        for (int k = 0; k < kBins; ++k)
            ASSERT_NEAR(f.mRealView[k], before[size_t(k)] * (k <= 7 ? c.gain : 1.0f), 1e-6f) << k;
    }
}

// The amplitudes are multiplied by the square of target over measured loudness: a ratio of 2 gives
// a gain of 4, and 0.1 gives 0.01. A measured loudness of 0 allows no ratio, so the frame has to
// stay as it is.
TEST(RestoreLoudness, LoudnessPath) {
    struct Case {
        const char* name;
        double t;
        double targetOverMeasured;  // 0: the measured loudness is 0
    };
    const Case cases[] = {{"half the target, untransposed", 1.0, 2.0},
                          {"twice the target, down an octave", 2.0, 0.5},
                          {"a tenth, up a fifth", 2.0 / 3.0, 0.1},
                          {"measured loudness 0", 2.0, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restore r;
        // Turns the voiced gain off, so that what changes comes from the loudness step.
        r.p.mTrVure = 0.0f;
        r.setTransposition(c.t);
        // For the zero row the bins inside the loudness bands are emptied, while energy above them
        // remains. In the other rows the amplitudes stay between 0.2 and 0.8.
        for (int k = 0; k < kBins; ++k) r.frame.mRealView[k] = c.targetOverMeasured == 0.0 && k < 200 ? 0.0f
                                                                                                  : 0.5f + 0.3f * std::sin(0.1f * k);
        const double m = c.t;
        const double S = r.measure(m);
        r.frame.mSonie = c.targetOverMeasured == 0.0 ? 3.0f : float(S * c.targetOverMeasured);
        std::vector<float> before(kBins);
        for (int k = 0; k < kBins; ++k) before[size_t(k)] = r.frame.mRealView[k];
        r.p.restoreEnergyAndLoudness(r.frame, 0.0f);
        const double ratio = c.targetOverMeasured == 0.0 ? 1.0 : double(r.frame.mSonie) / float(S);
        const double gain = c.targetOverMeasured == 0.0 ? 1.0 : ratio * ratio;
        // The tolerance grows and shrinks with the gain, which keeps the check relative.
        for (int k = 0; k < kBins; ++k) ASSERT_NEAR(r.frame.mRealView[k], before[size_t(k)] * gain, 2e-5 * gain) << k;
        // The measure moves by the power 0.92 of the asked change.
        if (c.targetOverMeasured != 0.0) {
            // The squared ratio passes through the exponent 0.46, so a ratio of 2 moves the
            // measure by 2 to the power 0.92, about 1.89, and not by the full 2.
            EXPECT_NEAR(r.measure(m) / (S * std::pow(r.frame.mSonie / S, 0.92)), 1.0, 1e-4);
        }
    }
}

// After the call mWorkAmp still holds the weights that were used, which lets the test look at
// them. At t 1 they must equal the curve bit for bit; at t 2 bin 10 reads weight 20, and from bin
// 128 on the last weight is repeated.
TEST(RestoreLoudness, WeightsAtTheTransposedPositions) {
    for (double t : {1.0, 2.0, 0.5}) {
        SCOPED_TRACE(t);
        Restore r;
        r.setTransposition(t);
        // A stored loudness above 0 is needed for the loudness step to run.
        r.frame.mSonie = 1.0f;
        r.p.restoreEnergyAndLoudness(r.frame, 0.0f);
        ASSERT_EQ(r.p.mWorkAmp.size(), kBins);
        for (int k = 0; k < kBins; ++k) {
            if (t == 1.0) {
                ASSERT_EQ(r.p.mWorkAmp[k], r.curve.ampWeights[k]) << k;
            } else {
                ASSERT_NEAR(r.p.mWorkAmp[k], r.weightAt(k * t), 1e-6) << k;
            }
        }
    }
}

TEST(RestoreLoudness, WeightedEnergyPathKeepsAnUnchangedFrame) {
    // All energy above the loudness bands: the loudness is 0 and the weighted energy is restored,
    // measured as it was stored.
    Restore r;
    r.p.mTrVure = 0.0f;
    r.p.mPreserveLoudness = true;
    // Both flags must be set before prepEnvWeights, which stores the measures that the restoration
    // reads later.
    r.p.mGlottalTargetSet = true;
    r.curve.powWeights = norvix::Vector<float>(kBins, 0.001f);
    r.frame.mHeader.transp_ke_factor = 2.0;
    for (int k = 0; k < kBins; ++k) r.frame.mRealView[k] = k < 200 ? 0.0f : 0.2f + 0.001f * k;
    r.p.prepEnvWeights(r.frame);
    // A loudness of 0 is the condition for falling back to the weighted energy, so the test stops
    // here if it does not hold.
    ASSERT_EQ(r.frame.mSonie, 0.0f);
    ASSERT_GT(r.frame.mLoudnessWeighted_Energy_Before_Envelope, 0.0f);
    std::vector<float> before(kBins);
    for (int k = 0; k < kBins; ++k) before[size_t(k)] = r.frame.mRealView[k];
    r.p.restoreEnergyAndLoudness(r.frame, 0.0f);
    // Nothing changed between storing and restoring, so the gain must be 1. If the two steps read
    // the weights at different positions for t 2, it would not be. Bins below 200 are 0 and would
    // give 0 / 0.
    for (int k = 200; k < kBins; ++k) ASSERT_NEAR(r.frame.mRealView[k] / before[size_t(k)], 1.0f, 1e-5f) << k;

    // Half the stored weighted energy: amplitudes times sqrt 2.
    Restore h;
    h.p.mTrVure = 0.0f;
    for (int k = 0; k < kBins; ++k) h.frame.mRealView[k] = 0.5f;
    double J = 0.0;
    for (int k = 0; k < kBins; ++k) J += std::pow(0.5 * h.curve.ampWeights[k], 2.0);
    // The target is twice the energy present, so the amplitudes grow by the root of 2, from 0.5 to
    // about 0.707.
    h.frame.mLoudnessWeighted_Energy_Before_Envelope = float(2.0 * J);
    h.p.restoreEnergyAndLoudness(h.frame, 0.0f);
    for (int k = 0; k < kBins; ++k) ASSERT_NEAR(h.frame.mRealView[k], 0.5f * std::sqrt(2.0f), 2e-6f) << k;
}

TEST(RestoreLoudness, CurveOfAnotherLengthIsRefused) {
    Restore r;
    // One weight fewer than the frame has bins. The transposition is 1 here, so the length is
    // checked even when the weights need no shifting.
    r.curve.ampWeights.resize(kBins - 1);
    r.frame.mSonie = 1.0f;
    try {
        r.p.restoreEnergyAndLoudness(r.frame, 0.0f);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "norvix error: interp1m: sizes of input containers xin and yin do not match!\n");
    }
}

}  // namespace

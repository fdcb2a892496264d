// References measured before an envelope change, on hand-built frames of 33 bins of 20 Hz: the
// voiced energy, the first partial's prominence (flagged peaks only, first of equal maxima, the
// 3 F0 limit, the fade between 2 F0 and 3 F0) and when the loudness is measured.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modules/anaframe.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "runtime/settings/equal_loudness.h"

namespace {

using krv::EnvelopeProcessor;

// Bins 0 .. 32 of a 64-point transform: 1280 Hz over 20 Hz per bin gives 64, and the last bin lies
// at half the rate, 640 Hz.
constexpr int kBins = 33;

// A processor and a frame for which both the voiced energy and the first partial get measured as
// they stand. A test changes single fields after construction and before prepEnvWeights, so each
// case differs from this state only in what it names.
struct Weights {
    Weights() : frame(2 * kBins, kReprAmpPhase) {
        p.mBinWidth = 20.0f;
        p.mSampleRate = 1280.0;
        p.mShapeInvariant = true;
        p.mRndVufke = true;
        // A floor of 0.1 under the peaks keeps the sums sensitive to the exact last bin: one bin
        // too many or too few moves the energy by 0.01, far above the tolerance of 1e-6.
        for (int k = 0; k < kBins; ++k) frame.mRealView[k] = 0.1f;
        // Peaks at 5, 10 and 15; peak w owns limits w .. w + 1.
        frame.mvMaxPos = norvix::Vector<int32_t>{5, 10, 15};
        // Neighbouring peaks share a limit: peak 5 owns 0 .. 7, peak 10 owns 7 .. 12 and peak 15
        // owns 12 .. 17, hence one entry more than there are peaks.
        frame.mvMinPosAdj = norvix::Vector<int32_t>{0, 7, 12, 17};
        frame.mvIsSin = norvix::Vector<uint8_t>(kBins, uint8_t(0));
        for (int b : {5, 10, 15}) frame.mvIsSin[b] = 1;
        frame.mRealView[5] = 1.0f;
        frame.mRealView[10] = 0.5f;
        frame.mRealView[15] = 0.3f;
        frame.mHeader.transp_ke_factor = 2.0;
        frame.mHeader.mExt.mF0 = 100.0;
        frame.mHeader.mExt.mVUFreq = 400.0;  // r = rnd(20.5) = 20
        // Start values that no expected result uses. A field still at -7 or 7 was not written,
        // whereas a search that ran and found no partial leaves the ratio -1 at position 0.
        frame.mVoiced_Energy_Before_Envelope = -7.0f;
        frame.mFirstPartialAmpRatio = -7.0f;
        frame.mFirstPartialAmpPos = 7.0f;
    }
    // Sum of squares over bins 0 .. r, with r included, accumulated in double. For the unchanged
    // frame and r = 20 that is 18 * 0.01 + 1 + 0.25 + 0.09 = 1.52.
    double energyUpTo(int r) const {
        double e = 0.0;
        for (int k = 0; k <= r; ++k) e += double(frame.mRealView[k]) * frame.mRealView[k];
        return e;
    }
    EnvelopeProcessor p;
    AnaFrame frame;
};

// The expected ratio is the peak's amplitude over the largest one outside its own limits: 1.0 /
// 0.5 = 2 for peak 5. With F0 100 the search reaches 300 Hz, bin 15. The factor 1 + 2^-24 differs
// from 1 in double but rounds to 1 in float, and such a frame must come back untouched.
TEST(PrepEnvWeights, VoicedBandAndFirstPartial) {
    struct Case {
        const char* name;
        double t;
        double vuf;
        double f0;
        std::vector<std::pair<int, float>> amps;  // amplitude changes
        // Bins whose flag is cleared while they stay listed in mvMaxPos with their amplitude, so
        // they can still count as surroundings of another peak.
        std::vector<int> unflag;
        float ratio;
        float pos;
        int r;  // last bin of the voiced energy; -2: untouched
    };
    const Case cases[] = {
        {"first partial over its surroundings", 2.0, 400.0, 100.0, {}, {}, 2.0f, 5.0f, 20},
        {"untransposed frame untouched", 1.0 + 1.0 / 16777216.0, 400.0, 100.0, {}, {}, -7.0f, 7.0f, -2},
        {"negative limit: bin 0 only", 2.0, -1.0, 100.0, {}, {}, -1.0f, 0.0f, 0},
        // The loud unflagged peak 5 is never searched: peak 10 is, and bin 5 lowers its ratio.
        {"flagged peaks only", 0.5, 400.0, 100.0, {}, {5}, 0.5f, 10.0f, 20},
        {"equal maxima: the earlier", 2.0, 400.0, 100.0, {{10, 1.0f}}, {}, 1.0f, 5.0f, 20},
        {"above 3 F0", 2.0, 400.0, 30.0, {}, {}, -1.0f, 0.0f, 20},
        {"not louder than bin 0", 2.0, 400.0, 100.0, {{0, 1.0f}}, {}, -1.0f, 0.0f, 20},
        // f = 100 Hz, F0 40: 1 + (2 - 1) (120 - 100) / 40.
        {"fade between 2 F0 and 3 F0", 2.0, 400.0, 40.0, {}, {}, 1.5f, 5.0f, 20},
        {"limit beyond the last bin", 2.0, 1e6, 100.0, {}, {}, 2.0f, 5.0f, kBins - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Weights w;
        w.frame.mHeader.transp_ke_factor = c.t;
        w.frame.mHeader.mExt.mVUFreq = c.vuf;
        w.frame.mHeader.mExt.mF0 = c.f0;
        for (auto [k, a] : c.amps) w.frame.mRealView[k] = a;
        for (int k : c.unflag) w.frame.mvIsSin[k] = 0;
        w.p.prepEnvWeights(w.frame);
        EXPECT_NEAR(w.frame.mFirstPartialAmpRatio, c.ratio, 1e-6f);
        // The position is a whole bin number held in a float, so it can be compared exactly.
        EXPECT_EQ(w.frame.mFirstPartialAmpPos, c.pos);
        if (c.r == -2) {
            EXPECT_EQ(w.frame.mVoiced_Energy_Before_Envelope, -7.0f);
        } else {
            EXPECT_NEAR(w.frame.mVoiced_Energy_Before_Envelope, w.energyUpTo(c.r), 1e-6);
        }
        EXPECT_EQ(w.frame.mSonie, -1.0f);  // loudness is not asked for
    }
}

// Shape invariance is required together with at least one of the three sources. The last case
// turns all three on without it and must leave the start position 7.
TEST(PrepEnvWeights, FirstPartialNeedsAVoicingSource) {
    struct Case {
        const char* name;
        bool shape, rnd, exActive, exSource;
        bool measured;
    };
    const Case cases[] = {{"shape and rnd", true, true, false, false, true},
                          {"shape and active source", true, false, true, false, true},
                          {"shape and excitation", true, false, false, true, true},
                          {"shape alone", true, false, false, false, false},
                          {"no shape", false, true, true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Weights w;
        w.p.mShapeInvariant = c.shape;
        w.p.mRndVufke = c.rnd;
        w.p.mExSourceActive = c.exActive;
        // The part is all zeros: its presence has to be enough, whatever amplitudes it holds.
        if (c.exSource) w.frame.mExSourceFilAmp.mvPart = norvix::Vector<float>(kBins, 0.0f);
        w.p.prepEnvWeights(w.frame);
        EXPECT_EQ(w.frame.mFirstPartialAmpPos, c.measured ? 5.0f : 7.0f);
    }
}

// The fixture's transp_ke_factor stays 2 in every case, so it is transp_factors that makes a frame
// untransposed here. A glottal target asks for the measurement even then.
TEST(PrepEnvWeights, LoudnessOfTransposedOrTransformedFrames) {
    EqualLoudnessCurve curve;
    curve.ampWeights.resize(kBins);
    // Falling weights, 1 at bin 0 and 0.5 at bin 10, so an unweighted sum cannot match the
    // reference.
    for (int k = 0; k < kBins; ++k) curve.ampWeights[k] = 1.0f / (1.0f + 0.1f * k);
    struct Case {
        const char* name;
        std::vector<double> factors;
        bool glottalTarget;
        bool measured;
    };
    const Case cases[] = {{"transposed", {2.0, 2.0}, false, true},
                          {"untransposed", {1.0, 1.0}, false, false},
                          {"untransposed with a glottal target", {1.0, 1.0}, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Weights w;
        w.p.mPreserveLoudness = true;
        w.p.mEqualLoudness = &curve;
        w.p.mGlottalTargetSet = c.glottalTarget;
        // The bands include both ends and cover bins 0 .. 32 without gap or overlap, which lets
        // the split at k < 10 below reproduce them.
        w.p.mLoudnessBands.mBands = norvix::Vector<norvix::Range<norvix::INDEX>>{{0, 9}, {10, 32}};
        w.frame.mHeader.origTimes = norvix::Vector<double>{0.0, 0.01};
        w.frame.mHeader.transp_factors = norvix::Vector<double>{c.factors[0], c.factors[1]};
        w.p.prepEnvWeights(w.frame);
        if (!c.measured) {
            EXPECT_EQ(w.frame.mSonie, -1.0f);
            EXPECT_EQ(w.frame.mLoudnessWeighted_Energy_Before_Envelope, -1.0f);
            continue;
        }
        double e[2] = {0.0, 0.0}, all = 0.0;
        for (int k = 0; k < kBins; ++k) {
            const double x = double(w.frame.mRealView[k]) * curve.ampWeights[k];
            e[k < 10 ? 0 : 1] += x * x;
            all += x * x;
        }
        // Each band's energy is compressed by the power 0.23 before the bands are added; the
        // weighted energy below is the plain sum, without that power.
        EXPECT_NEAR(w.frame.mSonie, std::pow(e[0], 0.23) + std::pow(e[1], 0.23), 1e-5);
        EXPECT_NEAR(w.frame.mLoudnessWeighted_Energy_Before_Envelope, all, 1e-6 * all);
    }
}

}  // namespace

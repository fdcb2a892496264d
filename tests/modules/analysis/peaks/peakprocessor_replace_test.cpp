// Harmonic replacement: the pulse reference time, the construction of one replacement peak, the
// per-frame decisions on hand-made harmonic frames (N = 256 at 25 600 Hz, 100 Hz a bin), and a
// generated 200 Hz tone without harmonics 3 and 4 (N = 1024 at 25 600 Hz, 8 bins a harmonic).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "modules/anaframe.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

// The private construction step of one replacement peak.
struct PeakReplacementAccess {
    static bool build(PeakProcessor& p, DataFrameAna& frame, int s, int src, double t,
                      const norvix::Vector<float>& envelope) {
        return p.buildReplacementPeak(frame, s, src, t, envelope);
    }
};

namespace {

using Complex = std::complex<float>;
constexpr double kTwoPi = 2.0 * M_PI;

struct Processor {
    explicit Processor(int n, double rate = 25600.0) : N(n), rate(rate), frame(n + 2, kReprAmpPhase) {
        g.mProc.mOutName = "out.wav";
        p = std::make_unique<PeakProcessor>(&g, g.mAnalysis[0], 0, 0);
        p->connect(n, rate);
        const int bins = n / 2 + 1;
        frame.mData.resize(n + 2);
        frame.setComplexViews();
        frame.mFreq.resize_fill(bins, 0.0f);
        for (int b = 0; b < bins; ++b) frame.mFreq[b] = float(b * rate / n);
        frame.mvPhSyncOffset.resize_fill(bins, int8_t(0));
        frame.mvOriCplx.resize_fill(n / 2, Complex(0.0f));
        frame.mHeader.mSampleRate = rate;
        frame.mHeader.inframeStep = n / 4;
    }
    int bins() const { return N / 2 + 1; }
    // Magnitude and phase of bin b, in the views and the complex spectrum.
    void setBin(int b, float a, float phi) {
        frame.mRealView[b] = a;
        frame.mImagView[b] = phi;
        if (b > 0 && b < N / 2) frame.mvOriCplx[b] = std::polar(a, phi);
    }
    int N;
    double rate;
    Globals g;
    std::unique_ptr<PeakProcessor> p;
    AnaFrame frame;
};

// ---- Pulse reference time

struct PulseInput {
    norvix::Vector<float> phases, freqs, weights;
};

// Entries at h * step Hz (h = 1 ... n) whose phases line up on a pulse at time tau.
PulseInput pulseAt(double tau, int n, double step) {
    PulseInput in{norvix::Vector<float>(n), norvix::Vector<float>(n), norvix::Vector<float>(n, 1.0f)};
    for (int i = 0; i < n; ++i) {
        in.freqs[i] = float((i + 1) * step);
        in.phases[i] = float(-kTwoPi * in.freqs[i] * tau);
    }
    return in;
}

TEST(PulsRefTime, PhasesOfOnePulse) {
    Processor P(256);
    // Entries 50 Hz apart over +-2.2 x stay within half a turn of each other.
    const double x = 0.5 / 200.0;
    struct Case {
        const char* name;
        double tau;
        double want;
        double tolerance;  // 0: the exact grid time
    };
    const Case cases[] = {
        {"grid time 0", 0.0, 0.0, 0.0},
        {"grid time -7", -7.0 * x / 20.0, -7.0 * x / 20.0, 0.0},
        {"grid time 13", 13.0 * x / 20.0, 13.0 * x / 20.0, 0.0},
        {"grid time -20", -20.0 * x / 20.0, -x, 0.0},
        {"before the range: -x", -1.2 * x, -x, 0.0},
        {"after the range: +x", 1.2 * x, x, 0.0},
        {"between grid times", 4.3 * x / 20.0, 4.3 * x / 20.0, x / 40.0},
        {"between grid times, negative", -11.6 * x / 20.0, -11.6 * x / 20.0, x / 40.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PulseInput in = pulseAt(c.tau, 8, 50.0);
        const double t = P.p->getPulsRefTime(in.phases, in.freqs, in.weights, x, 0);
        if (c.tolerance == 0.0) {
            EXPECT_EQ(t, c.want);
        } else {
            EXPECT_NEAR(t, c.want, c.tolerance);
        }
        ASSERT_EQ(P.p->mPulsCost.size(), 41);
    }
    // At an exact grid time the cost there is 0 up to rounding, below the refinement threshold.
    const PulseInput in = pulseAt(-7.0 * x / 20.0, 8, 50.0);
    P.p->getPulsRefTime(in.phases, in.freqs, in.weights, x, 0);
    EXPECT_LT(P.p->mPulsCost[13], 0.01f);
}

TEST(PulsRefTime, EqualWeightsGiveThePlainMeanDelay) {
    Processor P(256);
    const float phases[] = {0.3f, -1.2f, 2.5f, 0.7f, -2.9f};
    const float freqs[] = {200.0f, 400.0f, 650.0f, 800.0f, 1000.0f};
    for (const float w : {1.0f, 2.5f}) {
        SCOPED_TRACE(w);
        PulseInput in{norvix::Vector<float>(5), norvix::Vector<float>(5), norvix::Vector<float>(5, w)};
        for (int i = 0; i < 5; ++i) {
            in.phases[i] = phases[i];
            in.freqs[i] = freqs[i];
        }
        const int start = 1;
        P.p->getPulsRefTime(in.phases, in.freqs, in.weights, 0.01, start);
        // Candidate 20 is the time 0: the measured phases as they are.
        double sum = 0.0;
        for (int i = start; i + 1 < 5; ++i) {
            const double d = phases[i] - phases[i + 1];
            const double wrapped = d - kTwoPi * std::nearbyint(d / kTwoPi);
            sum += std::fabs(wrapped / ((freqs[i] - freqs[i + 1]) * kTwoPi / P.rate));
        }
        EXPECT_NEAR(P.p->mPulsCost[20], sum / 3.0, 1e-4 * sum);
    }
}

TEST(PulsRefTime, EntriesAtOneFrequencyAreLeftOut) {
    Processor P(256);
    const double x = 0.01, tau = 6.0 * x / 20.0;
    const PulseInput plain = pulseAt(tau, 6, 50.0);
    // The same entries with the third one repeated: the pair at one frequency has no delay.
    PulseInput twice{norvix::Vector<float>(7), norvix::Vector<float>(7), norvix::Vector<float>(7, 1.0f)};
    for (int i = 0, j = 0; i < 7; ++i) {
        twice.phases[i] = plain.phases[j];
        twice.freqs[i] = plain.freqs[j];
        if (i != 2) ++j;
    }
    EXPECT_EQ(P.p->getPulsRefTime(twice.phases, twice.freqs, twice.weights, x, 0), tau);
    // Nothing but one frequency: no pulse can be placed, the time origin stays.
    PulseInput same{norvix::Vector<float>(3, 0.5f), norvix::Vector<float>(3, 300.0f), norvix::Vector<float>(3, 1.0f)};
    EXPECT_EQ(P.p->getPulsRefTime(same.phases, same.freqs, same.weights, x, 0), 0.0);
}

TEST(PulsRefTime, FewerThanTwoEntriesFromTheStart) {
    Processor P(256);
    const PulseInput in = pulseAt(0.0, 3, 100.0);
    for (const int start : {2, 3}) {
        SCOPED_TRACE(start);
        try {
            P.p->getPulsRefTime(in.phases, in.freqs, in.weights, 0.01, start);
            ADD_FAILURE() << "no error";
        } catch (const krv::InternalError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("PeakProcessor::getPulsRefTime"), std::string::npos) << text;
            EXPECT_NE(text.find("called with empty partial vector"), std::string::npos) << text;
            EXPECT_EQ(e.exitValue(), -1);
        }
    }
}

// ---- One replacement peak

// Source harmonic 2 (index 1) with its region 10 ... 14 around bin 12 (1200 Hz), the reference
// entries at 600, 1200 and 1800 Hz.
struct SourcePeak : Processor {
    SourcePeak() : Processor(256) {
        for (int b = 0; b < bins(); ++b) setBin(b, 0.01f, 0.05f * b);
        const float amps[] = {1.0f, 3.0f, 5.0f, 3.0f, 1.5f};
        const float phases[] = {2.9f, -3.0f, 0.4f, 1.1f, -2.8f};  // wraps between the first two
        for (int k = 0; k < 5; ++k) {
            setBin(10 + k, amps[k], phases[k]);
            frame.mvPhSyncOffset[10 + k] = int8_t(2 - k);
        }
        frame.mvIsSin.resize_fill(bins(), uint8_t(0));
        PeakProcessor& q = *p;
        q.mHarmPeakBin.resize_fill(3, -1);
        q.mHarmPeakBin[1] = 12;
        q.mHarmRegions.resize(3);
        q.mHarmRegions[1] = norvix::Range<>(10, 14);
        q.mReplacedRegions.resize(3);
        q.mHarmFreqs.resize(3);
        q.mRefPhase.resize(3);
        for (int i = 0; i < 3; ++i) {
            q.mHarmFreqs[i] = 600.0f * (i + 1);
            q.mRefPhase[i] = 0.1f * (i + 1);
        }
        q.mPrevPhase.resize(bins());
        for (int b = 0; b < bins(); ++b) q.mPrevPhase[b] = 0.3f - 0.02f * b;
        envelope = norvix::Vector<float>(bins());
        for (int b = 0; b < bins(); ++b) envelope[b] = 0.1f * (b + 1);
    }
    // The unwrapped source phases relative to the source peak.
    std::vector<double> relativePhases() const {
        std::vector<double> u = {2.9, -3.0 + kTwoPi, 0.4, 1.1, -2.8 + kTwoPi};
        const double peak = u[2];
        for (double& v : u) v -= peak;
        return u;
    }
    norvix::Vector<float> envelope;
};

TEST(ReplacementPeak, ShiftsOfTheSourceRegion) {
    const double t = 1e-4;
    struct Case {
        const char* name;
        float ownPeakHz;  // 0: harmonic 3 has no peak of its own
        int X, Y, target;
        float wA, wB;
        int A0, B0;
    };
    const Case cases[] = {
        // 3/2 of 1200 Hz is 600 Hz above: six whole bins, the whole region, target bin 18.
        {"whole bins", 0.0f, 16, 20, 18, 1.0f, 0.0f, 10, 10},
        // Own peak at bin 19: 630 Hz = 6.3 bins, one bin fewer; B (0.7) is the nearer source bin.
        {"fraction above", 1830.0f, 17, 20, 19, 0.3f, 0.7f, 10, 11},
        // 570 Hz = 5.7 bins: A (0.7) is the nearer source bin.
        {"fraction below", 1770.0f, 16, 19, 19, 0.7f, 0.3f, 10, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourcePeak S;
        if (c.ownPeakHz > 0.0f) {
            S.p->mHarmPeakBin[2] = 19;
            S.frame.mFreq[19] = c.ownPeakHz;
        }
        std::vector<float> amp(S.bins()), phase(S.bins());
        std::vector<int> offset(S.bins());
        for (int b = 0; b < S.bins(); ++b) {
            amp[b] = S.frame.mRealView[b];
            phase[b] = S.frame.mImagView[b];
            offset[b] = S.frame.mvPhSyncOffset[b];
        }
        ASSERT_TRUE(PeakReplacementAccess::build(*S.p, S.frame, 2, 1, t, S.envelope));

        EXPECT_EQ(S.p->mReplacedRegions[2], norvix::Range<>(c.X, c.Y));
        EXPECT_EQ(S.p->mHarmState[2], 192);
        const double gain = S.envelope[c.target] / 5.0;
        const std::vector<double> u = S.relativePhases();
        const double ft = c.ownPeakHz > 0.0f ? c.ownPeakHz : 1800.0;
        const double reference = ft >= 1800.0 ? 0.3 : 0.2 + 0.1 * (ft - 1200.0) / 600.0;
        double phi = reference - kTwoPi * t * ft;
        phi -= kTwoPi * std::nearbyint(phi / kTwoPi);
        EXPECT_NEAR(S.p->mHarmPhase[2], phi, 1e-5);
        for (int k = 0; k <= c.Y - c.X; ++k) {
            const int b = c.X + k;
            const double a = std::exp(c.wA * std::log(amp[c.A0 + k]) + c.wB * std::log(amp[c.B0 + k])) * gain;
            EXPECT_NEAR(S.frame.mRealView[b], a, 1e-5 * a) << b;
            const double rel = c.wA * u[c.A0 - 10 + k] + c.wB * u[c.B0 - 10 + k] + phi;
            EXPECT_NEAR(std::remainder(S.frame.mImagView[b] - rel, kTwoPi), 0.0, 1e-5) << b;
            EXPECT_LE(std::fabs(S.frame.mImagView[b]), M_PI + 1e-6) << b;
            EXPECT_EQ(S.frame.mvIsSin[b], 255) << b;
            EXPECT_EQ(S.frame.mvPhSyncOffset[b], offset[(c.wB > c.wA ? c.B0 : c.A0) + k]) << b;
            // The frequency of the phase advance since the previous frame, around bin b's own.
            const double step = S.frame.mHeader.inframeStep;
            const double advance = double(S.frame.mImagView[b]) - S.p->mPrevPhase[b];
            const double turns = std::nearbyint((advance - b * kTwoPi * step / S.N) / kTwoPi);
            const double f = S.rate / (kTwoPi * step) * (advance - kTwoPi * turns);
            EXPECT_NEAR(S.frame.mFreq[b], f, 1e-3) << b;
        }
        // Bins around the copy are untouched.
        EXPECT_EQ(S.frame.mRealView[c.X - 1], amp[c.X - 1]);
        EXPECT_EQ(S.frame.mRealView[c.Y + 1], amp[c.Y + 1]);
        EXPECT_EQ(S.frame.mvIsSin[c.Y + 1], 0);
    }
}

TEST(ReplacementPeak, WholeBinsPutThePeakPhaseOnTheShiftedPeak) {
    SourcePeak S;
    S.frame.mRealView[11] = 0.0f;  // floored at FLT_EPSILON before scaling
    ASSERT_TRUE(PeakReplacementAccess::build(*S.p, S.frame, 2, 1, 2e-4, S.envelope));
    EXPECT_EQ(S.frame.mImagView[18], S.p->mHarmPhase[2]);
    EXPECT_FLOAT_EQ(S.frame.mRealView[18], S.envelope[18]);
    EXPECT_NEAR(S.frame.mRealView[17], FLT_EPSILON * S.envelope[18] / 5.0f, 1e-5 * S.frame.mRealView[17]);
}

TEST(ReplacementPeak, NeighboursThatPointedIntoTheCopyAreDetached) {
    SourcePeak S;
    // Below the target 16 ... 20: 14 and 15 point up (15 is reached, 14 is the source's -2... the
    // scan stops at the first bin that does not point up); above it 21 and 22 point down.
    S.frame.mvPhSyncOffset[15] = 1;
    S.frame.mvPhSyncOffset[21] = -1;
    S.frame.mvPhSyncOffset[22] = -2;
    S.frame.mvPhSyncOffset[23] = 3;
    ASSERT_TRUE(PeakReplacementAccess::build(*S.p, S.frame, 2, 1, 0.0, S.envelope));
    EXPECT_EQ(S.frame.mvPhSyncOffset[15], 0);
    EXPECT_EQ(S.frame.mvPhSyncOffset[14], -2);
    EXPECT_EQ(S.frame.mvPhSyncOffset[21], 0);
    EXPECT_EQ(S.frame.mvPhSyncOffset[22], 0);
    EXPECT_EQ(S.frame.mvPhSyncOffset[23], 3);
}

TEST(ReplacementPeak, CopiesThatCannotBeBuiltWriteNothing) {
    struct Case {
        const char* name;
        void (*prepare)(SourcePeak&);
        int s;
    };
    const Case cases[] = {
        // The copy ends at bin 20: an envelope of 21 bins has 20 as its last.
        {"copy reaching the last envelope bin", [](SourcePeak& S) { S.envelope.resize(21); }, 2},
        {"target bin on the last envelope bin",
         [](SourcePeak& S) {
             S.envelope.resize(23);
             S.p->mHarmPeakBin[2] = 22;  // own peak at 1800 Hz: a whole-bin shift, target 22
             S.frame.mFreq[22] = 1800.0f;
         },
         2},
        // Harmonic 1 from 2: six bins down from a region that starts at bin 3.
        {"copy below bin 0", [](SourcePeak& S) { S.p->mHarmRegions[1] = norvix::Range<>(3, 14); }, 0},
        {"silent source",
         [](SourcePeak& S) {
             for (int b = 10; b <= 14; ++b) S.frame.mRealView[b] = 0.0f;
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourcePeak S;
        c.prepare(S);
        std::vector<float> amp(S.bins()), phase(S.bins()), freq(S.bins());
        for (int b = 0; b < S.bins(); ++b) {
            amp[b] = S.frame.mRealView[b];
            phase[b] = S.frame.mImagView[b];
            freq[b] = S.frame.mFreq[b];
        }
        EXPECT_FALSE(PeakReplacementAccess::build(*S.p, S.frame, c.s, 1, 0.0, S.envelope));
        EXPECT_EQ(S.p->mReplacedRegions[c.s].size(), 0);
        EXPECT_EQ(S.p->mHarmState[c.s], 0);
        for (int b = 0; b < S.bins(); ++b) {
            ASSERT_EQ(S.frame.mRealView[b], amp[b]) << b;
            ASSERT_EQ(S.frame.mImagView[b], phase[b]) << b;
            ASSERT_EQ(S.frame.mFreq[b], freq[b]) << b;
            ASSERT_EQ(S.frame.mvIsSin[b], 0) << b;
        }
    }
}

// ---- The decisions of one frame

// Harmonics of 800 Hz (8 bins apart): peak c = 8h with magnitudes A * {0.05, 0.25, 0.5, 1, 0.5,
// 0.25, 0.05} over c - 3 ... c + 3 and 0.08 at the shared band edges c +- 4, so that with A = 1
// each peak's region is c - 3 ... c + 3. A of 0 leaves the harmonic out.
struct HarmonicFrame : Processor {
    explicit HarmonicFrame(const std::vector<float>& A) : Processor(256) {
        frame.mHeader.mExt.mF0 = 800.0;
        frame.mHeader.mExt.mVUFreq = 6000.0;  // harmonics 1 ... 7
        for (int b = 0; b < bins(); ++b) setBin(b, 0.0f, 0.0f);
        const float shape[] = {0.05f, 0.25f, 0.5f, 1.0f, 0.5f, 0.25f, 0.05f};
        for (size_t i = 0; i < A.size(); ++i) {
            const int c = 8 * int(i + 1);
            if (A[i] == 0.0f) continue;
            setBin(c - 4, 0.08f, 0.0f);
            setBin(c + 4, 0.08f, 0.0f);
            for (int k = -3; k <= 3; ++k) {
                setBin(c + k, A[i] * shape[k + 3], float(0.3 * (i + 1) + 0.1 * k));
                frame.mvPhSyncOffset[c + k] = int8_t(-k);
            }
        }
        frame.mvIsSin.resize_fill(bins(), uint8_t(0));
        for (size_t i = 0; i < A.size(); ++i)
            if (A[i] != 0.0f) frame.mvIsSin[8 * int(i + 1)] = 63;
    }
    void run(float envelopeValue) {
        norvix::Vector<float> envelope(bins(), envelopeValue);
        p->replacePeaks(frame, false, envelope);
    }
    void repSet(const std::vector<float>& set) {
        p->mRepSet.resize(int(set.size()));
        for (size_t k = 0; k < set.size(); ++k) p->mRepSet[int(k)] = set[k];
    }
};

TEST(ReplacePeaks, WhichHarmonicsAreReplacedAndFromWhere) {
    struct Case {
        const char* name;
        std::vector<float> A;
        std::vector<float> set;
        float envelope;
        std::vector<int> sources;  // per harmonic, -1 when it is not replaced
    };
    const std::vector<float> weakThird = {5, 5, 1, 5, 5, 5, 5};
    const std::vector<float> noFourth = {5, 5, 5, 0, 5, 5, 5};
    const Case cases[] = {
        {"20 dB: just below ten times", weakThird, {}, 9.9f, {-1, -1, -1, -1, -1, -1, -1}},
        {"20 dB: above ten times", weakThird, {}, 10.1f, {-1, -1, 1, -1, -1, -1, -1}},
        {"missing harmonic, equal sources: the lower", noFourth, {}, 1.0f, {-1, -1, -1, 2, -1, -1, -1}},
        {"missing harmonic, stronger upper source", {5, 5, 5, 0, 6, 5, 5}, {}, 1.0f, {-1, -1, -1, 4, -1, -1, -1}},
        {"listed harmonic replaced though reliable, never a source", noFourth, {3}, 1.0f,
         {-1, -1, 1, 1, -1, -1, -1}},
        {"no source stronger than the envelope", noFourth, {}, 60.0f, {-1, -1, -1, -1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HarmonicFrame F(c.A);
        F.repSet(c.set);
        F.run(c.envelope);
        ASSERT_EQ(F.p->mHarmPeakBin.size(), 7);
        // "No source stronger": every harmonic is judged, the sourceless ones get -1 too.
        ASSERT_EQ(F.p->mHarmSource.size(), 7);
        for (int s = 0; s < 7; ++s) EXPECT_EQ(F.p->mHarmSource[s], c.sources[s]) << s;
        for (int s = 0; s < 7; ++s) {
            const bool replaced = c.sources[s] >= 0;
            EXPECT_EQ(F.p->mReplacedRegions[s].size() > 0, replaced) << s;
            EXPECT_EQ(F.p->mHarmState[s], replaced ? 192 : c.A[s] != 0.0f ? 63 : 0) << s;
            if (replaced) {
                EXPECT_EQ(F.p->mHarmPeakBin[s], -1) << s;
            }
        }
    }
}

TEST(ReplacePeaks, OneFreeBinBetweenTwoReplacementsTakesTheMeanOfItsNeighbours) {
    HarmonicFrame F({1, 1, 1, 1, 1, 1, 1});
    F.repSet({3, 4});
    F.run(2.0f);
    // Both copy harmonic 2 (region 13 ... 19) eight and sixteen bins up.
    EXPECT_EQ(F.p->mReplacedRegions[2], norvix::Range<>(21, 27));
    EXPECT_EQ(F.p->mReplacedRegions[3], norvix::Range<>(29, 35));
    EXPECT_FLOAT_EQ(F.frame.mRealView[24], 2.0f);
    EXPECT_FLOAT_EQ(F.frame.mRealView[28], 0.5f * (F.frame.mRealView[27] + F.frame.mRealView[29]));
    EXPECT_FLOAT_EQ(F.frame.mRealView[28], 2.0f * 0.05f);
}

TEST(ReplacePeaks, FramesWithoutReplacement) {
    struct Case {
        const char* name;
        double f0, vuf;
        int harmonics;
    };
    const Case cases[] = {
        {"f0 at the limit", 800.0, 800.0, 0},
        {"no fundamental", -1.0, 6000.0, -1},
        {"no voiced/unvoiced frequency", 800.0, 0.0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HarmonicFrame F({5, 5, 5, 0, 5, 5, 5});
        F.run(1.0f);  // a first frame with harmonic 4 replaced
        ASSERT_EQ(F.p->mHarmSource.size(), 7);
        F.p->mHarmState = uint8_t(63);
        F.frame.mHeader.mExt.mF0 = c.f0;
        F.frame.mHeader.mExt.mVUFreq = c.vuf;
        for (int b = 0; b < F.bins(); ++b) F.frame.mImagView[b] = 0.01f * b;
        std::vector<float> amp(F.bins());
        for (int b = 0; b < F.bins(); ++b) amp[b] = F.frame.mRealView[b];
        F.run(1.0f);
        for (int s = 0; s < F.p->mHarmState.size(); ++s) ASSERT_EQ(F.p->mHarmState[s], 0) << s;
        // The previous contents stay without a fundamental; H = 0 empties them.
        EXPECT_EQ(F.p->mHarmPeakBin.size(), c.harmonics < 0 ? 7 : c.harmonics);
        for (int b = 0; b < F.bins(); ++b) {
            ASSERT_EQ(F.p->mPrevPhase[b], 0.01f * b) << b;
            ASSERT_EQ(F.frame.mRealView[b], amp[b]) << b;
        }
    }
}

TEST(ReplacePeaks, LostPeaksGiveAPredictedReferencePhase) {
    struct Case {
        const char* name;
        uint8_t previousState;  // of harmonic 4, set after the first frame
        int entries;
    };
    const Case cases[] = {{"measured in the previous frame", 63, 7}, {"replaced in the previous frame", 192, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HarmonicFrame F({5, 5, 5, 5, 5, 5, 5});
        F.run(1.0f);
        EXPECT_EQ(F.p->mHarmState[3], 63);
        const float phase4 = F.p->mHarmPhase[3];
        EXPECT_EQ(phase4, F.frame.mImagView[32]);
        F.p->mHarmState[3] = c.previousState;
        // The same processor on the next frame, which has lost harmonic 4; an envelope above
        // every source keeps the reference lists as they were built.
        HarmonicFrame next({5, 5, 5, 0, 5, 5, 5});
        next.p.swap(F.p);
        next.run(1e6f);
        const PeakProcessor& q = *next.p;
        ASSERT_EQ(q.mHarmFreqs.size(), c.entries);
        ASSERT_EQ(q.mWorkPairs.size(), c.entries);
        EXPECT_EQ(q.mHarmState[3], 0);
        if (c.entries == 7) {
            const float f = 4.0f * next.frame.mFreq[24] / 3.0f;
            EXPECT_FLOAT_EQ(q.mHarmFreqs[3], f);
            EXPECT_FLOAT_EQ(q.mWorkPairs[3], float(phase4 + kTwoPi * f * next.frame.mHeader.inframeStep / next.rate));
        } else {
            EXPECT_EQ(q.mHarmFreqs[3], next.frame.mFreq[40]);
            EXPECT_EQ(q.mWorkPairs[3], next.frame.mImagView[40]);
        }
    }
}

TEST(ReplacePeaks, MissingExtendedHeader) {
    HarmonicFrame F({5, 5, 5, 0, 5, 5, 5});
    F.frame.mHeader.mExtValid = 0;
    try {
        F.run(1.0f);
        ADD_FAILURE() << "no error";
    } catch (const krv::KRVError& e) {
        EXPECT_EQ(std::string(e.what()).find("PeakProcessor::replacePeaks"), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("cannot retrieve extended header info\n"), std::string::npos);
        EXPECT_EQ(e.exitValue(), -1);
    }
    EXPECT_TRUE(F.p->mPrevPhase.empty());
}

TEST(ReplacePeaks, BoundsOfTheHarmonicsAndTheEnvelope) {
    {
        SCOPED_TRACE("2 Hz under 8 kHz: as many harmonics as the state holds");
        HarmonicFrame F({});
        F.frame.mHeader.mExt.mF0 = 2.0;
        F.frame.mHeader.mExt.mVUFreq = 8000.0;
        F.run(1.0f);
        EXPECT_EQ(F.p->mHarmPeakBin.size(), F.p->mHarmState.size());
    }
    {
        SCOPED_TRACE("transposed by 3: harmonics past the envelope are neither judged nor sources");
        // Envelope bins 24 h: harmonics 1 ... 5 are judged; 6 and 7 alone have peaks.
        HarmonicFrame F({0, 0, 0, 0, 0, 5, 5});
        F.frame.mHeader.transp_ke_factor = 3.0;
        F.run(1.0f);
        ASSERT_EQ(F.p->mHarmSource.size(), 5);
        for (int s = 0; s < 5; ++s) EXPECT_EQ(F.p->mHarmSource[s], -1) << s;
    }
    {
        SCOPED_TRACE("previous phases of another size start again from zeros");
        HarmonicFrame F({5, 5, 5, 0, 5, 5, 5});
        F.p->mPrevPhase.resize_fill(10, 1.0f);
        F.run(1.0f);
        ASSERT_EQ(F.p->mPrevPhase.size(), F.bins());
        EXPECT_EQ(F.p->mReplacedRegions[3], norvix::Range<>(28, 36));
        // The rebuilt bins' frequencies come from a previous phase of 0 there.
        const double step = F.frame.mHeader.inframeStep;
        const double a = F.frame.mImagView[32];
        const double turns = std::nearbyint((a - 32 * kTwoPi * step / F.N) / kTwoPi);
        EXPECT_NEAR(F.frame.mFreq[32], F.rate / (kTwoPi * step) * (a - kTwoPi * turns), 1e-2);
    }
}

// ---- A generated tone

// 200 Hz harmonics 1 ... 20 of equal amplitude but 3 and 4, each a whole number of bins under a
// periodic Hann window of N = 1024 at 25 600 Hz: every harmonic lies on three bins, the rest is 0.
TEST(ReplacePeaks, RebuildsTheMissingHarmonicsOfATone) {
    Processor P(1024);
    const int N = P.N;
    std::vector<double> x(N);
    for (int n = 0; n < N; ++n) {
        const double t = (n - N / 2) / P.rate;
        double v = 0.0;
        for (int h = 1; h <= 20; ++h)
            if (h != 3 && h != 4) v += 0.1 * std::cos(kTwoPi * 200.0 * h * t);
        x[n] = v * (0.5 - 0.5 * std::cos(kTwoPi * n / N));
    }
    double largest = 0.0;
    std::vector<std::complex<double>> X(N / 2 + 1);
    for (int k = 0; k <= N / 2; ++k) {
        for (int n = 0; n < N; ++n) X[k] += x[n] * std::polar(1.0, -kTwoPi * k * (n - N / 2) / N);
        largest = std::max(largest, std::abs(X[k]));
    }
    for (int k = 0; k <= N / 2; ++k) {
        if (std::abs(X[k]) < 1e-6 * largest) X[k] = 0.0;
        P.setBin(k, float(std::abs(X[k])), float(std::arg(X[k])));
        // Every bin points at the nearest harmonic bin.
        const int c = 8 * ((k + 4) / 8);
        P.frame.mvPhSyncOffset[k] = int8_t(std::max(-4, std::min(4, c - k)));
    }
    P.frame.mHeader.mExt.mF0 = 200.0;
    P.frame.mHeader.mExt.mVUFreq = 4000.0;
    const float peak = P.frame.mRealView[16];
    const float fifth = P.frame.mRealView[40];
    const float target = 3.0f * peak;
    norvix::Vector<float> envelope(P.bins(), target);
    P.p->replacePeaks(P.frame, false, envelope);

    ASSERT_EQ(P.p->mHarmPeakBin.size(), 19);
    for (int s = 0; s < 19; ++s) EXPECT_EQ(P.p->mHarmSource[s] >= 0, s == 2 || s == 3) << s;
    for (const int bin : {24, 32}) {
        SCOPED_TRACE(bin);
        // The band's largest magnitude is at the harmonic's bin, on the envelope.
        int best = bin - 4;
        for (int k = bin - 4; k <= bin + 4; ++k)
            if (P.frame.mRealView[k] > P.frame.mRealView[best]) best = k;
        EXPECT_EQ(best, bin);
        EXPECT_NEAR(20.0 * std::log10(P.frame.mRealView[bin] / target), 0.0, 0.1);
        EXPECT_NEAR(P.frame.mRealView[bin - 1] / P.frame.mRealView[bin], 0.5, 1e-3);
    }
    // The genuine harmonics keep their magnitudes.
    EXPECT_EQ(P.frame.mRealView[16], peak);
    EXPECT_EQ(P.frame.mRealView[40], fifth);
}

}  // namespace

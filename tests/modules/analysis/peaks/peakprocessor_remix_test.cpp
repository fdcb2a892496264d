// The transient remix preparation on hand-made frames: N = 1024 at 44 100 Hz, hanning 1024 for
// the overlap compensation table, four peaks with regions 0-99, 100-199, 200-299, 300-512.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "driver/leccmd.h"
#include "dsp/krv_window.h"
#include "dsp/overlap_tables.h"
#include "modules/anaframe.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace {

// 1024 points give 513 bins, 0 to 512 with the Nyquist bin included, so kBins also serves as the
// exclusive end of the last peak region.
constexpr int kN = 1024;
constexpr int kBins = kN / 2 + 1;
constexpr double kRate = 44100.0;
constexpr double kStep = 256.0;

// Settings, table and processor for one run. The options are parsed and the table built before the
// processor is constructed on the same Globals, and connect then gives it the transform size and
// rate. Passing table = false leaves the compensation table unbuilt for the failure test.
struct Remix {
    explicit Remix(const std::vector<std::string>& args, bool table = true) {
        // The first entry stands in the program name's place. The others point into the strings of
        // args, so they are good only while that vector lives.
        std::vector<const char*> argv{"korvane"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        if (!args.empty()) leccmd_parse(static_cast<int>(argv.size()), argv.data(), g, false);
        if (table) {
            norvix::Vector<float> w(kN);
            generateWindow(kWindowHanning, kN, w.data(), 0.0f, nullptr, nullptr, nullptr, nullptr);
            build_overlap_tables(w, g.mTransientComp[0], g.mTransientComp[1]);
        }
        p = std::make_unique<PeakProcessor>(&g, g.mAnalysis[0], 0, 0);
        p->connect(kN, kRate);
    }
    // The table's factor at overlap v, linear between its points (they lie at 0, 1, ..., 23).
    float factorAt(double v) const {
        const norvix::Vector<float>& factors = g.mTransientComp[1];
        // Both ends are clamped, which also keeps k + 1 inside the table. An overlap of 1024 / 300
        // = 3.413 gives k = 3 and takes 0.413 of the way from factors[3] to factors[4]; 102.4
        // gives the last factor.
        if (v <= 0) return factors[0];
        if (v >= factors.size() - 1) return factors[factors.size() - 1];
        const int k = int(v);
        return float(factors[k] + (v - k) * (double(factors[k + 1]) - factors[k]));
    }
    // Declared before p, hence destroyed after it: the processor was given a pointer to these
    // settings.
    Globals g;
    std::unique_ptr<PeakProcessor> p;
};

// A frame with amplitude 1 in every bin, the window length and step of the run, stretch 1.
AnaFrame frame(double time = 0.0, std::vector<int> restartPeaks = {}) {
    AnaFrame f(kN + 2, 0x200);
    for (int k = 0; k < kBins; ++k) f.mRealView[k] = 1.0f;
    f.mHeader.mTime = time;
    f.mHeader.frameStep = kStep;
    f.mHeader.mSampleRate = kRate;
    f.mHeader.mExt.mWinLength = kN;
    f.mHeader.origTimes = norvix::Vector<double>({time, time + kStep / kRate});
    f.mHeader.pc_stretch_factors = norvix::Vector<double>({1.0, 1.0});
    f.mvMaxPos = norvix::Vector<int32_t>({50, 150, 250, 400});
    // One more bound than there are peaks: peak w owns the bins from entry w up to, but not
    // including, entry w + 1.
    f.mvMinPosAdj = norvix::Vector<int32_t>({0, 100, 200, 300, kBins});
    // With no restart peaks the flag vector stays empty, which the preparation treats differently
    // from a vector of zeros. restartPeaks holds peak indices, and only the peak's own bin is
    // flagged: index 1 marks bin 150, and the preparation extends that to bins 100-199.
    if (!restartPeaks.empty()) {
        f.mvPhRestart.resize(kBins);
        f.mvPhRestart = uint8_t(0);
        for (int w : restartPeaks) f.mvPhRestart[f.mvMaxPos[w]] = 1;
    }
    return f;
}

// The three values and three vectors the preparation may change.
struct Snapshot {
    explicit Snapshot(const PeakProcessor& p)
        : amp(p.mTrAmpFacValue), relax(p.mTrRelaxValue), relaxTo(p.mTrRelaxToValue),
          refAmp(p.mRemixRefAmp.begin(), p.mRemixRefAmp.end()),
          remix(p.mRemixWeight.begin(), p.mRemixWeight.end()),
          relaxWeight(p.mRelaxWeight.begin(), p.mRelaxWeight.end()) {}
    // Compares the floats and vectors member by member and exactly, so even a rewrite with a
    // slightly different value shows up.
    bool operator==(const Snapshot&) const = default;
    float amp, relax, relaxTo;
    std::vector<float> refAmp, remix, relaxWeight;
};

void setWeights(PeakProcessor& p, float value) {
    p.mRelaxWeight = value;
    p.mRemixWeight = value;
}

// Each frame carries a restart at peak 1 and is not the first, so a preparation that failed to
// return early would decay weights or set a region. The values 7, 8 and 9 differ from what the
// options would give.
TEST(PrepareTransientRemix, FramesThatChangeNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        void (*mark)(AnaFrame&);
    };
    for (const Case& c : std::initializer_list<Case>{
             {"preservation off", {"-P0", "-td_relax", "20"}, [](AnaFrame&) {}},
             {"zero frame", {"-P1", "-td_relax", "20"}, [](AnaFrame& f) { f.mZeroFrame = 1; }},
             {"end of data", {"-P1", "-td_relax", "20"}, [](AnaFrame& f) { f.mHeader.mEndOfData = 1; }},
         }) {
        SCOPED_TRACE(c.what);
        Remix r(c.args);
        PeakProcessor& p = *r.p;
        p.mTrAmpFacValue = 7.0f;
        p.mTrRelaxValue = 8.0f;
        p.mTrRelaxToValue = 9.0f;
        // The weight vectors can be without elements, depending on the options; there is then
        // nothing to fill.
        if (!p.mRelaxWeight.empty()) setWeights(p, 0.5f);
        p.mFirstFrame = false;
        AnaFrame f = frame(0.0, {1});
        c.mark(f);
        const Snapshot before(p);
        p.prepareTransientRemix(f);
        EXPECT_TRUE(Snapshot(p) == before);
    }
}

// Without a relax time only the transient gain is evaluated: the amplitude factor times the
// compensation at the overlap v = L / (step x mean stretch).
TEST(PrepareTransientRemix, TransientGainWithoutRelaxTime) {
    krvtest::TempDir dir;
    // Time and value pairs: the factor climbs from 1 at 0 s to 3 at 1 s, so a frame at 0.5 s must
    // get 2.
    const std::string ramp = dir.write("ampfac.txt", "0 1\n1 3\n").string();
    struct Case {
        const char* what;
        std::string ampfac;
        double time;
        int window;
        double step;
        std::vector<double> origTimes, stretch;
        double overlap;
        double factor;  // the amplitude factor at the frame time
    };
    // In the stretched case each factor counts for the interval that follows it, and the last one
    // has none: (1.0 x 1 + 2.5 x 2) / 3 = 2, so the overlap is 1024 / (256 x 2) = 2. The 9.0 would
    // spoil the mean if it were used.
    for (const Case& c : std::initializer_list<Case>{
             {"whole overlap", "1", 0.0, kN, 256.0, {}, {}, 4.0, 1.0},
             {"between two overlaps", "2", 0.0, kN, 300.0, {}, {}, kN / 300.0, 2.0},
             {"stretched by 2 on average", "1", 0.0, kN, 256.0, {0.0, 1.0, 3.0}, {1.0, 2.5, 9.0}, 2.0, 1.0},
             {"below the first overlap", "1", 0.0, 0, 256.0, {}, {}, 0.0, 1.0},
             {"beyond the last overlap", "1", 0.0, kN, 10.0, {}, {}, 102.4, 1.0},
             {"time-varying factor at the frame time", ramp, 0.5, kN, 256.0, {}, {}, 4.0, 2.0},
         }) {
        SCOPED_TRACE(c.what);
        Remix r({"-P1", "-td_ampfac", c.ampfac});
        PeakProcessor& p = *r.p;
        // The frame restarts peak 0, which with a relax time would reset the reference amplitudes
        // of bins 0-99 to 0. Finding 0.125 everywhere afterwards shows that the region work was
        // skipped.
        p.mRemixRefAmp = 0.125f;
        // Stale values that the call must replace by -1 and 1, the pair that stands for no relax
        // time.
        p.mTrRelaxValue = 5.0f;
        p.mTrRelaxToValue = 5.0f;
        AnaFrame f = frame(c.time, {0});
        f.mHeader.mExt.mWinLength = c.window;
        f.mHeader.frameStep = c.step;
        if (!c.origTimes.empty()) {
            f.mHeader.origTimes.resize(int(c.origTimes.size()));
            for (int k = 0; k < f.mHeader.origTimes.size(); ++k) f.mHeader.origTimes[k] = c.origTimes[k];
            f.mHeader.pc_stretch_factors.resize(int(c.stretch.size()));
            for (int k = 0; k < f.mHeader.pc_stretch_factors.size(); ++k) f.mHeader.pc_stretch_factors[k] = c.stretch[k];
        }
        p.prepareTransientRemix(f);
        EXPECT_NEAR(p.mTrAmpFacValue, c.factor * r.factorAt(c.overlap), 1e-6);
        EXPECT_EQ(p.mTrRelaxValue, -1.0f);
        EXPECT_EQ(p.mTrRelaxToValue, 1.0f);
        EXPECT_TRUE(p.mRelaxWeight.empty());
        EXPECT_TRUE(p.mRemixWeight.empty());
        for (int k = 0; k < kBins; ++k) ASSERT_EQ(p.mRemixRefAmp[k], 0.125f) << k;
    }
    // The end factors are the table's own.
    Remix r({"-P1"});
    EXPECT_EQ(r.factorAt(0.0), 1.0f);
    // A factor above 1 here means the cases at overlap 4 could not pass with the compensation left
    // out.
    EXPECT_GT(r.factorAt(4.0), 1.0f);
}

// A relax time of 10 ms with a step of 441 ln 2 samples halves the weights every frame.
TEST(PrepareTransientRemix, RelaxWeightsDecayWithoutDenormals) {
    Remix r({"-P1", "-td_relax", "10", "-td_relaxto", "0.25"});
    PeakProcessor& p = *r.p;
    p.mRelaxWeight = 1.0f;
    // The first frame does not decay the weights, so the flag must be down for frame 1 to halve
    // them already.
    p.mFirstFrame = false;
    // The decay per frame is exp(-1000 step / (rate x relax time)). This step, about 305.7
    // samples, makes the exponent -ln 2.
    const double halving = 10.0 * kRate * std::log(2.0) / 1000.0;
    // 130 frames run past the cut-off. Frame 122 starts from 2^-121, still above the limit, and
    // leaves 2^-122; frame 123 starts from 2^-122, below it, and leaves 0.
    for (int k = 1; k <= 130; ++k) {
        AnaFrame f = frame();
        f.mHeader.frameStep = halving;
        p.prepareTransientRemix(f);
        ASSERT_EQ(p.mTrRelaxValue, 10.0f);
        ASSERT_EQ(p.mTrRelaxToValue, 0.25f);
        // Exactly 0 once the weight before the step was below 20 FLT_MIN (2^-121.7).
        const float want = k <= 122 ? std::ldexp(1.0f, -k) : 0.0f;
        for (int b : {0, 255, kBins - 1}) {
            // Exact comparison works because halving a power of two has no rounding error while
            // the result is a normal float.
            ASSERT_EQ(p.mRelaxWeight[b], want) << "frame " << k << " bin " << b;
            ASSERT_EQ(p.mRemixWeight[b], want) << "frame " << k << " bin " << b;
            const int kind = std::fpclassify(p.mRelaxWeight[b]);
            ASSERT_TRUE(kind == FP_NORMAL || kind == FP_ZERO) << "frame " << k;
        }
    }
}

// Which bins end at 1, which keep their weight, which are cleared or decayed, on the first
// frame after reset and on a later one.
TEST(PrepareTransientRemix, RestartRegionsAndClearing) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool first;
        bool withRestartVector;
        std::vector<int> restartPeaks;
        float inRegion, elsewhere;  // weights after the frame (start: 0.5 everywhere)
    };
    // exp(-5.805 / 20) is about 0.748, so 0.5 decays to about 0.374. Multiplying by 0.5 is exact,
    // so it does not matter for the comparison whether the exponential is rounded to float before
    // or after it.
    const float decayed = float(0.5 * std::exp(-1000.0 * kStep / kRate / 20.0));
    for (const Case& c : std::initializer_list<Case>{
             {"relax 0: cleared, the restart region set to 1", {"-P1", "-td_relax", "0"}, false, true, {1}, 1.0f, 0.0f},
             {"relax 0, no restart information", {"-P1", "-td_relax", "0"}, false, false, {}, 0.0f, 0.0f},
             {"relax 0 on the first frame: no clearing", {"-P1", "-td_relax", "0"}, true, true, {1}, 1.0f, 0.5f},
             {"first frame: regions set without decay", {"-P1", "-td_relax", "20"}, true, true, {1}, 1.0f, 0.5f},
             {"later frame: decay, then the region", {"-P1", "-td_relax", "20"}, false, true, {1}, 1.0f, decayed},
             {"forced relax clears before the regions", {"-P1", "-td_relax", "20", "-td_forcerelax"}, false, true,
              {1}, 1.0f, 0.0f},
             {"forced relax with restart flags all 0: cleared", {"-P1", "-td_relax", "20", "-td_forcerelax"}, false,
              true, {}, 0.0f, 0.0f},
             {"forced relax without restart information: decay", {"-P1", "-td_relax", "20", "-td_forcerelax"},
              false, false, {}, decayed, decayed},
             {"forced relax on the first frame: no clearing", {"-P1", "-td_relax", "20", "-td_forcerelax"}, true,
              true, {1}, 1.0f, 0.5f},
         }) {
        SCOPED_TRACE(c.what);
        Remix r(c.args);
        PeakProcessor& p = *r.p;
        setWeights(p, 0.5f);
        p.mFirstFrame = c.first;
        AnaFrame f = frame(0.0, c.restartPeaks);
        // Separates flags that are all 0 from no flags at all: with forced relax the first clears
        // the weights, while the second only lets them decay.
        if (c.withRestartVector && f.mvPhRestart.empty()) {
            f.mvPhRestart.resize(kBins);
            f.mvPhRestart = uint8_t(0);
        }
        p.prepareTransientRemix(f);
        EXPECT_TRUE(p.mFirstFrame == c.first);  // the callers clear it
        for (int b = 0; b < kBins; ++b) {
            // Only peak 1 is ever restarted in these cases, so its bins 100-199 are written out
            // here; a case with another peak would need this line changed.
            const bool region = b >= 100 && b < 200 && !c.restartPeaks.empty();
            ASSERT_EQ(p.mRelaxWeight[b], region ? c.inRegion : c.elsewhere) << "bin " << b;
            ASSERT_EQ(p.mRemixWeight[b], p.mRelaxWeight[b]) << "bin " << b;
        }
    }
}

// The remix weight is the relax weight reduced by a reference amplitude, which restart regions
// reset to 0.
TEST(PrepareTransientRemix, RemixWeightFromTheReferenceAmplitude) {
    Remix r({"-P1", "-td_relax", "20"});
    PeakProcessor& p = *r.p;
    p.mRelaxWeight = 0.8f;
    // Emptied on purpose: the preparation has to bring the vector back to one weight per bin
    // before writing to it.
    p.mRemixWeight.clear();
    p.mRemixRefAmp[10] = 1.0f;   // amplitude 4: 1 - 1/4
    p.mRemixRefAmp[20] = 4.0f;   // above the amplitude: 0
    p.mRemixRefAmp[150] = 2.0f;  // inside the restart region: reset
    AnaFrame f = frame(0.0, {1});
    f.mRealView[10] = 4.0f;
    f.mRealView[20] = 1.0f;
    // With reference and amplitude both 0, a plain quotient would be 0 / 0, and the weight must
    // not become NaN.
    f.mRealView[30] = 0.0f;  // no reference: the relax weight whatever the amplitude
    p.prepareTransientRemix(f);
    ASSERT_EQ(p.mRemixWeight.size(), kBins);
    // 0.8 x (1 - 1/4) = 0.6. At bin 20 the same formula gives 1 - 4/1 = -3, which is cut off at 0.
    EXPECT_EQ(p.mRemixWeight[10], 0.8f * 0.75f);
    EXPECT_EQ(p.mRemixWeight[20], 0.0f);
    EXPECT_EQ(p.mRemixRefAmp[150], 0.0f);
    EXPECT_EQ(p.mRemixWeight[150], 1.0f);
    EXPECT_EQ(p.mRemixWeight[30], 0.8f);
    // Undecayed although the relax time is 20 ms: the test leaves the first-frame flag as connect
    // left it, and the frame is handled as a first one.
    EXPECT_EQ(p.mRemixWeight[400], 0.8f);
}

TEST(PrepareTransientRemix, EmptyRegionsAndRestartsOutsideTheState) {
    Remix r({"-P1", "-td_relax", "0"});
    PeakProcessor& p = *r.p;
    // On a first frame relax 0 clears nothing, so the zeros expected below bin 300 are the weights
    // the processor started with.
    p.mFirstFrame = true;
    AnaFrame f = frame(0.0, {1, 3});
    // Peak 1's region is empty; peak 3's reaches beyond the processor's bins.
    f.mvMinPosAdj = norvix::Vector<int32_t>({0, 120, 120, 300, kBins + 40});
    p.prepareTransientRemix(f);
    // Bin 150 is flagged but now lies in peak 2's region, 120-299. That region stays 0 because a
    // restart counts only at the region's own peak, here bin 250. Peak 3's region is cut at bin
    // 512.
    for (int b = 0; b < kBins; ++b) ASSERT_EQ(p.mRelaxWeight[b], b >= 300 ? 1.0f : 0.0f) << b;
    EXPECT_EQ(p.mRelaxWeight.size(), kBins);
    EXPECT_EQ(p.mRemixRefAmp.size(), kBins);
}

TEST(PrepareTransientRemix, Failures) {
    {
        SCOPED_TRACE("compensation table not built");
        // Preservation is on, since with -P0 the preparation returns before it needs the table.
        Remix r({"-P1"}, false);
        AnaFrame f = frame();
        try {
            r.p->prepareTransientRemix(f);
            ADD_FAILURE() << "nothing thrown";
        } catch (const krv::InternalError& e) {
            EXPECT_STREQ(e.what(),
                         "Korvane::InternalError::PeakProcessor::prepareTransientRemix::error overlap dependent "
                         "transient compensation array is not initialized");
            EXPECT_EQ(e.exitValue(), -1);
        }
    }
    {
        SCOPED_TRACE("frame without an extended header");
        // The table is built here, so the missing header is the only thing that can make the call
        // throw.
        Remix r({"-P1"});
        AnaFrame f = frame();
        f.mHeader.mExtValid = 0;
        try {
            r.p->prepareTransientRemix(f);
            ADD_FAILURE() << "nothing thrown";
        } catch (const krv::KRVError& e) {
            EXPECT_STREQ(e.what(), "PeakProcessor::prepareTransientRemixcannot retrieve extended header info\n");
        }
    }
}

}  // namespace

// The f0 analysis method: its parameter text, the limits, candidate choice and order, the median
// smoothing (with a scripted estimator), the amplitude column, and runs on generated tones.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "f0_signals.h"
#include "modules/analysis/fft_method_fixture.h"
#include "modules/analysis/freeze_chain.h"
#include "modules/analysis/f0/analyse-f0-internal.h"
#include "modules/analysis/f0/analyse-f0-rater.h"

namespace {

using namespace fft_test;
using namespace f0analysis;
using krv_2_99_94::ParameterError;

// Makes the f0 module as new_f0 does, with a method of class T, kept by the setup.
template <class T = analyseurf0>
T& make_f0(FftSetup& setup, const std::string& params) {
    // init reads the parameter text from this structure, so it is stored before anything is built.
    setup.g.mAnalysis[0].mF0Params = params;
    Module_Analyseur* module = new_analyseur(setup.g.mAnalysis[0], &setup.g, 0, 0, kModuleTypeF0);
    auto method = std::make_unique<T>(module, 0);
    // The reference is taken before the pointer is moved. Moving hands over ownership but leaves
    // the object at its address, so the reference stays valid as long as the setup keeps the
    // module.
    T& f0 = *method;
    module->mMethod = std::move(method);
    // The setup takes the module before init runs, because init throws on refused text and the
    // module must have an owner by then.
    setup.modules.emplace_back(module);
    f0.init(setup.g.mAnalysis[0]);
    return f0;
}

// ---- Parameter text ----

TEST(F0Params, Tokens) {
    // Each row gives the settings that differ from a default F0Settings, then the smoothing length
    // and the candidate count. Even smoothing lengths go up to the next odd number, so that the
    // median has a middle: sm4 gives 5 and sm0 gives 1. Names are matched by their beginning, so
    // smoth7 counts as sm.
    const struct {
        const char* text;
        F0Settings expected;
        int smooth, count;
    } cases[] = {
        {"fm80,fM400;sm5", [] { F0Settings s; s.f0min = 80; s.f0max = 400; return s; }(), 5, 1},
        {"sm4", {}, 5, 1},
        {"sm0", {}, 1, 1},
        {"smoth7", {}, 7, 1},
        {"max0.5", [] { F0Settings s; s.maxAbsFreqDif = 0.5f; return s; }(), 1, 1},
        {"erb200", [] { F0Settings s; s.erbfreq = 200; return s; }(), 1, 1},
        {"erbfreq=229", {}, 1, 1},
        {"Fl100", [] { F0Settings s; s.Fl = 100; return s; }(), 1, 1},
        {"F5000", [] { F0Settings s; s.Fmax = 5000; return s; }(), 1, 1},
        {"e0.3/M0.4", [] { F0Settings s; s.envwei = 0.3f; s.specma = 0.4f; return s; }(), 1, 1},
        {"anti2 pre_process_exp=0.7 ip0.5 dif=2 df0.1 wfexp=0.8",
         [] { F0Settings s; s.anti = 2; s.pre = 0.7f; s.preGiven = true; s.iprimes = 0.5f; s.diff = 2; s.dfStd = 0.1f;
              s.wfexp = 0.8f; return s; }(), 1, 1},
        {"n3", {}, 1, 3},
        {"n2", {}, 1, 2},
        {"n1", {}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FftSetup setup;
        // Built with empty text so that smoothing and count start from their defaults. parseParams
        // then writes most values into s, but the smoothing length and the candidate count
        // straight into the method.
        analyseurf0& f0 = make_f0(setup, "");
        F0Settings s;
        // Slot for a rater that parseParams may use; no row here asks for a rating, so it plays no
        // part in the checks.
        std::unique_ptr<ConfidenceRater> spare;
        f0.parseParams(c.text, s, spare);
        const F0Settings& e = c.expected;
        EXPECT_EQ(s.f0min, e.f0min);
        EXPECT_EQ(s.f0max, e.f0max);
        EXPECT_EQ(s.Fmax, e.Fmax);
        EXPECT_EQ(s.Fl, e.Fl);
        EXPECT_EQ(s.erbfreq, e.erbfreq);
        EXPECT_EQ(s.maxAbsFreqDif, e.maxAbsFreqDif);
        EXPECT_EQ(s.specma, e.specma);
        EXPECT_EQ(s.envwei, e.envwei);
        EXPECT_EQ(s.anti, e.anti);
        EXPECT_EQ(s.pre, e.pre);
        EXPECT_EQ(s.preGiven, e.preGiven);
        EXPECT_EQ(s.iprimes, e.iprimes);
        EXPECT_EQ(s.diff, e.diff);
        EXPECT_EQ(s.dfStd, e.dfStd);
        EXPECT_EQ(s.wfexp, e.wfexp);
        EXPECT_EQ(f0.mSmooth, c.smooth);
        EXPECT_EQ(f0.mFreqCount, c.count);
    }
}

// What init hands the estimator and the rater.
TEST(F0Params, Settings) {
    // The initial values are what empty text must give, so a row states only what its tokens
    // change. The first row, with empty text, tests these defaults themselves.
    struct Expect {
        bool histo = true, dip = false, path = false, salience = false;
        float f0min = 50, f0max = 1000, Fmax = 3500, low = -1, thres = 50;
        float specma = 0.26f, envwei = 0.14f, cgnorm = -1, pre = -1, erb = 229, maxAbs = 0.9f;
        int smooth = 1, count = 1;
        bool rater = false, demod = false;
        int wf = 4, np = 10;
        float qs = 1.2f;
    };
    // Applies a row's changes to a fresh Expect, which keeps the table to one line per case.
    auto with = [](auto f) {
        Expect e;
        f(e);
        return e;
    };
    // Some tokens act on more than their own value. A bare m, M or e turns the histogram off and
    // sets cgnorm to 40 and the exponent to 0.5; dip brings peak salience with it unless ps0
    // follows; Cnp12 also switches demodulation on. Others give way: sn-3 leaves the threshold at
    // 50, while sn0 does set it to 0, and n3 puts the smoothing length back to 1.
    const struct {
        const char* text;
        Expect e;
    } cases[] = {
        {"", {}},
        {"fm80,fM400;sm5", with([](Expect& e) { e.f0min = 80, e.f0max = 400, e.smooth = 5; })},
        {"m", with([](Expect& e) { e.histo = false, e.cgnorm = 40, e.pre = 0.5f; })},
        {"M", with([](Expect& e) { e.histo = false, e.cgnorm = 40, e.pre = 0.5f; })},
        {"e", with([](Expect& e) { e.histo = false, e.cgnorm = 40, e.pre = 0.5f; })},
        {"max0.5,vi", with([](Expect& e) { e.histo = false, e.path = true, e.maxAbs = 0.5f; })},
        {"erb200,dip", with([](Expect& e) { e.histo = false, e.dip = true, e.salience = true, e.erb = 200, e.pre = 1; })},
        {"Fl100", with([](Expect& e) { e.low = 100; })},
        {"F5000", with([](Expect& e) { e.Fmax = 5000; })},
        {"sn-3", {}},
        {"sn0", with([](Expect& e) { e.thres = 0; })},
        {"dip", with([](Expect& e) { e.histo = false, e.dip = true, e.salience = true, e.pre = 1; })},
        {"dip,ps0", with([](Expect& e) { e.histo = false, e.dip = true, e.pre = 1; })},
        {"ps1", with([](Expect& e) { e.salience = true; })},
        {"vi", with([](Expect& e) { e.histo = false, e.path = true; })},
        {"cgn20", with([](Expect& e) { e.histo = false, e.cgnorm = 20, e.pre = 0.5f; })},
        {"Cwf6", with([](Expect& e) { e.rater = true, e.wf = 6; })},
        {"Cdem", with([](Expect& e) { e.rater = true, e.demod = true; })},
        {"Cnp12", with([](Expect& e) { e.rater = true, e.demod = true, e.np = 12; })},
        {"Cws1.5", with([](Expect& e) { e.rater = true, e.qs = 1.5f; })},
        {"n3,sm5", with([](Expect& e) { e.count = 3; })},
        {"zz", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FftSetup setup;
        analyseurf0& f0 = make_f0(setup, c.text);
        const f0lib::State& st = f0.mEstimator->state();
        const Expect& e = c.e;
        EXPECT_EQ(st.usehisto, e.histo);
        EXPECT_EQ(f0.mEstimator->isDIP(), e.dip);
        EXPECT_EQ(st.pathMode, e.path);
        EXPECT_EQ(st.usePeakSalience, e.salience);
        EXPECT_EQ(st.f0min, e.f0min);
        EXPECT_EQ(st.f0max, e.f0max);
        EXPECT_EQ(st.Fmax, e.Fmax);
        EXPECT_EQ(st.lowLimit, e.low);
        // Compared with a tolerance, unlike the fields around it, because this value comes from a
        // getter and not from the state.
        EXPECT_NEAR(f0.mEstimator->getNormThres(), e.thres, 1e-4);
        EXPECT_EQ(st.specma, e.specma);
        EXPECT_EQ(st.envwei, e.envwei);
        EXPECT_EQ(st.cgnorm, e.cgnorm);
        EXPECT_EQ(st.preExp, e.pre);
        EXPECT_EQ(st.erbFreqCtrl, e.erb);
        EXPECT_EQ(st.maxAbsFreqDif, e.maxAbs);
        // These three are the same for all rows: no token in the table changes them.
        EXPECT_EQ(st.harmoFloor, 0.3f);
        EXPECT_EQ(st.tolerance, 0.4f);
        EXPECT_EQ(st.subFactor, 4.0f);
        EXPECT_EQ(f0.mSmooth, e.smooth);
        EXPECT_EQ(f0.mFreqCount, e.count);
        // Stops the test on a mismatch, before the rater's fields are compared for a row that
        // should or should not have one.
        ASSERT_EQ(f0.mRater != nullptr, e.rater);
        if (f0.mRater) {
            EXPECT_EQ(f0.mRater->mWindowFactor, e.wf);
            EXPECT_EQ(f0.mRater->mPartialNum, e.np);
            EXPECT_EQ(f0.mRater->mQuantStep, e.qs);
            EXPECT_EQ(f0.mRater->mDemodulate, e.demod);
        }
        EXPECT_EQ(f0.representationCode(), kReprAmpPhase);
        EXPECT_FALSE(f0.mDetectTransients);
        EXPECT_FALSE(f0.mPreserveTransients);
    }
    // The vi method's other values.
    FftSetup setup;
    // The state belongs to the estimator inside the module, so the reference outlives this
    // statement only because setup keeps the module.
    const f0lib::State& vi = make_f0(setup, "vi").mEstimator->state();
    EXPECT_EQ(vi.dfStd, 0.3f);
    EXPECT_EQ(vi.pathSpare, 0.0f);
    EXPECT_EQ(vi.wfexp, 0.5f);
    EXPECT_EQ(vi.candidateCount, 1);
}

TEST(F0Params, Warnings) {
    // The messages come from the catalogue, which must be loaded before formatted() builds the
    // expected texts below.
    krvtest::load_built_catalogue();
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"zz", formatted("analyse-f0:unknownpar", "zz")},
        {"n3,sm5", formatted("analyse-f0:smoothdisabled", 3, 5)},
        {"n2,m,C", formatted("analyse-f0:confdisabled", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FftSetup setup;
        std::string errors;
        {
            // The capture covers nothing but the construction. The text is copied to errors before
            // the capture ends.
            krvtest::CapturedErrors captured;
            make_f0(setup, c.text);
            errors = captured.text();
        }
        EXPECT_NE(errors.find(c.expected), std::string::npos) << errors;
    }
}

TEST(F0Params, Refused) {
    krvtest::load_built_catalogue();
    // Text made of separators alone holds no token and is refused, whereas empty text is accepted
    // and gives the defaults.
    for (const char* text : {",,", " ; "}) {
        FftSetup setup;
        try {
            make_f0(setup, text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const ParameterError& e) {
            EXPECT_EQ(e.exitValue(), -1);
            EXPECT_NE(std::string(e.what()).find("analyseurf0::init\n" + formatted("analyse-f0:badparam", text)),
                      std::string::npos)
                << e.what();
        }
    }
    // The estimator keeps one to three candidates: other counts are refused, naming the token.
    for (const char* token : {"n0", "n4", "n7", "n-1", "n", "n2x", "n1.5"}) {
        SCOPED_TRACE(token);
        FftSetup setup;
        try {
            make_f0(setup, std::string("fm60,") + token);
            ADD_FAILURE() << "accepted " << token;
        } catch (const ParameterError& e) {
            EXPECT_EQ(e.exitValue(), -1);
            EXPECT_NE(std::string(e.what()).find(formatted("analyse-f0:badfreqcount", token)), std::string::npos)
                << e.what();
        }
    }
    {
        FftSetup setup;
        try {
            // Both weights are set to 0 here. The estimator itself rejects that, so the error is a
            // plain runtime_error with a fixed text and not a catalogue message.
            make_f0(setup, "dip,ip0,dif0");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "F0::setDIPr at least one of the weights for iprimes and freq_diff_stat has to be > 0");
        }
    }
    // These end in a fatal error whose text carries the offending values. The order of the checks
    // shows in fm4000: it lies above both the default f0 maximum of 1000 and the Fmax of 3500, and
    // the message is the one about Fmax. A quantisation step of exactly 1 is refused, while 1.2
    // and 1.5 are accepted elsewhere.
    const struct {
        const char* text;
        std::string expected;
    } fatal[] = {
        {"fm0", formatted("analyse-f0:f0paramerror", 1000.0, 0.0, 3500.0)},
        {"fm400,fM300", formatted("analyse-f0:f0maxtoosmall", 300.0)},
        {"Fl4000,F3500", formatted("analyse-f0:fmaxtoosmall", 3500.0)},
        {"fm4000", formatted("analyse-f0:fmaxtoosmall", 3500.0)},
        {"Cwf0", formatted("analyse-f0:badwindowfactor", 0)},
        {"Cnp0", formatted("analyse-f0:badpartialnum", 0)},
        {"Cws1", formatted("analyse-f0:badquantstep", 1.0)},
    };
    for (const auto& c : fatal) {
        SCOPED_TRACE(c.text);
        FftSetup setup;
        EXPECT_EQ(fatal_text([&] { make_f0(setup, c.text); }), c.expected);
    }
}

// A later init reuses the rater, with its settings back at their defaults.
TEST(F0Params, SecondInitReusesTheRater) {
    FftSetup setup;
    analyseurf0& f0 = make_f0(setup, "Cwf6,Cdem");
    // Kept as a bare address, to tell a reused rater from a new one.
    const ConfidenceRater* first = f0.mRater.get();
    setup.g.mAnalysis[0].mF0Params = "C";
    f0.init(setup.g.mAnalysis[0]);
    ASSERT_EQ(f0.mRater.get(), first);
    // The factor 6 and the demodulation of the first text must not survive into a text that says
    // just C.
    EXPECT_EQ(f0.mRater->mWindowFactor, 4);
    EXPECT_FALSE(f0.mRater->mDemodulate);
    setup.g.mAnalysis[0].mF0Params = "n2";
    f0.init(setup.g.mAnalysis[0]);
    // Without a C in the new text the rater is dropped, not merely left idle.
    EXPECT_EQ(f0.mRater, nullptr);
    EXPECT_EQ(f0.mFreqCount, 2);
}

// ---- Limits at the connection ----

TEST(F0Limits, AgainstTheSampleRate) {
    // The sample rate is known at the connection, so these checks run there and not in init. At
    // 8000 Hz the limit is 4000: an f0 maximum of 5000 is fatal, but an Fmax of 6000 is lowered to
    // 4000. An f0 maximum above Fmax is lowered too, as with 3000 against 2000. In both rows where
    // a value is lowered, the low limit goes back to -1.
    const struct {
        double rate;
        const char* text;
        float Fmax, f0max, low;
        // Rows marked fatal leave the loop early, so their three zeros are never compared.
        bool fatal;
    } cases[] = {
        {8000, "fM5000", 0, 0, 0, true},
        {8000, "fm4000,fM4500,F5000", 0, 0, 0, true},
        {8000, "F3500,fM1000", 3500, 1000, -1, false},
        {8000, "F6000,Fl100", 4000, 1000, -1, false},
        {44100, "fM3000,F2000,Fl100", 2000, 2000, -1, false},
        {44100, "Fl100", 3500, 1000, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FftSetup setup;
        // Has to be set before connect(), which takes the rate from this header.
        setup.input.mHeader.mSampleRate = c.rate;
        analyseurf0& f0 = make_f0(setup, c.text);
        if (c.fatal) {
            // A reference into the estimator, so the expected message is built from the limits it
            // holds and not from the table.
            const f0lib::State& st = f0.mEstimator->state();
            EXPECT_EQ(fatal_text([&] { setup.connect(); }),
                      formatted("analyse-f0:badf0limits", double(st.f0min), double(st.f0max)));
            continue;
        }
        setup.connect();
        const f0lib::State& st = f0.mEstimator->state();
        EXPECT_EQ(st.Fmax, c.Fmax);
        EXPECT_EQ(st.f0max, c.f0max);
        EXPECT_EQ(st.lowLimit, c.low);
        EXPECT_EQ(st.sampleRate, float(c.rate));
        EXPECT_EQ(st.fftSize, 1024);
        // A transform of 1024 points has 1024 / 2 + 1 = 513 bins from zero up to half the sample
        // rate.
        EXPECT_EQ(st.binCount, 513);
        // The module's output is a plain data frame carrying f0 records.
        DataFrame& out = *setup.module().mOutFrame;
        EXPECT_EQ(dynamic_cast<AnaFrame*>(&out), nullptr);
        EXPECT_EQ(out.mHeader.getExtHeader("test").mInfo, 6);
        EXPECT_EQ(out.mHeader.getExtHeader("test").mSpecInfo.size(), 4);
    }
}

// ---- The run with a scripted estimator ----

// Statuses of the base analysis and candidate records come from a script.
class ScriptedF0 : public analyseurf0 {
public:
    using analyseurf0::analyseurf0;
    // What one call delivers: the status of the base analysis and three candidates of four floats,
    // with f0, score and amplitude in the first three.
    struct Frame {
        int status;
        std::array<std::array<float, 4>, 3> candidates;
    };
    // Replaces the base analysis, so no input is read and the frame argument may be null. Call 0
    // is stamped 0.1, call 1 is stamped 0.2 and so on; past the end of the script the status is
    // kEnd.
    int analyseFrame(DataFrame*, DataFrame* work) override {
        const int s = call < script.size() ? script[call].status : kEnd;
        work->mHeader.inSegEndTime = 0.1 * (call + 1);
        work->mHeader.getExtHeader("scripted").mNormFact = normFact;
        // estimate() runs after the counter has moved on, so the index of the frame in progress is
        // kept apart.
        current = call++;
        return s;
    }
    // Writes all three candidates in script order, whatever count was asked for, so that choosing
    // and sorting are left to the method under test. It must follow a call that was still inside
    // the script, since current is used as an index.
    void estimate() override {
        for (int i = 0; i < 3; ++i) std::copy(script[current].candidates[i].begin(), script[current].candidates[i].end(), candidate(i));
    }
    std::vector<Frame> script;
    size_t call = 0, current = 0;
    float normFact = 1.0f;
};

// A copy of one call's result, needed because all calls write to the same output frame.
struct Output {
    int status;
    double time;
    std::vector<float> values;
};

struct ScriptedRun {
    // The script is empty at this point; a test fills it after construction and before run().
    explicit ScriptedRun(const std::string& params) : f0(make_f0<ScriptedF0>(setup, params)) { setup.connect(); }
    // One call per script entry, then `extra` more.
    std::vector<Output> run(int extra = 1) {
        std::vector<Output> outputs;
        DataFrame& out = *setup.module().mOutFrame;
        // The extra calls come after the script has ended and let the method flush the records it
        // still holds.
        const size_t calls = f0.script.size() + extra;
        for (size_t i = 0; i < calls; ++i) {
            const int s = f0.run_analysis(nullptr, &out);
            const FrameExtHeader& ext = out.mHeader.getExtHeader("test");
            EXPECT_EQ(ext.mInfo, 6);
            outputs.push_back({s, out.mHeader.inSegEndTime, std::vector<float>(ext.mSpecInfo.begin(), ext.mSpecInfo.end())});
        }
        return outputs;
    }
    // Must stay declared before f0, because make_f0 uses the setup while f0 is being initialised.
    FftSetup setup;
    ScriptedF0& f0;
};

// The wanted frequency gets score 1, its octave above 0.5 and the one below 0.2. For 100 Hz the
// rivals are 200 and 50 Hz, and a wrong choice is therefore visible.
ScriptedF0::Frame frequency(float f) { return {1, {{{f, 1, 0, 0.5f}, {2 * f, 0.5f, 0, 0}, {f / 2, 0.2f, 0, 0}}}}; }

TEST(F0Run, MedianOfThree) {
    ScriptedRun r("sm3");
    for (float f : {100.0f, 300.0f, 110.0f, 120.0f, 125.0f}) r.f0.script.push_back(frequency(f));
    const auto outputs = r.run(3);
    // An f of 0 marks a call without a record. The first two calls queue and return 2. The first
    // frame comes out as 100; the second, 300, becomes 110, the median of 100, 300 and 110; the
    // third is the median of 300, 110 and 120, which is 120. The extra calls flush the last two
    // frames, then the end status follows.
    const struct {
        int status;
        float f;
        double time;
    } expected[] = {{2, 0, 0}, {2, 0, 0}, {1, 100, 0.1}, {1, 110, 0.2}, {1, 120, 0.3}, {1, 120, 0.4}, {1, 125, 0.5}, {-1, 0, 0}};
    ASSERT_EQ(outputs.size(), std::size(expected));
    for (size_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outputs[i].status, expected[i].status);
        if (expected[i].f == 0) {
            EXPECT_TRUE(outputs[i].values.empty());
            continue;
        }
        ASSERT_EQ(outputs[i].values.size(), 4u);
        EXPECT_EQ(outputs[i].values[0], expected[i].f);
        // The time belongs to the frame in the middle of the window, not to the newest one read.
        EXPECT_DOUBLE_EQ(outputs[i].time, expected[i].time);
    }
}

TEST(F0Run, MedianRemovesAnOctaveError) {
    ScriptedRun r("sm5");
    // A window of five holds the single 400 at most once against at least four times 200, so the
    // median never picks it.
    for (int i = 0; i < 12; ++i) r.f0.script.push_back(frequency(i == 6 ? 400.0f : 200.0f));
    int records = 0;
    for (const Output& o : r.run(6)) {
        if (o.values.empty()) continue;
        ++records;
        EXPECT_EQ(o.values[0], 200.0f) << o.time;
    }
    // Makes sure the flush gives back all 12 frames; the loop above would also pass with some
    // missing.
    EXPECT_EQ(records, 12);
}

// Frames without signal (status 0) are queued as zeros; a huge window never allocates before
// its frames are queued and flushes what there is.
TEST(F0Run, SmoothingEdges) {
    {
        ScriptedRun r("sm3");
        // The second frame has no signal and enters the queue as 0. The median of 100, 0 and 100
        // is 100, so a single gap is filled.
        r.f0.script = {frequency(100), {0, {}}, frequency(100), frequency(100)};
        std::vector<float> f;
        for (const Output& o : r.run(3))
            if (!o.values.empty()) f.push_back(o.values[0]);
        EXPECT_EQ(f, (std::vector<float>{100, 100, 100, 100}));
    }
    {
        ScriptedRun r("sm2000000000");
        // The even length is raised by one to an odd number and still fits in an int.
        EXPECT_EQ(r.f0.mSmooth, 2000000001);
        for (int i = 0; i < 4; ++i) r.f0.script.push_back(frequency(100 + i));
        const auto outputs = r.run(5);
        // The window never fills with four frames, so the work buffer must still be empty after
        // the flush.
        EXPECT_EQ(r.f0.mMedianWork.size(), 0);
        std::vector<float> f;
        for (const Output& o : outputs)
            if (!o.values.empty()) f.push_back(o.values[0]);
        EXPECT_EQ(f, (std::vector<float>{100, 101, 102, 103}));
        EXPECT_EQ(outputs.back().status, -1);
    }
}

TEST(F0Run, CandidateChoiceAndOrder) {
    // The best score sits in the second place, so taking the first candidate and taking the best
    // one give different answers. With equal scores, the earlier candidate has to win.
    const ScriptedF0::Frame frame{1, {{{100, 0.2f, 1, 0}, {200, 0.9f, 1, 0}, {300, 0.5f, 1, 0}}}};
    const ScriptedF0::Frame ties{1, {{{100, 0.5f, 1, 0}, {200, 0.5f, 1, 0}, {300, 0.5f, 1, 0}}}};
    const struct {
        const char* params;
        ScriptedF0::Frame frame;
        std::vector<float> frequencies;
    } cases[] = {
        {"", frame, {200}},
        {"", ties, {100}},
        {"n2", frame, {200, 300}},
        {"n3", frame, {200, 300, 100}},
        {"n3,m", frame, {100, 200, 300}},  // the estimator's own order
        {"m", frame, {100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        ScriptedRun r(c.params);
        r.f0.script = {c.frame};
        // No smoothing is set in these rows, so the record comes out of the same call that read
        // its frame and no extra calls are needed.
        const auto outputs = r.run(0);
        ASSERT_EQ(outputs[0].status, 1);
        std::vector<float> f;
        // A step of four picks the frequency of each candidate in the record.
        for (size_t i = 0; i < outputs[0].values.size(); i += 4) f.push_back(outputs[0].values[i]);
        EXPECT_EQ(f, c.frequencies);
        EXPECT_DOUBLE_EQ(outputs[0].time, 0.1);
    }
}

TEST(F0Run, AmplitudeColumn) {
    const ScriptedF0::Frame frame{1, {{{100, 1, 4, 0}, {}, {}}}};
    {
        ScriptedRun r("");
        // The scripted amplitude of 4 is multiplied by the frame's factor: 4 * 0.25 = 1.
        r.f0.normFact = 0.25f;
        r.f0.script = {frame};
        EXPECT_FLOAT_EQ(r.run(0)[0].values[2], 4 * 0.25f);
    }
    {
        ScriptedRun r("");
        // With both module norms at 1 the frame's factor is not applied, and the amplitude stays
        // 4.
        r.setup.module().mSpecNorm[0] = r.setup.module().mSpecNorm[1] = 1;
        r.f0.normFact = 0.25f;
        r.f0.script = {frame};
        EXPECT_FLOAT_EQ(r.run(0)[0].values[2], 4.0f);
    }
    {
        // Without signal: zeros, stamped with the frame's time.
        ScriptedRun r("n2");
        // The candidates are deliberately not zero: with status 0 they must be ignored, and the
        // two requested ones give 2 * 4 zeros.
        r.f0.script = {{0, {{{100, 1, 4, 1}, {200, 1, 4, 1}, {}}}}};
        const auto outputs = r.run(0);
        EXPECT_EQ(outputs[0].values, (std::vector<float>(8, 0.0f)));
        EXPECT_DOUBLE_EQ(outputs[0].time, 0.1);
    }
}

TEST(F0Run, MissingExtendedHeader) {
    ScriptedRun r("");
    // Built without the extended header that carries the record, so the method has nowhere to put
    // its result and must throw.
    DataFrame plain(false);
    try {
        r.f0.run_analysis(nullptr, &plain);
        ADD_FAILURE() << "accepted";
    } catch (const krv_2_99_94::KRVError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        EXPECT_NE(std::string(e.what()).find("analyseurf0::run_analysis"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("cannot retrieve extended header info\n"), std::string::npos);
    }
}

}  // namespace

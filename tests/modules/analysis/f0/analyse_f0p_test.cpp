// The f0 of pitched percussion on generated struck tones: one record per attack, the hold mode,
// the single-peak method, the averaging window; the parameter text and the limits.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/analysis/freeze_chain.h"
#include "modules/analysis/f0/analyse-f0p.h"

namespace {

using namespace freeze_test;
using krv_2_99_94::ParameterError;

// Runs the percussion f0 method on synthetic notes with known attacks and pitches and checks the
// results it writes into the delivered frames. Most tests go through F0pRun, which sets the
// parameter text, builds, runs to the end of the input and collects the records. The parameter
// tests only build, then look at the method's members or at the error text. The last test calls
// computeResult directly on a sum filled in by hand. The parameter text has to be in place before
// build, because it is read and refused there.
constexpr double kHop = 256;
// One entry per note, index for index with kF0s. The spacing of 0.9 s is three decay times, so a
// note has fallen to exp(-3), about 5 %, when the next one is struck.
const double kAttacks[] = {0.3, 1.2, 2.1};
const double kF0s[] = {200, 300, 250};

// Struck tones with inharmonic partials 1 : 2.756 : 5.404 : 8.933, each decaying with 0.3 s.
double bars(double t) {
    static const double ratios[] = {1, 2.756, 5.404, 8.933};
    static const double amplitudes[] = {1, 0.5, 0.3, 0.2};
    double sum = 0;
    for (int n = 0; n < 3; ++n) {
        const double u = t - kAttacks[n];
        // A note is silent before its attack; without this test exp(-u / 0.3) would grow for
        // negative u. At u = 0 every sine is zero, so the sound starts without a jump.
        if (u < 0) continue;
        for (int p = 0; p < 4; ++p)
            sum += amplitudes[p] * std::exp(-u / 0.3) * std::sin(2 * M_PI * kF0s[n] * ratios[p] * u);
    }
    // The four amplitudes add up to 2, so a single note stays within 0.5; the tails of earlier
    // notes can add about 5 % to that.
    return 0.25 * sum;
}

struct Record {
    double time;
    float f0, amplitude;
};

struct F0pRun {
    explicit F0pRun(const std::string& params, std::function<double(double)> signal = bars, double seconds = 3.0)
        : run(signal, seconds) {
        run.g.mAnalysis[0].mF0Params = params;
        run.build(new_f0p);
        run.runToEnd();
        for (const DataFrame* f : run.delivered()) {
            const FrameExtHeader& ext = f->mHeader.mExt;
            EXPECT_EQ(ext.mInfo, 6);
            // Frames without a result are delivered too, with an empty mSpecInfo. They are
            // skipped, so records.size() counts results and not frames.
            if (ext.mSpecInfo.empty()) continue;
            EXPECT_EQ(ext.mSpecInfo.size(), 4);
            EXPECT_EQ(f->mHeader.mTime, f->mHeader.inSegEndTime);
            records.push_back({f->mHeader.mTime, ext.mSpecInfo[0], ext.mSpecInfo[2]});
        }
    }
    analyseurf0p& method() { return run.method<analyseurf0p>(); }
    MethodRun run;
    std::vector<Record> records;
};

// The time is compared with the attack itself, not with the averaging window behind it. Two hops,
// 512 samples, of error are allowed, and 1 % in frequency, which is 3 Hz for the 300 Hz note.
void expect_record(const Record& r, double attack, double f0) {
    EXPECT_NEAR(r.time, attack, 2 * kHop / kRate);
    EXPECT_NEAR(r.f0, f0, 0.01 * f0);
    EXPECT_GT(r.amplitude, 0.0f);
}

TEST(F0p, OneRecordPerNote) {
    // d0.05 ends the averaging 50 ms after the attack. Of the two terms for the window start
    // checked below, the quarter window is the smaller at any rate above 10752 Hz.
    F0pRun r("p1,p2.756,p5.404,d0.05");
    ASSERT_EQ(r.records.size(), 3u);
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        expect_record(r.records[n], kAttacks[n], kF0s[n]);
    }
    // The window of the last note: [attack + min(0.05 - 1.1 hop / fs, L / (4 fs)), attack + 0.05].
    EXPECT_NEAR(r.method().mWinStart, std::min(0.05 - 1.1 * kHop / kRate, 1024 / (4 * kRate)), 1e-12);
}

TEST(F0p, SinglePeakWithFactor) {
    // A lone p value is taken as a frequency factor, and the list of partials stays empty. The
    // strongest peak is the fundamental, so the 200 Hz note is reported as 400 Hz.
    F0pRun r("p2,d0.05");
    EXPECT_EQ(r.method().mFreqFactor, 2.0f);
    EXPECT_TRUE(r.method().mPartPos.empty());
    ASSERT_EQ(r.records.size(), 3u);
    for (int n = 0; n < 3; ++n) expect_record(r.records[n], kAttacks[n], 2 * kF0s[n]);
}

// Hold mode: each record again at the next attack, the last once more at the end.
TEST(F0p, HoldMode) {
    F0pRun r("p1,p2.756,p5.404,d0.05,s1");
    ASSERT_EQ(r.records.size(), 6u);
    // Records 1 and 2 share the attack at 1.2 s: first the held note 0 is repeated, then note 1 is
    // reported.
    const int notes[] = {0, 0, 1, 1, 2, 2};
    const double times[] = {kAttacks[0], kAttacks[1], kAttacks[1], kAttacks[2], kAttacks[2], 3.0};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(r.records[i].f0, kF0s[notes[i]], 0.01 * kF0s[notes[i]]);
        if (i < 5) {
            EXPECT_NEAR(r.records[i].time, times[i], 2 * kHop / kRate);
        }
    }
    // The closing repeat comes from the end of the input, not from an attack, so its time is only
    // bounded from below.
    EXPECT_GT(r.records[5].time, 2.8);
}

// With the default window end the window [attack - 1.1 hop / fs, attack] holds no frame after the
// marked one: no note has a frame to average, and no record comes.
TEST(F0p, DefaultWindowGivesNoRecord) {
    F0pRun r("p1,p2.756,p5.404");
    EXPECT_TRUE(r.records.empty());
    // With a window end of 0 the smaller term is 0 - 1.1 hop / fs, so the start lies before the
    // attack.
    EXPECT_NEAR(r.method().mWinStart, -1.1 * kHop / kRate, 1e-12);
}

TEST(F0p, SilenceGivesNothing) {
    F0pRun r("p1,p2.756,d0.05", [](double) { return 0.0; }, 0.5);
    EXPECT_TRUE(r.records.empty());
    for (const Step& s : r.run.steps) EXPECT_TRUE(s.status == kRunNeedInput || s.status == kRunEnd || s.status == kRunResume);
}

// A note whose window has not ended when the input does gives no record.
TEST(F0p, UnfinishedNoteAtTheEnd) {
    // The third window would end at 2.1 + 0.05 = 2.15 s, after the input stops at 2.12 s; the
    // first two notes are complete.
    F0pRun r("p1,p2.756,d0.05", bars, 2.12);
    EXPECT_EQ(r.records.size(), 2u);
}

// ---- Parameter text ----

TEST(F0pParams, Tokens) {
    MethodRun run([](double t) { return sine(t, 440); }, 0.05);
    // Semicolon, slash, blank and comma all separate tokens. Names that begin alike must stay
    // apart: s and sn, and fm, fM and F, where case matters.
    run.g.mAnalysis[0].mF0Params = "d0.1;t2/sn40 s1,b0.5,cm0.3,p2.756*0.5,p5,fm80,fM800,F5000,off0.01";
    run.build(new_f0p);
    const analyseurf0p& m = run.method<analyseurf0p>();
    EXPECT_DOUBLE_EQ(m.mWinEnd, 0.1);
    EXPECT_EQ(m.mFreqFactor, 2.0f);
    EXPECT_DOUBLE_EQ(m.mSnr, 40.0);
    EXPECT_TRUE(m.mHold);
    EXPECT_EQ(m.mRelBand, 0.5f);
    EXPECT_EQ(m.mSubstFactor, 0.3f);
    ASSERT_EQ(m.mPartPos.size(), 2u);
    EXPECT_EQ(m.mPartPos[0], 2.756f);
    EXPECT_EQ(m.mPartWeights[0], 0.5f);
    // p5 names no weight, so it gets 1. With two positions given, the list is kept and the factor
    // stays at the 2 set by t2.
    EXPECT_EQ(m.mPartWeights[1], 1.0f);
    EXPECT_EQ(m.mF0Min, 80.0f);
    EXPECT_EQ(m.mF0Max, 800.0f);
    EXPECT_EQ(m.mFMax, 5000.0f);
    EXPECT_DOUBLE_EQ(m.mWinStartParam, 0.01);
}

TEST(F0pParams, SinglePositionBecomesTheFactorAndUnknownTokensWarn) {
    krvtest::load_built_catalogue();
    MethodRun run([](double t) { return sine(t, 440); }, 0.05);
    // The only position moves into mFreqFactor and its weight of 0.5 is dropped. The unknown token
    // is reported, but the build goes through.
    run.g.mAnalysis[0].mF0Params = "p2.756*0.5,xyz";
    std::string errors;
    {
        krvtest::CapturedErrors captured;
        run.build(new_f0p);
        errors = captured.text();
    }
    EXPECT_NE(errors.find(formatted("analyse-f0:unknownpar", "xyz")), std::string::npos) << errors;
    const analyseurf0p& m = run.method<analyseurf0p>();
    EXPECT_EQ(m.mFreqFactor, 2.756f);
    EXPECT_TRUE(m.mPartPos.empty());
    EXPECT_TRUE(m.mPartWeights.empty());
}

TEST(F0pParams, TextWithoutTokenIsRefused) {
    MethodRun run([](double t) { return sine(t, 440); }, 0.05);
    // Separators alone leave no token to read, which is an error and not a request for the
    // defaults.
    run.g.mAnalysis[0].mF0Params = ",,";
    try {
        run.build(new_f0p);
        FAIL() << "accepted";
    } catch (const ParameterError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        EXPECT_EQ(std::string(e.what()),
                  "Korvane::Parameter Error::analyseurf0p::init\n" + formatted("analyse-f0:badparam", ",,"));
    }
}

TEST(F0pParams, LimitsAtConnect) {
    // Covers a lower limit that is too high or negative, an upper limit that is too high, and a
    // range that is empty or reversed; equal limits count as empty.
    const char* bad[] = {"fm22050", "fm-1", "fM22050", "fm300,fM300", "fm300,fM200"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        MethodRun run([](double t) { return sine(t, 440); }, 0.05);
        run.g.mAnalysis[0].mF0Params = text;
        const std::string message = fatal_text([&] { run.build(new_f0p); });
        EXPECT_NE(message.find("bad f0 limits"), std::string::npos) << message;
    }
    MethodRun run([](double t) { return sine(t, 440); }, 0.05);
    // The upper f0 limit of 8000 lies above the default mFMax of 4000, so mFMax is raised to
    // match.
    run.g.mAnalysis[0].mF0Params = "fM8000";
    run.build(new_f0p);
    EXPECT_EQ(run.method<analyseurf0p>().mFMax, 8000.0f);
}

TEST(F0p, Printout) {
    MethodRun run([](double t) { return sine(t, 440); }, 0.05);
    run.g.mAnalysis[0].mF0Params = "p1,p2.756";
    run.build(new_f0p);
    std::string text;
    {
        krvtest::CapturedErrors errors;
        run.analysis->printParams();
        text = errors.text();
    }
    // Apart from the two partials these are defaults, since the parameter text sets nothing else.
    for (const std::string& line :
         {std::string(lang_getmessage("analyse-f0p:moduletype")), formatted("analyse-f0:f0min", 50.0),
          formatted("analyse-f0:f0max", 2000.0), formatted("analyse-f0:Fmax", 4000.0),
          formatted("analyse-f0p:relband", 1.0), formatted("analyse-f0p:partpos", 0, 1.0),
          formatted("analyse-f0p:partpos", 1, 2.756)})
        EXPECT_NE(text.find(printed_value(line)), std::string::npos) << line << "\n" << text;
}

}  // namespace

namespace {

// The single-peak result from a hand-made average: a NaN never wins the search, a parabola
// through the three largest values gives the frequency, and a note without frames gives nothing.
TEST(F0pResult, SinglePeakOnAHandMadeAverage) {
    MethodRun run([](double t) { return sine(t, 440); }, 0.05);
    // A factor of 1 leaves the frequency unscaled, and with no partials listed the single-peak
    // search is used.
    run.g.mAnalysis[0].mF0Params = "t1";
    run.build(new_f0p);
    analyseurf0p& m = run.method<analyseurf0p>();
    DataFrame out(true);
    m.mLogSum.assign(513, -10.0f);
    // Comparisons with a NaN are false, so a search that started from this bin or accepted it
    // would lose the real peak at bin 10.
    m.mLogSum[3] = std::nanf("");
    m.mLogSum[9] = -2.0f;
    m.mLogSum[10] = -1.0f;
    m.mLogSum[11] = -2.0f;
    // mLogSum is a sum over frames: two frames turn the peak of -1 into a mean of -0.5, hence the
    // amplitude exp(-0.5). The equal neighbours put the top of the parabola exactly on bin 10.
    m.mNumAccum = 2;
    m.mOnsetTime = 0.5;
    ASSERT_TRUE(m.computeResult(out));
    EXPECT_NEAR(m.mResult[0], 10 * kRate / 1024, 1e-3);
    EXPECT_NEAR(m.mResult[2], std::exp(-0.5), 1e-6);
    EXPECT_EQ(out.mHeader.mTime, 0.5);
    EXPECT_EQ(out.mHeader.inSegEndTime, 0.5);
    ASSERT_EQ(out.mHeader.origTimes.size(), 1);
    EXPECT_EQ(out.mHeader.origTimes[0], 0.5);
    // The result uses up the onset, so the next call returns false until a new onset is set.
    EXPECT_EQ(m.mOnsetTime, analyseurf0p::kNoOnset);
    // No onset pending, or no frame averaged: no record.
    EXPECT_FALSE(m.computeResult(out));
    m.mOnsetTime = 0.7;
    m.mNumAccum = 0;
    EXPECT_FALSE(m.computeResult(out));
}

}  // namespace

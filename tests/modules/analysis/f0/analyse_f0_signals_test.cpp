// The f0 analysis on generated sounds through the input channel and the pre-FFT module: the f0
// of harmonic, vibrato, missing-fundamental and vowel-like tones, silence, the confidence rating
// and its demodulation, and repeatable passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "f0_signals.h"
#include "modules/analysis/freeze_chain.h"
#include "modules/analysis/f0/analyse-f0-internal.h"
#include "modules/analysis/f0/analyse-f0-rater.h"

namespace {

using namespace freeze_test;
using namespace f0_test;
using namespace f0analysis;

// Frame length in samples. Its half in seconds, kHalf, is the margin steady() needs on both sides
// of a record's time for the window to hold nothing but sound.
constexpr int kWindow = 2048;
constexpr double kHalf = kWindow / kSr / 2;

// One delivered f0 record. The values come in groups of four per candidate: f0 first, then the
// score that orders the candidates, the amplitude, and the confidence when a rating is on.
struct Record {
    double time;
    std::vector<float> values;
};

struct F0Run {
    // The whole analysis runs inside the constructor, so a test can read records at once. The
    // parameter hides the member of the same name, so run gets a set value although the member
    // seconds is initialised after it.
    F0Run(const std::string& params, const std::function<double(double)>& signal, double seconds)
        : run(signal, seconds, kWindow, 256), seconds(seconds) {
        // The text has to be in place before build, because the method's init reads it from there.
        run.g.mAnalysis[0].mF0Params = params;
        run.build(new_f0);
        collect();
    }
    // Appends to records without emptying them, so a caller making a second pass must clear them
    // first.
    void collect() {
        run.runToEnd();
        for (const DataFrame* f : run.delivered()) {
            const FrameExtHeader& ext = f->mHeader.mExt;
            EXPECT_EQ(ext.mInfo, 6);
            // While smoothing or rating holds frames back, a delivered frame can carry no record.
            // Such frames still have the info code 6 but are not collected.
            if (ext.mSpecInfo.empty()) continue;
            records.push_back({f->mHeader.inSegEndTime, std::vector<float>(ext.mSpecInfo.begin(), ext.mSpecInfo.end())});
        }
    }
    analyseurf0& method() { return run.method<analyseurf0>(); }
    // Records whose window lies inside the sound.
    std::vector<Record> steady() const {
        std::vector<Record> out;
        // Near the ends the window also covers time outside the sound, which would pull f0 and
        // confidence away from the expected values.
        for (const Record& r : records)
            if (r.time - kHalf >= 0 && r.time + kHalf <= seconds) out.push_back(r);
        return out;
    }
    // Gives the method's own count of analysed frames, or 0 without a method. Tests compare it
    // with records.size() to show that no record is lost or doubled.
    int frames() const { return run.analysis->mMethod ? static_cast<const analyseurf0*>(run.analysis->mMethod.get())->mFrameCount : 0; }
    MethodRun run;
    double seconds;
    std::vector<Record> records;
};

// Plays stored samples as a function of time by taking the nearest one. Times past the end give 0,
// and so do negative ones, because a negative index turns into a huge size_t.
std::function<double(double)> from_samples(std::vector<float> x) {
    return [x = std::move(x)](double t) {
        const size_t i = static_cast<size_t>(std::lround(t * kSr));
        return i < x.size() ? static_cast<double>(x[i]) : 0.0;
    };
}

void expect_steady_f0(const F0Run& r, double f0) {
    const auto steady = r.steady();
    // Without this minimum the loop below could pass on an empty list. A failed ASSERT leaves this
    // helper but not the test that called it.
    ASSERT_GT(steady.size(), 100u);
    std::vector<double> f;
    for (const Record& s : steady) {
        // Single records may be off by 2 percent but their median by 0.5 percent only: for 220 Hz
        // that is 4.4 Hz and 1.1 Hz.
        EXPECT_NEAR(s.values[0], f0, 0.02 * f0) << s.time;
        f.push_back(s.values[0]);
    }
    EXPECT_NEAR(median(f), f0, 0.005 * f0);
}

TEST(F0Signals, Tones) {
    const struct {
        const char* name;
        std::function<double(double)> signal;
        double seconds, f0;
    } cases[] = {
        {"harm220", [](double t) { return harmonic(t, 220); }, 3, 220},
        {"missing200", [](double t) { return harmonic(t, 200, 2); }, 2, 200},
        {"vowel120", from_samples(vowel(120, 2)), 2, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F0Run r("fm50,fM1000", c.signal, c.seconds);
        // One record per analysed frame, each stamped with its own time.
        EXPECT_EQ(static_cast<int>(r.records.size()), r.frames());
        // Strictly rising times rule out a record that is delivered twice or out of order.
        for (size_t i = 1; i < r.records.size(); ++i) EXPECT_GT(r.records[i].time, r.records[i - 1].time);
        for (const Record& rec : r.records) EXPECT_EQ(rec.values.size(), 4u);
        expect_steady_f0(r, c.f0);
        for (const Record& rec : r.steady()) EXPECT_GT(rec.values[2], 0.0f);
    }
}

TEST(F0Signals, Vibrato) {
    F0Run r("fm50,fM1000", from_samples(vibrato(3)), 3);
    const auto steady = r.steady();
    ASSERT_GT(steady.size(), 100u);
    // The expected f0 is taken at the record's own time, so a wrong time stamp shows up as a wrong
    // frequency too.
    for (const Record& s : steady) EXPECT_NEAR(s.values[0], vibrato_f0(s.time), 0.03 * vibrato_f0(s.time)) << s.time;
}

TEST(F0Signals, SilenceGivesZeroRecords) {
    F0Run r("", [](double) { return 0.0; }, 1);
    ASSERT_GT(r.records.size(), 100u);
    EXPECT_EQ(static_cast<int>(r.records.size()), r.frames());
    for (const Record& rec : r.records) EXPECT_EQ(rec.values, (std::vector<float>(4, 0.0f))) << rec.time;
}

// Smoothing delays the output, yet a record must keep the time of the frame it describes. Equal
// counts also show that the frames still queued at the end are flushed.
TEST(F0Signals, SmoothedRunKeepsFrameTimes) {
    F0Run plain("fm50,fM1000", [](double t) { return harmonic(t, 220); }, 1);
    F0Run smoothed("fm50,fM1000,sm5", [](double t) { return harmonic(t, 220); }, 1);
    ASSERT_EQ(smoothed.records.size(), plain.records.size());
    for (size_t i = 0; i < plain.records.size(); ++i) EXPECT_EQ(smoothed.records[i].time, plain.records[i].time);
}

TEST(F0Signals, ThreeCandidates) {
    F0Run r("fm50,fM1000,n3", [](double t) { return harmonic(t, 220); }, 1);
    ASSERT_FALSE(r.records.empty());
    for (const Record& rec : r.records) {
        ASSERT_EQ(rec.values.size(), 12u);
        // Elements 1, 5 and 9 are the scores of the three candidates, which must not rise from one
        // to the next.
        EXPECT_GE(rec.values[1], rec.values[5]);
        EXPECT_GE(rec.values[5], rec.values[9]);
    }
}

TEST(F0Signals, ConfidenceRating) {
    F0Run r("fm50,fM1000,C", [](double t) { return harmonic(t, 220); }, 3);
    EXPECT_EQ(r.method().mRater->mWindows.size(), 16u);
    EXPECT_EQ(static_cast<int>(r.records.size()), r.frames());
    std::vector<double> scores;
    for (const Record& rec : r.records) {
        ASSERT_EQ(rec.values.size(), 4u);
        EXPECT_GE(rec.values[3], 0.0f);
        EXPECT_LE(rec.values[3], 1.0f);
        // A record without an f0 has nothing to rate, so its confidence has to be 0 as well.
        if (rec.values[0] == 0.0f) {
            EXPECT_EQ(rec.values[3], 0.0f);
        }
    }
    for (const Record& rec : r.steady()) scores.push_back(rec.values[3]);
    EXPECT_GE(median(scores), 0.9);
    // The rating leaves the other three floats as the unrated run gives them.
    F0Run plain("fm50,fM1000", [](double t) { return harmonic(t, 220); }, 3);
    ASSERT_EQ(plain.records.size(), r.records.size());
    for (size_t i = 0; i < r.records.size(); ++i) {
        EXPECT_EQ(plain.records[i].time, r.records[i].time);
        // Exact comparison of the first three floats; the fourth is left out because the rating
        // writes its score there.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(plain.records[i].values[k], r.records[i].values[k]);
    }
}

TEST(F0Signals, ConfidenceOnNoiseSilenceAndCandidates) {
    {
        F0Run r("C", from_samples(noise(2)), 2);
        std::vector<double> scores;
        for (const Record& rec : r.steady()) scores.push_back(rec.values[3]);
        EXPECT_LT(median(scores), 0.5);
    }
    {
        F0Run r("C", [](double) { return 0.0; }, 0.5);
        ASSERT_FALSE(r.records.empty());
        for (const Record& rec : r.records) EXPECT_EQ(rec.values, (std::vector<float>(4, 0.0f)));
    }
    {
        // With the rating on, the request for three candidates falls back to one, hence four
        // floats and not twelve.
        F0Run r("fm50,fM1000,n3,C", [](double t) { return harmonic(t, 220); }, 1);
        EXPECT_EQ(static_cast<int>(r.records.size()), r.frames());
        for (const Record& rec : r.records) EXPECT_EQ(rec.values.size(), 4u);
    }
}

TEST(F0Signals, Demodulation) {
    {
        F0Run r("fm50,fM1000,Cdem", from_samples(vibrato(3)), 3);
        EXPECT_EQ(static_cast<int>(r.records.size()), r.frames());
        for (size_t i = 1; i < r.records.size(); ++i) EXPECT_GT(r.records[i].time, r.records[i - 1].time);
        std::vector<double> scores;
        for (const Record& rec : r.steady()) scores.push_back(rec.values[3]);
        // The bound is lower than the 0.9 asked of the steady tone, since f0 moves within the
        // window here.
        EXPECT_GE(median(scores), 0.5);
    }
    // Without a glide nothing is resampled: the same scores as without demodulation.
    F0Run dem("fm50,fM1000,Cdem", [](double t) { return harmonic(t, 220); }, 1.5);
    F0Run plain("fm50,fM1000,C", [](double t) { return harmonic(t, 220); }, 1.5);
    ASSERT_EQ(dem.records.size(), plain.records.size());
    for (size_t i = 0; i < dem.records.size(); ++i) {
        EXPECT_EQ(dem.records[i].time, plain.records[i].time);
        EXPECT_NEAR(dem.records[i].values[3], plain.records[i].values[3], 1e-6) << dem.records[i].time;
    }
}

// A second pass after reset gives the same records.
TEST(F0Signals, ResetRepeats) {
    // These settings keep frames queued between calls, so frames left over from the first pass
    // would change the second one.
    for (const char* params : {"fm50,fM1000,sm5", "fm50,fM1000,C", "fm50,fM1000,Cdem"}) {
        SCOPED_TRACE(params);
        F0Run r(params, from_samples(vibrato(1)), 1);
        // A copy, because records is cleared before the second pass fills it again.
        const std::vector<Record> first = r.records;
        r.records.clear();
        r.run.steps.clear();
        // The chain is reset from the source to the analysis before collect() runs it again.
        r.run.channel->reset();
        r.run.pre->reset();
        r.run.analysis->reset();
        r.collect();
        ASSERT_EQ(r.records.size(), first.size());
        for (size_t i = 0; i < first.size(); ++i) {
            EXPECT_EQ(r.records[i].time, first[i].time);
            EXPECT_EQ(r.records[i].values, first[i].values);
        }
    }
}

}  // namespace

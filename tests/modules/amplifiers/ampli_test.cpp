// The amplifier module's step, and the gain and envelope models against frames written by the test.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "amp_fixture.h"
#include "modules/amplifiers/envfollow.h"
#include "modules/amplifiers/gainfollow.h"
#include "modules/amplifiers/tremolo.h"

using namespace amp_test;

namespace {

// ---- The module

TEST(Amplifier, FramesWithoutIntervalsOrWithTheEndMarkEndTheOutput) {
    // The two end conditions are tried one at a time: first the interval list is emptied with the
    // end mark clear, then the list is restored and the mark set. The good frame before them shows
    // that the amplifier was running. An end through missing intervals does not set the mark in
    // the output frame.
    Rig rig;
    rig.g.mProc.mAmpGain = 0.5f;
    rig.attach(new_gainfollow(nullptr, &rig.g, rig.g.mProc, 0));
    ASSERT_EQ(rig.feed({1, 2, 3}, 0.1), kRunFrame);
    rig.input.mHeader.origTimes.resize(0);
    EXPECT_EQ(rig.amp->run(true), kRunEnd);
    EXPECT_EQ(rig.amp->mOutFrame->mHeader.mEndOfData, 0);
    rig.input.mHeader.origTimes.resize(2);
    rig.input.mHeader.mEndOfData = 1;
    EXPECT_EQ(rig.amp->run(true), kRunEnd);
}

// The tremolo is used because it keeps a position that moves on by one per sample: after the first
// frame of two samples it is 2, and an empty frame must leave it there.
TEST(Amplifier, AFrameWithoutSamplesWritesNothing) {
    Rig rig;
    rig.g.mProc.mTremoloShape = 2;
    rig.attach(new_tremolo(rig.file("trem.txt", "0 6 1\n"), &rig.g, rig.g.mProc, 0));
    ASSERT_EQ(rig.feed({0.25f, 0.25f}, 0.0), kRunFrame);
    DataFrame& out = *rig.amp->mOutFrame;
    // A marker in the output: the run with no valid samples must leave it as it is.
    out.mData[0] = 7.0f;
    // The block holds room for samples, but none is valid.
    rig.input.resize(4);
    rig.input.mHeader.mSampleCount = 0;
    ASSERT_EQ(rig.amp->run(true), kRunFrame);
    EXPECT_EQ(out.mData[0], 7.0f);
    EXPECT_EQ(static_cast<Tremolo&>(*rig.amp->model).tablePos, 2);
}

// With a gain of 2 the first frame fills four output samples. The second run declares only two of
// them valid, so sample 0 is written again and sample 2 must keep its marker, although the input
// there still holds a 1 that would give 2.
TEST(Amplifier, OnlyTheValidSamplesOfABlockAreProcessed) {
    Rig rig;
    rig.g.mProc.mAmpGain = 2.0f;
    rig.attach(new_gainfollow(nullptr, &rig.g, rig.g.mProc, 0));
    ASSERT_EQ(rig.feed({1, 1, 1, 1}, 0.1), kRunFrame);
    rig.input.mHeader.mSampleCount = 2;
    // The loop over samples must be bounded by mSampleCount: going by this step would run past the
    // four samples of the block.
    rig.input.mHeader.frameStep = 4000.0;  // a stretched block's step, beyond the block
    rig.amp->mOutFrame->mData[2] = 5.0f;
    ASSERT_EQ(rig.amp->run(true), kRunFrame);
    EXPECT_EQ(rig.amp->mOutFrame->mData[0], 2.0f);
    EXPECT_EQ(rig.amp->mOutFrame->mData[2], 5.0f);
}

// The amplifier is made outside the checked call, so only the connection can produce the expected
// error. attach takes ownership before it connects, so the rig still frees the amplifier after the
// refusal.
TEST(Amplifier, ANonSignalInputIsRefusedAtConnection) {
    Rig rig;
    rig.input.mCode = 0x200;
    Module_Amplifier* amp = new_gainfollow(nullptr, &rig.g, rig.g.mProc, 0);
    EXPECT_EQ(fatalText([&] { rig.attach(amp); }), errorText("ampli:connectformaterror"));
}

// 22050 samples at 44100 Hz give 0.5 s. The global pointer has to be set before attach, since the
// tests read lastTime right after it. In the second rig the position is given in seconds only, and
// lastTime stays 0.
TEST(Amplifier, TheFirstTimeIsChannelZerosBeginPosition) {
    Rig rig;
    TimePosition begin;
    begin.samples = 22050;
    rig.g.mFirstInputBegin = &begin;
    Module_Amplifier& amp = rig.attach(new_gainfollow(nullptr, &rig.g, rig.g.mProc, 0));
    EXPECT_DOUBLE_EQ(amp.lastTime, 0.5);
    EXPECT_EQ(amp.mKind, kKindProcessing);
    EXPECT_EQ(amp.mType, 1537u);

    Rig unset;
    TimePosition seconds;
    seconds.seconds = 1.0;
    unset.g.mFirstInputBegin = &seconds;
    EXPECT_EQ(unset.attach(new_gainfollow(nullptr, &unset.g, unset.g.mProc, 0)).lastTime, 0.0);
}

// ---- The gain follower

TEST(GainFollow, AConstantGainScalesEverySample) {
    // Exact comparison is possible because multiplying by 0.5 only lowers the exponent of a float:
    // half of 0.3f is exactly 0.15f.
    Rig rig;
    rig.g.mProc.mAmpGain = 0.5f;
    rig.attach(new_gainfollow(nullptr, &rig.g, rig.g.mProc, 0));
    ASSERT_EQ(rig.feed({1.0f, -0.3f, 0.7f}, 0.1), kRunFrame);
    EXPECT_EQ(rig.output(), (std::vector<float>{0.5f, -0.15f, 0.35f}));
}

// The gain of sample i of a frame: samples are spread between the previous frame time p and this
// frame's c at p + (c - p) (i + 1) / (n + 1).
struct GainCase {
    // Also the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* file;
    // The expected gain at t seconds.
    double (*gain)(double t);
};

class GainFile : public ::testing::TestWithParam<GainCase> {};

TEST_P(GainFile, FollowsTheBreakPointsPerSample) {
    const GainCase& c = GetParam();
    Rig rig;
    rig.attach(new_gainfollow(rig.file("gain.txt", c.file), &rig.g, rig.g.mProc, 0));
    // Two seconds of signal, enough to reach the last break point of each file.
    const int hop = 1000, total = 88200;
    const std::vector<float> out = rig.run_constant(1.0f, total, hop);
    ASSERT_EQ(out.size(), static_cast<size_t>(total));
    for (int start = 0; start < total; start += hop) {
        const int n = std::min(hop, total - start);
        const double p = start / kRate, now = (start + n) / kRate;
        for (int i = 0; i < n; ++i) {
            // With 1000 samples, sample 0 lies 1/1001 of the way from p to now and the last one
            // 1000/1001, so no sample falls on a frame time itself. The first p is 0, as lastTime
            // is when no begin position is set.
            const double t = p + (now - p) * (i + 1) / (n + 1);
            ASSERT_NEAR(out[static_cast<size_t>(start + i)], c.gain(t), 1e-5) << c.name << " sample " << start + i;
        }
    }
}

// Before its first break point a file holds that point's gain, as late_start shows. Pairs may
// share a line or be parted by blank lines and tabs.
INSTANTIATE_TEST_SUITE_P(
    Files, GainFile,
    ::testing::Values(GainCase{"single", "0 0.5\n", [](double) { return 0.5; }},
                      GainCase{"ramp", "0 0 2 1\n", [](double t) { return t / 2; }},
                      GainCase{"late_start", "1 0.5\n2 1\n", [](double t) { return t < 1 ? 0.5 : 0.5 + (t - 1) / 2; }},
                      GainCase{"pairs_spread_over_lines", "\n0 1\n\n 1 3\t2 1\n",
                               [](double t) { return t < 1 ? 1 + 2 * t : 3 - 2 * (t - 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GainFollow, AfterTheLastPairTheLastInterpolatedGainHolds) {
    Rig rig;
    rig.attach(new_gainfollow(rig.file("gain.txt", "0 1 0.5 0\n"), &rig.g, rig.g.mProc, 0));
    const std::vector<float> out = rig.run_constant(1.0f, 44100, 1000);
    // Sample 23050, past the frame that holds the last break point at sample 22050. The held gain
    // is the last one interpolated, not the file's 0, hence the tolerance below; the gain falls by
    // about 0.000045 per sample.
    const int from = static_cast<int>(0.5 * kRate) + 1000;
    for (size_t k = static_cast<size_t>(from); k < out.size(); ++k) ASSERT_EQ(out[k], out[static_cast<size_t>(from)]) << k;
    EXPECT_NEAR(out[static_cast<size_t>(from)], 0.0, 0.001);
}

TEST(GainFollow, TimesRunningBackwardsRestartTheFile) {
    Rig rig;
    // Up to 1 at 1 s, down to 0 at 2 s.
    rig.attach(new_gainfollow(rig.file("gain.txt", "0 0 1 1 2 0\n"), &rig.g, rig.g.mProc, 0));
    const int n = 999;
    // Feeds one frame stamped `to` and compares each gain. `from` only serves the expected values
    // and must equal the time of the frame fed before, which the amplifier remembers by itself.
    auto check = [&](double from, double to, double (*gain)(double)) {
        ASSERT_EQ(rig.feed(std::vector<float>(n, 1.0f), to), kRunFrame);
        const std::vector<float> out = rig.output();
        for (int i = 0; i < n; ++i) {
            const double t = from + (to - from) * (i + 1) / (n + 1);
            ASSERT_NEAR(out[static_cast<size_t>(i)], gain(t), 1e-5) << from << " to " << to << ": " << i;
        }
    };
    check(0.0, 1.5, [](double t) { return t < 1 ? t : 2 - t; });
    // Back within the falling part.
    check(1.5, 1.2, [](double t) { return 2 - t; });
    // Back again, from below the peak: the file restarts from its first pair, so the rise is
    // found again (the points ahead alone would continue the fall).
    ASSERT_EQ(rig.feed(std::vector<float>(n, 1.0f), 0.95), kRunFrame);
    // If the fall were merely continued backwards, the gain at 0.5 s would be 1.5 instead of 0.5.
    check(0.95, 0.5, [](double t) { return t < 1 ? t : 2 - t; });
    // And onwards.
    check(0.5, 1.0, [](double t) { return t; });
}

// A faulty gain file and the parts of its error text: class name, `context` and message, joined
// without separators.
struct GainError {
    const char* name;
    const char* file;
    const char* context;
    const char* key;
    const char* argument;  // of the key's text; null: none, "@" the file's path
};

class GainFileError : public ::testing::TestWithParam<GainError> {};

TEST_P(GainFileError, IsAParameterFileError) {
    const GainError& c = GetParam();
    Rig rig;
    const char* path = rig.file("gain.txt", c.file);
    std::string text;
    try {
        // Creation and run both stand inside the try, because a file may be refused when the model
        // is set up (fct_init) or when pairs are read (fct_read).
        rig.attach(new_gainfollow(path, &rig.g, rig.g.mProc, 0));
        rig.run_constant(1.0f, 44100, 1000);
        FAIL() << c.name << ": no error";
    } catch (const krv_2_99_94::ParameterFileError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        text = e.what();
    }
    std::string expected = std::string("Korvane::ParameterFileError") + c.context;
    // Without an argument the catalogue text is taken as it is; otherwise the argument is put into
    // it.
    if (!c.argument)
        expected += lang_getmessage(c.key);
    else
        expected += catalogueText(c.key, std::string(c.argument) == "@" ? path : c.argument);
    EXPECT_EQ(text, expected) << c.name;
}

// The reported text runs from the first unreadable word to the end of its line, "# gain" included.
// A number with a tail is refused whole: "0.5x" is not read as 0.5.
INSTANTIATE_TEST_SUITE_P(
    Files, GainFileError,
    ::testing::Values(GainError{"empty", "", "GainFollow::fct_init", "ampli-gain:empty", nullptr},
                      GainError{"only_blanks", " \n\t\n", "GainFollow::fct_init", "ampli-gain:empty", nullptr},
                      GainError{"time_goes_back", "0 1 0.5 1\n0.25 1\n", "GainFollow::fct_read",
                                "general:badtimeorder", "@"},
                      GainError{"a_word", "0 1\n0.5 loud # gain\n", "GainFollow::fct_read", "general:nomatchparams",
                                "loud # gain"},
                      GainError{"a_number_with_a_tail", "0 1 0.5x 2\n", "GainFollow::fct_read",
                                "general:nomatchparams", "0.5x 2"},
                      GainError{"a_pair_without_its_gain", "0 1\n3", "GainFollow::fct_read",
                                "general:nomatchparams", "3"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The envelope follower

TEST(EnvFollow, PassesTheSoundThroughAndKeepsItsPower) {
    // The gain setting of 2 ends up as the model's power and must not scale the samples.
    Rig rig;
    rig.g.mProc.mAmpGain = 2.0f;
    Module_Amplifier& amp = rig.attach(new_envfollow(nullptr, &rig.g, rig.g.mProc, 0));
    ASSERT_EQ(rig.feed({0.1f, -0.2f, 0.3f}, 0.1), kRunFrame);
    EXPECT_EQ(rig.output(), (std::vector<float>{0.1f, -0.2f, 0.3f}));
    EXPECT_EQ(static_cast<EnvFollow&>(*amp.model).power, 2.0);
}

// The numbers are taken as pairs of time and value: (0, 1) is the current point and (2, 3) the
// next. When the first pair lies after 0, as in "1 4", its value 4 is also used for the time
// before it, with kAmpliTimeBefore as the earlier time.
TEST(EnvFollow, ReadsTheFirstBreakPointsOfItsFile) {
    Rig rig;
    Module_Amplifier& starting = rig.attach(new_envfollow(rig.file("a.txt", "0 1 2 3 4 5\n"), &rig.g, rig.g.mProc, 0));
    auto& model = static_cast<EnvFollow&>(*starting.model);
    EXPECT_EQ(model.prevTime, 0.0);
    EXPECT_EQ(model.nextTime, 2.0);
    EXPECT_EQ(model.nextValue, 3.0);

    Rig late;
    auto& later = static_cast<EnvFollow&>(*late.attach(new_envfollow(late.file("b.txt", "1 4\n"), &late.g,
                                                                      late.g.mProc, 0)).model);
    EXPECT_EQ(later.prevTime, kAmpliTimeBefore);
    EXPECT_EQ(later.prevValue, 4.0);

    Rig empty;
    const char* path = empty.file("c.txt", "");
    // An empty file is refused at creation, before any connection.
    EXPECT_EQ(fatalText([&] { new_envfollow(path, &empty.g, empty.g.mProc, 0); }),
              errorText("ampli-envelop:empty"));
}

}  // namespace

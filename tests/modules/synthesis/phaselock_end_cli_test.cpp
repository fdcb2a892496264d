// A sound that stops abruptly at the end of the file, stretched or transposed through the program:
// the last 20 ms stay at the level of the middle, as the unchanged resynthesis keeps them. 2 s of
// a sine at -6.02 dBFS cut off at the last sample: 440 Hz; in stereo 440 Hz left and 660 Hz
// right, or 440 Hz in both with the right channel 0.5 rad ahead (for the channels kept in phase).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sound_files.h"
#include "test_support.h"

namespace {

constexpr int kRate = 44100;

double peakDb(const krvtest::SoundData& s, int channel, int64_t first, int64_t last) {
    double p = 0.0;
    for (int64_t i = std::max<int64_t>(first, 0); i < std::min(last, s.frames); ++i)
        p = std::max(p, std::fabs(s.at(i, channel)));
    return 20.0 * std::log10(std::max(p, 1e-12));
}

enum class Input { Mono, TwoTones, OneTone };

struct EndCase {
    const char* name;
    Input input;
    std::vector<std::string> options;
};

TEST(PhaseLockAtEnd, AbruptEndKeepsTheLevel) {
    krvtest::TempDir dir;
    const auto mono = krvtest::write_sound(dir.path() / "sine.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 2 * kRate,
                                           [](int64_t i, int) { return 0.5 * std::sin(2 * M_PI * 440.0 * i / kRate); });
    const auto stereo =
        krvtest::write_sound(dir.path() / "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 2 * kRate,
                             [](int64_t i, int c) { return 0.5 * std::sin(2 * M_PI * (c ? 660.0 : 440.0) * i / kRate); });
    const auto inPhase = krvtest::write_sound(
        dir.path() / "inphase.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 2 * kRate,
        [](int64_t i, int c) { return 0.5 * std::sin(2 * M_PI * 440.0 * i / kRate + (c ? 0.5 : 0.0)); });
    // Before the end was locked as a whole the stretched runs ended 2.5 to 4 dB louder.
    const std::vector<EndCase> cases = {
        {"identity", Input::Mono, {}},
        {"stretch 2", Input::Mono, {"-D2"}},
        {"transposition 300 cents", Input::Mono, {"-trans", "300"}},
        {"stretch 2, transients kept", Input::Mono, {"-D2", "-P1"}},
        {"stretch 1.5", Input::Mono, {"-D1.5"}},
        {"stereo, stretch 2", Input::TwoTones, {"-D2"}},
        {"stereo, transposition 300 cents", Input::TwoTones, {"-trans", "300"}},
        {"stereo, stretch 2, channels in phase below 1000 Hz", Input::OneTone, {"-D2", "-icps", "1000"}},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto output = dir.path() / "out.wav";
        std::vector<std::string> args{KRV_PROGRAM, "-A", "-Z", "-OsWf"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto& input = c.input == Input::Mono ? mono : c.input == Input::TwoTones ? stereo : inPhase;
        const int channels = c.input == Input::Mono ? 1 : 2;
        args.insert(args.end(), {"-S", input.string(), output.string()});
        const krvtest::RunResult run = krvtest::run_program(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const krvtest::SoundData s = krvtest::read_sound(output);
        ASSERT_EQ(s.channels, channels);
        const int64_t n = s.frames;
        const int64_t tail = kRate / 50;
        for (int channel = 0; channel < channels; ++channel) {
            SCOPED_TRACE(channel);
            const double middle = peakDb(s, channel, n / 2 - tail, n / 2 + tail);
            const double last = peakDb(s, channel, n - tail, n);
            EXPECT_NEAR(middle, -6.02, 0.1);
            EXPECT_LE(last - middle, 0.5);
            // Nor a hole before the end.
            EXPECT_GE(last - middle, -1.0);
        }
    }
}

}  // namespace

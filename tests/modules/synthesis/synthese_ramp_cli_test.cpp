// "-ramp" through the program on a generated sine: the synthesised sound fades in at its start
// and out at its end, with and without a stretch or a transposition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sound_files.h"
#include "test_support.h"

namespace {

double peak(const krvtest::SoundData& s, int64_t first, int64_t last) {
    double p = 0.0;
    for (int64_t i = std::max<int64_t>(first, 0); i < std::min(last, s.frames); ++i) p = std::max(p, std::fabs(s.at(i, 0)));
    return p;
}

TEST(SynthRamp, FadesInAndOut) {
    krvtest::TempDir dir;
    const auto input = krvtest::write_sound(dir.path() / "sine.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100,
                                            [](int64_t i, int) { return 0.5 * std::sin(2 * M_PI * 440.0 * i / 44100); });
    for (const char* transformation : {"", "-D2", "-trans 700"}) {
        SCOPED_TRACE(transformation);
        std::vector<std::string> with{KRV_PROGRAM, "-A", "-Z", "-OsWf"};
        if (*transformation) {
            const std::string t = transformation;
            with.push_back(t.substr(0, t.find(' ')));
            if (t.find(' ') != std::string::npos) with.push_back(t.substr(t.find(' ') + 1));
        }
        std::vector<std::string> without = with;
        with.push_back("-ramp");
        for (auto* args : {&with, &without}) args->insert(args->end(), {"-S", input.string()});
        with.push_back((dir.path() / "ramp.wav").string());
        without.push_back((dir.path() / "plain.wav").string());
        ASSERT_EQ(krvtest::run_program(with).status, 0);
        ASSERT_EQ(krvtest::run_program(without).status, 0);
        const krvtest::SoundData ramp = krvtest::read_sound(dir.path() / "ramp.wav");
        const krvtest::SoundData plain = krvtest::read_sound(dir.path() / "plain.wav");
        const int64_t n = ramp.frames;
        EXPECT_NEAR(peak(ramp, n / 2 - 1000, n / 2 + 1000), 0.5, 0.02);
        // The unfaded run keeps the level to its last samples; the faded one falls to silence.
        EXPECT_GT(peak(plain, 0, 32), 0.3);
        EXPECT_GT(peak(plain, n - 300, n - 200), 0.3);
        // (After a transposition the resampler's kernel spreads the last faded samples a little.)
        EXPECT_LT(peak(ramp, 0, 32), 0.05);
        EXPECT_LT(peak(ramp, n - 32, n), 0.1);
    }
}

}  // namespace

// Analysis and resynthesis driven by position files that jump about in the input, run through
// the program on a generated 440 Hz sine: a jump, forward or back and however far, takes one
// synthesis hop of output like a step does, and the output carries the tone read at the new place.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "modules/idata/idata_fixtures.h"
#include "test_support.h"

namespace {

constexpr int kRate = 44100;
constexpr double kFrequency = 440.0;
constexpr double kAmplitude = 0.5;

std::vector<float> read_mono(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f || info.channels != 1) {
        if (f) sf_close(f);
        return {};
    }
    std::vector<float> samples(static_cast<size_t>(info.frames));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    return samples;
}

// Level of the tone over [first, last): the Hann-weighted complex amplitude, scaled so that a
// sine of amplitude a gives a.
double toneLevel(const std::vector<float>& s, int first, int last) {
    std::complex<double> sum = 0.0;
    const int n = last - first;
    for (int i = first; i < last; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (i - first) / n);
        sum += w * static_cast<double>(s[static_cast<size_t>(i)]) * std::polar(1.0, -2 * M_PI * kFrequency * i / kRate);
    }
    return 2 * std::abs(sum) / (n * 0.5);
}

// A script of frames made of the given lines followed by `steps` forward steps.
std::string script(const std::string& lines, int steps) {
    std::string text = lines;
    for (int i = 0; i < steps; ++i) text += "f\n";
    return text;
}

int lineCount(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

struct PositionJumpRuns : ::testing::Test {
    static void SetUpTestSuite() {
        dir = new krvtest::TempDir;
        idata_test::write_sound(dir->path() / "tone.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate,
                                [](int i, int) { return kAmplitude * std::sin(2 * M_PI * kFrequency * i / kRate); });
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static krvtest::RunResult korvane(const std::string& positions, const std::string& name,
                                      const std::vector<std::string>& extra) {
        const auto file = dir->write(name + ".txt", positions);
        std::vector<std::string> args{KRV_PROGRAM, "-A", "-Z"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-Ipos", file.string(), "-S" + (dir->path() / "tone.wav").string(),
                                 (dir->path() / (name + ".wav")).string()});
        return krvtest::run_program(args);
    }
    static std::vector<float> output(const std::string& name) { return read_mono(dir->path() / (name + ".wav")); }
    static krvtest::TempDir* dir;
};

krvtest::TempDir* PositionJumpRuns::dir = nullptr;

TEST_F(PositionJumpRuns, JumpsTakeOneHopAndReadTheTone) {
    struct Case {
        const char* name;
        std::string lines;
    };
    const std::vector<Case> cases = {
        {"back_far", script("0\n5000\n1000\n3000\n", 12)},
        {"back_then_steps_back", "0\n8000\n2000\nb\nb\nb\n6000\nb\nb\nb\nb\nb\nb\nb\nb\nb\n"},
        {"back_within_a_window", script("0\n4000\n3700\n3400\n3100\n", 10)},
        {"back_to_the_start", script("0\n30000\n0\n", 12)},
        {"back_and_forth", script("0\n20000\n3000\n15000\n100\n9000\n", 10)},
        {"forward_far", script("0\n1000\n5000\n", 12)},
    };
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"-mt", "2"}, std::vector<std::string>{"-parover", "4"}}) {
        for (const Case& c : cases) {
            std::string name = c.name;
            if (!extra.empty()) name.append("_").append(extra[0], 1);  // "-mt" gives "_mt"
            SCOPED_TRACE(name);
            // The same number of frames in plain steps sets the expected length.
            const std::string steps = script("0\n", lineCount(c.lines) - 1);
            const auto reference = korvane(steps, name + "_steps", extra);
            ASSERT_EQ(reference.status, 0) << reference.err;
            const std::vector<float> expected = output(name + "_steps");
            ASSERT_GT(expected.size(), 1024u);

            const auto run = korvane(c.lines, name, extra);
            ASSERT_EQ(run.status, 0) << run.err;
            const std::vector<float> s = output(name);
            EXPECT_EQ(s.size(), expected.size());
            ASSERT_GT(s.size(), 1024u);

            float peak = 0.0f;
            for (float v : s) {
                ASSERT_TRUE(std::isfinite(v));
                peak = std::max(peak, std::fabs(v));
            }
            EXPECT_LT(peak, 1.2 * kAmplitude);
            // Every stretch of the output past the fade-in carries the tone at its level (within 1.5 dB).
            const int block = 512;
            for (int first = block; first + block <= static_cast<int>(s.size()); first += block / 2) {
                const double level = toneLevel(s, first, first + block);
                EXPECT_NEAR(20 * std::log10(level / kAmplitude), 0.0, 1.5) << "at " << first;
            }
        }
    }
}

}  // namespace

// The freeze analyses through the program: a frozen glide and a frozen harmonic tone, a frozen
// stretch inserted at a freeze point, repeatable output, and the refused arguments.
#include <gtest/gtest.h>

#include <fstream>

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/analysis/fft_method_fixture.h"
#include "modules/idata/idata_fixtures.h"
#include "program_suite.h"
#include "runtime/langmessages.h"
#include "test_support.h"

namespace {

using fft_test::formatted;

constexpr double kRate = 44100;
constexpr double kWindow = 1024 / kRate;  // the default window

struct Sound {
    std::vector<float> x;
    double seconds() const { return x.size() / kRate; }
};

Sound read_sound(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    Sound s;
    if (!file) return s;
    s.x.resize(static_cast<size_t>(info.frames));
    sf_readf_float(file, s.x.data(), info.frames);
    sf_close(file);
    return s;
}

// Frequency (1 Hz grid) of the strongest component of 0.3 s from t on, between lo and hi Hz.
double strongest(const Sound& s, double t, double lo, double hi) {
    const size_t first = static_cast<size_t>(t * kRate), count = static_cast<size_t>(0.3 * kRate);
    double best = 0, at = 0;
    for (double f = lo; f <= hi; f += 1) {
        double c = 0, q = 0;
        for (size_t i = 0; i < count; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / count);
            c += w * s.x[first + i] * std::cos(2 * M_PI * f * i / kRate);
            q += w * s.x[first + i] * std::sin(2 * M_PI * f * i / kRate);
        }
        if (c * c + q * q > best) {
            best = c * c + q * q;
            at = f;
        }
    }
    return at;
}

// Power-weighted mean frequency over [0.9 f, 1.1 f] (1 Hz grid) of 0.3 s from t on: where a partial
// whose bins carry slightly different frequencies lies.
double centroid(const Sound& s, double t, double f) {
    const size_t first = static_cast<size_t>(t * kRate), count = static_cast<size_t>(0.3 * kRate);
    double sum = 0, weight = 0;
    for (double g = std::floor(0.9 * f); g <= 1.1 * f; g += 1) {
        double c = 0, q = 0;
        for (size_t i = 0; i < count; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / count);
            c += w * s.x[first + i] * std::cos(2 * M_PI * g * i / kRate);
            q += w * s.x[first + i] * std::sin(2 * M_PI * g * i / kRate);
        }
        sum += g * (c * c + q * q);
        weight += c * c + q * q;
    }
    return sum / weight;
}

double level_db(const Sound& s, double t, double length) {
    double sum = 0;
    const size_t first = static_cast<size_t>(t * kRate), count = static_cast<size_t>(length * kRate);
    for (size_t i = 0; i < count; ++i) sum += double(s.x[first + i]) * s.x[first + i];
    return 10 * std::log10(sum / count);
}

struct FreezeCli : krvtest::ProgramSuite<FreezeCli> {
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        dir = new krvtest::TempDir;
        const int length = 3 * 44100;
        auto write = [&](const char* name, double (*f)(double)) {
            idata_test::write_sound(dir->path() / name, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, length,
                                    [f](int i, int) { return f(i / kRate); });
        };
        write("glide.wav", [](double t) { return 0.5 * std::sin(2 * M_PI * (300 * t + 150 * t * t)); });
        write("harm220.wav", [](double t) {
            double v = 0;
            for (int k = 1; k <= 4; ++k) v += 0.3 / k * std::sin(2 * M_PI * 220 * k * t);
            return v;
        });
    }
};

// The glide (300 Hz + 300 Hz/s) frozen after 30 frames of 128 samples: its frequency stays within
// what the collected frames saw, 300 to about 330 Hz (+- 2 %), long after the glide went on.
TEST_F(FreezeCli, FrozenGlide) {
    const auto run = korvane("glide.wav", {"-Afreeze", "30", "-Z"}, "glide-frozen.wav");
    ASSERT_EQ(run.status, 0) << run.err;
    const Sound out = read_sound(path("glide-frozen.wav"));
    EXPECT_NEAR(out.seconds(), 3.0, kWindow);
    const double lastCollected = 300 + 300 * (30 * 128 / kRate + kWindow);
    for (double t : {0.5, 1.5, 2.5}) {
        const double f = strongest(out, t, 200, 1400);
        EXPECT_GE(f, 300 * 0.98) << t;
        EXPECT_LE(f, lastCollected * 1.02) << t;
    }
    // Repeatable, with one thread or two.
    const auto again = korvane("glide.wav", {"-Afreeze", "30", "-Z"}, "glide-again.wav");
    const auto threads = korvane("glide.wav", {"-mt", "2", "-Afreeze", "30", "-Z"}, "glide-threads.wav");
    ASSERT_EQ(again.status, 0) << again.err;
    ASSERT_EQ(threads.status, 0) << threads.err;
    EXPECT_EQ(read_sound(path("glide-again.wav")).x, out.x);
    EXPECT_EQ(read_sound(path("glide-threads.wav")).x, out.x);
}

// Steady partials keep their frequencies (1 %) and their level (2 dB). The first frames, which see
// the onset, give each bin a few outlying frequencies: a partial spreads a little around its place.
TEST_F(FreezeCli, FrozenHarmonicTone) {
    const auto run = korvane("harm220.wav", {"-Afreeze", "30", "-Z"}, "harm-frozen.wav");
    ASSERT_EQ(run.status, 0) << run.err;
    const Sound in = read_sound(path("harm220.wav")), out = read_sound(path("harm-frozen.wav"));
    for (double t : {0.5, 2.0}) {
        for (double f : {220.0, 440.0, 660.0}) EXPECT_NEAR(centroid(out, t, f), f, 0.01 * f) << t << " " << f;
        EXPECT_NEAR(level_db(out, t, 0.5), level_db(in, 1.0, 0.5), 2.0) << t;
    }
}

// A two-second stretch at 0.5 s: about 5 s of output, the input resuming after the stretch;
// with the simple end the output stops after the stretch and half a window.
TEST_F(FreezeCli, FreezePoints) {
    const auto natural = korvane("harm220.wav", {"-Anewfreeze", "0.5,2,0.25", "-Z"}, "points.wav");
    ASSERT_EQ(natural.status, 0) << natural.err;
    const Sound in = read_sound(path("harm220.wav")), out = read_sound(path("points.wav"));
    EXPECT_NEAR(out.seconds(), 5.0, kWindow + 128 / kRate);
    for (double t : {1.5, 4.0}) {
        EXPECT_NEAR(strongest(out, t, 150, 300), 220, 2.2) << t;
        EXPECT_NEAR(level_db(out, t, 0.3), level_db(in, 1.0, 0.3), 2.0) << t;
    }
    const auto simple = korvane("harm220.wav", {"-Anewfreeze", "0.5,2,0.25,e", "-Z"}, "points-end.wav");
    ASSERT_EQ(simple.status, 0) << simple.err;
    EXPECT_NEAR(read_sound(path("points-end.wav")).seconds(), 2.5 + kWindow / 2, 128 / kRate + 1e-9);
    const std::string file = dir->write("points.txt", "0.5 2 0.25 , 3 1 0.5 e\n").string();
    const auto fromFile = korvane("harm220.wav", {"-v", "-Anewfreeze", file, "-Z"}, "points-file.wav");
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
}

struct Refusal {
    std::vector<std::string> options;
    int status;
    std::string text;
};

TEST_F(FreezeCli, Refusals) {
    // The refusal quotes the count as it was typed: a word reads as 0.
    auto range = [](const char* typed, int value) {
        return formatted("leccmd:parameterrangei", 1, 2147483647,
                         (std::string("-Afreeze frame count \"") + typed + "\"").c_str(), value);
    };
    const Refusal cases[] = {
        {{"-Afreeze", "0", "-Z"}, 255, range("0", 0)},
        {{"-Afreeze", "abc", "-Z"}, 255, range("abc", 0)},
        {{"-Anewfreeze", "", "-Z"}, 214, formatted("analyse-newfreeze:paramsstrerr", "")},
        {{"-Anewfreeze", "0.5,2", "-Z"}, 214, formatted("analyse-newfreeze:paramsstrerr", "0.5,2")},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        const auto run = korvane("glide.wav", c.options, "refused.out");
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
        EXPECT_FALSE(std::filesystem::exists(path("refused.out")));
    }
}

// The pitched-percussion f0 analysis writes its f0 table through the f0 data writer: one line
// per frame, starting with the frame time.
TEST_F(FreezeCli, PitchedPercussionF0Table) {
    const auto run = korvane("glide.wav", {"-Af0p", "p1,p2.756,p5.404,d0.05", "-Oa"}, "f0p.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    std::ifstream in(path("f0p.txt"));
    std::string line;
    int lines = 0;
    double previous = -1.0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const double time = std::stod(line);
        EXPECT_GT(time, previous) << line;
        previous = time;
        ++lines;
    }
    EXPECT_GE(lines, 1);
}

}  // namespace

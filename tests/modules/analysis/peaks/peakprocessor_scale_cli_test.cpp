// The sinusoid/noise remix of "-vu_remix" (and "-vu_res") through the program, on a tone, white
// noise and 15 partials of 200 Hz over noise (44.1 kHz float WAV fixtures made here). Levels are
// measured on the known components: the partials (within 25 Hz) and the noise band above 3.2 kHz.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "dsp/rand48.h"
#include "modules/idata/idata_fixtures.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRate = 44100.0;

struct RemixRuns : ::testing::Test {
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        dir = new krvtest::TempDir;
        constexpr int kFloatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        Rand48 generator(0x2545f491);
        std::vector<double> noise(44100);
        for (double& v : noise) v = 0.1 * std::sqrt(3.0) * (2.0 * generator.next() - 1.0);  // RMS 0.1
        idata_test::write_sound(dir->path() / "tone440.wav", kFloatWav, 1, 44100,
                                [](int i, int) { return 0.5 * std::sin(2 * M_PI * 440.0 * i / kRate); });
        idata_test::write_sound(dir->path() / "noise.wav", kFloatWav, 1, 44100,
                                [&](int i, int) { return noise[size_t(i)]; });
        idata_test::write_sound(dir->path() / "harmnoise.wav", kFloatWav, 1, 44100, [&](int i, int) {
            double x = 0.0;
            for (int k = 1; k <= 15; ++k) x += 0.1 * std::sin(2 * M_PI * 200.0 * k * i / kRate);
            return x + noise[size_t(i)] * 0.274;
        });
        std::ofstream(dir->path() / "f0_200.txt") << "0 200\n10 200\n";
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static fs::path in(const char* name) { return dir->path() / name; }
    static krvtest::SoundData run(std::vector<std::string> options, const char* input) {
        const fs::path out = dir->path() / "out.wav";
        std::vector<std::string> args = {KRV_PROGRAM, "-Afft", "-Z", "-D1"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("-S" + in(input).string());
        args.push_back(out.string());
        const krvtest::RunResult result = krvtest::run_program(args);
        EXPECT_EQ(result.status, 0) << result.err;
        return krvtest::read_sound(out);
    }
    static krvtest::TempDir* dir;
};

krvtest::TempDir* RemixRuns::dir = nullptr;

double rmsDb(const krvtest::SoundData& s) {
    double p = 0.0;
    for (int64_t i = 0; i < s.frames; ++i) p += s.at(i, 0) * s.at(i, 0);
    return 10 * std::log10(p / double(s.frames) + 1e-30);
}

// Power of a Hann-windowed stretch of 8192 samples from 0.25 s, summed over the bins within
// [lo, hi] Hz.
double bandDb(const krvtest::SoundData& s, double lo, double hi) {
    constexpr int n = 8192;
    const int64_t start = 11025;
    std::vector<double> x(n);
    for (int j = 0; j < n; ++j) x[size_t(j)] = s.at(start + j, 0) * (0.5 - 0.5 * std::cos(2 * M_PI * j / n));
    double p = 0.0;
    for (int b = int(std::ceil(lo * n / kRate)); b <= int(std::floor(hi * n / kRate)); ++b) {
        // Rotation by recurrence: cheap and accurate enough over 8192 steps in double.
        const double w = 2 * M_PI * b / n;
        const double c = std::cos(w), sn = std::sin(w);
        double re = 0.0, im = 0.0, cr = 1.0, ci = 0.0;
        for (int j = 0; j < n; ++j) {
            re += x[size_t(j)] * cr;
            im -= x[size_t(j)] * ci;
            const double t = cr * c - ci * sn;
            ci = cr * sn + ci * c;
            cr = t;
        }
        p += re * re + im * im;
    }
    return 10 * std::log10(p + 1e-30);
}

double partialDb(const krvtest::SoundData& s, int k) { return bandDb(s, 200.0 * k - 25.0, 200.0 * k + 25.0); }
double noiseDb(const krvtest::SoundData& s) { return bandDb(s, 3200.0, 15000.0); }

TEST_F(RemixRuns, OverallLevels) {
    const double tone = rmsDb(krvtest::read_sound(in("tone440.wav")));
    EXPECT_LT(rmsDb(run({"-vu_remix", "0,1"}, "tone440.wav")), tone - 20.0);
    const double noise = rmsDb(krvtest::read_sound(in("noise.wav")));
    EXPECT_LT(rmsDb(run({"-vu_remix", "1,0"}, "noise.wav")), noise - 6.0);
}

// Unit levels give the plain run's samples. With the residual the rebuilt bins get their
// frequencies again from the phase advance, slightly differently from the analysis: the
// samples then differ by up to 2.5e-4 (5e-4 allowed).
TEST_F(RemixRuns, UnitLevelsChangeNothing) {
    const krvtest::SoundData plain = run({}, "harmnoise.wav");
    struct Case {
        std::vector<std::string> options;
        double tolerance;
    };
    const Case cases[] = {
        {{"-vu_remix", "1,1"}, 1e-4},
        {{"-vu_remix", "1,1", "-vu_res", "1"}, 5e-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.size());
        const krvtest::SoundData remixed = run(c.options, "harmnoise.wav");
        ASSERT_EQ(remixed.frames, plain.frames);
        double largest = 0.0;
        for (int64_t i = 0; i < plain.frames; ++i)
            largest = std::max(largest, std::fabs(remixed.at(i, 0) - plain.at(i, 0)));
        EXPECT_LE(largest, c.tolerance);
    }
}

// Removing either part of the harmonic sound: the other part stays.
TEST_F(RemixRuns, PartialsAndNoiseSeparately) {
    const krvtest::SoundData input = krvtest::read_sound(in("harmnoise.wav"));
    std::vector<double> partials(16);
    for (int k = 1; k <= 15; ++k) partials[size_t(k)] = partialDb(input, k);
    const double noise = noiseDb(input);

    const krvtest::SoundData noOnly = run({"-vu_remix", "0,1"}, "harmnoise.wav");
    for (int k = 1; k <= 15; ++k) EXPECT_LT(partialDb(noOnly, k), partials[size_t(k)] - 20.0) << "partial " << k;
    EXPECT_NEAR(noiseDb(noOnly), noise, 1.0);

    const krvtest::SoundData sinOnly = run({"-vu_remix", "1,0"}, "harmnoise.wav");
    for (int k = 1; k <= 15; ++k) EXPECT_NEAR(partialDb(sinOnly, k), partials[size_t(k)], 1.0) << "partial " << k;
    EXPECT_LT(noiseDb(sinOnly), noise - 6.0);

    // Below 5 f0 only (the region of the first peak above the limit is still remixed).
    const krvtest::SoundData low = run({"-vu_remix", "0,1,F5", "-F0", in("f0_200.txt").string()}, "harmnoise.wav");
    for (int k = 1; k <= 4; ++k) EXPECT_LT(partialDb(low, k), partials[size_t(k)] - 20.0) << "partial " << k;
    for (int k = 7; k <= 15; ++k) EXPECT_NEAR(partialDb(low, k), partials[size_t(k)], 1.0) << "partial " << k;
}

}  // namespace

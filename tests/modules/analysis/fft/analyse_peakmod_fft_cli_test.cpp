// Transposition inside the spectrum through the program ("-transmo 2", and "-transmo 1" upwards):
// the peaks move, the duration and the levels stay, no resampler runs. Fixtures: a 440 Hz sine
// (amplitude 0.5) and harm220 (k x 220 Hz, k = 1 .. 6, amplitude 0.2 / k), 3 s of 44.1 kHz float
// WAV; frequencies from a long FFT of the middle 20-80 % with parabolic interpolation.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/program_runs.h"
#include "resynthesis_measures.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace rs = krvtest::resynth;

namespace {

constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

struct Fixtures {
    krvtest::TempDir dir;
    std::vector<double> tone = rs::sine440(3.0);
    std::vector<double> harm = rs::harm220(3.0);
    fs::path tonePath = write(dir.path() / "tone440.wav", tone);
    fs::path harmPath = write(dir.path() / "harm220.wav", harm);

    static fs::path write(const fs::path& path, const std::vector<double>& x) {
        return krvtest::write_sound(path, kWavFloat, 1, int64_t(x.size()), [&](int64_t i, int) { return x[size_t(i)]; });
    }
};

Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

std::vector<double> samples(const krvtest::SoundData& s) {
    std::vector<double> x(size_t(s.frames));
    for (int64_t i = 0; i < s.frames; ++i) x[size_t(i)] = s.at(i, 0);
    return x;
}

// korvane -Afft -Z <options> -S <input> <name>; the output's samples, the run's printout in *run.
std::vector<double> transpose(const std::vector<std::string>& options, const fs::path& input, const char* name,
                              krvtest::RunResult* run = nullptr) {
    const fs::path out = fixtures().dir.path() / name;
    fs::remove(out);
    std::vector<std::string> args{"-Afft", "-Z"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-S", input.string(), out.string()});
    const krvtest::RunResult result = krvtest::korvane(args);
    EXPECT_EQ(result.status, 0) << result.err;
    if (run) *run = result;
    if (result.status != 0) return {};
    return samples(krvtest::read_sound(out));
}

rs::Spectrum longSpectrum(const std::vector<double>& x) { return rs::spectrum(x, x.size() / 5, x.size() * 4 / 5, 65536); }

double cents(double f, double reference) { return 1200.0 * std::log2(f / reference); }

// The tone moves an octave up; level and length stay; the resampler is not in the chain. The
// same with two threads gives the same samples.
TEST(SpectralTransposition, ToneOctaveUp) {
    krvtest::RunResult run;
    const std::vector<double> x = transpose({"-v", "-trans", "1200", "-transmo", "2"}, fixtures().tonePath, "tone.wav", &run);
    ASSERT_FALSE(x.empty());
    EXPECT_EQ(run.err.find("resampler:moduletype"), std::string::npos);
    EXPECT_NEAR(double(x.size()), double(fixtures().tone.size()), 1024.0);
    EXPECT_NEAR(longSpectrum(x).peakFrequency(880.0, 40.0), 880.0, 1.0);
    EXPECT_NEAR(rs::rms_db(x), rs::rms_db(fixtures().tone), 1.0);

    const std::vector<double> threaded =
        transpose({"-mt", "2", "-trans", "1200", "-transmo", "2"}, fixtures().tonePath, "tone_mt.wav");
    ASSERT_EQ(threaded.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(threaded[i], x[i]) << "sample " << i;
}

// Every partial of harm220 lands on k x 220 x 2^(c / 1200); the partials keep their level ratios
// within 1.5 dB; energy away from them stays 25 dB below the total. A partial's frequency moves
// by its three-bin estimate times (factor - 1), and that estimate is biased by up to 0.016 bin
// (0.7 Hz with N = 1024): an octave down the two lowest partials come out up to 3 cents low.
TEST(SpectralTransposition, HarmonicTone) {
    struct Case {
        const char* cents;
        double toleranceCents;
    };
    const rs::Spectrum in = longSpectrum(fixtures().harm);
    for (const Case& t : {Case{"-1200", 3.0}, Case{"700", 2.0}, Case{"-500", 2.0}}) {
        const char* c = t.cents;
        SCOPED_TRACE(c);
        const double factor = std::exp2(std::atof(c) / 1200.0);
        const std::vector<double> x = transpose({"-trans", c, "-transmo", "2"}, fixtures().harmPath, "harm.wav");
        ASSERT_FALSE(x.empty());
        EXPECT_NEAR(double(x.size()), double(fixtures().harm.size()), 1024.0);
        const rs::Spectrum out = longSpectrum(x);
        std::vector<double> expected;
        const double firstIn = in.bandDb(220.0, 10.0), firstOut = out.bandDb(220.0 * factor, 10.0);
        for (int k = 1; k <= 6; ++k) {
            const double f = k * 220.0 * factor;
            if (f > 20000.0) continue;
            expected.push_back(f);
            EXPECT_NEAR(cents(out.peakFrequency(f, 0.4 * 220.0 * factor), f), 0.0, t.toleranceCents) << "partial " << k;
            const double ratioIn = in.bandDb(k * 220.0, 10.0) - firstIn;
            const double ratioOut = out.bandDb(f, 10.0) - firstOut;
            EXPECT_NEAR(ratioOut, ratioIn, 1.5) << "partial " << k;
        }
        EXPECT_LE(out.awayDb(expected, 25.0), -25.0);
    }
}

// Automatic mode: upwards by moving peaks (no resampler), downwards by resampling.
TEST(SpectralTransposition, AutomaticMode) {
    krvtest::RunResult run;
    std::vector<double> x = transpose({"-v", "-trans", "1200", "-transmo", "1"}, fixtures().tonePath, "up.wav", &run);
    ASSERT_FALSE(x.empty());
    EXPECT_NEAR(double(x.size()), double(fixtures().tone.size()), 1024.0);
    EXPECT_NEAR(longSpectrum(x).peakFrequency(880.0, 40.0), 880.0, 1.0);

    x = transpose({"-v", "-trans", "-1200", "-transmo", "1"}, fixtures().tonePath, "down.wav", &run);
    ASSERT_FALSE(x.empty());
    EXPECT_NE(run.err.find("resampler:moduletype"), std::string::npos);
    EXPECT_NEAR(double(x.size()), double(fixtures().tone.size()), 1024.0);
    EXPECT_NEAR(longSpectrum(x).peakFrequency(220.0, 20.0), 220.0, 1.0);
}

// Factor 1 on the shift path gives what the plain resynthesis gives.
TEST(SpectralTransposition, UnitFactorMatchesPlainResynthesis) {
    const std::vector<double> shifted = transpose({"-transmo", "2"}, fixtures().harmPath, "unit.wav");
    const std::vector<double> plain = transpose({"-D1"}, fixtures().harmPath, "plain.wav");
    ASSERT_FALSE(shifted.empty());
    ASSERT_FALSE(plain.empty());
    const rs::Spectrum a = longSpectrum(shifted), b = longSpectrum(plain);
    for (int k = 1; k <= 6; ++k) {
        const double f = k * 220.0;
        EXPECT_NEAR(a.bandDb(f, 10.0), b.bandDb(f, 10.0), 0.1) << "partial " << k;
        EXPECT_NEAR(a.peakFrequency(f, 80.0), b.peakFrequency(f, 80.0), 0.5) << "partial " << k;
    }
    double signal = 0.0, difference = 0.0;
    for (size_t k = 0; k < a.power.size(); ++k) {
        signal += b.power[k];
        const double d = std::sqrt(a.power[k]) - std::sqrt(b.power[k]);
        difference += d * d;
    }
    EXPECT_LE(10.0 * std::log10(difference / signal), -40.0);
}

}  // namespace

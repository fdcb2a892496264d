// Whole runs of transposition by resampling: analysis, resynthesis and the resampler change the
// pitch and keep the duration. Fixtures are short generated sounds; pitches are measured on the
// output file with an interpolated spectral peak.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "program_runs.h"
#include "resynthesis_measures.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using krvtest::read_file;
using krvtest::read_sound;
using krvtest::RunResult;
using krvtest::SoundData;
using krvtest::write_sound;
namespace rs = krvtest::resynth;

namespace {

constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
constexpr double kRate = 44100.0;
constexpr int64_t kFrames = 33075;  // 0.75 s

double sine(double f, double amplitude, int64_t i) { return amplitude * std::sin(2 * M_PI * f * double(i) / kRate); }

struct Fixtures {
    krvtest::TempDir dir;
    fs::path tone = write_sound(dir.path() / "tone440.wav", kWavFloat, 1, kFrames,
                                [](int64_t i, int) { return sine(440.0, 0.25, i); });
    // Silence, then the tone from 0.25 s on.
    fs::path burst = write_sound(dir.path() / "burst.wav", kWavFloat, 1, kFrames,
                                 [](int64_t i, int) { return i < 11025 ? 0.0 : sine(440.0, 0.25, i); });
    fs::path three = write_sound(dir.path() / "three.wav", kWavFloat, 1, kFrames, [](int64_t i, int) {
        return sine(1000.0, 0.2, i) + sine(9000.0, 0.2, i) + sine(15000.0, 0.2, i);
    });
    fs::path stereo = write_sound(dir.path() / "st.wav", kWavFloat, 2, kFrames,
                                  [](int64_t i, int c) { return sine(c == 0 ? 440.0 : 660.0, 0.25, i); });
    fs::path dual = write_sound(dir.path() / "dual.wav", kWavFloat, 2, kFrames,
                                [](int64_t i, int) { return sine(440.0, 0.25, i); });
    // An octave glide over the length of the tone.
    fs::path glide = dir.write("glide.txt", "0 0\n0.75 1200\n");
};

Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

std::vector<double> channel(const SoundData& s, int c) {
    std::vector<double> x(static_cast<size_t>(s.frames));
    for (int64_t i = 0; i < s.frames; ++i) x[static_cast<size_t>(i)] = s.at(i, c);
    return x;
}

// The middle 60 % of the signal, Hann-windowed, at least 8192 points.
rs::Spectrum middle60(const std::vector<double>& x) { return rs::spectrum(x, x.size() / 5, x.size() * 4 / 5, 8192); }

double middle_f0(const std::vector<double>& x, double near) { return middle60(x).peakFrequency(near, near * 0.1); }

double cents(double f, double reference) { return 1200.0 * std::log2(f / reference); }

// Runs korvane on the input with the given options and reads the output back.
SoundData transpose(const std::vector<std::string>& options, const fs::path& input, RunResult* printed = nullptr,
                    const std::string& name = "out.wav") {
    std::vector<std::string> args = options;
    const fs::path out = fixtures().dir.path() / name;
    args.insert(args.end(), {"-S", input.string(), out.string()});
    RunResult run = krvtest::korvane(args);
    EXPECT_EQ(run.status, 0) << run.err;
    if (printed) *printed = run;
    return read_sound(out);
}

// Until the program builds analysis and resynthesis chains, these runs cannot be made.
bool chain_missing() {
    static const bool missing = [] {
        const fs::path out = fixtures().dir.path() / "probe.wav";
        const RunResult run = krvtest::korvane({"-A", "-Z", "-Pn", "-trans", "1200", "-S", fixtures().tone.string(), out.string()});
        return run.err.find("krv:notavailable(") != std::string::npos;
    }();
    return missing;
}

class TranspositionRunTest : public testing::Test {
protected:
    void SetUp() override {
        if (chain_missing()) GTEST_SKIP() << "the program does not build analysis and resynthesis chains yet";
    }
};

// The value printed for a key of the resampler's printout with the echo catalogue.
std::string printed_value(const std::string& out, const std::string& key) {
    const size_t module = out.find("resampler:moduletype");
    if (module == std::string::npos) return "";
    const size_t at = out.find(":" + key + "(", module);
    if (at == std::string::npos) return "";
    const size_t open = at + key.size() + 2;
    return out.substr(open, out.find(')', open) - open);
}

struct Transposition {
    const char* cents;
    double f0;
    double toleranceCents;
    const char* windowSize;
};

// The level of a pure time stretch by the factor that the resynthesis applies before the
// resampler: the resampler itself keeps the level, so a transposition must match it.
double stretched_rms_db(double cents, const fs::path& input) {
    char factor[32];
    std::snprintf(factor, sizeof factor, "-D%.9f", std::exp2(cents / 1200.0));
    return rs::rms_db(channel(transpose({"-A", "-Z", "-Pn", factor}, input, nullptr, "stretched.wav"), 0));
}

// Each transposition with the plain phase vocoder ("-Pn") and with the default phase locking.
class TranspositionRun : public testing::TestWithParam<std::tuple<Transposition, bool>> {
protected:
    void SetUp() override {
        if (chain_missing()) GTEST_SKIP() << "the program does not build analysis and resynthesis chains yet";
    }
};

// The pitch moves by the transposition; rate, channels, length and level stay.
TEST_P(TranspositionRun, MovesThePitchAndKeepsTheDuration) {
    const auto& [t, plain] = GetParam();
    std::vector<std::string> options{"-A", "-Z", "-v", "-trans", t.cents};
    if (plain) options.push_back("-Pn");
    RunResult run;
    const SoundData out = transpose(options, fixtures().tone, &run);
    ASSERT_EQ(out.rate, 44100);
    ASSERT_EQ(out.channels, 1);
    EXPECT_NEAR(static_cast<double>(out.frames), static_cast<double>(kFrames), 1024.0);
    const std::vector<double> x = channel(out, 0);
    EXPECT_NEAR(cents(middle_f0(x, t.f0), t.f0), 0.0, t.toleranceCents);
    if (plain)
        EXPECT_NEAR(rs::rms_db(x), stretched_rms_db(std::atof(t.cents), fixtures().tone), 0.1);
    else
        EXPECT_NEAR(rs::rms_db(x), rs::rms_db(channel(read_sound(fixtures().tone), 0)), 1.0);
    EXPECT_EQ(printed_value(run.err, "windowsize"), t.windowSize);
}

INSTANTIATE_TEST_SUITE_P(Cents, TranspositionRun,
                         testing::Combine(testing::Values(Transposition{"1200", 880.0, 1.96, "175"},
                                                          Transposition{"-1200", 220.0, 3.9, "89"},
                                                          Transposition{"700", 659.26, 2.0, "131"},
                                                          Transposition{"-500", 329.63, 2.0, "89"},
                                                          Transposition{"2400", 1760.0, 2.0, "347"},
                                                          Transposition{"-2400", 110.0, 2.0, "89"}),
                                          testing::Bool()));

// "-H" resamples to the rate it gives, with or without an analysis; "-transnc" resamples alone,
// like a change of tape speed, unless "-transmo 2" moves it into the spectrum.
TEST_F(TranspositionRunTest, OutputRateAndUncorrectedTransposition) {
    struct Case {
        const char* options;
        int rate;
        double frames;  // expected length
        double tolerance;
        double f0;
    };
    const double n = double(kFrames);
    const Case cases[] = {
        {"-H22050", 22050, n / 2, 16, 440.0},
        {"-H48000", 48000, n * 48000 / 44100, 16, 440.0},
        {"-A -Z -H48000 -D2", 48000, 2 * n * 48000 / 44100, 1024, 440.0},
        {"-A -Z -transnc 1200", 44100, n / 2, 1024, 880.0},
        {"-A -Z -transnc 1200 -transmo 2", 44100, n, 1024, 880.0},
        {"-A -Z -transnc 700 -D2", 44100, 2 * n / std::exp2(700.0 / 1200), 1024, 659.26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::vector<std::string> options;
        for (const char* word = c.options; *word;) {
            const char* end = word;
            while (*end && *end != ' ') ++end;
            options.emplace_back(word, end);
            word = *end ? end + 1 : end;
        }
        const SoundData out = transpose(options, fixtures().tone);
        EXPECT_EQ(out.rate, c.rate);
        EXPECT_NEAR(double(out.frames), c.frames, c.tolerance);
        const std::vector<double> x = channel(out, 0);
        // The measure takes 44.1 kHz bins: scaled to the output's rate.
        const double scale = double(out.rate) / kRate;
        const double f = scale * middle60(x).peakFrequency(c.f0 / scale, 0.1 * c.f0 / scale);
        EXPECT_NEAR(cents(f, c.f0), 0.0, 2.0);
        EXPECT_NEAR(rs::rms_db(x), rs::rms_db(channel(read_sound(fixtures().tone), 0)), 1.0);
    }
}

// A stored analysis of complex spectra is transposed by resampling; the spectral-domain modes
// would leave it as it is, and are refused.
TEST_F(TranspositionRunTest, StoredComplexSpectraTransposeByResampling) {
    Fixtures& f = fixtures();
    const fs::path stored = f.dir.path() / "tone_s5.sdif";
    ASSERT_EQ(krvtest::korvane({"-A", "-OS5", "-S", f.tone.string(), stored.string()}).status, 0);
    const SoundData higher = transpose({"-isdata", "S", "-Z", "-transnc", "700", "-OsWf"}, stored);
    EXPECT_NEAR(middle_f0(channel(higher, 0), 659.26), 659.26, 1.0);
    for (const char* mode : {"2", "1"}) {
        SCOPED_TRACE(mode);
        const fs::path out = f.dir.path() / "refused.wav";
        const RunResult run = krvtest::korvane(
            {"-isdata", "S", "-Z", "-transnc", "700", "-transmo", mode, "-S", stored.string(), out.string()});
        EXPECT_EQ(run.status, 214);
        EXPECT_NE(run.err.find("ica-data:complextransmode("), std::string::npos) << run.err;
    }
    // Downward, -transmo 1 resamples too.
    const SoundData lower = transpose({"-isdata", "S", "-Z", "-transnc", "-700", "-transmo", "1", "-OsWf"}, stored);
    EXPECT_NEAR(middle_f0(channel(lower, 0), 293.66), 293.66, 1.0);
}

// A transposition that changes along the sound follows its break points.
TEST_F(TranspositionRunTest, GlideFollowsItsBreakPoints) {
    RunResult run;
    const SoundData out = transpose({"-A", "-Z", "-Pn", "-v", "-trans", fixtures().glide.string()}, fixtures().tone, &run);
    const std::vector<double> x = channel(out, 0);
    for (double t : {0.25, 0.375, 0.5}) {
        const size_t centre = static_cast<size_t>(t * kRate);
        const double expected = 440.0 * std::exp2(t / 0.75);
        const double f = rs::spectrum(x, centre - 1024, centre + 1024, 8192).peakFrequency(expected, 60.0);
        EXPECT_NEAR(cents(f, expected), 0.0, 10.0) << "at " << t << " s";
    }
    EXPECT_EQ(printed_value(run.err, "changepitch2"), "0.000000,1200.000000");
    EXPECT_EQ(printed_value(run.err, "windowsize"), "175");
}

// The tone starts where it starts in the input, and a selected part gives that much output.
TEST_F(TranspositionRunTest, KeepsTheTiming) {
    const std::vector<double> x = channel(transpose({"-A", "-Z", "-Pn", "-trans", "1200"}, fixtures().burst), 0);
    const double steady = 0.25 / std::sqrt(2.0);
    // Half the steady level, in RMS over 256 samples.
    int64_t onset = -1;
    for (size_t i = 256; i < x.size() && onset < 0; ++i) {
        double sum = 0.0;
        for (size_t k = i - 256; k < i; ++k) sum += x[k] * x[k];
        if (std::sqrt(sum / 256.0) >= 0.5 * steady) onset = static_cast<int64_t>(i) - 128;
    }
    EXPECT_NEAR(static_cast<double>(onset), 11025.0, 512.0);

    const SoundData part = transpose({"-A", "-Z", "-Pn", "-trans", "1200", "-B0.25", "-E0.75"}, fixtures().tone);
    EXPECT_NEAR(static_cast<double>(part.frames), 22050.0, 1024.0);
    EXPECT_NEAR(middle_f0(channel(part, 0), 880.0), 880.0, 1.0);
}

// The filters keep what would alias or image 60 dB down.
TEST_F(TranspositionRunTest, NoAliasingAndNoImages) {
    struct Case {
        const char* cents;
        const char* stretch;        // the time stretch the resynthesis applies
        std::vector<double> tones;  // each input tone moved
        std::vector<double> quiet;  // where aliases or images would fall
    };
    // The pass band ends at 0.45 x 22.05 kHz before doubling: +1200 keeps 1 and 9 kHz (2 and 18 kHz).
    const std::vector<Case> cases = {
        {"1200", "-D2", {2000.0, 18000.0}, {14100.0}},
        {"-1200", "-D0.5", {500.0, 4500.0, 7500.0}, {21550.0, 17550.0, 14550.0}},
    };
    const double inputLevel = middle60(channel(read_sound(fixtures().three), 0)).bandDb(1000.0, 50.0);
    // The plain phase vocoder loses some level when it stretches: its reference is then its own
    // stretch, whose tones keep the input's frequencies.
    const auto stretched_level = [](const char* stretch) {
        const SoundData s = transpose({"-A", "-Z", "-Pn", stretch}, fixtures().three, nullptr, "stretched.wav");
        return middle60(channel(s, 0)).bandDb(1000.0, 50.0);
    };
    for (const bool plain : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.cents) + (plain ? " -Pn" : ""));
            std::vector<std::string> options{"-A", "-Z", "-trans", c.cents};
            if (plain) options.push_back("-Pn");
            const double level = plain ? stretched_level(c.stretch) : inputLevel;
            const rs::Spectrum out = middle60(channel(transpose(options, fixtures().three), 0));
            for (double f : c.tones) EXPECT_NEAR(out.bandDb(f, 50.0), level, 1.0) << "at " << f;
            const double reference = out.bandDb(c.tones[0], 50.0);
            for (double f : c.quiet) EXPECT_LT(out.bandDb(f, 50.0), reference - 60.0) << "at " << f;
        }
    }
}

// Each channel is transposed by itself; equal channels stay equal.
TEST_F(TranspositionRunTest, ChannelsAreTransposedAlike) {
    const SoundData st = transpose({"-A", "-Z", "-Pn", "-trans", "1200"}, fixtures().stereo);
    ASSERT_EQ(st.channels, 2);
    EXPECT_NEAR(middle_f0(channel(st, 0), 880.0), 880.0, 1.0);
    EXPECT_NEAR(middle_f0(channel(st, 1), 1320.0), 1320.0, 1.5);

    const SoundData dual = transpose({"-A", "-Z", "-Pn", "-trans", "1200"}, fixtures().dual);
    ASSERT_EQ(dual.channels, 2);
    EXPECT_EQ(channel(dual, 0), channel(dual, 1));
}

// Junctions stand before the synthesis and before the resampler as the thread limit allows; the
// output does not depend on them.
TEST_F(TranspositionRunTest, ThreadsChangeTheChainNotTheSound) {
    std::string outputs[3];
    for (int threads = 1; threads <= 3; ++threads) {
        const std::string name = "mt" + std::to_string(threads) + ".wav";
        RunResult run;
        transpose({"-A", "-Z", "-Pn", "-trans", "1200", "-v", "-info", "0", "-mt", std::to_string(threads)},
                  fixtures().tone, &run, name);
        outputs[threads - 1] = read_file(fixtures().dir.path() / name);
        // The order of the chain's module lines.
        std::string order;
        for (size_t at = 0; (at = run.err.find('\n', at)) != std::string::npos; ++at) {
            const std::string line = run.err.substr(at + 1, run.err.find('\n', at + 1) - at - 1);
            if (line == "patch:thread_connect_modtype") order += "T";
            if (line == "synthese:moduletype") order += "S";
            if (line == "resampler:moduletype") order += "R";
        }
        const char* expected[] = {"SR", "TSR", "TSTR"};
        EXPECT_EQ(order, expected[threads - 1]) << run.err;
    }
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_EQ(outputs[2], outputs[0]);
}

// The stop-band attenuation of the settings sets the design.
TEST_F(TranspositionRunTest, StopBandAttenuationSetsTheDesign) {
    RunResult run;
    transpose({"-A", "-Z", "-Pn", "-v", "-trans", "1200", "-resS", "90"}, fixtures().tone, &run);
    EXPECT_EQ(printed_value(run.err, "windowsize"), "231");
    EXPECT_EQ(printed_value(run.err, "filterover"), "89");
}

}  // namespace

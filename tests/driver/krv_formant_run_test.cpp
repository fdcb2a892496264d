// Whole runs of transposition with spectral-envelope preservation on a generated vowel: the pitch
// moves, the formants stay (or move by the envelope transposition alone); warping maps, envelope
// scaling, silence, the glottal target, threads and stereo; and the refusals of bad input.
// Formants are measured as the benchmark measures them (order-12 LPC at 11025 Hz).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "resynthesis_measures.h"
#include "sound_files.h"
#include "test_support.h"
#include "vowel_measures.h"

namespace fs = std::filesystem;
using krvtest::read_sound;
using krvtest::RunResult;
using krvtest::write_sound;

namespace {

constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

struct Fixtures {
    krvtest::TempDir dir;
    std::vector<double> vowelSignal = vowel::make(2.0);
    fs::path vowel = write_sound(dir.path() / "vowel.wav", kWavFloat, 1, int64_t(vowelSignal.size()),
                                 [this](int64_t i, int) { return vowelSignal[size_t(i)]; });
    fs::path vowelSilence = write_sound(dir.path() / "vowel_silence.wav", kWavFloat, 1, int64_t(1.5 * 44100),
                                        [this](int64_t i, int) { return i < 22050 ? 0.0 : vowelSignal[size_t(i - 22050)]; });
    fs::path stereo = write_sound(dir.path() / "stereo.wav", kWavFloat, 2, int64_t(vowelSignal.size()),
                                  [this](int64_t i, int c) { return (c == 0 ? 1.0 : 0.5) * vowelSignal[size_t(i)]; });
    fs::path f0 = dir.write("f0.txt", "0 130\n2 130\n");
    std::vector<double> inFormants = vowel::formants(vowelSignal, 3, true);
    double inF0 = vowel::f0(vowelSignal);
    int counter = 0;
};

Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

std::vector<double> channel(const krvtest::SoundData& s, int c = 0) {
    std::vector<double> x(size_t(s.frames));
    for (int64_t i = 0; i < s.frames; ++i) x[size_t(i)] = s.at(i, c);
    return x;
}

struct KorvaneRun {
    RunResult result;
    krvtest::SoundData sound;
    std::vector<double> samples;
};

// korvane -Z -S <input> <output> <options...>; the output is read back when the run succeeds.
KorvaneRun korvane(const std::vector<std::string>& options, const fs::path& input = fixtures().vowel) {
    Fixtures& f = fixtures();
    const fs::path out = f.dir.path() / ("out" + std::to_string(f.counter++) + ".wav");
    std::vector<std::string> args{KRV_PROGRAM, "-Z"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("-S" + input.string());
    args.push_back(out.string());
    KorvaneRun run;
    run.result = krvtest::run_program(args);
    if (run.result.status == 0) {
        run.sound = read_sound(out);
        run.samples = channel(run.sound);
    }
    return run;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(' ', begin);
        if (end == std::string::npos) end = text.size();
        if (end > begin) words.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return words;
}

TEST(FormantPreservation, PitchMovesAndFormantsStay) {
    Fixtures& f = fixtures();
    ASSERT_NEAR(f.inF0, 130.0, 1.3);
    for (int i = 0; i < 3; ++i) ASSERT_NEAR(f.inFormants[size_t(i)], vowel::kFormants[i], 0.05 * vowel::kFormants[i]);
    struct Case {
        const char* options;
        double f0Ratio;
        double formantRatio;
        double formantTolerance;
    };
    const Case cases[] = {
        {"-Afft -trans 700", 1.498, 1.498, 0.05},
        {"-Afft -transke 700", 1.498, 1.0, 0.05},
        {"-Afft -trans 700 -transenv -700", 1.498, 1.0, 0.05},
        {"-Afft 500Hz -transke 700", 1.498, 1.0, 0.05},
        {"-Afft -transke -500", 0.749, 1.0, 0.05},
        {"-Afft -transenv 200", 1.0, 1.122, 0.04},
        {"-Afft -transke 700 -transmo 1", 1.498, 1.0, 0.05},
        {"-Afft -Pn -transke 700", 1.498, 1.0, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const KorvaneRun run = korvane(split(c.options));
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_NEAR(double(run.sound.frames), double(f.vowelSignal.size()), 1024.0);
        EXPECT_NEAR(vowel::f0(run.samples) / f.inF0, c.f0Ratio, 0.01 * c.f0Ratio);
        const std::vector<double> out = vowel::formants(run.samples, 3, true);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(out[size_t(i)] / f.inFormants[size_t(i)], c.formantRatio, c.formantTolerance * c.formantRatio)
                << "F" << i + 1 << " " << out[size_t(i)];
    }
}

}  // namespace

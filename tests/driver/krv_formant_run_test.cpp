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

// Samples of two runs agree within `db` dB SNR (the shorter length).
double snrDb(const std::vector<double>& out, const std::vector<double>& reference) {
    const size_t n = std::min(out.size(), reference.size());
    double signal = 0.0, noise = 0.0;
    for (size_t i = 0; i < n; ++i) {
        signal += reference[i] * reference[i];
        noise += (out[i] - reference[i]) * (out[i] - reference[i]);
    }
    return noise == 0.0 ? 1000.0 : 10.0 * std::log10(signal / noise);
}

// The input's LPC envelope moved up in frequency by the factor.
std::vector<double> shiftedEnvelope(const std::vector<double>& env, double factor) {
    std::vector<double> out(env.size());
    for (size_t m = 0; m < env.size(); ++m) {
        const double x = double(m) / factor;
        const size_t i = std::min(size_t(x), env.size() - 2);
        const double t = x - double(i);
        out[m] = env[i] * (1.0 - t) + env[i + 1] * t;
    }
    return out;
}

enum class Measure {
    Formants,  // F1-F3 of the output over those of the input
    Shape,     // the output's envelope lies nearer the input's envelope moved by the ratio than
               // the plain transposition's does (distance at most 40 % of the contrast's)
};

TEST(FormantPreservation, PitchMovesAndFormantsStay) {
    Fixtures& f = fixtures();
    ASSERT_NEAR(f.inF0, 130.0, 1.3);
    for (int i = 0; i < 3; ++i) ASSERT_NEAR(f.inFormants[size_t(i)], vowel::kFormants[i], 0.05 * vowel::kFormants[i]);
    const std::vector<double> inEnv = vowel::lpcEnvelope(f.vowelSignal);
    struct Case {
        const char* options;
        double f0Ratio;
        double formantRatio;
        Measure measure;
        const char* contrast;  // the run whose formants move with the pitch
    };
    const Case cases[] = {
        {"-Afft -trans 700", 1.498, 1.498, Measure::Formants, nullptr},
        {"-Afft -transke 700", 1.498, 1.0, Measure::Shape, "-Afft -trans 700"},
        {"-Afft -trans 700 -transenv -700", 1.498, 1.0, Measure::Shape, "-Afft -trans 700"},
        {"-Afft 500Hz -transke 700", 1.498, 1.0, Measure::Shape, "-Afft -trans 700"},
        {"-Afft -transke -500", 0.749, 1.0, Measure::Shape, "-Afft -trans -500"},
        {"-Afft -transenv 200", 1.0, 1.122, Measure::Shape, "-Afft"},
        {"-Afft -Pn -transke 700", 1.498, 1.0, Measure::Shape, "-Afft -trans 700"},
        // The true envelope with the order of the vowel's F0 follows the formants closely.
        {"-Afft 130Hz -transke 700", 1.498, 1.0, Measure::Formants, nullptr},
        {"-Afft 130Hz -transke -500", 0.749, 1.0, Measure::Formants, nullptr},
        {"-Afft 130Hz -trans 700 -transenv -700", 1.498, 1.0, Measure::Formants, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const KorvaneRun run = korvane(split(c.options));
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_NEAR(double(run.sound.frames), double(f.vowelSignal.size()), 1024.0);
        EXPECT_NEAR(vowel::f0(run.samples) / f.inF0, c.f0Ratio, 0.01 * c.f0Ratio);
        if (c.measure == Measure::Formants) {
            const std::vector<double> out = vowel::formants(run.samples, 3, true);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(out[size_t(i)] / f.inFormants[size_t(i)], c.formantRatio, 0.05 * c.formantRatio)
                    << "F" << i + 1 << " " << out[size_t(i)];
        } else {
            const KorvaneRun contrast = korvane(split(c.contrast));
            ASSERT_EQ(contrast.result.status, 0);
            const std::vector<double> target = shiftedEnvelope(inEnv, c.formantRatio);
            const double kept = vowel::envelopeDistanceDb(vowel::lpcEnvelope(run.samples), target);
            const double moved = vowel::envelopeDistanceDb(vowel::lpcEnvelope(contrast.samples), target);
            EXPECT_LT(kept, 0.4 * moved) << kept << " dB against " << moved << " dB";
        }
    }
}

TEST(FormantPreservation, CleanVowelAtEveryRate) {
    // A noise-free float vowel makes the order-30 LPC envelope of the default method unstable in
    // many frames; the envelope must still follow the formants, at every rate. At 96 kHz the
    // window is widened to the 21 ms the default window spans at 48 kHz (1024 samples cover less
    // than two periods there, which smears plain -trans too). A formant-keeping transposition by
    // 1.5 of a pulse train lowers each pulse by up to 20 log 1.5 = 3.5 dB: the peak may fall a
    // little more than 3 dB, but never rise.
    Fixtures& f = fixtures();
    struct Case {
        int rate;
        const char* window;
    };
    for (const Case c : {Case{44100, ""}, Case{48000, ""}, Case{96000, "-M2048 -N2048"}}) {
        SCOPED_TRACE(c.rate);
        const std::vector<double> x = vowel::makePulses(2.0, c.rate);
        const fs::path input = write_sound(f.dir.path() / ("pulses" + std::to_string(c.rate) + ".wav"), kWavFloat, 1,
                                           int64_t(x.size()), [&](int64_t i, int) { return x[size_t(i)]; }, c.rate);
        const double inF0 = vowel::f0(x, c.rate);
        const std::vector<double> in = vowel::formants(x, 3, true, c.rate);
        ASSERT_NEAR(inF0, 130.0, 1.3);
        for (const char* transposition : {"-transke 700", "-trans 700"}) {
            SCOPED_TRACE(transposition);
            const bool keeps = transposition[6] == 'k';
            std::vector<std::string> options = split(std::string("-Afft ") + c.window + " " + transposition);
            options.push_back("-OsWf");
            const KorvaneRun run = korvane(options, input);
            ASSERT_EQ(run.result.status, 0) << run.result.err;
            ASSERT_EQ(run.sound.rate, c.rate);
            double peakIn = 0.0, peakOut = 0.0;
            for (double v : x) peakIn = std::max(peakIn, std::fabs(v));
            for (double v : run.samples) peakOut = std::max(peakOut, std::fabs(v));
            const double peakDb = 20.0 * std::log10(peakOut / peakIn);
            EXPECT_LT(peakDb, 3.0);
            EXPECT_GT(peakDb, -4.5);
            EXPECT_NEAR(vowel::f0(run.samples, c.rate) / inF0, 1.498, 0.01 * 1.498);
            const std::vector<double> out = vowel::formants(run.samples, 3, true, c.rate);
            const double expected = keeps ? 1.0 : 1.498;
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(out[size_t(i)] / in[size_t(i)], expected, 0.08 * expected) << "F" << i + 1 << " " << out[size_t(i)];
        }
    }
}

TEST(FormantPreservation, CornerKeepsTheLowEnvelope) {
    // An octave down with the corner at 6 F0 = 780 Hz: the envelope below it is not compensated,
    // so the first harmonic against the fifth (325 Hz, from 650 Hz) changes. (Below 3 F0 the
    // vowel's envelope is nearly flat, so a corner there changes less than 1 dB.)
    const double f0 = 65.0;
    auto h1h5 = [&](const char* corner) {
        const KorvaneRun run =
            korvane({"-Afft", "-F0", fixtures().f0.string(), "-transke", "-1200", "-envtr", corner});
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_NEAR(vowel::f0(run.samples), f0, 1.0);
        return vowel::harmonicDb(run.samples, f0, 1) - vowel::harmonicDb(run.samples, f0, 5);
    };
    EXPECT_GT(std::fabs(h1h5("6") - h1h5("0")), 3.0);
}

TEST(FormantPreservation, WarpingFiles) {
    Fixtures& f = fixtures();
    const KorvaneRun plain = korvane({"-Afft"});
    ASSERT_EQ(plain.result.status, 0);
    // The identity map puts the frames on the amplitude path and changes nothing audible.
    const fs::path identity = f.dir.write("identity.txt", "2\n0 0 0 22050 22050\n");
    const KorvaneRun same = korvane({"-Afft", "-envwarp", identity.string()});
    ASSERT_EQ(same.result.status, 0) << same.result.err;
    EXPECT_GE(snrDb(same.samples, plain.samples), 90.0);
    // 1000 Hz to 1200 Hz: F1 (730 Hz) rises by 20 %.
    const fs::path up = f.dir.write("up.txt", "3\n0 0 0 1000 1200 22050 22050\n");
    for (const char* method : {"-Afft", "-Afft 130Hz"}) {
        SCOPED_TRACE(method);
        std::vector<std::string> options = split(method);
        options.insert(options.end(), {"-envwarp", up.string()});
        const KorvaneRun run = korvane(options);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_NEAR(vowel::f0(run.samples) / f.inF0, 1.0, 0.01);
        EXPECT_NEAR(vowel::formants(run.samples, 1, true)[0] / f.inFormants[0], 1.2, 0.04 * 1.2);
    }
}

TEST(FormantPreservation, EnvelopeScaling) {
    Fixtures& f = fixtures();
    const KorvaneRun plain = korvane({"-Afft"});
    const KorvaneRun unity = korvane({"-Afft", "-envscal", "1"});
    ASSERT_EQ(unity.result.status, 0) << unity.result.err;
    EXPECT_GE(snrDb(unity.samples, plain.samples), 90.0);

    const KorvaneRun sharper = korvane({"-Afft", "-envscal", "1.5"});
    ASSERT_EQ(sharper.result.status, 0) << sharper.result.err;
    EXPECT_NEAR(vowel::f0(sharper.samples) / f.inF0, 1.0, 0.02);
    const std::vector<double> out = vowel::formants(sharper.samples, 3, true);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[size_t(i)] / f.inFormants[size_t(i)], 1.0, 0.02) << "F" << i + 1;
    const double before = vowel::contrastDb(vowel::lpcEnvelope(f.vowelSignal));
    const double after = vowel::contrastDb(vowel::lpcEnvelope(sharper.samples));
    EXPECT_NEAR(after / before, 1.5, 0.15) << before << " dB to " << after << " dB";
}

TEST(FormantPreservation, SilenceStaysSilent) {
    const KorvaneRun run = korvane({"-Afft", "-transke", "700"}, fixtures().vowelSilence);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    // The first half second is silent in the input; allow one window for the onset.
    const size_t silent = size_t(0.5 * 44100) - 2048;
    for (size_t i = 0; i < silent; ++i) ASSERT_EQ(run.samples[i], 0.0) << i;
}

TEST(FormantPreservation, GlottalTarget) {
    Fixtures& f = fixtures();
    const KorvaneRun laxer =
        korvane({"-Afft", "500Hz", "-F0", f.f0.string(), "-envrd", "1", "-envrdnew", "2.5"});
    ASSERT_EQ(laxer.result.status, 0) << laxer.result.err;
    auto h1h2 = [](const std::vector<double>& x) { return vowel::harmonicDb(x, 130.0, 1) - vowel::harmonicDb(x, 130.0, 2); };
    EXPECT_GE(h1h2(laxer.samples) - h1h2(f.vowelSignal), 3.0);
    const KorvaneRun smoothed = korvane(
        {"-Afft", "500Hz", "-F0", f.f0.string(), "-envrd", "-1", "-envrdnew", "2.5", "-envrd_par", "vit"});
    EXPECT_EQ(smoothed.result.status, 0) << smoothed.result.err;
}

TEST(FormantPreservation, ThreadsAndChannelsGiveTheSameSamples) {
    Fixtures& f = fixtures();
    for (const char* options : {"-Afft -transke 700", "-Afft -transenv 200", "-Afft 500Hz -transke -500"}) {
        SCOPED_TRACE(options);
        std::vector<std::string> one = split(options), two = split(options);
        one.insert(one.begin(), {"-mt", "1"});
        two.insert(two.begin(), {"-mt", "2"});
        const KorvaneRun a = korvane(one), b = korvane(two);
        ASSERT_EQ(a.result.status, 0);
        ASSERT_EQ(b.result.status, 0);
        EXPECT_EQ(a.samples, b.samples);
    }
    const KorvaneRun mono = korvane({"-Afft", "-transke", "700"});
    const KorvaneRun stereo = korvane({"-Afft", "-transke", "700"}, f.stereo);
    ASSERT_EQ(stereo.result.status, 0) << stereo.result.err;
    ASSERT_EQ(stereo.sound.channels, 2);
    const std::vector<double> left = channel(stereo.sound, 0);
    EXPECT_GE(snrDb(left, mono.samples), 90.0);
}

TEST(FormantPreservation, RefusesBadWarpingMaps) {
    Fixtures& f = fixtures();
    struct Case {
        const char* name;
        const char* map;
        std::string text;
    };
    const Case cases[] = {
        {"targets stop below Nyquist", "1\n0 0 0\n",
         "freqDistort::Target frequency warping vector has to cover the complete frequency axis\n"},
        {"decreasing targets", "4\n0 0 0 1000 3000 2000 2000 22050 22050\n",
         "the target frequencies of an envelope warping entry decrease"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path map = f.dir.write(std::string(c.name) + ".txt", c.map);
        const KorvaneRun run = korvane({"-Afft", "-envwarp", map.string()});
        EXPECT_EQ(run.result.status, 255);
        EXPECT_NE(run.result.err.find(c.text), std::string::npos) << run.result.err;
    }
}

}  // namespace

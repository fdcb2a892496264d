// Whole runs of option combinations from different parts of the program: each either makes a
// whole, finite sound near the input's level or is refused with its own catalogue text and the
// exit status of its kind (255 at the option checks, 214 during the run). Fixtures are short
// generated sounds, text files and analyses the program writes itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "program_runs.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using krvtest::read_sound;
using krvtest::RunResult;
using krvtest::SoundData;

namespace {

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
constexpr double kRate = 44100.0;
constexpr int64_t kFrames = 35280;  // 0.8 s
constexpr double kPeak = 0.5;

// 150 Hz, partials 1..20 at 1/k, scaled to a peak of about kPeak.
double harmonic(int64_t i) {
    double sum = 0.0;
    for (int k = 1; k <= 20; ++k) sum += std::sin(2 * M_PI * 150.0 * k * double(i) / kRate) / k;
    return 0.29 * sum;
}

double sine(int64_t i) { return kPeak * std::sin(2 * M_PI * 440.0 * double(i) / kRate); }

// The sine with 0.2 s of digital silence from 0.3 s on.
double sineWithGap(int64_t i) { return i >= 13230 && i < 22050 ? 0.0 : sine(i); }

// White noise of a fixed seed at about a third of full scale (a sum of uniform values).
double noise(int64_t i) {
    uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1);
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
        x ^= x >> 31;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 29;
        sum += static_cast<double>(x >> 11) / 9007199254740992.0 - 0.5;
    }
    return 0.3 * sum;
}

RunResult run(const std::vector<std::string>& args) {
    krvtest::RunOptions options;
    options.memoryLimit = size_t(2) << 30;
    return krvtest::korvane(args, options);
}

struct Fixtures {
    krvtest::TempDir dir;
    fs::path harm16 = krvtest::write_sound(dir.path() / "harm16.wav", kWav16, 1, kFrames,
                                           [](int64_t i, int) { return std::lrint(32767.0 * harmonic(i)); });
    fs::path harmFloat =
        krvtest::write_sound(dir.path() / "harm_f32.wav", kWavFloat, 1, kFrames, [](int64_t i, int) { return harmonic(i); });
    fs::path sineFloat =
        krvtest::write_sound(dir.path() / "sine_f32.wav", kWavFloat, 1, kFrames, [](int64_t i, int) { return sine(i); });
    fs::path gapFloat = krvtest::write_sound(dir.path() / "gap_f32.wav", kWavFloat, 1, kFrames,
                                             [](int64_t i, int) { return sineWithGap(i); });
    // Two channels of the tone, the second 0.7 rad later: inter-channel locking has a tone to share.
    fs::path harmStereo = krvtest::write_sound(dir.path() / "harm_st.wav", kWav16, 2, kFrames, [](int64_t i, int ch) {
        return std::lrint(32767.0 * harmonic(i + (ch == 0 ? 0 : 7)));
    });
    fs::path noise16 = krvtest::write_sound(dir.path() / "noise16.wav", kWav16, 1, kFrames,
                                            [](int64_t i, int) { return std::lrint(32767.0 * noise(i)); });
    fs::path bands = dir.write("bande.txt", "0 2 1 200 2000\n1.0 2 1 500 5000\n");
    fs::path f0 = dir.write("f0.txt", "0 150\n1 150\n2 150\n");
    // A position file that stays at one sample and then jumps back.
    fs::path positions = dir.write("pos2.txt", "u20000\n5000\n");
    fs::path templateMode3 = analysis("s3.sdif", {"-A", "-OS3"});
    fs::path templateMode4 = analysis("s4.sdif", {"-A", "-OS4"});
    // The full frame state of a stretched analysis, without voiced/unvoiced frequencies.
    fs::path frameState = analysis("d2_s7.sdif", {"-A", "-D2", "-OS7"});
    // The noise model of the whole noise sound, for the subtraction filter.
    fs::path noiseModel = analysis("noise_om1.sdif", {"-A", "-OM1", "-avseg", ""}, noise16);

    fs::path analysis(const std::string& name, std::vector<std::string> options) {
        return analysis(name, std::move(options), harm16);
    }
    fs::path analysis(const std::string& name, std::vector<std::string> options, const fs::path& sound) {
        const fs::path out = dir.path() / name;
        options.insert(options.end(), {"-S", sound.string(), out.string()});
        const RunResult r = run(options);
        EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
        return out;
    }
};

Fixtures& fx() {
    static Fixtures fixtures;
    return fixtures;
}

fs::path out_path(const std::string& name) { return fx().dir.path() / name; }

struct Outcome {
    bool finite = true;
    double peak = 0.0;
};

Outcome measure(const SoundData& s) {
    Outcome o;
    for (double v : s.samples) {
        if (!std::isfinite(v)) {
            o.finite = false;
            continue;
        }
        o.peak = std::max(o.peak, std::fabs(v));
    }
    return o;
}

// A refusal: the key's text (with the echo catalogue, the key and its arguments) and the status.
struct Refusal {
    const char* item;
    std::vector<std::string> args;  // "@harm16" and the like name fixtures; the output comes last
    int status;
    const char* key;
};

std::string fixture(const std::string& token) {
    Fixtures& f = fx();
    if (token == "@harm16") return f.harm16.string();
    if (token == "@harm_f32") return f.harmFloat.string();
    if (token == "@harm_st") return f.harmStereo.string();
    if (token == "@sine_f32") return f.sineFloat.string();
    if (token == "@gap_f32") return f.gapFloat.string();
    if (token == "@noise_om1") return f.noiseModel.string();
    if (token == "@bande") return f.bands.string();
    if (token == "@f0") return f.f0.string();
    if (token == "@pos2") return f.positions.string();
    if (token == "@s3") return f.templateMode3.string();
    if (token == "@s4") return f.templateMode4.string();
    if (token == "@d2_s7") return f.frameState.string();
    return token;
}

std::vector<std::string> expand(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> result;
    for (const std::string& a : args) result.push_back(fixture(a));
    result.push_back(out);
    return result;
}

TEST(Combinations, CombinationsThatCannotWorkAreRefusedWithTheirOwnText) {
    const Refusal cases[] = {
        {"I4", {"-S", "@harm16", "-Araw", "-Z"}, 255, "leccmd:synthesimp"},
        {"I5 filter", {"-S", "@harm16", "-A", "-Fbande", "@bande", "-syntr", "-Z"}, 255, "leccmd:syntrchain"},
        {"I5 mixer", {"-S", "@harm16", "-A", "-s", "@harm16", "-a", "-syntr", "-Z"}, 255, "leccmd:syntrchain"},
        {"I5 stored spectra", {"-isdata", "S", "-S", "@s3", "-syntr", "-Z"}, 214, "ica-data:syntrneedsstate"},
        {"I6", {"-S", "@harm16", "-A", "-shape", "1", "-sh_ovmod", "1", "-Fbande", "@bande", "-Z"}, 255,
         "leccmd:shapechain"},
        {"I6 mixer", {"-S", "@harm16", "-A", "-s", "@harm16", "-a", "-shape", "1", "-sh_ovmod", "1", "-Z"}, 255,
         "leccmd:shapechain"},
        {"I7 reasfft", {"-S", "@harm16", "-Areasfft", "-rnd_force", "-Z"}, 255, "leccmd:rndforcemethod(reasfft)"},
        {"I7 freeze", {"-S", "@harm16", "-Afreeze", "5", "-rnd_force", "-Z"}, 255, "leccmd:rndforcemethod(freeze)"},
        {"I7 stored state", {"-isdata", "S", "-S", "@d2_s7", "-rnd_force", "-Z"}, 214, "ica-data:rndforceneedsvuf"},
        {"I7 stored spectra", {"-isdata", "S", "-S", "@s3", "-rnd_force", "-Z"}, 214, "ica-data:rndforceneedsvuf"},
        {"I8 filter", {"-S", "@harm16", "-A", "-Fbande", "@bande", "-OS7"}, 255, "leccmd:framestatechain"},
        {"I8 mixer", {"-S", "@harm16", "-A", "-s", "@harm16", "-a", "-OS7"}, 255, "leccmd:framestatechain"},
        // The full frame state is that of the FFT analysis; a cepstrum envelope behind a look-ahead
        // carries a frequency representation but not its size.
        {"F9", {"-S", "@harm16", "-Aced", "-P1", "-OS7"}, 214, "ocanal-data:badffttype"},
        {"I9", {"-S", "@harm16", "-A", "-D64", "-M64", "-Z"}, 255, "leccmd:dilation>windowsize("},
        {"I9 larger window", {"-S", "@harm16", "-A", "-D100", "-M128", "-Z"}, 255, "leccmd:dilation>windowsize("},
        {"I11", {"-S", "@harm16", "-A", "-s", "@harm16", "-a", "-N4096", "-Mauto", "-F0", "@f0", "-Z"}, 255,
         "leccmd:autowinmix"},
        {"W3 rectangular", {"-S", "@harm16", "-A", "-syntr", "-Wrectangular", "-Z"}, 255,
         "leccmd:syntrwindow(rectangular)"},
        {"W3 kaiser", {"-S", "@harm16", "-A", "-syntr", "-Wkaiser", "-Z"}, 255, "leccmd:syntrwindow(kaiser)"},
        {"W3 exactblackman", {"-S", "@harm16", "-A", "-syntr", "-Wexactblackman", "-Z"}, 255,
         "leccmd:syntrwindow(exactblackman)"},
    };
    for (const Refusal& c : cases) {
        const RunResult r = run(expand(c.args, out_path("refused.wav").string()));
        EXPECT_EQ(r.status, c.status) << c.item << "\n" << r.err;
        EXPECT_NE(r.err.find(c.key), std::string::npos) << c.item << "\n" << r.err;
        EXPECT_EQ(r.err.find("please report"), std::string::npos) << c.item << "\n" << r.err;
        EXPECT_EQ(r.err.find("InternalError"), std::string::npos) << c.item << "\n" << r.err;
    }
}

// A combination that works: exit 0, a whole and finite sound, its peak within the factor of the
// input's peak (0: only finite, where the arithmetic asks for a large gain on purpose).
struct Works {
    const char* item;
    std::vector<std::string> args;
    double peakFactor;  // the largest peak against the input's; 0: not bounded
};

// Finite samples, not silent, and within the case's bound.
void expect_finite_within_bound(const Works& c, const SoundData& s) {
    const Outcome o = measure(s);
    EXPECT_TRUE(o.finite) << c.item;
    EXPECT_GT(o.peak, 0.05 * kPeak) << c.item;
    if (c.peakFactor > 0) {
        EXPECT_LT(o.peak, c.peakFactor * kPeak) << c.item;
    }
}

TEST(Combinations, CombinationsThatWorkGiveAWholeFiniteSound) {
    const Works cases[] = {
        {"I10 threads", {"-isdata", "S", "-S", "@s4", "-D4", "-mt", "2", "-Z"}, 3.0},
        {"I12", {"-S", "@harm16", "-Anewfreeze", "0.3,0.3,0.1", "-syntr", "-transmo", "2", "-Z", "-OsWf"}, 3.0},
        {"W5", {"-S", "@harm16", "-Afreeze", "1", "-syntr", "-trmdlp", "5,50", "-Z", "-OsWf"}, 3.0},
        {"N2 negative", {"-S", "@sine_f32", "-A", "-envscal", "-1", "-Z", "-OsWf"}, 0.0},
        {"N2 energy level", {"-S", "@harm_f32", "-A", "-envscal-en", "-1", "-Z", "-OsWf"}, 0.0},
        {"N4", {"-S", "@harm16", "-A", "-dup", "0.01,1", "-I1000", "-Z", "-OsWf"}, 2.5},
        {"N6", {"-S", "@harm_f32", "-A", "-transmo", "2", "-M256", "-Ipos", "@pos2", "-Z", "-OsWf"}, 3.0},
        {"N7 pitch", {"-S", "@harm16", "-Afreeze", "20", "-syntr", "-trmdlp", "5,50", "-Z", "-OsWf"}, 3.0},
        {"N7 envelope", {"-S", "@harm16", "-Afreeze", "20", "-syntr", "-trmdle", "5,50", "-Z", "-OsWf"}, 3.0},
        // Stored amplitudes and frequencies hold bin 0 as the signed DC value.
        {"stored cross", {"-isdata", "S", "-S", "@s4", "-s", "@harm16", "-a", "-Gcross", "-Z", "-OsWf"}, 1.5},
        // The duplicates are copies of frames that the inter-channel decoding completes later.
        {"duplicates synchronised", {"-S", "@harm_st", "-A", "-D1", "-icps", "-dup", "0.1,0.5", "-Z", "-OsWf"}, 3.0},
        {"duplicates of a freeze",
         {"-S", "@harm_st", "-Anewfreeze", "0.2,0.2,0.1,e", "-icps", "-dup", "0.1,0.5", "-Z", "-OsWf"}, 3.0},
    };
    for (const Works& c : cases) {
        const fs::path out = out_path("works.wav");
        fs::remove(out);
        const RunResult r = run(expand(c.args, out.string()));
        EXPECT_EQ(r.status, 0) << c.item << "\n" << r.err;
        if (r.status != 0) continue;
        const SoundData s = read_sound(out);
        EXPECT_GT(s.frames, kFrames / 2) << c.item;
        expect_finite_within_bound(c, s);
    }
}

// The subtraction filter where bins are silent (a zero DC or Nyquist value, which the polar
// conversion gives as -0 and the peak-shifting transposition mode always gives at Nyquist; a
// gap of digital silence) or where its settings make the gain grow (a negative alpha or noise
// level): a whole, finite sound as long as the run without the filter. A step near the window
// size raises the frame edges (the run warns), hence the larger bound there; a negative alpha
// adds more the weaker the input, so only finiteness is checked.
TEST(Combinations, NoiseSubtractionOfSilentBinsGivesAWholeFiniteSound) {
    const Works cases[] = {
        {"F5", {"-S", "@sine_f32", "-A", "-Fsub", "@noise_om1", "-transmo", "1", "-I1000", "-Z", "-OsWf"}, 20.0},
        {"F5 threads",
         {"-S", "@sine_f32", "-A", "-Fsub", "@noise_om1", "-transmo", "1", "-I1000", "-mt", "2", "-Z", "-OsWf"},
         20.0},
        {"F5 silent gap", {"-S", "@gap_f32", "-A", "-Fsub", "@noise_om1", "-transmo", "1", "-Z", "-OsWf"}, 3.0},
        {"F5 negative alpha", {"-S", "@sine_f32", "-A", "-Fsub", "@noise_om1", "-avalpha", "-1", "-Z", "-OsWf"}, 0.0},
        {"F5 level below 0", {"-S", "@sine_f32", "-A", "-Fsub", "@noise_om1", "-avsfac", "-2", "-Z", "-OsWf"}, 3.0},
    };
    for (const Works& c : cases) {
        std::vector<std::string> plain;
        for (size_t i = 0; i < c.args.size(); ++i) {
            const std::string& a = c.args[i];
            if (a == "-Fsub" || a == "-avalpha" || a == "-avsfac")
                ++i;
            else
                plain.push_back(a);
        }
        const fs::path reference = out_path("unfiltered.wav");
        const RunResult r0 = run(expand(plain, reference.string()));
        ASSERT_EQ(r0.status, 0) << c.item << "\n" << r0.err;
        const fs::path out = out_path("subtracted.wav");
        fs::remove(out);
        const RunResult r = run(expand(c.args, out.string()));
        EXPECT_EQ(r.status, 0) << c.item << "\n" << r.err;
        if (r.status != 0) continue;
        const SoundData s = read_sound(out);
        EXPECT_EQ(s.frames, read_sound(reference).frames) << c.item;
        expect_finite_within_bound(c, s);
    }
}

// An uncentred start ("-U") at a synthesis step of half the window or more: no silent frame of the
// pre-roll fits before the first frame, whose window is zero at the first output sample. The sound
// fades in over the first window, as with a smaller step, and is the input itself after it.
TEST(Combinations, UncentredStartAtAStepOfHalfTheWindowFadesIn) {
    const std::vector<std::vector<std::string>> cases = {
        {"-A", "-U", "-oversamp", "2"},
        {"-A", "-U", "-oversamp", "2.2"},
        {"-Alpc", "-U", "-oversamp", "2"},
        {"-A", "-U", "-oversamp", "2", "-mt", "2"},
        {"-A", "-U", "-oversamp", "4"},
    };
    const SoundData input = read_sound(fx().sineFloat);
    for (const std::vector<std::string>& options : cases) {
        std::string item;
        for (const std::string& o : options) item += o + " ";
        const fs::path out = out_path("uncentred.wav");
        fs::remove(out);
        std::vector<std::string> args{"-S", fx().sineFloat.string()};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-Z", "-OsWf", out.string()});
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << item << "\n" << r.err;
        const SoundData s = read_sound(out);
        ASSERT_GE(s.frames, kFrames) << item;
        const Outcome o = measure(s);
        EXPECT_TRUE(o.finite) << item;
        EXPECT_LT(o.peak, 1.01 * kPeak) << item;
        // The first output sample lies on the zero edge of the first analysis window.
        EXPECT_LT(std::fabs(s.at(0, 0)), 1e-3) << item;
        double worst = 0.0;
        for (int64_t i = 1024; i < kFrames - 2048; ++i) worst = std::max(worst, std::fabs(s.at(i, 0) - input.at(i, 0)));
        EXPECT_LT(worst, 1e-4) << item;
    }
}

// A stored analysis read through a thread junction keeps its time line: the same samples as
// without threads.
TEST(Combinations, StoredAnalysisWithThreadsGivesTheSameSamples) {
    std::vector<SoundData> sounds;
    for (const char* threads : {"1", "2"}) {
        const fs::path out = out_path(std::string("threads") + threads + ".wav");
        const RunResult r = run({"-isdata", "S", "-S", fx().templateMode4.string(), "-D4", "-mt", threads, "-Z",
                                 out.string()});
        ASSERT_EQ(r.status, 0) << threads << "\n" << r.err;
        sounds.push_back(read_sound(out));
    }
    ASSERT_EQ(sounds[0].frames, sounds[1].frames);
    EXPECT_EQ(sounds[0].samples, sounds[1].samples);
}

// A freeze whose frames the synthesis transforms ("-syntr") gives the same samples behind a thread
// junction, where the output frame changes from one frame to the next.
TEST(Combinations, FreezeWithSynthesisTransformsGivesTheSameSamplesWithThreads) {
    std::vector<SoundData> sounds;
    for (const char* threads : {"1", "2"}) {
        const fs::path out = out_path(std::string("freeze_threads") + threads + ".wav");
        const RunResult r = run({"-S", fx().harm16.string(), "-Afreeze", "3", "-syntr", "-trans", "200", "-mt", threads,
                                 "-Z", "-OsWf", out.string()});
        ASSERT_EQ(r.status, 0) << threads << "\n" << r.err;
        sounds.push_back(read_sound(out));
    }
    ASSERT_EQ(sounds[0].frames, sounds[1].frames);
    EXPECT_EQ(sounds[0].samples, sounds[1].samples);
}

// A freeze on the first frame behind the look-ahead of the transient detection freezes that
// frame, not the empty output of a call that had no frame ready.
TEST(Combinations, FreezeBehindALookAheadFreezesAnAnalysedFrame) {
    const fs::path out = out_path("freeze1.wav");
    const RunResult r = run({"-S", fx().harm16.string(), "-Afreeze", "1", "-P1", "-Z", "-OsWf", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const SoundData s = read_sound(out);
    const Outcome o = measure(s);
    EXPECT_TRUE(o.finite);
    // The frozen sound lasts the whole input at a level near the input's.
    double late = 0.0;
    for (int64_t i = s.frames / 2; i < s.frames; ++i) late = std::max(late, std::fabs(s.at(i, 0)));
    EXPECT_GT(late, 0.1 * kPeak);
    EXPECT_LT(o.peak, 3.0 * kPeak);
}

}  // namespace

// The envelope processor through the program, on 1 s of a vowel-like sound (a 120 Hz pulse train
// through resonators at 730, 1090 and 2440 Hz; 44.1 kHz mono float WAV) with its F0 file: the
// summary printed with -v, and the settings refused at start-up before any output exists.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/program_runs.h"
#include "sound_files.h"
#include "test_support.h"

namespace {

// Serves as sample rate and as sample count, which makes the sound one second long.
constexpr int kRate = 44100;

// The sound and the parameter files are made once for the whole suite and shared through the
// static dir. The tests stay independent because run() deletes the previous output before it
// starts the program.
struct EnvelopeRuns : ::testing::Test {
    static void SetUpTestSuite() {
        dir = new krvtest::TempDir;
        // Two-pole resonators in series over a pulse train.
        std::vector<double> x(kRate, 0.0);
        // Integer division makes the period 367 samples, so the pulses come at about 120.2 Hz,
        // close to the 120 Hz written to f0.txt.
        for (int i = 0; i < kRate; i += kRate / 120) x[i] = 1.0;
        const double formants[3][2] = {{730, 90}, {1090, 110}, {2440, 170}};
        for (const auto& f : formants) {
            // The bandwidth f[1] sets the pole radius r and the centre frequency f[0] its angle w.
            // With a positive bandwidth r stays below 1, so the ringing after a pulse dies away.
            const double r = std::exp(-M_PI * f[1] / kRate), w = 2 * M_PI * f[0] / kRate;
            const double a1 = 2 * r * std::cos(w), a2 = -r * r;
            double y1 = 0, y2 = 0;
            // The filter works in place: the output of one resonator is the input of the next,
            // which puts the three in series.
            for (double& v : x) {
                const double y = v + a1 * y1 + a2 * y2;
                y2 = y1;
                y1 = y;
                v = y;
            }
        }
        // The gain of the resonators is not known beforehand, so the peak is measured and the
        // sound is scaled to a maximum of 0.5.
        double peak = 0;
        for (double v : x) peak = std::max(peak, std::fabs(v));
        krvtest::write_sound(dir->path() / "vowel.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate,
                             [&](int64_t i, int) { return 0.5 * x[size_t(i)] / peak; });
        dir->write("f0.txt", "0 120\n1 120\n");
        // One entry at time 0 holds for the whole sound.
        dir->write("dyn.txt", "1\n0 500 1.2 0.8\n");
        // A map that covers the whole axis (0 and 22050 Hz stay), as the warping needs.
        dir->write("map.txt", "3\n0 0 0 1000 1200 22050 22050\n");
    }
    // The set-up runs without a fixture object, which is why dir is a static pointer that has to
    // be deleted here.
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string path(const char* name) { return (dir->path() / name).string(); }
    // korvane -Afft -Z <options> -S vowel.wav out.wav, with the echo catalogue.
    static krvtest::RunResult run(std::vector<std::string> options, const char* analysis = nullptr) {
        // Removing the old result makes outputExists() speak for the latest run alone.
        std::filesystem::remove(dir->path() / "out.wav");
        std::vector<std::string> args = {"-Afft"};
        // The optional value belongs to -Afft and therefore has to follow it directly, before -Z.
        if (analysis) args.push_back(analysis);
        args.push_back("-Z");
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("-S" + path("vowel.wav"));
        args.push_back(path("out.wav"));
        return krvtest::korvane(args);
    }
    // The printout lines from the first one that begins with `key`.
    static std::vector<std::string> from(const krvtest::RunResult& r, const std::string& key) {
        const std::vector<std::string> lines = krvtest::printout_lines(r.err);
        // rfind with position 0 tests for a prefix. If no line begins with the key the result is
        // empty, so callers check its size before they index it.
        const auto start = std::find_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return line.rfind(key, 0) == 0; });
        return std::vector<std::string>(start, lines.end());
    }
    static bool outputExists() { return std::filesystem::exists(dir->path() / "out.wav"); }
    static krvtest::TempDir* dir;
};

krvtest::TempDir* EnvelopeRuns::dir = nullptr;

TEST_F(EnvelopeRuns, ScalingAndWarpingSummary) {
    const std::string dyn = path("dyn.txt"), map = path("map.txt");
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> expected;  // from the first line of the processor's block
    };
    // A factor is printed with three decimals, while file names and control texts appear as given.
    // The level line shows 1.000 although these options set no level.
    const Case cases[] = {
        {{"-envscal", "1.5"},
         {"analyse-fft:envscaling(1.500)", "analyse-fft:env_level_scaling_percmean",
          "analyse-fft:env_level_scaling(1.000)"}},
        {{"-envscal-en", "1.5"},
         {"analyse-fft:envscaling(1.500)", "analyse-fft:env_level_scaling_ener",
          "analyse-fft:env_level_scaling(1.000)"}},
        {{"-envscal-ml", "1.5"},
         {"analyse-fft:envscaling(1.500)", "analyse-fft:env_level_scaling_meanlog",
          "analyse-fft:env_level_scaling(1.000)"}},
        {{"-envscal-dl", dyn}, {"analyse-fft:envscaling(" + dyn + ")", "analyse-fft:dynenvscaling_order(38)"}},
        {{"-envwarp", map}, {"analyse-fft:envwarping(" + map + ")"}},
        {{"-envwarp", "@2@"}, {"analyse-fft:envwarping(@2@)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        std::vector<std::string> options = {"-v", "-transke", "700"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const krvtest::RunResult r = run(options);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> block = from(r, "analyse-fft:keepenv");
        ASSERT_FALSE(block.empty()) << r.err;
        const auto first = std::find(block.begin(), block.end(), c.expected[0]);
        ASSERT_NE(first, block.end()) << r.err;
        // Keeps the range compared below inside the block. The lines are compared as one run, so
        // an extra line between them fails the test as well.
        ASSERT_GE(block.end() - first, long(c.expected.size()));
        EXPECT_EQ(std::vector<std::string>(first, first + c.expected.size()), c.expected);
    }
}

TEST_F(EnvelopeRuns, GlottalSummary) {
    const krvtest::RunResult changed =
        run({"-v", "-F0", path("f0.txt"), "-envrd", "1", "-envrdnew", "2.5", "-envscal", "1"}, "500Hz");
    ASSERT_EQ(changed.status, 0) << changed.err;
    const std::vector<std::string> lines = from(changed, "analyse-fft:glottrdtrans");
    // The fixed indices below need four lines; ASSERT stops before they could reach past the end.
    ASSERT_GE(lines.size(), 4u) << changed.err;
    EXPECT_EQ(lines[0], "analyse-fft:glottrdtrans(1.000,2.500)");
    // These two values are computed from Rd, so just the beginning of the line is checked here.
    EXPECT_EQ(lines[1].rfind("analyse-fft:glotte(", 0), 0u);
    EXPECT_EQ(lines[2].rfind("analyse-fft:glottan(", 0), 0u);
    EXPECT_EQ(lines[3], "analyse-fft:glottscale(general:off)");

    // A source Rd alone changes nothing: no processor, no glottal lines.
    const krvtest::RunResult alone = run({"-v", "-F0", path("f0.txt"), "-envrd", "1"}, "500Hz");
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.err.find("analyse-fft:glott"), std::string::npos) << alone.err;
}

TEST_F(EnvelopeRuns, RefusedAtStartUp) {
    const std::string context = "Korvane::Parameter Error::krv::EnvelopeProcessor::initParams\n";
    struct Case {
        std::vector<std::string> options;
        const char* analysis;
        int status;
        std::string message;
    };
    // Status 255 is how an exit value of -1 reaches the parent process, which sees eight bits of
    // it; 214 comes from the fatal path of the file helpers. Giving -envp without an analysis
    // value is refused just like the reverse. The text "@-1@" leaves a single parameter object
    // inactive without an error, but ends the program.
    const Case cases[] = {
        {{"-envglmrk", "1"}, "500Hz", 255, context + "true envelope with phase needed for gci estimation"},
        {{"-envglmrk", "1", "-envp"}, nullptr, 255, context + "true envelope with phase needed for gci estimation"},
        {{"-envgl", "0.6,0.7,0.04"}, nullptr, 255, context + "analyse-fft:trueenvneeded"},
        {{"-vu_rep", "6"}, nullptr, 255, context + "analyse-fft:trueenvneeded"},
        {{"-envscal-dl", path("missing.txt")}, nullptr, 214, "util:bpopenerror(" + path("missing.txt") + ")"},
        {{"-envscal-dl", "@-1@"}, nullptr, 255, "Korvane::ParameterFileError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        const krvtest::RunResult r = run(c.options, c.analysis);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The status tells the "@-1@" case from the missing file, which uses the same option. The
        // message must also quote the refused text.
        if (c.options[0] == "-envscal-dl" && c.status == 255) {
            EXPECT_NE(r.err.find("@-1@"), std::string::npos);
        }
        // run() removed any earlier out.wav, so a file found here would come from the refused run.
        EXPECT_FALSE(outputExists());
    }
}

TEST_F(EnvelopeRuns, AutomaticOrderNeedsTheF0File) {
    // Both runs use the same scaling and analysis value and differ in -F0 alone, so the error can
    // be put down to the missing F0 file.
    const krvtest::RunResult without = run({"-envscal", "1.5"}, "+500Hz");
    EXPECT_EQ(without.status, 255);
    EXPECT_NE(without.err.find("calcEnvelope:: parameter error:: automatic envelope order selection can only be used "
                               "if -F0 is known"),
              std::string::npos)
        << without.err;
    const krvtest::RunResult with = run({"-envscal", "1.5", "-F0", path("f0.txt")}, "+500Hz");
    EXPECT_EQ(with.status, 0) << with.err;
}

}  // namespace

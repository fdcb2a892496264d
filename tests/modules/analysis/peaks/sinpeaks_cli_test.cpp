// The sinusoid classification through the program: the calibration lines it prints, a voicing
// band too wide for the FFT, and a stereo run (44.1 kHz float WAV fixtures made here).
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "dsp/rand48.h"
#include "modules/idata/idata_fixtures.h"
#include "runtime/langmessages.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Shared fixture of the program tests. The suite writes three one-second WAV files once; each test
// then runs the program on one of them through korvane() and checks the exit status, the error
// text and, where it matters, the written sound. The message catalogue is loaded into the test
// process as well, because the expected error text is looked up here with lang_getmessage. The
// inputs are shared between the tests, so outputs go to a TempDir that each test makes for itself.
struct ClassificationRuns : ::testing::Test {
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        dir = new krvtest::TempDir;
        constexpr int kFloatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        idata_test::write_sound(dir->path() / "tone440.wav", kFloatWav, 1, 44100,
                                [](int i, int) { return 0.5 * std::sin(2 * M_PI * 440.0 * i / 44100.0); });
        Rand48 generator(0x9e3779b9);
        // Sized for the stereo file, which takes value 2 i + c for frame i and channel c; the mono
        // file uses just the first 44100 values.
        std::vector<double> noise(2 * 44100);
        // A uniform value between -1 and 1 has RMS 1/sqrt(3), hence the factor sqrt(3); the peaks
        // stay within about 0.173.
        for (double& v : noise) v = 0.1 * std::sqrt(3.0) * (2.0 * generator.next() - 1.0);  // RMS 0.1
        idata_test::write_sound(dir->path() / "noise.wav", kFloatWav, 1, 44100,
                                [&](int i, int) { return noise[size_t(i)]; });
        idata_test::write_sound(dir->path() / "stereo.wav", kFloatWav, 2, 44100,
                                [&](int i, int c) { return noise[size_t(2 * i + c)]; });
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static fs::path in(const char* name) { return dir->path() / name; }
    static krvtest::RunResult korvane(std::vector<std::string> options, const char* input, const fs::path& out) {
        std::vector<std::string> args = {KRV_PROGRAM, "-Afft", "-Z", "-D1"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("-S" + in(input).string());
        args.push_back(out.string());
        return krvtest::run_program(args);
    }
    static int count(const std::string& text, const std::regex& pattern) {
        return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
    }
    static krvtest::TempDir* dir;
};

krvtest::TempDir* ClassificationRuns::dir = nullptr;

// Group 1 captures the printed threshold, so that two runs can be compared digit by digit.
const std::regex kThresholdLine("adaptSinThresholds: bthresh ([0-9.]+) \n");
const std::regex kNoiseLine("noisthresh [0-9.]+ \\(<4000\\.000000\\) all noise above 12000\\.000000\n");

TEST_F(ClassificationRuns, CalibrationLinesAndAnUnchangedSound) {
    krvtest::TempDir work;
    // The calibration lines are diagnostics: only "-v" prints them.
    const auto first = korvane({"-v", "-vu_remix", "1,1"}, "noise.wav", work.path() / "a.wav");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(count(first.err, kThresholdLine), 1) << first.err;
    EXPECT_EQ(count(first.err, kNoiseLine), 1) << first.err;
    const auto second = korvane({"-v", "-vu_remix", "1,1"}, "noise.wav", work.path() / "b.wav");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_search(first.err, a, kThresholdLine));
    ASSERT_TRUE(std::regex_search(second.err, b, kThresholdLine));
    // Compared as text: the calibration noise starts from a fixed generator state, so a second run
    // has to print the same digits.
    EXPECT_EQ(a[1].str(), b[1].str());
    const double T = std::stod(a[1].str());
    EXPECT_GT(T, 0.0);
    EXPECT_LT(T, 0.5);

    // Without "-v", or with "-quiet", nothing of it is printed.
    const std::vector<std::vector<std::string>> silent = {{"-v", "-quiet", "-vu_remix", "1,1"}, {"-vu_remix", "1,1"}};
    for (const auto& options : silent) {
        SCOPED_TRACE(options[0]);
        const auto quiet = korvane(options, "noise.wav", work.path() / "c.wav");
        // A run that failed early would lack the calibration lines too, so their absence counts
        // only after a good status.
        ASSERT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(quiet.err.find("bthresh"), std::string::npos) << quiet.err;
        EXPECT_EQ(quiet.err.find("noisthresh"), std::string::npos) << quiet.err;
    }

    // The remix itself does not change the sound yet; only the phase locking of the regions now
    // labelled sinusoidal moves a few phases.
    const auto plain = korvane({}, "noise.wav", work.path() / "plain.wav");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err.find("bthresh"), std::string::npos);
    const krvtest::SoundData remixed = krvtest::read_sound(work.path() / "a.wav");
    const krvtest::SoundData reference = krvtest::read_sound(work.path() / "plain.wav");
    // The loop below indexes both sounds with one counter, so unequal lengths have to stop the
    // test here.
    ASSERT_EQ(remixed.frames, reference.frames);
    double largest = 0.0;
    for (size_t i = 0; i < remixed.samples.size(); ++i)
        largest = std::max(largest, std::fabs(remixed.samples[i] - reference.samples[i]));
    EXPECT_LE(largest, 1e-3);
}

TEST_F(ClassificationRuns, VoicingBandTooWideForTheFft) {
    krvtest::TempDir work;
    const fs::path out = work.path() / "out.wav";
    const auto run = korvane({"-vu_remix", "1,1", "-vu_nument", "200"}, "tone440.wav", out);
    // The parameter error carries the exit value -1; a process status keeps its low eight bits,
    // which gives 255.
    EXPECT_EQ(run.status, 255) << run.err;
    const std::string text = std::string("Korvane::Parameter Error::Fft::adaptSinThresholds\n") +
                             lang_getmessage("analyse-fft:vu_nument_too_small");
    EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("bthresh"), std::string::npos) << run.err;
    // The error has to come before the output file is created, so a refused setting leaves nothing
    // behind.
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(ClassificationRuns, StereoRunReportsOnce) {
    krvtest::TempDir work;
    const auto run = korvane({"-v", "-vu_remix", "1,1"}, "stereo.wav", work.path() / "out.wav");
    ASSERT_EQ(run.status, 0) << run.err;
    // Two channels are analysed and both calibrate, but a single one reports; a count of 2 would
    // mean that each printed its own line.
    EXPECT_EQ(count(run.err, kThresholdLine), 1) << run.err;
    EXPECT_EQ(count(run.err, kNoiseLine), 1) << run.err;
}

}  // namespace

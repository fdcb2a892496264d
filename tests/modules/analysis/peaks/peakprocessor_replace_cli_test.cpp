// Harmonic replacement through the program: a 200 Hz tone at 25 600 Hz (8 bins a harmonic under
// the default window) transposed by 700 cents with its true envelope kept and "-shape 4". The
// replacement set is printed once, on the standard output even with "-quiet", on the error output
// when the sound goes to the standard output; rebuilt harmonics take the level that a genuine
// harmonic gets at their place.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "modules/idata/idata_fixtures.h"
#include "program_suite.h"
#include "sound_files.h"
#include "test_support.h"

namespace {

constexpr int kRate = 25600;
constexpr double kF0 = 200.0;
const double kOutF0 = kF0 * std::pow(2.0, 700.0 / 1200.0);
const char* const kMessage = "Replace Harmonics :: 1x4\n[1, 3, 4, 5]\n\n";

// One second of harmonics 1 ... 59 of 200 Hz at 1/h, without the listed ones.
double tone(double t, bool withThirdAndFourth) {
    double v = 0.0;
    for (int h = 1; h * kF0 < 12000.0; ++h)
        if (withThirdAndFourth || (h != 3 && h != 4)) v += 0.05 / h * std::sin(2.0 * M_PI * kF0 * h * t);
    return v;
}

class HarmonicReplacementCli : public krvtest::ProgramSuite<HarmonicReplacementCli> {
protected:
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        dir = new krvtest::TempDir;
        for (const bool full : {false, true})
            idata_test::write_sound(dir->path() / (full ? "full.wav" : "tone.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                    1, kRate, [&](int i, int) { return tone(double(i) / kRate, full); }, kRate);
        std::ofstream(dir->path() / "f0_200.txt") << "0 200\n2 200\n";
    }
    static std::vector<std::string> transposition(std::vector<std::string> extra) {
        std::vector<std::string> options = {"-Afft", "500Hz", "-Z", "-shape", "4", "-transke", "700",
                                            "-F0", path("f0_200.txt")};
        options.insert(options.end(), extra.begin(), extra.end());
        return options;
    }
    // The output's level at harmonics 1 ... 6 of the transposed f0, in dB, from 0.3 s to 0.7 s.
    static std::vector<double> levels(const std::string& input, std::vector<std::string> extra) {
        const std::string out = "levels.wav";
        const krvtest::RunResult run = korvane(input, transposition(extra), out);
        EXPECT_EQ(run.status, 0) << run.err;
        const krvtest::SoundData sound = krvtest::read_sound(path(out));
        const int begin = int(0.3 * sound.rate), end = int(0.7 * sound.rate);
        std::vector<double> dB;
        for (int h = 1; h <= 6; ++h) {
            double re = 0.0, im = 0.0, sum = 0.0;
            for (int i = begin; i < end; ++i) {
                const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * (i - begin) / (end - begin));
                const double phase = 2.0 * M_PI * h * kOutF0 * i / sound.rate;
                re += w * sound.at(i, 0) * std::cos(phase);
                im -= w * sound.at(i, 0) * std::sin(phase);
                sum += w;
            }
            dB.push_back(20.0 * std::log10(2.0 * std::hypot(re, im) / sum + 1e-12));
        }
        return dB;
    }
};

TEST_F(HarmonicReplacementCli, TheSetIsPrintedOnceEvenWhenQuiet) {
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        std::vector<std::string> extra = {"-vu_repset", "1,3:5"};
        if (quiet) extra.push_back("-quiet");
        const krvtest::RunResult run = korvane("tone.wav", transposition(extra), "out.wav");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, kMessage);
        EXPECT_EQ(run.err.find("Replace Harmonics"), std::string::npos);
        if (quiet) {
            EXPECT_EQ(run.err, "");
        }
    }
    // A level alone replaces without a set: nothing is printed.
    const krvtest::RunResult level = korvane("tone.wav", transposition({"-vu_rep", "20"}), "out.wav");
    ASSERT_EQ(level.status, 0) << level.err;
    EXPECT_EQ(level.out.find("Replace Harmonics"), std::string::npos);
}

TEST_F(HarmonicReplacementCli, SoundOnTheStandardOutputKeepsTheMessageOut) {
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        std::vector<std::string> args = {KRV_PROGRAM, "-S" + path("tone.wav")};
        for (const std::string& option : transposition({"-vu_repset", "1,3:5"})) args.push_back(option);
        if (quiet) args.push_back("-quiet");
        const krvtest::RunResult run = krvtest::run_program(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.find("Replace Harmonics"), std::string::npos);
        EXPECT_GT(run.out.size(), 10000u);  // the sound
        const size_t at = run.err.find(kMessage);
        ASSERT_NE(at, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Replace Harmonics", at + 1), std::string::npos);
    }
}

TEST_F(HarmonicReplacementCli, RebuiltHarmonicsTakeTheLevelOfTheEnvelope) {
    // Without replacement the holes stay; a level of 200 dB takes the same envelope path but keeps
    // every harmonic that has a peak.
    const std::vector<double> plain = levels("tone.wav", {});
    const std::vector<double> kept = levels("tone.wav", {"-vu_rep", "200"});
    const std::vector<double> listed = levels("tone.wav", {"-vu_repset", "1,3:5"});
    for (const int h : {3, 4}) {
        SCOPED_TRACE(h);
        EXPECT_LT(plain[h - 1], plain[0] - 60.0);
        EXPECT_GT(listed[h - 1], listed[0] - 30.0);
    }
    // Harmonic 5 is reliable: rebuilt because it is listed, at the level it had.
    EXPECT_NEAR(listed[4], kept[4], 1.0);
    EXPECT_NEAR(listed[0], kept[0], 1.0);

    // On the complete tone the genuine harmonics 3 ... 5 stand in for the envelope at their place.
    // A rebuilt peak reaches the envelope itself, which runs up to about 1 dB above a genuine peak
    // (measured: +0.5, -0.2 and +1.2 dB).
    const std::vector<double> genuine = levels("full.wav", {"-vu_rep", "200"});
    const std::vector<double> rebuilt = levels("full.wav", {"-vu_repset", "3:5"});
    for (const int h : {3, 4, 5}) EXPECT_NEAR(rebuilt[h - 1], genuine[h - 1], 1.5) << h;
    for (const int h : {1, 2, 6}) EXPECT_NEAR(rebuilt[h - 1], genuine[h - 1], 0.3) << h;
}

}  // namespace

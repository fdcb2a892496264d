// Transient detection through the program: the band count and the harmonic bands it prints, and
// an unsupported detection mode, on 2 s of decaying clicks (44.1 kHz mono float WAV).
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "modules/analysis/fft_method_fixture.h"
#include "modules/idata/idata_fixtures.h"
#include "runtime/langmessages.h"
#include "sdif_files.h"
#include "test_support.h"

namespace {

using fft_test::formatted;

// Click times in seconds, shared by the signal that contains them and by the test that measures
// how far each mark lies from them, so the two can't drift apart.
constexpr double kToneClicks[] = {0.5, 0.9, 1.3, 1.7};

// The two input files are written once for the whole suite and only read by the tests. The message
// catalogue is loaded first because the tests build their expected lines from it.
struct TransientRuns : ::testing::Test {
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        dir = new krvtest::TempDir;
        const int rate = 44100, length = 2 * rate;
        idata_test::write_sound(dir->path() / "clicks.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, length,
                                [rate](int i, int) {
                                    double v = 0.0;
                                    // Starts at 0.25, 0.75, 1.25 and 1.75 s; the next, 2.25, fails
                                    // the limit of 1.9, so there are four clicks.
                                    for (double start = 0.25; start < 1.9; start += 0.5) {
                                        // The start is rounded to a whole sample (0.25 s is sample
                                        // 11025), so t is exactly 0 there and all three cosines
                                        // begin at their peak, giving a sharp onset of 0.6.
                                        const double t = (i - std::lround(start * rate)) / double(rate);
                                        // After 0.18 s, twelve time constants, the decay is down
                                        // to about 6e-6. Clicks are 0.5 s apart, so they don't
                                        // overlap.
                                        if (t < 0 || t >= 0.18) continue;
                                        for (double f : {800.0, 2100.0, 4700.0})
                                            v += 0.2 * std::exp(-t / 0.015) * std::cos(2 * M_PI * f * t);
                                    }
                                    return v;
                                });
        // A steady tone (a 10 ms fade-in) with four clicks.
        idata_test::write_sound(dir->path() / "toneclicks.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, length,
                                [rate](int i, int) {
                                    const double t = i / double(rate);
                                    double v = 0.2 * std::min(1.0, t / 0.01) * std::sin(2 * M_PI * 440.0 * t);
                                    // Each click is one sample of 0.8 on top of a tone of at most
                                    // 0.2, so the sum stays within 1.0.
                                    for (double click : kToneClicks)
                                        if (i == std::lround(click * rate)) v += 0.8;
                                    return v;
                                });
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // Runs the program on clicks.wav with the given options placed between the fixed ones and the
    // file names. Each call writes the same out.wav, so a test that needs the sound must read it
    // before the next call.
    static krvtest::RunResult korvane(std::vector<std::string> options) {
        std::vector<std::string> args = {KRV_PROGRAM, "-Afft", "-Z", "-D2", "-P1"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("-S" + (dir->path() / "clicks.wav").string());
        args.push_back((dir->path() / "out.wav").string());
        return krvtest::run_program(args);
    }
    // Gives lines.end() when no line matches exactly. The iterator points into the caller's
    // vector, which therefore has to be a named variable that outlives it.
    static std::vector<std::string>::const_iterator find(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line);
    }
    static krvtest::TempDir* dir;
};

krvtest::TempDir* TransientRuns::dir = nullptr;

TEST_F(TransientRuns, PrintedBands) {
    const std::string off = lang_getmessage("general:off"), on = lang_getmessage("general:on");
    const auto plain = korvane({"-v"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto lines = krvtest::printout_lines(plain.err);
    EXPECT_NE(find(lines, formatted("analyse-fft:histnumbands", 176)), lines.end()) << plain.err;
    EXPECT_NE(find(lines, formatted("analyse-fft:harmtrbands", off.c_str())), lines.end()) << plain.err;

    const auto harmonic = korvane({"-v", "-td_harmbd", "4"});
    ASSERT_EQ(harmonic.status, 0) << harmonic.err;
    const auto withSets = krvtest::printout_lines(harmonic.err);
    const auto switchLine = find(withSets, formatted("analyse-fft:harmtrbands", on.c_str()));
    ASSERT_NE(switchLine, withSets.end()) << harmonic.err;
    // The next two checks index past the switch line, so both lines must exist. They are also
    // expected directly below it, in this order.
    ASSERT_LT(switchLine + 2, withSets.end());
    EXPECT_EQ(switchLine[1], formatted("analyse-fft:harmcovercrit", "energy coverage"));
    EXPECT_EQ(switchLine[2], formatted("analyse-fft:harmtrbands_numparts", 4));
    EXPECT_NE(find(withSets, formatted("analyse-fft:histnumbands", 176)), withSets.end());
}

// Mode 0 tests the mean time of a region's energy alone: it marks the clicks, but also many
// regions of the steady tone far from any click, where the default test of mean and spread marks
// only the clicks (and the tone's start).
TEST_F(TransientRuns, MeanTestAloneMarksTheSteadyToneToo) {
    // Returns the times of the region starts. Failures inside use EXPECT, since the ASSERT macros
    // need a function that returns void. The output file is overwritten by each call, so it is
    // read back before returning.
    auto marks = [](std::vector<std::string> options) {
        const std::string out = (dir->path() / "marks.sdif").string();
        std::vector<std::string> args = {KRV_PROGRAM, "-A", "-P1", "-OT"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-S" + (dir->path() / "toneclicks.wav").string(), out});
        const auto run = krvtest::run_program(args);
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<double> times;
        const auto file = krvtest::read_sdif(out);
        for (const auto* m : file.with("1MRK"))
            if (m->GetMatrix(0u).GetStringSignature() == "1BEG") times.push_back(m->GetTime());
        return times;
    };
    // Counts marks more than 50 ms from every click and from time 0. A mark at 0.52 s is 0.02 from
    // a click and is not counted; one at 0.7 s is 0.2 from its nearest clicks and is.
    auto far = [](const std::vector<double>& times) {
        int n = 0;
        for (double t : times) {
            double nearest = t;  // the tone's start counts as a click
            for (double click : kToneClicks) nearest = std::min(nearest, std::fabs(t - click));
            n += nearest > 0.05;
        }
        return n;
    };
    const auto standard = marks({});
    const auto mean = marks({"-td_int", "0"});
    // Four clicks give at least four marks; the upper limit leaves room for the tone's start and
    // one more.
    EXPECT_GE(standard.size(), 4u);
    EXPECT_LE(standard.size(), 6u);
    EXPECT_EQ(far(standard), 0);
    // Relative to the default run: with 5 standard marks, the mean test must give more than 20.
    EXPECT_GT(mean.size(), 4 * standard.size());
    EXPECT_GT(far(mean), 10);
    // The help says what mode 0 marks.
    const std::string help = lang_getmessage("leccmd:usage-td");
    EXPECT_NE(help.find("0 tests the mean alone"), std::string::npos);
    EXPECT_NE(help.find("-td_int 0 (the mean test alone"), std::string::npos);
}

// The rejected mode must end the program with its own exit status and be named in the message.
TEST_F(TransientRuns, UnsupportedDetectionMode) {
    const auto run = korvane({"-td_int", "3"});
    EXPECT_EQ(run.status, 214);
    EXPECT_NE(run.err.find("Unsupported transient detection mode selected 3 \n"), std::string::npos) << run.err;
}

}  // namespace

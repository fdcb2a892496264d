// The markers, voicing and glottal-source outputs of the korvane program, end to end: the
// spectral-difference markers of single-sample clicks, the 1VUV frames of a sine, and the
// refusals of the builder. Signals are 1 s at 44.1 kHz.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "program_runs.h"
#include "sdif_files.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using krvtest::RunResult;

namespace {

// Runs the korvane program on two generated one-second sounds and checks the SDIF file or the
// refusal that comes back. The fixture writes the sounds into a temporary directory that is also
// the program's working directory, so the bare output names in the tests resolve there. The marker
// and voicing tests require status 0 before they open the SDIF file; the refusal test looks at the
// status and printed text alone.
constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
constexpr double kRate = 44100;
// Click times in seconds. Each falls on a whole sample at 44.1 kHz (0.25 s is sample 11025), so
// the truncating cast in the generator hits exactly one sample per click.
const double kClicks[] = {0.25, 0.5, 0.75};

class DataWriters : public ::testing::Test {
protected:
    DataWriters() {
        clicks = krvtest::write_sound(dir.path() / "clicks.wav", kWavFloat, 1, 44100, [](int64_t i, int) {
            for (double t : kClicks)
                if (i == static_cast<int64_t>(t * kRate)) return 1.0;
            return 0.0;
        });
        sine = krvtest::write_sound(dir.path() / "sine.wav", kWavFloat, 1, 44100, [](int64_t i, int) {
            return 0.5 * std::sin(2 * std::numbers::pi * 220 * double(i) / kRate);
        });
    }
    RunResult korvane(const std::vector<std::string>& args) {
        krvtest::RunOptions options;
        options.workingDir = dir.path();
        return krvtest::korvane(args, options);
    }

    krvtest::TempDir dir;
    fs::path clicks, sine;
};

TEST_F(DataWriters, SpectralDifferenceMarkersOfClicks) {
    const RunResult run = korvane({"-A", "-OF+", "-S", clicks.string(), "d.sdif"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto file = krvtest::read_sdif((dir.path() / "d.sdif").string());
    const auto markers = file.with("1MRK");
    // Without a marker the second loop below would pass without checking anything.
    ASSERT_FALSE(markers.empty());
    // Tolerance of 1024 samples, about 23.2 ms, on either side of a click. The clicks lie 250 ms
    // apart, so a marker can be near one of them at most.
    const double window = 1024 / kRate;
    for (double click : kClicks) {
        bool near = false;
        for (const auto* m : markers) near = near || std::fabs(m->GetTime() - click) <= window;
        EXPECT_TRUE(near) << click;
    }
    // The reverse check: the loop above finds a missed click, this one a stray marker away from
    // every click.
    for (const auto* m : markers) {
        bool near = false;
        for (double click : kClicks) near = near || std::fabs(m->GetTime() - click) <= window;
        EXPECT_TRUE(near) << m->GetTime();
    }
    EXPECT_EQ(file.value("DistanceDirection"), "1");
}

TEST_F(DataWriters, TransientMarkersOfClicks) {
    const RunResult run = korvane({"-A", "-OT", "-S", clicks.string(), "m.sdif"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto file = krvtest::read_sdif((dir.path() / "m.sdif").string());
    const auto markers = file.with("1MRK");
    const double window = 1024 / kRate;
    for (double click : kClicks) {
        // The begin and the end may come from different markers, in either order, as long as both
        // lie within the window of this click.
        bool begin = false, end = false;
        for (const auto* m : markers) {
            if (std::fabs(m->GetTime() - click) > window) continue;
            // The kind is read from the frame's first matrix only.
            const std::string kind = m->GetMatrix(0u).GetStringSignature();
            begin = begin || kind == "1BEG";
            end = end || kind == "1END";
        }
        EXPECT_TRUE(begin && end) << click;
    }
    for (const auto* m : markers) {
        bool near = false;
        for (double click : kClicks) near = near || std::fabs(m->GetTime() - click) <= window;
        EXPECT_TRUE(near) << m->GetTime();
    }
    EXPECT_EQ(file.value("transientMode"), "1");
}

TEST_F(DataWriters, VoicingFramesOfASine) {
    const RunResult run = korvane({"-A", "-OV", "-S", sine.string(), "v.sdif"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto file = krvtest::read_sdif((dir.path() / "v.sdif").string());
    const auto frames = file.with("1VUV");
    ASSERT_FALSE(frames.empty());
    for (const auto* f : frames) {
        // Stops the test before matrix 0 is read from a frame that has none.
        ASSERT_EQ(f->GetNbMatrix(), 1u);
        EXPECT_EQ(f->GetMatrix(0u).GetStringSignature(), "1VUF");
        EXPECT_GE(f->GetMatrix(0u).Get<double>(0, 0), 0.0);
    }
}

TEST_F(DataWriters, Refusals) {
    const struct {
        std::vector<std::string> options;
        // Exit status as the parent process sees it, 0 to 255; an exit value of -1 arrives as 255.
        int status;
        std::string text;
    } cases[] = {
        {{"-A", "-OG"}, 255, "f0 file is necessary for any glottis analysis"},
        {{"-A", "-Of"}, 255, "krv:f0mismatch"},
        // The markers are a data output: no sound with them.
        {{"-Afft", "-OT", "-Z"}, 255, "leccmd:sndoutputdatarequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.back());
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-S", sine.string(), "r.sdif"});
        const RunResult run = korvane(args);
        EXPECT_EQ(run.status, c.status);
        // The text may come on either stream and is matched as a substring, so surrounding output
        // does not matter.
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
    }
}

}  // namespace

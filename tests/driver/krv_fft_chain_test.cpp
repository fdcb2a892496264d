// The FFT analysis method in chains built from the command line: the failures of its settings and
// of its connection stop the run while the chain is built, before any output exists.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "program_runs.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

struct Fixtures {
    krvtest::TempDir dir;
    fs::path stereo = krvtest::write_sound(dir.path() / "stereo.wav", kWav16, 2, 4410, [](int64_t i, int c) {
        return std::round(8000 * std::sin(2 * M_PI * (c == 0 ? 440.0 : 660.0) * i / 44100));
    });
    fs::path sine = krvtest::write_sound(dir.path() / "sine.wav", kWav16, 1, 4410, [](int64_t i, int) {
        return std::round(8000 * std::sin(2 * M_PI * 440.0 * i / 44100));
    });
};

const Fixtures& fx() {
    static const Fixtures fixtures;
    return fixtures;
}

struct ChainCase {
    const char* name;
    std::vector<std::string> arguments;  // "%in" is replaced by the fixture
    bool stereo;
    int status;
    std::string text;  // printed on the error stream
};

TEST(FftChain, FailuresWhileTheChainIsBuilt) {
    const ChainCase cases[] = {
        {"a synchronised channel the input does not have",
         {"-Afft", "-Z", "-D1.5", "-icps", "1000,1,3", "-S", "%in", "out.wav"},
         true,
         255,
         "Korvane::Parameter Error::leccmd::\nleccmd:parameterrangei(1,2,-icps channel list,3)\n"},
        {"peak-slope tables of a rectangular window",
         {"-Afft", "-Z", "-transmo", "2", "-trans", "700", "-Wrect", "-S", "%in", "out.wav"},
         false,
         214,
         "Fft::fct_connect failed: error:: norvix error: PeakSLInfo2:: initBiasCorrection :: Error ::selected "
         "window type is not supported for this anaysis mode\n"},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        krvtest::TempDir work;
        std::vector<std::string> arguments = c.arguments;
        for (std::string& a : arguments)
            if (a == "%in") a = (c.stereo ? fx().stereo : fx().sine).string();
        krvtest::RunOptions options;
        options.workingDir = work.path();
        const krvtest::RunResult run = krvtest::korvane(arguments, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(work.path() / "out.wav"));
    }
}

// Both inputs get the FFT analysis; what follows it in the chain may not be built yet.
TEST(FftChain, BothInputsAreAnalysed) {
    krvtest::TempDir work;
    krvtest::RunOptions options;
    options.workingDir = work.path();
    const std::string sine = fx().sine.string();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-Afft", "-S", sine, "o.sdif"},
          std::vector<std::string>{"-Afft", "-Z", "-afft", "-Gcross", "-S", sine, "-s", sine, "o.wav"}}) {
        const krvtest::RunResult run = krvtest::korvane(arguments, options);
        EXPECT_EQ(run.err.find("new_fft"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("badanaltype"), std::string::npos) << run.err;
    }
}

}  // namespace

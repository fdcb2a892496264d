// "-syntr" through the program on a 440 Hz tone (44.1 kHz float WAV made here): the transposition
// and the sinusoid/noise remix done by the synthesis give what the analysis gives, and two
// threads give the same samples as one.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/idata/idata_fixtures.h"
#include "runtime/langmessages.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The tone generator and the probe in levelAt share this rate, and it must equal the 44100 written
// to the file header, or the 440 Hz and 880 Hz expectations move.
constexpr double kRate = 44100.0;

// The input tone is written once for the suite. Each run() then starts the program on it and
// returns the output read back into memory, so the tests compare whole sounds and share nothing
// but the directory.
struct SynTrRuns : ::testing::Test {
    static void SetUpTestSuite() {
        // RemixInTheSynthesis looks up message texts in the test process itself, which needs the
        // catalogue loaded here.
        krvtest::load_built_catalogue();
        dir = new krvtest::TempDir;
        idata_test::write_sound(dir->path() / "tone440.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100,
                                [](int i, int) { return 0.5 * std::sin(2 * M_PI * 440.0 * i / kRate); });
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // The printout is standard output followed by standard error, not the order in which the lines
    // appeared. Give each run its own file name: a failed status does not stop the function, so a
    // reused name could read back an earlier result.
    static krvtest::SoundData run(std::vector<std::string> options, const char* name, std::string* printout = nullptr) {
        const fs::path out = dir->path() / name;
        std::vector<std::string> args = {KRV_PROGRAM, "-Afft", "-Z"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("-S" + (dir->path() / "tone440.wav").string());
        args.push_back(out.string());
        const krvtest::RunResult result = krvtest::run_program(args);
        // A fatal ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(result.status, 0) << result.err;
        if (printout) *printout = result.out + result.err;
        return krvtest::read_sound(out);
    }
    static krvtest::TempDir* dir;
};

krvtest::TempDir* SynTrRuns::dir = nullptr;

// Level (dB) of a Hann-windowed stretch of 16384 samples from 0.25 s at frequency f.
double levelAt(const krvtest::SoundData& s, double f) {
    // Samples 11025 to 27408 are read, so the sound needs at least 27409 frames. The sum is not
    // normalised: a sine of amplitude 0.5 at f gives about 0.5 * 0.5 * 16384 / 2 = 2048, or 66.2
    // dB, so levels are useful for comparison with each other.
    constexpr int n = 16384;
    const int64_t start = 11025;
    double re = 0.0, im = 0.0;
    for (int j = 0; j < n; ++j) {
        const double x = s.at(start + j, 0) * (0.5 - 0.5 * std::cos(2 * M_PI * j / n));
        re += x * std::cos(2 * M_PI * f * j / kRate);
        im -= x * std::sin(2 * M_PI * f * j / kRate);
    }
    // The added 1e-30 keeps the logarithm finite; pure silence gives -300 dB.
    return 10 * std::log10(re * re + im * im + 1e-30);
}

// The frequency of the strongest component between lo and hi Hz, to 0.05 Hz.
double strongest(const krvtest::SoundData& s, double lo, double hi) {
    // The starting level lies far below the -300 dB floor of levelAt, so the first frequency is
    // taken even in silence. Equal levels keep the lower frequency.
    double best = lo, level = -1e30;
    for (double f = lo; f <= hi; f += 0.05) {
        const double l = levelAt(s, f);
        if (l > level) {
            level = l;
            best = f;
        }
    }
    return best;
}

double rmsDb(const krvtest::SoundData& s) {
    // Mean power of the first channel: a sine of amplitude 0.5 has 0.125, or about -9 dB. A sound
    // without frames gives 0/0, a NaN that fails the comparisons made with it.
    double p = 0.0;
    for (int64_t i = 0; i < s.frames; ++i) p += s.at(i, 0) * s.at(i, 0);
    return 10 * std::log10(p / double(s.frames) + 1e-30);
}

void expectSameSamples(const krvtest::SoundData& a, const krvtest::SoundData& b) {
    // Unequal lengths end the helper before the loop can index past the shorter sound. The
    // assertions leave this helper but not the calling test.
    ASSERT_EQ(a.frames, b.frames);
    for (int64_t i = 0; i < a.frames; ++i) ASSERT_EQ(a.at(i, 0), b.at(i, 0)) << "sample " << i;
}

TEST_F(SynTrRuns, OctaveUpInTheSpectrum) {
    // 1200 cents are a factor of 2, so 440 Hz becomes 880 Hz. Both runs take these same options
    // and differ in "-syntr" alone.
    const std::vector<std::string> octave = {"-trans", "1200", "-transmo", "2"};
    std::vector<std::string> options = {"-syntr"};
    options.insert(options.end(), octave.begin(), octave.end());
    const krvtest::SoundData syntr = run(options, "syntr.wav");
    const krvtest::SoundData analysis = run(octave, "analysis.wav");
    EXPECT_NEAR(strongest(syntr, 870.0, 890.0), 880.0, 1.0);
    EXPECT_NEAR(levelAt(syntr, 880.0), levelAt(analysis, 880.0), 0.5);
    EXPECT_NEAR(rmsDb(syntr), rmsDb(analysis), 0.5);

    // The options still hold "-syntr" and the transposition, so the thread count is the one
    // difference from the first run.
    options.insert(options.end(), {"-mt", "2"});
    expectSameSamples(run(options, "syntr_mt.wav"), syntr);
}

TEST_F(SynTrRuns, RemixInTheSynthesis) {
    std::string printout;
    const krvtest::SoundData input = krvtest::read_sound(dir->path() / "tone440.wav");
    const krvtest::SoundData out = run({"-v", "-syntr", "-vu_remix", "0,1", "-D1"}, "remix.wav", &printout);
    // The input is almost entirely sinusoid, so muting that part must cost at least 20 dB, a tenth
    // of the amplitude.
    EXPECT_LT(rmsDb(out), rmsDb(input) - 20.0);
    // The synthesis block holds the sinusoid level line (label padded to the value column) with 0.
    const std::string format = lang_getmessage("analyse-fft:vu_sinmix");
    const std::string label = format.substr(0, format.find(':'));
    // Searching from the synthesis heading onwards keeps an equal label printed earlier from being
    // matched.
    const size_t synthesis = printout.find(lang_getmessage("synthese:moduletype"));
    ASSERT_NE(synthesis, std::string::npos) << printout;
    const size_t at = printout.find(label, synthesis);
    ASSERT_NE(at, std::string::npos) << printout;
    const std::string line = printout.substr(at, printout.find('\n', at) - at);
    // The text from the last colon to the line's end must match entirely, so a value such as 0.5
    // fails.
    EXPECT_EQ(line.substr(line.rfind(':')), ": 0") << line;

    expectSameSamples(run({"-syntr", "-vu_remix", "0,1", "-D1", "-mt", "2"}, "remix_mt.wav"),
                      run({"-syntr", "-vu_remix", "0,1", "-D1", "-mt", "1"}, "remix_mt1.wav"));
    // The same thread comparison without "-syntr", where the remix stays in the analysis.
    expectSameSamples(run({"-vu_remix", "0,1", "-D1", "-mt", "2"}, "a_mt2.wav"),
                      run({"-vu_remix", "0,1", "-D1", "-mt", "1"}, "a_mt1.wav"));
}

}  // namespace

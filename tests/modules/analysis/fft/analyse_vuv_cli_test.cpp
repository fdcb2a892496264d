// Forced phase randomisation above the settled voiced/unvoiced frequency through the program,
// and the demodulated voicing analysis of a vibrato tone with its f0 file (44.1 kHz float WAV
// fixtures made here).
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <complex>
#include <fstream>
#include <string>
#include <vector>

#include "dsp/rand48.h"
#include "modules/idata/idata_fixtures.h"
#include "runtime/langmessages.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs the program on generated sounds with phase randomisation forced and measures what comes
// out. The suite writes three WAV files and one f0 file once into a shared directory, and each
// test writes its results to a directory of its own. The command helper builds the argument list,
// and the tests then check the exit status and compare levels, partials, samples or printout lines
// with the input or with a second run.
constexpr double kRate = 44100.0;

// Swings 3 percent around 200 Hz five times a second, for example 206 Hz at 0.05 s and 194 Hz at
// 0.15 s. The phase in the vibrato fixture is the integral of this formula, so the two must change
// together.
double vibratoF0(double t) { return 200.0 * (1.0 + 0.03 * std::sin(2 * M_PI * 5.0 * t)); }

struct VoicingRuns : ::testing::Test {
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        dir = new krvtest::TempDir;
        constexpr int kFloatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        Rand48 generator(0x9e3779b9);
        std::vector<double> noise(44100);
        // A uniform value in -1..1 has RMS 1/sqrt(3), so the factor sqrt(3) brings it to 1 before
        // the scaling by 0.1.
        for (double& v : noise) v = 0.1 * std::sqrt(3.0) * (2.0 * generator.next() - 1.0);  // RMS 0.1
        idata_test::write_sound(dir->path() / "noise.wav", kFloatWav, 1, 44100,
                                [&](int i, int) { return noise[size_t(i)]; });
        // Partials 1..15 of 200 Hz (0.1 each) over noise 20 dB below them.
        idata_test::write_sound(dir->path() / "harmnoise.wav", kFloatWav, 1, 44100, [&](int i, int) {
            double x = 0.0;
            for (int k = 1; k <= 15; ++k) x += 0.1 * std::sin(2 * M_PI * 200.0 * k * i / kRate);
            // Fifteen sines of amplitude 0.1 have power 15 * 0.005 = 0.075, an RMS of 0.274. Noise
            // of RMS 0.1 times 0.274 is a tenth of that, hence 20 dB lower.
            return x + noise[size_t(i)] * 0.274;
        });
        idata_test::write_sound(dir->path() / "vibrato.wav", kFloatWav, 1, 2 * 44100, [](int i, int) {
            const double t = i / kRate;
            // Integral of 2 pi f0(t); the -1 makes the phase start at zero. Multiplying the sine's
            // argument by f0(t) * t instead would give the wrong momentary frequency.
            const double phase = 2 * M_PI * 200.0 * (t - 0.03 / (2 * M_PI * 5.0) * (std::cos(2 * M_PI * 5.0 * t) - 1.0));
            double x = 0.0;
            for (int k = 1; k <= 15; ++k) x += 0.1 * std::sin(k * phase);
            return x;
        });
        // The stream is closed when this function returns, so the file is complete before a test
        // reads it.
        std::ofstream f0(dir->path() / "vibrato_f0.txt");
        f0.precision(10);
        // 401 lines of time and frequency, 5 ms apart, reach from 0 to 2 s and so cover the whole
        // sound.
        for (int k = 0; k <= 400; ++k) f0 << k * 0.005 << " " << vibratoF0(k * 0.005) << "\n";
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static fs::path in(const char* name) { return dir->path() / name; }
    // Places the caller's options between the fixed switches and the input and output paths. An
    // option with a separate value takes two neighbouring elements, such as "-mt", "2".
    static krvtest::RunResult korvane(std::vector<std::string> options, const char* input, const fs::path& out) {
        std::vector<std::string> args = {KRV_PROGRAM, "-Afft", "-Z", "-D2", "-rnd_force"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("-S" + in(input).string());
        args.push_back(out.string());
        return krvtest::run_program(args);
    }
    // Mean power of the first channel over from..to-1 in dB; an RMS of 0.1 gives -20. The range
    // must not be empty, and pure silence gives minus infinity.
    static double rmsDb(const krvtest::SoundData& s, int64_t from, int64_t to) {
        double p = 0.0;
        for (int64_t i = from; i < to; ++i) p += s.at(i, 0) * s.at(i, 0);
        return 10 * std::log10(p / double(to - from));
    }
    static krvtest::TempDir* dir;
};

krvtest::TempDir* VoicingRuns::dir = nullptr;

// Amplitude of the component near f (Hz) in a Hann-windowed stretch, with its frequency from a
// parabola through the log magnitudes.
void componentNear(const krvtest::SoundData& s, int64_t start, double f, double& frequency, double& amplitude) {
    // The caller must leave 16384 samples after start. Bins are then about 2.7 Hz apart.
    const int n = 16384;
    std::vector<std::complex<double>> bins;
    // Only bins within about 30 Hz are computed, which keeps out the next partial 200 Hz away. For
    // 200 Hz these are bins 63 to 86.
    const int lo = int((f - 30) * n / kRate), hi = int((f + 30) * n / kRate) + 1;
    std::vector<double> mag(hi - lo + 1);
    for (int b = lo; b <= hi; ++b) {
        std::complex<double> acc = 0.0;
        for (int i = 0; i < n; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
            acc += w * s.at(start + i, 0) * std::polar(1.0, -2 * M_PI * double(b) * i / n);
        }
        mag[b - lo] = std::abs(acc);
    }
    int k = 1;
    // The end bins are not candidates, because the parabola needs a neighbour on both sides.
    for (int j = 1; j + 1 < int(mag.size()); ++j)
        if (mag[j] > mag[k]) k = j;
    const double a = std::log(mag[k - 1]), b = std::log(mag[k]), c = std::log(mag[k + 1]);
    // Vertex of the parabola in bins relative to k: equal neighbours give 0, a stronger upper
    // neighbour a positive shift.
    const double d = 0.5 * (a - c) / (a - 2 * b + c);
    frequency = (lo + k + d) * kRate / n;
    // The Hann weights sum to n/2 and a real sine puts half its amplitude at the positive
    // frequency, so the peak magnitude is amplitude * n/4.
    amplitude = std::exp(b - 0.25 * (a - c) * d) * 4.0 / n;
}

TEST_F(VoicingRuns, NoiseKeepsItsLevel) {
    krvtest::TempDir work;
    const auto run = korvane({}, "noise.wav", work.path() / "out.wav");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto input = krvtest::read_sound(in("noise.wav"));
    const auto output = krvtest::read_sound(work.path() / "out.wav");
    EXPECT_NEAR(double(output.frames), 2.0 * kRate, 2048.0);
    // The ends are left out of both measures; 4096 input samples correspond to 8192 in the doubled
    // output.
    const double before = rmsDb(input, 4096, input.frames - 4096);
    const double after = rmsDb(output, 8192, output.frames - 8192);
    EXPECT_NEAR(after, before, 1.5);

    // Two threads give the same sound.
    const auto threaded = korvane({"-mt", "2"}, "noise.wav", work.path() / "mt.wav");
    ASSERT_EQ(threaded.status, 0) << threaded.err;
    const auto other = krvtest::read_sound(work.path() / "mt.wav");
    EXPECT_EQ(other.samples, output.samples);
}

TEST_F(VoicingRuns, PartialsKeepFrequencyAndLevel) {
    krvtest::TempDir work;
    const auto run = korvane({}, "harmnoise.wav", work.path() / "out.wav");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto input = krvtest::read_sound(in("harmnoise.wav"));
    const auto output = krvtest::read_sound(work.path() / "out.wav");
    for (double f : {200.0, 1000.0, 2000.0}) {
        SCOPED_TRACE(f);
        double fi, ai, fo, ao;
        componentNear(input, 8192, f, fi, ai);
        componentNear(output, 30000, f, fo, ao);
        EXPECT_NEAR(fo, fi, 0.5);
        EXPECT_NEAR(20 * std::log10(ao / ai), 0.0, 1.0);
    }
}

// The printout line of a key with one text value, as printout_lines gives it.
std::string printedLine(const char* key, const char* value) {
    char text[512];
    // The message serves as the format and must take exactly one string; text beyond 511
    // characters is cut.
    std::snprintf(text, sizeof text, lang_getmessage(key), value);
    return text;
}

bool hasLine(const std::string& output, const std::string& line) {
    for (const std::string& l : krvtest::printout_lines(output))
        if (l == line) return true;
    return false;
}

TEST_F(VoicingRuns, DemodulatedVibratoAnalysis) {
    krvtest::TempDir work;
    const std::string f0 = in("vibrato_f0.txt").string();
    const auto run =
        korvane({"-v", "-vu_dem", "3", "-F0", f0, "-M4096", "-N4096"}, "vibrato.wav", work.path() / "out.wav");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(hasLine(run.err, printedLine("analyse-fft:vu_demod", lang_getmessage("analyse-fft:all_demod"))))
        << run.err;

    const auto threaded =
        korvane({"-mt", "2", "-vu_dem", "3", "-F0", f0, "-M4096", "-N4096"}, "vibrato.wav", work.path() / "mt.wav");
    ASSERT_EQ(threaded.status, 0) << threaded.err;
    EXPECT_EQ(krvtest::read_sound(work.path() / "mt.wav").samples, krvtest::read_sound(work.path() / "out.wav").samples);

    // Bit 8 leaves the sinusoid partial force undefined and prints no demodulation line.
    const auto eight =
        korvane({"-v", "-vu_dem", "8", "-F0", f0, "-M4096", "-N4096"}, "vibrato.wav", work.path() / "8.wav");
    ASSERT_EQ(eight.status, 0) << eight.err;
    EXPECT_TRUE(hasLine(eight.err, printedLine("analyse-fft:vu_sinpartforce_str", lang_getmessage("general:off"))))
        << eight.err;
    for (const std::string& l : krvtest::printout_lines(eight.err))
        EXPECT_NE(l.rfind(printedLine("analyse-fft:vu_demod", ""), 0), 0u) << l;
}

}  // namespace

// Stretching by two through the program keeps the attacks of a click train sharp when transients
// are preserved: the energy before each attack against the run without preservation, the attack
// positions, the partials of a harmonic tone, and the detection options that steer the decision.
// 44.1 kHz mono float WAV.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "modules/idata/idata_fixtures.h"
#include "test_support.h"

namespace {

// Writes synthetic sounds with known attack times and partials, stretches them to twice their
// length by running the program, and measures the WAV files that come out. The sounds and the beat
// list are made once for the suite in a shared temporary directory; the tests call stretch, check
// the exit status and read the result back with read_mono. The same click_times drives the
// generator and the measurement, so an expected attack is an input time multiplied by the stretch
// factor. Runs without -P1 serve as the reference for the preserved ones.
constexpr int kRate = 44100;
constexpr double kPi = std::numbers::pi;

// Gives 0.25, 0.75 and so on up to 3.75, eight times in all. Both 0.25 and 0.5 are exact in
// binary, so the repeated addition does not drift.
std::vector<double> click_times() {
    std::vector<double> t;
    for (double t0 = 0.25; t0 < 3.9; t0 += 0.5) t.push_back(t0);
    return t;
}

// A file that cannot be opened or is not mono comes back as an empty vector, so callers must check
// the size before they index into it.
std::vector<float> read_mono(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> s;
    if (!f) return s;
    s.resize(std::size_t(info.frames) * info.channels);
    sf_readf_float(f, s.data(), info.frames);
    sf_close(f);
    if (info.channels != 1) s.clear();
    return s;
}

// The range is half open and clipped to the signal, so a window that sticks out at either end
// counts just the samples that exist.
double energy(const std::vector<float>& x, long first, long end) {
    double e = 0.0;
    for (long i = std::max(first, 0L); i < std::min<long>(end, long(x.size())); ++i) e += double(x[i]) * x[i];
    return e;
}

struct Attacks {
    double preEchoDb;  // the 50 ms before the attacks (up to 1 ms before) over the 50 ms after them
    double meanErrorMs;  // first sample at half the local peak, from the expected attack
};

// The peak search indexes x without clipping, so x must reach 50 ms past the last attack: 7.55 s
// at factor 2, which the caller's check for 7.9 s covers. For the first click a is 22050, the
// energy before it runs over samples 19845 to 22005 and the energy after it over 22050 to 24254.
Attacks attacks(const std::vector<float>& x, double factor) {
    double before = 0.0, after = 0.0, error = 0.0;
    const long span = long(0.05 * kRate);
    for (double t0 : click_times()) {
        const long a = std::lround(factor * t0 * kRate);
        before += energy(x, a - span, a - long(0.001 * kRate));
        after += energy(x, a, a + span);
        float peak = 0.0f;
        for (long i = a - span; i < a + span; ++i) peak = std::max(peak, std::fabs(x[i]));
        long first = a - span;
        while (first < a + span && std::fabs(x[first]) < 0.5f * peak) ++first;
        error += std::fabs(double(first - a)) / kRate * 1000.0;
    }
    // The energies are summed over all clicks before the ratio is taken, while the timing error is
    // a mean per click.
    return {10.0 * std::log10(before / after), error / click_times().size()};
}

// Level in dB of a frequency over the middle of the sound, Hann-weighted.
double level_db(const std::vector<float>& x, double frequency) {
    // The middle half keeps the fades out of the measurement: a 6 s result is measured from 1.5 s
    // to 4.5 s.
    const long first = long(x.size() / 4), last = long(3 * x.size() / 4);
    std::complex<double> sum = 0.0;
    double weights = 0.0;
    for (long i = first; i < last; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * kPi * (i - first) / (last - first));
        sum += w * double(x[i]) * std::polar(1.0, -2 * kPi * frequency * i / kRate);
        weights += w;
    }
    // A real sine has half its amplitude at the negative frequency, hence the factor 2. A steady
    // sine of amplitude 0.2 reads about -14 dB.
    return 20.0 * std::log10(2.0 * std::abs(sum) / weights);
}

struct PreservedAttacks : ::testing::Test {
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        dir = new krvtest::TempDir;
        idata_test::write_sound(dir->path() / "clicks.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 4 * kRate, [](int i, int) {
            double v = 0.0;
            for (double t0 : click_times()) {
                const long first = std::lround(t0 * kRate);
                // After 180 ms the burst has decayed by e^-12, so the cut is negligible, and it
                // ends well before the next click 500 ms later.
                if (i < first || i >= first + long(0.18 * kRate)) continue;
                const double t = (i - first) / double(kRate);
                // The cosines all start at their maximum, so the first sample of a burst jumps
                // straight to 0.6.
                for (double f : {800.0, 2100.0, 4700.0}) v += 0.2 * std::exp(-t / 0.015) * std::cos(2 * kPi * f * t);
            }
            return v;
        });
        idata_test::write_sound(dir->path() / "harm220.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 3 * kRate, [](int i, int) {
            const double t = i / double(kRate);
            double v = 0.0;
            for (int k = 1; k <= 6; ++k) v += 0.2 / k * std::sin(2 * kPi * 220.0 * k * t);
            return std::min({1.0, t / 0.02, (3.0 - t) / 0.02}) * v;
        });
        // One beat per line at the click times, the first written as 0.250000.
        std::ofstream(dir->path() / "b.txt") << [] {
            std::string beats;
            for (double t = 0.25; t < 4.0; t += 0.5) beats += std::to_string(t) + "\n";
            return beats;
        }();
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static krvtest::RunResult stretch(const std::string& input, const std::string& output,
                                      std::vector<std::string> options) {
        std::vector<std::string> args = {KRV_PROGRAM, "-Afft", "-Z", "-D2"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("-S" + (dir->path() / input).string());
        args.push_back((dir->path() / output).string());
        return krvtest::run_program(args);
    }
    static std::filesystem::path path(const std::string& name) { return dir->path() / name; }
    static krvtest::TempDir* dir;
};

krvtest::TempDir* PreservedAttacks::dir = nullptr;

TEST_F(PreservedAttacks, ClickTrainKeepsSharpAttacks) {
    const auto p1 = stretch("clicks.wav", "p1.wav", {"-P1"});
    ASSERT_EQ(p1.status, 0) << p1.err;
    const auto p0 = stretch("clicks.wav", "p0.wav", {});
    ASSERT_EQ(p0.status, 0) << p0.err;
    const std::vector<float> preserved = read_mono(path("p1.wav")), plain = read_mono(path("p0.wav"));
    EXPECT_NEAR(double(preserved.size()), 8.0 * kRate, 1024.0);
    EXPECT_NEAR(double(plain.size()), 8.0 * kRate, 1024.0);
    ASSERT_GT(preserved.size(), size_t(7.9 * kRate));
    ASSERT_GT(plain.size(), size_t(7.9 * kRate));

    const Attacks kept = attacks(preserved, 2.0), smeared = attacks(plain, 2.0);
    // 10 dB less means at most a tenth of the pre-echo energy, relative to the energy after the
    // attacks.
    EXPECT_LE(kept.preEchoDb, smeared.preEchoDb - 10.0) << kept.preEchoDb << " / " << smeared.preEchoDb;
    EXPECT_LE(kept.preEchoDb, -20.0);
    EXPECT_LE(kept.meanErrorMs, 2.0);
}

TEST_F(PreservedAttacks, HarmonicToneKeepsItsPartials) {
    const auto p1 = stretch("harm220.wav", "h1.wav", {"-P1"});
    ASSERT_EQ(p1.status, 0) << p1.err;
    const auto p0 = stretch("harm220.wav", "h0.wav", {});
    ASSERT_EQ(p0.status, 0) << p0.err;
    const std::vector<float> preserved = read_mono(path("h1.wav")), plain = read_mono(path("h0.wav"));
    ASSERT_GT(preserved.size(), size_t(5 * kRate));
    // level_db picks its section from the length, so equal lengths make both runs measure the same
    // stretch of time.
    ASSERT_EQ(preserved.size(), plain.size());
    for (int k = 1; k <= 6; ++k) {
        SCOPED_TRACE(k);
        const double f = 220.0 * k;
        const double kept = level_db(preserved, f);
        EXPECT_NEAR(kept, level_db(plain, f), 0.2);
        // The partial stays at its frequency: half a hertz off costs more than it.
        EXPECT_GT(kept, level_db(preserved, f + 0.5));
        // For a 6 s result the window is 3 s long, so half a hertz is 1.5 bins, still inside the
        // main lobe of the Hann window, where the level falls steadily away from the true
        // frequency.
        EXPECT_GT(kept, level_db(preserved, f - 0.5));
    }
    // Away from the partials the energy grows by at most 1 dB.
    auto residual = [](const std::vector<float>& x) {
        double e = 0.0;
        // The six points 110, 330 up to 1210 Hz lie halfway between multiples of 220 Hz, where the
        // input has no partial.
        for (double f = 110.0; f < 1400.0; f += 220.0) e += std::pow(10.0, level_db(x, f) / 10.0);
        return 10.0 * std::log10(e);
    };
    EXPECT_LE(residual(preserved), residual(plain) + 1.0);
}

TEST_F(PreservedAttacks, DetectionOptionsRunToTheEnd) {
    // Each option set is added to -P1. Just the exit status and the doubled length are checked
    // here, not the effect of the option on the decision.
    const std::vector<std::vector<std::string>> cases = {
        {"-td_ksc", "1"},
        {"-td_declick", "0.005"},
        {"-td_beatpos", path("b.txt").string() + ",0.2"},
        {"-td_conf", "0.9"},
    };
    for (const auto& options : cases) {
        SCOPED_TRACE(options[0]);
        std::vector<std::string> args = {"-P1"};
        args.insert(args.end(), options.begin(), options.end());
        const auto run = stretch("clicks.wav", "o.wav", args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NEAR(double(read_mono(path("o.wav")).size()), 8.0 * kRate, 1024.0);
    }
}

}  // namespace

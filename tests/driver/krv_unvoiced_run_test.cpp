// Whole runs of a shape-invariant transposition with "-keepUV t" on a generated vowel, a burst of
// white noise (an /s/) and a vowel again: the vowels are transposed, the noise burst is left as it
// was.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dsp/rand48.h"
#include "sound_files.h"
#include "test_support.h"
#include "vowel_measures.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRate = vowel::kRate;
// A voice the default 1024-sample window resolves: lower ones are classified unvoiced.
constexpr double kVoiceF0 = 200.0;
constexpr double kVowelSeconds = 0.6, kNoiseSeconds = 0.2;

double rms(const std::vector<double>& x) {
    double power = 0.0;
    for (double v : x) power += v * v;
    return x.empty() ? 0.0 : std::sqrt(power / double(x.size()));
}

// Vowel, noise, vowel; the noise at the vowels' RMS level.
std::vector<double> vowelNoiseVowel() {
    const std::vector<double> first = vowel::make(kVowelSeconds, 0.0, 0.0, 1, kVoiceF0);
    const std::vector<double> second = vowel::make(kVowelSeconds, 0.0, 0.0, 2, kVoiceF0);
    const double level = rms(first);
    std::vector<double> x(first);
    Rand48 generator(7);
    const size_t noise = size_t(kNoiseSeconds * kRate);
    for (size_t i = 0; i < noise; ++i) x.push_back(level * std::sqrt(3.0) * (2.0 * generator.next() - 1.0));
    x.insert(x.end(), second.begin(), second.end());
    return x;
}

std::vector<double> slice(const std::vector<double>& x, double from, double to) {
    const size_t a = std::min(x.size(), size_t(from * kRate)), b = std::min(x.size(), size_t(to * kRate));
    return std::vector<double>(x.begin() + long(a), x.begin() + long(b));
}

// Power-weighted spectral centroid in Hz of the 1024-sample Hann frames (hop 256) of a stretch.
double centroid(const std::vector<double>& x) {
    constexpr int N = 1024, L = N / 2 + 1;
    std::vector<double> in(N);
    std::vector<fftw_complex> spectrum(L);
    fftw_plan plan = fftw_plan_dft_r2c_1d(N, in.data(), spectrum.data(), FFTW_ESTIMATE);
    double moment = 0.0, power = 0.0;
    for (size_t start = 0; start + N <= x.size(); start += 256) {
        for (int n = 0; n < N; ++n) in[size_t(n)] = x[start + size_t(n)] * (0.5 - 0.5 * std::cos(2.0 * M_PI * n / N));
        fftw_execute(plan);
        for (int k = 0; k < L; ++k) {
            const double p = spectrum[size_t(k)][0] * spectrum[size_t(k)][0] + spectrum[size_t(k)][1] * spectrum[size_t(k)][1];
            moment += p * k * kRate / N;
            power += p;
        }
    }
    fftw_destroy_plan(plan);
    return power > 0.0 ? moment / power : 0.0;
}

std::vector<double> run(const fs::path& in, const fs::path& out, const std::vector<std::string>& options) {
    std::vector<std::string> args{KRV_PROGRAM};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("-S" + in.string());
    args.push_back(out.string());
    const krvtest::RunResult result = krvtest::run_program(args);
    EXPECT_EQ(result.status, 0) << result.err;
    const krvtest::SoundData sound = krvtest::read_sound(out);
    std::vector<double> y(size_t(sound.frames));
    for (int64_t i = 0; i < sound.frames; ++i) y[size_t(i)] = sound.at(i, 0);
    return y;
}

// F0 x 2 within 1 % in both vowels, noise centroid within 5 % of the input's. White noise under an
// envelope-keeping transposition stays nearly white, so its centroid barely tells a transposed
// burst from a kept one (about 6 % off without "-keepUV", 3 % with it, where the resampler that
// the vowels still need rolls off the top 2 kHz); the level tells them apart: the kept burst is
// within 1 dB of the input, the transposed one about 4 dB below it.
TEST(UnvoicedRun, KeepUVLeavesTheNoiseBurstUntransposed) {
    krvtest::TempDir dir;
    const std::vector<double> signal = vowelNoiseVowel();
    const fs::path in = krvtest::write_sound(dir.path() / "speech_s.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1,
                                             int64_t(signal.size()), [&](int64_t i, int) { return signal[size_t(i)]; });
    // The interior of the burst: the stretch begins half a window after the last voiced frame.
    const double noiseFrom = kVowelSeconds + 0.04, noiseTo = kVowelSeconds + kNoiseSeconds - 0.04;
    const double inputCentroid = centroid(slice(signal, noiseFrom, noiseTo));
    const double inputRms = rms(slice(signal, noiseFrom, noiseTo));
    double deviation[2] = {0.0, 0.0}, levelDb[2] = {0.0, 0.0};
    for (int keep = 0; keep < 2; ++keep) {
        std::vector<std::string> options{"-Afft", "-Z", "-shape", "1", "-transke", "1200"};
        if (keep) options.insert(options.end(), {"-keepUV", "t"});
        const std::vector<double> y = run(in, dir.path() / ("out" + std::to_string(keep) + ".wav"), options);
        ASSERT_GE(y.size() + 2048, signal.size());
        const double f1 = vowel::f0(slice(y, 0.1, kVowelSeconds - 0.05));
        const double f2 = vowel::f0(slice(y, kVowelSeconds + kNoiseSeconds + 0.05, 2 * kVowelSeconds + kNoiseSeconds - 0.1));
        const double c = centroid(slice(y, noiseFrom, noiseTo));
        deviation[keep] = c / inputCentroid - 1.0;
        levelDb[keep] = 20.0 * std::log10(rms(slice(y, noiseFrom, noiseTo)) / inputRms);
        std::printf("%s: F0 %.2f / %.2f Hz, noise centroid %.0f Hz (input %.0f Hz, %+.1f %%), level %+.2f dB\n",
                    keep ? "-keepUV t" : "no -keepUV", f1, f2, c, inputCentroid, 100.0 * deviation[keep], levelDb[keep]);
        EXPECT_NEAR(f1 / (2.0 * kVoiceF0), 1.0, 0.01);
        EXPECT_NEAR(f2 / (2.0 * kVoiceF0), 1.0, 0.01);
    }
    EXPECT_LE(std::fabs(deviation[1]), 0.05);
    EXPECT_LT(std::fabs(deviation[1]), std::fabs(deviation[0]) - 0.01);
    EXPECT_LE(std::fabs(levelDb[1]), 1.0);
    EXPECT_GT(std::fabs(levelDb[0]), 2.0);
}

}  // namespace

// Whole runs of a transposition with envelope preservation on a generated vowel: "-envpl 1" keeps
// the output's loudness near the input's (critical bands, 50-phon weighting, middle 80 %). The
// restoration matches the loudness of each frame with its bins grouped into bands before they are
// moved, so the output, whose moved bins fall into other bands, keeps a residue of about 1 dB.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "dsp/critical_bands.h"
#include "runtime/settings/equal_loudness.h"
#include "sound_files.h"
#include "test_support.h"
#include "vowel_measures.h"

namespace fs = std::filesystem;

namespace {

// Mean over the 2048-sample Hann frames (hop 1024) of the middle 80 % of the sum over the
// critical bands of the weighted band energy^0.23.
double meanLoudness(const std::vector<double>& x) {
    constexpr int N = 2048, hop = 1024, L = N / 2 + 1;
    const float bw = 44100.0f / N;
    EqualLoudnessCurve curve;
    curve.compute(L, bw, 50.0f, true);
    norvix::Vector<norvix::Range<norvix::INDEX>> bands;
    makeCriticalBands(bands, L, bw);
    std::vector<double> in(N);
    std::vector<fftw_complex> spectrum(L);
    fftw_plan plan = fftw_plan_dft_r2c_1d(N, in.data(), spectrum.data(), FFTW_ESTIMATE);
    const size_t first = x.size() / 10, last = x.size() - x.size() / 10;
    double total = 0.0;
    int frames = 0;
    for (size_t start = first; start + N <= last; start += hop) {
        for (int n = 0; n < N; ++n)
            in[size_t(n)] = x[start + size_t(n)] * (0.5 - 0.5 * std::cos(2.0 * M_PI * n / N));
        fftw_execute(plan);
        double sum = 0.0;
        for (int b = 0; b < bands.size(); ++b) {
            double e = 0.0;
            for (int k = int(bands[b].first); k <= int(bands[b].last) && k < L; ++k) {
                const double a = std::hypot(spectrum[size_t(k)][0], spectrum[size_t(k)][1]) * curve.ampWeights[k];
                e += a * a;
            }
            sum += std::pow(e, 0.23);
        }
        total += sum;
        ++frames;
    }
    fftw_destroy_plan(plan);
    return frames ? total / frames : 0.0;
}

TEST(LoudnessRun, TranspositionKeepsTheLoudnessWithEnvpl) {
    krvtest::TempDir dir;
    const std::vector<double> signal = vowel::make(2.0);
    const fs::path in = krvtest::write_sound(dir.path() / "vowel.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1,
                                             int64_t(signal.size()), [&](int64_t i, int) { return signal[size_t(i)]; });
    const double reference = meanLoudness(signal);
    double db[2] = {0.0, 0.0};
    for (int preserve = 0; preserve < 2; ++preserve) {
        const fs::path out = dir.path() / ("out" + std::to_string(preserve) + ".wav");
        std::vector<std::string> args{KRV_PROGRAM, "-Afft", "-Z", "-transke", "700"};
        if (preserve) args.insert(args.end(), {"-envpl", "1"});
        args.push_back("-S" + in.string());
        args.push_back(out.string());
        const krvtest::RunResult run = krvtest::run_program(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const krvtest::SoundData sound = krvtest::read_sound(out);
        std::vector<double> y(size_t(sound.frames));
        for (int64_t i = 0; i < sound.frames; ++i) y[size_t(i)] = sound.at(i, 0);
        db[preserve] = 20.0 * std::log10(meanLoudness(y) / reference);
    }
    std::printf("loudness change of -transke 700: %.3f dB without -envpl, %.3f dB with -envpl 1\n", db[0], db[1]);
    EXPECT_LE(std::fabs(db[1]), 1.5);
    EXPECT_GT(std::fabs(db[1] - db[0]), 0.5);  // the restoration acted
}

}  // namespace

// Levels of the harmonic part and of the noise part after the sinusoid/noise remix ("-vu_remix"),
// with and without "-vu_res 1", and of sox's noise reduction (the closest noise-removal tool at
// hand) when sox is installed, with run times.
// Run by hand from the build folder: bench/remix_bench [path of korvane, default bin/korvane].
//
// Signals (1 s, 44.1 kHz float WAV, written in a temporary folder):
// - harmnoise: partials 1..15 of 200 Hz (0.1 each) over white noise 20 dB below them;
// - vowel: partials of 150 Hz up to 4 kHz shaped by three resonances (700, 1200, 2600 Hz) over
//   white noise 20 dB below the harmonic part.
// Harmonic level: power within 25 Hz of each partial; noise level: the band 4.5 .. 15 kHz (no
// partial there). Both from a Hann-windowed stretch of 8192 samples at 0.25 s, in dB relative to
// the input.
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_io.h"
#include "dsp/rand48.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRate = 44100.0;
constexpr int kFrames = 44100;

double bandPower(const std::vector<double>& s, double lo, double hi) {
    constexpr int n = 8192;
    const size_t start = 11025;
    if (s.size() < start + n) return 0.0;
    std::vector<double> x(n);
    for (int j = 0; j < n; ++j) x[size_t(j)] = s[start + size_t(j)] * (0.5 - 0.5 * std::cos(2 * M_PI * j / n));
    double p = 0.0;
    for (int b = int(std::ceil(lo * n / kRate)); b <= int(std::floor(hi * n / kRate)); ++b) {
        double re = 0.0, im = 0.0;
        for (int j = 0; j < n; ++j) {
            re += x[size_t(j)] * std::cos(2 * M_PI * b * j / n);
            im -= x[size_t(j)] * std::sin(2 * M_PI * b * j / n);
        }
        p += re * re + im * im;
    }
    return p;
}

struct Source {
    const char* name;
    double f0;
    int partials;
};

double harmonicPower(const std::vector<double>& s, const Source& src) {
    double p = 0.0;
    for (int k = 1; k <= src.partials; ++k) p += bandPower(s, k * src.f0 - 25.0, k * src.f0 + 25.0);
    return p;
}

double db(double p, double ref) { return 10 * std::log10((p + 1e-30) / (ref + 1e-30)); }

}  // namespace

int main(int argc, char** argv) {
    const std::string korvane = argc > 1 ? argv[1] : "bin/korvane";
    const fs::path dir = fs::temp_directory_path() / "krv_remix_bench";
    fs::create_directories(dir);

    Rand48 generator(0x51ed270b);
    std::vector<double> noise(kFrames);
    for (double& v : noise) v = std::sqrt(3.0) * (2.0 * generator.next() - 1.0);  // RMS 1

    const Source sources[] = {{"harmnoise", 200.0, 15}, {"vowel", 150.0, 26}};
    for (const Source& src : sources) {
        std::vector<double> harmonic(kFrames, 0.0);
        double power = 0.0;
        for (int k = 1; k <= src.partials; ++k) {
            const double f = k * src.f0;
            double a = 0.1;
            if (std::string(src.name) == "vowel") {
                a = 0.0;
                for (double formant : {700.0, 1200.0, 2600.0}) a += 0.2 / (1.0 + std::pow((f - formant) / 100.0, 2));
            }
            power += a * a / 2;
            for (int i = 0; i < kFrames; ++i) harmonic[size_t(i)] += a * std::sin(2 * M_PI * f * i / kRate);
        }
        const double noiseGain = std::sqrt(power) * 0.1;
        std::vector<double> in(kFrames), noiseOnly(kFrames);
        for (int i = 0; i < kFrames; ++i) {
            noiseOnly[size_t(i)] = noise[size_t(i)] * noiseGain;
            in[size_t(i)] = harmonic[size_t(i)] + noiseOnly[size_t(i)];
        }
        const fs::path input = dir / (std::string(src.name) + ".wav");
        benchio::write_mono_wav(input, in, kRate);
        benchio::write_mono_wav(dir / "noiseonly.wav", noiseOnly, kRate);
        const double refH = harmonicPower(in, src), refN = bandPower(in, 4500.0, 15000.0);

        std::printf("\n%s (levels in dB relative to the input)\n", src.name);
        std::printf("| run | harmonic part | noise part | time (s) |\n|---|---|---|---|\n");
        const char* gains[] = {"0,1", "1,0", "0.5,1", "1,0.5"};
        for (const char* g : gains) {
            for (bool residual : {false, true}) {
                const fs::path out = dir / "out.wav";
                std::string cmd = korvane + " -Afft -Z -D1 -vu_remix " + g + (residual ? " -vu_res 1" : "") + " -S " +
                                  input.string() + " " + out.string();
                const double t = benchio::timed_command(cmd);
                const std::vector<double> y = benchio::read_mono(out);
                std::printf("| korvane -vu_remix %s%s | %.1f | %.1f | %.3f |\n", g, residual ? " -vu_res 1" : "",
                            db(harmonicPower(y, src), refH), db(bandPower(y, 4500.0, 15000.0), refN), t);
            }
        }
        if (std::system("command -v sox > /dev/null 2>&1") == 0) {
            const fs::path prof = dir / "noise.prof", out = dir / "sox.wav";
            benchio::timed_command("sox " + (dir / "noiseonly.wav").string() + " -n noiseprof " + prof.string());
            const double t = benchio::timed_command("sox " + input.string() + " -e floating-point -b 32 " + out.string() +
                                      " noisered " + prof.string() + " 0.3");
            const std::vector<double> y = benchio::read_mono(out);
            std::printf("| sox noisered 0.3 | %.1f | %.1f | %.3f |\n", db(harmonicPower(y, src), refH),
                        db(bandPower(y, 4500.0, 15000.0), refN), t);
        } else {
            std::printf("| sox noisered | not installed (apt-get install sox) | | |\n");
        }
    }
    fs::remove_all(dir);
    return 0;
}

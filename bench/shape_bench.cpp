// Figures of the shape-invariant synthesis, run by hand: korvane stretches generated periodic
// sounds with and without "-shape 4" and the program prints what it measures; nothing is asserted.
//   shape_bench [path/to/korvane] [--keep DIR] [--options TEXT]
//     (default program: ../bin/korvane beside this program's folder; --keep writes the generated
//      sounds and the outputs into DIR and leaves them there; --options adds TEXT, for example
//      "-M2048", to both korvane runs)
//
// Sounds (44.1 kHz, 2 s): pulses100 (100 Hz pulse train through a one-pole low-pass), vowel110
// (110 Hz harmonics shaped by three formant resonances, all harmonics in cosine phase) and harm220
// (220 Hz, four harmonics of level 1/k in cosine phase).
// For D = 1.25, 1.5 and 2: the mean normalised correlation of 10 ms output blocks with the best
// matching 10 ms of the input (1 = the waveform of each period is kept), the largest frequency
// (Hz) and level (dB) errors of the first four partials, and the run time. rubberband is run as
// well ("-t D" and "-t D --formant") when it is installed.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_io.h"

namespace {

constexpr double kRate = 44100.0;
namespace fs = std::filesystem;
using Signal = std::vector<double>;

Signal pulses100(double seconds) {
    const int n = int(seconds * kRate);
    Signal x(n, 0.0);
    double y = 0.0;
    for (int i = 0; i < n; ++i) {
        y = (i % 441 == 0 ? 1.0 : 0.0) + 0.9 * y;
        x[i] = 0.08 * y;
    }
    return x;
}

// Magnitude of a two-pole resonance at f (Hz) of bandwidth b (Hz).
double resonance(double f, double centre, double bandwidth) {
    const double r = std::exp(-M_PI * bandwidth / kRate);
    const std::complex<double> z = std::polar(1.0, 2 * M_PI * f / kRate);
    const std::complex<double> p = std::polar(r, 2 * M_PI * centre / kRate);
    return std::abs((1.0 - r) * (1.0 - r) / ((z - p) * (z - std::conj(p))));
}

Signal harmonics(double seconds, double f0, int count, bool formants) {
    const int n = int(seconds * kRate);
    std::vector<double> level(count + 1, 0.0);
    double sum = 0.0;
    for (int k = 1; k <= count; ++k) {
        const double f = k * f0;
        level[k] = formants ? resonance(f, 700, 80) + 0.6 * resonance(f, 1200, 90) + 0.3 * resonance(f, 2600, 120)
                            : 1.0 / k;
        sum += level[k];
    }
    Signal x(n, 0.0);
    for (int i = 0; i < n; ++i) {
        double v = 0.0;
        for (int k = 1; k <= count; ++k) v += level[k] * std::cos(2 * M_PI * k * f0 * i / kRate);
        x[i] = 0.7 * v / sum;
    }
    return x;
}

double normalised(const Signal& a, size_t ia, const Signal& b, size_t ib, size_t n) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (size_t i = 0; i < n; ++i) {
        ab += a[ia + i] * b[ib + i];
        aa += a[ia + i] * a[ia + i];
        bb += b[ib + i] * b[ib + i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// Mean over the 10 ms blocks of the output (one window's length away from both ends) of the best
// normalised correlation with 10 ms of the steady middle of the input, over two periods of lag.
double period_correlation(const Signal& in, const Signal& out, double f0) {
    const size_t block = size_t(0.01 * kRate), margin = 4096;
    const size_t lags = size_t(2.0 * kRate / f0) + 1;
    const size_t base = in.size() / 2;
    if (out.size() < 2 * margin + block || base + lags + block > in.size()) return 0.0;
    double total = 0.0;
    int count = 0;
    for (size_t s = margin; s + block + margin <= out.size(); s += block) {
        double best = -1.0;
        for (size_t l = 0; l < lags; ++l) best = std::max(best, normalised(out, s, in, base + l, block));
        total += best;
        ++count;
    }
    return count ? total / count : 0.0;
}

// Frequency and level (dB) of the strongest component within 0.1 f of f, Hann-weighted over the
// middle half of the signal, searched on a 0.05 Hz grid around the best 1 Hz step.
void partial(const Signal& x, double f, double& frequency, double& level) {
    const size_t first = x.size() / 4, n = x.size() / 2;
    auto magnitude = [&](double g) {
        std::complex<double> sum = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
            sum += w * x[first + i] * std::polar(1.0, -2 * M_PI * g * double(i) / kRate);
        }
        return std::abs(sum) / (0.25 * n);
    };
    double best = 0.0;
    frequency = f;
    for (double g = 0.9 * f; g <= 1.1 * f; g += 1.0) {
        const double m = magnitude(g);
        if (m > best) best = m, frequency = g;
    }
    const double centre = frequency;
    for (double g = centre - 1.0; g <= centre + 1.0; g += 0.05) {
        const double m = magnitude(g);
        if (m > best) best = m, frequency = g;
    }
    level = 20 * std::log10(best + 1e-12);
}

struct Sound {
    const char* name;
    double f0;
    Signal samples;
};

void report(const char* label, const Sound& s, const Signal& out, double seconds) {
    if (seconds < 0 || out.empty()) {
        std::printf("    %-26s run failed\n", label);
        return;
    }
    double df = 0.0, dl = 0.0;
    for (int k = 1; k <= 4; ++k) {
        double fi, li, fo, lo;
        partial(s.samples, k * s.f0, fi, li);
        partial(out, k * s.f0, fo, lo);
        df = std::max(df, std::fabs(fo - fi));
        dl = std::max(dl, std::fabs(lo - li));
    }
    std::printf("    %-26s corr %.3f  |df| %5.2f Hz  |dL| %5.2f dB  %6.2f s\n", label,
                period_correlation(s.samples, out, s.f0), df, dl, seconds);
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = (fs::path(argv[0]).parent_path() / ".." / "bin" / "korvane").string();
    std::string keep, options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else if (a == "--options" && i + 1 < argc)
            options = std::string(" ") + argv[++i];
        else
            program = a;
    }
    fs::path dir;
    if (keep.empty()) {
        char pattern[] = "/tmp/krv_shape_XXXXXX";
        if (!mkdtemp(pattern)) return 1;
        dir = pattern;
    } else {
        dir = keep;
        fs::create_directories(dir);
    }
    const bool rubberband = std::system("command -v rubberband >/dev/null 2>&1") == 0;

    const std::vector<Sound> sounds = {{"pulses100", 100.0, pulses100(2.0)},
                                       {"vowel110", 110.0, harmonics(2.0, 110.0, 45, true)},
                                       {"harm220", 220.0, harmonics(2.0, 220.0, 4, false)}};
    for (const Sound& s : sounds) {
        const fs::path in = dir / (std::string(s.name) + ".wav");
        benchio::write_mono_wav(in, s.samples, kRate);
        std::printf("%s\n", s.name);
        for (const char* D : {"1.25", "1.5", "2"}) {
            std::printf("  D = %s\n", D);
            const std::vector<std::pair<std::string, std::string>> runs = {
                {"korvane", "'" + program + "' -Afft -Z" + options + " -D" + std::string(D) + " -S"},
                {"korvane -shape 4", "'" + program + "' -Afft -Z" + options + " -D" + std::string(D) + " -shape 4 -S"}};
            int index = 0;
            for (const auto& [label, command] : runs) {
                const fs::path out = dir / (std::string(s.name) + "_" + D + "_" + std::to_string(index++) + ".wav");
                const double t = benchio::timed_command(command + "'" + in.string() + "' '" + out.string() + "'");
                report(label.c_str(), s, benchio::read_mono(out), t);
            }
            if (!rubberband) continue;
            for (const char* extra : {"", " --formant"}) {
                const fs::path out = dir / (std::string(s.name) + "_" + D + "_rb" + (*extra ? "f" : "") + ".wav");
                const double t = benchio::timed_command("rubberband -t " + std::string(D) + extra + " '" +
                                                        in.string() + "' '" + out.string() + "'");
                report((std::string("rubberband") + extra).c_str(), s, benchio::read_mono(out), t);
            }
        }
    }
    if (!rubberband) std::printf("(rubberband is not installed: its rows are left out)\n");
    if (keep.empty()) fs::remove_all(dir);
    return 0;
}

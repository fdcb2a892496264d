// The amplifiers against sox on 10 s of a 440 Hz sine and of white noise (44.1 kHz float): a
// constant gain (korvane -ggain 0.5, sox vol 0.5), a 2 s linear gain ramp (a gain file, sox fade)
// and a 6 Hz tremolo of full depth (korvane -gtremolo sinus, sox tremolo 6 100), korvane on a copy
// chain and on "-Afft -Z". The gain curve is measured as output / reference, the reference being
// the same chain's output without amplifier (the input for sox), on samples above a tenth of the
// signal's peak. Printed per run:
//   gain dB    largest deviation from the stated gain curve, in dB
//   rms        RMS deviation of the measured gain from the stated curve
//   jump       largest step of the measured gain between two samples, over the curve's own largest step
//   rate, depth  tremolo rate error (Hz) and depth error, from a sinusoid fitted to the measured gain
//   s/s        run time per second of sound
// The stated tremolo curves: 1 + sin(2 pi 6 t) for korvane; for sox, whose phase and mean are its
// own, the fitted mean times (1 + sin) at 6 Hz with the fitted phase.
//
// usage: amp_bench [korvane-program]
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_io.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;
constexpr double kRate = 44100.0;
constexpr double kSeconds = 10.0;

struct Measured {
    std::vector<size_t> index;  // samples where the reference is large enough
    std::vector<double> gain;
};

Measured measure(const std::vector<double>& out, const std::vector<double>& reference) {
    Measured m;
    double peak = 0.0;
    for (double v : reference) peak = std::max(peak, std::fabs(v));
    const size_t n = std::min(out.size(), reference.size());
    for (size_t i = 0; i < n; ++i)
        if (std::fabs(reference[i]) > 0.1 * peak) {
            m.index.push_back(i);
            m.gain.push_back(out[i] / reference[i]);
        }
    return m;
}

struct Fit {
    double frequency, mean, amplitude, phase;  // gain = mean + amplitude sin(2 pi f t + phase)
};

// Least-squares sinusoid at frequency f; returns the residual power.
double fit_at(const Measured& m, double f, Fit& fit) {
    double s[3][3] = {}, r[3] = {};
    for (size_t k = 0; k < m.index.size(); ++k) {
        const double w = 2 * M_PI * f * double(m.index[k]) / kRate;
        const double basis[3] = {1.0, std::sin(w), std::cos(w)};
        for (int i = 0; i < 3; ++i) {
            r[i] += basis[i] * m.gain[k];
            for (int j = 0; j < 3; ++j) s[i][j] += basis[i] * basis[j];
        }
    }
    // Gaussian elimination of the 3 x 3 normal equations.
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j) {
            const double q = s[j][i] / s[i][i];
            for (int c = 0; c < 3; ++c) s[j][c] -= q * s[i][c];
            r[j] -= q * r[i];
        }
    double x[3];
    for (int i = 2; i >= 0; --i) {
        double v = r[i];
        for (int j = i + 1; j < 3; ++j) v -= s[i][j] * x[j];
        x[i] = v / s[i][i];
    }
    fit = {f, x[0], std::hypot(x[1], x[2]), std::atan2(x[2], x[1])};
    double residual = 0.0;
    for (size_t k = 0; k < m.index.size(); ++k) {
        const double w = 2 * M_PI * f * double(m.index[k]) / kRate;
        const double e = m.gain[k] - (x[0] + x[1] * std::sin(w) + x[2] * std::cos(w));
        residual += e * e;
    }
    return residual;
}

Fit fit_sinusoid(const Measured& m, double around) {
    double low = around - 0.05, high = around + 0.05;
    Fit fit{};
    for (int step = 0; step < 60; ++step) {
        const double a = low + (high - low) * 0.382, b = low + (high - low) * 0.618;
        Fit fa, fb;
        if (fit_at(m, a, fa) < fit_at(m, b, fb))
            high = b;
        else
            low = a;
    }
    fit_at(m, 0.5 * (low + high), fit);
    return fit;
}

struct Figures {
    double gainDb = 0.0, rms = 0.0, jump = 0.0, rate = NAN, depth = NAN;
};

Figures compare(const Measured& m, const std::function<double(double)>& stated) {
    Figures f;
    double sum = 0.0, ownStep = 0.0;
    size_t counted = 0;
    for (size_t k = 0; k < m.index.size(); ++k) {
        const double t = double(m.index[k]) / kRate;
        const double s = stated(t);
        const double d = m.gain[k] - s;
        sum += d * d;
        if (s > 0.01 && m.gain[k] > 0.0) {
            f.gainDb = std::max(f.gainDb, std::fabs(20 * std::log10(m.gain[k] / s)));
            ++counted;
        }
        if (k > 0 && m.index[k] == m.index[k - 1] + 1) {
            f.jump = std::max(f.jump, std::fabs(m.gain[k] - m.gain[k - 1]));
            ownStep = std::max(ownStep, std::fabs(s - stated(double(m.index[k - 1]) / kRate)));
        }
    }
    f.rms = m.index.empty() ? NAN : std::sqrt(sum / double(m.index.size()));
    // A constant curve has no step of its own: the jump is then given as it is.
    if (ownStep > 0.0) f.jump /= ownStep;
    if (counted == 0) f.gainDb = NAN;
    return f;
}

void print_row(const char* signal, const char* test, const char* tool, const Figures& f, double seconds) {
    std::printf("%-6s %-8s %-18s %9.2e %9.2e %9.3g %9.2e %9.2e %8.4f\n", signal, test, tool, f.gainDb, f.rms, f.jump,
                f.rate, f.depth, seconds / kSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path program = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / ".." / "bin" / "korvane";
    const fs::path dir = fs::temp_directory_path() / ("krv_amp_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const bool haveSox = std::system("sox --version >/dev/null 2>&1") == 0;

    const size_t n = size_t(kSeconds * kRate);
    std::vector<double> sine(n), noise(n);
    std::mt19937 random(5);
    std::normal_distribution<double> normal(0.0, 0.1);
    for (size_t i = 0; i < n; ++i) {
        sine[i] = 0.5 * std::sin(2 * M_PI * 440.0 * double(i) / kRate);
        noise[i] = static_cast<float>(normal(random));
    }
    benchio::write_mono_wav(dir / "sine.wav", sine, kRate);
    benchio::write_mono_wav(dir / "noise.wav", noise, kRate);
    {
        std::FILE* f = std::fopen((dir / "ramp.txt").c_str(), "w");
        std::fputs("0 0\n2 1\n", f);
        std::fclose(f);
        f = std::fopen((dir / "trem.txt").c_str(), "w");
        std::fputs("0 6 1\n", f);
        std::fclose(f);
    }

    struct Test {
        const char* name;
        std::string korvane;  // amplifier options
        std::string sox;      // effect
        std::function<double(double)> stated;
        bool tremolo;
    };
    const Test tests[] = {
        {"gain", "-ggain 0.5", "vol 0.5", [](double) { return 0.5; }, false},
        {"ramp", "-ggain '" + (dir / "ramp.txt").string() + "'", "fade t 2",
         [](double t) { return std::min(t / 2, 1.0); }, false},
        {"tremolo", "-gtremolo sinus '" + (dir / "trem.txt").string() + "'", "tremolo 6 100",
         [](double t) { return 1 + std::sin(2 * M_PI * 6 * t); }, true},
    };
    const char* chains[] = {"", "-Afft -Z"};

    std::printf("%-6s %-8s %-18s %9s %9s %9s %9s %9s %8s\n", "signal", "test", "tool", "gain dB", "rms", "jump",
                "rate Hz", "depth", "s/s");
    for (const char* signal : {"sine", "noise"}) {
        const fs::path in = dir / (std::string(signal) + ".wav");
        const std::vector<double>& input = std::string(signal) == "sine" ? sine : noise;
        for (const Test& test : tests) {
            for (const char* chain : chains) {
                const fs::path ref = dir / "ref.wav", out = dir / "out.wav";
                std::string base("'");
                base += program.string();
                base += "' ";
                base += chain;
                base += " -S '" + in.string() + "' ";
                if (benchio::timed_command(base + "'" + ref.string() + "'") < 0.0) {
                    std::fprintf(stderr, "korvane failed: %s\n", base.c_str());
                    return 1;
                }
                const double seconds = benchio::timed_command(base + test.korvane + " '" + out.string() + "'");
                if (seconds < 0.0) {
                    std::fprintf(stderr, "korvane failed: %s %s\n", base.c_str(), test.korvane.c_str());
                    return 1;
                }
                const Measured m = measure(benchio::read_mono(out), benchio::read_mono(ref));
                Figures f = compare(m, test.stated);
                if (test.tremolo) {
                    const Fit fit = fit_sinusoid(m, 6.0);
                    f.rate = std::fabs(fit.frequency - 6.0);
                    f.depth = std::fabs(fit.amplitude / fit.mean - 1.0);
                }
                print_row(signal, test.name, *chain ? "korvane -Afft -Z" : "korvane copy", f, seconds);
            }
            if (!haveSox) continue;
            const fs::path out = dir / "sox.wav";
            const double seconds =
                benchio::timed_command("sox '" + in.string() + "' -b 32 -e floating-point '" + out.string() + "' " + test.sox);
            if (seconds < 0.0) continue;
            const Measured m = measure(benchio::read_mono(out), input);
            Figures f;
            if (test.tremolo) {
                const Fit fit = fit_sinusoid(m, 6.0);
                f = compare(m, [&fit](double t) { return fit.mean * (1 + std::sin(2 * M_PI * 6 * t + fit.phase)); });
                f.rate = std::fabs(fit.frequency - 6.0);
                f.depth = std::fabs(fit.amplitude / fit.mean - 1.0);
            } else {
                f = compare(m, test.stated);
            }
            print_row(signal, test.name, "sox", f, seconds);
        }
    }
    if (!haveSox) std::printf("sox was not found: its rows are missing.\n");
    fs::remove_all(dir);
    return 0;
}

// Two-input mixes on generated pairs (44.1 kHz, 3 s): a harmonic tone of 220 Hz with white noise,
// a vowel-like source-filter signal with white noise, and two sines (440 and 660 Hz). Prints for
//   -Gadd -X0.5 -x0.5     the SNR against the time-domain average of the two inputs;
//   -Gcross (defaults)    the partial frequency and level errors against input 1;
//   -Gcross -X0 -x1 -Y0 -y1  the same figures against input 2 (sine pair only: input 2 a sine);
//   -Gmul                 the log-spectral distance of the output's smoothed spectrum to the
//                         product of the two inputs' smoothed spectra (dB, over 100 Hz - 8 kHz);
// and the run time per second of sound. All figures on the middle 20-80 % of the output.
//
//   mixer_bench [path of korvane]     (default: ../bin/korvane beside this program)
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_io.h"
#include "platform/system.h"
#include "tests/support/resynthesis_measures.h"

namespace fs = std::filesystem;
namespace rs = krvtest::resynth;

namespace {

constexpr double kSeconds = 3.0;

std::vector<double> sine(double f, double a) {
    std::vector<double> x(size_t(kSeconds * rs::kRate));
    for (size_t i = 0; i < x.size(); ++i) x[i] = a * std::sin(2 * M_PI * f * double(i) / rs::kRate);
    return x;
}

std::vector<double> noise(unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 0.1);
    std::vector<double> x(size_t(kSeconds * rs::kRate));
    for (double& v : x) v = gauss(random);
    return x;
}

// A pulse train of 150 Hz through three resonances (700, 1200, 2600 Hz): a vowel-like sound.
std::vector<double> vowel() {
    std::vector<double> x(size_t(kSeconds * rs::kRate), 0.0);
    const int period = int(rs::kRate / 150.0);
    for (size_t i = 0; i < x.size(); i += size_t(period)) x[i] = 1.0;
    for (double f : {700.0, 1200.0, 2600.0}) {
        const double r = std::exp(-M_PI * 80.0 / rs::kRate), w = 2 * M_PI * f / rs::kRate;
        const double a1 = 2 * r * std::cos(w), a2 = -r * r;
        double y1 = 0, y2 = 0;
        for (double& v : x) {
            const double y = v + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    double peak = 0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    for (double& v : x) v *= 0.5 / peak;
    return x;
}

// Largest partial frequency error (Hz) and level error (dB) of out against reference at the
// given partials.
void partial_errors(const std::vector<double>& out, const std::vector<double>& reference,
                    const std::vector<double>& partials, double& frequency, double& level) {
    const rs::Spectrum o = rs::middle_spectrum(out), r = rs::middle_spectrum(reference);
    frequency = level = 0.0;
    for (double f : partials) {
        frequency = std::max(frequency, std::fabs(o.peakFrequency(f, 40.0) - r.peakFrequency(f, 40.0)));
        level = std::max(level, std::fabs(o.bandDb(f, 20.0) - r.bandDb(f, 20.0)));
    }
}

// Power spectrum smoothed over +-100 Hz, in dB.
std::vector<double> smoothed_db(const std::vector<double>& x) {
    const rs::Spectrum s = rs::middle_spectrum(x);
    const int half = std::max(1, int(100.0 / s.binHz));
    std::vector<double> db(s.power.size());
    for (size_t k = 0; k < db.size(); ++k) {
        double sum = 0;
        int count = 0;
        for (int j = int(k) - half; j <= int(k) + half; ++j)
            if (j >= 0 && j < int(db.size())) sum += s.power[size_t(j)], ++count;
        db[k] = 10 * std::log10(sum / count / s.norm + 1e-30);
    }
    return db;
}

// Log-spectral distance of the output's envelope to the product of the inputs' envelopes, after
// removing the mean offset (the product's scale is arbitrary).
double envelope_distance(const std::vector<double>& out, const std::vector<double>& a, const std::vector<double>& b) {
    const std::vector<double> o = smoothed_db(out), ea = smoothed_db(a), eb = smoothed_db(b);
    const double binHz = rs::kRate / double(2 * (o.size() - 1));
    std::vector<double> diff;
    for (size_t k = 0; k < o.size() && k < ea.size() && k < eb.size(); ++k) {
        const double f = k * binHz;
        if (f >= 100 && f <= 8000) diff.push_back(o[k] - (ea[k] + eb[k]));
    }
    double mean = 0;
    for (double d : diff) mean += d;
    mean /= double(std::max<size_t>(diff.size(), 1));
    double sum = 0;
    for (double d : diff) sum += (d - mean) * (d - mean);
    return std::sqrt(sum / double(std::max<size_t>(diff.size(), 1)));
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path program = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / ".." / "bin" / "korvane";
    const fs::path dir = fs::temp_directory_path() / ("krv_mixer_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);

    struct Pair {
        const char* name;
        std::vector<double> first, second;
        std::vector<double> partials1, partials2;
    };
    std::vector<double> harmonics, vowelPartials;
    for (int k = 1; k <= 6; ++k) harmonics.push_back(220.0 * k);
    for (int k = 1; k <= 20; ++k) vowelPartials.push_back(150.0 * k);
    std::vector<double> harm = rs::harm220(kSeconds);
    const Pair pairs[] = {
        {"harm220 + noise", harm, noise(3), harmonics, {}},
        {"vowel + noise", vowel(), noise(5), vowelPartials, {}},
        {"sine 440 + sine 660", sine(440, 0.5), sine(660, 0.5), {440.0}, {660.0}},
    };

    std::printf("%-22s %-26s %10s %10s %10s %9s\n", "pair", "mix", "figure", "freq Hz", "level dB", "s per s");
    for (const Pair& p : pairs) {
        const fs::path a = dir / "a.wav", b = dir / "b.wav", out = dir / "out.wav";
        benchio::write_mono_wav(a, p.first, rs::kRate);
        benchio::write_mono_wav(b, p.second, rs::kRate);
        const std::string inputs = " -S " + a.string() + " -s " + b.string() + " ";
        auto mix = [&](const std::string& options, double& perSecond) {
            const double seconds = benchio::timed_program(program.string(), "-Afft -afft -Z" + inputs + options + " " + out.string());
            perSecond = seconds < 0 ? -1.0 : seconds / kSeconds;
            return seconds < 0 ? std::vector<double>() : benchio::read_mono(out);
        };
        double t = 0;

        std::vector<double> y = mix("-X0.5 -x0.5 -Gadd", t);
        std::vector<double> average(p.first.size());
        for (size_t i = 0; i < average.size(); ++i) average[i] = 0.5 * (p.first[i] + p.second[i]);
        std::printf("%-22s %-26s %10.1f %10s %10s %9.4f\n", p.name, "-Gadd -X0.5 -x0.5",
                    y.empty() ? NAN : rs::snr_db(y, average), "SNR dB", "-", t);

        double fe = 0, le = 0;
        y = mix("-Gcross", t);
        if (!y.empty()) partial_errors(y, p.first, p.partials1, fe, le);
        std::printf("%-22s %-26s %10s %10.3f %10.3f %9.4f\n", p.name, "-Gcross", "vs input 1", fe, le, t);

        if (!p.partials2.empty()) {
            y = mix("-X0 -x1 -Y0 -y1 -Gcross", t);
            if (!y.empty()) partial_errors(y, p.second, p.partials2, fe, le);
            std::printf("%-22s %-26s %10s %10.3f %10.3f %9.4f\n", p.name, "-Gcross -X0 -x1 -Y0 -y1", "vs input 2", fe,
                        le, t);
        }

        y = mix("-Gmul", t);
        std::printf("%-22s %-26s %10.2f %10s %10s %9.4f\n", p.name, "-Gmul", y.empty() ? NAN : envelope_distance(y, p.first, p.second),
                    "LSD dB", "-", t);
    }
    fs::remove_all(dir);
    return 0;
}

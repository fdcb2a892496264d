// Quality and speed of transposition. Run by hand:
//   bench/transposition_bench [path of korvane] ["further korvane options", e.g. "-M4096 -N4096"]
// It writes three signals into a scratch folder (tone440: a 440 Hz sine; harm220: k x 220 Hz,
// k = 1 .. 6, amplitude 0.2 / k; vowel: a 110 Hz pulse train through resonances at 700, 1200 and
// 2600 Hz; 3 s each at 44.1 kHz), transposes each by +-300, +-700 and +-1200 cents and prints per run
//   - the worst partial frequency error (cents) and partial level error (dB, against the input
//     partial's level) over the partials below 5 kHz,
//   - the energy farther than 25 Hz from every expected partial relative to the total (dB),
//   - the duration ratio and the run time per second of input,
// for korvane in the spectral domain ("-transmo 2"), korvane with resampling ("-transmo 0") and,
// when installed, "rubberband -p <semitones>" and "sox ... pitch <cents>".
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_io.h"
#include "platform/system.h"
#include "tests/support/resynthesis_measures.h"

namespace {

namespace fs = std::filesystem;
namespace rs = krvtest::resynth;

bool installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<double> vowel(double seconds = 3.0) {
    std::vector<double> x(size_t(seconds * rs::kRate), 0.0);
    const size_t period = size_t(rs::kRate / 110.0 + 0.5);
    for (size_t i = 0; i < x.size(); i += period) x[i] = 1.0;
    const double formants[3][2] = {{700, 80}, {1200, 90}, {2600, 120}};
    for (const auto& f : formants) {
        const double r = std::exp(-M_PI * f[1] / rs::kRate), w = 2 * M_PI * f[0] / rs::kRate;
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

struct Signal {
    const char* name;
    std::vector<double> x;
    double f0;
    int partials;
    double pulseF0 = 0.0;  // the vowel's partials are k x 110 Hz, with 3 s of 44.1 kHz samples rounding
};

rs::Spectrum longSpectrum(const std::vector<double>& x) { return rs::spectrum(x, x.size() / 5, x.size() * 4 / 5, 65536); }

void report(const char* method, const Signal& s, const rs::Spectrum& in, const std::vector<double>& y, double factor,
            double seconds) {
    if (seconds < 0.0 || y.empty()) {
        std::printf("  %-22s failed\n", method);
        return;
    }
    const rs::Spectrum out = longSpectrum(y);
    double worstCents = 0.0, worstLevel = 0.0;
    std::vector<double> everyPartial{0.0};  // DC stays where it is
    for (int k = 1; k * s.f0 * std::max(factor, 1.0) < rs::kRate / 2; ++k) everyPartial.push_back(k * s.f0 * factor);
    for (int k = 1; k <= s.partials; ++k) {
        const double f = k * s.f0 * factor;
        if (f > 5000.0 || k * s.f0 > 5000.0) break;
        const double measured = out.peakFrequency(f, 0.4 * s.f0 * std::min(factor, 1.0));
        worstCents = std::max(worstCents, std::fabs(1200.0 * std::log2(measured / f)));
        const double level = out.bandDb(f, 10.0) - in.bandDb(k * s.f0, 10.0);
        worstLevel = std::max(worstLevel, std::fabs(level));
    }
    const double inputSeconds = double(s.x.size()) / rs::kRate;
    std::printf("  %-22s %8.2f %8.2f %9.1f %8.4f %8.3f\n", method, worstCents, worstLevel, out.awayDb(everyPartial, 25.0),
                double(y.size()) / double(s.x.size()), seconds / inputSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string korvane = argc > 1 ? argv[1] : "build/bin/korvane";
    // Further korvane options, e.g. "-M4096 -N4096".
    const std::string extra = argc > 2 ? std::string(" ") + argv[2] : "";
    const fs::path dir = fs::temp_directory_path() / "korvane_transposition_bench";
    fs::create_directories(dir);
    const bool rubberband = installed("rubberband"), sox = installed("sox");

    std::vector<Signal> signals;
    signals.push_back({"tone440", rs::sine440(3.0), 440.0, 1});
    signals.push_back({"harm220", rs::harm220(3.0), 220.0, 6});
    // The pulse period is a whole number of samples: its partials lie at multiples of rate / period.
    signals.push_back({"vowel", vowel(3.0), rs::kRate / double(size_t(rs::kRate / 110.0 + 0.5)), 45});

    std::printf("columns: worst partial error (cents), worst level error (dB), energy away from the\n"
                "partials (dB), duration ratio, run time per second of input\n");
    for (const Signal& s : signals) {
        const fs::path input = dir / (std::string(s.name) + ".wav");
        benchio::write_mono_wav(input, s.x, rs::kRate);
        const rs::Spectrum in = longSpectrum(s.x);
        for (int cents : {-1200, -700, -300, 300, 700, 1200}) {
            const double factor = std::exp2(cents / 1200.0);
            std::printf("%s %+d cents\n", s.name, cents);
            const fs::path out = dir / "out.wav";
            for (int mode : {2, 0}) {
                fs::remove(out);
                const std::string command = "'" + korvane + "' -Afft -Z" + extra + " -trans " + std::to_string(cents) + " -transmo " +
                                            std::to_string(mode) + " -S '" + input.string() + "' '" + out.string() + "'";
                const double seconds = benchio::timed_command(command);
                report(mode == 2 ? "korvane -transmo 2" : "korvane -transmo 0", s, in, benchio::read_mono(out), factor, seconds);
            }
            if (rubberband) {
                fs::remove(out);
                char semitones[32];
                std::snprintf(semitones, sizeof semitones, "%.4f", cents / 100.0);
                const double seconds =
                    benchio::timed_command("rubberband -p " + std::string(semitones) + " '" + input.string() + "' '" + out.string() + "'");
                report("rubberband", s, in, benchio::read_mono(out), factor, seconds);
            }
            if (sox) {
                fs::remove(out);
                const double seconds = benchio::timed_command("sox '" + input.string() + "' -e floating-point -b 32 '" + out.string() +
                                           "' pitch " + std::to_string(cents));
                report("sox pitch", s, in, benchio::read_mono(out), factor, seconds);
            }
        }
    }
    fs::remove_all(dir);
    return 0;
}

// Quality and speed of the resynthesis. Run by hand:
//   bench/resynthesis_bench [path of korvane] ["further options", e.g. "-nvec 3"]
// It writes the test signals into a scratch folder, runs korvane on them and prints
//   - the identity SNR of "-Afft -Z" on the tone with noise and a click (sample k against sample k),
//   - for time dilations 0.5, 1, 1.5, 2 and 4 of the harmonic tone on the vocoder path ("-Pn -D"):
//     duration ratio, worst partial frequency error (Hz) and level error (dB), energy farther than
//     25 Hz from every partial relative to the total (dB), the largest frame-to-frame level swing of
//     a partial (dB), and the run time per second of input sound.
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_io.h"
#include "platform/system.h"
#include "tests/support/resynthesis_measures.h"

namespace {

namespace fs = std::filesystem;
namespace rs = krvtest::resynth;

}  // namespace

int main(int argc, char** argv) {
    fs::path program = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / ".." / "bin" / "korvane";
    const std::string extra = argc > 2 ? std::string(" ") + argv[2] : std::string();
    const fs::path dir = fs::temp_directory_path() / ("krv_resynthesis_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);

    const std::vector<double> mix = rs::mix();
    const std::vector<double> harm = rs::harm220();
    benchio::write_mono_wav(dir / "mix.wav", mix, rs::kRate);
    benchio::write_mono_wav(dir / "harm220.wav", harm, rs::kRate);

    const fs::path out = dir / "out.wav";
    const double identitySeconds = benchio::timed_program(program, "-Afft -Z" + extra + " -S " + (dir / "mix.wav").string() + " " + out.string());
    if (identitySeconds < 0) {
        std::printf("identity run failed\n");
        return 1;
    }
    std::printf("identity  SNR %.1f dB   %.4f s per second of sound\n", rs::snr_db(benchio::read_mono(out), mix),
                identitySeconds / (double(mix.size()) / rs::kRate));

    const rs::Spectrum input = rs::middle_spectrum(harm);
    std::printf("\n%5s %9s %12s %11s %10s %11s %12s\n", "D", "duration", "freq err Hz", "level dB", "away dB",
                "swing dB", "s per s");
    for (double d : {0.5, 1.0, 1.5, 2.0, 4.0}) {
        char arguments[64];
        std::snprintf(arguments, sizeof arguments, "-Afft -Z -Pn -D%g", d);
        const double seconds = benchio::timed_program(program, arguments + extra + " -S " + (dir / "harm220.wav").string() + " " + out.string());
        if (seconds < 0) {
            std::printf("%5g run failed\n", d);
            continue;
        }
        const std::vector<double> y = benchio::read_mono(out);
        const rs::Spectrum s = rs::middle_spectrum(y);
        double frequencyError = 0.0, levelError = 0.0, swing = 0.0;
        std::vector<double> partials;
        for (int k = 1; k <= 6; ++k) {
            const double f = 220.0 * k;
            partials.push_back(f);
            frequencyError = std::max(frequencyError, std::fabs(s.peakFrequency(f, 10.0) - f));
            levelError = std::max(levelError, std::fabs(s.bandDb(f, 5.0) - input.bandDb(f, 5.0)));
            swing = std::max(swing, rs::partial_modulation_db(y, f));
        }
        std::printf("%5g %9.4f %12.4f %11.3f %10.1f %11.3f %12.4f\n", d, double(y.size()) / double(harm.size()),
                    frequencyError, levelError, s.awayDb(partials, 25.0), swing,
                    seconds / (double(harm.size()) / rs::kRate));
    }
    fs::remove_all(dir);
    return 0;
}

// Prints quality figures of a processed sound as key=value pairs on one line.
//   krv_measure snr REF OUT                       identity reconstruction
//   krv_measure partials IN OUT FACTOR F0 COUNT   harmonic tone stretched by FACTOR
//   krv_measure inharmonic IN OUT FACTOR          inharmonic tone (krv_testsound inharmonic) stretched
//   krv_measure sidemid OUT                       side/mid energy of a two-channel sound
//   krv_measure attacks IN OUT FACTOR             decaying clicks stretched by FACTOR
//   krv_measure pitch IN OUT                      dominant frequency and length change
//   krv_measure frames FILE                       frame count and sample rate
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <iterator>
#include <string>
#include <vector>

#include "measures.h"
#include "signals.h"
#include "soundfile.h"

namespace {

// Band around each partial that counts as the partial: the window's main lobe and slow wobble.
constexpr double kPartialBandHz = 5.0;
constexpr long kMaxLag = 8192;

int usage() {
    std::fprintf(stderr,
                 "usage: krv_measure snr REF OUT | partials IN OUT FACTOR F0 COUNT | inharmonic IN OUT FACTOR |\n"
                 "       sidemid OUT | attacks IN OUT FACTOR | pitch IN OUT | frames FILE\n");
    return 2;
}

double number(const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0') throw std::runtime_error(std::string("not a number: ") + text);
    return v;
}

std::string fixed(double v, int decimals) {
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

long length_change(const pvbench::Sound& in, const pvbench::Sound& out, double factor) {
    return static_cast<long>(out.frames()) - std::lround(factor * static_cast<double>(in.frames()));
}

int run(int argc, char** argv) {
    const std::string what = argv[1];
    if (what == "snr" && argc == 4) {
        const auto r = pvbench::reconstruction(pvbench::read_sound(argv[2]), pvbench::read_sound(argv[3]), kMaxLag);
        std::printf("snr_db=%s lag=%ld length_diff=%ld\n", fixed(r.snrDb, 1).c_str(), r.lag, r.lengthDiff);
    } else if (what == "partials" && argc == 7) {
        const auto in = pvbench::read_sound(argv[2]);
        const auto out = pvbench::read_sound(argv[3]);
        const double factor = number(argv[4]);
        const auto p = pvbench::partials(out, number(argv[5]), static_cast<int>(number(argv[6])), kPartialBandHz);
        std::printf("freq_error_pct=%s outside_db=%s length_diff=%ld\n", fixed(p.maxFreqErrorPct, 4).c_str(),
                    fixed(p.outsideDb, 1).c_str(), length_change(in, out, factor));
    } else if (what == "inharmonic" && argc == 5) {
        const auto in = pvbench::read_sound(argv[2]);
        const auto out = pvbench::read_sound(argv[3]);
        const double factor = number(argv[4]);
        const std::vector<double> expected(std::begin(pvbench::kInharmonicPartials),
                                           std::end(pvbench::kInharmonicPartials));
        const auto p = pvbench::partials(out, expected, kPartialBandHz);
        std::printf("freq_error_pct=%s outside_db=%s length_diff=%ld\n", fixed(p.maxFreqErrorPct, 4).c_str(),
                    fixed(p.outsideDb, 1).c_str(), length_change(in, out, factor));
    } else if (what == "sidemid" && argc == 3) {
        std::printf("side_mid_db=%s\n", fixed(pvbench::side_over_mid_db(pvbench::read_sound(argv[2])), 1).c_str());
    } else if (what == "attacks" && argc == 5) {
        const auto in = pvbench::read_sound(argv[2]);
        const auto out = pvbench::read_sound(argv[3]);
        const double seconds = static_cast<double>(in.frames()) / in.rate;
        const auto a = pvbench::attacks(out, pvbench::click_times(seconds, pvbench::kClickFirst, pvbench::kClickPeriod),
                                        number(argv[4]));
        if (a.count == 0) throw std::runtime_error("no attack lies inside the output");
        std::printf("pre_echo_db=%s worst_pre_echo_db=%s attack_error_ms=%s worst_attack_error_ms=%s attacks=%d\n",
                    fixed(a.preEchoDb, 1).c_str(), fixed(a.worstPreEchoDb, 1).c_str(), fixed(a.meanErrorMs, 2).c_str(),
                    fixed(a.worstErrorMs, 2).c_str(), a.count);
    } else if (what == "pitch" && argc == 4) {
        const auto in = pvbench::read_sound(argv[2]);
        const auto out = pvbench::read_sound(argv[3]);
        std::printf("pitch_hz=%s length_diff=%ld\n", fixed(pvbench::dominant_frequency(out), 3).c_str(),
                    length_change(in, out, 1.0));
    } else if (what == "frames" && argc == 3) {
        const auto s = pvbench::read_sound(argv[2]);
        std::printf("frames=%zu rate=%d channels=%d\n", s.frames(), s.rate, s.channels);
    } else {
        return usage();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "krv_measure: %s\n", e.what());
        return 1;
    }
}

// Signals and scoring of the f0 benchmark (bench/f0/run).
//
//   krv_f0_bench generate NAME OUT.wav     writes the signal NAME (44.1 kHz mono float)
//   krv_f0_bench score NAME TRACK.txt      scores a track of lines "time f0 voiced" against NAME
//
// Names: harmNNN (1/k partials at NNN Hz, 3 s), vibNNN (the same, +-50 cents at 5.5 Hz), vowelNNN
// (a pulse train through five resonators, 3 s), vnoiseNNN (the vowel with white noise at 10 dB SNR),
// noise (white, 2 s). score prints "frames gross_rate fine_cents voiced_share".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "signals.h"
#include "soundfile.h"

namespace {

// Turns a signal name into either a synthetic test sound or the score of a pitch track made from
// that sound. Both commands first parse the name into a Spec. Scoring never opens the audio: it
// recomputes the true pitch from the name with the same function that drives the vibrato
// synthesis, so a change there moves signal and reference together. A track must therefore be
// scored under the name it was generated with.
constexpr int kRate = 44100;

struct Spec {
    std::string family;  // harm, vib, vowel, vnoise, noise
    double f0 = 0;
    double seconds = 3;
};

// The digit check makes the number follow the family directly. No family is a prefix of another,
// so at most one matches. Only noise may come without a positive pitch; other names end the
// program with status 2.
Spec parse(const std::string& name) {
    Spec s;
    for (const char* family : {"harm", "vib", "vowel", "vnoise", "noise"}) {
        const std::string f = family;
        if (name.compare(0, f.size(), f) == 0 && (name.size() == f.size() || std::isdigit(name[f.size()]))) {
            s.family = f;
            if (name.size() > f.size()) s.f0 = std::atof(name.c_str() + f.size());
        }
    }
    if (s.family.empty() || (s.family != "noise" && !(s.f0 > 0))) {
        std::fprintf(stderr, "krv_f0_bench: unknown signal '%s'\n", name.c_str());
        std::exit(2);
    }
    if (s.family == "noise") s.seconds = 2;
    return s;
}

// The swing is symmetric in cents, not in Hz: vib220 runs from about 213.7 to 226.4 Hz.
double true_f0(const Spec& s, double t) {
    if (s.family == "vib") return s.f0 * std::pow(2.0, 50.0 / 1200.0 * std::sin(2 * M_PI * 5.5 * t));
    return s.f0;
}

std::vector<float> generate(const Spec& s) {
    const size_t n = static_cast<size_t>(s.seconds * kRate);
    std::vector<double> x(n, 0.0);
    pvbench::Noise noise(7);
    if (s.family == "noise") {
        for (double& v : x) v = 0.3 * std::sqrt(3.0) * noise.next();
    } else if (s.family == "harm" || s.family == "vib") {
        double phase = 0;
        for (size_t i = 0; i < n; ++i) {
            // Partials stop below half the sample rate, judged by the nominal f0 even under
            // vibrato: at 2000 Hz the last is k = 11, at 22000 Hz.
            for (int k = 1; k * s.f0 < kRate / 2 && k <= 20; ++k) x[i] += 0.3 / k * std::sin(k * phase);
            // Summing the phase step by step keeps the wave continuous while the frequency moves;
            // all partials share it and stay harmonic.
            phase += 2 * M_PI * true_f0(s, i / double(kRate)) / kRate;
        }
    } else {
        const double period = kRate / s.f0;
        // The position stays fractional and only the index is truncated, so rounding does not
        // build up: at 220 Hz the pulses fall on 0, 200, 400, 601, 801.
        for (double p = 0; p < n; p += period) x[static_cast<size_t>(p)] = 1.0;
        const double formants[5][2] = {{700, 80}, {1220, 100}, {2600, 150}, {3300, 200}, {4000, 250}};
        for (const auto& fb : formants) {
            const double r = std::exp(-M_PI * fb[1] / kRate);
            const double a1 = 2 * r * std::cos(2 * M_PI * fb[0] / kRate), a2 = -r * r;
            double y1 = 0, y2 = 0;
            // Filters in place, so the resonators form a cascade, each fed by the one before.
            for (size_t i = 0; i < n; ++i) {
                const double y = (1 - r) * x[i] + a1 * y1 + a2 * y2;
                y2 = y1;
                y1 = y;
                x[i] = y;
            }
        }
        double energy = 0, peak = 0;
        for (double v : x) energy += v * v, peak = std::max(peak, std::fabs(v));
        for (double& v : x) v *= 0.5 / peak;
        if (s.family == "vnoise") {
            // Energy was summed before the scaling, hence the factor 0.5 / peak here; dividing by
            // 10^(10/20), about 3.16, puts the noise level 10 dB under the vowel's.
            const double rms = 0.5 / peak * std::sqrt(energy / n) / std::pow(10.0, 10.0 / 20.0);
            for (double& v : x) v += rms * std::sqrt(3.0) * noise.next();
        }
    }
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(x[i]);
    return out;
}

int score(const Spec& s, const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "krv_f0_bench: cannot read %s\n", path.c_str());
        return 1;
    }
    std::string line;
    int frames = 0, gross = 0, voiced = 0;
    double sum = 0;
    int fine = 0;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        double t, f, v;
        if (!(row >> t >> f >> v)) continue;
        // Frames near the ends see part of the silence around the sound.
        if (t < 0.1 || t > s.seconds - 0.1) continue;
        ++frames;
        if (v > 0) ++voiced;
        if (s.family == "noise") continue;
        const double truth = true_f0(s, t);
        // Unvoiced frames count as gross errors too. At 220 Hz estimates outside 176 to 264 Hz are
        // gross, which catches octave errors and keeps them out of the cents figure.
        if (!(f > 0) || !(v > 0) || std::fabs(f - truth) > 0.2 * truth) {
            ++gross;
            continue;
        }
        const double cents = 1200 * std::log2(f / truth);
        sum += cents * cents;
        ++fine;
    }
    // The cents figure is a root mean square over the fine frames. A track without usable frames
    // gets gross rate 1, not a perfect 0.
    std::printf("%d %.4f %.2f %.4f\n", frames, frames ? double(gross) / frames : 1.0, fine ? std::sqrt(sum / fine) : 0.0,
                frames ? double(voiced) / frames : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: krv_f0_bench generate NAME OUT.wav | score NAME TRACK.txt\n");
        return 2;
    }
    const std::string command = argv[1];
    const Spec s = parse(argv[2]);
    if (command == "generate") {
        pvbench::Sound sound;
        sound.rate = kRate;
        sound.channels = 1;
        sound.samples = generate(s);
        pvbench::write_wav(argv[3], sound, pvbench::SampleFormat::Float32);
        return 0;
    }
    if (command == "score") return score(s, argv[3]);
    std::fprintf(stderr, "krv_f0_bench: unknown command '%s'\n", command.c_str());
    return 2;
}

// Generated test sounds for the f0 analysis, at 44.1 kHz: harmonic tones, a vibrato tone, a tone
// without its fundamental, a vowel-like pulse train through resonators, noise and silence.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace f0_test {

constexpr double kSr = 44100.0;

// Partials k x f0 for k in [first, 10], amplitude 0.3 / k.
inline double harmonic(double t, double f0, int first = 1) {
    double sum = 0;
    for (int k = first; k <= 10; ++k) sum += 0.3 / k * std::sin(2 * M_PI * k * f0 * t);
    return sum;
}

// f0 220 Hz +- 50 cents at 5 Hz: the true f0 and the phase of the fundamental.
inline double vibrato_f0(double t) { return 220.0 * std::pow(2.0, 50.0 / 1200.0 * std::sin(2 * M_PI * 5 * t)); }
inline std::vector<float> vibrato(double seconds) {
    std::vector<float> x(static_cast<size_t>(seconds * kSr));
    double phase = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        double sum = 0;
        for (int k = 1; k <= 10; ++k) sum += 0.3 / k * std::sin(k * phase);
        x[i] = static_cast<float>(sum);
        phase += 2 * M_PI * vibrato_f0(i / kSr) / kSr;
    }
    return x;
}

// A pulse train at f0 through two-pole resonators at 700, 1220 and 2600 Hz (bandwidths 80, 100,
// 150 Hz) in cascade, scaled to a peak near 0.5.
inline std::vector<float> vowel(double f0, double seconds) {
    const size_t n = static_cast<size_t>(seconds * kSr);
    std::vector<double> x(n, 0.0);
    const double period = kSr / f0;
    for (double p = 0; p < n; p += period) x[static_cast<size_t>(p)] = 1.0;
    const double formants[3][2] = {{700, 80}, {1220, 100}, {2600, 150}};
    for (const auto& fb : formants) {
        const double r = std::exp(-M_PI * fb[1] / kSr);
        const double a1 = 2 * r * std::cos(2 * M_PI * fb[0] / kSr), a2 = -r * r;
        double y1 = 0, y2 = 0;
        for (size_t i = 0; i < n; ++i) {
            const double y = (1 - r) * x[i] + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            x[i] = y;
        }
    }
    double peak = 0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(0.5 * x[i] / peak);
    return out;
}

// White noise of 0.3 rms from a fixed linear congruential generator.
inline std::vector<float> noise(double seconds) {
    std::vector<float> x(static_cast<size_t>(seconds * kSr));
    uint64_t state = 12345;
    for (float& v : x) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double u = ((state >> 11) * (1.0 / 9007199254740992.0)) * 2 - 1;  // uniform in [-1, 1)
        v = static_cast<float>(u * 0.3 * std::sqrt(3.0));
    }
    return x;
}

// The median of a list of values.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace f0_test

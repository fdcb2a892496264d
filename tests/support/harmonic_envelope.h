// A harmonic tone with a known smooth spectral envelope: partials k x 150 Hz (k = 1 .. 100, below
// 15 kHz) whose amplitudes follow E(f), a falling tilt with broad bumps centred at 600, 1500 and
// 2800 Hz (at 44.1 kHz). The bumps are wide enough for a cepstrum of order 30 at 44.1 kHz to follow them (what
// it cannot represent stays below 0.3 dB). For the envelope estimators' tests and benchmarks.
#pragma once

#include <cmath>

namespace krvtest::harmenv {

inline constexpr double kF0 = 150.0;
inline constexpr int kPartials = 100;
inline constexpr double kHighest = 15000.0;

// E(f) in dB. Even in f and built on cos(2 pi f / 44100), so that its mirror image about 0 Hz
// and about 22.05 kHz has no kink: a cepstrum of order 30 follows it at every partial.
inline double envelopeDb(double f) {
    auto bump = [&](double centre, double width) {
        auto g = [&](double x) { return std::exp(-(x / width) * (x / width)); };
        return g(f - centre) + g(f + centre);
    };
    return -26.0 - 6.0 * (1.0 - std::cos(2.0 * M_PI * f / 44100.0)) + 8.0 * bump(600.0, 700.0) +
           6.0 * bump(1500.0, 800.0) + 6.0 * bump(2800.0, 900.0);
}
inline double envelope(double f) { return std::pow(10.0, envelopeDb(f) / 20.0); }

// The tone at time t (seconds); phases spread so that the sum stays well below full scale.
inline double sample(double t) {
    double sum = 0.0;
    for (int k = 1; k <= kPartials; ++k) {
        const double f = k * kF0;
        if (f >= kHighest) break;
        sum += envelope(f) * std::cos(2.0 * M_PI * f * t + 0.37 * k * k);
    }
    return sum;
}

}  // namespace krvtest::harmenv

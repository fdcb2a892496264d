// A harmonic tone with a known smooth spectral envelope: partials k x 150 Hz (k = 1 .. 100, below
// 15 kHz) whose amplitudes follow E(f), a falling tilt with broad peaks at 600, 1500 and 2800 Hz.
// For the envelope estimators' tests and benchmarks.
#pragma once

#include <cmath>

namespace krvtest::harmenv {

inline constexpr double kF0 = 150.0;
inline constexpr int kPartials = 100;
inline constexpr double kHighest = 15000.0;

// E(f) in dB.
inline double envelopeDb(double f) {
    auto bump = [&](double centre, double width) { return std::exp(-((f - centre) / width) * ((f - centre) / width)); };
    return -26.0 - 8.0 * f / 5000.0 + 14.0 * bump(600.0, 450.0) + 10.0 * bump(1500.0, 550.0) + 8.0 * bump(2800.0, 700.0);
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

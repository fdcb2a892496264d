// Generated signals with a known all-pole structure, shared by the LPC tests and the LPC
// benchmark: a vowel (pulse train through two-pole resonators) and white noise through a stable
// all-pole filter.
#pragma once

#include <cmath>
#include <random>
#include <vector>

namespace lpcsig {

inline constexpr double kVowelRate = 16000.0;
inline constexpr double kVowelFormants[5] = {700.0, 1220.0, 2600.0, 3300.0, 3750.0};
inline constexpr double kVowelBandwidths[5] = {60.0, 70.0, 110.0, 160.0, 200.0};

// A pulse train of f0 Hz through two-pole resonators (frequency, bandwidth in Hz) in cascade,
// scaled to the peak 0.5.
inline std::vector<double> vowel(double seconds, double rate = kVowelRate, double f0 = 110.0,
                                 const double* formants = kVowelFormants, const double* bandwidths = kVowelBandwidths,
                                 int count = 5) {
    const int n = static_cast<int>(seconds * rate);
    std::vector<double> x(n, 0.0);
    for (double t = 0.0; t < n; t += rate / f0) x[static_cast<int>(std::lround(t)) % n] = 1.0;
    for (int j = 0; j < count; ++j) {
        const double r = std::exp(-M_PI * bandwidths[j] / rate);
        const double c = 2.0 * r * std::cos(2.0 * M_PI * formants[j] / rate);
        double y1 = 0.0, y2 = 0.0;
        for (double& v : x) {
            const double y = v + c * y1 - r * r * y2;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    double peak = 0.0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    if (peak > 0.0)
        for (double& v : x) v *= 0.5 / peak;
    return x;
}

// The coefficients (1, a1, .. ap) of the product of second-order sections with the poles
// r e^(+-i theta).
inline std::vector<double> all_pole(const std::vector<double>& radii, const std::vector<double>& angles) {
    std::vector<double> a{1.0};
    for (size_t j = 0; j < radii.size(); ++j) {
        const double s[3] = {1.0, -2.0 * radii[j] * std::cos(angles[j]), radii[j] * radii[j]};
        std::vector<double> b(a.size() + 2, 0.0);
        for (size_t i = 0; i < a.size(); ++i)
            for (int k = 0; k < 3; ++k) b[i + k] += a[i] * s[k];
        a = b;
    }
    return a;
}

// The order-4 filter of the "ar4" signal: poles 0.95 e^(+-0.2 pi i) and 0.9 e^(+-0.5 pi i).
inline std::vector<double> ar4_filter() { return all_pole({0.95, 0.9}, {0.2 * M_PI, 0.5 * M_PI}); }

// n samples of white noise (standard deviation sigma) through 1 / A, after a settling lead.
inline std::vector<double> all_pole_noise(const std::vector<double>& a, int n, unsigned seed = 7, double sigma = 0.05) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    const int lead = 2000;
    std::vector<double> y(n + lead, 0.0);
    const int p = static_cast<int>(a.size()) - 1;
    for (int i = 0; i < static_cast<int>(y.size()); ++i) {
        double v = noise(random);
        for (int k = 1; k <= p && i - k >= 0; ++k) v -= a[k] * y[i - k];
        y[i] = v;
    }
    return std::vector<double>(y.begin() + lead, y.end());
}

}  // namespace lpcsig

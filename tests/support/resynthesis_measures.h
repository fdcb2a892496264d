// Signals and measures for checks of whole resynthesis runs: the test signals (a sine, a harmonic
// tone, the tone with noise and a click, an impulse) and the figures taken from an output (power
// spectrum of its middle part, partial frequencies and levels, energy away from the partials,
// level modulation of a partial from frame to frame, SNR, RMS). Used by the tests and the
// benchmark alike.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/spekra_fft.h"

namespace krvtest::resynth {

constexpr double kRate = 44100.0;

inline std::vector<double> sine440(double seconds = 2.0) {
    std::vector<double> x(static_cast<size_t>(seconds * kRate));
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5 * std::sin(2 * M_PI * 440.0 * double(i) / kRate);
    return x;
}

// Partials k x 220 Hz, k = 1 .. 6, amplitude 0.2 / k.
inline std::vector<double> harm220(double seconds = 3.0) {
    std::vector<double> x(static_cast<size_t>(seconds * kRate));
    for (size_t i = 0; i < x.size(); ++i) {
        double v = 0.0;
        for (int k = 1; k <= 6; ++k) v += 0.2 / k * std::sin(2 * M_PI * 220.0 * k * double(i) / kRate);
        x[i] = v;
    }
    return x;
}

// harm220 with white noise 30 dB below it and one sample of 0.8 at sample 30000.
inline std::vector<double> mix(double seconds = 2.0, unsigned seed = 1) {
    std::vector<double> x = harm220(seconds);
    double power = 0.0;
    for (double v : x) power += v * v;
    power /= double(x.size());
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, std::sqrt(power / 1000.0));
    for (double& v : x) v += noise(random);
    if (x.size() > 30000) x[30000] += 0.8;
    return x;
}

inline std::vector<double> impulse(double seconds = 1.0) {
    std::vector<double> x(static_cast<size_t>(seconds * kRate), 0.0);
    if (x.size() > 20000) x[20000] = 0.5;
    return x;
}

inline double snr_db(const std::vector<double>& out, const std::vector<double>& reference) {
    const size_t n = std::min(out.size(), reference.size());
    double signal = 0.0, error = 0.0;
    for (size_t i = 0; i < n; ++i) {
        signal += reference[i] * reference[i];
        error += (out[i] - reference[i]) * (out[i] - reference[i]);
    }
    return 10 * std::log10(signal / std::max(error, 1e-300));
}

// RMS in dB over the middle 20 % .. 80 % of a signal.
inline double rms_db(const std::vector<double>& x) {
    const size_t from = x.size() / 5, to = x.size() * 4 / 5;
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += x[i] * x[i];
    return 10 * std::log10(sum / double(std::max<size_t>(to - from, 1)));
}

// Power spectrum of x[from, to), Hann-windowed and zero-padded to a power of two of at least
// `minimum` points.
struct Spectrum {
    double binHz = 0.0;
    std::vector<double> power;  // bins 0 .. n/2
    double norm = 1.0;          // transform size times the window's sum of squares

    // The frequency of the strongest bin within +-halfWidth of near, refined by a parabola on the
    // logarithm of the power.
    double peakFrequency(double near, double halfWidth) const {
        const int lo = std::max(1, int((near - halfWidth) / binHz));
        const int hi = std::min(int(power.size()) - 2, int((near + halfWidth) / binHz) + 1);
        int best = lo;
        for (int k = lo; k <= hi; ++k)
            if (power[k] > power[best]) best = k;
        const double a = std::log(power[best - 1] + 1e-300), b = std::log(power[best] + 1e-300),
                     c = std::log(power[best + 1] + 1e-300);
        const double denominator = a - 2 * b + c;
        const double shift = denominator != 0.0 ? 0.5 * (a - c) / denominator : 0.0;
        return (best + shift) * binHz;
    }
    // Power within +-halfWidth of a frequency, in dB, scaled so that a sinusoid of amplitude A
    // measures A^2 / 4 whatever the length of the block.
    double bandDb(double centre, double halfWidth) const {
        double sum = 0.0;
        for (size_t k = 0; k < power.size(); ++k)
            if (std::fabs(k * binHz - centre) <= halfWidth) sum += power[k];
        return 10 * std::log10(sum / norm + 1e-300);
    }
    // Power farther than `distance` from every listed frequency relative to the total, in dB.
    double awayDb(const std::vector<double>& partials, double distance) const {
        double total = 0.0, away = 0.0;
        for (size_t k = 0; k < power.size(); ++k) {
            total += power[k];
            bool near = false;
            for (double f : partials) near = near || std::fabs(k * binHz - f) <= distance;
            if (!near) away += power[k];
        }
        return 10 * std::log10(std::max(away, 1e-300) / total);
    }
};

inline Spectrum spectrum(const std::vector<double>& x, size_t from, size_t to, int minimum = 0) {
    const int length = int(to - from);
    int n = 2;
    while (n < std::max(length, minimum)) n *= 2;
    std::vector<double> block(n, 0.0), packed(n);
    double squares = 0.0;
    for (int i = 0; i < length; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / length);
        block[i] = x[from + i] * w;
        squares += w * w;
    }
    spekra::realfft_double(block.data(), packed.data(), n, 1, nullptr);
    Spectrum s;
    s.binHz = kRate / n;
    s.norm = double(n) * std::max(squares, 1e-300);
    s.power.resize(n / 2 + 1);
    s.power[0] = packed[0] * packed[0];
    s.power[n / 2] = packed[1] * packed[1];
    for (int k = 1; k < n / 2; ++k) s.power[k] = packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1];
    return s;
}

// The middle 20 % .. 80 % of a signal.
inline Spectrum middle_spectrum(const std::vector<double>& x) { return spectrum(x, x.size() / 5, x.size() * 4 / 5); }

// Largest minus smallest level, in dB, of the partial at f over frames of 4096 samples at a hop of
// 1024 within the middle of the signal.
inline double partial_modulation_db(const std::vector<double>& x, double f) {
    double lowest = 1e300, highest = -1e300;
    for (size_t from = x.size() / 5; from + 4096 <= x.size() * 4 / 5; from += 1024) {
        const double level = spectrum(x, from, from + 4096, 16384).bandDb(f, 30.0);
        lowest = std::min(lowest, level);
        highest = std::max(highest, level);
    }
    return highest - lowest;
}

}  // namespace krvtest::resynth

// Generated spectra and the usual configuration for the f0 estimator's tests.
#pragma once

#include <cmath>
#include <initializer_list>
#include <vector>

#include "dsp/f0subroutine.h"
#include "dsp/rand48.h"

namespace f0test {

struct Partial {
    double freq;  // Hz
    double amp;   // linear
};

// The Hann window's main lobe at an offset of d bins: 1 at the centre, 1/2 one bin away, 0 from
// two bins on.
inline double hannLobe(double d) {
    d = std::fabs(d);
    if (d >= 2.0) return 0.0;
    if (d < 1e-9) return 1.0;
    if (std::fabs(d - 1.0) < 1e-9) return 0.5;
    const double x = M_PI * d;
    return std::sin(x) / x / (1.0 - d * d);
}

// Pairs (amplitude, 0) of `bins` bins: the main lobes of the partials, added.
inline std::vector<float> hannSpectrum(int bins, double binWidth, const std::vector<Partial>& partials) {
    std::vector<float> spectrum(2 * static_cast<size_t>(bins), 0.0f);
    for (const Partial& p : partials) {
        const double centre = p.freq / binWidth;
        for (int k = static_cast<int>(std::floor(centre)) - 2; k <= static_cast<int>(std::ceil(centre)) + 2; ++k) {
            if (k < 0 || k >= bins) continue;
            spectrum[2 * static_cast<size_t>(k)] += static_cast<float>(p.amp * hannLobe(k - centre));
        }
    }
    return spectrum;
}

// Partials of equal amplitude at k x f0 for k = 1, 2, ... up to top Hz.
inline std::vector<Partial> harmonicSeries(double f0, double top, double amp = 1.0) {
    std::vector<Partial> partials;
    for (int k = 1; k * f0 <= top; ++k) partials.push_back({k * f0, amp});
    return partials;
}

// Harmonics first .. last of f0, equal amplitudes: with first above 1 the fundamental is missing.
inline std::vector<Partial> harmonicRange(double f0, int first, int last, double amp = 1.0) {
    std::vector<Partial> partials;
    for (int k = first; k <= last; ++k) partials.push_back({k * f0, amp});
    return partials;
}

// Adds to every bin a uniform random amplitude below `level`, the same on every run.
inline void addNoise(std::vector<float>& spectrum, double level, uint64_t seed = 12345) {
    Rand48 random(seed);
    for (size_t k = 0; k < spectrum.size(); k += 2) spectrum[k] += static_cast<float>(level * random.next());
}

// Pairs (amplitude, 0) with the given amplitudes.
inline std::vector<float> pairsOf(std::initializer_list<float> amplitudes) {
    std::vector<float> spectrum;
    for (float a : amplitudes) {
        spectrum.push_back(a);
        spectrum.push_back(0.0f);
    }
    return spectrum;
}

// The f0 analysis's configuration at 44.1 kHz; prepare() and allocate() are left to the caller.
inline void configure(F0& f0, double Fmax, double f0min, double f0max, bool usehisto = true, int fftSize = 2048) {
    f0.resetDefaults();
    f0.setNormThres(50);
    f0.setUseHisto(usehisto);
    f0.setHarmoFloor(0.3);
    f0.setTolerance(0.4f);
    f0.setSubFactor(4);
    f0.setFreqLimits(Fmax, f0min, f0max, -1);
    f0.setSampleRate(44100);
    f0.setFftGeometry(fftSize, fftSize / 2 + 1);
}

inline void ready(F0& f0) {
    f0.prepare();
    f0.allocate();
}

constexpr double kBinWidth = 44100.0 / 2048.0;
constexpr int kBins = 1025;

}  // namespace f0test

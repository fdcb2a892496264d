// A voiced frame with a known spectral envelope, for the envelope estimators' tests and benchmarks:
// the harmonics of f0 up to Nyquist, each at the gain of a five-formant all-pole filter, summed over
// a Hann window of `window` samples and zero-padded to an FFT of `fftSize`. The log amplitude
// spectrum of the frame has its peaks at the harmonics, where it lies on the filter's response up
// to the window's scalloping (at most 0.4 dB with two-times zero padding), and deep valleys between.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "dsp/spekra_fft.h"

namespace krvtest {

struct HarmonicSpectrum {
    double sampleRate = 44100.0;
    double f0 = 150.0;
    int fftSize = 2048;
    int window = 1024;
    std::vector<float> logAmplitude;   // natural log of |X|, fftSize / 2 + 1 bins
    std::vector<double> harmonicBin;   // fractional bin of each harmonic
    std::vector<double> trueLog;       // natural log of the peak height the filter gives each harmonic
    std::vector<int> peakBin;          // the spectrum's local maximum nearest to each harmonic
    std::vector<double> samples;       // the windowed frame

    // ln |H(f)| of the filter, in the scale of the spectrum's peaks.
    double filterLog(double hz) const {
        static const double kFormants[5][2] = {{700, 80}, {1220, 90}, {2600, 120}, {3300, 150}, {4200, 200}};
        const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * hz / sampleRate);  // z^-1
        std::complex<double> denominator = 1.0;
        for (const auto& formant : kFormants) {
            const double r = std::exp(-M_PI * formant[1] / sampleRate);
            const double theta = 2.0 * M_PI * formant[0] / sampleRate;
            denominator *= 1.0 - 2.0 * r * std::cos(theta) * z + r * r * z * z;
        }
        // A gain that puts the strongest formant near 0 dB before the window.
        return std::log(1e-7 / std::abs(denominator)) + std::log(window / 4.0);
    }
};

inline HarmonicSpectrum makeHarmonicSpectrum(double f0 = 150.0, int fftSize = 2048, int window = 1024,
                                             double sampleRate = 44100.0) {
    HarmonicSpectrum h;
    h.sampleRate = sampleRate;
    h.f0 = f0;
    h.fftSize = fftSize;
    h.window = window;
    std::vector<double> frame(fftSize, 0.0);
    const double peakScale = std::log(window / 4.0);
    for (int k = 1; k * f0 < sampleRate / 2; ++k) {
        const double hz = k * f0;
        const double amplitude = std::exp(h.filterLog(hz) - peakScale);
        const double phase = 0.7 * k * k;
        for (int n = 0; n < window; ++n)
            frame[n] += amplitude * std::cos(2.0 * M_PI * hz * n / sampleRate + phase);
        h.harmonicBin.push_back(hz * fftSize / sampleRate);
        h.trueLog.push_back(h.filterLog(hz));
    }
    for (int n = 0; n < window; ++n) frame[n] *= 0.5 - 0.5 * std::cos(2.0 * M_PI * n / window);
    h.samples = frame;
    std::vector<double> packed(frame);
    spekra::realfft_double(frame.data(), packed.data(), fftSize, 1, nullptr);
    h.logAmplitude.resize(fftSize / 2 + 1);
    h.logAmplitude[0] = float(std::log(std::abs(packed[0]) + 1e-12));
    h.logAmplitude[fftSize / 2] = float(std::log(std::abs(packed[1]) + 1e-12));
    for (int k = 1; k < fftSize / 2; ++k)
        h.logAmplitude[k] = float(std::log(std::hypot(packed[2 * k], packed[2 * k + 1]) + 1e-12));
    const int last = fftSize / 2;
    for (double bin : h.harmonicBin) {
        int best = std::min(int(std::lround(bin)), last);
        for (int k = std::max(int(bin) - 2, 0); k <= std::min(int(bin) + 3, last); ++k)
            if (h.logAmplitude[k] > h.logAmplitude[best]) best = k;
        h.peakBin.push_back(best);
    }
    return h;
}

}  // namespace krvtest

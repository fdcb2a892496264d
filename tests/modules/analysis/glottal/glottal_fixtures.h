// Voiced frames made from the LF model, for the Rd estimator's tests.
#pragma once

#include <cmath>
#include <complex>
#include <vector>

#include "harmonic_spectrum.h"
#include "modules/analysis/glottal/rd_estimator.h"

namespace krvtest {

// Harmonics 0..L-1 of a voiced frame: S[h] = G_rd[h] F[h] e^(i tau h), with F the minimum-phase
// filter of a five-formant magnitude taken at the same L + 1 harmonic points (its ends set as the
// Rd cost sets them), so that the cost of the right Rd is 0 up to rounding.
inline krv::ComplexVector syntheticHarmonics(float rd, int L, double f0, double tau) {
    HarmonicSpectrum formants;
    krv::ComplexVector magnitude(L + 1);
    for (int h = 1; h < L; ++h) magnitude[h] = float(std::exp(formants.filterLog(h * f0)));
    magnitude[0] = magnitude[1];
    magnitude[L] = magnitude[L - 1];
    krv::ComplexVector filter;
    krv::MinimumPhaseWork work;
    krv::minimumPhaseSpectrum(magnitude, filter, work);

    krv::LFGlottModel model;
    float am, te, ta, epar;
    const float alpha = model.getGlottParsFromRd(rd, am, te, ta, epar);
    model.setHarmonicFrequencies(L - 1);
    krv::ComplexVector G;
    model.getGlottSpectrum(te, am, ta, 1.0f, alpha, epar, G);
    krv::ComplexVector S(L);
    for (int h = 0; h < L; ++h) S[h] = G[h] * filter[h] * std::polar(1.0f, float(tau * h));
    return S;
}

// Main lobe of a Hann window's transform at two-times zero padding, delta in bins (zero beyond
// four bins), 1 at the centre.
inline double hannLobe(double delta) {
    if (std::fabs(delta) >= 4.0) return 0.0;
    const double u = delta / 2.0;
    if (std::fabs(u) < 1e-12) return 1.0;
    if (std::fabs(1.0 - u * u) < 1e-9) return 0.5;
    return std::sin(M_PI * u) / (M_PI * u) / (1.0 - u * u);
}

// A frame spectrum (amplitudes, phases and flags over fft / 2 + 1 bins) holding harmonic h of f0
// as a flagged Hann main lobe of amplitude |S[h]| with the phase of S[h] across it.
struct LobeFrame {
    std::vector<float> amp, phase;
    norvix::Vector<uint8_t> flags;

    LobeFrame(const krv::ComplexVector& S, double f0, int fft, double rate) {
        const int bins = fft / 2 + 1;
        amp.assign(bins, 1e-9f);
        phase.assign(bins, 0.0f);
        flags = norvix::Vector<uint8_t>(bins, 0);
        for (int h = 1; h < S.size(); ++h) {
            const double centre = h * f0 * fft / rate;
            for (int k = int(centre) - 4; k <= int(centre) + 5; ++k) {
                if (k < 0 || k >= bins) continue;
                const double w = hannLobe(k - centre);
                if (w <= 0.0) continue;
                amp[k] += float(std::abs(S[h]) * w);
                phase[k] = std::arg(S[h]);
                flags[k] = 1;
            }
        }
    }
    krv::SpectrumView ampView() const { return krv::SpectrumView(amp.data(), int(amp.size())); }
    krv::SpectrumView phaseView() const { return krv::SpectrumView(phase.data(), int(phase.size())); }
};

}  // namespace krvtest

#include "modules/analysis/glottal/glottal_pulse.h"

#include <algorithm>
#include <cmath>

#include "norvix/norvix_dense_vector.h"

namespace krv {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kSqrtPiOver8 = 0.6266570686577501;
constexpr float kLevelFloor = 2.0194839e-28f;  // (2^-23)^4

void neutralSpectrum(int bins, norvix::Vector<float>& amp, norvix::Vector<float>* phase) {
    amp.resize(bins);
    amp = 1.0f;
    if (phase) {
        phase->resize(bins);
        *phase = 0.0f;
    }
}

}  // namespace

void glottalPulseSpectrum(int fftSize, double sampleRate, LFGlottModel& model, ComplexVector& work, float f0,
                          float alpha, float am, float te, float ta, float epar, float fmax, float& level,
                          norvix::Vector<float>& amp, norvix::Vector<float>* phase) {
    const int K = fftSize / 2;
    const double binsPerHz = fftSize / sampleRate;
    const double highest = std::nearbyint(double(fmax) * binsPerHz);
    if (!(te > 0.0f) || !(f0 > 0.0f) || !(highest >= 2.0) || K - 1 < 2) {
        neutralSpectrum(K + 1, amp, phase);
        return;
    }
    const int kmax = int(std::min(highest, double(K - 1)));

    // The model at the bin frequencies, in multiples of F0; amp holds them for a moment.
    amp.resize(K + 1);
    const float spacing = float(sampleRate / (fftSize * double(f0)));
    for (int k = 0; k <= K; ++k) amp[k] = float(k) * spacing;
    model.setFrequencies(amp);
    model.getGlottSpectrum(te, am, ta, 1.0f, alpha, epar, work);
    std::complex<float>* G = work.data();
    G[0] = std::abs(G[1]);

    // Amplitude te^2 at the bin of F0 (an F0 above Nyquist takes the last bin).
    const int kF0 = int(std::min(std::nearbyint(double(f0) * binsPerHz), double(K)));
    const float scale = te * te / std::abs(G[kF0]);
    for (int k = 0; k <= K; ++k) G[k] *= scale;

    float* power = amp.data();
    int strongest = 0;
    for (int k = 0; k <= K; ++k) {
        power[k] = std::norm(G[k]);
        if (power[k] > power[strongest]) strongest = k;
    }
    if (level <= 0.0f) {
        // A pulse whose spectrum peaks above fmax has no floor to measure there.
        if (strongest >= kmax) {
            neutralSpectrum(K + 1, amp, phase);
            return;
        }
        const int halfWidth = int(std::nearbyint(double(f0) * kSqrtPiOver8 * binsPerHz));
        const int lo = std::max(kmax - halfWidth, 0);
        const int hi = std::min(kmax + halfWidth, K);
        float largest = kLevelFloor;
        for (int k = lo; k <= hi; ++k) largest = std::max(largest, power[k]);
        level = largest;
    }
    const float floorPower = level / 4.0f;
    for (int k = 0; k <= K; ++k) power[k] = std::sqrt(power[k] + floorPower);

    if (!phase) return;
    // Advance the pulse so that its flow maximum (tp = am te periods) falls on time 0.
    phase->resize(K + 1);
    const double delay = double(am) * te * sampleRate / f0;
    const double advancePerBin = kTwoPi * delay / fftSize;
    for (int k = 0; k <= K; ++k) {
        double phi = norvix::arg(G[k]) + advancePerBin * k;
        phi -= std::floor(phi / kTwoPi + 0.5) * kTwoPi;
        (*phase)[k] = float(phi);
    }
    norvix::unwrap(*phase);
}

}  // namespace krv

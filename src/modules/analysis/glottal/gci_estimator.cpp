#include "modules/analysis/glottal/gci_estimator.h"

#include <algorithm>
#include <cmath>

#include "dsp/krv_window.h"
#include "norvix/norvix_fft.h"
#include "norvix/norvix_reduce.h"
#include "norvix/norvix_routines.h"

namespace krv {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// x - 2 pi floor(x / 2 pi + 1/2): a value in [-pi, pi).
double wrap(double x) { return x - kTwoPi * std::floor(x / kTwoPi + 0.5); }

}  // namespace

void GciEstimator::reserve(int n) {
    mvPhase.reserve(n);
    mvSpec.reserve(n);
    mvSegment.reserve(n);
}

double GciEstimator::getGCIFromSpectrum(const norvix::VectorSlice<float>& amp, const norvix::VectorSlice<float>& phase,
                                        const norvix::Vector<float>& env, const norvix::Vector<float>& envPhase,
                                        const SWindow& window, float sampleRate, float f0) {
    return getGCIFromSpectrum(amp, phase, env, envPhase, window.window(), window.centre(), sampleRate, f0);
}

double GciEstimator::getGCIFromSpectrum(const norvix::VectorSlice<float>& amp, const norvix::VectorSlice<float>& phase,
                                        const norvix::Vector<float>& env, const norvix::Vector<float>& envPhase,
                                        const norvix::Vector<float>& window, double centre, float sampleRate,
                                        float f0) {
    const int bins = amp.size();
    const int N = 2 * bins - 2;
    const int half = N / 2;
    const int Nw = window.size();

    // The search interval v + 1 .. v + 2h, centred on the window centre.
    const long h = std::lround(mPeriodFactor * 0.5f * sampleRate / f0);
    const long v = long(std::floor(float(centre - double(h))));

    // The residual band: the first bin above F0/2 up to the upper frequency.
    const float r = float(N) / sampleRate;
    const int kHi = std::min(int(std::ceil(mUpperFreq * r)), half);
    const int kLo = int(std::floor(0.5f * f0 * r)) + 1;

    // Phases referred to the frame's first sample instead of the window centre.
    mvPhase.resize(std::max(kHi + 1, 0));
    if (kHi >= 0) mvPhase[0] = phase[0];
    const double d = (Nw - 1) * kTwoPi / (2.0 * N);
    for (int k = 1; k <= kHi; ++k) mvPhase[k] = float(wrap(double(phase[k]) - k * d));

    mvSpec.clear();
    mvSpec.resize(half + 1);
    for (int k = kLo; k <= kHi; ++k) {
        const float magnitude = amp[k] * std::exp(-env[k]);
        const float theta = mvPhase[k] - envPhase[k];
        mvSpec[k] = std::complex<float>(magnitude * std::cos(theta), magnitude * std::sin(theta));
    }
    norvix::packNyquist(mvSpec, N);
    norvix::realifft_vec(mvSpec, mvSpec, N);
    const float* x = reinterpret_cast<const float*>(mvSpec.data());

    // Only the window's samples (all inside the frame) are searched.
    const long first = std::max(v + 1, 0L);
    const long last = std::min(v + 2 * h, long(std::min(Nw, N)) - 1);
    if (h >= 1 && last < first) return 0.0;
    const int count = int(std::max(last - first + 1, 0L));
    mvSegment.resize(count);
    const float* w = window.data();
    for (int i = 0; i < count; ++i) {
        const float weight = w[first + i];
        // A zero window sample would bring infinities into the search: its residual stays.
        mvSegment[i] = (mDivideByWindow && weight != 0.0f) ? x[first + i] / weight : x[first + i];
    }
    const int m = norvix::min_elem(mvSegment);
    return (double(m) + double(first) - centre) / sampleRate;
}

}  // namespace krv

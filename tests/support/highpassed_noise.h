// High-passed white noise, the noise floor of the voicing checks: shared by the tests and the
// benchmark so that both measure on the same signal.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/rand48.h"

namespace krvtest {

// White noise through a 511-tap windowed-sinc high-pass at fc, scaled to the given RMS.
inline std::vector<double> highPassedNoise(int n, double fc, double rms, uint64_t seed, double rate) {
    Rand48 generator(seed);
    const int taps = 511, centre = taps / 2;
    std::vector<double> white(n + taps - 1);
    for (double& v : white) v = 2.0 * generator.next() - 1.0;
    std::vector<double> h(taps);
    for (int k = 0; k < taps; ++k) {
        const int m = k - centre;
        const double lowpass = m == 0 ? 2 * fc / rate : std::sin(2 * M_PI * fc / rate * m) / (M_PI * m);
        const double window = 0.42 - 0.5 * std::cos(2 * M_PI * k / (taps - 1)) + 0.08 * std::cos(4 * M_PI * k / (taps - 1));
        h[k] = ((m == 0 ? 1.0 : 0.0) - lowpass) * window;
    }
    std::vector<double> out(n);
    double power = 0.0;
    for (int i = 0; i < n; ++i) {
        double acc = 0.0;
        for (int k = 0; k < taps; ++k) acc += h[k] * white[i + taps - 1 - k];
        out[i] = acc;
        power += acc * acc;
    }
    const double scale = rms / std::sqrt(power / n);
    for (double& v : out) v *= scale;
    return out;
}

}  // namespace krvtest

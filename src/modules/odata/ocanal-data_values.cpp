#include "modules/odata/ocanal-data_values.h"

#include <cmath>
#include <numbers>

namespace {

constexpr double kMidicentsPerNaturalLog = 1731.2340490667561;  // 1200 / ln 2
constexpr double kTwoPi = 2.0 * std::numbers::pi;

}  // namespace

double amplitude_db(double a) { return a > 1e-20 ? 20.0 * std::log10(a) : -400.0; }

double midicents(double f) { return f > 0 ? std::floor(std::log(f / 440.0) * kMidicentsPerNaturalLog + 6900.0) : 0.0; }

void InstantaneousFrequency::resize(int bins) { mPrevious.resize(static_cast<size_t>(bins > 0 ? bins : 0), 0.0f); }

float InstantaneousFrequency::next(int k, float phi, double sampleRate, int bins, double hop) {
    const float previous = mPrevious[static_cast<size_t>(k)];
    mPrevious[static_cast<size_t>(k)] = phi;
    const int fftSize = 2 * bins - 2;
    const double binSpacing = fftSize > 0 ? sampleRate / fftSize : 0.0;
    const double centre = static_cast<float>(k * binSpacing);
    // Without an advance there is no phase rate to measure: the bin's centre frequency.
    if (!(hop != 0.0)) return static_cast<float>(centre);
    const double hzPerRadian = sampleRate / (kTwoPi * hop);
    const double deviation = double(phi) - double(previous) - centre / hzPerRadian;
    // Round to nearest, ties to even, as the default rounding mode does.
    const double wrapped = deviation - kTwoPi * std::nearbyint(deviation / kTwoPi);
    return static_cast<float>(centre + hzPerRadian * wrapped);
}

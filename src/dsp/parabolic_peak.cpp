/*
 * Refines a spectral peak to a fraction of a bin from three magnitudes, falling back to the centre
 * bin when the fit is unusable.
 */
#include "dsp/parabolic_peak.h"

#include <cfloat>
#include <cmath>

ParabolicPeak parabolicPeakInterp(float left, float centre, float right) {
    const bool logMode = left > DBL_MIN && centre > DBL_MIN && right > DBL_MIN;
    const double L = logMode ? std::log(double(left)) : double(left);
    const double M = logMode ? std::log(double(centre)) : double(centre);
    const double R = logMode ? std::log(double(right)) : double(right);

    // With logarithms 0, 2, 1 the curvature is -1.5 and the slope 0.5, so the offset is 1/6 and
    // the log value about 2.04.
    const double curvature = (R + (L - M - M)) / 2.0;
    if (curvature == 0.0) return {centre, 0.0f};
    const double slope = (R - L) / 2.0;
    const double offset = -slope / (2.0 * curvature);
    if (std::fabs(offset) > 0.5) return {centre, 0.0f};
    const double value = M + offset * (slope + curvature * offset);
    return {float(logMode ? std::exp(value) : value), float(offset)};
}

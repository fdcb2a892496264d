// Parabolic interpolation of a spectral peak from three neighbouring magnitudes.
#pragma once

struct ParabolicPeak {
    float value;   // the interpolated peak magnitude
    float offset;  // position of the peak relative to the centre bin, within -0.5 .. 0.5
};

// Fits a parabola through (left, centre, right) at bins -1, 0, 1: on the natural logarithms when
// all three exceed DBL_MIN, else on the values themselves. A flat fit, or a maximum more than half
// a bin away from the centre, gives the centre value and offset 0.
ParabolicPeak parabolicPeakInterp(float left, float centre, float right);

// Conversions between a detection confidence and a threshold in standard deviations.
#pragma once

// Inverse error function of a confidence. Below -0.7 it ends the run (fatal error); at or above
// 1, or for NaN, it gives the largest float.
double erfinv(float x);

// Error function by rational Chebyshev approximations with single-precision coefficients;
// +-infinity gives +-1.
double erfFloat(float x);

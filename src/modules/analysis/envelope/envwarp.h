// Resampling of an envelope along a piecewise-linear frequency map, and the helpers that find the
// corner of the map from an envelope's first peak.
#pragma once

#include "norvix/norvix_dense_vector.h"

// out[k] := in at the original position that the map (target axis A, original axis B, both in
// bins) gives for bin k; linear interpolation between bins, the end values outside. out takes in's
// length and orientation. Axes of different lengths or a target axis that does not cover
// 0 .. len(in) - 1 throw InternalError; a decreasing target axis throws ParameterFileError.
void freqDistort(const norvix::Vector<float>& targetAxis, const norvix::Vector<float>& originalAxis,
                 const norvix::Vector<float>& in, norvix::Vector<float>& out);

// The first i < count with e[i + 1] > e[i] and e[i + 1] >= e[i + 2]; count when there is none.
// e must hold count + 2 values.
int firstLocalMax(const float* e, int count);

// The offset of the vertex of the parabola through (-1, a), (0, b), (1, c) from 0, fitted to the
// logarithms when all three values are positive normal numbers; 0 for flat or degenerate shapes.
double parabolicPeakOffset(double a, double b, double c);

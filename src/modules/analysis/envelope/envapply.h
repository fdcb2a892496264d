// The exponential of the envelope application: e^x bounded by FLT_MAX, four values at a time in
// single precision, and one value at a time in double precision.
#pragma once

// out[i] := min(e^x[i], FLT_MAX) for four values (any alignment); x >= ln FLT_MAX gives FLT_MAX,
// x <= ln FLT_MIN gives 0. Relative error below about one unit in the last place.
void envelopeExp4(const float* x, float* out);

// a[2i] := a[2i] * min(e^x[i], FLT_MAX) for i = 0 .. 3: four interleaved (amplitude, phase) pairs,
// the phases written back unchanged.
void scalePairs4(float* pairs, const float* x);

// a * min(e^x, FLT_MAX), evaluated in double precision and rounded once.
float scaleByExp(float a, float x);

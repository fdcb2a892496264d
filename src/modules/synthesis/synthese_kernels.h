// Per-bin kernels of the synthesis: phase propagation and the four-lane sine and cosine that the
// 4-wide polar-to-complex kernels of SynthFrame share. The 4-wide forms need n - 1 to be a
// multiple of 4 (n bins) and 16-byte aligned buffers; vec4Fits tells whether they can run.
#pragma once

#include <cstdint>

// Four (a cos x, a sin x) pairs of four phases x and amplitudes a into cursor[0 .. 7]; the cursor
// then moves on by eight floats. Single precision, polynomial approximations; a lane whose phase
// is infinite or not a number gives NaN in both values.
void sinCosScaledVec4(const float* phases, const float* amplitudes, float*& cursor);

// Whether the 4-wide kernels can work over n bins of the given buffers.
bool vec4Fits(int n, const void* a, const void* b);

// Advances the running phases P (n = N/2 + 1 bins) by `step` samples at the bin frequencies
// (Hz): bins 1 .. n - 2 wrapped into [-pi, pi]; the DC bin takes 0 or pi after the sign of the
// analysed DC value (its phase dcPhase); the Nyquist bin 0 or pi by its own rule.
void propagatePhases(float* P, int n, const float* frequencies, float dcPhase, double step, double sampleRate,
                     double inframeStep);
// The same four bins at a time, giving the scalar form's bits; falls back to the scalar form where
// vec4Fits does not hold.
void propagatePhasesVec4(float* P, int n, const float* frequencies, float dcPhase, double step, double sampleRate,
                         double inframeStep);

// sum[k] += x[k] for k in [0, n): one rounding per element, so every vector width gives the same
// bits; eight at a time where `wide` holds and the processor has AVX2. The two arrays must not
// overlap.
void addSamples(float* sum, const float* x, int n, bool wide = true);

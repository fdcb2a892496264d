// Locked phases of the synthesis: a bin attached to a peak takes the peak's running phase moved by
// the analysed phase difference between the two bins.
#pragma once

#include <cstdint>

// For each bin i in [first, end) with a non-zero offset o[i] whose centre j = i + o[i] lies in
// [0, bins): P[i] = wrap(P[j] + sign * (A(i) - A(j))), A(k) = pairs[2k + 1] the analysed phase.
// Bins go in increasing order, so a centre below i that is itself attached already holds its
// locked phase, and a centre above i still holds its own. pairs holds 2 * bins floats.
void lockPhases(float* P, int bins, const int8_t* offsets, int first, int end, const float* pairs, float sign);

// The same, eight bins at a time where the processor has AVX2 (else the scalar form), giving the
// scalar form's bits.
void lockPhasesWide(float* P, int bins, const int8_t* offsets, int first, int end, const float* pairs, float sign);

// For a frame whose analysis block reaches past the end of the input: the edge is made by weak
// components all over the spectrum that cancel the partials past the end. Each bin the analysis
// left free (no offset of its own, no bin attached to it) is locked to the peak that most likely
// made it: among the centres (bins that other bins of [0, end) are attached to, and the strongest
// bin between DC and Nyquist) the one with the largest amplitude / (1 + distance in bins), a
// truncation's components falling off as one over the distance; ties go to the lower bin.
// Amplitudes are pairs[2k]. Centres keep their phases.
void lockFreeBinsToPeaks(float* P, int bins, const int8_t* offsets, int end, const float* pairs, float sign);

// Bandwidths of formants picked on a sampled amplitude envelope, measured at the half-power points.
#pragma once

#include "norvix/norvix_views.h"

// For each of the first n formants (frequency F[i] Hz, amplitude A[i]) on the envelope E (B bins,
// binWidth Hz apart) writes W[i], the distance in Hz between the half-power points, extrapolated
// from the steepest step of a side that never crosses that level. A negative width is stored
// with a warning.
void get_bandwidth(const norvix::VectorSlice<float>& E, const norvix::VectorSlice<float>& A,
                   const norvix::VectorSlice<float>& F, norvix::VectorSlice<float>& W, float binWidth, int n);

/*
 * Wraps a phase vector in place, one element at a time; an empty one is left alone.
 */
#include "dsp/wrap_phases.h"

#include "dsp/spectrum_kernels_common.h"

void wrapPhases(norvix::Vector<float>& phases) {
    float* p = phases.data();
    const int n = phases.size();
    for (int k = 0; k < n; ++k) p[k] = spectrum_kernels::wrap(p[k]);
}

// The LF pulse spectrum on the bins of an FFT, as amplitudes (with a floor measured around a
// maximum frequency) and, when asked for, phases. The envelope processor wraps it with its FFT
// size, sample rate, stand-alone model and complex work vector.
#pragma once

#include "modules/analysis/glottal/lf_model.h"

namespace krv {

// Fills amp (and *phase, when given) with N/2 + 1 values for one set of LF parameters (alpha and
// epar as getGlottPars returns them for am, te, ta) at the fundamental f0. fmax (Hz) places the
// floor; level <= 0 asks for it to be measured and receives it, a positive level is used as it
// is. f0 <= 0, te <= 0 or an fmax below two bins give the neutral spectrum (ones, zero phases).
void glottalPulseSpectrum(int fftSize, double sampleRate, LFGlottModel& model, ComplexVector& work, float f0,
                          float alpha, float am, float te, float ta, float epar, float fmax, float& level,
                          norvix::Vector<float>& amp, norvix::Vector<float>* phase);

}  // namespace krv

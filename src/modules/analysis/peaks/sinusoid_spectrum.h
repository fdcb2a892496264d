// The windowed spectrum of one sinusoid drawn from the analysis window's kernel tables, so that a
// peak can be placed at a new position, or split from its residual, without an FFT.
#pragma once

#include <complex>

#include "norvix/norvix_dense_vector.h"

class DataFrameAna;
class Globals;
class PeakSLInfo2;

// Writes into out (resized to last - first + 1; element i is bin first + i) the spectrum of a
// sinusoid at bin c + delta (|delta| <= 0.5) with phase phi, slope sigma (frequency change across
// the window, cycles per sample; times the window size W it selects the kernel table) and
// amplitude a. The result is normalised so that its energy over the range matches a peak of
// amplitude a in the frame's scale (its energy factor and normFact, the window's amplitude
// normalisation). Bins the tables do not cover are 0; a kernel with no energy in the range gives
// zeros. The settings are not used.
void synthesizeSinusoidSpectrum(const DataFrameAna& frame, const PeakSLInfo2& info, const Globals* settings,
                                double phi, double sigma, int c, double delta, int first, int last,
                                norvix::Vector<std::complex<float>>& out, float a, double W, float normFact);

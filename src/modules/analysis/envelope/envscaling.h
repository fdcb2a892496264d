// Contrast and level scaling of a log-amplitude spectral envelope, against one mean level per
// frame (static scaling) or against a smooth mean envelope with factors by frequency (dynamic
// scaling), and the mean level of an envelope by scaling mode.
#pragma once

#include "norvix/norvix_dense_vector.h"

class EqualLoudnessCurve;
namespace krv {
struct FBpf_DynScale;
}

// The scaling modes held by the equal-loudness curve.
enum EnvLevelMode {
    kEnvLevelPercMean = 0,  // perceptually weighted mean power
    kEnvLevelEner = 1,      // mean power
    kEnvLevelMeanLog = 2,   // mean log amplitude
    kEnvLevelDynamic = 3,   // a mean envelope per frame, with factors by frequency
};

// The mean level of an envelope as a natural-log amplitude; isLog: the values are natural-log
// amplitudes, else linear amplitudes. Mode 0 weights powers with the curve's power weights (at
// least as many as values, else KRVError), mode 1 averages powers, both floored at 100 FLT_MIN;
// mode 2 averages log amplitudes over the even spectrum whose first half the values are (one
// value: its own level). Any other mode gives 0, an empty envelope the floor.
float getEnvLevel(const norvix::Vector<float>& envelope, const EqualLoudnessCurve* curve, int mode, bool isLog);
// The same over a strided view, element k at k * stride.
float getEnvLevel(const norvix::VectorSlice<float>& envelope, const EqualLoudnessCurve* curve, int mode, bool isLog);

// Scales the log-amplitude envelope x (normalised by the energy factor g) in place by the curve's
// scaling mode. Static modes: x = alpha (x - w) + beta (w + h) - l with the mean level w (not
// computed when alpha and beta agree within 2^-23), h = ln(g) / 2, l = h - ln(a) with
// normalise, else h; absolute keeps the result absolute (no - l), and alpha = beta = 1 without
// absolute changes nothing. Mode 3: x = beta (M + h) + A D [D > 0] + B D [D < 0] - l with the
// cepstrally smoothed mean envelope M of the model's lifter, D = x - M, and the model's factors
// above (A) and below (B) interpolated at the bin frequencies.
void scaleAmpEnvelope(const EqualLoudnessCurve* curve, norvix::Vector<float>& envelope, float alpha, float beta,
                      float g, float a, bool absolute, bool normalise, krv::FBpf_DynScale* model);

// Conversions of a packed half spectrum into the representations the analysis works with:
// magnitudes, amplitude/phase pairs with phases referred to the window centre, instantaneous
// frequencies (phase difference over the hop, or frequency reassignment) and the per-bin
// reassignment quantities.
//
// X is a packed half spectrum of even length N: X[0] the DC value, X[1] the Nyquist value, X[2k] and
// X[2k+1] the real and imaginary parts of bin k = 1 .. N/2 - 1. AP holds N + 2 floats: (amplitude,
// phase) of bins 0 .. N/2. The conversions to pairs or magnitudes read X[1] before they write
// anything, so their output may be X's own buffer when that holds N + 2 floats. Phases are wrapped
// to [-pi, pi]; pi is stored as 3.1415927.
//
// The ...Vec4 twins work four bins per step in single precision with a rational arctangent. The
// frequency kernels share that arctangent and every rounding step, so cartToPolarFreqVec4 gives
// cartToPolarFreq's values bit for bit: a stretch sums the phases of every frame, and last-bit
// differences would grow into a drift. They need N a multiple of 8 (cartToAmplitudeVec4: a count of at least 4); for other sizes they run
// the scalar form, so that small transforms give exactly the scalar results.
#pragma once

#include <complex>

// out[k] = (|X_k|, 0) for k = 0 .. N/2 (N/2 + 1 values).
void cartToMagnitudeComplex(int N, const float* X, std::complex<float>* out);
void cartToMagnitudeComplexVec4(int N, const float* X, std::complex<float>* out);

// out[0] = |X[0]|, out[k] = |X_k| for k = 1 .. count - 1; the Nyquist value is not used.
void cartToAmplitude(int count, const float* X, float* out);
void cartToAmplitudeVec4(int count, const float* X, float* out);

// Pairs with the phases of the spectrum as it is (time origin at the first sample).
void cartToPolar(int N, const float* X, float* AP);
void cartToPolarVec4(int N, const float* X, float* AP);

// Pairs with the phases referred to the centre of a window of M samples.
void cartToPolarCentered(int M, int N, const float* X, float* AP);

// Pairs with centred phases and the instantaneous frequencies F (N/2 + 1 values, Hz) from the
// phase advance over hop samples since the previous frame, whose phases P (N/2 + 1 values) are
// updated in place. Returns true when a bin between DC and Nyquist had magnitude 0. A hop of
// exactly 0 ends the run (fatal error) before anything is written.
bool cartToPolarFreq(int M, int N, double sampleRate, const float* X, double hop, float* AP, float* F, float* P);
bool cartToPolarFreqVec4(int M, int N, double sampleRate, const float* X, double hop, float* AP, float* F,
                         float* P);

// Pairs with centred phases and the instantaneous frequencies F from the frequency-reassignment
// values FR (reassignFrequency). X must hold N + 2 readable floats: the Nyquist frequency compares
// the Nyquist phase with X[N + 1]. Returns true when a bin between DC and Nyquist had magnitude 0.
bool cartToPolarFreqReassigned(int M, int N, double sampleRate, const float* X, float* AP, float* F,
                               const float* FR);

// Reassignment quantities from the spectra X (windowed signal) and Y (time-weighted window for TR
// and DD, derivative window for FR), both packed. Each fills the n values of its destination
// (n >= 2): elements 1 .. n - 2 from bins 1 .. n - 2, and the two ends as described.
// TR[k] = Re(conj X_k Y_k), or 0 when that puts the time offset beyond halfLength; ends 0.
void reassignTime(float* TR, int n, const float* X, const float* Y, float halfLength);
// TR as above and DD[k] = |conj X_k Y_k|^2; DD[0] = halfLength, DD[n - 1] = 0.
void reassignTimeAndCross(float* TR, float* DD, int n, const float* X, const float* Y, float halfLength);
void reassignCross(float* DD, int n, const float* X, const float* Y, float halfLength);
// FR[k] = Im(conj X_k Y_k); ends 0.
void reassignFrequency(float* FR, int n, const float* X, const float* Y);

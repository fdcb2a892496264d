// The discrete cepstrum: a cepstrum of order p fitted by regularised weighted least squares to the
// log amplitudes of a set of spectral points, and the amplitude envelope it describes on the bins
// of an FFT frame. Model: ln A(w) = c[0] + c[1] cos w + ... + c[p] cos pw (no factor 2 for k >= 1).
#pragma once

#include "norvix/norvix_dense_vector.h"
#include "norvix/norvix_matrix.h"

// The weight of the penalty k^2 c[k]^2: 8 pi^2 x 5e-5, as a float.
inline constexpr float kCepdisPenalty = 0.0039478419f;

// Fits c (n = c.size() coefficients) to the m = W.size() points (F Hz, A linear, W) and writes the
// envelope into out: a = out.size() bins, the amplitude view (step 2) of an interleaved pair
// vector of N + 2 = 2a floats whose first N floats serve as transform space. The last bin is left
// alone; the phase slots are overwritten.
void cepdis_envelope_weighted(const norvix::VectorSlice<float>& F, const norvix::VectorSlice<float>& A,
                              const norvix::VectorSlice<float>& W, norvix::VectorSlice<float>& out, float sr,
                              norvix::Vector<float>& c);
// The same with every weight 1 (m = F.size()).
void cepdis_envelope(const norvix::VectorSlice<float>& F, const norvix::VectorSlice<float>& A,
                     norvix::VectorSlice<float>& out, float sr, norvix::Vector<float>& c);

// The fit alone. A normal matrix found not positive definite (or with a zero first pivot) gives
// c = 0 and a warning.
void cepdis_param(const norvix::VectorSlice<float>& W, const norvix::VectorSlice<float>& F, float sr,
                  const norvix::VectorSlice<float>& A, norvix::Vector<float>& c);

// s[k] = sum_i y[i] cos(k w_i) for k = 0 .. s.size() - 1 from x[i] = cos(w_i), by the Chebyshev
// recurrence. s is grown to at least 3 values.
void cepdis_cosine_sums(const norvix::Vector<float>& y, const norvix::Vector<float>& x, norvix::Vector<float>& s);

// M[j][l] = sum_i W[i] cos(j w_i) cos(l w_i) for the n x n matrix M (sized by the caller), from
// 2n - 1 cosine sums.
void cepdis_normal_matrix(const norvix::Vector<float>& W, const norvix::Vector<float>& x, norvix::Matrix<float>& M);

// Solves M c = b by a root-free Cholesky (L D L^T) factorisation. False, with c = 0, when a pivot
// product is not positive, the first pivot is 0, or a substitution meets a zero diagonal.
bool cepdis_solve(const norvix::Matrix<float>& M, const norvix::Vector<float>& b, norvix::Vector<float>& c);

// Writes exp(sum_j c[j] cos(2 pi j k / N)) into out[k], k = 0 .. a - 2, through an in-place real FFT
// of the N floats starting at out's first element.
void cepdis_cepstrum_to_envelope(const norvix::Vector<float>& c, norvix::VectorSlice<float>& out);

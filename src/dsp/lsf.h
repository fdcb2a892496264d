// All-pole models of log-amplitude envelopes and their line spectral frequencies.
// The model polynomial is A(z) = a0 + a1 z^-1 + ... + ap z^-p (a0 = 1); the model is gain / A(z).
#pragma once

#include <complex>

#include "norvix/norvix_dense_vector.h"

// Fits an all-pole model of order a.size() - 1 to the natural-log amplitudes on the B = N/2 + 1 bins
// of an FFT of size N (B >= 2). Fills a and returns the gain sqrt(|e| Z) (Z: the largest power).
double allPoleFromLogEnvelope(const float* logAmp, int bins, norvix::Vector<double>& a);

// Line spectral frequencies (radians, ascending in (0, pi)) by Newton's method on the half-order
// polynomials in x = 2 cos w. p must be even. xP, xQ hold the roots of the last run (start values
// when useStart is true) and are overwritten, also when the run diverges. A tolerance of exactly -1
// means 2^-104. Throws norvix::error on odd order and on divergence.
void poly2lsf_newton(const norvix::Vector<double>& a, norvix::Vector<double>& lsf, norvix::Vector<double>& xP,
                     norvix::Vector<double>& xQ, double tol, int maxSweeps, bool useStart);

// Line spectral frequencies through the eigenvalues of the companion matrices (any order).
void poly2lsf_cm(const norvix::Vector<double>& a, norvix::Vector<double>& lsf);

// Quotient of the polynomial division b / a (coefficients from the highest order down); q is left
// at its size and zeroed when b is shorter than a.
void deconv(const norvix::Vector<double>& b, const norvix::Vector<double>& a, norvix::Vector<double>& q);
// The n - 1 complex roots of the polynomial c (n coefficients, highest order first): zero roots for
// trailing zeros, then the companion matrix's eigenvalues; unfilled entries stay 0.
void roots(const norvix::Vector<double>& c, norvix::Vector<std::complex<double>>& r);
// Eigenvalues of the n x n row-major matrix m, conjugate pairs adjacent with the positive imaginary
// part first. Throws norvix::error when the computation fails.
void eig(const norvix::Vector<double>& m, int n, norvix::Vector<std::complex<double>>& values);
// The angle of z, with the exact quarter turns when the real part is 0.
double complexArg(const std::complex<double>& z);

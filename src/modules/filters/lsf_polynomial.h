// Prediction polynomials from line spectral frequencies, and the root order used to multiply them out.
#pragma once

#include <complex>

#include "norvix/norvix_dense_vector.h"

// Leja order of the regularly spaced frequencies k pi / (p + 1), k = 1 .. p (odd-numbered ones and
// their conjugates): one average order for every frame. Resizes order to 2 ceil(p / 2); its
// orientation flags are kept.
void leja_order_regular(int p, norvix::Vector<int>& order);

// [1, a1, ..., ap] from the LSF w1 .. wp, the roots of both LSF polynomials taken in the given order.
// The output is written only at the end, so a failure leaves it as it was.
void lsf2poly(const norvix::Vector<double>& lsf, norvix::Vector<double>& a, const norvix::Vector<int>& order);

// Coefficients (highest power first, leading 1) of the polynomial with the given roots; real parts only.
void poly(const norvix::Vector<std::complex<double>>& roots, norvix::Vector<double>& out);

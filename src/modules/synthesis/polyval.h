// Evaluation of a polynomial at every element of a vector: coefficients highest power first,
// Horner's scheme, an optional centring and scaling of the abscissa; single-precision result.
#pragma once

#include "norvix/norvix_dense_vector.h"

// Accepted for the usual calling form; never filled.
struct PolyResult {};

// Writes p(x[k]) into y[k] for every element of x without resizing y, which must hold as many
// elements as x (it may be a view, such as one column of a matrix). With mu, the polynomial is
// evaluated at (x - mu[0]) / mu[1]. Raises norvix::error for an empty p or a mu of fewer than two
// elements; a PolyResult only earns a notice on the error stream.
void polyvalInto(const norvix::Vector<double>& p, const norvix::Vector<float>& x, float* y, int ySize,
                 PolyResult* result, const norvix::Vector<float>* mu);

// y takes the orientation of x.
template <class Y>
Y& polyval(const norvix::Vector<double>& p, const norvix::Vector<float>& x, Y& y, PolyResult* result,
           const norvix::Vector<float>* mu) {
    polyvalInto(p, x, y.data(), y.size(), result, mu);
    y.setOrientation(x.isColumn());
    return y;
}

template <class Y>
Y& polyval(const norvix::Vector<double>& p, const norvix::Vector<float>& x, Y& y, PolyResult* result = nullptr) {
    return polyval(p, x, y, result, nullptr);
}

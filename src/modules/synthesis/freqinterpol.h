// Complex FIR filtering along the bin index, the tool of the half-bin spectrum interpolation that
// the shape-invariant processing uses (the design, the interpolation and the per-window tables are
// members of Module_Synthese, in freqinterpol.cpp).
#pragma once

#include <complex>

#include "norvix/norvix_dense_vector.h"

namespace freqinterp {

using Cplx = std::complex<float>;
using CplxVector = norvix::Vector<Cplx>;
using CplxSlice = norvix::VectorSlice<Cplx>;

// A strided view read with its values conjugated.
struct Conjugated {
    CplxSlice view;
};

}  // namespace freqinterp

// FIR filtering in transposed direct form over a complex state z (s values, updated): for every
// input value x, y = b[0] x + z[0], z[j-1] = b[j] x + z[j] (j = 1 .. s-1), z[s-1] = b[s] x. With
// fewer than 2 coefficients (or no state) the output is b[0] x and z is untouched; a dense output
// is then sized to the input. An output shorter than the input prints the size message on stderr
// and throws norvix::error. Returns the output.
freqinterp::CplxVector& filter_vec(const norvix::Vector<float>& b, const freqinterp::Conjugated& x,
                                   freqinterp::CplxVector& z, freqinterp::CplxVector& y);
freqinterp::CplxVector& filter_vec(const norvix::Vector<float>& b, const freqinterp::CplxSlice& x,
                                   freqinterp::CplxVector& z, freqinterp::CplxVector& y);
const freqinterp::CplxSlice& filter_vec(const norvix::Vector<float>& b, const freqinterp::CplxSlice& x,
                                        freqinterp::CplxVector& z, const freqinterp::CplxSlice& y);
const freqinterp::CplxSlice& filter_vec(const norvix::Vector<float>& b, const freqinterp::CplxVector& x,
                                        freqinterp::CplxVector& z, const freqinterp::CplxSlice& y);

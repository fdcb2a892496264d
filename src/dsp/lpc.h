// Linear prediction by the autocorrelation method: the biased autocorrelation of a signal block
// and the Levinson-Durbin recursion that turns autocorrelation lags into the coefficients of the
// prediction-error filter A(z) = 1 + a1 z^-1 + ... + ap z^-p.
#pragma once

#include "norvix/norvix_dense_vector.h"

namespace spekra {
struct PlanHandle;
}

// The transform length of the FFT route for M samples and order p: the smallest power of two not
// below 2 max(p + 1, M - 1), 1 when that is 1 or less.
int lpcTransformLength(int M, int p);
// True when the lags are summed directly: L / max(p, 1) >= 20 (integer division).
bool lpcDirectRoute(int M, int p);

// Sizes a to p + 1 and fills it from the autocorrelation r of x (r[i] = sum x[j] x[j + i] / M;
// p + 1 lags on the direct route, L on the FFT route, which uses the plan handle or the shared
// plans). Returns the prediction-error power of a stable model (levinsonStable). A failing
// transform throws norvix::error.
double lpc_vec(const norvix::Vector<double>& x, int p, norvix::Vector<double>& a, norvix::Vector<double>& r,
               spekra::PlanHandle* plan);

// The recursion over `count` lags read at `step` doubles apart into the n = a.size() coefficients
// (order n - 1; a is never resized, and a column of more than one element becomes a row).
// Returns the prediction-error power, carried in extended precision. Throws norvix::error when
// a holds more values than there are lags, then when a is empty; a is untouched then. A first lag
// below the smallest normal double gives a = (1, 0, ...) and r0 - r1 (r0 with a single lag).
double levinson(const double* lags, int count, int step, norvix::Vector<double>& a);
double levinson(const norvix::VectorSlice<double>& r, norvix::Vector<double>& a);
double levinson(const norvix::Vector<double>& r, norvix::Vector<double>& a);

// levinson, but never an unstable model: when a reflection coefficient leaves (-1, 1) or the
// error falls to 0 or below, the recursion is run again with lag 0 raised by a white-noise floor
// of 1e-12 of it, then 1e-11, ... up to 1 (the first floor that holds is kept); lags that no floor
// mends (not a number) give the flat model (1, 0, ...) and r0. Lags that keep the model stable give
// exactly what levinson gives.
double levinsonStable(const norvix::Vector<double>& r, norvix::Vector<double>& a);

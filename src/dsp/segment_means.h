// Averages over the segment description that a frame header carries (`origTimes` with one
// stretch factor per interval and one transposition factor per point).
#pragma once

#include <cstddef>
#include <vector>

#include "norvix/norvix_dense_vector.h"

// The mean of y weighted by the intervals of x (y[i] holds from x[i] to x[i + 1]; the last y is
// not used), divided by the span of x; the plain mean of y when the span is below 2^-52; 0 when
// x or y is empty.
double timeWeightedMean(const double* x, size_t nx, const double* y, size_t ny);
double timeWeightedMean(const norvix::Vector<double>& x, const norvix::Vector<double>& y);

// The mean of 1/y over the piecewise-linear control (x_i, y_i), each segment counting with
// 2 / (y0 + y1) times its length, divided by the span of x. All y equal gives 1/y, a span below
// 2^-52 gives 1, one point gives its y, no point gives 0. A segment whose inverse underflows the
// double range adds y1 times its length and prints a warning, once per process for each form.
// The result is always finite.
//
// Times as they are:
double meanInverseTransposition(const std::vector<double>& x, const std::vector<double>& y);
double meanInverseTransposition(const norvix::Vector<double>& x, const norvix::Vector<double>& y);
// Times multiplied by scale first (seconds to samples):
double meanInverseTransposition(const norvix::Vector<double>& t, const norvix::Vector<double>& y, double scale);

// The position law of a rate that changes linearly from r to r + dr over a span L of input:
// x(n) = start + rate n + coefficient n^2 for n in [0, duration], with coefficient
// ((r + dr)^2 - r^2) / (4 L) and duration 2 L / (2 r + dr). Returns 1; a span below 2^-52 returns
// 0 with coefficient and rate 0 and duration L. `pass` receives v unchanged.
int computeRateRamp(double r, double dr, double v, double L, double& coefficient, double& rate, double& pass,
                    double& duration);

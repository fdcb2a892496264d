// Single-precision matrix routines of the conversion model: LDL and Cholesky factors, SVD and inverse.
#pragma once

#include "norvix/norvix_dense_vector.h"

// A = L diag(pivots) L^T for a symmetric n x n A, with L unit lower triangular and invL its inverse.
// Returns 0 as soon as the product of two successive pivots is not above 0 (the rest then unset), else 1.
int ldlDecompose(const norvix::Matrix<float>& A, norvix::Vector<float>& pivots, norvix::Matrix<float>& L,
                 norvix::Matrix<float>& invL);

// Upper triangular R with A = R^T R. False (R unusable) unless every pivot is positive and finite.
bool choleskyFactor(const norvix::Matrix<float>& A, norvix::Matrix<float>& R);

// A = U diag(s) Vt by the single-precision LAPACK SVD with all columns of U and rows of Vt.
// Returns the routine's info value (0 on success).
int svdDecompose(const norvix::Matrix<float>& A, norvix::Matrix<float>& U, norvix::Vector<float>& s,
                 norvix::Matrix<float>& Vt);

// The inverse V diag(1/s) U^T of a square A. Warns on the error stream when the numerical rank is
// below n. False when the decomposition fails or the inverse is not finite.
bool inv(const norvix::Matrix<float>& A, norvix::Matrix<float>& out);

/*
 * Provides small dense factorizations and an inverse in single precision. choleskyFactor builds on
 * ldlDecompose, and inv builds on svdDecompose, which calls LAPACK. Mind the opposite return
 * codes: ldlDecompose gives 0 on failure, svdDecompose 0 on success. choleskyFactor and inv write
 * their result only when they succeed.
 */
#include "modules/filters/conversion_matrix.h"

#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "runtime/outcallbacks.h"

int ldlDecompose(const norvix::Matrix<float>& A, norvix::Vector<float>& pivots, norvix::Matrix<float>& L,
                 norvix::Matrix<float>& invL) {
    const int n = A.rows();
    pivots.resize(n);
    L = norvix::Matrix<float>(n, n, 0.0f);
    invL = norvix::Matrix<float>(n, n, 0.0f);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) {
            float s = A(i, j);
            for (int k = 0; k < j; ++k) s -= L(i, k) * L(j, k) * pivots[k];
            L(i, j) = s / pivots[j];
        }
        float p = A(i, i);
        for (int j = 0; j < i; ++j) p -= L(i, j) * L(i, j) * pivots[j];
        pivots[i] = p;
        L(i, i) = 1.0f;
        invL(i, i) = 1.0f;
        for (int j = 0; j < i; ++j) {
            float s = 0.0f;
            for (int k = j; k < i; ++k) s -= L(i, k) * invL(k, j);
            invL(i, j) = s;
        }
        // Neighbouring pivots must share a sign; the negated test also rejects zero and NaN. Rows
        // after a failure stay zero.
        if (i > 0 && !(pivots[i - 1] * pivots[i] > 0.0f)) return 0;
    }
    return 1;
}

bool choleskyFactor(const norvix::Matrix<float>& A, norvix::Matrix<float>& R) {
    const int n = A.rows();
    if (A.cols() != n) return false;
    norvix::Vector<float> pivots;
    norvix::Matrix<float> L, invL;
    if (ldlDecompose(A, pivots, L, invL) == 0) return false;
    // The product rule alone lets a negative-definite matrix through.
    for (int i = 0; i < n; ++i)
        if (!(pivots[i] > 0.0f) || !std::isfinite(pivots[i])) return false;
    // R is upper triangular with A = R^T R; the example of ldlDecompose gives rows (2 1) and (0
    // 1.414).
    R = norvix::Matrix<float>(n, n, 0.0f);
    for (int j = 0; j < n; ++j) {
        const float root = std::sqrt(pivots[j]);
        for (int i = j; i < n; ++i) R(j, i) = L(i, j) * root;
    }
    return true;
}

int svdDecompose(const norvix::Matrix<float>& A, norvix::Matrix<float>& U, norvix::Vector<float>& s,
                 norvix::Matrix<float>& Vt) {
    const int m = A.rows(), n = A.cols();
    const int k = std::min(m, n);
    // LAPACK overwrites its input, so it works on a copy.
    std::vector<float> a(A.data(), A.data() + A.size());
    U = norvix::Matrix<float>(m, m, 0.0f);
    Vt = norvix::Matrix<float>(n, n, 0.0f);
    s.resize(k);
    if (m == 0 || n == 0) return 0;
    // The smallest workspace sgesvd accepts; a 3 by 3 matrix needs max(12, 15) = 15 floats.
    const int lwork = std::max(3 * k + std::max(m, n), 5 * k);
    std::vector<float> work(lwork);
    return LAPACKE_sgesvd_work(LAPACK_COL_MAJOR, 'A', 'A', m, n, a.data(), m, s.data(), U.data(), m, Vt.data(), n,
                               work.data(), lwork);
}

bool inv(const norvix::Matrix<float>& A, norvix::Matrix<float>& out) {
    const int n = A.rows();
    if (A.cols() != n) return false;
    for (std::size_t k = 0; k < A.size(); ++k)
        if (!std::isfinite(A.data()[k])) return false;
    norvix::Matrix<float> U, Vt;
    norvix::Vector<float> s;
    if (svdDecompose(A, U, s, Vt) != 0) return false;
    const float largest = n > 0 ? s[0] : 0.0f;
    // Singular values come sorted, so s[0] is the largest. With n = 3 and s[0] = 2 the tolerance
    // is 6 float epsilons; it never drops below one.
    const float tol = std::max(float(n) * largest, 1.0f) * 1.1920929e-07f;
    int rank = 0;
    for (int i = 0; i < n; ++i)
        if (s[i] > tol) ++rank;
    // A low rank only warns. A singular value of exactly zero makes the division below non-finite,
    // and the last check then returns false.
    if (rank < n)
        std::fputs("Warning: inv():: Matrix is close to singular or badly scaled.\nResults may be inaccurate \n",
                   error_stream());
    norvix::Matrix<float> result(n, n, 0.0f);
    for (int c = 0; c < n; ++c)
        for (int k = 0; k < n; ++k) {
            const float u = U(c, k) / s[k];  // (U^T)(k, c) scaled by 1/s_k
            for (int r = 0; r < n; ++r) result(r, c) += Vt(k, r) * u;
        }
    for (std::size_t k = 0; k < result.size(); ++k)
        if (!std::isfinite(result.data()[k])) return false;
    out = result;
    return true;
}

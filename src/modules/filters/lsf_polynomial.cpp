/*
 * Builds prediction polynomials from line spectral frequencies by multiplying out their
 * unit-circle roots. leja_order_regular works out, from p alone, the sequence in which roots are
 * multiplied; lsf2poly applies that sequence to the roots of both LSF polynomials, expands each
 * with poly, adds the fixed roots and averages the two. The sequence and the root arrays share one
 * layout, first the roots and then their conjugates, and the indices make sense only while both
 * keep it.
 */
#include "modules/filters/lsf_polynomial.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace {

// |x + iy| as s sqrt(1 + (t/s)^2) in double, rounded once: the tables for orders 8 and 16 rest on
// exact ties that other roundings break.
float modulus(float x, float y) {
    if (y == 0.0f) return std::fabs(x);
    const double ax = std::fabs(double(x)), ay = std::fabs(double(y));
    const double s = ax > ay ? ax : ay, t = ax > ay ? ay : ax;
    // s is above zero here, since y is not zero. For 3 and 4, r is 0.75 and the result 4 * 1.25 =
    // 5.
    const double r = t / s;
    return float(s * std::sqrt(1.0 + r * r));
}

float distance(const std::complex<float>& a, const std::complex<float>& b) {
    const float dx = a.real() - b.real();
    const float dy = a.imag() - b.imag();
    return modulus(dx, dy);
}

}  // namespace

void leja_order_regular(int p, norvix::Vector<int>& order) {
    const int m = (p + 1) / 2;
    const int M = 2 * m;
    std::vector<std::complex<float>> w(M);
    const float denominator = float(p + 1);
    for (int j = 0; j < m; ++j) {
        const int k = 2 * j + 1;
        const double theta = (double(k) * std::numbers::pi) / double(denominator);
        w[j] = {float(std::cos(theta)), float(std::sin(theta))};
        w[m + j] = std::conj(w[j]);
    }
    order.resize(M);
    if (M == 0) return;
    norvix::Vector<float> d(M);
    norvix::Vector<int> remaining;
    for (int j = 1; j < M; ++j) remaining.push_back(j);
    order[0] = 0;
    for (int j = 0; j < M; ++j) d[j] = distance(w[0], w[j]);
    // Greedy choice: d[j] holds the product of the distances from root j to the roots already
    // taken, and the largest product goes next. Such spread-out sequences keep the intermediate
    // coefficients in poly moderate, which limits rounding errors.
    for (int i = 1; i < M; ++i) {
        const int q = norvix::max_elem(d(remaining));
        const int c = remaining[q];
        order[i] = c;
        for (int k = 0; k < remaining.size(); ++k) {
            const int j = remaining[k];
            d[j] = d[j] * distance(w[c], w[j]);
        }
        norvix::Vector<int> rest;
        rest.reserve(remaining.size() - 1);
        for (int k = 0; k < remaining.size(); ++k)
            if (k != q) rest.push_back(remaining[k]);
        remaining.swap(rest);
    }
}

void poly(const norvix::Vector<std::complex<double>>& roots, norvix::Vector<double>& out) {
    const int n = roots.size();
    std::vector<std::complex<double>> q(n + 1, 0.0);
    q[0] = 1.0;
    for (int k = 0; k < n; ++k) {
        const std::complex<double> r = roots[k];
        // Running j downwards keeps q[j - 1] at its old value until it is used. Roots 1 and 2 take
        // q from 1, -1, 0 to 1, -3, 2.
        for (int j = k + 1; j >= 1; --j) q[j] -= r * q[j - 1];
    }
    out.resize(n + 1);
    out.setOrientation(false);
    for (int j = 0; j <= n; ++j) out[j] = q[j].real();
}

void lsf2poly(const norvix::Vector<double>& lsf, norvix::Vector<double>& a, const norvix::Vector<int>& order) {
    const int p = lsf.size();
    const int sumCount = (p + 1) / 2, diffCount = p / 2;
    norvix::Vector<std::complex<double>> sumRoots(2 * sumCount), diffRoots(2 * diffCount);
    for (int k = 0; k < p; ++k) {
        const std::complex<double> z(std::cos(lsf[k]), std::sin(lsf[k]));
        if (k % 2 == 0) {
            sumRoots[k / 2] = z;
            sumRoots[sumCount + k / 2] = std::conj(z);
        } else {
            diffRoots[k / 2] = z;
            diffRoots[diffCount + k / 2] = std::conj(z);
        }
    }
    // One table for both sets: it must index inside each (an odd order would read past the smaller).
    const int n = order.size();
    for (int i = 0; i < n; ++i)
        if (order[i] < 0 || order[i] >= sumRoots.size() || order[i] >= diffRoots.size())
            throw norvix::error("lsf2poly:: root order does not fit the LSF order\n");
    norvix::Vector<std::complex<double>> sumOrdered(n), diffOrdered(n);
    for (int i = 0; i < n; ++i) {
        sumOrdered[i] = sumRoots[order[i]];
        diffOrdered[i] = diffRoots[order[i]];
    }
    norvix::Vector<double> Q, P;
    poly(sumOrdered, Q);
    poly(diffOrdered, P);
    norvix::Vector<double> P1, Q1;
    // The fixed roots at 1 and -1 are not among the LSFs: both belong to the difference polynomial
    // for odd p, one to each polynomial for even p.
    if (p % 2 != 0) {
        P1 = norvix::conv(P, norvix::Vector<double>{1.0, 0.0, -1.0});
        Q1 = Q;
    } else {
        P1 = norvix::conv(P, norvix::Vector<double>{1.0, -1.0});
        Q1 = norvix::conv(Q, norvix::Vector<double>{1.0, 1.0});
    }
    // The last coefficients of P1 and Q1 cancel in the average, so p + 1 remain: for p = 10 both
    // hold 12 and 11 are kept.
    const int count = P1.size() - 1;
    norvix::Vector<double> result(count);
    for (int j = 0; j < count; ++j) result[j] = 0.5 * (P1[j] + Q1[j]);
    a.swap(result);
    a.setOrientation(false);
}

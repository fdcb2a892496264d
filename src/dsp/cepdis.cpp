/*
 * Fits a short cosine series to log amplitudes at given frequencies and expands it into an
 * amplitude envelope. The fit turns frequencies into cosines, builds the right-hand side and the
 * normal matrix from the same cosine-sum routine, adds a smoothness penalty and solves. The
 * coefficient vector c links the two halves: its size on entry sets the order, the fit fills it
 * and the transform reads it. After a failed solve c is all zero, so the envelope comes out as a
 * flat 1.
 */
#include "dsp/cepdis.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/spekra_fft.h"
#include "runtime/langmessages.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr const char* kNotPositiveDefinite = "NORVIXcepdis_param:: non positive definitiv MaTrix encountered!";

template <class V>
int count_of(const V& v) {
    return v.size();
}

}  // namespace

void cepdis_cosine_sums(const norvix::Vector<float>& y, const norvix::Vector<float>& x, norvix::Vector<float>& s) {
    // s[0], s[1] and s[2] are always formed, so the vector never holds fewer.
    if (s.size() < 3) s.resize(3);
    // The shorter of the two vectors decides how many points count.
    const int m = std::min(y.size(), x.size());
    const int K = s.size();

    // s[0]: a single-precision sum in four interleaved partial sums, then the remainder.
    float part[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int i = 0;
    for (; i + 3 < m; i += 4)
        for (int q = 0; q < 4; ++q) part[q] += y[i + q];
    // The grouping of these additions fixes the rounding; summing in another order can change the
    // last bits of s[0].
    float s0 = (part[0] + part[1]) + (part[2] + part[3]);
    for (; i < m; ++i) s0 += y[i];
    s[0] = s0;

    std::vector<float> prev(m), cur(m), twoX(m);
    for (int j = 0; j < m; ++j) {
        prev[j] = 1.0f;
        cur[j] = x[j];
        twoX[j] = 2.0f * x[j];
    }
    // Products are added in double and rounded to float once at the end, which limits the rounding
    // error over many points.
    auto weighted_sum = [&](const std::vector<float>& T) {
        double sum = 0.0;
        for (int j = 0; j < m; ++j) sum += static_cast<double>(y[j]) * T[j];
        return static_cast<float>(sum);
    };
    s[1] = weighted_sum(cur);
    for (int k = 2; k < K; ++k) {
        // Since next is prev under another name, each element must read prev[j] before it is
        // stored. For x = 0.5, T_2 is 2 * 0.25 - 1 = -0.5 and T_3 is 1 * -0.5 - 0.5 = -1, matching
        // cos 120° and cos 180°.
        std::vector<float>& next = prev;  // T_{k-2} is overwritten by T_k
        for (int j = 0; j < m; ++j) {
            if (k == 2) {
                const double xj = x[j];
                next[j] = static_cast<float>(2.0 * (xj * xj) - 1.0);
            } else {
                next[j] = static_cast<float>(static_cast<double>(twoX[j]) * cur[j] - prev[j]);
            }
        }
        std::swap(prev, cur);  // prev: T_{k-1}, cur: T_k
        s[k] = weighted_sum(cur);
    }
}

void cepdis_normal_matrix(const norvix::Vector<float>& W, const norvix::Vector<float>& x, norvix::Matrix<float>& M) {
    const int n = M.rows();
    if (n == 0) return;
    norvix::Vector<float> v(std::max(2 * n - 1, 3));
    cepdis_cosine_sums(W, x, v);
    // Uses cos a cos b = (cos(a - b) + cos(a + b)) / 2, so the halved sums can simply be added
    // below. M(0, 0) is the plain sum of weights, hence the doubling back. The largest index used
    // is 2n - 2.
    for (int k = 0; k < v.size(); ++k) v[k] *= 0.5f;
    M(0, 0) = 2.0f * v[0];
    for (int j = 1; j < n; ++j)
        for (int l = 0; l <= j; ++l) M(j, l) = M(l, j) = v[j - l] + v[j + l];
}

bool cepdis_solve(const norvix::Matrix<float>& M, const norvix::Vector<float>& b, norvix::Vector<float>& c) {
    const int n = M.rows();
    c.resize(n);
    // Every failure goes through here, so the caller never sees a half-solved c.
    auto fail = [&]() {
        for (int k = 0; k < n; ++k) c[k] = 0.0f;
        return false;
    };
    if (n == 0) return true;
    std::vector<float> L(static_cast<size_t>(n) * n, 0.0f), D(n, 0.0f);
    auto l = [&](int i, int j) -> float& { return L[static_cast<size_t>(i) * n + j]; };
    D[0] = M(0, 0);
    // A zero first pivot (no weight at all) would make every later value not a number.
    if (D[0] == 0.0f) return fail();
    // Works row by row: entries of row i need the finished rows above and their pivots, and D[i]
    // needs the whole of row i.
    for (int i = 1; i < n; ++i) {
        for (int j = 0; j < i; ++j) {
            double sum = M(i, j);
            for (int k = 0; k < j; ++k) sum -= static_cast<double>(l(i, k)) * D[k] * l(j, k);
            l(i, j) = static_cast<float>(sum / D[j]);
        }
        double d = M(i, i);
        for (int k = 0; k < i; ++k) d -= static_cast<double>(l(i, k)) * l(i, k) * D[k];
        D[i] = static_cast<float>(d);
        // A pivot must be nonzero and have the sign of the one before it, which also keeps the
        // division by D[j] valid in later rows. The product is formed in double because two tiny
        // floats could underflow to 0.
        if (static_cast<double>(D[i]) * D[i - 1] <= 0.0) return fail();  // NaN passes
    }
    // Three passes follow: forward through L, division by D, then backward through the transpose
    // of L, which is why the last one reads l(k, i).
    std::vector<float> z(n);
    for (int i = 0; i < n; ++i) {
        double sum = b[i];
        for (int k = 0; k < i; ++k) sum -= static_cast<double>(l(i, k)) * z[k];
        z[i] = static_cast<float>(sum);
    }
    for (int i = 0; i < n; ++i) {
        if (D[i] == 0.0f) return fail();
        z[i] = z[i] / D[i];
    }
    for (int i = n - 1; i >= 0; --i) {
        double sum = z[i];
        for (int k = i + 1; k < n; ++k) sum -= static_cast<double>(l(k, i)) * c[k];
        c[i] = static_cast<float>(sum);
    }
    return true;
}

void cepdis_param(const norvix::VectorSlice<float>& W, const norvix::VectorSlice<float>& F, float sr,
                  const norvix::VectorSlice<float>& A, norvix::Vector<float>& c) {
    const int m = count_of(W);
    const int n = c.size();
    norvix::Vector<float> y(m), x(m), w(m);
    const double scale = 2.0 * kPi / sr;
    for (int i = 0; i < m; ++i) {
        w[i] = W[i];
        // Amplitudes must be above 0: the logarithm of 0 is minus infinity, and a weight of 0
        // would turn that into NaN instead of removing the point.
        y[i] = W[i] * std::log(A[i]);
        x[i] = static_cast<float>(std::cos(F[i] * scale));
    }
    // The cosine sums need room for three values, so a smaller order gets a larger vector that is
    // cut back to n afterwards.
    norvix::Vector<float> rhs(std::max(n, 3));
    cepdis_cosine_sums(y, x, rhs);
    rhs.resize(n);
    norvix::Matrix<float> M(n, n);
    cepdis_normal_matrix(w, x, M);
    // The penalty grows with k squared: c[0], the overall level, is free, while k = 2 adds 4 *
    // 0.0039478 = 0.0157914 to its diagonal. It damps the fast ripples and steadies the solution
    // when there are few points.
    for (int k = 0; k < n; ++k)
        M(k, k) = static_cast<float>(M(k, k) + static_cast<double>(k * k) * static_cast<double>(kCepdisPenalty));
    if (!cepdis_solve(M, rhs, c)) print_warning("%s", kNotPositiveDefinite);
}

void cepdis_cepstrum_to_envelope(const norvix::Vector<float>& c, norvix::VectorSlice<float>& out) {
    const int a = out.size();
    if (a < 2) return;
    // With a = 513 bins the transform length N is 1024. Coefficients beyond N are dropped and
    // missing ones count as zero.
    const int N = 2 * a - 2;
    float* buffer = out.data();
    const int n = std::min(c.size(), N);
    for (int j = 0; j < N; ++j) buffer[j] = j < n ? c[j] : 0.0f;
    if (!spekra::realfft(buffer, buffer, N, 1, nullptr)) {
        // Without a transform plan: the same cosine sums, directly.
        std::vector<float> coefs(buffer, buffer + n);
        for (int k = 0; k < a - 1; ++k) {
            double sum = 0.0;
            for (int j = 0; j < n; ++j) sum += coefs[j] * std::cos(2.0 * kPi * j * k / N);
            buffer[2 * k] = static_cast<float>(sum);
        }
    }
    // Only the even floats, the real parts, hold the cosine sums. out[k] shares storage with
    // buffer[2 * k], so the exponential is taken in place.
    for (int k = 0; k < a - 1; ++k) out[k] = std::exp(buffer[2 * k]);
}

void cepdis_envelope_weighted(const norvix::VectorSlice<float>& F, const norvix::VectorSlice<float>& A,
                              const norvix::VectorSlice<float>& W, norvix::VectorSlice<float>& out, float sr,
                              norvix::Vector<float>& c) {
    cepdis_param(W, F, sr, A, c);
    cepdis_cepstrum_to_envelope(c, out);
}

void cepdis_envelope(const norvix::VectorSlice<float>& F, const norvix::VectorSlice<float>& A,
                     norvix::VectorSlice<float>& out, float sr, norvix::Vector<float>& c) {
    // The slice refers to the data of this vector, which therefore has to live until the call
    // returns.
    norvix::Vector<float> ones(F.size(), 1.0f);
    cepdis_envelope_weighted(F, A, norvix::VectorSlice<float>(ones.data(), ones.size()), out, sr, c);
}

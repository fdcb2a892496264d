/*
 * Collapses a per-segment description into one average and turns a linear rate change into the
 * coefficients of a quadratic position law. The inverse-mean overloads cut both inputs to the
 * shorter length and run the same accumulation, differing in the time scale and in the warning
 * flag they hand over. Those flags are the only state kept between calls.
 */
#include "dsp/segment_means.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>

#include "runtime/langmessages.h"

namespace {

constexpr double kTinySpan = 2.220446049250313e-16;  // 2^-52

// NaN maps to the positive limit and an infinity keeps its sign, so all-zero y, where 1 / 0 is
// infinite, gives DBL_MAX.
double finite_or_largest(double x) {
    if (std::isnan(x)) return DBL_MAX;
    return std::isinf(x) ? std::copysign(DBL_MAX, x) : x;
}

// The two forms keep their own once-per-process flag.
std::atomic<bool> gWarnedUnscaled{false};
std::atomic<bool> gWarnedScaled{false};

double mean_inverse(const double* t, const double* y, size_t n, double scale, std::atomic<bool>& warned) {
    if (n == 0) return 0.0;
    if (n == 1) return y[0];
    double sum = 0.0;
    double largest = y[0], smallest = y[0];
    for (size_t i = 1; i < n; ++i) {
        largest = std::max(largest, y[i]);
        smallest = std::min(smallest, y[i]);
        const double q = 2.0 / (y[i - 1] + y[i]);
        const double delta = scale * t[i] - scale * t[i - 1];
        // Written so that a NaN takes this branch too.
        if (!(q >= DBL_MIN)) {
            // The atomic exchange lets a single caller print even when several threads get here
            // together. A negative q also takes this branch.
            if (!warned.exchange(true)) print_warning("extreme transposition settings deteced, output may be noisy\n");
            sum += y[i] * delta;
        } else {
            sum += q * delta;
        }
    }
    // Tested before the span, so constant y = 2 gives 0.5 even when all times coincide.
    if (largest == smallest) return finite_or_largest(1.0 / largest);
    const double span = scale * t[n - 1] - scale * t[0];
    if (std::fabs(span) > kTinySpan) return finite_or_largest(sum / span);
    return 1.0;
}

}  // namespace

double timeWeightedMean(const double* x, size_t nx, const double* y, size_t ny) {
    if (nx == 0 || ny == 0) return 0.0;
    const double span = x[nx - 1] - x[0];
    // The span is signed here, so descending x also gets the plain mean.
    if (span < kTinySpan) {
        double sum = 0.0;
        for (size_t i = 0; i < ny; ++i) sum += y[i];
        return sum / static_cast<double>(ny);
    }
    // An interval without its factor counts as nothing.
    const size_t n = std::min(nx, ny + 1);
    double sum = 0.0;
    // With x = 0, 1, 3 and y = 2, 5 the sum is 2 + 10, and the mean 12 / 3 = 4.
    for (size_t i = 1; i < n; ++i) sum += (x[i] - x[i - 1]) * y[i - 1];
    return sum / span;
}

double timeWeightedMean(const norvix::Vector<double>& x, const norvix::Vector<double>& y) {
    return timeWeightedMean(x.data(), size_t(x.size()), y.data(), size_t(y.size()));
}

double meanInverseTransposition(const std::vector<double>& x, const std::vector<double>& y) {
    return mean_inverse(x.data(), y.data(), std::min(x.size(), y.size()), 1.0, gWarnedUnscaled);
}

double meanInverseTransposition(const norvix::Vector<double>& x, const norvix::Vector<double>& y) {
    return mean_inverse(x.data(), y.data(), size_t(std::min(x.size(), y.size())), 1.0, gWarnedUnscaled);
}

double meanInverseTransposition(const norvix::Vector<double>& t, const norvix::Vector<double>& y, double scale) {
    return mean_inverse(t.data(), y.data(), size_t(std::min(t.size(), y.size())), scale, gWarnedScaled);
}

int computeRateRamp(double r, double dr, double v, double L, double& coefficient, double& rate, double& pass,
                    double& duration) {
    pass = v;
    if (L < std::ldexp(1.0, -52)) {
        coefficient = 0.0;
        rate = 0.0;
        duration = L;
        return 0;
    }
    rate = r;
    // For r = 1, dr = 1, L = 3 this gives 0.25 and the duration 2, so n + 0.25 n^2 reaches 3 = L
    // at n = 2, where the slope 1 + 0.5 n is r + dr = 2.
    coefficient = ((r + dr) * (r + dr) - r * r) * 0.25 / L;
    duration = 2.0 * L / (r + (r + dr));
    return 1;
}

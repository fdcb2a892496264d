/*
 * Evaluates the error function and its inverse with fixed rational polynomials, picked by the size
 * of the argument. The inverse uses a fit in the squared argument up to 0.7 and one in a
 * logarithmic tail variable beyond. The forward function computes erf directly near zero; above
 * 0.46875 it computes erfc of the magnitude and restores the sign last. Neither keeps state or
 * calls the other, and the two outer ranges of the forward function share one exponential helper.
 */
#include "dsp/erf_approx.h"

#include <cfloat>
#include <cmath>

#include "runtime/langmessages.h"

double erfinv(float xf) {
    const double x = xf;
    // A float 0.7 widens to about 0.69999999, so it still takes this fit. The fit is odd in x and
    // also serves negative values down to -0.7.
    if (std::fabs(x) <= 0.7) {
        const double y = x * x;
        const double num = ((-0.14054333f * y + 0.91462487f) * y + -1.6453496f) * y + 0.88622689f;
        const double den = (((0.012229801f * y + -0.32909751f) * y + 1.4427105f) * y + -2.1183777f) * y + 1.0;
        return x * num / den;
    }
    if (x > 0.7 && x < 1.0) {
        // The range test keeps 1 - x positive. At x = 0.9, z is sqrt(-log(0.05)), about 1.73.
        const double z = std::sqrt(-std::log((1.0 - x) / 2.0));
        const double num = ((1.6413453f * z + 3.4295678f) * z + -1.6249065f) * z + -1.9708405f;
        const double den = (1.6370678f * z + 3.5438893f) * z + 1.0;
        return num / den;
    }
    if (x < -0.7) fatal_error("%s", "erfinv not defined for negative confidence");
    return FLT_MAX;
}

namespace {

// The three coefficient sets of the classic rational Chebyshev approximations of erf and erfc,
// rounded to single precision.
constexpr float kA[5] = {3.16112374387056560e00f, 1.13864154151050156e02f, 3.77485237685302021e02f,
                         3.20937758913846947e03f, 1.85777706184603153e-1f};
constexpr float kB[4] = {2.36012909523441209e01f, 2.44024637934444173e02f, 1.28261652607737228e03f,
                         2.84423683343917062e03f};
constexpr float kC[9] = {5.64188496988670089e-1f, 8.88314979438837594e00f, 6.61191906371416295e01f,
                         2.98635138197400131e02f, 8.81952221241769090e02f, 1.71204761263407058e03f,
                         2.05107837782607147e03f, 1.23033935479799725e03f, 2.15311535474403846e-8f};
constexpr float kD[8] = {1.57449261107098347e01f, 1.17693950891312499e02f, 5.37181101862009858e02f,
                         1.62138957456669019e03f, 3.29079923573345963e03f, 4.36261909014324716e03f,
                         3.43936767414372164e03f, 1.23033935480374942e03f};
constexpr float kP[6] = {3.05326634961232344e-1f, 3.60344899949804439e-1f, 1.25781726111229246e-1f,
                         1.60837851487422766e-2f, 6.58749161529837803e-4f, 1.63153871373020978e-2f};
constexpr float kQ[5] = {2.56852019228982242e00f, 1.87295284992346725e00f, 5.27905102951428412e-1f,
                         6.05183413124413191e-2f, 2.33520497626869185e-3f};
constexpr float kOneOverSqrtPi = 5.6418958354775628695e-1f;
constexpr double kThreshold = 0.46875;

// exp(-y^2) as exp(-g^2) exp(-(y - g)(y + g)) with g = trunc(16 y) / 16, so each argument is exact.
double expMinusSquare(double y) {
    // For y = 1.3, g = 1.25 and del = 0.05 * 2.55 = 0.1275; with g * g = 1.5625 the exponents add
    // up to 1.69.
    const double g = std::trunc(y * 16.0) / 16.0;
    const double del = (y - g) * (y + g);
    return std::exp(-g * g) * std::exp(-del);
}

}  // namespace

double erfFloat(float xf) {
    double x = xf;
    // Infinite arguments are taken as the largest float, whose erf is +-1 (inf - inf would be NaN).
    if (x > FLT_MAX) x = FLT_MAX;
    if (x < -FLT_MAX) x = -FLT_MAX;
    const double y = std::fabs(x);
    if (y <= kThreshold) {
        const double ysq = y * y;
        // Horner's scheme from the highest power; the denominator's leading coefficient is 1,
        // hence the bare ysq.
        double num = kA[4] * ysq, den = ysq;
        for (int i = 0; i < 3; ++i) {
            num = (num + kA[i]) * ysq;
            den = (den + kB[i]) * ysq;
        }
        return x * (num + kA[3]) / (den + kB[3]);
    }
    double erfc;
    if (y <= 4.0) {
        double num = kC[8] * y, den = y;
        for (int i = 0; i < 7; ++i) {
            num = (num + kC[i]) * y;
            den = (den + kD[i]) * y;
        }
        erfc = expMinusSquare(y) * ((num + kC[7]) / (den + kD[7]));
    } else {
        const double z = float(1.0 / (y * y));
        double num = kP[5] * z, den = z;
        for (int i = 0; i < 4; ++i) {
            num = (num + kP[i]) * z;
            den = (den + kQ[i]) * z;
        }
        // As y grows, r tends to 0, leaving exp(-y * y) / (y * sqrt(pi)). At FLT_MAX the
        // exponential underflows to 0, so the result is exactly 1.
        const double r = z * (num + kP[4]) / (den + kQ[4]);
        erfc = expMinusSquare(y) * ((kOneOverSqrtPi - r) / y);
    }
    const double result = (0.5 - erfc) + 0.5;
    return x > 0 ? result : -result;
}

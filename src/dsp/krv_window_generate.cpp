// The window curves: cosine sums, triangle, Gauss and Kaiser, each with its derivatives and its
// time-weighted companions. Curves are computed in double and stored as floats; every symmetric
// window is built so that w is exactly symmetric and dw/dj exactly antisymmetric.
#include <cmath>

#include "dsp/krv_window.h"

namespace {

constexpr float kTwoPi = 6.2831855f;

struct CosineSum {
    float a0, a1, a2, a3;
};

// Coefficients of types 0 and 2 .. 17 (type 1 is the triangle, 4 Gauss, 5 Kaiser).
constexpr CosineSum kCosineSums[18] = {
    {1.0f, 0.0f, 0.0f, 0.0f},                              // 0 rectangular
    {0.0f, 0.0f, 0.0f, 0.0f},                              // 1 (triangle)
    {0.5f, -0.5f, 0.0f, 0.0f},                             // 2 hanning
    {0.54f, -0.46f, 0.0f, 0.0f},                           // 3 hamming
    {0.0f, 0.0f, 0.0f, 0.0f},                              // 4 (Gauss)
    {0.0f, 0.0f, 0.0f, 0.0f},                              // 5 (Kaiser)
    {0.42f, -0.5f, 0.08f, 0.0f},                           // 6 blackman
    {0.42659f, -0.49656f, 0.07685f, 0.0f},                 // 7 exactblackman
    {0.375f, -0.5f, 0.125f, 0.0f},                         // 8
    {0.42323f, -0.49755f, 0.07922f, 0.0f},                 // 9
    {0.44959f, -0.49364f, 0.05677f, 0.0f},                 // 10
    {0.35875f, -0.48829f, 0.14128f, -0.01168f},            // 11
    {0.40217f, -0.49703f, 0.09392f, -0.00183f},            // 12
    {0.40897f, -0.5f, 0.09103f, 0.0f},                     // 13
    {0.375f, -0.5f, 0.125f, 0.0f},                         // 14
    {0.3635819f, -0.4891775f, 0.1365995f, -0.0106411f},    // 15
    {0.338946f, -0.481973f, 0.161054f, -0.018027f},        // 16
    {0.3125f, -0.46875f, 0.1875f, -0.03125f},              // 17
};

// The curves of one sample before they are stored.
struct Sample {
    double w = 0.0;
    double dw = 0.0;
    double d2w = 0.0;
};

struct Outputs {
    float* window;
    float* timeWeighted;
    float* derivative;
    float* timeWeightedDerivative;
    float* secondDerivative;
    double centre;

    void store(int j, const Sample& s) const {
        const double x = j - centre;
        const float w = static_cast<float>(s.w);
        window[j] = w;
        if (timeWeighted) timeWeighted[j] = w * static_cast<float>(x);
        if (derivative) derivative[j] = static_cast<float>(s.dw);
        if (timeWeightedDerivative) timeWeightedDerivative[j] = static_cast<float>(x * s.dw);
        if (secondDerivative) secondDerivative[j] = static_cast<float>(s.d2w);
    }
    // Sample `mirror` = size - 1 - j takes the same window, time-weighted derivative and second
    // derivative, and the negated derivative and time-weighted window.
    void mirror(int j, int mirror) const {
        window[mirror] = window[j];
        if (timeWeighted) timeWeighted[mirror] = -timeWeighted[j];
        if (derivative) derivative[mirror] = -derivative[j];
        if (timeWeightedDerivative) timeWeightedDerivative[mirror] = timeWeightedDerivative[j];
        if (secondDerivative) secondDerivative[mirror] = secondDerivative[j];
    }
};

// Symmetric windows computed on their first half, j = 0 .. floor((size - 1)/2), then mirrored.
// For an odd size the middle sample is its own mirror and its derivative is exactly zero.
template <class Curve>
void fillSymmetric(int size, const Outputs& out, Curve curve) {
    const int half = (size - 1) / 2;
    for (int j = 0; j <= half; ++j) {
        Sample s = curve(j);
        if (2 * j == size - 1) s.dw = 0.0;
        out.store(j, s);
        if (size - 1 - j != j) out.mirror(j, size - 1 - j);
    }
}

void cosineSum(const CosineSum& c, int size, const Outputs& out) {
    const double omega = double(kTwoPi) / (size - 1);
    fillSymmetric(size, out, [&](int j) {
        const double a = double(kTwoPi) * j / (size - 1);
        Sample s;
        s.w = c.a0 + c.a1 * std::cos(a) + c.a2 * std::cos(2 * a) + c.a3 * std::cos(3 * a);
        s.dw = -omega * (c.a1 * std::sin(a) + 2 * c.a2 * std::sin(2 * a) + 3 * c.a3 * std::sin(3 * a));
        s.d2w = -omega * omega * (c.a1 * std::cos(a) + 4 * c.a2 * std::cos(2 * a) + 9 * c.a3 * std::cos(3 * a));
        return s;
    });
}

void triangle(int size, const Outputs& out) {
    const double E = (size - 1) * 0.5;
    const int top = (size - 1) / 2;
    fillSymmetric(size, out, [&](int j) {
        Sample s;
        s.w = j / E;
        s.dw = j == top ? 0.0 : 1.0 / E;
        return s;
    });
}

void gauss(int size, float p, const Outputs& out) {
    const double sigma = double(size) / p;
    const double sigma2 = sigma * sigma;
    for (int j = 0; j < size; ++j) {
        const double x = j - out.centre;
        Sample s;
        const float exponent = static_cast<float>(-x * x / (2.0 * sigma2));
        s.w = std::exp(double(exponent));
        s.dw = -x * s.w / sigma2;
        s.d2w = s.w * (x * x / sigma2 - 1.0) / sigma2;
        out.store(j, s);
    }
}

// I0(y) and I1(y) by their power series, until the last terms fall below 1e-21 of the larger sum,
// or the sums overflow (beta beyond about 700, or not a number).
void besselI0I1(double y, double& i0, double& i1) {
    const double half = y / 2.0;
    i0 = 1.0;
    i1 = 0.0;
    if (half == 0.0) return;
    double root = 1.0;  // (y/2)^k / k!
    for (int k = 1;; ++k) {
        root *= half / k;
        const double term0 = root * root;
        const double term1 = k * term0 / half;
        i0 += term0;
        i1 += term1;
        if (!std::isfinite(i0) || !std::isfinite(i1)) return;
        const double largest = i0 > i1 ? i0 : i1;
        if (term0 < 1e-21 * largest && term1 < 1e-21 * largest) return;
    }
}

void kaiser(int size, float parameter, const Outputs& out) {
    const double beta = parameter;
    const double E = out.centre;
    double i0Beta = 0.0, unused = 0.0;
    besselI0I1(beta, i0Beta, unused);
    const double h = 1.0 / i0Beta;
    for (int j = 1; j < size - 1; ++j) {
        const double J = (j - E) / E;
        const double s = std::sqrt(1.0 - J * J);
        const double y = beta * s;
        double i0 = 0.0, i1 = 0.0;
        besselI0I1(y, i0, i1);
        Sample sample;
        sample.w = h * i0;
        sample.dw = -h * beta * i1 * (j - E) / (s * E * E);
        // beta s = y; the I1/y term is 0 where y is 0 (beta 0).
        const double i1OverY = y == 0.0 ? 0.0 : i1 / y;
        sample.d2w = h * (beta * beta * J * J * (i0 - i1OverY) / (s * s) - beta * i1 / (s * s * s)) / (E * E);
        out.store(j, sample);
    }
    const double endDerivative = beta * beta * h / (2.0 * E);
    const double endSecond = (beta * beta - 4.0) * beta * beta * h / (8.0 * E * E);
    out.store(0, Sample{h, endDerivative, endSecond});
    out.store(size - 1, Sample{h, -endDerivative, endSecond});
}

}  // namespace

int generateWindow(int type, int size, float* window, float parameter, float* timeWeighted, float* derivative,
                   float* timeWeightedDerivative, float* secondDerivative) {
    if (type < 0 || type > kWindowLastType || size < 2 || !window) return 0;
    if (type == kWindowGauss && parameter == 0.0f) return 0;
    const Outputs out{window, timeWeighted, derivative, timeWeightedDerivative, secondDerivative, (size - 1) * 0.5};
    switch (type) {
        case kWindowTriangular: triangle(size, out); break;
        case kWindowGauss: gauss(size, parameter, out); break;
        case kWindowKaiser: kaiser(size, parameter, out); break;
        default: cosineSum(kCosineSums[type], size, out); break;
    }
    return 1;
}

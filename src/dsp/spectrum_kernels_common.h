// What the scalar and the four-lane spectrum kernels share: constants, phase wrapping, the
// guards and the Nyquist bin of the frequency kernels.
#pragma once

#include <cmath>

namespace spectrum_kernels {

inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr double kTwoPiDouble = 6.283185307179586476925286766559;
inline constexpr double kPiDouble = 3.141592653589793238462643383280;

// std::nearbyint in round-to-nearest mode (the run's mode), without a library call: adding and
// taking away 1.5 * 2^23 rounds any value below 2^22 to an integer, ties to even; copysign
// keeps the -0 of small negative values.
inline float nearestInteger(float q) {
    constexpr float kShift = 12582912.0f;
    if (!(std::fabs(q) < 4194304.0f)) return std::nearbyint(q);
    return std::copysign((q + kShift) - kShift, q);
}

// x - 2 pi r, r the integer nearest to the single-precision quotient x / 2 pi (ties to even).
// The product with 1 / 2 pi lies within 3e-4 of that quotient while |x / 2 pi| < 2048, so it
// picks the same integer unless it comes within 4e-3 of a half-integer; only then (and far out,
// or for NaN) is the slower division needed.
inline float wrap(float x) {
    const float q = x * 0.15915494f;
    float r = nearestInteger(q);
    if (!(std::fabs(q - r) <= 0.49609375f && std::fabs(q) < 2048.0f)) r = nearestInteger(x / kTwoPi);
    return x - kTwoPi * r;
}

inline float magnitude(float re, float im) {
    return static_cast<float>(std::sqrt(double(re) * re + double(im) * im));
}

// The pair of a real value: (v, 0) when v >= 0, else (-v, pi).
inline void realPair(float v, float* pair) {
    if (v >= 0.0f) {
        pair[0] = v;
        pair[1] = 0.0f;
    } else {
        pair[0] = -v;
        pair[1] = kPi;
    }
}

// sr/2 when the Nyquist phase p agrees with the reference phase within 0.1 modulo 2 pi, else
// sr/2 - 0.1.
inline float nyquistFrequency(double sampleRate, float p, float reference) {
    const float d = p - reference;
    const float r = std::nearbyint(d / kTwoPi);
    const bool same = std::fabs(d - kTwoPi * r) < 0.1f;
    return static_cast<float>(same ? sampleRate / 2 : sampleRate / 2 - 0.1);
}

// atan2(y, x) by a rational approximation of atan on [-1, 1], within 3 units of the last place.
// The four-lane kernels evaluate the same operations lane by lane, so that the scalar and vector
// frequency kernels give the same bits: a stretch sums every frame's phases, and even rare
// last-bit differences would add up. Signs come from the sign bits (-0 counts as negative).
inline float rationalAtan2(float y, float x) {
    const float xAbs = std::fmax(std::fabs(x), 1.17549435e-38f);  // guards the division
    const bool inner = std::fabs(y) <= xAbs;
    const float h = inner ? y / std::copysign(xAbs, x) : -x / y;
    float base = 0.0f;
    if (inner) {
        if (std::signbit(x)) base = std::copysign(kPi, y);
    } else {
        base = std::copysign(kPi / 2, y);
    }
    const float u = h * h;
    const float p1 = (u + 1.1907636f) * u + 2.4787807f;
    const float p2 = (u - 4.877095f) * u + 6.6592264f;
    const float p3 = (u - 2.154753f) * u + 4.70582f;
    float t = 0.0025736135f * u;
    t = t * p1 * p2 * p3;
    t = u * (-0.33333018f + t);
    return base + h * (1.0f + t);
}

// Ends the run when the hop is exactly 0: the phase advance would divide by it.
void requireHop(double hop);

}  // namespace spectrum_kernels

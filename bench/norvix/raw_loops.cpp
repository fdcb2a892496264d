/*
 * Plain scalar loops that serve as the yardstick for the library, placed in whatever namespace
 * RAW_NS names when the unit is compiled; it has to be raw or novec to match the declarations in
 * the header.
 */
#include "raw_loops.h"

#include <cmath>

namespace RAW_NS {

void axpb(float* y, const float* x, float a, float b, int n) {
    for (int i = 0; i < n; ++i) y[i] = a * x[i] + b;
}
void mulSubDiv(float* y, const float* x1, const float* x2, const float* x3, const float* x4, int n) {
    for (int i = 0; i < n; ++i) y[i] = (x1[i] * x2[i] - x3[i]) / x4[i];
}
void scaleAdd(float* y, const float* x, float a, int n) {
    for (int i = 0; i < n; ++i) y[i] = y[i] * a + x[i];
}
void power(float* y, const float* re, const float* im, int n) {
    for (int i = 0; i < n; ++i) y[i] = re[i] * re[i] + im[i] * im[i];
}
// Four separate running sums let the compiler use one vector register without reordering float
// additions. For 1 to 6 the lanes give (1 + 3) + (2 + 4) = 10, then the tail adds 5 and 6.
float sum4(const float* x, int n) {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += x[i];
        s1 += x[i + 1];
        s2 += x[i + 2];
        s3 += x[i + 3];
    }
    float s = (s0 + s2) + (s1 + s3);
    for (; i < n; ++i) s += x[i];
    return s;
}
// Needs n >= 1, since x[0] is read unconditionally.
float maxValue(const float* x, int n) {
    float best = x[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] > best) best = x[i];
    }
    return best;
}
// The strict comparison keeps the first of equal maxima: {1, 3, 3} returns 1. Also needs n >= 1.
int maxElem(const float* x, int n) {
    float best = x[0];
    int index = 0;
    for (int i = 1; i < n; ++i) {
        if (x[i] > best) {
            best = x[i];
            index = i;
        }
    }
    return index;
}
void libExp(float* y, const float* x, int n) {
    for (int i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}
void libCos(float* y, const float* x, int n) {
    for (int i = 0; i < n; ++i) y[i] = std::cos(x[i]);
}
void libLog10(float* y, const float* x, int n) {
    for (int i = 0; i < n; ++i) y[i] = std::log10(x[i]);
}

}  // namespace RAW_NS

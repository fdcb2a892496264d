/*
 * Evaluates a polynomial at many points at once: the running value of every point sits in the
 * caller's output, and each further coefficient costs one pass over it. The output is overwritten
 * before the points are read, so the two must not share storage.
 */
#include "modules/synthesis/polyval.h"

#include <cstdio>

#include "norvix/norvix_error.h"

void polyvalInto(const norvix::Vector<double>& p, const norvix::Vector<float>& x, float* y, int ySize,
                 PolyResult* result, const norvix::Vector<float>* mu) {
    const int n = p.size();
    if (n == 0) throw norvix::error("polyval:InvalidP -- P  must be a vector.\n");
    if (result) std::fputs("polyval:: PolyResult struct argument not yet supported !\n", stderr);
    const int count = x.size();
    if (ySize < count) throw norvix::error("polyval:: result vector shorter than its argument\n");

    const float leading = static_cast<float>(p[0]);
    for (int k = 0; k < count; ++k) y[k] = leading;

    const float* abscissa = x.data();
    norvix::Vector<float> scaled;
    if (mu) {
        if (mu->size() < 2) throw norvix::error("polyval ::  mu parameter needs to have at least 2 elements\n");
        const float centre = (*mu)[0];
        const float scale = (*mu)[1];
        scaled.resize(count);
        for (int k = 0; k < count; ++k) scaled[k] = (x[k] - centre) / scale;
        abscissa = scaled.data();
    }

    // Horner: the product stays in single precision, the coefficient is added in double.
    for (int i = 1; i < n; ++i) {
        // With p = {2, 3, 1} and x = 2, y goes from 2 to 2 * 2 + 3 = 7, then to 2 * 7 + 1 = 15.
        const double coefficient = p[i];
        for (int k = 0; k < count; ++k) {
            const float product = abscissa[k] * y[k];
            y[k] = static_cast<float>(double(product) + coefficient);
        }
    }
}

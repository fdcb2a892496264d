// Reductions of a float spectrum under byte masks, as the transient decision weighs the bins of
// two frames against each other. Every sum is one pass in double precision without temporaries;
// operands of different lengths are refused, so no read goes past the shorter one.
#pragma once

#include <algorithm>
#include <cstdint>

#include "norvix/norvix_dense_vector.h"
#include "norvix/norvix_reduce.h"
#include "runtime/krverror.h"

namespace masked {

namespace detail {
inline void requireLength(const char* name, int expected, int given) {
    if (given != expected) throw krv::InternalError(name, " operands differ in length\n", -1);
}
}  // namespace detail

// Sum of v[i] where both a[i] and b[i] are set.
inline double sumBoth(const norvix::Vector<float>& v, const norvix::Vector<uint8_t>& a,
                      const norvix::Vector<uint8_t>& b) {
    const int n = v.size();
    detail::requireLength("masked::sumBoth", n, a.size());
    detail::requireLength("masked::sumBoth", n, b.size());
    const float* x = v.data();
    const uint8_t* p = a.data();
    const uint8_t* q = b.data();
    double s = 0.0;
    for (int i = 0; i < n; ++i)
        if (p[i] && q[i]) s += x[i];
    return s;
}

// Sum of a[i] * v[i]: the mask byte is a factor.
inline double sum(const norvix::Vector<float>& v, const norvix::Vector<uint8_t>& a) {
    const int n = v.size();
    detail::requireLength("masked::sum", n, a.size());
    const float* x = v.data();
    const uint8_t* p = a.data();
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += double(p[i]) * x[i];
    return s;
}

// Sum of v[i] where c[i] is set and a[i] or b[i] is.
inline double sumEither(const norvix::Vector<float>& v, const norvix::Vector<uint8_t>& c,
                        const norvix::Vector<uint8_t>& a, const norvix::Vector<uint8_t>& b) {
    const int n = v.size();
    detail::requireLength("masked::sumEither", n, c.size());
    detail::requireLength("masked::sumEither", n, a.size());
    detail::requireLength("masked::sumEither", n, b.size());
    const float* x = v.data();
    const uint8_t* r = c.data();
    const uint8_t* p = a.data();
    const uint8_t* q = b.data();
    double s = 0.0;
    for (int i = 0; i < n; ++i)
        if (r[i] && (p[i] || q[i])) s += x[i];
    return s;
}

// The indices i, ascending, with x[i] > y[i]; `out` is emptied first and takes the operands'
// orientation.
inline void binsAbove(const norvix::Vector<float>& x, const norvix::Vector<float>& y, norvix::Vector<int>& out) {
    const int n = x.size();
    detail::requireLength("masked::binsAbove", n, y.size());
    out.clear();
    out.setOrientation(x.isColumn());
    for (int i = 0; i < n; ++i)
        if (x[i] > y[i]) out.push_back(i);
}

// The largest element; an empty vector throws norvix::error.
inline float largest(const norvix::Vector<float>& v) { return norvix::max_value(v); }

// Sets `mask` to a rows x cols block of zero bytes; negative sizes count as 0.
inline void zeroBlock(norvix::Vector<uint8_t>& mask, int rows, int cols) {
    const int n = std::max(rows, 0) * std::max(cols, 0);
    mask.resize(n);
    mask = uint8_t(0);
    mask.setOrientation(cols == 1 && rows > 1);
}

}  // namespace masked

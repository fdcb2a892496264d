// Reductions: sums, means and extrema of vectors, views and formulas. None allocates.
#pragma once

#include <cstddef>
#include <limits>
#include <type_traits>

#include "norvix/norvix_expr.h"

namespace norvix {

namespace detail {
[[noreturn]] void throwEmptyVector();
[[noreturn]] void throwEmptyExpression();

// Containers report "empty vector", formulas "empty expression".
template <class X>
void requireElements(long n) {
    if (n > 0) return;
    if constexpr (NodeOf<X>::kExpr) {
        throwEmptyExpression();
    } else {
        throwEmptyVector();
    }
}

// Four lane sums over the blocks of four, combined as (0 + 2) + (1 + 3), then the rest in order.
float sumFourLane(const float* p, int n);

template <class E>
auto plainSum(const E& e, long n) {
    using V = typename E::value_type;
    V s = V();
    if (e.unit()) {
        for (long i = 0; i < n; ++i) s += e.template at<true>(i);
    } else {
        for (long i = 0; i < n; ++i) s += e.template at<false>(i);
    }
    return s;
}

template <class E>
long count(const E& e) {
    return long(e.rows()) * e.cols();
}
}  // namespace detail

inline float sum(const Vector<float>& v) { return detail::sumFourLane(v.data(), v.size()); }
// Any other operand: plain accumulation in element order.
template <Operand X>
auto sum(const X& x) {
    const auto e = asNode(x);
    return detail::plainSum(e, detail::count(e));
}

// Sum of re^2 + im^2 of a complex formula.
template <Operand X>
auto sumNorm(const X& x) {
    const auto e = asNode(x);
    using C = typename decltype(e)::value_type;
    using R = typename C::value_type;
    const long n = detail::count(e);
    R s = R();
    for (long i = 0; i < n; ++i) {
        const C z = e.template at<false>(i);
        s += z.real() * z.real() + z.imag() * z.imag();
    }
    return s;
}

// The elements summed in order, divided by the count (NaN when empty).
template <Operand X>
auto mean(const X& x) {
    const auto e = asNode(x);
    using V = typename decltype(e)::value_type;
    using R = std::conditional_t<std::is_floating_point_v<V>, V, double>;
    const long n = detail::count(e);
    if (n == 0) return std::numeric_limits<R>::quiet_NaN();
    return R(detail::plainSum(e, n)) / R(n);
}

// Largest value; the first element is kept unless a later one is strictly greater.
template <Operand X>
auto max_value(const X& x) {
    const auto e = asNode(x);
    const long n = detail::count(e);
    detail::requireElements<X>(n);
    auto best = e.template at<false>(0);
    for (long i = 1; i < n; ++i) {
        const auto v = e.template at<false>(i);
        if (v > best) best = v;
    }
    return best;
}

// Smallest value, as minus the maximum of the negated elements.
template <Operand X>
auto min_value(const X& x) {
    const auto e = asNode(x);
    const long n = detail::count(e);
    detail::requireElements<X>(n);
    using V = typename decltype(e)::value_type;
    if constexpr (std::is_unsigned_v<V>) {
        V best = e.template at<false>(0);
        for (long i = 1; i < n; ++i) {
            const V v = e.template at<false>(i);
            if (v < best) best = v;
        }
        return best;
    } else {
        V best = -e.template at<false>(0);
        for (long i = 1; i < n; ++i) {
            const V v = -e.template at<false>(i);
            if (v > best) best = v;
        }
        return V(-best);
    }
}

template <Operand X>
auto max(const X& x) { return max_value(x); }
template <Operand X>
auto min(const X& x) { return min_value(x); }

// Index of the first largest (smallest) element; a later one wins only when strictly beyond.
template <Operand X>
int max_elem(const X& x) {
    const auto e = asNode(x);
    const long n = detail::count(e);
    detail::requireElements<X>(n);
    auto best = e.template at<false>(0);
    int index = 0;
    for (long i = 1; i < n; ++i) {
        const auto v = e.template at<false>(i);
        if (v > best) {
            best = v;
            index = int(i);
        }
    }
    return index;
}

template <Operand X>
int min_elem(const X& x) {
    const auto e = asNode(x);
    const long n = detail::count(e);
    detail::requireElements<X>(n);
    auto best = e.template at<false>(0);
    int index = 0;
    for (long i = 1; i < n; ++i) {
        const auto v = e.template at<false>(i);
        if (v < best) {
            best = v;
            index = int(i);
        }
    }
    return index;
}

template <Operand X>
int max_index(const X& x) { return max_elem(x); }
template <Operand X>
int min_index(const X& x) { return min_elem(x); }

// Index of the first element above t; the element count when there is none. An element that
// compares unordered with t (NaN) never counts.
template <Operand X, Scalar S>
int find_first_greater(const X& x, S t) {
    const auto e = asNode(x);
    const long n = detail::count(e);
    for (long i = 0; i < n; ++i)
        if (e.template at<false>(i) > t) return int(i);
    return int(n);
}

}  // namespace norvix

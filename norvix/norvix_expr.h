// Element-wise formulas over vectors, views, matrices, ranges and scalars. A formula builds small
// nodes on the stack; nothing is computed until it is assigned or reduced, and then in one pass
// over the target, in storage order, without temporaries.
#pragma once

#include <cmath>
#include <complex>
#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "norvix/norvix_kernels.h"
#include "norvix/norvix_matrix.h"
#include "norvix/norvix_vector.h"

namespace norvix {

namespace detail {
// Called by BinExpr::range for a start that is not a multiple of 16. It is only declared here, so
// the text of the error stays out of the templates.
[[noreturn]] void throwRangeAlignmentError();
}

// ---------------------------------------------------------------------------------------------
// Leaves. Each node offers: value_type, rows()/cols(), at<Unit>(i), unit() (every step is 1),
// aligned() (unit and 16-byte aligned: the four-lane path), lanes(i, out) for float values,
// holds(n) (every operand has at least n elements) and shifted(a, n) (the node from element a
// on, n elements long).

namespace node {

// The longer extent of a shape becomes n.
inline void reshapeLonger(int& rows, int& cols, int n) {
    // A tie counts as a column, so 1 x 1 becomes n x 1. A 1 x 8 row with n = 4 becomes 1 x 4.
    if (rows >= cols) {
        rows = n;
    } else {
        cols = n;
    }
}

// Elements lying next to each other, as in vectors, matrices and contiguous views. The node
// borrows the pointer, so the container must outlive the formula and keep its storage until the
// formula has been evaluated.
template <class T>
struct Dense {
    // These flags steer the templates below: kNode lets asNode pass a node through, kScalar keeps
    // a scalar from setting a formula's shape, kKernel opens the block path in evaluate, and kExpr
    // admits a node to the formula assignment of Matrix.
    static constexpr bool kNorvixOperand = true, kNode = true, kScalar = false, kKernel = false, kExpr = false;
    using value_type = T;
    const T* p;
    int r, c;

    int rows() const { return r; }
    int cols() const { return c; }
    template <bool Unit>
    T at(std::ptrdiff_t i) const { return p[i]; }
    bool unit() const { return true; }
    bool aligned() const { return detail::isAligned16(p); }
    void lanes(std::ptrdiff_t i, float* out) const {
        for (int k = 0; k < 4; ++k) out[k] = float(p[i + k]);
    }
    // The product is formed in long so that large extents are not multiplied as int.
    bool holds(long n) const { return long(r) * long(c) >= n; }
    Dense shifted(std::ptrdiff_t a, int n) const {
        // The start moves by a elements and the length is set to n without a check here; evaluate
        // asks holds() later. A float pointer keeps its 16-byte alignment if a is a multiple of 4.
        Dense d{p + a, r, c};
        reshapeLonger(d.r, d.c, n);
        return d;
    }
};

// Elements a fixed distance apart, as in a VectorSlice. A step of 1 is found at run time, so such
// a slice can still take the faster paths.
template <class T>
struct Strided {
    static constexpr bool kNorvixOperand = true, kNode = true, kScalar = false, kKernel = false, kExpr = false;
    using value_type = T;
    const T* p;
    std::ptrdiff_t step;
    int r, c;

    int rows() const { return r; }
    int cols() const { return c; }
    // Unit is the caller's promise that unit() was true. With step 3, at<false>(2) reads p[6],
    // while at<true>(2) would read p[2], so evaluate asks unit() before it picks the form.
    template <bool Unit>
    T at(std::ptrdiff_t i) const { return Unit ? p[i] : p[i * step]; }
    bool unit() const { return step == 1; }
    bool aligned() const { return step == 1 && detail::isAligned16(p); }
    void lanes(std::ptrdiff_t i, float* out) const {
        // The step is left out here, which is right only because callers ask aligned() first, and
        // that demands step 1.
        for (int k = 0; k < 4; ++k) out[k] = float(p[i + k]);
    }
    bool holds(long n) const { return long(r) * long(c) >= n; }
    Strided shifted(std::ptrdiff_t a, int n) const {
        // The offset counts elements of the view: with step 2, a = 16 moves the pointer by 32.
        Strided s{p + a * step, step, r, c};
        reshapeLonger(s.r, s.c, n);
        return s;
    }
};

template <class T>
struct Indexed {
    static constexpr bool kNorvixOperand = true, kNode = true, kScalar = false, kKernel = false, kExpr = false;
    using value_type = T;
    // Element i is p[index[i] * step]. Both the data and the index list are borrowed and must
    // outlive the node.
    const T* p;
    std::ptrdiff_t step;
    const int* index;
    int r, c;

    int rows() const { return r; }
    int cols() const { return c; }
    template <bool Unit>
    T at(std::ptrdiff_t i) const { return p[std::ptrdiff_t(index[i]) * step]; }
    // Reporting false, even for indices that happen to be consecutive, sends a whole formula
    // holding this node to the at<false> loop.
    bool unit() const { return false; }
    bool aligned() const { return false; }
    void lanes(std::ptrdiff_t i, float* out) const {
        for (int k = 0; k < 4; ++k) out[k] = float(at<false>(i + k));
    }
    bool holds(long n) const { return long(r) * long(c) >= n; }
    Indexed shifted(std::ptrdiff_t a, int n) const {
        // The index list moves on and the data pointer stays, because the indices count from the
        // start of the data.
        Indexed s{p, step, index + a, r, c};
        reshapeLonger(s.r, s.c, n);
        return s;
    }
};

// The indices of a range as values.
template <class I>
struct RangeValues {
    static constexpr bool kNorvixOperand = true, kNode = true, kScalar = false, kKernel = false, kExpr = true;
    using value_type = I;
    I first;
    int r, c;

    int rows() const { return r; }
    int cols() const { return c; }
    template <bool Unit>
    I at(std::ptrdiff_t i) const { return I(first + i); }
    bool unit() const { return true; }
    // The values are computed, not loaded, so there is no address that could be misaligned.
    bool aligned() const { return true; }
    void lanes(std::ptrdiff_t i, float* out) const {
        for (int k = 0; k < 4; ++k) out[k] = float(first + i + k);
    }
    // Counting can go on past the range's own size, so no length is too long; the length check
    // then rests on the other operands.
    bool holds(long) const { return true; }
    RangeValues shifted(std::ptrdiff_t a, int n) const {
        RangeValues s{I(first + a), r, c};
        reshapeLonger(s.r, s.c, n);
        return s;
    }
};

// A scalar has no shape; a float scalar is held in four aligned lanes once, when the node is built.
template <class S>
struct ScalarValue {
    // kScalar makes BinExpr take its shape from the other operand, so the 1 x 1 reported below
    // does not shrink a result.
    static constexpr bool kNorvixOperand = true, kNode = true, kScalar = true, kKernel = false, kExpr = true;
    using value_type = S;
    S v;

    int rows() const { return 1; }
    int cols() const { return 1; }
    template <bool Unit>
    S at(std::ptrdiff_t) const { return v; }
    bool unit() const { return true; }
    bool aligned() const { return true; }
    void lanes(std::ptrdiff_t, float* out) const {
        for (int k = 0; k < 4; ++k) out[k] = float(v);
    }
    bool holds(long) const { return true; }
    ScalarValue shifted(std::ptrdiff_t, int) const { return *this; }
};

// The float form fills its lanes in the constructor, so the block path copies four ready values
// without converting v for every block.
template <>
struct ScalarValue<float> {
    static constexpr bool kNorvixOperand = true, kNode = true, kScalar = true, kKernel = false, kExpr = true;
    using value_type = float;
    alignas(16) float v4[4];

    explicit ScalarValue(float v) : v4{v, v, v, v} {}
    int rows() const { return 1; }
    int cols() const { return 1; }
    template <bool Unit>
    float at(std::ptrdiff_t) const { return v4[0]; }
    bool unit() const { return true; }
    bool aligned() const { return true; }
    void lanes(std::ptrdiff_t, float* out) const {
        for (int k = 0; k < 4; ++k) out[k] = v4[k];
    }
    bool holds(long) const { return true; }
    ScalarValue shifted(std::ptrdiff_t, int) const { return *this; }
};

}  // namespace node

// Constant formulas of a given shape; negative extents count as 0.
template <class T, int Lanes = 1>
struct ConstExpr {
    static constexpr bool kNorvixOperand = true, kNode = true, kScalar = false, kKernel = false, kExpr = true;
    using value_type = T;
    T v;
    int r, c;

    // Clamping here keeps a negative count from reaching resize or the loops; ConstExpr(v, -3, 1)
    // is simply an empty 0 x 1 formula.
    ConstExpr(const T& value, int rows, int cols) : v(value), r(rows < 0 ? 0 : rows), c(cols < 0 ? 0 : cols) {}
    int rows() const { return r; }
    int cols() const { return c; }
    template <bool Unit>
    T at(std::ptrdiff_t) const { return v; }
    bool unit() const { return true; }
    bool aligned() const { return true; }
    void lanes(std::ptrdiff_t, float* out) const {
        for (int k = 0; k < 4; ++k) out[k] = float(v);
    }
    bool holds(long) const { return true; }
    ConstExpr shifted(std::ptrdiff_t, int n) const {
        ConstExpr s = *this;
        node::reshapeLonger(s.r, s.c, n);
        return s;
    }
};

// Relies on T() being zero, which holds for the arithmetic types and for std::complex.
template <class T, int Lanes = 1>
struct Zeros : ConstExpr<T, Lanes> {
    Zeros(int rows, int cols) : ConstExpr<T, Lanes>(T(), rows, cols) {}
};

// ---------------------------------------------------------------------------------------------
// Operands as nodes.

template <class T>
node::Dense<T> asNode(const Vector<T>& v) { return {v.data(), v.rows(), v.cols()}; }
template <class T, class K>
node::Dense<T> asNode(const ContiguousView<T, K>& v) { return {v.data(), v.rows(), v.cols()}; }
template <class T>
node::Dense<T> asNode(const VectorAlias<T>& v) { return {v.data, v.rows(), v.cols()}; }
template <class T>
node::Dense<T> asNode(const Matrix<T>& m) { return {m.data(), m.rows(), m.cols()}; }
template <class T>
node::Strided<T> asNode(const VectorSlice<T>& v) { return {v.data(), v.step(), v.rows(), v.cols()}; }
template <class T>
node::Indexed<T> asNode(const IndirectSlice<T>& v) {
    return {v.data(), v.step(), v.indices().data(), v.rows(), v.cols()};
}
// The size goes into the rows for a column range and into the columns for a row range; the other
// extent is 1.
template <class I>
node::RangeValues<I> asNode(const Range<I>& r) { return {r.first, r.column ? r.size() : 1, r.column ? 1 : r.size()}; }
template <Scalar S>
node::ScalarValue<S> asNode(const S& s) { return node::ScalarValue<S>{s}; }
template <class N>
    requires requires { N::kNode; }
// Returned by reference, but NodeOf strips the reference, so the enclosing node stores its own
// copy. That lets a + b + c keep the temporary a + b.
const N& asNode(const N& n) { return n; }

template <class X>
using NodeOf = std::remove_cvref_t<decltype(asNode(std::declval<const X&>()))>;

// Lifts a real value to the precision of a complex partner, so complex floats mix with real scalars.
template <class Other, class A>
constexpr auto lift(A a) {
    // std::complex<float> has operators for float but not for double. With Other =
    // std::complex<float>, a double 0.5 becomes a float 0.5f and the expression compiles. Two real
    // or two complex operands pass unchanged.
    if constexpr (is_complex_v<Other> && !is_complex_v<A>) {
        return typename Other::value_type(a);
    } else {
        return a;
    }
}

// Element functions compute in double precision and round to the element type.
template <class A>
using RealResult = std::conditional_t<std::is_floating_point_v<A>, A, double>;

// ---------------------------------------------------------------------------------------------
// Interior nodes.

template <class L, class R, class Op>
struct BinExpr {
    static constexpr bool kNorvixOperand = true, kNode = true, kScalar = false, kExpr = true;
    // One kernel anywhere in the tree is enough to send the whole formula down the block path, so
    // the nodes around it need lanes() too.
    static constexpr bool kKernel = L::kKernel || R::kKernel;
    using value_type = decltype(std::declval<const Op&>()(std::declval<typename L::value_type>(),
                                                          std::declval<typename R::value_type>()));
    // Operands are held by value. Nested nodes therefore survive the end of the full expression,
    // while the containers at the leaves are still borrowed.
    L l;
    R r;
    [[no_unique_address]] Op op;
    int mRows, mCols;

    // The shape is the right operand's, or the left one's when the right is a scalar.
    BinExpr(const L& left, const R& right, const Op& o = Op()) : l(left), r(right), op(o) {
        // The two shapes are not compared. A 3 x 1 plus a 1 x 3 gives 1 x 3, and a left operand of
        // 8 elements with a right one of 5 gives 5. A left operand that is too short is caught by
        // holds() in evaluate.
        if constexpr (R::kScalar) {
            mRows = l.rows();
            mCols = l.cols();
        } else {
            mRows = r.rows();
            mCols = r.cols();
        }
    }
    int rows() const { return mRows; }
    int cols() const { return mCols; }
    template <bool Unit>
    value_type at(std::ptrdiff_t i) const { return op(l.template at<Unit>(i), r.template at<Unit>(i)); }
    bool unit() const { return l.unit() && r.unit(); }
    bool aligned() const { return l.aligned() && r.aligned(); }
    void lanes(std::ptrdiff_t i, float* out) const {
        // Four lanes at once need an operation with a lane form and float on both sides.
        if constexpr (Op::kLanes && std::is_same_v<typename L::value_type, float> &&
                      std::is_same_v<typename R::value_type, float>) {
            alignas(16) float a[4];
            alignas(16) float b[4];
            l.lanes(i, a);
            r.lanes(i, b);
            op.lanes(a, b, out);
        } else {
            // Otherwise the four values come from at<true>, which is valid because this is reached
            // with aligned operands. A log10 below such a node, as in max(log10(v), 0.0f), then
            // goes through the library function and not through the kernel.
            alignas(16) float t[4];
            for (int k = 0; k < 4; ++k) t[k] = float(at<true>(i + k));
            for (int k = 0; k < 4; ++k) out[k] = t[k];
        }
    }
    bool holds(long n) const { return l.holds(n) && r.holds(n); }
    BinExpr shifted(std::ptrdiff_t a, int n) const { return BinExpr(l.shifted(a, n), r.shifted(a, n), op); }
    // Elements a..b only; a must be a multiple of 16 so that aligned operands stay aligned.
    BinExpr range(int a, int b) const {
        // Sixteen elements are at least 16 bytes for any element type, so moving a pointer by a
        // multiple of 16 keeps its 16-byte alignment.
        if (a % 16 != 0) detail::throwRangeAlignmentError();
        // Both ends are included: range(16, 31) has 16 elements, and b below a gives none.
        return shifted(a, b < a ? 0 : b - a + 1);
    }
};

template <class A, class Op>
struct UnExpr {
    static constexpr bool kNorvixOperand = true, kNode = true, kScalar = false, kExpr = true;
    // The operation's own kernel counts for float arguments alone, so log10 of doubles or integers
    // does not open the block path by itself.
    static constexpr bool kKernel = A::kKernel || (Op::kKernel && std::is_same_v<typename A::value_type, float>);
    using value_type = decltype(std::declval<const Op&>()(std::declval<typename A::value_type>()));
    A a;
    [[no_unique_address]] Op op;

    UnExpr(const A& arg, const Op& o = Op()) : a(arg), op(o) {}
    int rows() const { return a.rows(); }
    int cols() const { return a.cols(); }
    template <bool Unit>
    value_type at(std::ptrdiff_t i) const { return op(a.template at<Unit>(i)); }
    bool unit() const { return a.unit(); }
    bool aligned() const { return a.aligned(); }
    void lanes(std::ptrdiff_t i, float* out) const {
        // Log10 sets kKernel but not kLanes, so both flags have to be accepted here for its kernel
        // to be called.
        if constexpr ((Op::kLanes || Op::kKernel) && std::is_same_v<typename A::value_type, float>) {
            alignas(16) float t[4];
            a.lanes(i, t);
            op.lanes(t, out);
        } else {
            alignas(16) float t[4];
            for (int k = 0; k < 4; ++k) t[k] = float(at<true>(i + k));
            for (int k = 0; k < 4; ++k) out[k] = t[k];
        }
    }
    bool holds(long n) const { return a.holds(n); }
    UnExpr shifted(std::ptrdiff_t s, int n) const { return UnExpr(a.shifted(s, n), op); }
};

// Two operands side by side: 1 x (n + m) for rows; a column joined with a scalar is n x 2.
template <class T, class L, class R>
struct ConcatExpr {
    static constexpr bool kNorvixOperand = true, kNode = true, kScalar = false, kKernel = false, kExpr = true;
    using value_type = T;
    L l;
    R r;
    int mRows, mCols, mSplit;

    ConcatExpr(const L& left, const R& right) : l(left), r(right) {
        // A 1 x 3 row and a scalar give 1 x 4 with mSplit = 3: indices 0 to 2 read the left part
        // and index 3 reads element 0 of the right part.
        mRows = l.rows() > r.rows() ? l.rows() : r.rows();
        mCols = l.cols() + r.cols();
        mSplit = l.rows() * l.cols();
    }
    int rows() const { return mRows; }
    int cols() const { return mCols; }
    template <bool Unit>
    T at(std::ptrdiff_t i) const { return i < mSplit ? T(l.template at<Unit>(i)) : T(r.template at<Unit>(i - mSplit)); }
    bool unit() const { return l.unit() && r.unit(); }
    // The right part starts at mSplit, which need not be a multiple of 4, so a block could
    // straddle the seam. Reporting false keeps concatenations on the plain loop.
    bool aligned() const { return false; }
    void lanes(std::ptrdiff_t i, float* out) const {
        for (int k = 0; k < 4; ++k) out[k] = float(at<true>(i + k));
    }
    bool holds(long) const { return true; }
    ConcatExpr shifted(std::ptrdiff_t, int) const { return *this; }
};

// ---------------------------------------------------------------------------------------------
// Operations.

namespace op {

// lift is applied in both directions, so the complex operand may stand on either side. The same
// holds for Sub, Mul and Div.
struct Add {
    static constexpr bool kLanes = true;
    template <class A, class B>
    auto operator()(A a, B b) const { return lift<B>(a) + lift<A>(b); }
    void lanes(const float* a, const float* b, float* o) const {
        for (int k = 0; k < 4; ++k) o[k] = a[k] + b[k];
    }
};
struct Sub {
    static constexpr bool kLanes = true;
    template <class A, class B>
    auto operator()(A a, B b) const { return lift<B>(a) - lift<A>(b); }
    void lanes(const float* a, const float* b, float* o) const {
        for (int k = 0; k < 4; ++k) o[k] = a[k] - b[k];
    }
};
struct Mul {
    static constexpr bool kLanes = true;
    template <class A, class B>
    auto operator()(A a, B b) const { return lift<B>(a) * lift<A>(b); }
    void lanes(const float* a, const float* b, float* o) const {
        for (int k = 0; k < 4; ++k) o[k] = a[k] * b[k];
    }
};
struct Div {
    static constexpr bool kLanes = true;
    template <class A, class B>
    auto operator()(A a, B b) const { return lift<B>(a) / lift<A>(b); }
    void lanes(const float* a, const float* b, float* o) const {
        for (int k = 0; k < 4; ++k) o[k] = a[k] / b[k];
    }
};
// The result has the left operand's type. The empty lanes is not called, because BinExpr::lanes
// tests kLanes first; this goes for the other operations with an empty lanes as well.
struct Or {
    static constexpr bool kLanes = false;
    template <class A, class B>
    auto operator()(A a, B b) const { return A(a | b); }
    void lanes(const float*, const float*, float*) const {}
};
// Both values are compared in their common type. A tie, or a comparison with NaN, returns a, so
// the order of the operands matters: max(NaN, 1) is NaN and max(1, NaN) is 1.
struct Max {
    static constexpr bool kLanes = false;
    template <class A, class B>
    auto operator()(A a, B b) const {
        using C = std::common_type_t<A, B>;
        return C(b) > C(a) ? C(b) : C(a);
    }
    void lanes(const float*, const float*, float*) const {}
};
// As in Max, a is returned on a tie or when either value is NaN.
struct Min {
    static constexpr bool kLanes = false;
    template <class A, class B>
    auto operator()(A a, B b) const {
        using C = std::common_type_t<A, B>;
        return C(b) < C(a) ? C(b) : C(a);
    }
    void lanes(const float*, const float*, float*) const {}
};
// The result type follows the base: a float base gives float, an integer base gives double,
// whatever the exponent's type.
struct Pow {
    static constexpr bool kLanes = false;
    template <class A, class B>
    auto operator()(A a, B b) const { return RealResult<A>(std::pow(double(a), double(b))); }
    void lanes(const float*, const float*, float*) const {}
};
// For integer elements. A zero divisor returns a unchanged, where a % 0 would be undefined. The
// sign follows a, so -7 and 3 give -1.
struct Mod {
    static constexpr bool kLanes = false;
    template <class A, class B>
    auto operator()(A a, B b) const { return b == 0 ? a : A(a % b); }
    void lanes(const float*, const float*, float*) const {}
};

// Defines an operation from its scalar body, and lanes() simply applies that body four times.
// kKernel stays false, so none of these opens the block path; laneCapable decides whether UnExpr
// may call lanes() once another node has opened it.
#define NORVIX_UNARY_OP(Name, body, laneCapable)                 \
    struct Name {                                                \
        static constexpr bool kLanes = laneCapable;              \
        static constexpr bool kKernel = false;                   \
        template <class A>                                       \
        auto operator()(A a) const { body }                      \
        void lanes(const float* in, float* out) const {          \
            for (int k = 0; k < 4; ++k) out[k] = (*this)(in[k]); \
        }                                                        \
    };

// Negation is the one operation in this list marked lane-capable, so -log10(v) on floats still
// reaches the kernel beneath it. The others fall back to at<true>, and with it to the library
// log10.
NORVIX_UNARY_OP(Neg, return -a;, true)
NORVIX_UNARY_OP(Exp, return RealResult<A>(std::exp(double(a)));, false)
NORVIX_UNARY_OP(Log, return RealResult<A>(std::log(double(a)));, false)
NORVIX_UNARY_OP(Cos, return RealResult<A>(std::cos(double(a)));, false)
NORVIX_UNARY_OP(Sin, return RealResult<A>(std::sin(double(a)));, false)
NORVIX_UNARY_OP(Sqrt, return RealResult<A>(std::sqrt(double(a)));, false)
NORVIX_UNARY_OP(Floor, return RealResult<A>(std::floor(a));, false)
NORVIX_UNARY_OP(IsNan, return std::isnan(double(a));, false)
#undef NORVIX_UNARY_OP

// Base-10 logarithm: the four-lane kernel on aligned blocks, the library elsewhere.
struct Log10 {
    // kKernel without kLanes marks an operation that is itself a reason to take the block path;
    // evaluate checks it at compile time.
    static constexpr bool kLanes = false;
    static constexpr bool kKernel = true;
    template <class A>
    auto operator()(A a) const { return RealResult<A>(std::log10(double(a))); }
    void lanes(const float* in, float* out) const { fastLog10x4(in, out); }
};

}  // namespace op

// ---------------------------------------------------------------------------------------------
// Scalar element functions.

// x^n: direct products up to 4, then repeated squaring; negative n works on 1/x (0 for int bases).
template <Scalar T>
T ipow(T x, int n) {
    // The zero exponent comes first, so x = 0 with n = 0 gives 1.
    if (n == 0) return T(1);
    if (n < 0) {
        if constexpr (std::is_integral_v<T>) {
            return T(0);
        } else {
            // Inverting once up front lets the code below deal with positive exponents only: 2.0
            // with n = -3 becomes 0.5 with n = 3, which is 0.125.
            x = T(1) / x;
            n = -n;
        }
    }
    switch (n) {
        case 1: return x;
        case 2: return x * x;
        case 3: return x * x * x;
        case 4: {
            const T x2 = x * x;
            return x2 * x2;
        }
        default: break;
    }
    T result = T(1);
    T base = x;
    // Each set bit of n multiplies in the matching power of x. For n = 6, binary 110, the first
    // pass skips x, the second takes x^2 and the third x^4, which makes x^6.
    for (unsigned k = unsigned(n); k != 0; k >>= 1) {
        if (k & 1u) result *= base;
        base *= base;
    }
    return result;
}

// Magnitude without overflow.
template <class T>
T abs(const std::complex<T>& z) {
    T a = std::fabs(z.real()), b = std::fabs(z.imag());
    if (a == T(0) && b == T(0)) return T(0);
    if (b == T(0)) return a;
    if (a < b) std::swap(a, b);
    // a is now the larger part, so q is at most 1 and its square cannot overflow. For 3 + 4i, a =
    // 4, q = 0.75 and 4 sqrt(1.5625) = 5. Squaring the parts directly would overflow a float from
    // about 1.8e19 on.
    const T q = b / a;
    return a * std::sqrt(T(1) + q * q);
}

template <std::floating_point T>
T arg(T re, T im) {
    // A zero real part is settled by the sign of im alone. This makes the angle of zero 0 even
    // when re is -0.0, where atan2 would give pi.
    if (re != T(0)) return std::atan2(im, re);
    if (im > T(0)) return T(1.5707963267948966);
    if (im < T(0)) return T(-1.5707963267948966);
    return T(0);
}
template <class T>
T arg(const std::complex<T>& z) { return arg(z.real(), z.imag()); }

// Half away from zero.
template <std::floating_point T>
T round(T x) {
    // Working on the magnitude treats both signs alike: 2.5 gives floor(3.0) = 3 and -2.5 gives
    // -3.
    const T m = std::floor(std::fabs(x) + T(0.5));
    return x < T(0) ? -m : m;
}

// The nearest integer of x, plus 1 when x lies above it.
template <std::floating_point T>
T ceil(T x) {
    // 2.3 goes to 2 and then to 3, 2.7 goes to 3 and stays. 2.5 goes to 2 under the default
    // rounding and is then raised to 3, so the result is right in whichever direction nearbyint
    // rounds.
    const T n = std::nearbyint(x);
    return x > n ? n + T(1) : n;
}

inline int mod(int a, int b) { return b == 0 ? a : a % b; }
inline bool isnan(double x) { return std::isnan(x); }

namespace op {
// Unlike the other operations this one carries a value, the exponent, so its node has to be built
// with an explicit op argument. The result keeps the element type, and integer powers stay
// integers.
struct IPow {
    static constexpr bool kLanes = false;
    static constexpr bool kKernel = false;
    int n;
    template <class A>
    A operator()(A a) const { return ipow(a, n); }
    void lanes(const float*, float*) const {}
};
struct Abs {
    static constexpr bool kLanes = false;
    static constexpr bool kKernel = false;
    template <class A>
    auto operator()(A a) const {
        if constexpr (is_complex_v<A>) {
            // The qualified name is looked up where this template is written, so the scalar abs,
            // arg, round and ceil have to stay declared above this block.
            return norvix::abs(a);
        } else if constexpr (std::is_floating_point_v<A>) {
            return std::fabs(a);
        } else {
            return a < 0 ? A(-a) : a;
        }
    }
    void lanes(const float*, float*) const {}
};
// For complex elements: the one-argument scalar arg takes a std::complex.
struct Arg {
    static constexpr bool kLanes = false;
    static constexpr bool kKernel = false;
    template <class A>
    auto operator()(A a) const { return norvix::arg(a); }
    void lanes(const float*, float*) const {}
};
struct Round {
    static constexpr bool kLanes = false;
    static constexpr bool kKernel = false;
    template <class A>
    A operator()(A a) const { return norvix::round(a); }
    void lanes(const float*, float*) const {}
};
struct Ceil {
    static constexpr bool kLanes = false;
    static constexpr bool kKernel = false;
    template <class A>
    A operator()(A a) const { return norvix::ceil(a); }
    void lanes(const float*, float*) const {}
};
struct Conj {
    static constexpr bool kLanes = false;
    static constexpr bool kKernel = false;
    template <class A>
    A operator()(A a) const { return std::conj(a); }
    void lanes(const float*, float*) const {}
};
// exp(i x) as (cos x, sin x) from one combined call.
struct ExpI {
    static constexpr bool kLanes = false;
    static constexpr bool kKernel = false;
    template <class A>
    std::complex<RealResult<A>> operator()(A a) const {
        // Both parts are computed in double and then rounded, so float elements give
        // std::complex<float> and integers give std::complex<double>.
        const double x = double(a);
        return {RealResult<A>(std::cos(x)), RealResult<A>(std::sin(x))};
    }
    void lanes(const float*, float*) const {}
};
}  // namespace op

// The element functions by name, for callers that apply them to single values.
template <class T>
struct ExpOp {
    // The result is cast back to T, unlike in op::Exp: for T = int, an argument of 1 gives 2,
    // where the formula gives the double 2.718.
    static T apply(T x) { return T(std::exp(double(x))); }
    T operator()(T x) const { return apply(x); }
};
template <class T>
struct LogOp {
    static T apply(T x) { return T(std::log(double(x))); }
    T operator()(T x) const { return apply(x); }
};
template <class T>
struct CosOp {
    static T apply(T x) { return T(std::cos(double(x))); }
    T operator()(T x) const { return apply(x); }
};
template <class T>
struct PowOp {
    static T apply(T x, T y) { return T(std::pow(double(x), double(y))); }
    T operator()(T x, T y) const { return apply(x, y); }
};
template <class T>
struct ExpIOp {
    static std::complex<T> apply(T x) { return op::ExpI()(x); }
    std::complex<T> operator()(T x) const { return apply(x); }
};

// ---------------------------------------------------------------------------------------------
// Building formulas.

template <class Op, class A, class B>
BinExpr<NodeOf<A>, NodeOf<B>, Op> makeBinExpr(const A& a, const B& b, const Op& o = Op()) {
    // For a float vector v, v * 2.0f becomes a BinExpr of a Dense and a ScalarValue. Nothing is
    // computed here, and the leaves still point into v.
    return BinExpr<NodeOf<A>, NodeOf<B>, Op>(asNode(a), asNode(b), o);
}
template <class Op, class A>
UnExpr<NodeOf<A>, Op> makeUnExpr(const A& a, const Op& o = Op()) {
    return UnExpr<NodeOf<A>, Op>(asNode(a), o);
}

// At least one side has to be a library operand, so arithmetic between two plain numbers is left
// to the language.
template <class A, class B>
concept BinaryOperands = (Operand<A> && (Operand<B> || Scalar<B>)) || (Scalar<A> && Operand<B>);

template <class A, class B>
    requires BinaryOperands<A, B>
auto operator+(const A& a, const B& b) { return makeBinExpr<op::Add>(a, b); }
template <class A, class B>
    requires BinaryOperands<A, B>
auto operator-(const A& a, const B& b) { return makeBinExpr<op::Sub>(a, b); }
// The scalar's type decides the path. 10.0f * log10(v) stays float and can use the kernel, while
// 10.0 * log10(v) has double elements and runs through the plain loop, even if it is assigned to
// floats.
template <class A, class B>
    requires BinaryOperands<A, B>
auto operator*(const A& a, const B& b) { return makeBinExpr<op::Mul>(a, b); }
template <class A, class B>
    requires BinaryOperands<A, B>
auto operator/(const A& a, const B& b) { return makeBinExpr<op::Div>(a, b); }
template <class A, class B>
    requires Operand<A> && Operand<B>
auto operator|(const A& a, const B& b) { return makeBinExpr<op::Or>(a, b); }
template <Operand A>
auto operator-(const A& a) { return makeUnExpr<op::Neg>(a); }

template <class A, class B>
    requires BinaryOperands<A, B>
auto max(const A& a, const B& b) { return makeBinExpr<op::Max>(a, b); }
template <class A, class B>
    requires BinaryOperands<A, B>
auto min(const A& a, const B& b) { return makeBinExpr<op::Min>(a, b); }
template <class A, class B>
    requires BinaryOperands<A, B>
auto mod(const A& a, const B& b) { return makeBinExpr<op::Mod>(a, b); }

// x^n for an integer n; x^y (double precision) otherwise.
template <Operand A>
auto ipow(const A& a, int n) { return makeUnExpr(a, op::IPow{n}); }
// An int exponent selects repeated multiplication and keeps the element type. pow(v, 2.0) goes to
// the overload below and to std::pow.
template <Operand A>
auto pow(const A& a, int n) { return makeUnExpr(a, op::IPow{n}); }
template <Operand A, class B>
    requires std::is_floating_point_v<B> || Operand<B>
auto pow(const A& a, const B& y) { return makeBinExpr<op::Pow>(a, y); }

template <Operand A>
auto exp(const A& a) { return makeUnExpr<op::Exp>(a); }
template <Operand A>
auto log(const A& a) { return makeUnExpr<op::Log>(a); }
template <Operand A>
auto log10(const A& a) { return makeUnExpr<op::Log10>(a); }
template <Operand A>
auto cos(const A& a) { return makeUnExpr<op::Cos>(a); }
template <Operand A>
auto sin(const A& a) { return makeUnExpr<op::Sin>(a); }
template <Operand A>
auto sqrt(const A& a) { return makeUnExpr<op::Sqrt>(a); }
template <Operand A>
auto floor(const A& a) { return makeUnExpr<op::Floor>(a); }
template <Operand A>
auto abs(const A& a) { return makeUnExpr<op::Abs>(a); }
template <Operand A>
auto arg(const A& a) { return makeUnExpr<op::Arg>(a); }
template <Operand A>
auto round(const A& a) { return makeUnExpr<op::Round>(a); }
template <Operand A>
auto ceil(const A& a) { return makeUnExpr<op::Ceil>(a); }
template <Operand A>
auto isnan(const A& a) { return makeUnExpr<op::IsNan>(a); }
template <Operand A>
auto expi(const A& a) { return makeUnExpr<op::ExpI>(a); }

// The constraint is needed because std::conj of a real number returns a complex one, which
// op::Conj could not convert back to the element type.
template <Operand A>
    requires is_complex_v<typename NodeOf<A>::value_type>
auto conj(const A& a) { return makeUnExpr<op::Conj>(a); }

// A vector literal of two values or formulas side by side.
template <class T, class A, class B>
    requires(Operand<A> || Scalar<A>) && (Operand<B> || Scalar<B>)
ConcatExpr<T, NodeOf<A>, NodeOf<B>> concat(const A& a, const B& b) {
    return ConcatExpr<T, NodeOf<A>, NodeOf<B>>(asNode(a), asNode(b));
}

// [x, conj(x)]: a row of 2 len(x) values for a row (or a single value); a column of several values
// gives len(x) x 2, which a vector refuses to take.
template <class T>
auto conjConcat(const Vector<std::complex<T>>& x) {
    // Both halves point at the same x, which has to outlive the returned formula.
    return concat<std::complex<T>>(x, conj(x));
}

// Reads a formula element by element in storage order, without evaluating it into storage.
template <class E>
class FormulaIterator {
public:
    using value_type = typename E::value_type;
    using difference_type = std::ptrdiff_t;

    // Keeps the address of the formula, so the formula must outlive its iterators. In a
    // range-based for the formula itself may be a temporary, as the loop keeps it alive.
    FormulaIterator(const E& e, std::ptrdiff_t i) : mE(&e), mI(i) {}
    // Computes the element again at every dereference, and uses the form with the step because the
    // operands' steps are not known here.
    value_type operator*() const { return mE->template at<false>(mI); }
    FormulaIterator& operator++() {
        ++mI;
        return *this;
    }
    FormulaIterator operator++(int) {
        FormulaIterator old = *this;
        ++mI;
        return old;
    }
    // Compares positions alone, so it is meaningful for two iterators of the same formula.
    bool operator==(const FormulaIterator& o) const { return mI == o.mI; }

private:
    const E* mE;
    std::ptrdiff_t mI;
};

// begin and end are found through the argument's namespace, which lets a range-based for run over
// a concatenation.
template <class T, class L, class R>
FormulaIterator<ConcatExpr<T, L, R>> begin(const ConcatExpr<T, L, R>& e) {
    return {e, 0};
}
template <class T, class L, class R>
FormulaIterator<ConcatExpr<T, L, R>> end(const ConcatExpr<T, L, R>& e) {
    return {e, std::ptrdiff_t(e.rows()) * e.cols()};
}

// ---------------------------------------------------------------------------------------------
// Evaluation.

namespace detail {

template <class T, class V>
inline T convertElement(const V& v) {
    if constexpr (std::is_same_v<T, V>) {
        return v;
    } else {
        // Going from floating point to an integer cuts the fraction off: 2.7 becomes 2 and -2.7
        // becomes -2.
        return static_cast<T>(v);
    }
}

// One pass in storage order. Float formulas with a four-lane kernel take blocks of four when the
// target and every operand are aligned with unit step; everything else is one plain indexed loop.
template <class T, class E>
void evaluate(T* dst, std::ptrdiff_t step, long n, const E& e) {
    // Checked before the first write. Longer operands are accepted and read up to n. As there is
    // no temporary, the target may also be an operand if each element is read at the position
    // where it is written; other overlaps would read results already stored.
    NORVIX_CHECK(e.holds(n), "an operand of a formula holds fewer elements than its result");
    // Decided at compile time. Without a kernel in the tree, or with another type at either end,
    // the block code is not generated.
    if constexpr (E::kKernel && std::is_same_v<T, float> && std::is_same_v<typename E::value_type, float>) {
        if (step == 1 && isAligned16(dst) && e.aligned()) {
            // Rounds n down to a multiple of 4. For n = 10, two blocks cover 0 to 7, and elements
            // 8 and 9 are computed one by one with the library functions.
            const long blocks = n & ~3L;
            long i = 0;
            for (; i < blocks; i += 4) e.lanes(i, dst + i);
            for (; i < n; ++i) dst[i] = e.template at<true>(i);
            return;
        }
    }
    // The steps are tested once, outside the loops, so the inner loops carry no test, and with
    // unit steps no multiplication.
    if (step == 1 && e.unit()) {
        for (long i = 0; i < n; ++i) dst[i] = convertElement<T>(e.template at<true>(i));
    } else if (e.unit()) {
        for (long i = 0; i < n; ++i) dst[i * step] = convertElement<T>(e.template at<true>(i));
    } else {
        // One operand with another step or with an index list is enough to need at<false> for the
        // whole formula; it gives the same values for unit operands.
        for (long i = 0; i < n; ++i) dst[i * step] = convertElement<T>(e.template at<false>(i));
    }
}

template <class X>
inline constexpr bool is_matrix_v = false;
template <class T>
inline constexpr bool is_matrix_v<Matrix<T>> = true;

}  // namespace detail

// Starts from an empty vector and hands over to the assignment, so size, orientation and
// evaluation are handled in one place.
template <class T>
template <Operand X>
Vector<T>::Vector(const X& x) : Vector() {
    *this = x;
}

template <class T>
template <Operand X>
Vector<T>& Vector<T>::operator=(const X& x) {
    const auto e = asNode(x);
    const int rows = e.rows(), cols = e.cols();
    // adjustOrientation works on copies. If it throws, the vector's own flags, size and elements
    // are still untouched.
    bool column = mColumn, text = mText;
    // Assigning a matrix is the second family of vector assignments.
    const char* prefix = detail::is_matrix_v<X> ? "NorVixVectorDC:: " : "NorVixVector:: ";
    detail::adjustOrientation(rows, cols, column, text, prefix);
    resize(rows * cols);
    mColumn = column;
    mText = text;
    detail::evaluate(mData, 1, long(mSize), e);
    return *this;
}

// Restricted to nodes with kExpr, that is computed formulas. The matrix takes the formula's rows
// and columns as they are, with no orientation to adjust.
template <class T>
template <class X>
    requires X::kExpr
Matrix<T>& Matrix<T>::operator=(const X& x) {
    const auto e = asNode(x);
    const int rows = e.rows(), cols = e.cols();
    resize_nokeep(rows, cols);
    detail::evaluate(mData, 1, long(rows) * cols, e);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Vector times matrix. Exact forms, so that they never fall into the element-wise operator*.

namespace detail {
// A row of n values times an n x k matrix gives 1 x k; a column of n values times a 1 x k matrix
// gives the n x k outer product. Sums run in index order in the accumulator's precision.
template <class Acc, class V, class M>
Matrix<Acc> vectorTimesMatrix(const Vector<V>& v, const Matrix<M>& m) {
    const int n = v.size(), k = m.cols();
    if (!v.isColumn()) {
        if (m.rows() != n) throwError("operator*(Vector,Matrix):: the row vector's length differs from the matrix's row count\n");
        Matrix<Acc> out(1, k, Acc());
        for (int j = 0; j < k; ++j) {
            Acc s = Acc();
            // Both factors are converted before the product, so with Acc = double the
            // multiplication is in double too and not just the sum. The row (1, 2) times the rows
            // (3, 4) and (5, 6) gives 1*3 + 2*5 = 13 and 1*4 + 2*6 = 16.
            for (int i = 0; i < n; ++i) s += Acc(v[i]) * Acc(m(i, j));
            out(0, j) = s;
        }
        return out;
    }
    // The column case has an inner dimension of 1, so there is nothing to sum and every element of
    // out is a single product.
    if (m.rows() != 1) throwError("operator*(Vector,Matrix):: a column vector needs a matrix of one row\n");
    Matrix<Acc> out(n, k, Acc());
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < n; ++i) out(i, j) = Acc(v[i]) * Acc(m(0, j));
    return out;
}
}  // namespace detail

inline Matrix<float> operator*(const Vector<float>& v, const Matrix<float>& m) {
    return detail::vectorTimesMatrix<float>(v, m);
}
// These two type pairs are the ones covered. Other pairs, and a matrix on the left, go to the
// element-wise operator*.
inline Matrix<double> operator*(const Vector<double>& v, const Matrix<float>& m) {
    return detail::vectorTimesMatrix<double>(v, m);
}

// Builds the sum as a formula over this vector and assigns it back. Since x is the right operand,
// its shape decides the result unless x is a scalar.
template <class T>
template <class X>
Vector<T>& Vector<T>::operator+=(const X& x) { return *this = (*this + x); }
template <class T>
template <class X>
Vector<T>& Vector<T>::operator-=(const X& x) { return *this = (*this - x); }
// For a Vector<float> and a Matrix<float>, *this * x picks the exact overload above, so this is
// the vector-matrix product and not an element-wise one.
template <class T>
template <class X>
Vector<T>& Vector<T>::operator*=(const X& x) { return *this = (*this * x); }
template <class T>
template <class X>
Vector<T>& Vector<T>::operator/=(const X& x) { return *this = (*this / x); }

template <class T>
template <class X>
VectorSlice<T>& VectorSlice<T>::assignFrom(const X& x) {
    const auto e = asNode(x);
    const int rows = e.rows(), cols = e.cols();
    bool column = mColumn, text = mText;
    detail::adjustOrientation(rows, cols, column, text, "VectorSlice:: ");
    // A view cannot grow, so too many elements are refused. Fewer are accepted, and the remaining
    // elements of the view keep their values.
    NORVIX_CHECK(long(rows) * cols <= mCount, "a view is assigned more elements than it holds");
    mColumn = column;
    mText = text;
    // The step goes to evaluate, which writes element i at mData[i * mStep].
    detail::evaluate(mData, mStep, long(rows) * cols, e);
    return *this;
}
template <class T>
template <class X>
VectorSlice<T>& VectorSlice<T>::operator+=(const X& x) { return *this = (*this + x); }
template <class T>
template <class X>
VectorSlice<T>& VectorSlice<T>::operator-=(const X& x) { return *this = (*this - x); }
template <class T>
template <class X>
VectorSlice<T>& VectorSlice<T>::operator*=(const X& x) { return *this = (*this * x); }
template <class T>
template <class X>
VectorSlice<T>& VectorSlice<T>::operator/=(const X& x) { return *this = (*this / x); }

template <class T, class K>
template <class X>
ContiguousView<T, K>& ContiguousView<T, K>::assignFrom(const X& x) {
    const auto e = asNode(x);
    const int rows = e.rows(), cols = e.cols();
    bool column = mColumn, text = mText;
    // The prefix comes from the view kind K, so the same code serves every contiguous view with
    // its own message text.
    detail::adjustOrientation(rows, cols, column, text, K::kPrefix);
    NORVIX_CHECK(long(rows) * cols <= mLength, "a view is assigned more elements than it holds");
    mColumn = column;
    mText = text;
    detail::evaluate(mData, 1, long(rows) * cols, e);
    return *this;
}
template <class T, class K>
template <class X>
ContiguousView<T, K>& ContiguousView<T, K>::operator+=(const X& x) { return *this = (*this + x); }
template <class T, class K>
template <class X>
ContiguousView<T, K>& ContiguousView<T, K>::operator-=(const X& x) { return *this = (*this - x); }
template <class T, class K>
template <class X>
ContiguousView<T, K>& ContiguousView<T, K>::operator*=(const X& x) { return *this = (*this * x); }
template <class T, class K>
template <class X>
ContiguousView<T, K>& ContiguousView<T, K>::operator/=(const X& x) { return *this = (*this / x); }

// Stores exp of the source, which is the exponent and not an exp formula. It leaves the
// orientation flags alone.
template <class T, class K>
template <class Src>
void ContiguousView<T, K>::assignExp(const Src& source)
    requires std::is_same_v<T, float>
{
    const auto e = asNode(source);
    const long n = long(e.rows()) * e.cols();
    NORVIX_CHECK(n <= mLength, "assignExp target too short");
    long i = 0;
    // Blocks of four are read through lanes(), which needs aligned operands with unit step. For
    // another source i stays 0, and the loop at the end does all the work.
    if (e.aligned()) {
        for (; i + 4 <= n; i += 4) {
            alignas(16) float in[4];
            e.lanes(i, in);
            exp4_sse(in, mData + i);
        }
    }
    // Takes the up to three elements left over, for example 8 and 9 of 10, or the whole source if
    // it is not aligned. at<false> covers stepped and indexed sources.
    for (; i < n; ++i) mData[i] = float(std::exp(double(e.template at<false>(i))));
}

template <class T>
template <class X>
IndirectSlice<T>& IndirectSlice<T>::assignFrom(const X& x) {
    const auto e = asNode(x);
    const int rows = e.rows(), cols = e.cols();
    bool column = mColumn, text = mText;
    detail::adjustOrientation(rows, cols, column, text, "VectorIndex:: ");
    NORVIX_CHECK(long(rows) * cols <= size(), "a view is assigned more elements than it holds");
    // The elements are written here and not through evaluate, so its length check has to be
    // repeated.
    NORVIX_CHECK(e.holds(long(rows) * cols), "an operand of a formula holds fewer elements than its result");
    mColumn = column;
    mText = text;
    const int* index = mIndices.data();
    const long n = long(rows) * cols;
    for (long i = 0; i < n; ++i) {
        // Scatters the results: with mStep 2 and indices 0 and 3 they go to mData[0] and mData[6].
        // If an index occurs twice, the later element overwrites the earlier one.
        mData[std::ptrdiff_t(index[i]) * mStep] = detail::convertElement<T>(e.template at<false>(i));
    }
    return *this;
}

}  // namespace norvix

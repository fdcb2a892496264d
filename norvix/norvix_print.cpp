// Text form of float and double vectors and of float strided views.
#include <ostream>

#include "norvix/norvix_vector.h"

namespace norvix {
namespace {

template <class V>
std::ostream& printVector(std::ostream& os, const V& v) {
    const int n = v.size();
    if (v.text()) {
        // Each element as one character, a space for 0; a column ends each one with a new line.
        for (int k = 0; k < n; ++k) {
            const float x = v[k];
            os << (x == 0.0f ? ' ' : char(int(x)));
            if (v.isColumn()) os << '\n';
        }
        return os;
    }
    const bool column = v.isColumn();
    os << (column ? n : 1) << 'x' << (column ? 1 : n) << '\n' << '[';
    for (int k = 0; k < n; ++k) {
        if (k > 0) os << (column ? ";\n" : ", ");
        os << v[k];
    }
    return os << "]\n";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Vector<float>& v) { return printVector(os, v); }
std::ostream& operator<<(std::ostream& os, const VectorSlice<float>& v) { return printVector(os, v); }
std::ostream& operator<<(std::ostream& os, const Vector<double>& v) { return printVector(os, v); }

}  // namespace norvix

/*
 * Reads decimal numbers through std::from_chars, which ignores the locale, and adds around it what
 * C's own readers do: skipping white space and a plus sign, and giving a value when the number is
 * out of range.
 */
#include "driver/cnumber.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace krv {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Skips white space and a '+' sign that from_chars does not accept.
const char* numberStart(const char* p) {
    while (isSpace(*p)) ++p;
    // In "+-5" the plus stays, so from_chars rejects the text instead of reading -5.
    if (*p == '+' && p[1] != '-' && p[1] != '+') ++p;
    return p;
}

// Out of range: a negative exponent means the value underflowed, anything else overflowed.
template <class T>
T outOfRange(const char* first, const char* last) {
    // from_chars leaves its value untouched when out of range, so sign and direction come from the
    // text: "-1e-999" gives -0 and "1e999" infinity.
    bool negative = *first == '-';
    bool underflow = false;
    for (const char* q = first; q < last; ++q) {
        if (*q == 'e' || *q == 'E') {
            underflow = q + 1 < last && q[1] == '-';
            break;
        }
    }
    T magnitude = underflow ? T(0) : std::numeric_limits<T>::infinity();
    return negative ? -magnitude : magnitude;
}

}  // namespace

bool parse_float_c(const char*& p, float& out) {
    const char* first = numberStart(p);
    const char* last = first + std::strlen(first);
    float value = 0.0f;
    auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // A failure leaves both p and out as they were, even when white space was skipped.
    if (ec == std::errc::invalid_argument) return false;
    out = ec == std::errc::result_out_of_range ? outOfRange<float>(first, end) : value;
    p = end;
    return true;
}

double atof_c(const char* text) {
    if (!text) return 0.0;
    const char* first = numberStart(text);
    const char* last = first + std::strlen(first);
    double value = 0.0;
    auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc::invalid_argument) return 0.0;
    if (ec == std::errc::result_out_of_range) return outOfRange<double>(first, end);
    return value;
}

}  // namespace krv

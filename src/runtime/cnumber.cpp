/*
 * Converts text to numbers without consulting the process locale, using std::from_chars for
 * floating point and a digit loop for integers. parseFloat adds what from_chars lacks beside
 * strtod: white space, a plus sign, the 0x prefix and a value for out-of-range input. The other
 * readers are thin layers over parseFloat and c_strtoll.
 */
#include "runtime/cnumber.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace krv {

namespace {

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// from_chars leaves the value alone when it overflows or underflows, where strtod gives
// +-infinity or +-0. Tells the two apart from the decimal (or binary) magnitude of the text.
bool overflows(const char* first, const char* last, bool hex) {
    long exponent = 0;
    bool negativeExponent = false;
    const char* mark = nullptr;
    for (const char* p = first; p < last; ++p) {
        // In hexadecimal text 'e' is a digit, so the exponent mark there is 'p'.
        if (hex ? (*p == 'p' || *p == 'P') : (*p == 'e' || *p == 'E')) {
            mark = p;
            break;
        }
    }
    if (mark) {
        const char* p = mark + 1;
        if (*p == '+' || *p == '-') negativeExponent = *p++ == '-';
        // The exponent stops growing at six digits, so a very long one cannot overflow the long.
        for (; p < last && isDigit(*p); ++p)
            if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
        if (negativeExponent) exponent = -exponent;
    }
    if (hex) return exponent >= 0;
    // Position of the first significant digit relative to the decimal point.
    const char* end = mark ? mark : last;
    long integerDigits = 0, leadingFractionZeros = 0;
    bool inFraction = false, significant = false;
    for (const char* p = first; p < end; ++p) {
        if (*p == '.') {
            inFraction = true;
            continue;
        }
        if (*p != '0') significant = true;
        if (!inFraction) {
            if (significant) ++integerDigits;
        } else if (!significant) {
            ++leadingFractionZeros;
        }
    }
    // The value lies between 0.1 and 1 times ten to this power, so its sign decides. "123.4e400"
    // gives 3 + 400 = 403, an overflow; "0.001e-400" gives -2 - 400 = -402, an underflow.
    long magnitude = exponent + (integerDigits > 0 ? integerDigits : -leadingFractionZeros);
    return magnitude > 0;
}

template <class T>
T parseFloat(const char* text, const char** end) {
    // Set first, so that the early returns report that nothing was converted.
    if (end) *end = text;
    if (!text) return 0;
    const char* p = text;
    while (isCSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p == '+' || *p == '-') return 0;  // from_chars would take a second '-'
    // The prefix counts only when a hex digit follows, directly or after a point. Otherwise "0xg"
    // is read as decimal: the 0 converts and reading stops at the 'x'.
    bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && (isHexDigit(p[2]) || (p[2] == '.' && isHexDigit(p[3])));
    const char* first = hex ? p + 2 : p;
    const char* last = first + std::strlen(first);
    T value = 0;
    auto result = std::from_chars(first, last, value, hex ? std::chars_format::hex : std::chars_format::general);
    if (result.ec == std::errc::invalid_argument) {
        if (hex && end) *end = p + 1;  // "0x" without digits reads as the 0
        return 0;
    }
    if (result.ec == std::errc::result_out_of_range)
        value = overflows(first, result.ptr, hex) ? std::numeric_limits<T>::infinity() : T(0);
    if (end) *end = result.ptr;
    // Negating last also gives -0 for "-0" and -infinity for a negative overflow.
    return negative ? -value : value;
}

}  // namespace

double c_strtod(const char* text, const char** end) { return parseFloat<double>(text, end); }
float c_strtof(const char* text, const char** end) { return parseFloat<float>(text, end); }

int64_t c_strtoll(const char* text, const char** end) {
    if (end) *end = text;
    if (!text) return 0;
    const char* p = text;
    while (isCSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!isDigit(*p)) return 0;
    uint64_t magnitude = 0;
    // The negative side reaches one further: 9223372036854775808 fits only with a minus sign.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    bool clamped = false;
    for (; isDigit(*p); ++p) {
        unsigned digit = unsigned(*p - '0');
        // Checks before multiplying. For a positive number and digit 8, (limit - 8) / 10 is
        // 922337203685477579, so a magnitude of 922337203685477580 clamps.
        if (clamped || magnitude > (limit - digit) / 10) {
            clamped = true;
            // The remaining digits are still consumed, so *end lands after the whole number.
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (end) *end = p;
    if (clamped) return negative ? INT64_MIN : INT64_MAX;
    // Negated while unsigned, where wrapping is defined, so a magnitude of 2^63 becomes INT64_MIN.
    return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}

bool parse_float_c(const char*& p, float& out) {
    const char* end = p;
    float value = c_strtof(p, &end);
    // On failure both p and out keep their values.
    if (end == p) return false;
    out = value;
    p = end;
    return true;
}

int c_atoi(const char* text) {
    int64_t v = c_strtoll(text, nullptr);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int(v);
}

}  // namespace krv

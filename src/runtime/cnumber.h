// Number reading in the "C" locale whatever the process locale: the '.' is always the
// decimal point. The same results as strtod, scanf's "%f", atof and atoi give under "C".
#pragma once

#include <cstdint>

namespace krv {

// strtod under "C": leading white space, a sign, a decimal or hexadecimal number, "inf"
// or "nan". Overflow gives +-infinity, underflow +-0. *end receives the first character
// not read (text itself when nothing was converted); end may be null.
double c_strtod(const char* text, const char** end);
float c_strtof(const char* text, const char** end);
// strtoll in base 10 under "C", clamped to the 64-bit range on overflow.
int64_t c_strtoll(const char* text, const char** end);

// atof / atoi / atoll under "C": 0 when nothing converts; atoi clamps to the int range.
inline double c_atof(const char* text) { return c_strtod(text, nullptr); }
int c_atoi(const char* text);
inline int64_t c_atoll(const char* text) { return c_strtoll(text, nullptr); }

// Reads one number the way scanf's "%f" does (leading white space skipped, optional
// sign, decimal or exponent form, "inf", "nan"). On success p moves past it.
bool parse_float_c(const char*& p, float& out);

// atof: the value of the longest number at the start of text (leading white space
// skipped), 0 when there is none; out-of-range values give +-inf or 0 as atof does.
inline double atof_c(const char* text) { return c_atof(text); }

}  // namespace krv

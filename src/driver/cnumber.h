// Decimal numbers read the same way whatever the process locale is: the '.' is always
// the decimal point, as in the "C" locale.
#pragma once

namespace krv {

// Reads one number the way scanf's "%f" does (leading white space skipped, optional
// sign, decimal or exponent form, "inf", "nan"). On success p moves past it.
bool parse_float_c(const char*& p, float& out);

// atof: the value of the longest number at the start of text (leading white space
// skipped), 0 when there is none; out-of-range values give +-inf or 0 as atof does.
double atof_c(const char* text);

}  // namespace krv

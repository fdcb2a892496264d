// Value tests, shared value forms and failure shapes of the command-line scanner.
#include <cstring>
#include <limits>

#include "driver/leccmd_scan.h"
#include "runtime/cnumber.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

namespace leccmd {

// Only looks ahead, so the cursor stays where it is whatever the result. With no next argument
// even Present fails.
bool Scan::nextPasses(ValueTest test) const {
    const char* next = peekNext();
    if (!next) return false;
    switch (test) {
        case ValueTest::Present: return true;
        // Looks at the first character alone: "-3" counts as an option here although it passes
        // Numeric, and an empty argument passes.
        case ValueTest::NotOption: return next[0] != '-';
        case ValueTest::Numeric: return is_numeric_text(next);
    }
    return false;
}

// fail_missing throws, so takeNext is reached only when a next argument exists and has passed the
// test.
const char* Scan::take(ValueTest test, const char* missingName) {
    if (!nextPasses(test)) fail_missing(missingName);
    return takeNext();
}

// Steps first and reads second, which leaves the cursor on the value just taken. Call it only once
// a next argument is known to exist.
const char* Scan::takeNext() { return mArgv[++mCursor]; }

void fail_unknown(const char* argument) {
    std::string text;
    throw krv::ParameterError(kContext,
                              format_string(text, "%s : %s\n\n", lang_getmessage("leccmd:unknownflag"), argument), -1);
}

void fail_missing(const char* name) {
    std::string text;
    throw krv::ParameterError(kContext, format_string(text, lang_getmessage("leccmd:parametermissing"), name), -1);
}

// Formats in two stages: the translated message is filled with the argument first, and the
// finished sentence then goes in front of the argument again. In fail_unknown the translation is
// plain text, whereas here it is itself a format.
void fail_missing_attached(const char* argument) {
    std::string missing, text;
    format_string(missing, lang_getmessage("leccmd:parametermissing"), argument);
    throw krv::ParameterError(kContext, format_string(text, "%s : %s\n\n", missing.c_str(), argument), -1);
}

void fail_ranged(double lower, double upper, const char* option, double value) {
    std::string text;
    throw krv::ParameterError(
        kContext, format_string(text, lang_getmessage("leccmd:parameterranged"), lower, upper, option, value), -1);
}

void fail_rangef(double lower, double upper, const char* option, double value) {
    std::string text;
    throw krv::ParameterError(
        kContext, format_string(text, lang_getmessage("leccmd:parameterrangef"), lower, upper, option, value), -1);
}

void fail_range(int lower, int upper, const char* option, int value) {
    std::string text;
    throw krv::ParameterError(
        kContext, format_string(text, lang_getmessage("leccmd:parameterrange"), lower, upper, option, value), -1);
}

void fail_rangei(int lower, int upper, const char* option, int value) {
    std::string text;
    throw krv::ParameterError(
        kContext, format_string(text, lang_getmessage("leccmd:parameterrangei"), lower, upper, option, value), -1);
}

void fail_text(const std::string& text) { throw krv::ParameterError(kContext, text, -1); }

// An empty text consists of any set, so callers get true for it.
bool consists_of(const char* text, const char* chars) {
    for (; *text; ++text)
        if (!std::strchr(chars, *text)) return false;
    return true;
}

// Tests characters, not number syntax: "100,200" passes, which lets comma pairs through as one
// value, and so do "-" and the empty text. "0x10" fails on the x.
bool is_numeric_text(const char* text) { return consists_of(text, "0123456789 \t\n\v\f\r+,-.Ee"); }

int to_int(const char* text) { return krv::c_atoi(text); }

double to_real(const char* text) { return krv::c_atof(text); }

// Casting a double outside the range of float is undefined, so such values become infinities
// first: 1e39 gives +infinity. NaN fails both comparisons and goes through the cast.
float to_float(double value) {
    if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

float to_float(const char* text) { return to_float(to_real(text)); }

namespace {

bool ends_with(const char* text, const char* tail) {
    size_t n = std::strlen(text), m = std::strlen(tail);
    return n >= m && std::strcmp(text + n - m, tail) == 0;
}

}  // namespace

SizeValue read_size(const char* text) {
    SizeValue size;
    // "ms" has to be tried before "s", because "20ms" ends in both; it gives 0.02 seconds, while
    // "2s" gives 2.
    if (ends_with(text, "ms"))
        size.seconds = to_real(text) / 1000;
    else if (ends_with(text, "s"))
        size.seconds = to_real(text);
    else
        size.samples = to_int(text);
    return size;
}

// Units work as in read_size, but a bare number stays real, so a step of 0.5 samples keeps its
// fraction.
StepValue read_step(const char* text) {
    StepValue step;
    if (ends_with(text, "ms"))
        step.seconds = to_real(text) / 1000;
    else if (ends_with(text, "s"))
        step.seconds = to_real(text);
    else
        step.samples = to_real(text);
    return step;
}

// Splits at the first "::", so "a::b::c" gives "a" and "b::c". For "a::" the second part is empty
// but hasSecond is true, which tells it from a text with no separator.
TwoInputs split_inputs(const char* text) {
    TwoInputs parts;
    const char* separator = std::strstr(text, "::");
    if (!separator) {
        parts.first = text;
        return parts;
    }
    parts.first.assign(text, separator);
    parts.second = separator + 2;
    parts.hasSecond = true;
    return parts;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> fields;
    size_t begin = 0;
    while (true) {
        size_t end = text.find(',', begin);
        if (end == std::string::npos) {
            // Empty fields between commas are kept, but nothing is added after a final comma:
            // "a,,b" gives three fields, "a," gives one and an empty text none.
            if (begin < text.size()) fields.push_back(text.substr(begin));
            return fields;
        }
        fields.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

}  // namespace leccmd

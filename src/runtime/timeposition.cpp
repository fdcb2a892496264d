/*
 * Parses a position from option text into one form, seconds or samples, and fills in the other
 * once a sample rate is given. fromText sets a single form and assignAtRate completes it into
 * another object; is_time_text is a separate test of the characters that does no conversion.
 */
#include "runtime/timeposition.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/cnumber.h"

void TimePosition::assignAtRate(const TimePosition& source, double rate) {
    // Seconds take precedence and samples are derived just when missing: 1.5 s at 44100 Hz gives
    // 66150.
    if (source.hasSeconds()) {
        seconds = source.seconds;
        if (source.hasSamples()) {
            samples = source.samples;
        } else {
            // A count beyond 2^62 (or not a number) cannot be held: it stays unset.
            double count = std::rint(source.seconds * rate);
            if (std::isnan(count) || count >= kUnsetSeconds) samples = kUnsetSamples;
            else if (count <= -kUnsetSeconds) samples = -kUnsetSamples;
            else samples = static_cast<int64_t>(count);
        }
    } else {
        samples = source.samples;
        seconds = source.hasSamples() ? static_cast<double>(source.samples) / rate : kUnsetSeconds;
    }
}

TimePosition TimePosition::fromText(const char* text) {
    TimePosition position;
    if (!text) return position;
    if (std::strchr(text, '.') || std::strchr(text, 's')) {
        position.seconds = krv::c_atof(text);
        return position;
    }
    const char* end = nullptr;
    position.samples = krv::c_strtoll(text, &end);
    // For "1e5" the integer read stops at 'e' with 1; the second read gives 100000.
    if (*end == 'e' || *end == 'E') {
        // A count with an exponent ("1e5") is read in full, not cut at the 'e'.
        double count = std::rint(krv::c_atof(text));
        constexpr double kLimit = 9223372036854775807.0;  // rounds to 2^63
        // 2^63 itself does not fit int64_t, and casting it would be undefined, hence >=.
        if (count >= kLimit) position.samples = INT64_MAX;
        else if (count <= -kLimit) position.samples = INT64_MIN;
        else position.samples = static_cast<int64_t>(count);
    }
    return position;
}

bool is_time_text(const char* text) {
    if (!text) return false;
    bool digit = false;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            digit = true;
            continue;
        }
        if (std::strchr(" \t\n\v\f\r+,-.Ee", c)) continue;
        // An 's' must be last and follow a digit: "2s" passes, "s" and "2s3" do not.
        return c == 's' && p[1] == '\0' && digit;
    }
    return true;
}

// A position in a sound given in seconds or in samples, completed to both forms once
// the sample rate is known.
#pragma once

#include <cstdint>

struct TimePosition {
    // 2^62 marks a form as unset; it is exact in both fields.
    static constexpr int64_t kUnsetSamples = int64_t(1) << 62;
    static constexpr double kUnsetSeconds = 4611686018427387904.0;

    double seconds = kUnsetSeconds;
    int64_t samples = kUnsetSamples;

    bool hasSeconds() const { return seconds != kUnsetSeconds; }
    bool hasSamples() const { return samples != kUnsetSamples; }

    // Makes this position a copy of source with its missing form completed at rate (Hz).
    void assignAtRate(const TimePosition& source, double rate);

    // An option's text: seconds when it holds '.' or 's' (read as atof reads, so a
    // trailing 's' is ignored), else a decimal sample count, with its exponent if any.
    static TimePosition fromText(const char* text);
};

// True when text can be a time argument: digits, white space, "+,-.Ee", optionally
// ended by one 's' that follows at least one digit.
bool is_time_text(const char* text);

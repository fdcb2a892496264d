// One filter of an input's chain as the command line gives it ("-F" / "-f").
#pragma once

// The texts point into the argument vector, which outlives the run.
struct FilterSpec {
    const char* type = nullptr;   // filter type name, the text after "-F" / "-f"
    const char* param = nullptr;  // the filter's parameter: a file name or a value
    // Spectral-subtraction settings, copied into every entry after the scan.
    const char* avsfac = "";
    const char* avalpha = "";
    const char* avbeta = "";
    const char* avrelax = "";
    const char* avdet = "";
    int avgamma = 1;
};

// One bin of a filter chain's combined response. A negative gain means "not set yet";
// -0.0 counts as a gain of zero.
struct ResponsePair {
    float gain = -1.0f;
    float phase = 0.0f;
};
static_assert(sizeof(ResponsePair) == 2 * sizeof(float), "the response is read as interleaved floats");

// Formants given as (centre frequency, amplitude, bandwidth, attack time) and the magnitude
// response of their formant wave functions over the bins of a spectrum.
#pragma once

#include <cstdio>
#include <vector>

#include "norvix/norvix_dense_vector.h"

// One break point of formants: 4 n floats interleaved per formant, seen through four
// stride-4 views.
class FormantSet {
public:
    static constexpr float kAttack = 0.002f;  // seconds, given to every formant read

    FormantSet() = default;
    FormantSet(const FormantSet&) = delete;
    // Counts and values; the time stays.
    FormantSet& operator=(const FormantSet& from);

    int count() const { return n; }
    void resize(int count);
    // Appends one formant (the count grows by one).
    void append(float freq, float amp, float bandwidth, float attack);

    double time = 0.0;
    norvix::VectorSlice<float> freq;       // Hz
    norvix::VectorSlice<float> amp;        // linear factor
    norvix::VectorSlice<float> bandwidth;  // Hz
    norvix::VectorSlice<float> attack;     // seconds

private:
    void pointViews();
    int n = 0;
    std::vector<float> values;
};

// Reads the next break point ("time n" then n triples "freq dB bandwidth", any white space,
// "C" locale) into set: 0, or -1 at the end of the file (the set unchanged). Fields that do
// not convert and bandwidths that are not above 0 end the run, naming fileName.
int readFormants(FormantSet& set, std::FILE* stream, const char* fileName);

// The magnitude response of one formant at the frequencies k (sampleRate / 2) / (out.size() - 1):
// amp at freq, falling with the bandwidth.
void fofResponse(float freq, float amp, float bandwidth, float attack, double sampleRate,
                 norvix::VectorSlice<float>& out);

// The sum of the responses of the set's formants into out (zeros without formants).
void formantSetResponse(const FormantSet& set, double sampleRate, norvix::VectorSlice<float>& out);

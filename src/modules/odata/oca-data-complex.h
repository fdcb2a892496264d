// The data output of spectra (output kind 1): every bin of every analysis frame, as a text
// table, raw floats or a binary template ("gabarit") file that the template filters read.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/odata/ocanal-data.h"
#include "modules/odata/ocanal-data_values.h"

struct FrameExtHeader;

class Ocanal_Data_Complex : public Ocanal_Data {
public:
    static const ClassTag& classTag();

    Ocanal_Data_Complex(Globals* settings, int channel);

    void* castTo(const ClassTag& tag) override;
    DataFrame* connect(DataFrame* left) override;
    int fct_run() override;

    // One frame into the template file or the table rows.
    int run_oca_data_complex();

    InstantaneousFrequency mPreviousPhases;  // sized at connect when a frequency column is written
    bool mFrequencyWanted = false;           // a column of frequency or midicents
    bool mAmplitudeWanted = false;           // a column of amplitude, dB or 8-bit level
    int32_t mGabaritCount = 0;               // elements of one template frame; 0 before the first
    int32_t mGabaritSize = 0;                // bytes of one element
    std::vector<unsigned char> mGabaritBuffer;

private:
    // The frame's bins as (real, imaginary) pairs in mPairs; returns the bin count B.
    int unpackBins(const DataFrame& frame);
    void writeGabaritFrame(const DataFrame& frame, int bins);
    void writeRows(const DataFrame& frame, const FrameExtHeader& ext, int bins);
    // The frequency of bin k (1 <= k) from the frame's frequencies or the phase advance.
    float binFrequency(const DataFrame& frame, int k, int bins, float phase);

    std::vector<float> mPairs;  // the writer's copy of the frame's bins; the frame is never changed
};

// Fast decibels of a float32 x >= 0: a polynomial in the mantissa, within 0.06 dB of 20 log10 x;
// -256 for 0.
float fastdB(float x);
// A level in dB, clamped to -116 .. 0, as a byte 0 .. 255.
uint8_t level_byte(double db);
// The 8-bit log amplitude of a power: level_byte of half its fast decibels.
uint8_t L8(float power);

// The spectrum writer of one channel; an allocation failure ends the run.
Ocanal_Data_Complex* new_oca_data_complex(Globals* settings, int channel);

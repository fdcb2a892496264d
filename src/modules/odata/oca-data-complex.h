// The data output of spectra (output kind 1): every bin of every analysis frame, as a text
// table, raw floats or a binary template ("gabarit") file that the template filters read, or
// as SDIF: template frames, averaged spectra or the coefficients of a spectral envelope.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/odata/oca-data-complex_state.h"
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
    // One frame (or averaged segment) into the shared SDIF file.
    int run_oca_data_complex_sdif();
    // Completes the template header with the frame count where the file can be rewound.
    void completeSdifFile() override;

    InstantaneousFrequency mPreviousPhases;  // sized at connect when a frequency column is written
    // The reassigned spectrum carries zero phases, no phase course: each bin's frequency is its centre.
    bool mBinCentres = false;
    bool mFrequencyWanted = false;           // a column of frequency or midicents
    bool mAmplitudeWanted = false;           // a column of amplitude, dB or 8-bit level
    int32_t mGabaritCount = 0;               // elements of one template frame; 0 before the first
    int32_t mGabaritSize = 0;                // bytes of one element
    std::vector<unsigned char> mGabaritBuffer;

    // SDIF form.
    int32_t mFrameCounter = 0;          // calls of the SDIF routine
    int mSdifStream = 0;                // the data stream: the channel, or the fixed stream
    int mSdifBins = 0;                  // bins of the frame the file was set up for
    int32_t mEnvelopeInfo = 0;          // the kind of coefficients of envelope output
    Pelmar::SDIFFrame mHeaderFrame;     // written again with the frame count when closing
    Pelmar::SDIFFrame mCoefficientFrame;
    FrameStateWork mStateWork;          // template mode 7

private:
    bool envelopeOutput() const { return mGabaritMode == 8 && !mAveraging; }
    bool averagedOutput() const { return mGabaritMode == 8 && mAveraging; }
    // The SDIF set-up: the last channel's writer declares the types, opens the file and writes
    // the header frame; every writer prepares its frames.
    void connectSdif(const DataFrame& left);
    void declareTypes(Pelmar::SDIFEntity& file, int bins);
    void prepareFrames(const DataFrame& left, int bins);
    // The data matrix of template modes 0 to 6, from value pairs of representation `code`.
    void fillTemplate(const DataFrame& frame, const float* pairs, uint32_t code, int bins);
    void writeCoefficients(const DataFrame& frame);

    // The frame's bins as (real, imaginary) pairs in mPairs; returns the bin count B.
    int unpackBins(const DataFrame& frame);
    void writeGabaritFrame(const DataFrame& frame, int bins);
    void writeRows(const DataFrame& frame, const FrameExtHeader& ext, int bins);
    // The frequency of bin k (1 <= k) from the frame's frequencies or the phase advance.
    float binFrequency(const DataFrame& frame, int k, int bins, float phase);

    std::vector<float> mPairs;  // the writer's copy of the frame's bins; the frame is never changed
    std::vector<float> mColumn;          // one column of a data matrix
    std::vector<uint8_t> mBytes;         // the 8-bit levels of mode 0
    std::vector<float> mCoefficients;    // the writer's copy of the envelope coefficients
    Pelmar::MatrixType mMatrixType;      // scratch objects of the declarations
    Pelmar::FrameType mFrameType;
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

// The tagged objects that the in-memory data output hands to an embedding host, one class per
// kind of result. The host takes them from the front of Globals::mMemTags and releases each by
// popping it (KRVQueue::pop_front); the queue keeps it for reuse, so the host never deletes one.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>

#include "norvix/norvix_dense_vector.h"
#include "norvix/norvix_matrix.h"

class DataFrameAna;
class FftFrame;

class IODataTag {
public:
    // Kinds 4 and 5 are not used.
    enum Kind : int32_t {
        kComplexSpec = 0,
        kAmPhFrSpec = 1,
        kF0 = 2,
        kFormant = 3,
        kTransient = 6,
        kVuf = 7,
        kDataFrame = 8,
        kFftFrame = 9,
    };

    explicit IODataTag(int32_t kind) : mKind(kind) {}
    IODataTag(const IODataTag&) = delete;
    IODataTag& operator=(const IODataTag&) = delete;
    virtual ~IODataTag() = default;

    int32_t mKind;
};

// A complex spectrum: one (real, imaginary) pair per bin.
class ComplexSpecInfoTagged : public IODataTag {
public:
    ComplexSpecInfoTagged() : IODataTag(kComplexSpec) {}
    int32_t mChannel = 0;
    double mTime = 0.0;
    norvix::Vector<std::complex<float>> mSpectrum;
};

// Amplitudes, bin frequencies and the second member of each pair (phase or frequency).
class AmPhFrSpecInfoTagged : public IODataTag {
public:
    AmPhFrSpecInfoTagged() : IODataTag(kAmPhFrSpec) {}
    int32_t mChannel = 0;
    double mTime = 0.0;
    uint8_t mPhaseSync = 0;  // 1 for representation 0x800
    norvix::Vector<float> mFirst;
    norvix::Vector<float> mFreq;
    norvix::Vector<float> mSecond;
};

// One record of the f0 analysis.
class F0InfoTagged : public IODataTag {
public:
    F0InfoTagged() : IODataTag(kF0) {}
    int32_t mChannel = 0;
    double mTime = 0.0;
    float mValues[4] = {};
};

// One record of the formant analysis.
class FormantInfoTagged : public IODataTag {
public:
    FormantInfoTagged() : IODataTag(kFormant) {}
    int32_t mChannel = 0;
    double mTime = 0.0;
    float mValues[3] = {};
};

// A transient: its time (the frame's running time), start and end, two more values, and the
// frequency ranges (low, high in Hz, one row each) of its runs of transient bands.
class TransientInfoTagged : public IODataTag {
public:
    TransientInfoTagged() : IODataTag(kTransient) {}
    int32_t mChannel = 0;
    double mTime = 0.0;
    double mStart = 0.0;
    double mEnd = 0.0;
    float mValue3 = 0.0f;
    float mValue4 = 0.0f;
    norvix::Matrix<float> mBands;
};

// The voiced/unvoiced frequency of a frame; 0 when the frame has none.
class VufInfoTagged : public IODataTag {
public:
    VufInfoTagged() : IODataTag(kVuf) {}
    int32_t mChannel = 0;
    double mTime = 0.0;
    float mVuf = 0.0f;
};

// A copy of a whole analysis frame.
class DataFrameTagged : public IODataTag {
public:
    explicit DataFrameTagged(int limit);
    ~DataFrameTagged() override;
    std::unique_ptr<DataFrameAna> mFrame;
};

// A copy of a frame of the pre-FFT module.
class FftFrameTagged : public IODataTag {
public:
    explicit FftFrameTagged(int limit);
    ~FftFrameTagged() override;
    std::unique_ptr<FftFrame> mFrame;
};

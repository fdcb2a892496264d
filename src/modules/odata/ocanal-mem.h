// The output channels of an embedding host (output name "-"): sound blocks into the settings'
// IOBuffer, analysis results as tagged objects into the settings' mMemTags.
#pragma once

#include <array>
#include <memory>

#include "modules/module.h"
#include "modules/odata/iodatatag.h"
#include "runtime/krvqueue.h"

class Globals;

// Sound: each channel writes its samples at its own cursor of Globals::mIOBuffer; the host reads
// whole interleaved frames between steps.
class Ocanal_Mem : public Module {
public:
    Ocanal_Mem(Globals* settings, int channel);

    int run(bool newInput) override;
    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    bool isThreaded() const override { return false; }
    void reset() override;

    bool isLastChannel() const;
};

// Analysis data: each frame becomes one or more tagged objects appended to Globals::mMemTags.
// Objects circulate: spare queue of their kind (made at connect) -> mMemTags -> the free pool
// of mMemTags (popped by the host) -> mMemTags again.
class Ocanal_Data_Mem : public Module {
public:
    Ocanal_Data_Mem(Globals* settings, int channel);
    ~Ocanal_Data_Mem() override;

    int run(bool newInput) override;
    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    bool isThreaded() const override { return false; }
    void reset() override;

    // Spare objects of a kind that no host has seen yet.
    int spareCount(int kind) const;
    // Objects made since construction, spare ones included.
    int madeCount() const { return mMade; }

private:
    using TagQueue = KRVQueue<IODataTag*>;
    TagQueue& spares(int kind) const;
    IODataTag* make(int kind);
    // A recycled object of the kind, a spare one, or a new one.
    IODataTag* take(int kind);
    void store(IODataTag* object);
    void storeTransient(const DataFrame& frame, const float* values);

    // One owning queue per kind, in the order data frames, FFT frames, f0, transients, formants,
    // voiced/unvoiced frequencies, amplitude-phase-frequency spectra, complex spectra.
    std::array<std::unique_ptr<TagQueue>, 8> mSpares;
    int mLimit = 0;  // connection limit of the left frame
    int mMade = 0;
};

// The frequency ranges (Hz) of the runs of marked bands: one row (low, high) per run. Band j
// spans the bins from edges[j]; bins is the bin count, rate the sample rate.
void transient_band_ranges(const uint8_t* marked, int bands, const float* edges, int edgeCount, int bins,
                           double rate, norvix::Matrix<float>& ranges);

Module* new_ocanal_mem(Globals* settings, int channel);
Module* new_ocanal_data_mem(Globals* settings, int channel);
// A memory sound output runs in one thread part only; throws InternalError when the settings'
// thread parts are several and a chain ends in one.
void check_memory_output_parts(Globals& settings);

// The data outputs of spectral elements one row each: the peaks of the peak analysis (output
// kind 3), the peaks of the masking analysis with their perceptual features (kind 4), and the
// amplitude and phase of every bin (kind 2, text or raw only).
#pragma once

#include "modules/odata/ocanal-data.h"
#include "modules/odata/ocanal-data_values.h"

class Ocanal_Data_Ampfreq : public Ocanal_Data {
public:
    static const ClassTag& classTag();

    Ocanal_Data_Ampfreq(Globals* settings, int channel);

    void* castTo(const ClassTag& tag) override;
    DataFrame* connect(DataFrame* left) override;
    int fct_run() override;
    void selectPeaks() override;
    void orderPeaks() override;
    // The number of peak frequencies.
    int getNB(const DataFrame& frame) const override;

    float mBinWidth = 0.0f;  // sample rate / FFT size

protected:
    Ocanal_Data_Ampfreq(Globals* settings, int channel, bool mask);
    // The peaks written, in output order: the selection when the limit applies.
    int writtenCount() const;
    int element(int i) const;
    // The key of the selection, a NaN counting as the smallest.
    virtual float selectionKey(int e) const;
    void connectSdif();
    int peakIndex(float frequency) const;
    // A text column that every peak writer has, from the peak's frequency and amplitude; false for
    // a column of the writer's own.
    bool commonPeakValue(int code, double frequency, double amplitude, double& value) const;

    bool mMask = false;
};

class Ocanal_Data_Mask : public Ocanal_Data_Ampfreq {
public:
    static const ClassTag& classTag();

    Ocanal_Data_Mask(Globals* settings, int channel);

    void* castTo(const ClassTag& tag) override;
    int fct_run() override;
    void orderPeaks() override;
    int getNB(const DataFrame& frame) const override { return Ocanal_Data::getNB(frame); }

protected:
    float selectionKey(int e) const override;
};

class Ocanal_Data_Ampphase : public Ocanal_Data {
public:
    static const ClassTag& classTag();

    Ocanal_Data_Ampphase(Globals* settings, int channel);

    void* castTo(const ClassTag& tag) override;
    DataFrame* connect(DataFrame* left) override;
    int fct_run() override;

    InstantaneousFrequency mPreviousPhases;
    bool mFrequencyWanted = false;  // a column of frequency or midicents
};

// The writers of one channel; an allocation failure ends the run.
Ocanal_Data_Ampfreq* new_oca_data_ampfreq(Globals* settings, int channel);
Ocanal_Data_Mask* new_oca_data_mask(Globals* settings, int channel);
Ocanal_Data_Ampphase* new_oca_data_ampphase(Globals* settings, int channel);

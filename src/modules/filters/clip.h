// The clipping filter: remaps the amplitudes of each frame between two levels given in dB,
// within time regions read from a small text file at connect.
#pragma once

#include <vector>

#include "modules/filters/filtre.h"

class ClippingFilter : public Module_Filtre {
public:
    static constexpr uint32_t kType = 521;

    ClippingFilter(const char* paramFile, bool normalize, Globals* settings, int channel, int track);

    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    void run_ad() override;
    // Reads every region of the file.
    int fct_init() override;

    std::vector<float> regionStart;  // seconds
    std::vector<float> regionEnd;    // seconds
    std::vector<float> regionLow;    // linear amplitudes
    std::vector<float> regionHigh;   // linear amplitudes
    bool normalize;
};

struct FilterSpec;
Module* new_clip_filtre(const FilterSpec& spec, bool seekBack, Globals* settings, int channel, int track);

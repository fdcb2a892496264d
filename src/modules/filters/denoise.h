// The denoise filter: in regions of the time-frequency plane read from a text file, every bin
// whose amplitude lies below the region's clip level is silenced.
#pragma once

#include <vector>

#include "modules/filters/filtre.h"
#include "modules/filters/surface.h"

class Denoise_Filter : public Module_Filtre {
public:
    static constexpr uint32_t kType = 522;

    Denoise_Filter(const char* paramFile, bool seekBack, Globals* settings, int channel, int track);

    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    void run_ad() override;
    // Reads every region of the file.
    int fct_init() override;

    // Writes the regions to the error stream, whatever the printing settings.
    void dumpRegions(std::FILE* stream) const;

    std::vector<Surface> surfaces;
    std::vector<SurfaceVertex> crossings;
};

struct FilterSpec;
Module* new_denoise_filtre(const FilterSpec& spec, bool seekBack, Globals* settings, int channel, int track);

// The surface filter: gains in dB on regions of the time-frequency plane read from a text file,
// merged into the input's chain response. Besides constant gains per contour, regions may
// soften their first contour's gain towards its edges or around a target time.
#pragma once

#include <vector>

#include "modules/filters/filtre_mode.h"
#include "modules/filters/surface.h"

class Surf_Filtre : public Module_Filtre_Mode {
public:
    static constexpr uint32_t kType = 517;

    Surf_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                int combineMode, bool seekBack, Globals* settings, int channel, int track);

    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    void run_ad() override;
    // Reads every region of the file.
    int fct_init() override;

    // The gain of one region at time t merged into the response.
    void mergeRegion(Surface& region, double t);

    std::vector<Surface> surfaces;
    std::vector<SurfaceVertex> crossings;
};

struct FilterSpec;
Module* new_surf_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                        int combineMode, bool seekBack, Globals* settings, int channel, int track);

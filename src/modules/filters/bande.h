// The band filter: passes or stops frequency bands read frame by frame from a text file, with
// band edges gliding linearly between records.
#pragma once

#include <string>

#include "modules/filters/filtre_mode.h"

// One record of the band file: n band edges in Hz and the gain inside the bands.
struct BandRecord {
    norvix::Vector<float> values;
    norvix::VectorSlice<float> lowEdges;   // values 0, 2, 4 ...
    norvix::VectorSlice<float> highEdges;  // values 1, 3, 5 ...
    int32_t startValue = -1;

    // Lays the two edge views over values again.
    void pointEdges();
};

class Bande_Filtre : public Module_Filtre_Mode {
public:
    static constexpr uint32_t kType = 512;

    Bande_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                 int combineMode, bool extrapolate, bool transparent, bool seekBack, Globals* settings, int channel,
                 int track);

    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    void run_ad() override;
    int fct_read() override;
    int fct_copy() override;
    int fct_interpol() override;

    BandRecord prevBands;
    BandRecord nextBands;
    BandRecord curBands;
    norvix::Vector<float> bandGain;  // one gain per bin, Mul and Max modes only

private:
    std::string mLine;
};

struct FilterSpec;
Module* new_bande_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                         int combineMode, bool seekBack, Globals* settings, int channel, int track);

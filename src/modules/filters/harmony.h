// The harmonic filter: templates that give one amplitude factor and/or phase offset per harmonic
// of a spacing frequency, read from a binary file of records and spread over the bins.
#pragma once

#include "modules/filters/gabarit.h"

class Harm_Filtre : public Gabarit_Filtre {
public:
    static constexpr uint32_t kType = 514;

    Harm_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                int combineMode, bool extrapolate, bool seekBack, Globals* settings, int channel, int track);

    void printParams() override;
    int fct_read() override;
};

Module* new_harm_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                        int combineMode, bool seekBack, Globals* settings, int channel, int track);

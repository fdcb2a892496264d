// The formant filter that computes one response per break point and lets the template base
// interpolate the responses bin by bin, so the number of formants may change.
#pragma once

#include <memory>

#include "modules/filters/formants.h"
#include "modules/filters/gabarit.h"

class Fifof_Filtre : public Gabarit_Filtre {
public:
    static constexpr uint32_t kType = 518;

    Fifof_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                 int combineMode, bool extrapolate, bool seekBack, Globals* settings, int channel, int track);
    ~Fifof_Filtre() override;

    void printParams() override;
    int fct_read() override;

    std::unique_ptr<FormantSet> formants;
};

Module* new_fifof_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                         int combineMode, bool seekBack, Globals* settings, int channel, int track);

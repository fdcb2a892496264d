// The formant filter whose formants are interpolated between break points (frequency,
// bandwidth and attack linearly, amplitude geometrically); the response is recomputed every
// frame, so consecutive break points must hold the same number of formants.
#pragma once

#include <memory>

#include "modules/filters/formants.h"
#include "modules/filters/gabarit.h"

class Fof_Filtre : public Gabarit_Filtre {
public:
    static constexpr uint32_t kType = 519;

    Fof_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
               int combineMode, bool extrapolate, bool seekBack, Globals* settings, int channel, int track);
    ~Fof_Filtre() override;

    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    int fct_read() override;
    int fct_copy() override;
    int fct_interpol() override;

    std::unique_ptr<FormantSet> prevFormants;
    std::unique_ptr<FormantSet> nextFormants;
    std::unique_ptr<FormantSet> curFormants;
};

Module* new_fof_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                       int combineMode, bool seekBack, Globals* settings, int channel, int track);

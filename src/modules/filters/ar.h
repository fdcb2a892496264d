// The AR filter: a combining filter that changes nothing. It takes its place in the chain
// (and applies the other filters' response when it is the last one).
#pragma once

#include "modules/filters/filtre_mode.h"

class AR_Filtre : public Module_Filtre_Mode {
public:
    static constexpr uint32_t kType = 516;

    AR_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
              int combineMode, bool seekBack, Globals* settings, int channel, int track);

    void printParams() override;
    void run_ad() override;
    int fct_init() override;
    int fct_read() override;
    int fct_copy() override;
    int fct_interpol() override;
};

struct FilterSpec;
Module* new_ar_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                      int combineMode, bool seekBack, Globals* settings, int channel, int track);

// The compressed template filter: one binary mask per frame, stored as run lengths of
// alternating gains 0 and 1 over the bins, read strictly forward and merged into the chain
// response.
#pragma once

#include "modules/filters/gabarit.h"

class COMGab_Filtre : public Gabarit_Filtre {
public:
    static constexpr uint32_t kType = 520;

    COMGab_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                  int combineMode, Globals* settings, int channel, int track);

    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    void run_ad() override;

    // Reads the next mask into gains; bins the file no longer reaches keep their gains.
    void readMask();
    // Merges gains into the response pairs: Max by the larger gain, any other mode by product.
    void mergeGains(ResponsePair* r, int n) const;

    norvix::Vector<float> gains;
};

Module* new_comgab_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                          int combineMode, bool seekBack, Globals* settings, int channel, int track);

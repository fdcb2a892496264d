// The base of the filters whose responses combine along an input's chain: each merges its
// gains (and phase terms) into the input's shared response, and the last one applies the
// combined response to the spectrum once.
#pragma once

#include <vector>

#include "modules/filters/filtre.h"
#include "norvix/norvix_dense_vector.h"
#include "runtime/settings/filterspec.h"

enum CombineMode : int32_t {
    kCombineMul = 0,
    kCombineMax = 1,
    kCombineDirect = 2,
};

class Module_Filtre_Mode : public Module_Filtre {
public:
    Module_Filtre_Mode(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                       int combineMode, bool seekBack, Globals* settings, bool extrapolate, bool transparent,
                       int channel, int track, uint32_t type);
    // The same over an SDIF parameter file (no text stream).
    Module_Filtre_Mode(SdifFile, const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag,
                       bool apply, int combineMode, bool seekBack, Globals* settings, bool extrapolate,
                       bool transparent, int channel, int track, uint32_t type);
    ~Module_Filtre_Mode() override;

    static const ClassTag& classTag();
    void* castTo(const ClassTag& tag) override;
    int run(bool newInput) override;
    void printParams() override;
    DataFrame* connect(DataFrame* left) override;

    // Applies the combined response to the frame and resets every pair to (-1, 0).
    void applyChainResponse();

    std::vector<ResponsePair>& response;  // the input's, owned by the settings
    bool& phaseFlag;                      // the input's, owned by the settings
    bool apply;
    int32_t combineMode;
    norvix::VectorSlice<float> respGain;   // step 2 over response
    norvix::VectorSlice<float> respPhase;  // step 2 over response
    norvix::Vector<float> phaseState;      // the phase terms of the previously applied frame
    bool shapeInv;
    double hop = 0.0;

protected:
    // Lays respGain and respPhase over the response again (after it was resized).
    void pointResponseViews();
};

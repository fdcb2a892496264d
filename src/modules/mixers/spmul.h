// Spectral multiplication of amplitude/phase spectra, by the mixer's type: the complete
// product (mul), the amplitude product (amul) or the phase combination (pmul).
#pragma once

#include "modules/mixers/mixer_model.h"

class SPMul : public MixerModel {
public:
    void printParams(const Module_Mixer& mixer) override;
    int compute(Module_Mixer& mixer, DataFrame& left, DataFrame& right, DataFrame& out) override;
};

// The multiplication mixer; it reads no parameters.
Module_Mixer* new_spmul_mixer(Globals* settings, const char* paramFile, const ProcessingParams& params, int channel);

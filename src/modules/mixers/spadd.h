// Spectral addition: input 1's complex spectrum times ampconst1 plus input 2's times
// ampconst2, the two weights constant or read from a break-point file ("time w1 w2").
#pragma once

#include "modules/mixers/mixer_model.h"

class SPAdd : public MixerModel {
public:
    int fct_read() override;
    void printParams(const Module_Mixer& mixer) override;
    int fct_copy() override;
    int fct_interpol(Module_Mixer& mixer) override;
    int compute(Module_Mixer& mixer, DataFrame& left, DataFrame& right, DataFrame& out) override;
};

// The addition mixer; with a file name its weights follow the file.
Module_Mixer* new_spadd_mixer(Globals* settings, const char* paramFile, const ProcessingParams& params, int channel);

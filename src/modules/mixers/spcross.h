// Cross synthesis of two amplitude/frequency spectra: weighted amplitudes plus a cross term,
// weighted frequencies, and the phase data of the input that dominates the frequency weights.
// The five weights are constants, a break-point file ("time X x Y y q") or, through a text
// "@a,b,c,d,e@", five parameter slots of the frames.
#pragma once

#include "modules/mixers/mixer_model.h"
#include "runtime/settings/paramhandler.h"

class SPCross : public MixerModel {
public:
    int fct_read() override;
    void printParams(const Module_Mixer& mixer) override;
    int fct_copy() override;
    int fct_interpol(Module_Mixer& mixer) override;
    int compute(Module_Mixer& mixer, DataFrame& left, DataFrame& right, DataFrame& out) override;

    float spsscale = 0.0f;      // phase-sync scale s, 0 .. 0.5
    ParameterHandler amp2exp;   // exponent of the cross term
    bool envelopeInput2 = false;  // input 2 is analysed with "lpc": its weights are dropped
};

// The cross-synthesis mixer. paramText: a break-point file name, a slot text, or null.
Module_Mixer* new_spcross_mixer(Globals* settings, const char* paramText, const ProcessingParams& params, int channel);

// True for "@...@" texts made only of '@', blanks, digits and commas.
bool is_cross_slot_text(const char* text);
// The slot text's five indices; the count read (fewer than five when the text is short).
// An index above the slot limit gives a ParameterError.
int parse_cross_slot_text(const char* text, int indices[5]);

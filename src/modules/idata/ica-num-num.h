// The sound input channel that steps through the file at a fixed hop ("num-num").
#pragma once

#include "modules/idata/icanal_sndio.h"

class Canal_Num_Num : public Module_Canal_sndio {
public:
    Canal_Num_Num(Globals* settings, InputParams* record, int channel, int track);

    int get_depl(double& displacement) override;
    void printParams() override;

    uint8_t mAtBreak = 0;
    double mNextBreak = 0.0;  // seconds
    double mIncrement = 0.0;  // samples
};

// The channel of one audio channel of an input whose type is "num-num"; any other type ends the run.
Module* new_canal_num_num(Globals* settings, InputParams* record, int channel, int track);

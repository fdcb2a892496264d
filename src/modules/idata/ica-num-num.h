// The sound input channel that steps through the file at a fixed hop, or at the adaptive hop that
// follows the time-varying parameters ("num-num").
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

private:
    // Input 2: input 1's first channel, when it has one.
    Module_Canal* firstChannelOfInput1() const;
    // This chain moves the break-point cursors on for its input.
    bool consumesBreaks() const;
    // Input 2 takes the hop of input 1's last frame; false when there is none to follow.
    bool followInput1();
};

// The channel of one audio channel of an input whose type is "num-num"; any other type ends the run.
Module* new_canal_num_num(Globals* settings, InputParams* record, int channel, int track);

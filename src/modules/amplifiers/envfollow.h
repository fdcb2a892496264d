// The envelope follower: reads the first break points of a "time power" file and passes the sound
// through unchanged.
#pragma once

#include "modules/amplifiers/ampli.h"

class EnvFollow : public AmpliModel {
public:
    using AmpliModel::AmpliModel;

    // Copies in to out: an output left unwritten would be silence or stale samples.
    int process(Module_Amplifier& amp, std::span<const float> in, std::span<float> out) override;
    void printParams() override;
    int fct_init(Module_Amplifier& amp) override;
    int fct_read(Module_Amplifier& amp) override;
    int fct_copy(Module_Amplifier& amp) override;
    int fct_interpol(Module_Amplifier& amp) override;

    double power = 1.0;
    double prevValue = 0.0;
    double nextValue = 0.0;
};

// The gain follower: multiplies the sound by a constant gain, or by a gain that follows a text
// file of "time gain" pairs, interpolated per sample.
#pragma once

#include "modules/amplifiers/ampli.h"

class GainFollow : public AmpliModel {
public:
    using AmpliModel::AmpliModel;

    int process(Module_Amplifier& amp, std::span<const float> in, std::span<float> out) override;
    void printParams() override;
    int fct_init(Module_Amplifier& amp) override;
    int fct_read(Module_Amplifier& amp) override;
    int fct_copy(Module_Amplifier& amp) override;
    int fct_interpol(Module_Amplifier& amp) override;
    // Restarts the file from its first pair when the time t runs backwards.
    int gainrewind(Module_Amplifier& amp, double t);

    double prevValue = 0.0;
    double nextValue = 0.0;
    double gain = 1.0;
};

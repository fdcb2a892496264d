// The two-input mixer. Its inputs are set when the second input's chain is joined (add_patch).
#pragma once

#include <cstdint>

#include "modules/module.h"

class Module_Mixer : public Module {
public:
    Module_Mixer(Globals* settings, int channel, uint32_t type);

    static const ClassTag& classTag();

    void* castTo(const ClassTag& tag) override;
    // Nothing to attach: add_patch has set both input frames.
    DataFrame* connect(DataFrame* left) override;

    int32_t fftSize = 0;    // connection limit of input 1's frame - 2
    double binWidth = 0.0;  // input 1's sample rate / fftSize
};

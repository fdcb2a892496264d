#include "modules/mixers/mixer.h"

Module_Mixer::Module_Mixer(Globals* settings, int channel, uint32_t type) : Module(settings, channel, 0, type) {}

const ClassTag& Module_Mixer::classTag() {
    static const ClassTag tag{"Module_Mixer"};
    return tag;
}

void* Module_Mixer::castTo(const ClassTag& tag) { return &tag == &classTag() ? this : nullptr; }

DataFrame* Module_Mixer::connect(DataFrame* left) { return left; }

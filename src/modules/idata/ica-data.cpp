#include "modules/idata/ica-data.h"

const ClassTag& Module_Canal_Data::classTag() {
    static const ClassTag tag{"Module_Canal_Data"};
    return tag;
}

Module_Canal_Data::Module_Canal_Data(Globals* settings, int channel, int track, uint32_t type)
    : Module_Canal_Base(settings, channel, track, type) {}

Module_Canal_Data::~Module_Canal_Data() = default;

void* Module_Canal_Data::castTo(const ClassTag& tag) {
    if (&tag == &classTag()) return this;
    return Module_Canal_Base::castTo(tag);
}

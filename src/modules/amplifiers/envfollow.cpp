/*
 * Copies the sound through and keeps a power value for the parameter printout. The factory takes
 * that value from the settings and, given a file, reads its first break points into the prev and
 * next pairs. process uses neither the points nor the power.
 */
#include "modules/amplifiers/envfollow.h"

#include <algorithm>
#include <new>

#include "runtime/langmessages.h"
#include "runtime/settings/processparams.h"
#include "runtime/util.h"

int EnvFollow::fct_init(Module_Amplifier& amp) {
    if (fct_read(amp) == -1) fatal_error("\n*** ERROR: %s\n", lang_getmessage("ampli-envelop:empty"));
    // A first point away from time 0 also becomes the previous point, moved back before all times,
    // so its value holds until it is reached. A point at 0 becomes current and the next one is
    // read ahead.
    if (nextTime != 0.0) {
        fct_copy(amp);
        prevTime = kAmpliTimeBefore;
    } else {
        fct_copy(amp);
        fct_read(amp);
    }
    return 1;
}

// No time order is imposed on this file.
int EnvFollow::fct_read(Module_Amplifier&) {
    double time = 0.0, value = 0.0;
    std::string rest;
    const int result = read_number_pair(paramStream, time, value, rest);
    if (result == 2) {
        nextTime = time;
        nextValue = value;
    }
    return result;
}

int EnvFollow::fct_copy(Module_Amplifier&) {
    prevTime = nextTime;
    prevValue = nextValue;
    return 1;
}

// Linear between the two points: from (0, 1) to (2, 3), time 0.5 gives 1 + 2 * 0.5 / 2 = 1.5.
int EnvFollow::fct_interpol(Module_Amplifier& amp) {
    power = prevValue + (nextValue - prevValue) * (amp.curTime - prevTime) / (nextTime - prevTime);
    return 1;
}

int EnvFollow::process(Module_Amplifier&, std::span<const float> in, std::span<float> out) {
    std::copy(in.begin(), in.end(), out.begin());
    return 0;
}

void EnvFollow::printParams() {
    print_info("\n%s\n", lang_getmessage("ampli-envelop:moduletype"));
    print_param_line(lang_getmessage("ampli-envelop:power"), power);
}

Module_Amplifier* new_envfollow(const char* paramText, Globals* settings, const ProcessingParams& proc, int channel) {
    Module_Amplifier* amp = nullptr;
    try {
        amp = new Module_Amplifier(settings, kModuleTypeEnvFollow, "envelope follower amplification module", channel);
        amp->model = std::make_unique<EnvFollow>(paramText);
    } catch (const std::bad_alloc&) {
        delete amp;
        fatal_error(lang_getmessage("general:dynamiccast"), "new_envfollow", "This");
    }
    // From here an exception while opening or reading the file frees the amplifier.
    std::unique_ptr<Module_Amplifier> owned(amp);
    auto& model = static_cast<EnvFollow&>(*amp->model);
    model.power = proc.mAmpGain;
    if (paramText) {
        model.paramStream = open_paramfile(paramText, false);
        model.fct_init(*amp);
    }
    return owned.release();
}

#include "modules/idata/ica-num-num.h"

#include <new>

#include "driver/globals.h"
#include "driver/krverror.h"
#include "driver/langmessages.h"
#include "modules/connexion.h"

namespace {

// The adaptive step follows the time-varying parameters; it is not part of the program yet.
void refuse_automatic_step(const InputParams& record) {
    if (record.mStepAuto)
        throw krv::ParameterError("Canal_Num_Num::Canal_Num_Num::", lang_getmessage("icanal:noautostep"), -1);
}

}  // namespace

Canal_Num_Num::Canal_Num_Num(Globals* settings, InputParams* record, int channel, int track)
    : Module_Canal_sndio(settings, record, channel, track, 1) {
    refuse_automatic_step(*record);
    mOutFrame->mKind = mType;
    mDescription = "module icanal num-num";
    placeFirstFrame();
    mAtBreak = 0;
    mIncrement = record->mStepSamples;
}

int Canal_Num_Num::get_depl(double& displacement) {
    if (mFirst) {
        firstDescription();
        displacement = 0.0;
        mStep = 0.0;
        return 0;
    }
    // Fixed step: mParOver equal segments over the hop.
    mStep = mIncrement;
    const int segments = mParOver;
    std::vector<double>& positions = mSegments.positions;
    positions.resize(static_cast<size_t>(segments) + 1);
    for (int i = 0; i <= segments; ++i) positions[static_cast<size_t>(i)] = mHopStart + i * mStep / segments;
    evalSegments();
    displacement = alignPosition(mHopStart + mStep) - mRefPos;
    return 0;
}

void Canal_Num_Num::printParams() {
    print_info("\n%s\n", lang_getmessage(mTrack == 0 ? "ica-num-num:moduletype" : "ica-num-num:moduletype-slave"));
    // The step limits of the adaptive step are printed here once it exists.
    print_param_line(lang_getmessage("ica-num-num:increment"), mIncrement);
    Module_Canal_sndio::printParams();
}

Module* new_canal_num_num(Globals* settings, InputParams* record, int channel, int track) {
    if (record->mInputType != "num-num")
        fatal_error("%s", lang_getmessage(track == 0 ? "krv:badchantype1" : "krv:badchantype2"));
    refuse_automatic_step(*record);
    try {
        return new Canal_Num_Num(settings, record, channel, track);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_canal_num_num", failure.what());
    }
}

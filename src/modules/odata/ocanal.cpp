/*
 * Gives output modules their common start and end. The constructor settles the output name and, on
 * the last channel, may create the progress clock; connect then takes the sample rate from the
 * incoming frames, and the destructor closes the stream and frees the clock. run does no work
 * here, so the writing is left to derived modules.
 */
#include "modules/odata/ocanal.h"

#include <cmath>

#include "modules/connexion.h"
#include "modules/idata/icanal_sndio.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"
#include "runtime/settings/globals.h"

bool is_playback_name(const std::string& name) { return name.find("@PLAY@") != std::string::npos; }

const ClassTag& Module_OCanal::classTag() {
    static const ClassTag tag{"Module_OCanal"};
    return tag;
}

void* Module_OCanal::castTo(const ClassTag& tag) { return &tag == &classTag() ? this : Module::castTo(tag); }

Module_OCanal::Module_OCanal(Globals* settings, int channel, uint32_t type) : Module(settings, channel, 0, type) {
    mKind = kKindOutput;
    const char* source = settings->mProc.mOutName ? settings->mProc.mOutName : "stdout";
    const std::string name = source;
    // Neither name is a path, so the sound directory must not be applied. Only a leading marker
    // counts here, whereas is_playback_name finds it anywhere.
    if (name == "stdout" || name.rfind("@PLAY@", 0) == 0)
        mOutName = name;
    else
        mOutName = applySoundDir(source);

    const float step = settings->mOutput[0].mT;
    if (step != 0.0f && isLastChannel()) {  // a NaN step counts as given
        const double begin = settings->mFirstInputBegin ? settings->mFirstInputBegin->seconds : 0.0;
        mProgress = horloge_new(begin, settings->mEffDuration, 4, step);
    }
}

Module_OCanal::~Module_OCanal() {
    // stdout belongs to the process and stays open.
    if (mStream && mStream != stdout) std::fclose(mStream);
    horloge_free(mProgress);
}

bool Module_OCanal::isLastChannel() const { return mChannel + 1 == mGlobals->mNumChannels; }

int Module_OCanal::run(bool) { return 0; }

void Module_OCanal::printParams() {
    if (is_playback_name(mOutName)) return;
    print_param_line(lang_getmessage("ocanal:filename"), mOutName.c_str());
}

DataFrame* Module_OCanal::connect(DataFrame* left) {
    mSampleRate = static_cast<float>(left->mHeader.mSampleRate);
    return Module::connect(left);
}

// The amplifier module: connection to a signal frame and the per-frame step that hands the
// frame's valid samples to the model.
#include "modules/amplifiers/ampli.h"

#include <algorithm>
#include <cctype>

#include "modules/connexion.h"
#include "runtime/cnumber.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/timeposition.h"

AmpliModel::~AmpliModel() {
    if (paramStream) std::fclose(paramStream);
}

Module_Amplifier::Module_Amplifier(Globals* settings, uint32_t type, const char* description, int channel)
    : Module(settings, channel, 0, type) {
    mDescription = description;
    mKind = kKindProcessing;
}

DataFrame* Module_Amplifier::connect(DataFrame* left) {
    if (left->mCode != kReprSignal) fatal_error("\n*** ERROR: %s\n", lang_getmessage("ampli:connectformaterror"));
    delete mOutFrame;
    mOutFrame = nullptr;
    mOutFrame = new_dataframe(left->mLimit, kReprSignal, false);
    mOutFrame->mWriter = this;
    frameSize = left->mLimit;
    DataFrame* result = Module::connect(left);
    sampleRate = left->mHeader.mSampleRate;
    if (model) model->fct_connect(*this);
    // The synthesis reads channel 0's start the same way; without a sample position it is 0.
    const TimePosition* begin = mGlobals ? mGlobals->mFirstInputBegin : nullptr;
    lastTime = begin && begin->hasSamples() && sampleRate > 0.0 ? static_cast<double>(begin->samples) / sampleRate : 0.0;
    return result;
}

int Module_Amplifier::run(bool) {
    const DataFrame& in = *mInFrame;
    DataFrame& out = *mOutFrame;
    out.mHeader = in.mHeader;
    out.mLimit = in.mLimit;
    if (out.mHeader.mEndOfData || out.mHeader.origTimes.empty()) return kRunEnd;
    out.mCode = in.mCode;
    out.mKind = in.mKind;
    // What the model writes is not known to be silence (an echo rings on).
    out.mZeroFrame = 0;
    curTime = in.mHeader.mTime;
    // The valid count, not the header's step: a stretched synthesis block's step is a sum of
    // input-time steps and may exceed the block.
    nSamples = in.mHeader.mSampleCount;
    if (out.mData.size() != in.mData.size()) out.resize(in.mData.size(), true);
    const int n = std::clamp(nSamples, 0, in.mData.size());
    const int result = model->process(*this, std::span<const float>(in.mData.data(), static_cast<size_t>(n)),
                                      std::span<float>(out.mData.data(), static_cast<size_t>(n)));
    firstRun = false;
    return result;
}

void Module_Amplifier::printParams() {
    if (model) model->printParams();
}

int read_number_pair(std::FILE* stream, double& first, double& second, std::string& rest) {
    double values[2] = {0.0, 0.0};
    std::string firstToken;
    for (int k = 0; k < 2; ++k) {
        int c = std::fgetc(stream);
        while (c != EOF && std::isspace(c)) c = std::fgetc(stream);
        if (c == EOF) {
            // A lone number at the end is a pair without its value.
            if (k == 1) rest = firstToken;
            return k == 0 ? -1 : 0;
        }
        std::string token;
        while (c != EOF && !std::isspace(c)) {
            token.push_back(static_cast<char>(c));
            c = std::fgetc(stream);
        }
        const char* end = token.c_str();
        values[k] = krv::c_strtod(token.c_str(), &end);
        if (end == token.c_str() || *end != '\0') {
            rest = token;
            while (c != EOF && c != '\n' && c != '\r') {
                rest.push_back(static_cast<char>(c));
                c = std::fgetc(stream);
            }
            return 0;
        }
        if (c != EOF) std::ungetc(c, stream);
        if (k == 0) firstToken = token;
    }
    first = values[0];
    second = values[1];
    return 2;
}

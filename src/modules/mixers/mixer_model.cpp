/*
 * Moves the mixer's parameters along with time and creates the mixer that holds them. With a
 * parameter file, openAndReadFirst() loads the first break point and fct_update() then steps
 * through the rest using the virtual copy, read and interpolate operations. Without one, values
 * come from slots in input 1's header, or stay at the constants new_mixer() took from the
 * settings. The base operations do no work, so a concrete model overrides those it needs.
 */
#include "modules/mixers/mixer_model.h"

#include <cctype>
#include <new>
#include <string>

#include "modules/connexion.h"
#include "modules/mixers/mixer.h"
#include "runtime/cnumber.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/util.h"

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips white space; the first other character, or EOF.
int skip_space(std::FILE* stream) {
    int c;
    do c = std::getc(stream);
    while (c != EOF && is_space(c));
    return c;
}

}  // namespace

int scan_first_line(std::FILE* stream, double* values, int count) {
    for (int read = 0; read < count; ++read) {
        int c = skip_space(stream);
        if (c == EOF) return read == 0 ? EOF : read;
        std::string token;
        while (c != EOF && !is_space(c)) {
            token.push_back(static_cast<char>(c));
            c = std::getc(stream);
        }
        if (c != EOF) std::ungetc(c, stream);
        const char* end = token.c_str();
        const double value = krv::c_strtod(token.c_str(), &end);
        // A token that does not begin with a number ends the scan uncounted: "0.5 1 x" with a
        // count of 3 returns 2.
        if (end == token.c_str()) return read;
        values[read] = value;
        // Text glued to the number stops the scan as it would stop a formatted scan.
        if (*end) return read + 1;
    }
    // The first character of the next line is put back, so the following read starts on it; blank
    // lines in between are swallowed.
    const int c = skip_space(stream);
    if (c != EOF) std::ungetc(c, stream);
    return count;
}

MixerModel::~MixerModel() {
    if (paramStream) std::fclose(paramStream);
}

void MixerModel::printParams(const Module_Mixer&) {}

int MixerModel::fct_interpol(Module_Mixer&) { return 1; }

int MixerModel::compute(Module_Mixer&, DataFrame&, DataFrame&, DataFrame&) { return 0; }

void MixerModel::openAndReadFirst(Module_Mixer& mixer, int count) {
    paramStream = open_paramfile(paramFile, false);
    // The zeros stand in for values the line lacks: "2.0 0.5" with a count of 5 sets ampconst1 to
    // 0.5 and the other four parameters to 0. Only an empty file is fatal.
    double line[1 + kMixerParams] = {};
    if (scan_first_line(paramStream, line, 1 + count) == EOF)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("mixer:fileempty"));
    nextTime = line[0];
    for (int i = 0; i < count; ++i) {
        nextValue[i] = line[1 + i];
        prevValue[i] = nextValue[i];
        mixer.param(i) = static_cast<float>(nextValue[i]);
    }
    // The distance keeps the divisor in interpolate() from being zero, and as both break points
    // hold equal values, the result is the first line's value at any time before it.
    prevTime = nextTime - kBeforeAllTimes;
}

void MixerModel::interpolate(Module_Mixer& mixer, int count) const {
    // With 0.2 at time 1 and 0.6 at time 3, time 1.5 gives position 0.25 and value 0.3. The two
    // times must differ.
    const double position = (mixer.curTime - prevTime) / (nextTime - prevTime);
    for (int i = 0; i < count; ++i)
        mixer.param(i) = static_cast<float>(prevValue[i] + position * (nextValue[i] - prevValue[i]));
}

void MixerModel::fct_update(Module_Mixer& mixer, const DataFrame& left) {
    if (paramStream) {
        const double t = mixer.curTime;
        // Time went back: extrapolate from the current pair instead of reading again.
        if (prevTime > t) prevTime = t - 1.0;
        // One step may pass several break points. The copy must precede the read, which overwrites
        // the next values. An overriding fct_read() has to raise nextTime or return -1 in the end,
        // or this loop does not finish.
        while (t >= nextTime && !paramEnd) {
            fct_copy();
            if (fct_read() == -1) paramEnd = true;
        }
        if (!paramEnd) fct_interpol(mixer);
        return;
    }
    const norvix::Vector<double>& slots = left.mHeader.mVecF;
    const int entries = std::min<int>(kMixerParams, static_cast<int>(mixer.slotIndex.size()));
    for (int i = 0; i < entries; ++i) {
        const int index = mixer.slotIndex[i];
        // An index that is negative or beyond the slots leaves its parameter as it was.
        if (index >= 0 && index < slots.size()) mixer.param(i) = static_cast<float>(slots[index]);
    }
}

Module_Mixer* new_mixer(Globals* settings, const ProcessingParams& params, int channel) {
    try {
        auto* mixer = new Module_Mixer(settings, channel, static_cast<uint32_t>(params.mMixerType));
        mixer->mKind = kKindMixer;
        mixer->ampconst1 = params.mX;
        mixer->ampconst2 = params.mX2;
        mixer->phaseconst1 = params.mY;
        mixer->phaseconst2 = params.mY2;
        mixer->cofactor = params.mQ;
        return mixer;
    } catch (const std::bad_alloc& failure) {
        // fatal_error() does not return, so this path needs no result.
        fatal_error(lang_getmessage("analyse:modallocerror"), "new_mixer", failure.what());
    }
}

/*
 * Sets up and drives a cross-synthesis mixer whose five weights come from constants, a break-point
 * file or parameter slots. The factory tests its text for the slot form first and takes any other
 * text as a file name. With a file, fct_read, fct_copy and fct_interpol maintain two neighbouring
 * break-points of five values. compute evaluates the exponent at the mixer's current time and
 * passes it, with the mixer's current weights, to mixercross2. The slot vector in the global
 * settings is shared state, which the factory grows and seeds with the starting weights.
 */
#include "modules/mixers/spcross.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "modules/connexion.h"
#include "modules/mixers/mixer.h"
#include "modules/mixers/mixercross2.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/util.h"

// Only the outer shape and the characters are tested, so "@@" passes here too; counting the
// numbers is left to parse_cross_slot_text. A null text has length 0 and gives false.
bool is_cross_slot_text(const char* text) {
    const size_t length = text ? std::strlen(text) : 0;
    if (length < 2 || text[0] != '@' || text[length - 1] != '@') return false;
    return std::strspn(text, "@ 0123456789,") == length;
}

int parse_cross_slot_text(const char* text, int indices[5]) {
    // As a scan of "@%d,%d,%d,%d,%d@": blanks before each number, a comma between them.
    const char* p = text;
    if (*p != '@') return 0;
    ++p;
    int count = 0;
    bool tooLarge = false;
    for (; count < 5; ++count) {
        while (*p == ' ') ++p;
        if (*p < '0' || *p > '9') break;
        long value = 0;
        // Capped at every digit, value stays at or below 2^40, so the next step of times ten plus
        // nine still fits a 64-bit long.
        for (; *p >= '0' && *p <= '9'; ++p) value = std::min<long>(value * 10 + (*p - '0'), 1L << 40);
        if (value > ParameterHandler::kMaxSlotIndex) tooLarge = true;
        indices[count] = static_cast<int>(std::min<long>(value, std::numeric_limits<int>::max()));
        // A number without a comma after it still counts, hence the increment before leaving the
        // loop: "@3,7@" stores 3 and 7 and gives a count of 2.
        if (count < 4) {
            if (*p != ',') {
                ++count;
                break;
            }
            ++p;
        }
    }
    // A short list is reported by its count alone, even if it holds an index above the limit,
    // because the factory already ends the run on fewer than five.
    if (tooLarge && count == 5) {
        // A larger index would have the shared slot vector grow to that size.
        std::string message;
        format_string(message, lang_getmessage("general:badslotindex"), text, ParameterHandler::kMaxSlotIndex);
        throw krv::ParameterError("new_spcross_mixer::", message, -1);
    }
    return count;
}

Module_Mixer* new_spcross_mixer(Globals* settings, const char* paramText, const ProcessingParams& params,
                                int channel) {
    std::unique_ptr<Module_Mixer> mixer(new_mixer(settings, params, channel));
    mixer->mDescription = "spectral cross mixing module";
    auto model = std::make_unique<SPCross>();
    SPCross& cross = *model;
    mixer->model = std::move(model);
    cross.paramFile = paramText;
    cross.spsscale = params.mCrossPs;
    cross.envelopeInput2 = settings->mAnalysis[1].mAnalysisName == "lpc";
    cross.amp2exp.initParam(params.mCrossExp, settings->mHostUserData, channel, 0.5f);
    if (!paramText) return mixer.release();

    if (is_cross_slot_text(paramText)) {
        int indices[5] = {};
        if (parse_cross_slot_text(paramText, indices) < 5)
            fatal_error("\n*** ERROR: %s\n", lang_getmessage("mixer:fileempty"));
        mixer->slotIndex.assign(indices, indices + 5);
        norvix::Vector<double>& slots = settings->mHostUserData;
        int largest = 0;
        for (int index : indices) largest = std::max(largest, index);
        // The vector is grown only when needed, and before the writes below, so that each index is
        // in range: slots 0, 1, 2, 3 and 9 need a size of 10.
        if (largest >= slots.size()) slots.resize_fill(largest + 1, std::numeric_limits<double>::quiet_NaN());
        // The weights go out in parameter order. When an index repeats, the later weight
        // overwrites the earlier one: "@2,2,3,4,5@" leaves param(1) in slot 2.
        for (int i = 0; i < kMixerParams; ++i) slots[indices[i]] = mixer->param(i);
        return mixer.release();
    }
    cross.openAndReadFirst(*mixer, kMixerParams);
    return mixer.release();
}

int SPCross::fct_read() {
    char* line = read_paramline(paramStream);
    if (!line) return -1;
    read_paramfield(&line, &nextTime, 2, true);
    for (double& value : nextValue) read_paramfield(&line, &value, 2, true);
    // An envelope of input 2 has no amplitudes or frequencies of its own to weigh.
    if (envelopeInput2) nextValue[kAmp2] = nextValue[kPhase2] = 0.0;
    return 1;
}

int SPCross::fct_copy() {
    prevTime = nextTime;
    for (int i = 0; i < kMixerParams; ++i) prevValue[i] = nextValue[i];
    return 1;
}

int SPCross::fct_interpol(Module_Mixer& mixer) {
    interpolate(mixer, kMixerParams);
    return 1;
}

void SPCross::printParams(const Module_Mixer& mixer) {
    print_info("\n%s\n", lang_getmessage("mixer-cross:moduletype"));
    if (paramStream) {
        print_param_line(lang_getmessage("mixer:fromfile"), paramFile);
    } else {
        print_param_line(lang_getmessage("mixer:ampconst1"), double(mixer.ampconst1));
        print_param_line(lang_getmessage("mixer:ampconst2"), double(mixer.ampconst2));
        print_param_line(lang_getmessage("mixer:phaseconst1"), double(mixer.phaseconst1));
        print_param_line(lang_getmessage("mixer:phaseconst2"), double(mixer.phaseconst2));
        print_param_line(lang_getmessage("mixer:cofactor"), double(mixer.cofactor));
    }
    print_param_line(lang_getmessage("mixer-cross:spsscale"), double(spsscale));
    // A varying exponent has no single value to show, so its smallest and largest are printed.
    if (amp2exp.isConstant())
        print_param_line(lang_getmessage("mixer-cross:amp2exp"), amp2exp.getValue(0.0, mixer.mGlobals->mHostUserData));
    else
        print_param_line(lang_getmessage("mixer-cross:amp2exp2"), amp2exp.minValue(), amp2exp.maxValue());
}

int SPCross::compute(Module_Mixer& mixer, DataFrame& left, DataFrame& right, DataFrame& out) {
    double e = amp2exp.getValue(mixer.curTime, left.mHeader.mVecF);
    // Written as a negated test so that NaN, which fails every comparison, is caught as well. Zero
    // and negative exponents are also raised to FLT_EPSILON: 0.5 passes unchanged, -1 becomes
    // about 1.2e-7.
    if (!(e >= FLT_EPSILON)) e = FLT_EPSILON;
    mixercross2(left, right, out, mixer.ampconst1, mixer.ampconst2, mixer.phaseconst1, mixer.phaseconst2,
                mixer.cofactor, e, spsscale);
    return 0;
}

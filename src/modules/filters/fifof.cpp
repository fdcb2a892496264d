/*
 * Turns each break point of a formant parameter file into a complete filter response and leaves
 * the values between break points to the template base class. A call of fct_read() parses the next
 * formant set into formants, takes its time as nextTime and evaluates the set at specSize points
 * into nextGab. prevTime is only compared here, so it must already hold the preceding break
 * point's time when fct_read() runs.
 */
#include "modules/filters/fifof.h"

#include <new>
#include <string>

#include "runtime/langmessages.h"
#include "runtime/settings/filterspec.h"
#include "runtime/util.h"

Module* new_fifof_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                         int combineMode, bool seekBack, Globals* settings, int channel, int track) {
    std::string options = spec.type ? spec.type : "";
    // The switch is cut out of a local copy, so spec.type stays unchanged; its presence turns
    // extrapolation off.
    const bool noExtrapolation = erase_substring(options, "-noex");
    try {
        return new Fifof_Filtre(spec.param, response, phaseFlag, apply, combineMode, !noExtrapolation, seekBack,
                                settings, channel, track);
    } catch (const std::bad_alloc&) {
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("filtre-fifof:allocerror"));
    }
}

Fifof_Filtre::Fifof_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                           int combineMode, bool extrapolate, bool seekBack, Globals* settings, int channel,
                           int track)
    : Gabarit_Filtre(paramFile, response, phaseFlag, apply, combineMode, false, seekBack, settings, extrapolate,
                     false, channel, track, kType),
      formants(std::make_unique<FormantSet>()) {
    mDescription = "fifof filter module";
}

Fifof_Filtre::~Fifof_Filtre() = default;

void Fifof_Filtre::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-fifof:moduletype"));
    Module_Filtre_Mode::printParams();
    print_param_line(lang_getmessage("filtre-fof:nformants"), formants->count());
    print_param_line(lang_getmessage("filtre-para:extrapolate"), extrapolate ? "yes" : "no");
}

int Fifof_Filtre::fct_read() {
    if (readFormants(*formants, paramStream, paramFile) == -1) return -1;
    nextTime = formants->time;
    // Equal times pass, so two break points may share a time; only a step backwards is fatal.
    if (prevTime > nextTime) fatal_error(lang_getmessage("general:badtimeorder"), paramFile);
    nextGab->npoints = specSize;
    formantSetResponse(*formants, sampleRate, nextGab->amp);
    return 1;
}

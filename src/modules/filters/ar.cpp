/*
 * A filter that leaves the combined response as it finds it. Its parameter callbacks report
 * success without reading or computing anything, and run_ad acts only in Direct mode with separate
 * input and output frames, where the spectrum still has to reach the output.
 */
#include "modules/filters/ar.h"

#include <new>

#include "modules/connexion.h"
#include "runtime/langmessages.h"
#include "runtime/settings/filterspec.h"

Module* new_ar_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                      int combineMode, bool seekBack, Globals* settings, int channel, int track) {
    try {
        // The constructor passes fixed true and false where the band filter passes its extrapolate
        // and transparent options.
        return new AR_Filtre(spec.param, response, phaseFlag, apply, combineMode, seekBack, settings, channel, track);
    } catch (const std::bad_alloc&) {
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("filtre-arma:allocerror"));
    }
}

AR_Filtre::AR_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                     int combineMode, bool seekBack, Globals* settings, int channel, int track)
    : Module_Filtre_Mode(paramFile, response, phaseFlag, apply, combineMode, seekBack, settings, true, false, channel,
                         track, kType) {
    mDescription = "ar filter module";
    // Its reader is never stepped.
    paramDriven = 0;
}

void AR_Filtre::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-arma:moduletype"));
    Module_Filtre_Mode::printParams();
}

// When both frames are the same object, the spectrum is already in place and nothing is copied.
void AR_Filtre::run_ad() {
    // Contributes nothing; alone in Direct mode it passes the spectrum on.
    if (combineMode == kCombineDirect && mOutFrame != mInFrame) {
        copyInputSpectrum();
        // Bin frequencies go along only if the input has them ready.
        if (mInFrame->mFreqReady) swap_frequencies(*mOutFrame, *mInFrame);
    }
}

int AR_Filtre::fct_init() { return 1; }
int AR_Filtre::fct_read() { return 1; }
int AR_Filtre::fct_copy() { return 1; }
int AR_Filtre::fct_interpol() { return 1; }

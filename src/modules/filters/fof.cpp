/*
 * Interpolates formant break points to the frame time and turns them into the gain curve that the
 * base class uses. The base reader drives it: fct_read() fills the next set, fct_copy() moves it
 * to the previous one, and fct_interpol() blends the two into the current set and writes its
 * response to curGab. The sets are created in connect(), so no read, copy or interpolation may
 * come before it.
 */
#include "modules/filters/fof.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>
#include <string>

#include "runtime/langmessages.h"
#include "runtime/settings/filterspec.h"
#include "runtime/util.h"

Module* new_fof_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                       int combineMode, bool seekBack, Globals* settings, int channel, int track) {
    std::string options = spec.type ? spec.type : "";
    // Extrapolation is on unless the type text contains "-noex".
    const bool noExtrapolation = erase_substring(options, "-noex");
    try {
        return new Fof_Filtre(spec.param, response, phaseFlag, apply, combineMode, !noExtrapolation, seekBack,
                              settings, channel, track);
    } catch (const std::bad_alloc&) {
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("filtre-fof:allocerror"));
    }
}

Fof_Filtre::Fof_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                       int combineMode, bool extrapolate, bool seekBack, Globals* settings, int channel, int track)
    : Gabarit_Filtre(paramFile, response, phaseFlag, apply, combineMode, false, seekBack, settings, extrapolate,
                     false, channel, track, kType) {
    mDescription = "fof filter module";
}

Fof_Filtre::~Fof_Filtre() = default;

void Fof_Filtre::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-fof:moduletype"));
    Module_Filtre_Mode::printParams();
    print_param_line(lang_getmessage("filtre-fof:nformants"), prevFormants ? prevFormants->count() : 0);
    print_param_line(lang_getmessage("filtre-para:extrapolate"), extrapolate ? "yes" : "no");
}

DataFrame* Fof_Filtre::connect(DataFrame* left) {
    // Made before the base connects, because the reading methods dereference these sets without a
    // test.
    prevFormants = std::make_unique<FormantSet>();
    nextFormants = std::make_unique<FormantSet>();
    curFormants = std::make_unique<FormantSet>();
    return Gabarit_Filtre::connect(left);
}

int Fof_Filtre::fct_read() {
    if (readFormants(*nextFormants, paramStream, paramFile) == -1) return -1;
    nextTime = nextFormants->time;
    if (prevTime > nextTime) fatal_error(lang_getmessage("general:badtimeorder"), paramFile);
    // Formants are paired by index, so their number may not change between break points. The first
    // read is exempt, as the previous set is still empty.
    if (prevFormants->count() > 0 && nextFormants->count() != prevFormants->count())
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("filtre:nbands"));
    return 1;
}

int Fof_Filtre::fct_copy() {
    *prevFormants = *nextFormants;
    prevTime = nextTime;
    return 1;
}

int Fof_Filtre::fct_interpol() {
    const double t = curTime, t0 = prevTime, t1 = nextTime;
    float weight = static_cast<float>((t - t0) / (t1 - t0));
    // Two break points at the same time divide by zero; the weight then becomes 1 and the later
    // one is used.
    if (!std::isfinite(weight)) weight = 1.0f;
    const FormantSet& prev = *prevFormants;
    const FormantSet& next = *nextFormants;
    FormantSet& cur = *curFormants;
    cur.resize(next.count());
    const int n = std::min(next.count(), prev.count());
    auto linear = [weight](float a, float b) { return a + weight * (b - a); };
    // A zero amplitude would make the logarithms -inf and the mean NaN.
    auto logOf = [](float a) { return std::log(std::max(a, FLT_MIN)); };
    for (int i = 0; i < n; ++i) {
        cur.freq[i] = linear(prev.freq[i], next.freq[i]);
        cur.bandwidth[i] = linear(prev.bandwidth[i], next.bandwidth[i]);
        cur.attack[i] = linear(prev.attack[i], next.attack[i]);
        const float from = logOf(prev.amp[i]);
        // Halfway between amplitudes 1 and 0.01 this gives 0.1, equal steps in dB, where a linear
        // mean would give 0.505.
        cur.amp[i] = std::exp(from + weight * (logOf(next.amp[i]) - from));
    }
    cur.time = t;
    // Recomputes the whole curve from the interpolated set, overwriting the gains of the previous
    // frame.
    formantSetResponse(cur, sampleRate, curGab->amp);
    return 1;
}

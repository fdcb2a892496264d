/*
 * Gates the chain response with one on/off mask per frame, decoded from run lengths. connect sizes
 * gains to the spectrum, and each run_ad then consumes exactly one mask from paramStream before
 * merging it. The stream position is therefore the only link between mask and frame, and no time
 * stamps are read. The output spectrum itself is not written here.
 */
#include "modules/filters/comgab.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/langmessages.h"

Module* new_comgab_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                          int combineMode, bool seekBack, Globals* settings, int channel, int track) {
    // Masks are read one per frame, strictly forward.
    if (seekBack) fatal_error("%s", lang_getmessage("filtre-compressed-gab:only-forward"));
    try {
        return new COMGab_Filtre(spec.param, response, phaseFlag, apply, combineMode, settings, channel, track);
    } catch (const std::bad_alloc&) {
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("filtre-compressed-gab:allocerror"));
    }
}

COMGab_Filtre::COMGab_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                             int combineMode, Globals* settings, int channel, int track)
    : Gabarit_Filtre(paramFile, response, phaseFlag, apply, combineMode, false, false, settings, true, false, channel,
                     track, kType) {
    paramDriven = 0;
    mDescription = "compressed gabarit filter module";
    // Run lengths are raw two-byte integers, which a text-mode stream could alter on some
    // platforms.
    reopenBinary();
}

void COMGab_Filtre::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-compressed-gab:moduletype"));
    Module_Filtre_Mode::printParams();
}

DataFrame* COMGab_Filtre::connect(DataFrame* left) {
    Module_Filtre_Mode::connect(left);
    createRecords();
    fillFlatPoints();
    // Ones leave gains already set unchanged under a product, should the file hold no mask at all.
    gains.resize_fill(specSize, 1.0f);
    return left;
}

// The first run always has gain 0. With 8 bins, runs 3, 2, 3 give 0 0 0 1 1 0 0 0; a mask that
// opens with ones starts with a run of length 0.
void COMGab_Filtre::readMask() {
    const int nbins = gains.size();
    int i = 0;
    double gain = 0.0;
    while (paramStream) {
        unsigned char bytes[2];
        if (std::fread(bytes, 1, sizeof bytes, paramStream) != sizeof bytes) break;
        int16_t run = 0;
        std::memcpy(&run, bytes, sizeof bytes);
        // Clamped to the bins left, so an overlong run cannot write past gains; a zero or negative
        // run fills nothing but still flips the gain.
        const int length = std::min<int>(run, nbins - i);
        if (length > 0) {
            std::fill(gains.data() + i, gains.data() + i + length, static_cast<float>(gain));
            i += length;
        }
        gain = 1.0 - gain;
        // Stopping as soon as the bins are full leaves the stream at the first run of the next
        // mask.
        if (i >= nbins) break;
    }
}

void COMGab_Filtre::mergeGains(ResponsePair* r, int n) const {
    if (combineMode == kCombineMax) {
        // An unset pair, with its negative gain, is replaced even by a mask gain of 0.
        for (int k = 0; k < n; ++k)
            if (gains[k] > r[k].gain) r[k].gain = gains[k];
        return;
    }
    for (int k = 0; k < n; ++k) {
        if (r[k].gain >= 0.0f)
            r[k].gain = r[k].gain * gains[k];
        else
            r[k] = ResponsePair{gains[k], 0.0f};
    }
}

void COMGab_Filtre::run_ad() {
    readMask();
    mergeGains(response.data(), std::min(gains.size(), static_cast<int>(response.size())));
}

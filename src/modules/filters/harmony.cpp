/*
 * Reads harmonic filter records from a binary float stream and turns each into the next template.
 * new_harm_filtre splits the extrapolation option off the type string and builds the filter, whose
 * constructor calls reopenBinary before any record is read. Each fct_read call then takes one
 * record of time, kind, spacing and values, lays the values out as break points at multiples of
 * the spacing, and lets resamplePoints spread them over the bins of nextGab.
 */
#include "modules/filters/harmony.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "runtime/langmessages.h"
#include "runtime/settings/filterspec.h"
#include "runtime/util.h"

namespace {

[[noreturn]] void harmony_error(const char* key) { fatal_error("\n*** ERROR: %s\n", lang_getmessage(key)); }

// More harmonics than any file of a few gigabytes can hold.
constexpr double kMostHarmonics = double(1 << 28);

// False on a missing stream or a short read, with value left untouched; the bytes are taken in the
// machine's own order.
bool read_float(std::FILE* stream, float& value) {
    unsigned char bytes[4];
    if (!stream || std::fread(bytes, 1, sizeof bytes, stream) != sizeof bytes) return false;
    std::memcpy(&value, bytes, sizeof bytes);
    return true;
}

}  // namespace

Module* new_harm_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                        int combineMode, bool seekBack, Globals* settings, int channel, int track) {
    std::string options = spec.type ? spec.type : "";
    const bool noExtrapolation = erase_substring(options, "-noex");
    try {
        return new Harm_Filtre(spec.param, response, phaseFlag, apply, combineMode, !noExtrapolation, seekBack,
                               settings, channel, track);
    } catch (const std::bad_alloc&) {
        harmony_error("filtre-harmony:allocerror");
    }
}

Harm_Filtre::Harm_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                         int combineMode, bool extrapolate, bool seekBack, Globals* settings, int channel, int track)
    : Gabarit_Filtre(paramFile, response, phaseFlag, apply, combineMode, false, seekBack, settings, extrapolate, false,
                     channel, track, kType) {
    mDescription = "harmony filter module";
    reopenBinary();
}

void Harm_Filtre::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-harmony:moduletype"));
    Module_Filtre_Mode::printParams();
}

// Returns -1 when no further time can be read, which ends the records; once a time has been read,
// a missing or bad field is fatal.
int Harm_Filtre::fct_read() {
    float time = 0.0f;
    if (!read_float(paramStream, time)) return -1;
    nextTime = time;
    if (prevTime > nextTime) fatal_error(lang_getmessage("general:badtimeorder"), paramFile);

    float kind = 0.0f, spacing = 0.0f;
    if (!read_float(paramStream, kind) || !read_float(paramStream, spacing)) harmony_error("filtre-harmony:badformat");
    // Truncated toward zero, as an integer conversion would.
    gabmode = kind > -2.0f && kind < 4.0f ? static_cast<int32_t>(kind) : -1;
    // Kinds outside the tested range, NaN included, became -1 without a cast, whose result would
    // be undefined for them; 2.9 counts as 2.
    if (gabmode < 1 || gabmode > 3) harmony_error("filtre-harmony:badformat");
    // A Nyquist frequency of 22050 with spacing 100 gives 220 harmonics; a spacing above Nyquist
    // gives 0 and is refused.
    const double harmonics = std::isfinite(spacing) && spacing > 0.0f ? std::floor(nyquist / spacing) : 0.0;
    if (!(harmonics >= 1.0) || harmonics > kMostHarmonics) harmony_error("filtre-harmony:badformat");
    const int count = static_cast<int>(harmonics);
    const int perHarmonic = gabmode == 3 ? 2 : 1;
    if (!read_float_values(paramStream, int64_t(count) * perHarmonic, gabValues))
        harmony_error("filtre-harmony:badformat");
    if (gabmode != 1) ampOnly = 0;

    Gabarit list(0);
    list.points.assign(static_cast<size_t>(count) + 1, GabaritPoint{});
    double freq = 0.0;
    for (int i = 1; i <= count; ++i) {
        freq += spacing;
        const float* v = gabValues.data() + (i - 1) * perHarmonic;
        GabaritPoint& point = list.points[i];
        point.freq = freq;
        point.amp = gabmode == 2 ? 1.0f : v[0];
        point.phase = gabmode == 1 ? 0.0f : gabmode == 2 ? v[0] : v[1];
    }
    list.points[0] = GabaritPoint{0.0, list.points[1].amp, list.points[1].phase};
    // The last harmonic's values reach past the Nyquist frequency.
    list.points[count].freq = nyquist + 1e-5;
    list.npoints = count + 1;
    // resamplePoints refuses a range that reaches past the last break point, which is why harmonic
    // 220 of that example was moved from 22000 to just above 22050.
    resamplePoints(list, *nextGab, static_cast<float>(nyquist), nextGab->bins());
    phaseStep();
    return 1;
}

/*
 * Scales the envelope of a template filter in the log domain, with one break-point curve for its
 * shape around the mean level and another for the level itself. The factory splits the parameter
 * text, and the constructors turn its last two parts into curves. fct_read rewrites a new record
 * as log deviations and samples both curves at its time, fct_copy hands these values on as the
 * previous ones, and fct_interpol blends the two sides and returns to linear amplitudes. A record
 * and its s, m and level values must therefore always move together.
 */
#include "modules/filters/envscal.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <new>

#include "PELMAR_SDIF/pelmar/sdifexception.h"
#include "modules/analysis/envelope/envscaling.h"
#include "modules/connexion.h"
#include "norvix/norvix_routines.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/filterspec.h"
#include "runtime/util.h"

// Only the first two commas separate: "a,b,c,d" gives "a", "b" and "c,d". Without a comma the
// function must return early, as npos + 1 wraps to 0 and the whole text would be taken again as
// the envelope part.
EnvScaleTexts split_envscal_text(const std::string& text) {
    EnvScaleTexts parts;
    const size_t first = text.find(',');
    parts.templateFile = text.substr(0, first);
    if (first == std::string::npos) return parts;
    const std::string rest = text.substr(first + 1);
    const size_t second = rest.find(',');
    parts.envelope = rest.substr(0, second);
    if (second != std::string::npos) parts.level = rest.substr(second + 1);
    return parts;
}

// Looks at the characters only, not at the form of the number: "1e-3" is a constant, while "+2" or
// "1E3" contains a character outside the set and is taken as a file name.
bool is_constant_text(const std::string& text) {
    return !text.empty() && text.find_first_not_of("-0123456789.e") == std::string::npos;
}

Module* new_envscal_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                           int combineMode, bool seekBack, Globals* settings, int channel, int track) {
    std::string options = spec.type ? spec.type : "";
    const bool noExtrapolation = erase_substring(options, "-noex");
    const bool meanLog = erase_substring(options, "-ml");
    const bool energy = erase_substring(options, "-en");
    // When both options are given, -ml wins over -en; with neither, the level is the percentage
    // mean.
    const int levelMode = meanLog ? kEnvLevelMeanLog : energy ? kEnvLevelEner : kEnvLevelPercMean;
    try {
        EnvScaleTexts texts = split_envscal_text(spec.param ? spec.param : "");
        auto templateFile = std::make_unique<std::string>(texts.templateFile);
        if (is_sdif_paramfile(templateFile->c_str()))
            return new EnvScale_Filtre(Module_Filtre::SdifFile{}, std::move(templateFile), texts.envelope, texts.level,
                                       levelMode, response, phaseFlag, apply, combineMode, !noExtrapolation, seekBack,
                                       settings, channel, track);
        return new EnvScale_Filtre(std::move(templateFile), texts.envelope, texts.level, levelMode, response,
                                   phaseFlag, apply, combineMode, !noExtrapolation, seekBack, settings, channel,
                                   track);
    } catch (const std::bad_alloc&) {
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("filtre-envscal:allocerror"));
    }
}

// The base is built before the members, so templateFile still holds the string when c_str() is
// called. The later move into templateName hands over the pointer and not the characters, so their
// address stays the same.
EnvScale_Filtre::EnvScale_Filtre(std::unique_ptr<std::string> templateFile, const std::string& envelopeText,
                                 const std::string& levelText, int levelMode, std::vector<ResponsePair>& response,
                                 bool& phaseFlag, bool apply, int combineMode, bool extrapolate, bool seekBack,
                                 Globals* settings, int channel, int track)
    : Gabarit_Filtre(templateFile->c_str(), response, phaseFlag, apply, combineMode, true, seekBack, settings,
                     extrapolate, false, channel, track, kType),
      envelopeText(envelopeText),
      levelText(levelText),
      levelMode(levelMode),
      templateName(std::move(templateFile)) {
    makeScalingFunctions();
}

EnvScale_Filtre::EnvScale_Filtre(SdifFile sdif, std::unique_ptr<std::string> templateFile,
                                 const std::string& envelopeText, const std::string& levelText, int levelMode,
                                 std::vector<ResponsePair>& response, bool& phaseFlag, bool apply, int combineMode,
                                 bool extrapolate, bool seekBack, Globals* settings, int channel, int track)
    : Gabarit_Filtre(sdif, templateFile->c_str(), response, phaseFlag, apply, combineMode, seekBack, settings,
                     extrapolate, false, channel, track, kType),
      envelopeText(envelopeText),
      levelText(levelText),
      levelMode(levelMode),
      templateName(std::move(templateFile)) {
    makeScalingFunctions();
}

// Called from the constructor bodies because scalingFunction needs mChannel, which is set only
// once the base is built.
void EnvScale_Filtre::makeScalingFunctions() {
    mDescription = "envelope scaling filter module";
    envelopeScaling = scalingFunction(envelopeText);
    levelScaling = scalingFunction(levelText);
}

EnvScale_Filtre::~EnvScale_Filtre() = default;

namespace {

// Reads a break-point file for one stream: null when it cannot be read or holds no point.
BpfCurvePtr read_scaling_file(const std::string& name, int stream) {
    int format = BPF_FORMAT_UNKNOWN;
    try {
        BpfCurvePtr curve(bpf_read_file(name.c_str(), &format, stream));
        if (!curve || bpf_size(curve.get()) <= 0) return nullptr;
        return curve;
    } catch (const Pelmar::SDIFException&) {
        return nullptr;
    }
}

[[noreturn]] void scaling_read_error(const std::string& name, int stream) {
    std::string text;
    format_string(text, lang_getmessage("filtre-envscal:esfilereaderror"), name.c_str(), stream);
    throw krv::ParameterFileError("<<Envscale_Filtre>>\n", text, -1);
}

}  // namespace

// An empty text is replaced by "1" in the member itself, so printParams shows the factor in use. A
// constant becomes a curve of one point, which lets fct_read treat constants and files alike. For
// a file, channel 2 tries stream 2 and then, after a warning, stream 0; channel 0 has nothing to
// fall back on and throws at once.
BpfCurvePtr EnvScale_Filtre::scalingFunction(std::string& text) {
    if (text.empty()) text.assign(1, '1');
    if (is_constant_text(text)) {
        BpfCurvePtr curve(bpf_new(1));
        if (!curve) throw std::bad_alloc();
        curve->times[0] = 0.0f;
        curve->values[0] = static_cast<float>(std::atof(text.c_str()));
        curve->count = 1;
        return curve;
    }
    BpfCurvePtr curve = read_scaling_file(text, mChannel);
    if (!curve) {
        if (mChannel == 0) scaling_read_error(text, 0);
        print_warning(lang_getmessage("filtre-envscal:esfilereadfallback"), text.c_str(), mChannel);
        curve = read_scaling_file(text, 0);
        if (!curve) scaling_read_error(text, 0);
    }
    const float* times = bpf_times(curve.get());
    for (int i = 1; i < bpf_size(curve.get()); ++i) {
        // Equal times are accepted, so a curve may jump: 0, 1, 1, 2 passes, while 0, 2, 1 throws.
        if (times[i] < times[i - 1]) {
            std::string message;
            format_string(message, lang_getmessage("general:badtimeorder"), text.c_str());
            throw krv::ParameterFileError("<<Envscale_Filtre>>", message, -1);
        }
    }
    return curve;
}

void EnvScale_Filtre::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-envscal:moduletype"));
    Module_Filtre_Mode::printParams();
    print_param_line(lang_getmessage("filtre-para:extrapolate"), extrapolate ? "yes" : "no");
    static const char* const kLevelKeys[] = {"analyse-fft:env_level_scaling_percmean",
                                             "analyse-fft:env_level_scaling_ener",
                                             "analyse-fft:env_level_scaling_meanlog"};
    // levelMode is the index into the table, so the keys must stay in the order of the level
    // constants.
    print_param_line("%s", lang_getmessage(kLevelKeys[std::clamp(levelMode, 0, 2)]));
    print_param_line(lang_getmessage("filtre-envscal:envsbpfname"), envelopeText.c_str());
    print_param_line(lang_getmessage("filtre-envscal:mlevsbpfname"), levelText.c_str());
}

DataFrame* EnvScale_Filtre::connect(DataFrame* left) {
    // The bins of the input frame, as the base derives them at its connect.
    const int bins = left->mLimit / 2;
    // mLimit counts two values per bin, including the one at half the sample rate: 1026 values are
    // 513 bins, spaced by the sample rate divided by 1024. The loudness weights are computed
    // before the base connects, so they are ready for fct_read even if it is called from there.
    const float width = static_cast<float>(left->mHeader.mSampleRate / (left->mLimit - 2));
    loudness.compute(bins, width, EqualLoudnessCurve::kSharedLevel, true);
    return Gabarit_Filtre::connect(left);
}

int EnvScale_Filtre::fct_read() {
    const int result = Gabarit_Filtre::fct_read();
    // Nothing was read, so the factors and the level of the last record stay as they are.
    if (result == -1) return -1;
    const float when = static_cast<float>(nextTime);
    sNext = bpf_value_at(envelopeScaling.get(), when);
    mNext = bpf_value_at(levelScaling.get(), when);
    norvix::VectorSlice<float>& amp = nextGab->amp;
    // The level has to be taken while amp is still linear, since the loop below overwrites the
    // record in place. The floor in that loop keeps a zero amplitude from becoming minus infinity.
    // With a level of 1, an amplitude of e^3 is stored as 2.
    levelNext = getEnvLevel(amp, &loudness, levelMode, false);
    // From here on the records hold log deviations from the mean level.
    for (int k = 0; k < amp.size(); ++k) amp[k] = std::log(std::max(amp[k], FLT_EPSILON)) - levelNext;
    // Unwrapped because the phase is later multiplied by s and blended, and a jump of 2 pi would
    // be scaled along with it.
    if (ampOnly == 0) norvix::unwrap(nextGab->phase);
    return result;
}

// Has to run before the next fct_read, which overwrites sNext, mNext and levelNext.
int EnvScale_Filtre::fct_copy() {
    Gabarit_Filtre::fct_copy();
    sPrev = sNext;
    mPrev = mNext;
    levelPrev = levelNext;
    return 1;
}

int EnvScale_Filtre::fct_interpol() {
    const double t = curTime, t0 = prevTime, t1 = nextTime;
    const float weight = static_cast<float>((t - t0) / (t1 - t0));
    const float keep = 1.0f - weight;
    // About the rounding step of t: a time this close to a record counts as lying on it, and that
    // record is used without blending.
    const double near = t * 0x1p-52;
    Gabarit& cur = *curGab;
    const Gabarit& prev = *prevGab;
    const Gabarit& next = *nextGab;
    const int n = cur.bins();
    const bool phases = ampOnly == 0;
    // Applies the factors of a single record. With s = 0.5, m = 1, level 1 and a stored deviation
    // of 2, the amplitude is exp(0.5 * 2 + 1) = e^2. With s = 1 and m = 1 the amplitude read comes
    // back, apart from the floor; with s = 0 the envelope is flat.
    auto hold = [&](const Gabarit& from, float s, float m, float level) {
        const float mean = m * level;
        for (int k = 0; k < n; ++k) cur.amp[k] = std::exp(static_cast<float>(s * from.amp[k] + mean));
        if (phases)
            for (int k = 0; k < n; ++k) cur.phase[k] = s * from.phase[k];
    };
    if (t1 - t < near) {
        hold(next, sNext, mNext, levelNext);
    } else if (!(t - t0 < near)) {
        // The factors, the level and the deviations are blended separately and only then combined,
        // so the amplitude runs geometrically between the records when s and m are constant.
        const float s = keep * sPrev + weight * sNext;
        const float m = keep * mPrev + weight * mNext;
        const float mean = (keep * levelPrev + weight * levelNext) * m;
        for (int k = 0; k < n; ++k)
            cur.amp[k] = std::exp(static_cast<float>((keep * prev.amp[k] + weight * next.amp[k]) * s + mean));
        // The next phase is rebuilt as the previous one plus dphase, so the blend follows that
        // step. With phase 3, dphase 1 and weight 0.25, the result is 3.25 * s.
        if (phases)
            for (int k = 0; k < n; ++k)
                cur.phase[k] = (keep * prev.phase[k] + weight * (prev.phase[k] + next.dphase[k])) * s;
    } else {
        hold(prev, sPrev, mPrev, levelPrev);
    }
    return 1;
}

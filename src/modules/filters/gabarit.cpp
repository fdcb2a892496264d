/*
 * Shapes a spectrum, or the chain response, bin by bin with amplitude and phase templates that
 * change over time. Three records of one size carry the data: a read fills nextGab, fct_copy moves
 * it on to prevGab and curGab, fct_interpol blends prevGab and nextGab into curGab for the current
 * time, and run_ad uses curGab. The constructors read the file header, but the records exist only
 * after connect, so the other steps depend on it. The ampOnly flag decides in each step whether
 * phases take part.
 */
#include "modules/filters/gabarit.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <string>

#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "dsp/krv_window.h"
#include "modules/connexion.h"
#include "norvix/norvix_routines.h"
#include "platform/system.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/filterspec.h"
#include "runtime/settings/globals.h"
#include "runtime/util.h"

// A negative bin count is treated as 0. The points array gets one entry more than there are bins,
// so it is never empty.
Gabarit::Gabarit(int nbins) : points(static_cast<size_t>(std::max(nbins, 0)) + 1), dphase(std::max(nbins, 0), 0.0f) {
    const int n = std::max(nbins, 0);
    spectrum.resize_fill(2 * n, 0.0f);
    float* values = spectrum.data();
    for (int k = 0; k < n; ++k) values[2 * k] = 1.0f;
    // Both views step by 2 over a span of 2n - 1 floats, which ends exactly on their last element.
    // With n = 4 the buffer has 8 floats: amp covers 0, 2, 4, 6 and phase, starting one float
    // later, covers 1, 3, 5, 7.
    const int length = n > 0 ? 2 * n - 1 : 0;
    repoint_view(amp, values, length, 2, false, false);
    // With no bins there is no second float to start from, so the phase view takes the same start
    // as amp and has length 0.
    repoint_view(phase, n > 0 ? values + 1 : values, length, 2, false, false);
}

// Copies only the amplitude and phase pairs; points, npoints and dphase stay as they are. The
// shorter of the two buffers sets the length, so records of unequal size cannot overrun.
void Gabarit::copySpectrum(const Gabarit& from) {
    const int n = std::min(spectrum.size(), from.spectrum.size());
    std::copy(from.spectrum.data(), from.spectrum.data() + n, spectrum.data());
}

// ---- Merging and applying a template

void combineMulAmp(const Gabarit& t, ResponsePair* r, int n) {
    // A negative gain is not multiplied but replaced, and the phase is then set to 0. With a
    // template amplitude of 0.4, a gain of 0.5 becomes 0.2 while a gain of -1 becomes 0.4.
    for (int k = 0; k < n; ++k) {
        if (r[k].gain >= 0.0f)
            r[k].gain = r[k].gain * t.amp[k];
        else
            r[k] = ResponsePair{t.amp[k], 0.0f};
    }
}

// The phase already in the pair stays even when the template's amplitude wins, because this
// template has no phase to offer.
void combineMaxAmp(const Gabarit& t, ResponsePair* r, int n) {
    for (int k = 0; k < n; ++k)
        if (t.amp[k] > r[k].gain) r[k].gain = t.amp[k];
}

// The real view holds amplitudes here, so the factor scales that view alone and the other one is
// copied through.
void applyAmp(const Gabarit& t, const DataFrame& in, DataFrame& out, int n) {
    for (int k = 0; k < n; ++k) {
        out.mRealView[k] = t.amp[k] * in.mRealView[k];
        out.mImagView[k] = in.mImagView[k];
    }
}

// Gains multiply and phases add, as for two filters in series. A pair with a negative gain takes
// over the template's amplitude and phase whole.
void combineMulAmpPhase(const Gabarit& t, ResponsePair* r, int n) {
    for (int k = 0; k < n; ++k) {
        if (r[k].gain >= 0.0f)
            r[k] = ResponsePair{r[k].gain * t.amp[k], r[k].phase + t.phase[k]};
        else
            r[k] = ResponsePair{t.amp[k], t.phase[k]};
    }
}

void combineMaxAmpPhase(const Gabarit& t, ResponsePair* r, int n) {
    // Ties, and values that do not compare, go to the template.
    for (int k = 0; k < n; ++k)
        if (!(t.amp[k] < r[k].gain)) r[k] = ResponsePair{t.amp[k], t.phase[k]};
}

// The phase sum is not wrapped here; applyTemplate wraps it afterwards for the representations
// that need it, on its other path.
void applyAmpPhase(const Gabarit& t, const DataFrame& in, DataFrame& out, int n) {
    for (int k = 0; k < n; ++k) {
        out.mRealView[k] = t.amp[k] * in.mRealView[k];
        out.mImagView[k] = t.phase[k] + in.mImagView[k];
    }
}

// ---- The filter

Module* new_gabarit_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                           int combineMode, bool seekBack, Globals* settings, int channel, int track) {
    std::string options = spec.type ? spec.type : "";
    // The option is cut out of a local copy of the type text; finding it turns extrapolation off.
    const bool noExtrapolation = erase_substring(options, "-noex");
    try {
        if (is_sdif_paramfile(spec.param))
            return new Gabarit_Filtre(Module_Filtre::SdifFile{}, spec.param, response, phaseFlag, apply, combineMode,
                                      seekBack, settings, !noExtrapolation, false, channel, track,
                                      Gabarit_Filtre::kType);
        return new Gabarit_Filtre(spec.param, response, phaseFlag, apply, combineMode, true, seekBack, settings,
                                  !noExtrapolation, false, channel, track, Gabarit_Filtre::kType);
    } catch (const std::bad_alloc&) {
        // Only a failed allocation is turned into this message; a ParameterFileError from reading
        // the header passes on to the caller. fatal_error does not return, so no return value is
        // needed after it.
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("filtre-gabarit:allocerror"));
    }
}

Gabarit_Filtre::Gabarit_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag,
                               bool apply, int combineMode, bool readHeader, bool seekBack, Globals* settings,
                               bool extrapolate, bool transparent, int channel, int track, uint32_t type)
    : Module_Filtre_Mode(paramFile, response, phaseFlag, apply, combineMode, seekBack, settings, extrapolate,
                         transparent, channel, track, type),
      freqLimitFactor(settings->mMaxFreqDevFac_In_filterFreqLim),
      envelopePhase(settings->mAnalysis[track == 1 ? 1 : 0].mEnvP) {
    // The analysis settings are those of the second input for track 1 and of the first input for
    // any other track.
    mDescription = "gabarit filter module";
    // The header of a binary template file. The frames are read by fct_read, which maps the
    // values of each frame (gabValues) onto the bins with takeTemplate.
    if (readHeader) readBinaryHeader();
}

Gabarit_Filtre::Gabarit_Filtre(SdifFile sdif, const char* paramFile, std::vector<ResponsePair>& response,
                               bool& phaseFlag, bool apply, int combineMode, bool seekBack, Globals* settings,
                               bool extrapolate, bool transparent, int channel, int track, uint32_t type)
    : Module_Filtre_Mode(sdif, paramFile, response, phaseFlag, apply, combineMode, seekBack, settings, extrapolate,
                         transparent, channel, track, type),
      freqLimitFactor(settings->mMaxFreqDevFac_In_filterFreqLim),
      envelopePhase(settings->mAnalysis[track == 1 ? 1 : 0].mEnvP) {
    mDescription = "gabarit filter module";
    readSdifHeader();
}

Gabarit_Filtre::~Gabarit_Filtre() = default;

const ClassTag& Gabarit_Filtre::classTag() {
    // Tags are compared by address, so this one static object is the identity of the class; castTo
    // hands any other tag up to the base.
    static const ClassTag tag{"Gabarit_Filtre"};
    return tag;
}

void* Gabarit_Filtre::castTo(const ClassTag& tag) {
    return &tag == &classTag() ? static_cast<void*>(this) : Module_Filtre_Mode::castTo(tag);
}

void Gabarit_Filtre::reopenBinary() {
    int64_t position = 0;
    if (paramStream) {
        // A failed tell reports a negative position, which is raised to 0 so that the seek below
        // is skipped.
        position = std::max<int64_t>(krv::platform::stream_tell(paramStream), 0);
        std::fclose(paramStream);
        paramStream = nullptr;
    }
    // paramStream is null after a failed open, and the caller has to test for that.
    paramStream = open_paramfile(paramFile, true);
    // A pipe cannot seek; nothing was read from it yet.
    if (paramStream && position > 0) krv::platform::stream_seek(paramStream, position);
}

void Gabarit_Filtre::readBinaryHeader() {
    reopenBinary();
    auto headerError = [this]() {
        std::string text;
        format_string(text, lang_getmessage("filtre-gabarit:fileheaderr"), paramFile ? paramFile : "");
        throw krv::ParameterFileError("Gabarit_Filtre::Gabarit_Filtre\n", text, -1);
    };
    if (!paramStream) headerError();
    // The fixed part is 12 bytes: the template kind, the sample rate and the length of the text
    // that follows. The fields are copied out with memcpy because the byte buffer has no alignment
    // for int or float.
    unsigned char header[12];
    if (std::fread(header, 1, sizeof header, paramStream) != sizeof header) headerError();
    int32_t mode = 0, textLength = 0;
    float rate = 0.0f;
    std::memcpy(&mode, header, 4);
    std::memcpy(&rate, header + 4, 4);
    std::memcpy(&textLength, header + 8, 4);
    // Every bin position is a multiple of the rate: a rate that is not a positive number makes
    // no bins.
    if (!(rate > 0.0f) || !std::isfinite(rate)) headerError();
    gabmode = mode;
    paramSampleRate = rate;
    // The command text and its padding.
    for (int32_t left = textLength; left > 0;) {
        // The text is read and dropped instead of being seeked over, which also works on a pipe. A
        // length of 600 takes reads of 256, 256 and 88 bytes; a length of 0 or less skips nothing,
        // and an early end of file just stops the loop.
        char skipped[256];
        const size_t chunk = std::min<size_t>(sizeof skipped, static_cast<size_t>(left));
        const size_t got = std::fread(skipped, 1, chunk, paramStream);
        if (got == 0) break;
        left -= static_cast<int32_t>(got);
    }
}

void Gabarit_Filtre::createRecords() {
    curGab = std::make_unique<Gabarit>(specSize);
    prevGab = std::make_unique<Gabarit>(specSize);
    nextGab = std::make_unique<Gabarit>(specSize);
}

DataFrame* Gabarit_Filtre::connect(DataFrame* left) {
    // The order matters: the records are sized by specSize of the connected frame, and fct_init
    // then writes into those records.
    Module_Filtre_Mode::connect(left);
    createRecords();
    fct_init();
    return left;
}

// Does nothing and does not call the base, so the templates and the phases followed so far survive
// a reset.
void Gabarit_Filtre::reset() {}

void Gabarit_Filtre::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-gabarit:moduletype"));
    Module_Filtre_Mode::printParams();
    static const char* const kKinds[] = {"Amplitude only", "Pase only", "Amp/Phas"};
    // Only kinds 1 to 3 have an entry in the table; the test keeps the index inside it, and other
    // kinds print no line.
    if (gabmode >= 1 && gabmode <= 3)
        print_param_line(lang_getmessage("filtre-gabarit:mod"), static_cast<int>(gabmode), kKinds[gabmode - 1]);
    print_param_line(lang_getmessage("filtre-gabarit:pas"), pas);
    const bool mapped = curGab && curGab->interpolated != 0;
    print_param_line("%s", lang_getmessage(mapped ? "filtre-gabarit:descrint" : "filtre-gabarit:descrcp"));
}

// The npoints set here is what takeTemplate divides by to get the bin spacing, so this has to run
// before the first template is mapped.
void Gabarit_Filtre::fillFlatPoints() {
    for (Gabarit* record : {prevGab.get(), nextGab.get(), curGab.get()}) {
        double freq = 0.0;
        for (int j = 0; j < specSize; ++j) {
            if (j > 0) freq += static_cast<double>(binWidth);
            record->points[j] = GabaritPoint{freq, 1.0f, 0.0f};
        }
    }
    prevGab->npoints = specSize;
    nextGab->npoints = specSize;
}

int Gabarit_Filtre::fct_init() {
    fillFlatPoints();
    return Module_Filtre::fct_init();
}

int Gabarit_Filtre::fct_copy() {
    prevGab->copySpectrum(*nextGab);
    curGab->copySpectrum(*prevGab);
    prevTime = nextTime;
    // prevGab and nextGab now hold the same phases. A zero step makes fct_interpol hold that phase
    // until a new template is read, instead of adding the old step again.
    if (ampOnly == 0) nextGab->dphase = 0.0f;
    return 1;
}

int Gabarit_Filtre::fct_interpol() {
    const double t = curTime, t0 = prevTime, t1 = nextTime;
    const float weight = static_cast<float>((t - t0) / (t1 - t0));
    // About one rounding unit at time t. Closer than this to either end, or outside the interval,
    // the nearer template is taken as it is and weight is not used.
    const double near = t * 0x1p-52;
    Gabarit& cur = *curGab;
    const Gabarit& prev = *prevGab;
    const Gabarit& next = *nextGab;
    const int n = cur.bins();
    if (t1 - t < near) {
        cur.amp = next.amp;
        if (ampOnly == 0) cur.phase = next.phase;
    } else if (!(t - t0 < near)) {
        const float keep = 1.0f - weight;
        for (int k = 0; k < n; ++k) {
            // Amplitudes are interpolated in the logarithm: halfway between 1 and 0.01 gives 0.1,
            // not 0.505. The floor keeps the logarithm of a zero amplitude finite.
            const float a0 = std::log(std::max(prev.amp[k], FLT_MIN));
            const float a1 = std::log(std::max(next.amp[k], FLT_MIN));
            cur.amp[k] = std::exp(keep * a0 + weight * a1);
        }
        if (ampOnly == 0) {
            for (int k = 0; k < n; ++k) {
                const float from = prev.phase[k];
                // Equals from + weight * dphase. As the step is wrapped, the phase goes the short
                // way round: from 3.0 to -3.0 the step is 0.283, so halfway gives 3.142 and not 0.
                cur.phase[k] = (from + next.dphase[k]) * weight + keep * from;
            }
        }
    } else {
        cur.amp = prev.amp;
        if (ampOnly == 0) cur.phase = prev.phase;
    }
    return 1;
}

// Needs the final phases of nextGab and those of the template before it in prevGab, so it comes
// last when a template is taken.
void Gabarit_Filtre::phaseStep() {
    Gabarit& next = *nextGab;
    const Gabarit& prev = *prevGab;
    const int n = next.bins();
    for (int k = 0; k < n; ++k) next.dphase[k] = next.phase[k] - prev.phase[k];
    norvix::wrapPhase(next.dphase);
}

void Gabarit_Filtre::markInterpolated() {
    for (Gabarit* record : {prevGab.get(), nextGab.get(), curGab.get()}) record->interpolated = 1;
}

// ---- Application

void Gabarit_Filtre::followPhaseLimited(norvix::VectorSlice<float>& phases, const char* caller) {
    DataFrame& in = *mInFrame;
    DataFrame& out = *mOutFrame;
    // Comes first because accumulateLimitedDelta below works on the frequencies in out.
    swap_frequencies(out, in);
    float limit = -1.0f;
    // The first frame has no earlier phase to follow: the state starts at zero and limit stays
    // negative.
    if (phaseState.empty()) {
        phaseState.resize_fill(phases.size(), 0.0f);
    } else {
        const int window = in.mHeader.getExtHeader(caller).mWinLength;
        // The largest phase change for one hop. With a factor of 1, a hop of 256 and a window of
        // 1024 it is 2 pi / 4, about 1.571 radians.
        limit = static_cast<float>(freqLimitFactor * 2.0 * std::numbers::pi * hop / window);
    }
    // Turns a phase change per hop into Hertz: at 44100 Hz and a hop of 256, one radian is about
    // 27.4 Hz. A hop of 0 gives a gain of 0 instead of a division by zero.
    const double gain = hop != 0.0 ? sampleRate / (2.0 * std::numbers::pi * hop) : 0.0;
    accumulateLimitedDelta(phases, phaseState, limit, gain, out.mFreq);
    const int n = std::min(phases.size(), phaseState.size());
    for (int k = 0; k < n; ++k) phases[k] = phaseState[k];
}

void Gabarit_Filtre::applyTemplate(const char* caller) {
    DataFrame& in = *mInFrame;
    DataFrame& out = *mOutFrame;
    const Gabarit& t = *curGab;
    const int n = std::min({t.bins(), in.mRealView.size(), out.mRealView.size()});
    // The response may be shorter than the template, so the merging modes have their own bound.
    const int pairs = std::min(n, static_cast<int>(response.size()));
    const bool frequencies = repCode == static_cast<int32_t>(kReprAmpFreq) ||
                             repCode == static_cast<int32_t>(kReprAmpFreqSync);

    if (ampOnly != 0) {
        // The two merging modes change only the response; the output frame is written in the
        // direct mode alone.
        if (combineMode == kCombineMul) {
            combineMulAmp(t, response.data(), pairs);
        } else if (combineMode == kCombineMax) {
            combineMaxAmp(t, response.data(), pairs);
        } else {
            applyAmp(t, in, out, n);
            if (frequencies) swap_frequencies(out, in);
        }
        return;
    }
    if (combineMode == kCombineMul) {
        combineMulAmpPhase(t, response.data(), pairs);
    } else if (combineMode == kCombineMax) {
        combineMaxAmpPhase(t, response.data(), pairs);
    } else {
        // Has to run before the template is applied: t refers to the same record, so the code
        // below sees the limited phases.
        if (frequencies) followPhaseLimited(curGab->phase, caller);
        if (repCode == static_cast<int32_t>(kReprAmpPhase) || repCode == static_cast<int32_t>(kReprAmpFreq)) {
            applyAmpPhase(t, in, out, n);
        } else {
            applyAmp(t, in, out, n);
            // applyAmp has just copied the input phase, so adding here gives the sum, which is
            // then wrapped into one period.
            for (int k = 0; k < n; ++k) out.mImagView[k] += t.phase[k];
            norvix::wrapPhase(out.mImagView);
        }
    }
}

void Gabarit_Filtre::run_ad() {
    if (gabmode != 6) {
        applyTemplate("Gabarit_Filtre::run_ad");
        return;
    }
    // The template replaces the amplitudes.
    DataFrame& in = *mInFrame;
    DataFrame& out = *mOutFrame;
    const Gabarit& t = *curGab;
    const int n = std::min({t.bins(), in.mRealView.size(), out.mRealView.size()});
    if (combineMode == kCombineDirect) {
        for (int k = 0; k < n; ++k) {
            out.mRealView[k] = t.amp[k];
            out.mImagView[k] = in.mImagView[k];
        }
        if (repCode == static_cast<int32_t>(kReprAmpFreq) || repCode == static_cast<int32_t>(kReprAmpFreqSync))
            swap_frequencies(out, in);
    } else {
        // In the merging modes the template overwrites the amplitudes of the input frame itself,
        // and the response is left as it is.
        for (int k = 0; k < n; ++k) in.mRealView[k] = t.amp[k];
    }
}

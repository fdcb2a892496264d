/*
 * Filters a spectrum by frequency bands read from a parameter stream, either keeping or silencing
 * the bins inside them. fct_read fills nextBands from one line, fct_copy makes that record the
 * previous and current one, and fct_interpol places curBands between the two for curTime. run_ad
 * works from curBands alone: in Direct mode it writes the output frame, otherwise it builds
 * bandGain, which the multiply and max modes fold into respGain. The first fct_read sizes all
 * three records, and later lines must keep that edge count.
 */
#include "modules/filters/bande.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "modules/connexion.h"
#include "runtime/langmessages.h"
#include "runtime/settings/filterspec.h"
#include "runtime/util.h"

namespace {

[[noreturn]] void band_error(const char* key) { fatal_error("\n*** ERROR: %s\n", lang_getmessage(key)); }

// A bin index from a float quotient, clipped to [0, bins]; NaN counts as 0.
int clip_bin(float q, int bins) {
    // The range is tested before the cast because converting an out-of-range float to int is
    // undefined. The negated test also catches NaN.
    if (!(q > 0.0f)) return 0;
    if (q >= static_cast<float>(bins)) return bins;
    return static_cast<int>(q);
}

}  // namespace

// Edges are stored as low, high, low, high, and the two views step over them by 2. They hold raw
// pointers into values, so this must run again after values is resized or assigned.
void BandRecord::pointEdges() {
    const int n = values.size();
    float* data = values.data();
    repoint_view(lowEdges, data, n, 2, values.isColumn(), false);
    repoint_view(highEdges, n > 1 ? data + 1 : data, n > 1 ? n - 1 : 0, 2, values.isColumn(), false);
}

Module* new_bande_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                         int combineMode, bool seekBack, Globals* settings, int channel, int track) {
    std::string options = spec.type ? spec.type : "";
    const bool noExtrapolation = erase_substring(options, "-noex");
    const bool transparent = erase_substring(options, "-transp");
    try {
        return new Bande_Filtre(spec.param, response, phaseFlag, apply, combineMode, !noExtrapolation, transparent,
                                seekBack, settings, channel, track);
    } catch (const std::bad_alloc&) {
        band_error("filtre-bande:allocerror");
    }
}

Bande_Filtre::Bande_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                           int combineMode, bool extrapolate, bool transparent, bool seekBack, Globals* settings,
                           int channel, int track)
    : Module_Filtre_Mode(paramFile, response, phaseFlag, apply, combineMode, seekBack, settings, extrapolate,
                         transparent, channel, track, kType) {
    mDescription = "band filter module";
    prevParams.record = &prevBands;
    nextParams.record = &nextBands;
}

DataFrame* Bande_Filtre::connect(DataFrame* left) {
    Module_Filtre_Mode::connect(left);
    // The base connect has to run first, since the size comes from the output frame. Direct mode
    // needs no gain vector because it writes the frame itself.
    if (combineMode != kCombineDirect) bandGain.resize_fill(mOutFrame->mLimit / 2, 0.0f);
    fct_init();
    return left;
}

void Bande_Filtre::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-bande:moduletype"));
    Module_Filtre_Mode::printParams();
    print_param_line(lang_getmessage("filtre-para:extrapolate"), extrapolate ? "yes" : "no");
    print_param_line(lang_getmessage("filtre-para:transparent"), transparent ? "yes" : "no");
}

// Reads one line in the order time, edge count, start value, edges. Returns -1 when no line is
// left; a malformed line ends the run.
int Bande_Filtre::fct_read() {
    const char* line = read_paramline_string(paramStream, mLine);
    if (!line) return -1;
    const char* cursor = line;
    read_paramfield(&cursor, &nextTime, 2, true);
    // Equal times are accepted; fct_interpol handles the zero span.
    if (prevTime > nextTime) fatal_error(lang_getmessage("general:badtimeorder"), paramFile);

    int n = 0;
    read_paramfield(&cursor, &n, 1, true);
    // curBands is empty before the first line, so held is 0 and any valid count is accepted then.
    const int held = curBands.values.size();
    if (held >= 1 && n != held) band_error("filtre-bande:bandnumchanged");
    if (n < 1) band_error("filtre-bande:nonpositive");
    if (n % 2 != 0) band_error("filtre-bande:noneven");
    if (n >= specSize) band_error("filtre-bande:nbbtoobig");

    read_paramfield(&cursor, &nextBands.startValue, 1, true);
    if (nextBands.startValue != 0 && nextBands.startValue != 1) band_error("filtre-bande:badstartval");

    if (n != held) {
        for (BandRecord* record : {&nextBands, &curBands, &prevBands}) {
            record->values.resize(n);
            record->pointEdges();
        }
    }
    for (int k = 0; k < n; ++k) read_paramfield(&cursor, &nextBands.values[k], 0, true);
    return 1;
}

int Bande_Filtre::fct_copy() {
    prevBands.values = nextBands.values;
    curBands.values = prevBands.values;
    prevBands.pointEdges();
    curBands.pointEdges();
    prevBands.startValue = nextBands.startValue;
    curBands.startValue = nextBands.startValue;
    prevTime = nextTime;
    return 1;
}

int Bande_Filtre::fct_interpol() {
    const double span = nextTime - prevTime;
    // With a zero span the weight is 0, so the previous edges are used and no division by zero
    // occurs.
    const double w = span != 0.0 ? (curTime - prevTime) / span : 0.0;
    const int n = prevBands.values.size();
    if (nextBands.values.size() != n) band_error("filtre:nbands");
    if (nextBands.startValue != prevBands.startValue) band_error("filtre-bande:begin");
    if (curBands.values.size() != n) {
        curBands.values.resize(n);
        curBands.pointEdges();
    }
    for (int k = 0; k < n; ++k) {
        const double previous = prevBands.values[k];
        // Each edge moves linearly: from 400 at time 1.0 to 800 at time 2.0, time 1.25 gives w =
        // 0.25 and an edge of 500.
        curBands.values[k] = static_cast<float>((nextBands.values[k] - previous) * w + previous);
    }
    curBands.startValue = nextBands.startValue;
    return 1;
}

void Bande_Filtre::run_ad() {
    DataFrame& in = *mInFrame;
    DataFrame& out = *mOutFrame;
    const int s = curBands.startValue;
    const bool direct = combineMode == kCombineDirect;
    const int pairs = std::min(in.mRealView.size(), out.mRealView.size());

    // startValue is the gain inside the bands and 1 - startValue the gain outside, so 1 keeps the
    // bands and 0 removes them. Overlapping bands act as their union, since each writes the same
    // gain.
    if (!direct) {
        bandGain = static_cast<float>(1 - s);
    } else if (s == 1) {
        for (int k = 0; k < pairs; ++k) {
            out.mRealView[k] = 0.0f;
            out.mImagView[k] = in.mImagView[k];
        }
    } else if (&out != &in) {
        copyInputSpectrum();
    }

    const int bands = curBands.values.size() / 2;
    const float gain = static_cast<float>(s);
    for (int i = 0; i < bands; ++i) {
        const float a = curBands.lowEdges[i], b = curBands.highEdges[i];
        // Edges may come in either order within a pair.
        const float lo = std::min(a, b), hi = std::max(a, b);
        // Bins from first up to but not including last lie in the band, edges included. With
        // binWidth 10 and edges 95 and 120, first is ceil(9.5) = 10 and last is 12 + 1 = 13, so
        // bins 10 to 12 are affected.
        const int first = clip_bin(std::ceil(static_cast<float>(lo / binWidth)), specSize);
        const int last = clip_bin(std::floor(static_cast<float>(hi / binWidth)) + 1.0f, specSize);
        // A band lying between two bins holds none: edges 101 and 109 give 11 for both limits.
        if (last <= first) continue;
        if (!direct) {
            const int end = std::min(last, bandGain.size());
            for (int k = first; k < end; ++k) bandGain[k] = gain;
        } else {
            const int end = std::min(last, pairs);
            for (int k = first; k < end; ++k) out.mRealView[k] = s == 1 ? in.mRealView[k] : 0.0f;
        }
    }

    if (combineMode == kCombineMul) {
        const int bins = std::min(respGain.size(), bandGain.size());
        for (int k = 0; k < bins; ++k) respGain[k] = respGain[k] * bandGain[k];
    } else if (combineMode == kCombineMax) {
        // A transparent filter leaves the response untouched in max mode, so its bands cannot
        // raise any gain.
        if (!transparent) {
            const int bins = std::min(respGain.size(), bandGain.size());
            for (int k = 0; k < bins; ++k) respGain[k] = std::max(respGain[k], bandGain[k]);
        }
    } else if (in.mFreqReady && &out != &in) {
        swap_frequencies(out, in);
    }
}

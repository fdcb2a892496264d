/*
 * Merges gains defined on regions of the time-frequency plane into the response at the current
 * time. connect reads the regions through fct_init; run_ad then goes through them, drops those
 * that are over unless going back is allowed, and hands the ones that have begun to mergeRegion.
 * There a vertical cut through the region's contours gives the frequencies at which contours open
 * and close, and a single upward pass over the bins follows these crossings and applies the gain
 * of the active contour.
 */
#include "modules/filters/surf_filtre.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "modules/connexion.h"
#include "runtime/langmessages.h"
#include "runtime/settings/filterspec.h"

Module* new_surf_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                        int combineMode, bool seekBack, Globals* settings, int channel, int track) {
    try {
        return new Surf_Filtre(spec.param, response, phaseFlag, apply, combineMode, seekBack, settings, channel,
                               track);
    } catch (const std::bad_alloc&) {
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("filtre-surface:allocerror"));
    }
}

Surf_Filtre::Surf_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                         int combineMode, bool seekBack, Globals* settings, int channel, int track)
    : Module_Filtre_Mode(paramFile, response, phaseFlag, apply, combineMode, seekBack, settings, false, false,
                         channel, track, kType) {
    paramDriven = 0;
    firstTime = Surface::kNever;
    mDescription = "surface filter module";
}

DataFrame* Surf_Filtre::connect(DataFrame* left) {
    Module_Filtre_Mode::connect(left);
    fct_init();
    return left;
}

int Surf_Filtre::fct_init() {
    surfaces = read_region_file(paramStream, paramFile, RegionReader::Surface);
    for (const Surface& region : surfaces) firstTime = std::min(firstTime, region.begin);
    return 1;
}

void Surf_Filtre::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-surface:moduletype"));
    Module_Filtre_Mode::printParams();
}

void Surf_Filtre::run_ad() {
    const double t = curTime;
    if (firstTime > t) return;
    for (size_t r = 0; r < surfaces.size();) {
        Surface& region = surfaces[r];
        // Time only moves forwards: a region that has ended cannot apply again.
        if (!seekBack && region.end < t) {
            surfaces.erase(surfaces.begin() + static_cast<std::ptrdiff_t>(r));
            continue;
        }
        // Stepping on before the tests lets continue skip a region; the erase above does not step,
        // since the next region has moved into slot r.
        ++r;
        if (region.begin > t || combineMode == kCombineDirect) continue;
        mergeRegion(region, t);
    }
}

void Surf_Filtre::mergeRegion(Surface& region, double t) {
    constexpr double kEps = Surface::kEps52;  // Hz
    CuttingLine cut;
    cut.x0 = t;
    // With dy positive the crossings, sorted along the line, come in rising frequency, as the bin
    // loop needs.
    cut.dy = 100.0;
    region.crossings(cut, -1, crossings);
    region.clearInside();
    const size_t n = crossings.size();
    size_t c = 0;
    // Crossings below 0 Hz are toggled first, so a contour that starts under the spectrum is
    // already open at bin 0.
    int active = -1;
    while (c < n && crossings[c].frequency < -kEps) active = region.toggleContour(crossings[c++].contour, active);

    const bool smoothed = region.kind == Surface::kSmoothed && region.smoothing;
    const bool ramped = region.kind == Surface::kRamp && region.ramp;
    const double offset = t - region.targetTime;
    const std::vector<double>& bounds = offset < 0.0 ? region.leftBounds : region.rightBounds;
    const std::vector<double>& freqs = region.sampleFreqs;
    const size_t samples = freqs.size();
    // Moves only upwards together with f, so the table must be sorted by frequency, as
    // initGradientInfo leaves it.
    size_t i = 0;

    const int bins = std::min(specSize, static_cast<int>(response.size()));
    const int gains = static_cast<int>(region.gains.size());
    float f = 0.0f;
    for (int k = 0; k < bins; ++k, f += binWidth) {
        // A bin on a boundary (within kEps) belongs to the contour; kEps vanishes beside most
        // frequencies, so the comparison itself includes the boundary.
        while (c < n && (active < 0 ? crossings[c].frequency <= f + kEps : crossings[c].frequency < f - kEps))
            active = region.toggleContour(crossings[c++].contour, active);
        if (c >= n && active < 0) break;
        if (active < 0 || active >= gains) continue;

        float g;
        if (active == 0 && smoothed) {
            // The distance to the edge, capped at 1, scales the log gain: with a log gain of ln 4,
            // a point at 0.5 gets a factor of 2, and the edge itself gets 1.
            const double d = region.distanceToContour(t, f, region.timeScale, region.freqScale, 0);
            g = static_cast<float>(std::exp(region.logGains[0] * std::min(d, 1.0)));
        } else if (active == 0 && ramped) {
            while (i < samples && freqs[i] < f) ++i;
            if (i == 0 || i == samples) continue;
            double w = std::fabs(bounds[i] - region.targetTime);
            // w is the time from target to boundary, interpolated between two samples: widths 0.2
            // at 100 Hz and 0.4 at 200 Hz give 0.3 at 150 Hz. Closely spaced samples use the upper
            // one, which avoids dividing by a tiny span.
            const double span = freqs[i] - freqs[i - 1];
            if (span > 0.1) w = (w * (f - freqs[i - 1]) + (freqs[i] - f) * std::fabs(bounds[i - 1] - region.targetTime)) / span;
            // Full gain at the target, fading to none at the boundary: width 0.4 and offset 0.1
            // give 0.75.
            float fraction = w > 0.0 ? static_cast<float>((w - std::fabs(offset)) / w) : 1.0f;
            fraction = std::clamp(fraction, 0.0f, 1.0f);
            g = std::exp(region.logGains[0] * fraction);
        } else {
            g = region.gains[active];
        }

        ResponsePair& pair = response[k];
        if (combineMode == kCombineMul) {
            if (pair.gain >= 0.0f)
                pair.gain = pair.gain * g;
            else
                pair = ResponsePair{g, 0.0f};
        } else {
            pair.gain = std::max(g, pair.gain);
        }
    }
}

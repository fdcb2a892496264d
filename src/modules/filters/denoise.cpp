/*
 * Silences weak bins inside time-frequency regions. connect loads the regions through fct_init,
 * after which run_ad copies the input spectrum to the output frame and works on that copy, one
 * region after the other. Where regions overlap, a bin is thus cleared if it lies below the
 * threshold of at least one of them. Without seekBack the list shrinks as time advances, so it no
 * longer shows what the file held.
 */
#include "modules/filters/denoise.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "modules/connexion.h"
#include "runtime/langmessages.h"
#include "runtime/settings/filterspec.h"

Module* new_denoise_filtre(const FilterSpec& spec, bool seekBack, Globals* settings, int channel, int track) {
    try {
        return new Denoise_Filter(spec.param, seekBack, settings, channel, track);
    } catch (const std::bad_alloc&) {
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("filtre-denois:allocerror"));
    }
}

Denoise_Filter::Denoise_Filter(const char* paramFile, bool seekBack, Globals* settings, int channel, int track)
    : Module_Filtre(paramFile, seekBack, settings, false, false, channel, track, kType) {
    paramDriven = 0;
    ampOnly = 1;
    mDescription = "denois filter module";
}

DataFrame* Denoise_Filter::connect(DataFrame* left) {
    Module_Filtre::connect(left);
    fct_init();
    return left;
}

int Denoise_Filter::fct_init() {
    surfaces = read_region_file(paramStream, paramFile, RegionReader::Denoise);
    return 1;
}

void Denoise_Filter::dumpRegions(std::FILE* stream) const {
    std::fprintf(stream, "Filtre %p de type denoise :\n", static_cast<const void*>(this));
    std::fprintf(stream, "Nombre de surface : %ld\n", static_cast<long>(surfaces.size()));
    for (const Surface& region : surfaces) {
        // Starting from the opposite infinities lets the first vertex set both bounds; a region
        // without vertices prints them as they are.
        double low = HUGE_VAL, high = -HUGE_VAL;
        for (const SurfaceVertex& v : region.vertices) {
            low = std::min(low, v.frequency);
            high = std::max(high, v.frequency);
        }
        const double clip = region.gains.empty() ? 0.0 : region.gains[0];
        std::fprintf(stream, "Denoise: Begin %f End %f rel. clip level %f points in jordan curve %d\n", region.begin,
                     region.end, clip, static_cast<int>(region.vertices.size()));
        std::fprintf(stream, "minfreq: %f, maxfreq = %f\n", low, high);
    }
    std::fflush(stream);
}

void Denoise_Filter::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-denois:moduletype"));
    dumpRegions(stderr);
    Module_Filtre::printParams();
}

void Denoise_Filter::run_ad() {
    copyInputSpectrum();
    DataFrame& out = *mOutFrame;
    const double t = curTime;
    const int bins = std::min(specSize, out.mRealView.size());
    CuttingLine cut;
    cut.x0 = t;
    cut.dy = 100.0;
    for (size_t r = 0; r < surfaces.size();) {
        Surface& region = surfaces[r];
        // Time only moves forwards: a region that has ended cannot apply again.
        if (!seekBack && region.end < t) {
            // The next region moves into index r, so r must not be advanced here.
            surfaces.erase(surfaces.begin() + static_cast<std::ptrdiff_t>(r));
            continue;
        }
        ++r;
        if (region.begin > t || region.gains.empty()) continue;
        region.crossings(cut, -1, crossings);
        const float threshold = region.gains[0] / ampScale;
        const size_t n = crossings.size();
        size_t c = 0;
        bool inside = false;
        // Crossings below 0 Hz have no bin, but they still decide on which side the scan starts.
        // With crossings at -5 and 200, bin 0 is already inside. The scan relies on crossings
        // sorted by rising frequency.
        while (c < n && crossings[c].frequency < 0.0) {
            inside = !inside;
            ++c;
        }
        float f = 0.0f;
        for (int k = 0; k < bins; ++k, f += binWidth) {
            // A closed curve is crossed an even number of times, so past the last crossing the
            // remaining bins are outside. With bins 100 Hz apart and crossings at 150 and 400,
            // bins 2 to 4 are tested against the threshold.
            if (c >= n) break;
            // A bin on a boundary counts as inside.
            while (c < n && (inside ? crossings[c].frequency < f : crossings[c].frequency <= f)) {
                inside = !inside;
                ++c;
            }
            if (inside && out.mRealView[k] < threshold) out.mRealView[k] = 0.0f;
        }
    }
}

// Break points over frequency mapped onto the equally spaced bins of a template record.
#include <algorithm>
#include <cmath>

#include "modules/filters/gabarit.h"
#include "runtime/langmessages.h"

namespace {

// A zero amplitude maps to the fixed floor instead of minus infinity, so that interpolating
// towards a silent point stays finite.
double log_amplitude(float amp) { return amp == 0.0f ? kGabaritLogFloor : std::log(double(amp)); }

}  // namespace

int resamplePoints(const Gabarit& src, Gabarit& dst, float fmax, int count) {
    const int npoints = std::min(src.npoints, static_cast<int>(src.points.size()));
    count = std::min({count, static_cast<int>(dst.points.size()), dst.bins()});
    if (npoints < 1 || count < 1) return 1;
    const double top = fmax;
    // With a count of 1 this divides by zero, but the loop then makes no pass and step goes
    // unused.
    const double step = top / (count - 1);
    dst.points[0] = GabaritPoint{0.0, src.points[0].amp, src.points[0].phase};
    if (top > src.points[npoints - 1].freq)
        fatal_error(lang_getmessage("filtre-gabarit:reechant"), src.points[npoints - 1].freq);

    int i = 1;
    double f = 0.0;
    for (int j = 1; j < count; ++j) {
        // The last point is set to top itself, so rounding gathered in the running sum cannot push
        // it past the range: top 100 and count 5 give 25, 50, 75 and exactly 100.
        f = j == count - 1 ? top : f + step;
        while (i < npoints && f > src.points[i].freq) ++i;
        // Frequencies that do not compare (NaN) stop at the last segment.
        const int upper = std::min(i, npoints - 1);
        const GabaritPoint& p0 = src.points[std::max(upper - 1, 0)];
        const GabaritPoint& p1 = src.points[upper];
        const double span = p1.freq - p0.freq;
        float amp = p0.amp;
        float phase = p0.phase;
        if (&p0 == &p1) {
            dst.points[j] = GabaritPoint{f, amp, phase};
            continue;
        }
        // Amplitudes run linearly in the logarithm: halfway between 1 and 4 gives 2, not 2.5.
        // Equal ends skip this, which keeps their value exact.
        if (p1.amp != p0.amp) {
            const double a0 = log_amplitude(p0.amp), a1 = log_amplitude(p1.amp);
            amp = static_cast<float>(std::exp(a0 + (f - p0.freq) * (a1 - a0) / span));
        }
        phase = static_cast<float>(p0.phase + (p1.phase - p0.phase) / span * (f - p0.freq));
        dst.points[j] = GabaritPoint{f, amp, phase};
    }
    for (int j = 0; j < count; ++j) {
        dst.amp[j] = dst.points[j].amp;
        dst.phase[j] = dst.points[j].phase;
    }
    return 1;
}

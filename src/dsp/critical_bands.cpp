/*
 * Divides spectrum bins into adjoining bands along a fixed table of edges in Hz and appends them
 * to the caller's vector.
 */
#include "dsp/critical_bands.h"

#include "dsp/round_to_int.h"

namespace {
// Band edges in Hz; there is no edge between 7700 and 12000.
constexpr double kEdges[] = {100,  200,  300,  400,  510,  630,  770,  920,  1080,  1270,  1480,  1720,  2000,
                             2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 12000, 15000, 20500, 27000};
}  // namespace

void makeCriticalBands(norvix::Vector<norvix::Range<norvix::INDEX>>& bands, int n, double binWidth) {
    int start = round_to_int(kEdges[0] / binWidth);
    bands.push_back(norvix::Range<norvix::INDEX>(0, start - 1));
    for (std::size_t k = 1; k < sizeof kEdges / sizeof kEdges[0]; ++k) {
        const int edge = round_to_int(kEdges[k] / binWidth);
        // Edges at or above n are dropped, so bins from the last accepted edge upwards get no
        // band. At 10 Hz per bin the bands begin 0 to 9, 10 to 19.
        if (edge < n) {
            bands.push_back(norvix::Range<norvix::INDEX>(start, edge - 1));
            start = edge;
        }
    }
}

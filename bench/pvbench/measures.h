// Quality figures of a processed sound, computed the same way whichever tool made it.
#pragma once

#include <cstddef>
#include <vector>

#include "signals.h"

namespace pvbench {

struct Reconstruction {
    double snrDb = 0.0;        // reference energy over error energy, all channels, after alignment
    long lag = 0;              // output delay in samples that best matches the reference
    long lengthDiff = 0;       // output frames minus reference frames
};
// The output is aligned by the integer lag (within +-maxLag) that maximises the cross-correlation.
Reconstruction reconstruction(const Sound& reference, const Sound& output, long maxLag);

struct Partials {
    double maxFreqErrorPct = 0.0;  // largest |mean frequency - expected| / expected over the partials
    double outsideDb = 0.0;        // energy farther than bandHz from every partial, relative to the total
};
// Measured on the middle part of the (first channel of the) output, with a Blackman-Harris window.
Partials partials(const Sound& output, double f0, int count, double bandHz);
// The same for partials at the given frequencies.
Partials partials(const Sound& output, const std::vector<double>& expected, double bandHz);

// Side energy over mid energy of a two-channel sound, dB (-infinity when the channels are equal).
double side_over_mid_db(const Sound& output);

struct Attacks {
    double preEchoDb = 0.0;        // energy of the 50 ms before all attacks over the 50 ms after them
    double worstPreEchoDb = 0.0;   // the same for the worst attack
    double meanErrorMs = 0.0;      // mean |found - expected| attack position
    double worstErrorMs = 0.0;
    int count = 0;                 // attacks measured
};
// `times` are the attack times of the input in seconds; expected output positions are factor * time.
Attacks attacks(const Sound& output, const std::vector<double>& times, double factor);

// Mean frequency around the strongest spectral peak (within 2 %) of the middle part of the first
// channel, in Hz.
double dominant_frequency(const Sound& output);

}  // namespace pvbench

// The per-region loops of peak-region phase locking on raw bin arrays: the search for a region's
// steady centre and the runs of bins attached to a centre because their frequency follows it.
// Regions are a few bins wide, so the loops are short and their ends hard to predict; the
// eight-lane AVX2 forms decide up to eight bins at once and give the scalar forms' results.
#pragma once

#include <cstdint>

namespace peak_regions {

// One frame's bins; every array holds at least `bins` values.
struct FrameBins {
    const float* pairs;     // amplitude of bin k at pairs[2k]
    const float* freq;      // instantaneous frequency, Hz
    const float* dev;       // distance in bins from the bin's own frequency
    const uint8_t* zeros;   // marked zero bins, or null when none are marked
    int8_t* offset;         // attached bins point to their centre
    int bins;
};

struct Centre {
    int bin;      // the loudest steady unmarked bin of lo + 1 .. hi - 1, or -1
    bool marked;  // whether one of those bins is marked
};

// Steady: deviation below g and not above either neighbour's (the first bin's left neighbour
// counts as g). Ties keep the lower bin.
Centre findCentreScalar(const FrameBins& b, int lo, int hi, float g);
Centre findCentreAvx2(const FrameBins& b, int lo, int hi, float g);

// A bin k follows centre c when e x (difference of frequencies, away from c) lies below h and
// above -|k - c|, or, for a sinusoid, when its amplitude lies above T.
struct Follow {
    float e, h, T;
    bool sinusoid;
};

// Attaches c + 1, c + 2, ... up to R while they follow; returns the first bin left (R + 1 when
// all were attached).
int attachRightScalar(const FrameBins& b, int c, int R, const Follow& w);
int attachRightAvx2(const FrameBins& b, int c, int R, const Follow& w);
// Attaches c - 1, c - 2, ... down to L while they follow; returns the first bin left (L - 1).
int attachLeftScalar(const FrameBins& b, int c, int L, const Follow& w);
int attachLeftAvx2(const FrameBins& b, int c, int L, const Follow& w);

// The regions of a frame: peak p spans bounds[p] .. bounds[p + 1] - 1 (all inside the arrays)
// around maxPos[p]; isSin marks the sinusoids among the first isSinCount bins.
struct Regions {
    const int32_t* bounds;
    const int32_t* maxPos;
    int peaks;
    const uint8_t* isSin;
    int isSinCount;
};

// Locks every region of a frame that has no marked zero bins (b.zeros is null): the centre is
// the steady bin found, else the peak, and a centre above bin 0 takes the bins that follow it.
// Only w.e and w.h are read from w. The offsets must be 0 on entry.
void lockRegionsScalar(const FrameBins& b, const Regions& r, float g, Follow w);
void lockRegionsAvx2(const FrameBins& b, const Regions& r, float g, Follow w);

// Region boundaries moved up one bin: for i in 1 .. peaks - 1, adjusted[i] becomes minPos[i] + 1
// when the boundary bin m = minPos[i] (inside 0 .. bins - 1) lies below maxPos[i] and its
// frequency freq[m] x binsPerHz (in double) lies below m (that bin belongs to the lower region),
// else minPos[i]. adjusted[i] is not read, so it may have just been written.
void shiftBoundariesScalar(const int32_t* minPos, const int32_t* maxPos, int32_t* adjusted, int peaks,
                           const float* freq, int bins, double binsPerHz);
void shiftBoundariesAvx2(const int32_t* minPos, const int32_t* maxPos, int32_t* adjusted, int peaks,
                         const float* freq, int bins, double binsPerHz);

// Whether the AVX2 forms can run here (the processor's support, dsp/cpu_features).
bool wideFormsAvailable();

}  // namespace peak_regions

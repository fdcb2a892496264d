// The shape-delay record of one frame, and the lag search of the shape-invariant delay estimate
// over a correlation sampled at 1/S-sample steps.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "norvix/norvix_dense_vector.h"

// Filled once per frame by Module_Synthese::getDelay (or copied whole from the shape master).
struct ShapeDelayInfo {
    double mDelay = 0.0;        // phase step of the frame, in samples
    double mSecondDelay = 0.0;  // phase step of the second lag
    double mMixFraction = 0.0;  // weight of the second phase set
    bool mNoEstimate = false;   // nothing to compare with: the plain step stays
    bool mValid = false;        // filled for the current frame
    bool mFound = false;        // mDelay holds the corrected step
    bool mHasSecond = false;    // mSecondDelay and mMixFraction are in use
    bool mPending = false;      // the insertion's second pass is pending
};

// What the synthesis modules of the channels share: the shape master's record of each frame.
// Frames are numbered in the order the channels insert them (every channel sees the same frames).
// A channel reads the record for frame n only once every channel has made its first pass over
// frame n, so the record it finds does not depend on how the channels' steps interleave.
class SynthShared {
public:
    // The first pass of `channel` over frame n; the shape master hands over its record with it.
    void markPass(int channel, int64_t frame, const ShapeDelayInfo* record);
    // Every one of `channels` channels has made its first pass over frame n.
    bool passedBy(int64_t frame, int channels);
    // The newest record published for frame n or before; false when there is none.
    bool recordFor(int64_t frame, ShapeDelayInfo& out);
    void clear();

private:
    std::mutex mMutex;
    std::vector<int64_t> mPassed;                             // per channel: the last frame passed
    std::deque<std::pair<int64_t, ShapeDelayInfo>> mRecords;  // oldest first
};

struct ShapeLagChoice {
    int best = 0;
    int second = 0;
    bool hasSecond = false;
    double mixFraction = 0.0;
};

// Best position of r (length L, position j the lag j / S, above L/2 negative) weighted by w
// centred on the expected lag D, within Lh1 of zero; a second position when it scores within th
// of the best (never with sync); both climbed to their local maximum, at most climbMoves moves.
// D <= 0 takes the global maximum. NaN scores end the run (fatal error).
ShapeLagChoice chooseShapeLag(const float* r, const float* w, int L, int D, int Lh1, bool sync, float th,
                              int climbMoves);

// Position of the vertex of the parabola through r at p - 1, p, p + 1 (circular); p itself
// where r does not peak there.
double refineShapeLag(const float* r, int L, int p);

// Moves the phases of the masked bins back by `delay` samples: phase[k] -= d (k + offsets[k]) with
// d = delay * step in single precision, wrapped into [-pi, pi]. Nothing without a mask; without
// offsets the bin index alone.
void shiftMaskedPhases(norvix::Vector<float>& phase, const norvix::Vector<uint8_t>& mask,
                       const norvix::Vector<float>& offsets, double step, double delay);
void shiftMaskedPhases(const norvix::VectorSlice<float>& phase, const norvix::Vector<uint8_t>& mask,
                       const norvix::Vector<float>& offsets, double step, double delay);

// a[k] += w wrap(b[k] - a[k]) for k = 0 .. last (within both vectors), wrap into [-pi, pi].
void blendPhases(norvix::Vector<float>& a, const norvix::Vector<float>& b, int last, double w);

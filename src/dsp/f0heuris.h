// The candidate evaluation of the f0 estimator: candidates on the subharmonic grid are measured
// one by one against the frame's peaks (a mismatch, lower is better, 1 for no support), the best
// few are kept, their multiples are tried, and each survivor is refined by a least-squares fit over
// the best peak of each of its harmonics.
//
// Three criteria exist: the spectral match (the default), the pair of weighted criteria iprimes and
// freq_diff_stat, and the per-harmonic path.
#pragma once

#include "dsp/f0state.h"

namespace f0lib {

// What every evaluation of a frame shares.
struct FrameStats {
    double A = 0.0;  // sum of the strengths
    double B = 0.0;  // 1 / A
    double C = 0.0;  // 1 / sqrt(sum of the squared strengths)
    double D = 0.0;  // 1 / the centroid normaliser
    double meanFreq = 0.0;       // strength-weighted mean frequency
    double strongestFreq = 0.0;  // frequency of the largest strength
    int largestIndex = -1;       // work-list index of the largest amplitude (freq_diff_stat only)
    double largestAmp = 0.0;
    double secondAmp = 0.0;
};

// A candidate with its mismatch.
struct Candidate {
    double f0 = 0.0;
    double mismatch = 1.0;
};

// Fills the first record of the first candidate-count slots.
void evaluateCandidates(State& st, int n, F0SlotArray& slots);

// Builds the work list of peaks 1 .. n (in the fixed array below 1000 peaks, else in the state's
// buffer) and its statistics; workList() then returns it.
FrameStats buildWorkList(State& st, int n);
const WorkPair* workList(const State& st, int n);

// The mismatch of candidate f over the pairs from pos to end. The criteria advance pos past the
// pairs too low for f, so that a scan of rising candidates skips them once.
double eval_f0_cand(State& st, const WorkPair* pairs, double f, int& pos, int end, const FrameStats& stats);

// The closeness of a frequency ratio to a harmonic: 1 on it, 0 a quarter spacing away, -1 midway
// (-0.5 below the first harmonic).
double iprimesCloseness(double x);

// Tries the multiples of a candidate and keeps the best fit.
Candidate searchMultiples(State& st, const WorkPair* pairs, int n, const FrameStats& stats, Candidate entry);
// The least-squares f0 over the best peak of each harmonic of f0, and the energy of those peaks.
struct Refined {
    double f0;
    double energy;
};
Refined refineCandidate(const State& st, const WorkPair* pairs, int n, double f0);

}  // namespace f0lib

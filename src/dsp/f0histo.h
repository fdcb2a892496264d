// The peak histogram method of the f0 estimator: every peak votes, for each harmonic number it
// could be, for a band of candidates on a subharmonic grid; the level-weighted votes are summed,
// and the three strongest maxima of the sum become candidates, refined over their harmonics,
// scored by how much of the frame's peak level their series explains and how regular it is, and
// challenged by the maxima near their multiples.
//
// Grid: point p (0 .. N - 1) stands for the candidate Ftop / (N - p), finer at low frequencies.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/f0state.h"

namespace f0lib {

// Matched peak index per harmonic number (0: none).
constexpr int kHarmonicTableSize = 1024;
using HarmonicTable = std::array<int32_t, kHarmonicTableSize>;

// The grid point of a frequency: N - 1 above Fmax, else N - trunc(Ftop / f + 0.5) kept in 0 .. N - 1.
int point(const State& st, double f);
// The candidate frequency of a grid point.
double freq(const State& st, int p);

// Writes the votes of peaks 1 .. n and sets the frame's top row.
void buildHisto(State& st, int n);
// Sums the level-weighted votes of every row below the top row; the rows from it on get 0.
void sumHisto(State& st, int n);
// Lists the local maxima of the sums, all unused.
void findHistoMaxima(State& st);
// The unused maximum with the largest positive sum (the earliest on equality); -1 for none.
int bestUnusedMaximum(const State& st);
// The maximum nearest to the point of f (between two at the same distance, the one with the smaller
// sum, the later one on equality); -1 when the list is empty.
int nearestMaximum(const State& st, double f);

// The f0 of a row: the least-squares fit over the peaks that voted for it, in f0min .. f0max.
double rowF0(const State& st, int p, int n);
// Fills the table of the peaks voting for f's row, one per harmonic number (the closest wins);
// returns the highest harmonic number met, H.
int harmonicTable(const State& st, double f, int n, HarmonicTable& table);
// Least-squares f0 over the table's harmonics 1 .. H, in f0min .. f0max; f when none is set.
double lsqF0(const State& st, double f, const HarmonicTable& table, int H);
// The levels of the matched harmonics, weighted by their deviation from h f.
double harmonicLevelSum(const State& st, double f, const HarmonicTable& table, int H);
// The sum of the squared amplitudes of the matched harmonics.
double harmonicEnergy(const State& st, const HarmonicTable& table, int H);
// 1 for a series whose levels follow their upper hull, more for dips and empty harmonics.
double irregularity(const State& st, double f, const HarmonicTable& table, int H);
// The strongest peak strictly between limit and f0max (the first on equality); f0max for none.
double strongestLowPeak(const State& st, double limit, int n);
// Puts the record before the first record of the slot that is empty or scores no higher; the last
// record drops out. A full slot of higher scores stays as it is.
void insertCandidate(F0Slot& slot, const F0Candidate& record);

// The three rounds of the decision over the summed histogram.
void max_fft(State& st, int n, double gain, double energie, F0SlotArray& slots);
// Clears the part of the histogram that the frame used.
void clearHisto(State& st, int n);

}  // namespace f0lib

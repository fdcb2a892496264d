// The per-frame computation of the cross synthesis.
#pragma once

class DataFrame;

// Mixes left (input 1) and right (input 2), both amplitude/frequency frames, into out:
// amplitudes a1 A1 + a2 A2 + c (A1 A2)^e, frequencies p1 F1 + p2 F2, and, for phase-synchronised
// input 1, the phases, region codes and restart flags of the dominant input, its regions
// and restarts thinned the less it dominates (s: the phase-sync scale).
void mixercross2(DataFrame& left, DataFrame& right, DataFrame& out, float a1, float a2, float p1, float p2, float c,
                 double e, float s);

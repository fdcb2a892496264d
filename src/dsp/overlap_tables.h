// The overlap tables of transient preservation: for an overlap of k frames (k = 0 .. 23) the
// index k and the factor (2N + O) / (N + O) by which a transient's energy is compensated, with O
// the squared peak of the largest analysis window and N the sum of its squares at the other
// frame centres that fall inside it.
#pragma once

#include "norvix/norvix_dense_vector.h"

class Globals;

inline constexpr int kOverlapTableSize = 24;

// Fills both tables (24 entries each) from the window w. For a window shorter than k samples no
// other frame centre falls inside it, and the factor is 1.
void build_overlap_tables(const norvix::Vector<float>& w, norvix::Vector<float>& index,
                          norvix::Vector<float>& factor);

// Builds the shared tables of the settings object (mTransientComp) from the largest window of
// the input, once per run, under that input's window mutex.
void ensure_overlap_tables(Globals& settings, int input);

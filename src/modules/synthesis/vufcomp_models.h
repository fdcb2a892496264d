// The built-in models of the gain that keeps the level of phase-randomised bins: one polynomial
// per window type and overlap factor M = 2, 4, 8, 16, 32, in the randomisation amount alpha.
#pragma once

inline constexpr int kVufCompColumns = 5;  // M = 2^(j+1), j = 0 .. 4
inline constexpr int kVufCompDegree = 9;
// The abscissa of every model: z = (alpha - centre) / scale.
inline constexpr double kVufCompCentre = 0.5826446180624;
inline constexpr double kVufCompScale = 0.3260694395169;

// The window types (ids of SWindow) that have models.
bool vufCompHasModels(int type);
// The ten coefficients of the model for a window type and a column, highest power first; null
// for a type without models or a column outside 0 .. 4.
const double* vufCompModel(int type, int column);

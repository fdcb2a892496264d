// This folder holds the fundamental-frequency analyses: the f0 method with its per-frame run and
// confidence rating, and the f0 of pitched percussion.
//
// The f0 analysis: per analysed frame, up to three fundamental-frequency candidates, each written
// as (frequency, confidence, amplitude, score) into the extended header of a plain data frame.
// Only the factory is public; the method itself is in analyse-f0-internal.h.
#pragma once

#include <cstdint>

#include "modules/analysis/analyse.h"

class Globals;
struct AnalysisParams;

inline constexpr uint32_t kModuleTypeF0 = 258;

Module_Analyseur* new_f0(const AnalysisParams& settings, Globals* globals, int channel, int input);

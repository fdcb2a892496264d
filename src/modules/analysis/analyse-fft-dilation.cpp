// Adjustment of a frame's time-stretch and transposition schedule inside unvoiced stretches
// ("-keepUV"), decided frame by frame in the envelope stage.
#include "modules/analysis/analyse-fft.h"

// Not built yet: every frame is final as it is, and only the frame itself is still needed.
bool Fft::modifyDilationAndTranspositionParameters(AnaFrame& /*frame*/, bool /*endSeen*/, double /*newestTime*/,
                                                   Position& keep) {
    keep = mEnvIt;
    return true;
}

// One piece of the output time line: where it lies in output samples, how fast input time runs
// through it, and a copy of the frame header that says which input time it covers.
#pragma once

#include <cstdint>

#include "modules/connexion.h"

struct TimeMapSegment {
    double startPos = 0.0;    // output samples
    double endPos = 0.0;      // output samples
    double timeFactor = 1.0;  // input time advanced per output time, relative to the frame's interval
    FrameHeaderBase header;
    uint8_t zeroSignal = 0;  // the frame it came from held no samples of the sound
};

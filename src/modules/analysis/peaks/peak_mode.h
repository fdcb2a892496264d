// Whether a frame's transposition is carried out inside the spectrum (peak regions shifted)
// rather than by resampling the synthesised sound.
#pragma once

struct FrameHeaderBase;

// Transposition mode 2 (spectral domain): always. Mode 1 (automatic): when the frame's mean
// inverse transposition over its segment is below 1 + FLT_EPSILON, that is when the frame is
// transposed upwards or not at all. Any other mode: never.
bool peakModeActive(const FrameHeaderBase& header, int transposeMode);

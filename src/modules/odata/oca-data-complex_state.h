// The full state of an analysis frame as SDIF (template mode 7): the matrix and frame types, the
// frame of the run's global settings, and one frame of 22 matrices per analysis frame, from which
// a later run resumes the processing without analysing again.
#pragma once

#include <cstdint>
#include <vector>

#include "PELMAR_SDIF/pelmar/sdif_frame.h"
#include "PELMAR_SDIF/pelmar/sdifentity.h"

class DataFrame;
class Globals;

// Matrix indexes of a state frame, in file order.
enum FrameStateMatrix : unsigned {
    kStateInfo = 0,  // IGBF
    kStateSpectrum,  // 1GB7
    kStateDoubles,   // XG70
    kStateReals,     // XG71
    kStateInts,      // XG72
    kStateSegments,  // XG73
    kStateCount = 22,
};

// Columns of the global-settings matrix: 13, and 17 with the resampler settings.
inline constexpr int kSettingsColumns = 13;
inline constexpr int kSettingsColumnsResampler = 17;

// Bits of the packed frame-state flags.
enum FrameStateFlag : int32_t {
    kFlagPhaseReversal = 1 << 0,
    kFlagNoUnwrap = 1 << 1,
    kFlagShapeMaster = 1 << 2,
    kFlagZeroFrame = 1 << 4,
    kFlagHasZeroBins = 1 << 5,
    kFlagEnvLog = 1 << 6,
    kFlagSourceLog = 1 << 7,
};

// The declarations that the state adds between the frame-info matrix and the spectrum matrix:
// the global-settings matrix and frame, and the matrices XG70 to XG7J.
void declare_frame_state_types(Pelmar::SDIFEntity& file);
// The spectrum matrix and the state frame type.
void declare_frame_state_frame(Pelmar::SDIFEntity& file);

// The 22 matrices of a state frame in their first shapes.
void prepare_frame_state(Pelmar::SDIFFrame& frame, int bins);

// Buffers of one writer that keep their storage from frame to frame.
struct FrameStateWork {
    std::vector<float> floats;
    std::vector<double> doubles;
    std::vector<int32_t> ints;
    std::vector<int8_t> chars;
    std::vector<uint8_t> bytes;
};

// Fills the state frame from an analysis frame of `bins` bins and sets its time to the frame's.
// A frame that is no analysis frame, or whose spectrum does not hold `bins` values, is the
// internal error of the writer.
void write_frame_state(Pelmar::SDIFFrame& out, const DataFrame& frame, int bins, FrameStateWork& work);

// The frame of the run's global settings on `stream` at -0.5; the begin position of input 1 is
// stored in seconds (`sampleRate` converts one given in samples).
Pelmar::SDIFFrame global_settings_frame(Globals& settings, int stream, double sampleRate);

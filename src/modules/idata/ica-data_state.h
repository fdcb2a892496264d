// Resuming from a stored full frame state (template mode 7): the run's global settings from the
// settings frame, one analysis frame from a state frame, and the per-subsegment control values
// that "-syntr" evaluates again at the restored times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/sdif_frame.h"

class BPFTable;
class DataFrame;
class Globals;
struct FrameHeaderBase;

// Restores the settings of the frame's XIG7 (and XICP) matrices into the settings object, for a
// file of `channels` channels. Returns the begin position of input 1 in seconds. Values that no
// run could have written are fatal "ica-data:badheader" with the file name.
double restore_global_settings(const Pelmar::SDIFFrame& frame, Globals& settings, int channels,
                               const std::string& fileName);

// What the restore of one frame needs of the reading run.
struct FrameRestoreOptions {
    bool synTr = false;      // "-syntr": subsegment times resampled, control values evaluated again
    bool envPhase = true;    // the envelope phase part is kept (not "-syntr" without "-envp")
    int parover = 1;         // "-parover": subsegments per frame under "-syntr"
    int bins = 0;            // the bins every frame must hold; 0: those of the first spectrum matrix
};
FrameRestoreOptions frame_restore_options(const Globals& settings, int track, int bins);

// The frame header values the channel continues with.
struct RestoredFrame {
    float time = 0.0f;  // inSegEndTime
    int bins = 0;
    int windowSize = 0;
    int frameSize = 0;
};

// Work buffers of one channel, kept from frame to frame.
struct FrameRestoreWork {
    std::vector<float> floats;
    std::vector<double> doubles;
    std::vector<int32_t> ints;
    std::vector<char> chars;
    std::vector<unsigned char> bytes;
};

// Restores the analysis frame `out` from a state frame. A missing required matrix throws the
// SDIF library's exception; matrices that no analysis frame can hold are fatal
// "ica-data:badframe" with the signature and the frame time.
RestoredFrame restore_frame_state(const Pelmar::SDIFFrame& stored, DataFrame& out, const FrameRestoreOptions& options,
                                  FrameRestoreWork& work);

// The representation code a state frame stores (0x400 or 0x800; another is "ica-data:badframe"),
// which a channel of full frames gives its output frame before the first step.
uint32_t stored_frame_code(const Pelmar::SDIFFrame& stored);

// The control values of a frame from the break-point functions at its subsegment times
// (at least two): one stretch factor per subsegment, the mean envelope transposition factor and
// the transposition factor at every time. With two times this is the rule of the sound inputs.
void subsegment_control_values(BPFTable& table, int transposeMode, FrameHeaderBase& header);

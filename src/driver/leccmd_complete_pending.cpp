// Completion steps whose options are not scanned yet: nothing to complete. Each moves to the
// file of its option group when that group is built.
#include "driver/leccmd_scan.h"

namespace leccmd {

void complete_position_data_frame(Scan&) {}

void complete_spectrum_representation(Scan&) {}

void complete_window_sizes(Scan&) {}

void complete_fft_sizes(Scan&) {}

void complete_step_files(Scan&) {}

void complete_data_frame_output(Scan&) {}

void complete_glottal_output(Scan&) {}

}  // namespace leccmd

// The order in which the parser completes the settings after the last argument.
#include "driver/leccmd_scan.h"

namespace leccmd {

// Hands out the fixed table of completion steps as a span, each entry pairing a description with
// its function. Steps share one Scan, so a later step sees and can overwrite what earlier ones
// left: data-frame output replaces most spectral representations, and the glottal-source check
// comes last, judging the settings as all others leave them.
std::span<const CompletionStep> completion_steps() {
    // The array is static because the returned span only points at it and must stay valid after
    // the call.
    static const CompletionStep steps[] = {
        {"envelope scaling texts", complete_envelope_scaling},
        {"position-file data frames", complete_position_data_frame},
        {"spectral representation", complete_spectrum_representation},
        {"inter-channel phase synchronisation", complete_phase_sync},
        {"transposition mode", complete_transposition_mode},
        {"window sizes", complete_window_sizes},
        {"FFT sizes", complete_fft_sizes},
        {"step files", complete_step_files},
        {"subtraction settings", complete_subtraction},
        {"synthesis oversampling", complete_synthesis_oversampling},
        {"envelope transposition", complete_envelope_transposition},
        {"envelope preservation of input 2", complete_envelope_preservation},
        {"data-frame output", complete_data_frame_output},
        {"glottal-source output", complete_glottal_output},
    };
    return steps;
}

}  // namespace leccmd

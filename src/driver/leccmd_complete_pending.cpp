// Completion steps whose options are not scanned yet: nothing to complete. Each moves to the
// file of its option group when that group is built.
#include "driver/leccmd_scan.h"

namespace leccmd {

void complete_envelope_scaling(Scan&) {}

void complete_transposition_mode(Scan&) {}

void complete_subtraction(Scan&) {}

void complete_synthesis_oversampling(Scan&) {}

void complete_envelope_transposition(Scan&) {}

void complete_envelope_preservation(Scan&) {}

}  // namespace leccmd

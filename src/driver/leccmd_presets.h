// Data-output presets of the analyses whose results are data. Each requests the data
// output; unless an "-O" kind was chosen before, it also presets the file format.
#pragma once

class Globals;

namespace leccmd {

void apply_lpc_preset(Globals& settings);       // SDIF, mode 3
void apply_envelope_preset(Globals& settings);  // SDIF, mode 1
void apply_f0_preset(Globals& settings);        // SDIF, 32-bit values

}  // namespace leccmd

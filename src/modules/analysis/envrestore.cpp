// Restoration of the voiced-band energy, the first partial's prominence and the loudness after
// an envelope change, against the references measured before it.
#include "modules/analysis/envprocessor.h"

namespace krv {

// Not built yet: the frame keeps the energy and loudness the change gave it.
void EnvelopeProcessor::restoreEnergyAndLoudness(DataFrameAna& /*frame*/, float /*firstPartialRef*/) {}

}  // namespace krv

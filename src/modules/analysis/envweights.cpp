// The references measured on a frame's spectrum before its envelope changes: voiced-band energy,
// first-partial prominence, loudness-weighted energy and loudness.
#include "modules/analysis/envprocessor.h"

namespace krv {

// Not built yet: every reference keeps its "not computed" value.
void EnvelopeProcessor::prepEnvWeights(DataFrameAna& /*frame*/) {}

}  // namespace krv

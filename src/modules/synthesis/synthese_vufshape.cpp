// The voiced/unvoiced shape post-processing of the phases that the polar conversion synthesises.
// This version passes the phases through: the randomisation above the voiced/unvoiced frequency
// and its amplitude compensation are not part of it.
#include "modules/synthesis/synthese.h"

void Module_Synthese::postProcessVUFShape(const DataFrame&, norvix::Vector<float>& phases, norvix::Vector<float>&,
                                          norvix::Vector<float>& out) {
    out = phases;
    mvSavedPhase = phases;
}

// The critical bands over which loudness is measured when an envelope change must keep it, and
// their energies. The envelope processor fills the bands when it is sized; the loudness measure
// fills the energies per frame.
#pragma once

#include "norvix/norvix_dense_vector.h"

namespace krv {

struct LoudnessBands {
    norvix::Vector<norvix::Range<norvix::INDEX>> mBands;  // first and last bin of each band
    norvix::Vector<float> mEnergies;                      // one per band
};

}  // namespace krv

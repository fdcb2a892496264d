// The critical bands over which loudness is measured when an envelope change must keep it, and
// their energies. The envelope processor fills the bands when it is sized; the loudness measure
// fills the energies per frame.
#pragma once

#include "norvix/norvix_dense_vector.h"

namespace krv {

struct LoudnessBands {
    // Energy of each band of x (sum of squares over its bins; 0 for an empty band or bins beyond
    // x). The energy vector is resized only when the band count changed.
    const norvix::Vector<float>& bandEnergies(const norvix::Vector<float>& x);
    // Sum over the bands of E_b^0.23; 0 without bands.
    float loudness(const norvix::Vector<float>& x);

    norvix::Vector<norvix::Range<norvix::INDEX>> mBands;  // first and last bin of each band
    norvix::Vector<float> mEnergies;                      // one per band
};

}  // namespace krv

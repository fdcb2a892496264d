// Band energies and the loudness measure of the critical bands.
#include "modules/analysis/envelope/loudness_bands.h"

#include <algorithm>
#include <cmath>

namespace krv {

// The returned reference is mEnergies itself, so the next call overwrites it; copy it to compare
// two frames.
const norvix::Vector<float>& LoudnessBands::bandEnergies(const norvix::Vector<float>& x) {
    const int count = mBands.size();
    if (mEnergies.size() != count) mEnergies.resize(count);
    const int n = x.size();
    for (int b = 0; b < count; ++b) {
        const norvix::Range<norvix::INDEX>& band = mBands[b];
        const int first = std::max(0, int(band.first));
        const int last = std::min(n - 1, int(band.last));
        float sum = 0.0f;
        for (int k = first; k <= last; ++k) sum += x[k] * x[k];
        mEnergies[b] = sum;
    }
    return mEnergies;
}

float LoudnessBands::loudness(const norvix::Vector<float>& x) {
    const norvix::Vector<float>& energies = bandEnergies(x);
    float sum = 0.0f;
    // An empty band adds pow(0, 0.23) = 0. The exponent compresses differences: energies 1 and 16
    // add 1 and 1.89, giving 2.89.
    for (int b = 0; b < energies.size(); ++b) sum = float(double(sum) + std::pow(double(energies[b]), 0.23));
    return sum;
}

}  // namespace krv

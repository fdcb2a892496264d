/*
 * Draws the spectrum of one sinusoid by reading precomputed kernel tables instead of transforming
 * a signal. The slope first picks a table or a blend of two neighbours, and the fractional bin
 * position then decides where between table steps that kernel is read. The bins drawn this way are
 * summed to an energy, from which a common scale is derived. Scale and phase are applied last,
 * because the energy must be known for the complete range first.
 */
#include "modules/analysis/peaks/sinusoid_spectrum.h"

#include <cmath>

#include "dsp/peakslinfo2.h"
#include "dsp/round_to_int.h"
#include "modules/connexion.h"

namespace {

using Complex = std::complex<float>;

// Table entries as one kernel: the blend of two neighbouring slope tables, 0 outside them.
struct Kernel {
    const norvix::Vector<Complex>* low;
    const norvix::Vector<Complex>* high;
    float lowWeight;
    float highWeight;

    // Reads outside the table give 0, so the interpolation may ask for j - 1 or j + 1 without its
    // own range check. Only the size of low is tested, so both tables must be equally long.
    Complex operator[](int j) const {
        if (j < 0 || j >= low->size()) return Complex(0.0f);
        if (high == low) return (*low)[j];
        return lowWeight * (*low)[j] + highWeight * (*high)[j];
    }
};

// The kernel for a slope of s table steps: the last table beyond the last step.
Kernel kernelForSlope(const PeakSLInfo2& info, double s) {
    const auto& tables = info.mvSlopeTables;
    const int count = static_cast<int>(tables.size());
    const double v = info.mSlopeStep > 0.0 ? std::fabs(s) / info.mSlopeStep : 0.0;
    if (!(std::ceil(v) < count)) return {&tables[count - 1], &tables[count - 1], 1.0f, 0.0f};
    const int jl = int(std::floor(v)), jh = int(std::ceil(v));
    if (jl == jh) return {&tables[jl], &tables[jl], 1.0f, 0.0f};
    // For a step of 0.5 and s = 0.6, v is 1.2: table 1 weighs 0.8 and table 2 weighs 0.2.
    return {&tables[jl], &tables[jh], float(jh - v), float(v - jl)};
}

}  // namespace

void synthesizeSinusoidSpectrum(const DataFrameAna& frame, const PeakSLInfo2& info, const Globals* /*settings*/,
                                double phi, double sigma, int c, double delta, int first, int last,
                                norvix::Vector<std::complex<float>>& out, float a, double W, float normFact) {
    out.resize(last < first ? 0 : last - first + 1);
    out = Complex(0.0f);
    if (out.empty() || info.mvSlopeTables.empty() || info.mOverSamp < 1) return;

    // Relative bins strictly inside the tables' reach.
    const int L = info.mOverSamp;
    const int M = info.mCenterBin;
    const int reach = M / L;
    const int e = first - c, n = last - c;
    // With M = 64 and L = 8 the reach is 8, so k stays within -7 .. 7, further narrowed to the
    // requested range.
    const int lo = e > -reach ? e : -reach + 1;
    const int hi = n < reach ? n : reach - 1;

    const double s = sigma * W;
    const Kernel kernel = kernelForSlope(info, s);
    const bool interpolate = std::fabs(delta) >= 0.0001;
    const int shift = interpolate ? round_to_int(L * delta) : 0;
    // The signed remainder of the rounding picks the neighbour to blend with. For L = 8 and delta
    // = 0.3, L * delta is 2.4, so shift is 2 and u is 0.4: the value is 0.4 of entry j - 1 and 0.6
    // of entry j.
    const float u = interpolate ? float(L * delta - shift) : 0.0f;
    const bool rising = s >= 0.0;
    for (int k = lo; k <= hi; ++k) {
        const int j = M + L * k - shift;
        Complex value;
        if (!interpolate) {
            value = kernel[j];
        } else if (u >= 0.0f) {
            value = u * kernel[j - 1] + (1.0f - u) * kernel[j];
        } else {
            value = (1.0f + u) * kernel[j] + (-u) * kernel[j + 1];
        }
        // The table was chosen by the magnitude of the slope alone; conjugation brings its sign
        // back.
        out[k - e] = rising ? std::conj(value) : value;
    }

    double energy = 0.0;
    for (int i = 0; i < out.size(); ++i) energy += std::norm(std::complex<double>(out[i]));
    // The transform size recovered from the bin count: 513 bins give 1024.
    const int N = 2 * frame.mRealView.size() - 2;
    const double ratio = energy * frame.mEnergyNormFact / (double(normFact) * normFact * N);
    // No energy to normalise by (or no usable frame scale): nothing to draw.
    if (!(ratio > 0.0) || std::isinf(ratio)) {
        out = Complex(0.0f);
        return;
    }
    const double scaled = a / std::pow(ratio, 0.25);
    const Complex rotation(float(scaled * std::cos(phi)), float(scaled * std::sin(phi)));
    for (int i = 0; i < out.size(); ++i) out[i] *= rotation;
}

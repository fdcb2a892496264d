// The stored spectra as frames: each template mode's two columns turned into the pairs of the
// representation that the reading run asked for.
#include <cmath>
#include <numbers>

#include "modules/connexion.h"
#include "modules/idata/ica-data.h"

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The packed half spectrum keeps the highest bin's real value in the imaginary slot of bin 0.
void pack_highest(float* pairs, int bins) {
    if (bins >= 2) pairs[1] = pairs[2 * (bins - 1)];
}

}  // namespace

const char* representation_key(uint32_t representation) {
    switch (representation & kReprMask) {
        case kReprComplex: return "util:enc_complex";
        case kReprAmpPhase: return "util:enc_ampphas";
        case kReprAmpFreq: return "util:enc_ampfreq";
        default: return "util:enc_ampfreps";
    }
}

const char* template_mode_name(int mode) {
    switch (mode) {
        case 3: return "amp+phase";
        case 4: return "freq+amp";
        default: return "real/imag";
    }
}

template <class T>
uint32_t convert_stored_spectrum(int mode, uint32_t representation, const T* rows, int bins, float* pairs,
                                 float* freq) {
    const uint32_t code = representation & kReprMask;
    const bool ampFreq = code == kReprAmpFreq || code == kReprAmpFreqSync;
    if (mode == 4) {
        if (!ampFreq) return 0;
        for (int k = 0; k < bins; ++k) {
            freq[k] = static_cast<float>(rows[2 * k]);
            pairs[2 * k] = static_cast<float>(rows[2 * k + 1]);
            pairs[2 * k + 1] = 0.0f;
        }
        return kReprAmpFreq;
    }
    if (ampFreq || (mode != 3 && mode != 5)) return 0;
    if (mode == 3 && code == kReprComplex) {
        for (int k = 0; k < bins; ++k) {
            const double a = rows[2 * k];
            const double p = rows[2 * k + 1];
            const double c = std::cos(p);
            // The sine from the cosine, its sign from the half period the phase lies in.
            const double turns = p / kTwoPi;
            const double s = std::sqrt(std::fmax(0.0, 1.0 - c * c));
            pairs[2 * k] = static_cast<float>(a * c);
            pairs[2 * k + 1] = static_cast<float>(std::round(turns) >= turns ? -a * s : a * s);
        }
        pack_highest(pairs, bins);
    } else if (mode == 5 && code == kReprAmpPhase) {
        for (int k = 0; k < bins; ++k) {
            const double re = rows[2 * k];
            const double im = rows[2 * k + 1];
            pairs[2 * k] = static_cast<float>(std::sqrt(re * re + im * im));
            pairs[2 * k + 1] = static_cast<float>(std::atan2(im, re));
        }
    } else {
        // Mode 3 as amplitude and phase, mode 5 as complex: the columns are the pairs.
        for (int k = 0; k < 2 * bins; ++k) pairs[k] = static_cast<float>(rows[k]);
        if (mode == 5) pack_highest(pairs, bins);
    }
    return code;
}

template uint32_t convert_stored_spectrum<float>(int, uint32_t, const float*, int, float*, float*);
template uint32_t convert_stored_spectrum<double>(int, uint32_t, const double*, int, float*, float*);

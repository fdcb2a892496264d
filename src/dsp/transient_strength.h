// Transient strength: the share of a frame's amplitude spectrum that lies in its transient bins,
// as a normalised p-norm of the masked spectrum, or of its excess over a reference spectrum.
// Norm2 selects the exponent 2 computed with products and a square root.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <span>

#include "norvix/norvix_dense_vector.h"
#include "runtime/krverror.h"

template <bool Norm2>
class EvalStrength {
public:
    explicit EvalStrength(float exponent) : evExp(exponent) {
        const float distance = std::fabs(exponent - 2.0f);
        if constexpr (Norm2) {
            if (distance > FLT_EPSILON)
                throw krv::InternalError(
                    "EvalStrength::evExp is not close to 2 which is inconsistent with norm2 template parameter", -1);
        } else {
            if (distance < FLT_EPSILON)
                throw krv::InternalError("EvalStrength::evExp is  close to 2 so norm2 template parameter should be set",
                                         -1);
        }
    }

    // Every bin of every range counts, a bin of two ranges twice; the mask bytes are factors.
    float operator()(const norvix::Vector<uint8_t>& mask, const norvix::VectorSlice<float>& spectrum,
                     const norvix::Vector<float>& reference, std::span<const norvix::Range<int>> bands) const {
        return evaluate(mask, spectrum, &reference, bands);
    }
    float operator()(const norvix::Vector<uint8_t>& mask, const norvix::VectorSlice<float>& spectrum,
                     std::span<const norvix::Range<int>> bands) const {
        return evaluate(mask, spectrum, nullptr, bands);
    }

    float evExp;

private:
    double power(double x) const {
        if constexpr (Norm2) {
            return x * x;
        } else {
            return std::pow(x, double(evExp));
        }
    }

    float evaluate(const norvix::Vector<uint8_t>& mask, const norvix::VectorSlice<float>& spectrum,
                   const norvix::Vector<float>* reference, std::span<const norvix::Range<int>> bands) const {
        // Bins beyond the operands are not read.
        int bins = std::min(mask.size(), spectrum.size());
        if (reference) bins = std::min(bins, reference->size());
        double total = 0.0, transient = 0.0;
        for (const norvix::Range<int>& band : bands) {
            const int first = std::max(band.first, 0);
            const int last = std::min(band.last, bins - 1);
            for (int k = first; k <= last; ++k) {
                const double x = spectrum[k];
                const double excess = reference ? std::max(x - double((*reference)[k]), 0.0) : x;
                total += power(x);
                transient += mask[k] * power(excess);
            }
        }
        const double ratio = transient / std::max(total, double(FLT_EPSILON));
        if constexpr (Norm2) {
            return static_cast<float>(std::sqrt(ratio));
        } else {
            return static_cast<float>(std::pow(ratio, 1.0 / evExp));
        }
    }
};

// The strength of a frame as the transient step measures it: the largest of `start` and the
// strengths of the single ranges of `bands`; against the reference unless bit value 4 of the
// evaluation mode is set or the reference is empty.
inline float transientStrength(float start, float exponent, int evalMode, const norvix::Vector<uint8_t>& mask,
                               const norvix::VectorSlice<float>& spectrum, const norvix::Vector<float>& reference,
                               std::span<const norvix::Range<int>> bands) {
    const bool plain = (evalMode & 4) != 0 || reference.empty();
    auto strongest = [&](const auto& measure) {
        float strength = start;
        for (const norvix::Range<int>& band : bands) {
            const std::span<const norvix::Range<int>> one(&band, 1);
            strength = std::max(strength, plain ? measure(mask, spectrum, one) : measure(mask, spectrum, reference, one));
        }
        return strength;
    };
    if (std::fabs(exponent - 2.0f) < FLT_EPSILON) return strongest(EvalStrength<true>(exponent));
    return strongest(EvalStrength<false>(exponent));
}

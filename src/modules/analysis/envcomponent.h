// One component of a spectral envelope: its values per bin and the set of parts it contains
// (bits 1, 2, 4, 8; 15 is a complete envelope). Amplitude components also carry their domain
// (natural logarithms or linear amplitudes) and the energy factor of the frame they were made from.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "driver/krverror.h"
#include "norvix/norvix_dense_vector.h"

namespace envcomponent_detail {
// What only amplitude components carry.
template <bool IS_PHASE>
struct Domain {
    uint8_t mIsLog = 0;
    float mEnergyNormFact = 0.0f;
};
template <>
struct Domain<true> {};

inline constexpr int kErrorCategory = 48;
}  // namespace envcomponent_detail

template <bool IS_PHASE = false>
class EnvComponent : public envcomponent_detail::Domain<IS_PHASE> {
public:
    EnvComponent() = default;
    // Copies never share the values' storage; the target keeps its own.
    EnvComponent(const EnvComponent& other) { *this = other; }
    EnvComponent& operator=(const EnvComponent& other) {
        if (this == &other) return *this;
        mvPart = other.mvPart;
        mCont = other.mCont;
        if constexpr (!IS_PHASE) {
            this->mIsLog = other.mIsLog;
            this->mEnergyNormFact = other.mEnergyNormFact;
        }
        return *this;
    }

    // Empties the component: no values (the text flag cleared, the storage kept, so that a
    // connected frame never allocates again), no parts.
    void clear() {
        mvPart.clear();
        mCont = 0;
    }

    // Replaces the values (a vector, a view or a formula; size and orientation follow the
    // source) and the parts. An amplitude component also takes its domain and the energy factor;
    // a factor of 1 or below FLT_EPSILON counts as not initialised and throws KRVError, after the
    // values, parts and domain were replaced.
    template <class Source>
    void assignComponent(const Source& source, int32_t parts, bool isLog, float energyNormFact)
        requires(!IS_PHASE)
    {
        mvPart = source;
        mCont = parts;
        this->mIsLog = isLog ? 1 : 0;
        if (std::fabs(energyNormFact - 1.0f) < FLT_EPSILON || energyNormFact < FLT_EPSILON)
            throw krv_2_99_94::KRVError("EnvComponent<IS_PHASE==false>::assignComponent::",
                                        "enerNormFact not initialized", envcomponent_detail::kErrorCategory, -1);
        this->mEnergyNormFact = energyNormFact;
    }
    template <class Source>
    void assignComponent(const Source& source, int32_t parts)
        requires(IS_PHASE)
    {
        mvPart = source;
        mCont = parts;
    }

    norvix::Vector<float> mvPart;  // one value per bin
    int32_t mCont = 0;             // parts contained, one bit per part; 15 is a complete envelope
};

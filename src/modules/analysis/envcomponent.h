// One component of a spectral envelope: its values per bin and the set of parts it contains.
#pragma once

#include <cstdint>

#include "norvix/norvix_dense_vector.h"

namespace envcomponent_detail {
// Amplitude components carry their domain: natural logarithms or linear amplitudes.
template <bool IS_PHASE>
struct Domain {
    uint8_t mIsLog = 0;
};
template <>
struct Domain<true> {};
}  // namespace envcomponent_detail

template <bool IS_PHASE = false>
class EnvComponent : public envcomponent_detail::Domain<IS_PHASE> {
public:
    EnvComponent() = default;
    // Copies never share the values' storage.
    EnvComponent(const EnvComponent& other) { *this = other; }
    EnvComponent& operator=(const EnvComponent& other) {
        mvPart = other.mvPart;
        mCont = other.mCont;
        if constexpr (!IS_PHASE) this->mIsLog = other.mIsLog;
        return *this;
    }

    // Empties the component: no values, no parts.
    void clear() {
        mvPart.clear();
        mCont = 0;
    }

    norvix::Vector<float> mvPart;  // one value per bin
    int32_t mCont = 0;             // parts contained, one bit per part; 15 is a complete envelope
};

// A 48-bit linear congruential generator of the drand48 family, held per object so that each
// analysis draws the same sequence whatever other code of the process draws.
#pragma once

#include <cstdint>

class Rand48 {
public:
    static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
    static constexpr uint64_t kAddend = 11;
    static constexpr uint64_t kMask = (uint64_t(1) << 48) - 1;
    // The state that seeding with 1 gives: seed << 16 | 0x330E.
    static constexpr uint64_t kInitialState = 0x1330EULL;
    static constexpr double kScale = 1.0 / 2147483648.0;  // 2^-31

    explicit Rand48(uint64_t state = kInitialState) : mState(state & kMask) {}

    // The top 31 bits of the next state, as an integer in [0, 2^31).
    uint32_t nextBits() {
        mState = (mState * kMultiplier + kAddend) & kMask;
        return static_cast<uint32_t>(mState >> 17);
    }
    // A uniform number in [0, 1): the top 31 bits of the next state times 2^-31.
    double next() { return nextBits() * kScale; }

    uint64_t state() const { return mState; }
    void setState(uint64_t state) { mState = state & kMask; }

private:
    uint64_t mState;
};

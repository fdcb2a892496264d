#include "platform/fpmode.h"

#include <cfenv>
#include <xmmintrin.h>

namespace krv::platform {

namespace {
constexpr uint32_t kFlushToZero = 0x8000;
constexpr uint32_t kDenormalsAreZero = 0x0040;
constexpr uint32_t kRoundingMask = 0x6000;
}  // namespace

FpModes set_run_fp_modes() {
    FpModes previous{_mm_getcsr(), std::fegetround()};
    std::fesetround(FE_TONEAREST);
    _mm_setcsr((_mm_getcsr() & ~kRoundingMask) | kFlushToZero | kDenormalsAreZero);
    return previous;
}

void restore_fp_modes(const FpModes& previous) {
    std::fesetround(previous.rounding);
    _mm_setcsr(previous.mxcsr);
}

bool flush_to_zero_on() { return (_mm_getcsr() & kFlushToZero) != 0; }

bool round_to_nearest_on() { return std::fegetround() == FE_TONEAREST && (_mm_getcsr() & kRoundingMask) == 0; }

}  // namespace krv::platform

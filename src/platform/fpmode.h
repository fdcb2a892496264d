// Floating-point modes of the run: round to nearest and flush-to-zero (with denormals-are-zero)
// on every thread, so that single- and multi-thread runs give the same samples.
#pragma once

#include <cstdint>

namespace krv::platform {

struct FpModes {
    uint32_t mxcsr;
    int rounding;
};

// Sets the run's modes on the calling thread and returns the previous ones.
FpModes set_run_fp_modes();
void restore_fp_modes(const FpModes& previous);

bool flush_to_zero_on();
bool round_to_nearest_on();

// Sets the run's modes for the lifetime of the object and restores them afterwards.
class FpModeGuard {
public:
    FpModeGuard() : mPrevious(set_run_fp_modes()) {}
    ~FpModeGuard() { restore_fp_modes(mPrevious); }
    FpModeGuard(const FpModeGuard&) = delete;
    FpModeGuard& operator=(const FpModeGuard&) = delete;

private:
    FpModes mPrevious;
};

}  // namespace krv::platform

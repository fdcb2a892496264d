// Floating-point modes of a run: flush-to-zero and rounding to nearest. The driver sets them
// for its call with FpuModeGuard and every worker thread sets the same ones when it starts,
// so that single- and multi-thread runs give the same samples.
#pragma once

#include <cstdint>

namespace krv::platform {

// Sets flush-to-zero and rounding to nearest on the calling thread; other mode bits stay.
void set_run_fp_modes();

bool flush_to_zero_on();
bool round_to_nearest_on();

// Sets the run's modes on the calling thread for the lifetime of the object. Afterwards the
// rounding and flush-to-zero bits are restored; exception flags raised meanwhile stay raised.
class FpuModeGuard {
public:
    explicit FpuModeGuard(const char* label);
    ~FpuModeGuard();
    FpuModeGuard(const FpuModeGuard&) = delete;
    FpuModeGuard& operator=(const FpuModeGuard&) = delete;

    const char* label() const { return mLabel; }

private:
    const char* mLabel;
    uint32_t mX87Control;
    uint32_t mMxcsr;
};

}  // namespace krv::platform

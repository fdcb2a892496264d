/*
 * Reads and writes the calling thread's two floating-point control registers, the SSE MXCSR and
 * the x87 control word, so that both round to nearest and SSE results flush to zero. The guard
 * saves both registers before it changes them, and its destructor puts back only the bits it
 * guards.
 */
#include "platform/fpmode.h"

#include <xmmintrin.h>

namespace krv::platform {

namespace {

constexpr uint32_t kFlushToZero = 0x8000;  // MXCSR bit 15
constexpr uint32_t kSseRounding = 0x6000;  // MXCSR bits 13-14, 0 = to nearest
constexpr uint32_t kGuardedBits = kFlushToZero | kSseRounding;
constexpr uint16_t kX87Rounding = 0x0c00;  // control word bits 10-11, 0 = to nearest

uint16_t x87_control() {
    uint16_t word;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    return word;
}

void set_x87_control(uint16_t word) { __asm__ volatile("fldcw %0" : : "m"(word)); }

}  // namespace

void set_run_fp_modes() {
    // Rounding bits of 0 mean to nearest, so clearing them is enough: 0x0f7f becomes 0x037f.
    set_x87_control(static_cast<uint16_t>(x87_control() & ~kX87Rounding));
    _mm_setcsr((_mm_getcsr() & ~kSseRounding) | kFlushToZero);
}

bool flush_to_zero_on() { return (_mm_getcsr() & kFlushToZero) != 0; }

bool round_to_nearest_on() { return (_mm_getcsr() & kSseRounding) == 0 && (x87_control() & kX87Rounding) == 0; }

FpuModeGuard::FpuModeGuard(const char* label) : mLabel(label), mX87Control(x87_control()), mMxcsr(_mm_getcsr()) {
    set_run_fp_modes();
}

FpuModeGuard::~FpuModeGuard() {
    _mm_setcsr((_mm_getcsr() & ~kGuardedBits) | (mMxcsr & kGuardedBits));
    set_x87_control(static_cast<uint16_t>((x87_control() & ~kX87Rounding) | (mX87Control & kX87Rounding)));
}

}  // namespace krv::platform

/*
 * Checks that a guard object switches rounding and flush-to-zero for its scope, then gives both
 * back on leaving while keeping exception flags raised meanwhile.
 */
#include "platform/fpmode.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cfenv>

namespace {

constexpr unsigned kFlushToZero = 0x8000;
constexpr unsigned kRoundingBits = 0x6000;
constexpr unsigned kRoundUpward = 0x4000;

TEST(FpuModeGuardTest, SetsTheRunModesAndRestoresOnlyRoundingAndFlushToZero) {
    std::fenv_t saved;
    std::fegetenv(&saved);
    // Starts from the opposite of both guarded modes, so that the switch and the restore each
    // show.
    std::fesetround(FE_UPWARD);
    _mm_setcsr(_mm_getcsr() & ~kFlushToZero);
    std::feclearexcept(FE_ALL_EXCEPT);
    {
        krv::platform::FpuModeGuard guard("test");
        EXPECT_STREQ(guard.label(), "test");
        // volatile forces the multiplication at run time, under the guard's modes.
        volatile float a = 1e-30f, b = 1e-10f;
        float product = a * b;  // a denormal, flushed to zero
        EXPECT_EQ(product, 0.0f);
        EXPECT_TRUE(krv::platform::round_to_nearest_on());
        EXPECT_EQ(std::fegetround(), FE_TONEAREST);
        std::feraiseexcept(FE_DIVBYZERO);
    }
    EXPECT_EQ(std::fegetround(), FE_UPWARD);
    EXPECT_EQ(_mm_getcsr() & kRoundingBits, kRoundUpward);
    EXPECT_FALSE(krv::platform::flush_to_zero_on());
    EXPECT_TRUE(std::fetestexcept(FE_DIVBYZERO));
    std::fesetenv(&saved);
}

}  // namespace

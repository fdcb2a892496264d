// Allocation failures of the resampler's factory and kernel table. The allocation of one size
// is made to fail by this program's own operator new, so it is a program of its own; sanitizer
// builds keep their allocator and skip it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "resample_fixture.h"
#include "runtime/langmessages.h"
#include "test_support.h"


#include "failing_allocation.h"

using namespace resample_test;

namespace {

std::string expected_text(const char* where) {
    char text[1024];
    std::snprintf(text, sizeof text, lang_getmessage("general:bad_alloc"), where, std::bad_alloc().what());
    return text;
}

TEST(ResamplerAllocation, FactoryFailureIsFatal) {
    if (!KRV_TRAPS_ALLOCATIONS) GTEST_SKIP() << "sanitizer allocator";
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    Globals g;
    gFailingSize = sizeof(Module_Resampler);
    try {
        delete new_resampler(&g, 0);
        ADD_FAILURE() << "no error";
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        EXPECT_EQ(std::string(e.what()), expected_text("new_resampler"));
    }
    gFailingSize = 0;
}

TEST(ResamplerAllocation, KernelTableFailureIsFatal) {
    if (!KRV_TRAPS_ALLOCATIONS) GTEST_SKIP() << "sanitizer allocator";
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    Rig rig;
    // 70 dB at ratio 1: 21 kernels of 29 phases of 91 taps.
    gFailingSize = 21 * 29 * 91 * sizeof(float);
    try {
        rig.make(0.0, false);
        ADD_FAILURE() << "no error";
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        EXPECT_EQ(std::string(e.what()), expected_text("resampler::setup_convolution_kernels"));
    }
    gFailingSize = 0;
}

}  // namespace

// A failing creation of the demodulation resampler ends the run with its fatal text. The
// allocation of the resampler's size is made to fail by this program's own operator new, so it
// is a program of its own; sanitizer builds keep their allocator and skip it.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>

#include "fft_method_fixture.h"
#include "modules/synthesis/resample.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VUV_TEST_TRAPS_ALLOCATIONS 0
#else
#define VUV_TEST_TRAPS_ALLOCATIONS 1
#endif

namespace {
std::size_t gFailingSize = 0;  // 0: every allocation succeeds
}  // namespace

#if VUV_TEST_TRAPS_ALLOCATIONS
#include "replaced_new.h"

void* allocation_hook(std::size_t bytes, std::size_t alignment) {
    if (gFailingSize != 0 && bytes == gFailingSize) {
        gFailingSize = 0;
        throw std::bad_alloc();
    }
    return plain_allocation(bytes, alignment);
}
#endif

namespace {

using namespace fft_test;

TEST(DemodResamplerCreation, FailureIsFatal) {
#if !VUV_TEST_TRAPS_ALLOCATIONS
    GTEST_SKIP() << "sanitizer build";
#else
    FftSetup s;
    s.g.mAnalysis[0].mVuDem = 3;
    gFailingSize = sizeof(Module_Resampler);
    const std::string text = fatal_text([&] { s.make(); });
    gFailingSize = 0;
    EXPECT_EQ(text, "Fft::init::new Module_Resampler::failed\nerror message:: std::bad_alloc\n");
#endif
}

}  // namespace

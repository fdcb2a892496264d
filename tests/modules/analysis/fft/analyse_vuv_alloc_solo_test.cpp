// A failing creation of the demodulation resampler ends the run with its fatal text. The
// allocation of the resampler's size is made to fail by this program's own operator new, so it
// is a program of its own; sanitizer builds keep their allocator and skip it.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>

#include "modules/analysis/fft_method_fixture.h"
#include "modules/synthesis/resample.h"

#include "failing_allocation.h"

namespace {

using namespace fft_test;

TEST(DemodResamplerCreation, FailureIsFatal) {
#if !KRV_TRAPS_ALLOCATIONS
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

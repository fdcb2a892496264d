// Failing allocations of the f0 analysis end the run with their fatal texts: the method object in
// its factory and the demodulation resampler of the rating. The allocations of those sizes are
// made to fail by this program's own operator new, so it is a program of its own; sanitizer builds
// keep their allocator and skip it.
#include <gtest/gtest.h>

#include <string>

#include "modules/analysis/fft_method_fixture.h"
#include "modules/analysis/f0/analyse-f0-internal.h"
#include "modules/synthesis/resample.h"

#include "failing_allocation.h"

namespace {

using namespace fft_test;

TEST(F0Allocation, FailuresAreFatal) {
#if !KRV_TRAPS_ALLOCATIONS
    GTEST_SKIP() << "sanitizer build";
#else
    {
        FftSetup s;
        gFailingSize = sizeof(f0analysis::analyseurf0);
        const std::string text = fatal_text([&] { new_f0(s.g.mAnalysis[0], &s.g, 0, 0); });
        gFailingSize = 0;
        EXPECT_EQ(text, formatted("analyse:modallocerror", "new_f0", "std::bad_alloc"));
    }
    {
        FftSetup s;
        s.g.mAnalysis[0].mF0Params = "Cdem";
        gFailingSize = sizeof(Module_Resampler);
        const std::string text = fatal_text([&] { new_f0(s.g.mAnalysis[0], &s.g, 0, 0); });
        gFailingSize = 0;
        EXPECT_EQ(text, formatted("general:bad_alloc", "f0::init resampler", "std::bad_alloc"));
    }
#endif
}

}  // namespace

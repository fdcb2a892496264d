// A failing allocation of the LPC method ends the run with the module allocation text naming the
// factory. The failure comes from this program's own operator new, so it is a program of its own;
// sanitizer builds keep their allocator and skip it.
#include <gtest/gtest.h>

#include <string>

#include "modules/analysis/fft_method_fixture.h"
#include "modules/analysis/envelope_methods/analyse-lpc.h"

#include "failing_allocation.h"

namespace {

using namespace fft_test;

TEST(LpcFactories, AllocationFailureIsFatal) {
#if !KRV_TRAPS_ALLOCATIONS
    GTEST_SKIP() << "sanitizer build";
#else
    struct Case {
        const char* method;
        std::size_t size;
        const char* factory;
    };
    for (const Case& c : {Case{"lpc", sizeof(Lpc), "new_lpc"}, Case{"formant_lpc", sizeof(Formant), "new_formant"}}) {
        FftSetup s;
        s.g.mAnalysis[0].mAnalysisName = c.method;
        gFailingSize = c.size;
        const std::string text = fatal_text([&] {
            delete (c.factory == std::string("new_lpc") ? new_lpc : new_formant)(s.g.mAnalysis[0], &s.g, 0, 0);
        });
        gFailingSize = 0;
        EXPECT_EQ(text, formatted("analyse:modallocerror", c.factory, "std::bad_alloc")) << c.method;
    }
#endif
}

}  // namespace

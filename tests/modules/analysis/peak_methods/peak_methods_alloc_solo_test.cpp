// A failing allocation of the peak, masking and discrete cepstrum methods is fatal with the
// factory's own name. The method's size is made to fail by this program's own operator new, so it
// is a program of its own; sanitizer builds keep their allocator and skip it.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>

#include "modules/analysis/fft_method_fixture.h"
#include "modules/analysis/peak_methods/analyse-ced.h"
#include "modules/analysis/peak_methods/analyse-mask.h"

#include "failing_allocation.h"

namespace {

using namespace fft_test;

TEST(PeakMethodCreation, FailureIsFatal) {
#if !KRV_TRAPS_ALLOCATIONS
    GTEST_SKIP() << "sanitizer build";
#else
    using Factory = Module_Analyseur* (*)(const AnalysisParams&, Globals*, int, int);
    struct Case {
        const char* name;
        Factory factory;
        std::size_t size;
    };
    const Case cases[] = {
        {"new_pic", new_pic, sizeof(TrackPic)},
        {"new_mask", new_mask, sizeof(PicMask)},
        {"new_ced", new_ced, sizeof(Cepdis)},
        {"new_formant_ced", new_formant_ced, sizeof(Formant_ced)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FftSetup s;
        gFailingSize = c.size;
        const std::string text = fatal_text([&] { delete c.factory(s.g.mAnalysis[0], &s.g, 0, 0); });
        gFailingSize = 0;
        EXPECT_EQ(text, formatted("analyse:modallocerror", c.name, "std::bad_alloc"));
    }
#endif
}

}  // namespace

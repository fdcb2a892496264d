// A noise subtraction filter that cannot be allocated ends the run with its fatal text. The
// allocation of the filter's size is made to fail by this program's own operator new, so it is
// a program of its own; sanitizer builds keep their allocator and skip it.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>

#include "modules/filters/filtre-sub.h"
#include "paramfile_fixture.h"
#include "runtime/settings/filterspec.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

#include "failing_allocation.h"

TEST(SubtractFilterCreation, AllocationFailureIsFatal) {
#if !KRV_TRAPS_ALLOCATIONS
    GTEST_SKIP() << "sanitizer build";
#else
    krvtest::load_built_catalogue();
    Globals g;
    FilterSpec spec;
    spec.type = "sub";
    spec.param = "model.sdif";
    gFailingSize = sizeof(Subtract_Filtre);
    const std::string text = krvtest::fatalText([&] { new_subtract_filtre(spec, false, &g, 0, 0); });
    gFailingSize = 0;
    EXPECT_EQ(text, krvtest::errorText("filtre-subtract:allocerror"));
#endif
}

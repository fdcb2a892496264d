// A voice-conversion filter that cannot be allocated, or whose model cannot be, ends the run with
// its fatal text. The allocation is made to fail by this program's own operator new, so it is a
// program of its own; sanitizer builds keep their allocator and skip it.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>

#include "conversion_model_file.h"
#include "modules/filters/conversion_model.h"
#include "modules/filters/filtre-vconv.h"
#include "paramfile_fixture.h"
#include "runtime/settings/filterspec.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

#include "failing_allocation.h"

TEST(VConvFilterCreation, AllocationFailureIsFatal) {
#if !KRV_TRAPS_ALLOCATIONS
    GTEST_SKIP() << "sanitizer build";
#else
    krvtest::load_built_catalogue();
    krvtest::TempDir dir;
    const std::string path = (dir.path() / "m.bin").string();
    krvtest::write_conversion_model(path, krvtest::identity_regression_model(11, 10));
    for (std::size_t size : {sizeof(VConv_Filtre), sizeof(ConversionModel), sizeof(CMRecoComponent)}) {
        SCOPED_TRACE(size);
        Globals g;
        g.mProc.mOutName = "out.wav";
        FilterSpec spec;
        spec.type = "vconv";
        spec.param = path.c_str();
        gFailingSize = size;
        const std::string text = krvtest::fatalText([&] {
            delete new_vconv_filtre(spec, g.mFilterLinks[0], g.mFilterChainFlag[0], true, 2, false, &g, 0, 0);
        });
        gFailingSize = 0;
        EXPECT_EQ(text, krvtest::errorText("filtre-vconv:allocerror"));
    }
#endif
}

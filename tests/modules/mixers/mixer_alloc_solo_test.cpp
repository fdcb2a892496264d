// An allocation failure while the mixer is made ends the run with the module-allocation text.
// The allocation of the mixer's size is made to fail by this program's own operator new, so it
// is a program of its own; sanitizer builds keep their allocator and skip it.
#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <string>

#include "modules/mixers/mixer.h"
#include "modules/mixers/spadd.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

#include "failing_allocation.h"

TEST(MixerAllocation, FailureIsFatal) {
    if (!KRV_TRAPS_ALLOCATIONS) GTEST_SKIP() << "sanitizer allocator";
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    Globals g;
    ProcessingParams params;
    params.mMixerType = 769;
    gFailingSize = sizeof(Module_Mixer);
    try {
        delete new_spadd_mixer(&g, nullptr, params, 0);
        ADD_FAILURE() << "no error";
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        char text[1024];
        std::snprintf(text, sizeof text, lang_getmessage("analyse:modallocerror"), "new_mixer", std::bad_alloc().what());
        EXPECT_EQ(std::string(e.what()), text);
    }
    gFailingSize = 0;
}

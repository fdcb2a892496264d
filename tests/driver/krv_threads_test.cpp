// The driver's worker threads: their floating-point modes, and a start that fails after later
// parts already run.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <atomic>
#include <string>

#include "driver/krv.h"
#include "modules/graph_mocks.h"
#include "modules/partpatch.h"
#include "modules/patch.h"
#include "modules/threadconnect.h"
#include "platform/fpmode.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

using namespace graph_mocks;

namespace {

std::atomic<int> gFlushToZero{-1};
std::atomic<int> gRoundToNearest{-1};

PartPatch* record_modes(PartPatch* part) {
    gFlushToZero = krv::platform::flush_to_zero_on();
    gRoundToNearest = krv::platform::round_to_nearest_on();
    return part;
}

TEST(PartThreads, AWorkerRunsWithFlushToZeroAndRoundingToNearest) {
    // The starting thread has other modes: the worker must set them itself.
    const unsigned saved = _mm_getcsr();
    _mm_setcsr((saved & ~0xE000u) | 0x6000u);  // no flush-to-zero, rounding toward zero
    std::thread worker;
    const int result = start_part_thread(worker, record_modes, nullptr);
    _mm_setcsr(saved);
    ASSERT_EQ(result, 0);
    worker.join();
    EXPECT_EQ(gFlushToZero.load(), 1);
    EXPECT_EQ(gRoundToNearest.load(), 1);
}

int fails_for_part_1(std::thread& handle, PartThreadRoutine routine, PartPatch* part) {
    if (part->mIndex == 1) return 1;
    return start_part_thread(handle, routine, part);
}

struct StarterDouble {
    explicit StarterDouble(PartThreadStarter s) : previous(set_part_thread_starter(s)) {}
    ~StarterDouble() { set_part_thread_starter(previous); }
    PartThreadStarter previous;
};

TEST(PartThreads, AFailedStartStopsAndJoinsThePartsAlreadyRunning) {
    krvtest::load_built_catalogue();
    Globals g;
    g.mNumChannels = 1;
    // Three parts: source | junction, module, junction | sink. The source never ends.
    Patch* patch = new_patch(new Source(&g, 0, -1));
    pushModule(patch, new_thread_connect(&g, 0, 0));
    pushModule(patch, new Scripted(&g, 0, {}));
    pushModule(patch, new_thread_connect(&g, 0, 0));
    pushModule(patch, new Sink(&g, 0));
    g.mPatches.push_back(patch);
    ASSERT_TRUE(P_handle::prepareThreads(&g));
    ASSERT_EQ(g.mThreadParts.size(), 3u);

    StarterDouble starter(fails_for_part_1);
    try {
        start_part_threads(g);
        ADD_FAILURE() << "no error";
    } catch (const krv::InternalError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("Korvane::InternalError::<<KRVmain::>>\n") + lang_getmessage("krv:threadcreationfailed"));
        EXPECT_EQ(e.exitValue(), -1);
    }
    // The last part was running; it has been stopped and its thread joined.
    EXPECT_TRUE(g.mThreadParts[2]->mStarted.load());
    EXPECT_FALSE(g.mThreadParts[2]->mThread.joinable());
    EXPECT_FALSE(g.mThreadParts[1]->mStarted.load());
    discard_patches(&g);
    EXPECT_EQ(g.mPatches[0], nullptr);
}

}  // namespace

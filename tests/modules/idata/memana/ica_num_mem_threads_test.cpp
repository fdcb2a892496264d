// A host feeding the memory sound input of part 0 while a worker thread runs the rest of the
// chain beyond a junction. These tests also run under ThreadSanitizer (scripts/tsan-check).
#include <gtest/gtest.h>

#include <vector>

#include "memana_fixtures.h"
#include "modules/idata/memana/ica-num-mem.h"
#include "modules/threadconnect.h"
#include "platform/thread.h"

using namespace memana_test;

namespace {

// Keeps the valid samples of every frame, as a sound output writes them.
class Keeper : public Module {
public:
    explicit Keeper(Globals* g) : Module(g, 0, 0, 1792) { mKind = kKindOutput; }
    int run(bool) override {
        const FrameHeader& h = mInFrame->mHeader;
        if (h.mEndOfData) return kRunEnd;
        kept.insert(kept.end(), mInFrame->mData.begin(), mInFrame->mData.begin() + h.mSampleCount);
        return kRunFrame;
    }
    std::vector<float> kept;
};

float value(int64_t frame, int) { return static_cast<float>((frame % 1000) / 1000.0); }

TEST(NumMemThreads, AWorkerThreadWritesExactlyWhatTheHostFed) {
    Globals g;
    memory_input(g, false);
    // The window table needs no analysis window here.
    g.mWindowBuilder = [](const char*, int) { return LateOwned<SWindow>(); };
    Patch* patch = new_patch(new_canal_num_mem(&g, &g.mInput[0], 0, 0));
    g.mPatches.push_back(patch);
    pushModule(patch, new_thread_connect(&g, 0, 0));
    auto* keeper = new Keeper(&g);
    pushModule(patch, keeper);
    ASSERT_TRUE(P_handle::prepareThreads(&g));
    ASSERT_EQ(g.mThreadParts.size(), 2u);
    PartPatch* worker = g.mThreadParts[1].get();
    worker->mThread = krv::platform::start_thread([worker] { worker->run(-1); });
    worker->mStarted.store(true);

    PartPatch& part0 = *g.mThreadParts[0];
    int64_t fed = 0;
    norvix::Vector<float>& ring = g.mHostSpectrum[0];
    for (int s = 0; s < 51; ++s) {
        for (int i = 0; i < g.mMemDataHop[0]; ++i, ++fed) {
            ring[g.mRingWritePos[0]] = value(fed, 0);
            g.mRingWritePos[0] = (g.mRingWritePos[0] + 1) % ring.size();
        }
        part0.run(1);
    }
    EXPECT_EQ(fed, 50 * 1024);
    g.mHostInputDone = true;
    for (int s = 0; s < 100 && part0.mStatus != PartPatch::kAllFinished; ++s) part0.run(1);
    EXPECT_EQ(part0.mStatus, PartPatch::kAllFinished);
    EXPECT_FALSE(worker->mThread.joinable());
    ASSERT_EQ(keeper->kept.size(), 51200u);
    for (int64_t i = 0; i < 51200; ++i) ASSERT_EQ(keeper->kept[static_cast<size_t>(i)], value(i, 0)) << i;

    g.mThreadParts.clear();
    delete patch;
    g.mPatches.clear();
}

TEST(NumMemThreads, DeletingTheSettingsStopsARunningWorker) {
    auto* g = new Globals;
    memory_input(*g, false);
    g->mWindowBuilder = [](const char*, int) { return LateOwned<SWindow>(); };
    Patch* patch = new_patch(new_canal_num_mem(g, &g->mInput[0], 0, 0));
    g->mPatches.push_back(patch);
    pushModule(patch, new_thread_connect(g, 0, 0));
    pushModule(patch, new Keeper(g));
    ASSERT_TRUE(P_handle::prepareThreads(g));
    PartPatch* worker = g->mThreadParts[1].get();
    worker->mThread = krv::platform::start_thread([worker] { worker->run(-1); });
    worker->mStarted.store(true);
    g->mThreadParts[0]->run(1);
    delete g;  // no hang, no crash: the worker is stopped and joined, the chain released
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "norvix/norvix_error.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

using namespace krv_2_99_94;

namespace {

// Stand-ins for the window and peak-slope classes: the tables only hold and release them.
struct WindowStandIn {
    std::string type;
    int size;
};
struct SlopeStandIn {
    std::vector<float> table = std::vector<float>(64);
};

std::atomic<int> gSlopesDeleted{0};

void delete_window(SWindow* w) { delete reinterpret_cast<WindowStandIn*>(w); }
void delete_slope(PeakSLInfo2* s) {
    delete reinterpret_cast<SlopeStandIn*>(s);
    gSlopesDeleted.fetch_add(1);
}

// Records every window built.
class WindowLog {
public:
    Globals::WindowBuilder builder() {
        // The lambda keeps a pointer to this log, so the log must be alive whenever initWindows
        // may build.
        return [this](const char* type, int size) {
            {
                // Windows may be requested from several threads, so the list is guarded. The lock
                // covers only the record, not the allocation.
                std::lock_guard<std::mutex> lock(mMutex);
                mBuilt.push_back({type, size});
            }
            return LateOwned<SWindow>(reinterpret_cast<SWindow*>(new WindowStandIn{type, size}), delete_window);
        };
    }
    std::vector<WindowStandIn> built() {
        std::lock_guard<std::mutex> lock(mMutex);
        // The copy is made while the lock is held, so callers can read it without locking.
        return mBuilt;
    }

private:
    std::mutex mMutex;
    std::vector<WindowStandIn> mBuilt;
};

void set_slot(Globals& g, BPTypeE slot, const std::vector<std::pair<double, double>>& points) {
    // A slot starts out with default points, which would otherwise stay in front of the new ones.
    g.mBPF.slots[slot].clear();
    for (const auto& [t, v] : points) g.mBPF.slots[slot].push_back(BPFPoint{t, v});
}

std::vector<int> sizes_of(const Globals& g, int input) {
    std::vector<int> sizes;
    for (int i = 0; i < int(g.mWindowSizes[input].size()); ++i) sizes.push_back(g.mWindowSizes[input][i]);
    return sizes;
}

// Break points are pairs of time and window length in seconds, and length times rate gives
// samples. For 20 to 80 ms at 44100 the ends are 882 and 3528, and step i is 882 * 4^(i/10),
// rounded and then raised by one if its parity differs from the largest size: step 1 is 1013.1, so
// 1013 becomes 1014. A constant curve gives a single size, here 0.0232 * 44100 = 1023.12, so 1023.
TEST(WindowTables, SizesAreSpacedGeometrically) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> slot;
        double rate;
        int winn;
        double rangeStart, rangeEnd;
        std::vector<int> sizes;
    };
    // These bounds lie far outside the break point times, so the whole curve counts.
    const double open = 4611686018427387904.0;
    const Case cases[] = {
        {"20 to 80 ms", {{0, 0.02}, {1, 0.08}}, 44100, 10, -open, open,
         {882, 1014, 1164, 1338, 1536, 1764, 2026, 2328, 2674, 3072, 3528}},
        {"four steps", {{0, 1}, {1, 4}}, 1000, 4, -open, open, {1000, 1414, 2000, 2828, 4000}},
        {"odd smallest raised to even", {{0, 0.501}, {1, 1.0}}, 1000, 10, -open, open,
         {502, 538, 576, 618, 662, 710, 760, 814, 872, 934, 1000}},
        {"constant", {{0, 0.0232}}, 44100, 10, -open, open, {1023}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Globals g;
        WindowLog log;
        g.mWindowBuilder = log.builder();
        g.mWinn = c.winn;
        set_slot(g, BPT_WINSIZE_IN1, c.slot);
        g.mBPF.rangeStart = c.rangeStart;
        g.mBPF.rangeEnd = c.rangeEnd;

        g.initWindows(0, c.rate);

        EXPECT_TRUE(g.mWindowsBuilt[0].load());
        EXPECT_EQ(sizes_of(g, 0), c.sizes);
        EXPECT_EQ(g.mWinSizeMin[0], c.sizes.front());
        EXPECT_EQ(g.mWinSizeMax[0], c.sizes.back());
        ASSERT_EQ(g.mWindows[0].size(), c.sizes.size());
        ASSERT_EQ(g.mPeakSLInfo[0].size(), c.sizes.size());
        const auto built = log.built();
        ASSERT_EQ(built.size(), c.sizes.size());
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            // Windows are requested in table order, smallest first, so the log can be compared
            // index by index.
            EXPECT_EQ(built[i].size, c.sizes[i]);
            EXPECT_EQ(built[i].type, "hanning");
            EXPECT_EQ(reinterpret_cast<WindowStandIn*>(g.mWindows[0][i].get())->size, c.sizes[i]);
            // initWindows makes room for one peak-slope entry per window but leaves it empty.
            EXPECT_FALSE(g.mPeakSLInfo[0][i]);
        }
        EXPECT_FALSE(g.mWindowsBuilt[1].load());
    }
}

TEST(WindowTables, TheAnalysedRangeCountsAndParityFollowsTheLargest) {
    Globals g;
    WindowLog log;
    g.mWindowBuilder = log.builder();
    set_slot(g, BPT_WINSIZE_IN1, {{0, 0.02}, {1, 0.08}});
    // Only the first half second counts. The curve reaches 0.05 s there, which is 2205 samples
    // instead of 3528. That largest size is odd, so the smallest goes from 882 to 883.
    g.mBPF.rangeStart = 0.0;
    g.mBPF.rangeEnd = 0.5;
    g.initWindows(0, 44100);
    EXPECT_EQ(g.mWinSizeMax[0], 2205);
    EXPECT_EQ(g.mWinSizeMin[0], 883);
    const auto sizes = sizes_of(g, 0);
    ASSERT_EQ(sizes.size(), 11u);
    EXPECT_EQ(sizes.front(), 883);
    EXPECT_EQ(sizes.back(), 2205);
    for (int size : sizes) EXPECT_EQ(size % 2, 1) << size;
}

TEST(WindowTables, WindowsTakeTheInputsWindowType) {
    Globals g;
    WindowLog log;
    g.mWindowBuilder = log.builder();
    g.mAnalysis[1].mWindowType = "blackman";
    set_slot(g, BPT_WINSIZE_IN2, {{0, 0.01}, {1, 0.02}});
    g.initWindows(1, 10000);
    const auto built = log.built();
    ASSERT_EQ(built.size(), 11u);
    for (const auto& w : built) EXPECT_EQ(w.type, "blackman");
}

TEST(WindowTables, LaterCallsChangeNothing) {
    Globals g;
    WindowLog log;
    g.mWindowBuilder = log.builder();
    set_slot(g, BPT_WINSIZE_IN1, {{0, 0.02}, {1, 0.08}});
    g.initWindows(0, 44100);
    const auto sizes = sizes_of(g, 0);
    const SWindow* firstWindow = g.mWindows[0][0].get();

    // At 8000 the sizes would run from 160 to 640, so unchanged tables show that the rate of a
    // later call is ignored. The call from a second thread shows that this does not depend on the
    // calling thread.
    g.initWindows(0, 8000);
    std::thread other([&] { g.initWindows(0, 96000); });
    other.join();

    EXPECT_EQ(log.built().size(), 11u);
    EXPECT_EQ(sizes_of(g, 0), sizes);
    EXPECT_EQ(g.mWindows[0][0].get(), firstWindow);
}

TEST(WindowTables, EightThreadsBuildEachWindowOnce) {
    Globals g;
    WindowLog log;
    g.mWindowBuilder = log.builder();
    set_slot(g, BPT_WINSIZE_IN1, {{0, 0.02}, {1, 0.08}});

    constexpr int kThreads = 8;
    std::latch start(kThreads);
    // Each thread writes only its own element, and the results are read after the joins, so no
    // lock is needed. The -1 marks an element that was not written.
    std::vector<int> tableSizes(kThreads, -1);
    std::vector<int> windowCounts(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The latch holds every thread until the eighth arrives, so the calls compete for the
            // first build.
            start.arrive_and_wait();
            g.initWindows(0, 44100);
            // Read straight after the thread's own call: whichever thread did the building,
            // initWindows may return only once the tables are complete.
            tableSizes[t] = int(g.mWindowSizes[0].size());
            windowCounts[t] = int(g.mWindows[0].size());
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(log.built().size(), 11u);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(tableSizes[t], 11) << t;
        EXPECT_EQ(windowCounts[t], 11) << t;
    }
}

TEST(WindowTables, TheTwoInputsBuildIndependently) {
    Globals g;
    WindowLog log;
    g.mWindowBuilder = log.builder();
    set_slot(g, BPT_WINSIZE_IN1, {{0, 0.02}, {1, 0.08}});
    set_slot(g, BPT_WINSIZE_IN2, {{0, 0.01}});
    g.initWindows(0, 44100);
    EXPECT_FALSE(g.mWindowsBuilt[1].load());
    EXPECT_EQ(g.mWindowSizes[1].size(), 0u);

    g.initWindows(1, 44100);
    EXPECT_EQ(sizes_of(g, 1), std::vector<int>{441});
    EXPECT_EQ(sizes_of(g, 0).size(), 11u);
    // Eleven windows for the first input and one for the constant curve of the second.
    EXPECT_EQ(log.built().size(), 12u);
}

TEST(WindowTables, SizesBelowTwoSamplesAreRefused) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> slot;  // empty: the slot's default
    };
    // 0.00001 s at 44100 is 0.441 of a sample. The second case leaves the slot's default in place,
    // which must be refused as well.
    const Case cases[] = {{"0.00001 s", {{0, 0.00001}}}, {"default -1", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Globals g;
        WindowLog log;
        g.mWindowBuilder = log.builder();
        if (!c.slot.empty()) set_slot(g, BPT_WINSIZE_IN1, c.slot);

        // The second attempt must fail just like the first: a failed call that marked the input as
        // built would return silently here.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::string what;
            int exitValue = 0;
            // The second attempt comes from another thread: the first must have released the mutex.
            auto call = [&] {
                // The exception is caught inside the lambda because one that escapes a std::thread
                // ends the process.
                try {
                    g.initWindows(0, 44100);
                } catch (const ParameterError& e) {
                    what = e.what();
                    exitValue = e.exitValue();
                }
            };
            if (attempt == 0) {
                call();
            } else {
                // The input mutex is recursive, so a repeat on the same thread would succeed even
                // if the lock were still held.
                std::thread other(call);
                other.join();
            }
            EXPECT_EQ(what,
                      "Korvane::Parameter Error::Globals::initWindowswindow size of less then a sample requested");
            EXPECT_EQ(exitValue, -1);
        }
        EXPECT_FALSE(g.mWindowsBuilt[0].load());
        EXPECT_TRUE(log.built().empty());
        EXPECT_TRUE(g.mWindows[0].empty());
        EXPECT_EQ(g.mWindowSizes[0].size(), 0u);
    }
}

TEST(WindowTables, AnAllocationFailureIsFatalAndLeavesNothingBuilt) {
    // The messages are loaded first because the expected text is formatted from the same message
    // table.
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    Globals g;
    set_slot(g, BPT_WINSIZE_IN1, {{0, 0.02}, {1, 0.08}});
    int built = 0;
    g.mWindowBuilder = [&](const char* type, int size) {
        // The third request fails, when two windows already exist. Both must be dropped again, so
        // that the tables end up empty rather than partly filled.
        if (++built == 3) throw std::bad_alloc();
        return LateOwned<SWindow>(reinterpret_cast<SWindow*>(new WindowStandIn{type, size}), delete_window);
    };

    char expected[1024];
    std::snprintf(expected, sizeof expected, lang_getmessage("general:bad_alloc"), "initWindows",
                  std::bad_alloc().what());
    try {
        g.initWindows(0, 44100);
        ADD_FAILURE() << "no error";
    } catch (const KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        EXPECT_STREQ(e.what(), expected);
    }
    EXPECT_FALSE(g.mWindowsBuilt[0].load());
    EXPECT_TRUE(g.mWindows[0].empty());
    EXPECT_EQ(g.mWindowSizes[0].size(), 0u);
    bool locked = false;
    std::thread other([&] {
        // try_lock on the thread that made the call could succeed on a recursive mutex it still
        // held, so another thread has to try. The result is read after the join.
        locked = g.mInputMutex[0].try_lock();
        if (locked) g.mInputMutex[0].unlock();
    });
    other.join();
    EXPECT_TRUE(locked);
}

TEST(WindowTables, TheOwnerMayBuildWhileHoldingTheInputMutex) {
    Globals g;
    WindowLog log;
    g.mWindowBuilder = log.builder();
    set_slot(g, BPT_WINSIZE_IN1, {{0, 0.02}});
    // initWindows locks the same mutex again on this thread, which works only because it is
    // recursive; with a plain mutex this call could deadlock.
    std::lock_guard<std::recursive_mutex> setUp(g.mInputMutex[0]);
    g.initWindows(0, 44100);
    EXPECT_EQ(sizes_of(g, 0), std::vector<int>{882});
}

TEST(WindowTables, FindWindowIndexTakesTheFirstNearest) {
    Globals g;
    WindowLog log;
    g.mWindowBuilder = log.builder();
    set_slot(g, BPT_WINSIZE_IN1, {{0, 0.02}, {1, 0.08}});
    g.initWindows(0, 44100);
    // 948 is 66 away from both 882 and 1014, and the tie goes to the lower index. Lengths outside
    // the table take the nearest end.
    const std::pair<int, int> cases[] = {{948, 0}, {1000, 1}, {5000, 10}, {1, 0}, {882, 0}, {3528, 10}};
    for (const auto& [length, index] : cases) EXPECT_EQ(g.findWindowIndex(0, length), index) << length;

    try {
        // Input 1 was not built, so its size table is empty and the search for a minimum throws.
        g.findWindowIndex(1, 1000);
        ADD_FAILURE() << "no error";
    } catch (const norvix::error& e) {
        EXPECT_STREQ(e.what(), "norvix error: min/max_elem called for empty expression \n");
    }
}

TEST(WindowTables, InputIndicesOtherThanZeroOrOneAreInternalErrors) {
    Globals g;
    for (int input : {-1, 2}) {
        SCOPED_TRACE(input);
        EXPECT_THROW(g.initWindows(input, 44100), InternalError);
        EXPECT_THROW(g.findWindowIndex(input, 1024), InternalError);
    }
}

TEST(WindowTables, ReleaseFreesWindowsSlopesAndCurves) {
    // The counter is shared by the whole file, so it is reset before the deletions to be counted.
    gSlopesDeleted = 0;
    {
        // The inner block destroys the Globals before the count is read. The log goes first, being
        // declared later, which is fine because delete_window does not use it.
        auto g = std::make_unique<Globals>();
        WindowLog log;
        g->mWindowBuilder = log.builder();
        set_slot(*g, BPT_WINSIZE_IN1, {{0, 0.02}, {1, 0.08}});
        set_slot(*g, BPT_WINSIZE_IN2, {{0, 0.03}});
        set_slot(*g, BPT_DILATION, {{0, 1}, {1, 2}, {2, 0.5}});
        g->initWindows(0, 44100);
        g->initWindows(1, 44100);
        for (auto& slope : g->mPeakSLInfo[0])
            slope = LateOwned<PeakSLInfo2>(reinterpret_cast<PeakSLInfo2*>(new SlopeStandIn), delete_slope);
        // The constant curve of input 1 gives one window, so index 0 is its only entry. With the
        // eleven of input 0 that makes twelve deletions.
        g->mPeakSLInfo[1][0] = LateOwned<PeakSLInfo2>(reinterpret_cast<PeakSLInfo2*>(new SlopeStandIn), delete_slope);
        g->mF0Bpf[0].init("440");
        g->mVufBpf[1].init("3000");
        g->mHostSpectrum[0].resize(4096);
        g->setSharedOutputMutex(true);
    }
    EXPECT_EQ(gSlopesDeleted.load(), 12);
}

}  // namespace

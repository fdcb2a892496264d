#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/fpmode.h"
#include "platform/thread.h"

using krv::platform::AutoResetEvent;

namespace {

// Two threads hand a token back and forth; every round must be seen exactly once.
TEST(AutoResetEventTest, PingPongWithSignalAndWaitLosesNothing) {
    constexpr int kRounds = 100000;
    AutoResetEvent ping, pong;
    int token = 0;  // written by one side at a time, ordered by the events
    std::thread other = krv::platform::start_thread([&] {
        ping.wait();
        for (int i = 0; i < kRounds; ++i) {
            ++token;
            if (i + 1 < kRounds) krv::platform::signal_and_wait(pong, ping);
            else pong.set();
        }
    });
    ping.set();
    for (int i = 0; i + 1 < kRounds; ++i) {
        pong.wait();
        ping.set();
    }
    pong.wait();
    other.join();
    EXPECT_EQ(token, kRounds);
}

TEST(AutoResetEventTest, PendingSetReleasesOneWaitOnly) {
    AutoResetEvent event;
    event.set();
    event.set();  // still one pending release
    event.wait();
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        event.wait();
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke.load());
    event.set();
    waiter.join();
    EXPECT_TRUE(woke.load());
}

TEST(AutoResetEventTest, UnlockAndWaitReleasesTheMutex) {
    AutoResetEvent event;
    krv::platform::Mutex mutex;
    mutex.lock();
    std::thread other([&] {
        std::lock_guard<krv::platform::Mutex> guard(mutex);  // only possible once the waiter let go
        event.set();
    });
    krv::platform::unlock_and_wait(mutex, event);
    other.join();
    SUCCEED();
}

TEST(FpModeTest, WorkerThreadsRunWithFlushToZeroAndRoundToNearest) {
    bool ftz = false, nearest = false;
    float tiny = 1;
    std::thread worker = krv::platform::start_thread([&] {
        ftz = krv::platform::flush_to_zero_on();
        nearest = krv::platform::round_to_nearest_on();
        volatile float a = 1e-30f, b = 1e-10f;
        tiny = a * b;  // a denormal result is flushed to zero
    });
    worker.join();
    EXPECT_TRUE(ftz);
    EXPECT_TRUE(nearest);
    EXPECT_EQ(tiny, 0.0f);
}

}  // namespace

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

// A thread that sleeps on a word while it holds the value it saw, woken by the thread that
// changes it; a word that has changed already lets the sleeper through at once.
TEST(WaitWordTest, ASleeperWakesWhenTheWordChanges) {
    using krv::platform::sleep_while_unchanged;
    using krv::platform::wake_sleepers;
    std::atomic<uint32_t> word{0};
    sleep_while_unchanged(word, 1);  // not 1: returns at once

    constexpr int kRounds = 2000;
    std::atomic<int> seen{0};  // rounds the sleeper has seen
    std::thread sleeper = krv::platform::start_thread([&] {
        for (uint32_t round = 0; round < kRounds; ++round) {
            while (word.load() == round) sleep_while_unchanged(word, round);
            seen.store(static_cast<int>(round) + 1);
        }
    });
    for (uint32_t round = 0; round < kRounds; ++round) {
        word.store(round + 1);
        wake_sleepers(word);
        while (seen.load() != static_cast<int>(round) + 1) std::this_thread::yield();
    }
    sleeper.join();
    EXPECT_EQ(seen.load(), kRounds);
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

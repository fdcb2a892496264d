#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/sync.h"

using krv::platform::AutoResetEvent;

namespace {

// A set() made while a thread waits belongs to that thread: one that starts waiting after the
// set() must not take it (a thread junction has both sides wait on one event).
TEST(AutoResetEventTest, ASetGoesToTheThreadAlreadyWaiting) {
    for (int round = 0; round < 200; ++round) {
        AutoResetEvent event;
        krv::platform::Mutex mutex;
        std::atomic<bool> entered{false}, firstWoke{false}, secondWoke{false};
        std::thread first([&] {
            mutex.lock();
            entered = true;
            krv::platform::unlock_and_wait(mutex, event);
            firstWoke = true;
        });
        while (!entered) std::this_thread::yield();
        // The first thread keeps the mutex until it waits, so once we have it, it waits.
        mutex.lock();
        mutex.unlock();
        event.set();
        std::thread second([&] {
            event.wait();
            secondWoke = true;
        });
        first.join();
        EXPECT_TRUE(firstWoke);
        EXPECT_FALSE(secondWoke);
        event.set();
        second.join();
        EXPECT_TRUE(secondWoke);
    }
}

}  // namespace

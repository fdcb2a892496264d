// Synchronisation primitives: mutexes and an auto-reset event with signal-and-wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace krv::platform {

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;

inline void lockMutex(Mutex& m) { m.lock(); }
inline void unlockMutex(Mutex& m) { m.unlock(); }

// An event that releases exactly one waiter per set() and then resets itself.
// A set() with no waiter stays pending until the next wait(). A set() made while threads wait
// releases the one that has waited longest, so that a thread arriving later cannot take it.
class AutoResetEvent {
public:
    AutoResetEvent() = default;
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    void set();
    void wait();

private:
    friend void signal_and_wait(AutoResetEvent& toSignal, AutoResetEvent& toWait);
    friend void unlock_and_wait(Mutex& held, AutoResetEvent& toWait);

    // Waits under mLock (held by `guard`) until the event is set for this caller.
    void waitLocked(std::unique_lock<std::mutex>& guard);

    std::mutex mLock;
    std::condition_variable mCond;
    bool mSignalled = false;        // a set() that found no waiter
    unsigned long mNextTicket = 0;  // waiters take tickets in arrival order
    unsigned long mReleased = 0;    // tickets below this have been released
};

// Sets `toSignal` and waits on `toWait` as one step: a set() of `toWait` made by a thread
// that `toSignal` woke cannot be missed.
void signal_and_wait(AutoResetEvent& toSignal, AutoResetEvent& toWait);

// Unlocks `held` (locked by the caller) and waits on `toWait` as one step.
void unlock_and_wait(Mutex& held, AutoResetEvent& toWait);

// Sleeps while `word` still holds `seen`; may also return without a change, so the caller checks
// its own condition again. It goes to sleep at once: no polling, no yielding first.
void sleep_while_unchanged(std::atomic<uint32_t>& word, uint32_t seen);

// Wakes every thread sleeping on `word`, which the caller has just changed.
void wake_sleepers(std::atomic<uint32_t>& word);

}  // namespace krv::platform

// Synchronisation primitives: mutexes and an auto-reset event with signal-and-wait.
#pragma once

#include <condition_variable>
#include <mutex>

namespace krv::platform {

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;

inline void lockMutex(Mutex& m) { m.lock(); }
inline void unlockMutex(Mutex& m) { m.unlock(); }

// An event that releases exactly one waiter per set() and then resets itself.
// A set() with no waiter stays pending until the next wait().
class AutoResetEvent {
public:
    AutoResetEvent() = default;
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    void set();
    void wait();

    // Sets `other` and waits on this event as one step: no set() of this event made
    // after `other` is woken can be lost.
    void signalAndWait(AutoResetEvent& other);

    // Unlocks `held` (locked by the caller) and waits on this event as one step.
    void unlockAndWait(Mutex& held);

private:
    std::mutex mLock;
    std::condition_variable mCond;
    bool mSignalled = false;
};

}  // namespace krv::platform

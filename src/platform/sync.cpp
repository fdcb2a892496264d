/*
 * Builds the auto-reset event from a mutex, a condition variable and tickets, and a sleep and wake
 * pair on a 32-bit atomic, by futex on Linux and by the standard atomic wait elsewhere.
 */
#include "platform/sync.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace krv::platform {

void AutoResetEvent::set() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        // True while some ticket is unreleased: with 3 drawn and 1 released, mReleased becomes 2
        // and ticket 1 goes free.
        if (mReleased < mNextTicket) {
            ++mReleased;  // hand the release to the oldest waiter now
        } else {
            // A flag, not a count: repeated set() calls without a waiter leave one pending
            // release.
            mSignalled = true;
            return;
        }
    }
    // All waiters share one condition variable, so notify_one could wake a thread whose ticket is
    // not yet released.
    mCond.notify_all();
}

void AutoResetEvent::waitLocked(std::unique_lock<std::mutex>& guard) {
    if (mSignalled) {
        mSignalled = false;
        return;
    }
    const unsigned long ticket = mNextTicket++;
    mCond.wait(guard, [&] { return mReleased > ticket; });
}

void AutoResetEvent::wait() {
    std::unique_lock<std::mutex> guard(mLock);
    waitLocked(guard);
}

void signal_and_wait(AutoResetEvent& toSignal, AutoResetEvent& toWait) {
    // Holding the waited event's lock while signalling means that a set() issued by the
    // woken side blocks until we wait, so it cannot be lost.
    std::unique_lock<std::mutex> guard(toWait.mLock);
    // The two events must differ, since set() locks toSignal's mutex while toWait's is held here.
    toSignal.set();
    toWait.waitLocked(guard);
}

void unlock_and_wait(Mutex& held, AutoResetEvent& toWait) {
    std::unique_lock<std::mutex> guard(toWait.mLock);
    held.unlock();
    toWait.waitLocked(guard);
}

#if defined(__linux__)
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is the atomic itself");

// The kernel compares the word with `seen` before sleeping, so a change made just before the call
// is not slept through.
void sleep_while_unchanged(std::atomic<uint32_t>& word, uint32_t seen) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake_sleepers(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}
#else
void sleep_while_unchanged(std::atomic<uint32_t>& word, uint32_t seen) { word.wait(seen); }

void wake_sleepers(std::atomic<uint32_t>& word) { word.notify_all(); }
#endif

}  // namespace krv::platform

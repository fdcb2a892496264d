#include "platform/sync.h"

namespace krv::platform {

void AutoResetEvent::set() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mReleased < mNextTicket) {
            ++mReleased;  // hand the release to the oldest waiter now
        } else {
            mSignalled = true;
            return;
        }
    }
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
    toSignal.set();
    toWait.waitLocked(guard);
}

void unlock_and_wait(Mutex& held, AutoResetEvent& toWait) {
    std::unique_lock<std::mutex> guard(toWait.mLock);
    held.unlock();
    toWait.waitLocked(guard);
}

}  // namespace krv::platform

#include "platform/sync.h"

namespace krv::platform {

void AutoResetEvent::set() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mSignalled = true;
    }
    mCond.notify_one();
}

void AutoResetEvent::wait() {
    std::unique_lock<std::mutex> guard(mLock);
    mCond.wait(guard, [this] { return mSignalled; });
    mSignalled = false;
}

void signal_and_wait(AutoResetEvent& toSignal, AutoResetEvent& toWait) {
    // Holding the waited event's lock while signalling means that a set() issued by the
    // woken side blocks until we sleep, so it cannot be lost.
    std::unique_lock<std::mutex> guard(toWait.mLock);
    toSignal.set();
    toWait.mCond.wait(guard, [&] { return toWait.mSignalled; });
    toWait.mSignalled = false;
}

void unlock_and_wait(Mutex& held, AutoResetEvent& toWait) {
    std::unique_lock<std::mutex> guard(toWait.mLock);
    held.unlock();
    toWait.mCond.wait(guard, [&] { return toWait.mSignalled; });
    toWait.mSignalled = false;
}

}  // namespace krv::platform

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

void AutoResetEvent::signalAndWait(AutoResetEvent& other) {
    // Taking our own lock first means a set() of this event issued after the other
    // side wakes cannot slip in before we wait: it blocks until we sleep.
    std::unique_lock<std::mutex> guard(mLock);
    other.set();
    mCond.wait(guard, [this] { return mSignalled; });
    mSignalled = false;
}

void AutoResetEvent::unlockAndWait(Mutex& held) {
    std::unique_lock<std::mutex> guard(mLock);
    held.unlock();
    mCond.wait(guard, [this] { return mSignalled; });
    mSignalled = false;
}

}  // namespace krv::platform

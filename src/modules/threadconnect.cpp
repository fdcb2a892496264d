#include "modules/threadconnect.h"

#include <mutex>
#include <new>
#include <utility>

#include "driver/krverror.h"
#include "driver/langmessages.h"
#include "modules/connexion.h"

using krv_2_99_94::InternalError;

ThreadConnect::ThreadConnect(Globals* settings, int channel, int track)
    : Module(settings, channel, track, kModuleTypeJunction) {
    mKind = kKindProcessing;
    mDescription = "thread connector module";
}

ThreadConnect::~ThreadConnect() {
    if (mHandlesOwned) {
        mEvent.reset();
        mMutex.reset();
        mHandlesOwned = false;
    }
}

const ClassTag& ThreadConnect::classTag() {
    static const ClassTag tag{"ThreadConnect"};
    return tag;
}

void* ThreadConnect::castTo(const ClassTag& tag) { return &tag == &classTag() ? this : nullptr; }

void ThreadConnect::printParams() { print_info("\n%s\n", lang_getmessage("patch:thread_connect_modtype")); }

DataFrame* ThreadConnect::connect(DataFrame* left) {
    mOutFrame = left->clone();
    mOutFrame->mWriter = this;
    // A clone copies the reader list; the readers of the junction's frame connect later.
    mOutFrame->mReaders.clear();
    Module::connect(left);
    return left;
}

bool ThreadConnect::isThreaded() const { return mThreaded.load(); }

void ThreadConnect::reset() {}

void ThreadConnect::initSync() {
    mConsumerArrivals = 0;
    mProducerArrivals = 0;
    mUpstreamEnded.store(false);
    mMutex = std::make_unique<krv::platform::Mutex>();
    mEvent = std::make_unique<krv::platform::AutoResetEvent>();
    mHandlesOwned = true;
    mThreaded.store(true);
}

void ThreadConnect::release() {
    if (!mMutex) {
        mThreaded.store(false);
        return;
    }
    krv::platform::lockMutex(*mMutex);
    mThreaded.store(false);
    mConsumerArrivals = 0;
    mProducerArrivals = 0;
    mEvent->set();
    krv::platform::unlockMutex(*mMutex);
}

void ThreadConnect::endUpstream() {
    mUpstreamEnded.store(true);
    release();
}

int ThreadConnect::producerArrivals() const {
    if (!mMutex) return mProducerArrivals;
    std::lock_guard<krv::platform::Mutex> guard(*mMutex);
    return mProducerArrivals;
}

int ThreadConnect::consumerArrivals() const {
    if (!mMutex) return mConsumerArrivals;
    std::lock_guard<krv::platform::Mutex> guard(*mMutex);
    return mConsumerArrivals;
}

int ThreadConnect::consumerResult() {
    // The producer part has ended: its end of data reaches the consumer here, on the consumer's
    // own thread, instead of being written into a frame the consumer may be reading.
    if (mUpstreamEnded.load()) mOutFrame->mHeader.mEndOfData = 1;
    return mOutFrame->mHeader.mEndOfData ? kRunEnd : kRunFrame;
}

void ThreadConnect::waitFor(const int32_t& otherArrivals, const int32_t& ownArrivals) {
    while (mThreaded.load() && otherArrivals < ownArrivals) {
        krv::platform::unlock_and_wait(*mMutex, *mEvent);
        krv::platform::lockMutex(*mMutex);
    }
}

int ThreadConnect::run(bool newInput) {
    if (mInFrame->mTag != mOutFrame->mTag) {
        format_string(mMessage, "ThreadConnector::run::error cannot handle inhomogenous frame types in_right %d and out %d \n",
                      mInFrame->mTag, mOutFrame->mTag);
        throw InternalError(mMessage, -1);
    }
    if (!mThreaded.load()) {
        if (!newInput) return consumerResult();
        if (mInFrame->mHeader.mEndOfData && mOutFrame->mHeader.mEndOfData) return kRunEnd;
        handOver();
        return mOutFrame->mHeader.mEndOfData ? kRunEnd : kRunFrame;
    }
    if (newInput) {
        const int result = mInFrame->mHeader.mEndOfData ? kRunEnd : kRunFrame;
        krv::platform::lockMutex(*mMutex);
        ++mProducerArrivals;
        if (mProducerArrivals == mConsumerArrivals) {
            handOver();
            mEvent->set();
        } else if (mConsumerArrivals < mProducerArrivals) {
            waitFor(mConsumerArrivals, mProducerArrivals);
        }
        krv::platform::unlockMutex(*mMutex);
        return result;
    }
    krv::platform::lockMutex(*mMutex);
    ++mConsumerArrivals;
    if (mConsumerArrivals == mProducerArrivals) {
        handOver();
        mEvent->set();
    } else if (mProducerArrivals < mConsumerArrivals) {
        waitFor(mProducerArrivals, mConsumerArrivals);
    }
    const int result = consumerResult();
    krv::platform::unlockMutex(*mMutex);
    return result;
}

namespace {
// A reader of a frame that the junction moved: it reads (and, working in place, writes) the
// frame that took its place.
void follow(Module* reader, DataFrame* from, DataFrame* to) {
    if (reader->mInFrame == from) {
        if (reader->mOutFrame == from) reader->mOutFrame = to;
        reader->mInFrame = to;
    }
    if (reader->mInFrameRight == from) reader->mInFrameRight = to;
}
}  // namespace

void ThreadConnect::handOver() {
    DataFrame* written = mInFrame;   // just written upstream
    DataFrame* released = mOutFrame;  // just read downstream
    released->mHeader.origTimes = written->mHeader.origTimes;
    released->mHeader.inSegEndTime = written->mHeader.inSegEndTime;

    mOutFrame = written;
    mInFrame = released;
    std::swap(written->mReaders, released->mReaders);
    std::swap(written->mWriter, released->mWriter);

    // Downstream modules read the frame just written; those working in place write it too.
    for (Module* reader : mOutFrame->mReaders) follow(reader, released, mOutFrame);
    saveOutputInfo();
    // Upstream, the writer (and any other reader of its frame, in place or not) moves on to the
    // buffer the downstream modules have just released.
    for (Module* reader : mInFrame->mReaders) {
        if (reader != this) follow(reader, written, mInFrame);
    }
    if (mInFrame->mWriter) mInFrame->mWriter->mOutFrame = mInFrame;
    mInFrame->mHeader.mEndOfData = mOutFrame->mHeader.mEndOfData;
}

ThreadConnect* new_thread_connect(Globals* settings, int channel, int track) {
    try {
        return new ThreadConnect(settings, channel, track);
    } catch (const std::bad_alloc& e) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_thread_connect", e.what());
    }
}

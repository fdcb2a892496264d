#include "modules/threadconnect.h"

#include <algorithm>
#include <new>
#include <utility>

#include "modules/connexion.h"
#include "platform/thread.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

using krv_2_99_94::InternalError;

ThreadConnect::ThreadConnect(Globals* settings, int channel, int track)
    : Module(settings, channel, track, kModuleTypeJunction) {
    mKind = kKindProcessing;
    mDescription = "thread connector module";
}

ThreadConnect::~ThreadConnect() = default;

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
    mProducer.arrivals.store(0);
    mConsumer.arrivals.store(0);
    mMeetings.store(0);
    mHandOvers.store(0);
    mUpstreamEnded.store(false);
    mThreaded.store(true);
}

void ThreadConnect::release() {
    mThreaded.store(false);
    wakeSleepers();
}

void ThreadConnect::wakeSleepers() {
    mWake.fetch_add(1);
    mWake.notify_all();
}

void ThreadConnect::endUpstream() {
    mUpstreamEnded.store(true);
    release();
}

int ThreadConnect::producerArrivals() const { return mProducer.arrivals.load(); }

int ThreadConnect::consumerArrivals() const { return mConsumer.arrivals.load(); }

int ThreadConnect::sleepers() const { return mSleepers.load(); }

int ThreadConnect::consumerResult() {
    // The producer part has ended: its end of data reaches the consumer here, on the consumer's
    // own thread, instead of being written into a frame the consumer may be reading.
    if (mUpstreamEnded.load()) mOutFrame->mHeader.mEndOfData = 1;
    return mOutFrame->mHeader.mEndOfData ? kRunEnd : kRunFrame;
}

void ThreadConnect::meet(Side& own) {
    if (own.arrivals.fetch_add(1) % kLoadCheckArrivals == 0) {
        const long switches = krv::platform::involuntary_switches();
        own.pollTime = switches > own.switches ? kBusyMachineSpin : kSpinTime;
        own.switches = switches;
    }
    const uint64_t arrival = mMeetings.fetch_add(1);
    const uint64_t round = arrival / 2 + 1;
    if (arrival % 2 == 1) {
        // The other side is already here, waiting for this round. It is woken by a system call
        // only when it has gone to sleep: the store above and the load below pair with the
        // sleeper's count and check (both sequentially consistent), so one of the two sides sees
        // the other.
        handOver();
        mHandOvers.store(round);
        if (mSleepers.load() != 0) wakeSleepers();
        return;
    }
    auto handedOver = [&] { return !mThreaded.load() || mHandOvers.load() >= round; };
    const auto start = std::chrono::steady_clock::now();
    for (unsigned polls = 1;; ++polls) {
        if (handedOver()) return;
        krv::platform::cpu_relax();
        if (polls % 16 == 0 && std::chrono::steady_clock::now() - start > own.pollTime) break;
    }
    mSleepers.fetch_add(1);
    for (;;) {
        const uint32_t seen = mWake.load();
        if (handedOver()) break;
        mWake.wait(seen);
    }
    mSleepers.fetch_sub(1);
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
        meet(mProducer);
        return result;
    }
    meet(mConsumer);
    return consumerResult();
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

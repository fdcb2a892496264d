#include "modules/threadconnect.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "modules/connexion.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

using krv_2_99_94::InternalError;

ThreadConnect::ThreadConnect(Globals* settings, int channel, int track)
    : Module(settings, channel, track, kModuleTypeJunction), mRingFrames(defaultRingFrames()) {
    mKind = kKindProcessing;
    mDescription = "thread connector module";
}

ThreadConnect::~ThreadConnect() {
    // The upstream writer deletes the frame it writes (mInFrame), the Module destructor the
    // output frame; the ring's other frames are the junction's.
    settle();
    for (DataFrame* frame : mBuffers)
        if (frame != mInFrame && frame != mOutFrame) delete frame;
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

int ThreadConnect::defaultRingFrames() {
    static const int frames = [] {
        const auto text = krv::platform::get_env("KRV_JUNCTION_FRAMES");
        if (!text) return kDefaultRingFrames;
        char* end = nullptr;
        const long value = std::strtol(text->c_str(), &end, 10);
        if (end == text->c_str() || *end != '\0' || value < 1 || value > kMaxRingFrames) return kDefaultRingFrames;
        return static_cast<int>(value);
    }();
    return frames;
}

void ThreadConnect::setRingFrames(int frames) { mRingFrames = std::clamp(frames, 1, kMaxRingFrames); }

void ThreadConnect::initSync(std::shared_ptr<JunctionGate> gate) {
    mGate = gate ? std::move(gate) : std::make_shared<JunctionGate>();
    setUpRing();
    mWriting = mInFrame;
    mReading = mOutFrame;
    mProduced = mConsumed = mTakenSeen = mPublishedSeen = 0;
    mPublished.store(0);
    mTaken.store(0);
    mUpstreamEnded.store(false);
    mRing = true;
    mThreaded.store(true);
}

void ThreadConnect::settle() {
    if (!mRing) return;
    mInFrame = mWriting;
    mOutFrame = mReading;
}

void ThreadConnect::setUpRing() {
    settle();
    // Frame 0 is written in the upstream writer's frame; the output frame is the consumer's until
    // it takes frame 0. The frames between are clones of the left frame, made once.
    std::vector<DataFrame*> between;
    for (DataFrame* frame : mBuffers)
        if (frame != mInFrame && frame != mOutFrame) between.push_back(frame);
    const size_t wanted = static_cast<size_t>(mRingFrames) - 1;
    while (between.size() > wanted) {
        delete between.back();
        between.pop_back();
    }
    mBuffers.clear();
    mBuffers.push_back(mInFrame);
    for (DataFrame* frame : between) mBuffers.push_back(frame);
    while (mBuffers.size() < wanted + 1) mBuffers.push_back(mInFrame->clone());
    mBuffers.push_back(mOutFrame);

    mUpstreamWriter = mInFrame->mWriter;
    mUpstreamReaders = mInFrame->mReaders;
    mDownstreamReaders = mOutFrame->mReaders;
    for (size_t k = 1; k + 1 < mBuffers.size(); ++k) {
        mBuffers[k]->mWriter = mUpstreamWriter;
        mBuffers[k]->mReaders = mUpstreamReaders;
    }
    mK = static_cast<uint64_t>(mRingFrames);
    mBatch = std::max<uint64_t>(1, mK / 2);
    mRingTag = mOutFrame->mTag;
}

void ThreadConnect::release() {
    mThreaded.store(false);
    wakeBoth();
}

void ThreadConnect::endUpstream() {
    mUpstreamEnded.store(true);
    release();
}

uint64_t ThreadConnect::producerSleeps() const { return mGate ? mGate->producer.sleeps.load() : 0; }

uint64_t ThreadConnect::consumerSleeps() const { return mGate ? mGate->consumer.sleeps.load() : 0; }

bool ThreadConnect::producerAsleep() const { return mGate && mGate->producer.asleepAt.load() == this; }

bool ThreadConnect::consumerAsleep() const { return mGate && mGate->consumer.asleepAt.load() == this; }

int ThreadConnect::consumerResult() {
    // The producer part has ended: its end of data reaches the consumer here, on the consumer's
    // own thread, instead of being written into a frame the consumer may be reading.
    DataFrame* out = mRing ? mReading : mOutFrame;
    if (mUpstreamEnded.load()) out->mHeader.mEndOfData = 1;
    return out->mHeader.mEndOfData ? kRunEnd : kRunFrame;
}

int ThreadConnect::run(bool newInput) {
    // In two-thread mode only the producer looks: every frame of the ring has the ring's type.
    if (!mRing || newInput) {
        const int32_t inTag = mRing ? mWriting->mTag : mInFrame->mTag;
        const int32_t outTag = mRing ? mRingTag : mOutFrame->mTag;
        if (inTag != outTag) {
            format_string(mMessage,
                          "ThreadConnector::run::error cannot handle inhomogenous frame types in_right %d and out %d \n",
                          inTag, outTag);
            throw InternalError(mMessage, -1);
        }
    }
    if (mRing) return newInput ? produce() : consume();
    if (!newInput) return consumerResult();
    if (mInFrame->mHeader.mEndOfData && mOutFrame->mHeader.mEndOfData) return kRunEnd;
    handOver();
    return mOutFrame->mHeader.mEndOfData ? kRunEnd : kRunFrame;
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

// The ring. Both counts only grow: the producer has handed over mPublished frames, the consumer
// has taken mTaken. Frame n lies in mBuffers[n % (K + 1)]; the consumer keeps reading the last
// frame it took until it takes the next, so the producer may write frame n once the consumer has
// taken frame n - K: at most K frames wait in the ring. The seq_cst stores of the counts and of
// a side's sleeping place pair with the other side's seq_cst loads, so that of a hand-over and a
// side going to sleep one always sees the other.

bool ThreadConnect::hasRoom() const { return mTaken.load() + mK > mPublished.load(); }

bool ThreadConnect::hasFrame() const { return mPublished.load() > mTaken.load(); }

int ThreadConnect::produce() {
    DataFrame* written = mWriting;
    const uint8_t ended = written->mHeader.mEndOfData;
    const int result = ended ? kRunEnd : kRunFrame;
    // Released by the consumer part, which takes nothing any more: the writer keeps its frame.
    if (!mThreaded.load()) return result;

    // What the upstream writer finds again in its next frame, read before the consumer may have it.
    mCarriedTimes = written->mHeader.origTimes;
    const double runningTime = written->mHeader.inSegEndTime;
    mPublished.store(++mProduced);
    JunctionGate::Side& consumer = mGate->consumer;
    if (consumer.asleepAt.load() == this && mProduced >= mFrameWanted.load(std::memory_order_relaxed))
        wakeAt(consumer, this);
    if (!waitForRoom()) return result;

    DataFrame* next = mBuffers[mProduced % mBuffers.size()];
    next->mHeader.origTimes = mCarriedTimes;
    next->mHeader.inSegEndTime = runningTime;
    next->mHeader.mEndOfData = ended;
    next->mWriter = mUpstreamWriter;
    next->mReaders = mUpstreamReaders;
    // The writer (and any other reader of its frame, in place or not) moves on to the free frame.
    for (Module* reader : mUpstreamReaders)
        if (reader != this) follow(reader, written, next);
    if (mUpstreamWriter) mUpstreamWriter->mOutFrame = next;
    mWriting = next;
    return result;
}

int ThreadConnect::consume() {
    if (!waitForFrame()) return consumerResult();
    DataFrame* previous = mReading;
    DataFrame* next = mBuffers[mConsumed % mBuffers.size()];
    ++mConsumed;
    next->mWriter = this;
    next->mReaders = mDownstreamReaders;
    // Downstream modules read the frame just taken; those working in place write it too.
    for (Module* reader : mDownstreamReaders) follow(reader, previous, next);
    mReading = next;
    saveOutputInfo(*next);
    // From here on the previous frame is the producer's.
    mTaken.store(mConsumed);
    JunctionGate::Side& producer = mGate->producer;
    if (producer.asleepAt.load() == this && mConsumed >= mRoomWanted.load(std::memory_order_relaxed))
        wakeAt(producer, this);
    return next->mHeader.mEndOfData ? kRunEnd : kRunFrame;
}

bool ThreadConnect::waitForRoom() {
    if (mTakenSeen + mK > mProduced) return true;
    mTakenSeen = mTaken.load(std::memory_order_acquire);
    if (mTakenSeen + mK > mProduced) return true;
    // Full: woken once the ring is half empty (K = 1: once the frame is taken).
    mRoomWanted.store(mProduced + mBatch - mK, std::memory_order_relaxed);
    sleepUntil(mGate->producer, &ThreadConnect::hasRoom, mGate->consumer, &ThreadConnect::hasFrame);
    mTakenSeen = mTaken.load(std::memory_order_acquire);
    return mTakenSeen + mK > mProduced;
}

bool ThreadConnect::waitForFrame() {
    if (mConsumed < mPublishedSeen) return true;
    mPublishedSeen = mPublished.load(std::memory_order_acquire);
    if (mConsumed < mPublishedSeen) return true;
    if (mThreaded.load()) {
        // Empty: woken once the ring is half full, at the end of the upstream data or on release.
        mFrameWanted.store(mConsumed + mBatch, std::memory_order_relaxed);
        sleepUntil(mGate->consumer, &ThreadConnect::hasFrame, mGate->producer, &ThreadConnect::hasRoom);
    }
    // Released: what was handed over before is still taken.
    mPublishedSeen = mPublished.load(std::memory_order_acquire);
    return mConsumed < mPublishedSeen;
}

void ThreadConnect::sleepUntil(JunctionGate::Side& own, Readiness ready, JunctionGate::Side& other,
                               Readiness otherReady) {
    for (;;) {
        const uint32_t seen = own.wake.load();
        own.asleepAt.store(this);
        if ((this->*ready)() || !mThreaded.load()) break;
        // The other side may sleep in another junction of the gate, waiting for more than is
        // there: woken now, it goes on with what is there, so that both never sleep while one of
        // them could move.
        ThreadConnect* there = other.asleepAt.load();
        if (there && (there->*otherReady)()) wakeAt(other, there);
        own.sleeps.fetch_add(1, std::memory_order_relaxed);
        krv::platform::sleep_while_unchanged(own.wake, seen);
        own.asleepAt.store(nullptr);
        if ((this->*ready)() || !mThreaded.load()) return;
    }
    own.asleepAt.store(nullptr);
}

void ThreadConnect::wakeAt(JunctionGate::Side& side, ThreadConnect* junction) {
    // Only the side that takes the sleeper off its place wakes it: one system call per sleep.
    ThreadConnect* expected = junction;
    if (!side.asleepAt.compare_exchange_strong(expected, nullptr)) return;
    side.wake.fetch_add(1);
    krv::platform::wake_sleepers(side.wake);
}

void ThreadConnect::wakeBoth() {
    if (!mGate) return;
    for (JunctionGate::Side* side : {&mGate->producer, &mGate->consumer}) {
        side->wake.fetch_add(1);
        krv::platform::wake_sleepers(side->wake);
    }
}

ThreadConnect* new_thread_connect(Globals* settings, int channel, int track) {
    try {
        return new ThreadConnect(settings, channel, track);
    } catch (const std::bad_alloc& e) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_thread_connect", e.what());
    }
}

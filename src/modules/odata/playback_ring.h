// The ring between the sound output, which puts frames in, and the playback callback, which
// takes them out on the audio library's thread. Each position is written by one side only
// and published after its copy is complete, so no lock is needed.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "modules/odata/playback_device.h"

class PlaybackRing {
public:
    // Capacity: twice the power of two (at least 4) at or above the frames per buffer.
    void setup(int64_t framesPerBuffer, int channels);
    // Producer: copies up to n frames in; the frames taken (0 when the ring is full).
    int64_t put(const float* frames, int64_t n);
    // Producer: starts the stream once the ring has been filled once or is finished, never
    // twice. 0, or the device's error code of a failed start.
    int startIfReady();
    // Callback: fills k frames of the stream's channels; the frames it had to leave silent.
    int64_t take(float* output, int64_t k);

    // Producer: no more frames will come.
    void finish() { mFinished.store(true, std::memory_order_release); }
    bool finished() const { return mFinished.load(std::memory_order_acquire); }
    int64_t readPosition() const { return mReadPos.load(std::memory_order_acquire); }
    int64_t writePosition() const { return mWritePos.load(std::memory_order_acquire); }
    int64_t minimumFill() const { return mMinFill.load(std::memory_order_acquire); }

    std::atomic<int64_t> mReadPos{0};   // written by the callback only
    std::atomic<int64_t> mWritePos{0};  // written by the producer only
    int64_t mCapacity = 0;
    int64_t mHalfCapacity = 0;
    int mRingChannels = 1;
    int mStreamChannels = 2;
    double mObtainedLatency = 0.0;
    std::atomic<bool> mFinished{false};
    std::vector<float> mStorage;
    int mCapacityExp = 0;
    int mHalfCapacityExp = 0;
    std::atomic<int64_t> mMinFill{0};  // written by the callback only
    PlaybackDevice* mDevice = nullptr;  // not owned
    PlaybackDevice::Stream mStream = nullptr;
    bool mStarted = false;

private:
    void copyOut(float* output, int64_t from, int64_t n) const;
};

// The stream callback; user is the ring. The first call of the process plays silence.
int playback_callback(float* output, unsigned long frames, unsigned long statusFlags, void* user);

// The process-wide flag that makes the first callback silent; tests may raise it again.
std::atomic<bool>& playback_first_callback_flag();

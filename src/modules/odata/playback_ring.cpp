/*
 * Carries frames from the sound output to the audio thread through a circular buffer. setup sizes
 * it, put copies frames in, startIfReady starts the stream, and playback_callback empties it
 * through take and copyOut. Both positions only grow between setups and are masked to find a slot,
 * so their difference is the fill. setup must not run while the stream does, as it replaces the
 * storage without synchronisation.
 */
#include "modules/odata/playback_ring.h"

#include <algorithm>
#include <cstring>

namespace {

std::atomic<bool> gFirstCallback{true};

}  // namespace

std::atomic<bool>& playback_first_callback_flag() { return gFirstCallback; }

void PlaybackRing::setup(int64_t framesPerBuffer, int channels) {
    int e = 2;
    while ((int64_t{1} << e) < framesPerBuffer) ++e;
    // For 441 frames per buffer e stops at 9: half is 512 frames and the capacity 1024. The
    // capacity must be a power of two for the masks to work.
    mHalfCapacity = int64_t{1} << e;
    mCapacity = int64_t{1} << (e + 1);
    mCapacityExp = e + 1;
    mHalfCapacityExp = e;
    mReadPos.store(0, std::memory_order_relaxed);
    mWritePos.store(0, std::memory_order_relaxed);
    mRingChannels = channels;
    // Starts at the highest possible fill, so the first measurement can only lower it.
    mMinFill.store(mCapacity, std::memory_order_relaxed);
    mStorage.assign(static_cast<size_t>(mCapacity) * channels, 0.0f);
}

int64_t PlaybackRing::put(const float* frames, int64_t n) {
    const int64_t write = mWritePos.load(std::memory_order_relaxed);
    // Pairs with the release in take: slots counted as free here have been fully read by the
    // callback.
    const int64_t read = mReadPos.load(std::memory_order_acquire);
    n = std::min(n, mCapacity - (write - read));
    if (n <= 0) return 0;
    const int64_t slot = write & (mCapacity - 1);
    // With a capacity of 8, write 14 and read 10, four frames fit. The slot is 6, so two go to the
    // end of the storage and two to its start.
    const int64_t first = std::min(n, mCapacity - slot);
    const size_t frameFloats = static_cast<size_t>(mRingChannels);
    std::memcpy(mStorage.data() + slot * frameFloats, frames, first * frameFloats * sizeof(float));
    if (n > first) std::memcpy(mStorage.data(), frames + first * frameFloats, (n - first) * frameFloats * sizeof(float));
    mWritePos.store(write + n, std::memory_order_release);
    return n;
}

int PlaybackRing::startIfReady() {
    if (mStarted) return 0;
    if (mWritePos.load(std::memory_order_relaxed) < mCapacity && !mFinished.load(std::memory_order_relaxed)) return 0;
    const int error = mDevice ? mDevice->startStream(mStream) : 0;
    // A failed start leaves the flag down, so a later call tries again.
    if (error == 0) mStarted = true;
    return error;
}

void PlaybackRing::copyOut(float* output, int64_t from, int64_t n) const {
    const int ring = mRingChannels;
    const int stream = mStreamChannels;
    const int common = std::min(ring, stream);
    for (int64_t i = 0; i < n; ++i) {
        const float* frame = mStorage.data() + ((from + i) & (mCapacity - 1)) * ring;
        float* out = output + i * stream;
        for (int c = 0; c < common; ++c) out[c] = frame[c];
        // A stream wider than the ring repeats the frame's last sample.
        for (int c = common; c < stream; ++c) out[c] = frame[ring - 1];
    }
}

// The part of the output that the ring can't fill is silenced. With 64 frames available and k at
// 100, 64 are copied and 36 returned as missing.
int64_t PlaybackRing::take(float* output, int64_t k) {
    const int64_t read = mReadPos.load(std::memory_order_relaxed);
    const int64_t write = mWritePos.load(std::memory_order_acquire);
    const bool finished = mFinished.load(std::memory_order_acquire);
    const int64_t available = write - read;
    const int64_t n = std::clamp<int64_t>(available, 0, k);
    int64_t minFill = mMinFill.load(std::memory_order_relaxed);
    // The fill is measured before and after the copy, but not once the ring is finished: running
    // empty is normal then.
    if (!finished) minFill = std::min(minFill, available);
    copyOut(output, read, n);
    mReadPos.store(read + n, std::memory_order_release);
    if (!finished) minFill = std::min(minFill, write - (read + n));
    mMinFill.store(minFill, std::memory_order_release);
    std::fill(output + n * mStreamChannels, output + k * mStreamChannels, 0.0f);
    return k - n;
}

int playback_callback(float* output, unsigned long frames, unsigned long statusFlags, void* user) {
    if (statusFlags & kPlaybackOutputOverflow) return kPlaybackContinue;
    auto* ring = static_cast<PlaybackRing*>(user);
    // exchange lets one call alone see the raised flag. That call takes nothing from the ring, so
    // no frame is lost.
    if (gFirstCallback.exchange(false)) {
        std::fill(output, output + frames * static_cast<unsigned long>(ring->mStreamChannels), 0.0f);
        return kPlaybackContinue;
    }
    // Read before taking: a ring finished by then holds every frame it will ever hold.
    const bool finished = ring->finished();
    const int64_t k = static_cast<int64_t>(frames);
    const int64_t missing = ring->take(output, k);
    // A last buffer that is only partly filled still continues. With 300 frames left and k at 512,
    // 212 are missing; the next call misses all 512 and completes.
    return finished && missing == k ? kPlaybackComplete : kPlaybackContinue;
}

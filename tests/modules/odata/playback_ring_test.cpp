// The playback ring and its callback, driven directly and by a producer and a consumer thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "fake_playback_device.h"
#include "modules/odata/playback_ring.h"

namespace {

// Drives the playback ring and its callback without sound hardware: frames go in with put(), come
// out with take() or through playback_callback(), and finish() marks the end of the input. The
// test frames count upwards, so a lost, repeated or misplaced sample shows as a wrong number. The
// read and write positions count frames from the start and do not wrap, and the difference between
// them is the fill. The single-threaded tests check sizes, channel mapping, underflow and the
// start of the stream; the last one runs a producer and a consumer on separate threads.
std::vector<float> counting(int64_t frames, int channels, float first = 1.0f) {
    std::vector<float> v(static_cast<size_t>(frames) * channels);
    for (size_t i = 0; i < v.size(); ++i) v[i] = first + static_cast<float>(i);
    return v;
}

TEST(PlaybackRing, SetupSizesTheRingFromTheFramesPerBuffer) {
    struct Case {
        int64_t framesPerBuffer, half, capacity;
        int halfExp;
    };
    // The half is the smallest power of two that holds the buffer, but at least 4: 1000 gives
    // 1024, 1024 stays, and 1 and 3 give 4. The capacity is twice that, so its exponent is one
    // higher.
    const Case cases[] = {{1000, 1024, 2048, 10}, {3, 4, 8, 2}, {13230, 16384, 32768, 14}, {1, 4, 8, 2}, {1024, 1024, 2048, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.framesPerBuffer);
        PlaybackRing ring;
        ring.setup(c.framesPerBuffer, 2);
        EXPECT_EQ(ring.mHalfCapacity, c.half);
        EXPECT_EQ(ring.mCapacity, c.capacity);
        EXPECT_EQ(ring.mHalfCapacityExp, c.halfExp);
        EXPECT_EQ(ring.mCapacityExp, c.halfExp + 1);
        // The lowest fill seen starts at the full capacity, so that later fills can lower it.
        EXPECT_EQ(ring.minimumFill(), c.capacity);
        EXPECT_EQ(ring.readPosition(), 0);
        EXPECT_EQ(ring.writePosition(), 0);
        ASSERT_EQ(ring.mStorage.size(), static_cast<size_t>(c.capacity) * 2);
        EXPECT_TRUE(std::all_of(ring.mStorage.begin(), ring.mStorage.end(), [](float x) { return x == 0.0f; }));
    }
}

TEST(PlaybackRing, PutTakesWhatFitsAndWaitsForTheCallbackToMakeRoom) {
    PlaybackRing ring;
    ring.setup(1000, 1);
    // setup() is given only the ring's channel count; the stream's count is a separate field,
    // which take() uses to lay out its output.
    ring.mStreamChannels = 1;
    const std::vector<float> frames = counting(3000, 1);
    // put() returns the frames it accepted. The ring holds 2048, so the caller keeps the other 952
    // and offers them again later.
    EXPECT_EQ(ring.put(frames.data(), 3000), 2048);
    EXPECT_EQ(ring.put(frames.data() + 2048, 952), 0);
    std::vector<float> out(100);
    // take() returns the number of frames it could not serve, so 0 means the request was met in
    // full.
    EXPECT_EQ(ring.take(out.data(), 100), 0);
    EXPECT_EQ(out.front(), 1.0f);
    EXPECT_EQ(ring.put(frames.data() + 2048, 952), 100);
    EXPECT_EQ(ring.writePosition(), 2148);
}

TEST(PlaybackRing, FramesComeBackInOrderAcrossTheEndOfTheStorage) {
    PlaybackRing ring;
    ring.setup(1000, 2);
    ring.mStreamChannels = 2;
    // Starts three frames before the end of the storage, so the ten frames are split into 3 at the
    // end and 7 at the beginning. Both positions are moved alike, which leaves the ring empty.
    ring.mReadPos = ring.mCapacity - 3;
    ring.mWritePos = ring.mCapacity - 3;
    const std::vector<float> frames = counting(10, 2);
    EXPECT_EQ(ring.put(frames.data(), 10), 10);
    std::vector<float> out(20);
    EXPECT_EQ(ring.take(out.data(), 10), 0);
    EXPECT_EQ(out, frames);
    // The position runs on past the capacity instead of wrapping to 7.
    EXPECT_EQ(ring.readPosition(), ring.mCapacity + 7);
}

TEST(PlaybackRing, RingChannelsAreMappedOntoTheStreamChannels) {
    struct Case {
        int ring, stream;
        std::vector<float> expected;  // the stream frames of the ring frames {1..ring}, {11..}
    };
    // Surplus ring channels are dropped, and missing stream channels repeat the last ring channel:
    // 2 to 3 turns the frame 1, 2 into 1, 2, 2, and a mono ring plays on both sides of a stereo
    // stream.
    const Case cases[] = {
        {1, 2, {1, 1, 2, 2}},
        {6, 2, {1, 2, 7, 8}},
        {2, 3, {1, 2, 2, 3, 4, 4}},
        {2, 2, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ring << " -> " << c.stream);
        PlaybackRing ring;
        ring.setup(16, c.ring);
        ring.mStreamChannels = c.stream;
        const std::vector<float> frames = counting(2, c.ring);
        ASSERT_EQ(ring.put(frames.data(), 2), 2);
        // Filled with -1, which no expected frame contains, so a sample that take() leaves
        // unwritten is noticed.
        std::vector<float> out(static_cast<size_t>(2 * c.stream), -1.0f);
        EXPECT_EQ(ring.take(out.data(), 2), 0);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(PlaybackRing, AnUnderflowPlaysSilenceAndLowersTheMinimumFill) {
    PlaybackRing ring;
    ring.setup(1000, 1);
    ring.mStreamChannels = 2;
    const std::vector<float> frames = counting(60, 1);
    ASSERT_EQ(ring.put(frames.data(), 60), 60);
    std::vector<float> out(200, -1.0f);
    // Of 100 frames wanted 60 are there, so 40 are reported missing. The output is stereo: frame
    // 60 sits at index 118, and silence begins at index 120.
    EXPECT_EQ(ring.take(out.data(), 100), 40);
    EXPECT_EQ(out[2 * 59], 60.0f);
    EXPECT_TRUE(std::all_of(out.begin() + 120, out.end(), [](float x) { return x == 0.0f; }));
    EXPECT_LE(ring.minimumFill(), 60);
    // The read position moves by the 60 frames served, not by the 100 requested; otherwise it
    // would overtake the write position.
    EXPECT_EQ(ring.readPosition(), 60);
}

// Holds a ring with 20 mono frames and an output buffer of 8 stereo frames, filled with 7 to show
// whether the callback wrote to it. The first-callback flag belongs to the whole process, so it is
// cleared before and after each test to keep one test from affecting the next.
class PlaybackCallback : public ::testing::Test {
protected:
    PlaybackCallback() {
        ring.setup(16, 1);
        ring.mStreamChannels = 2;
        const std::vector<float> frames = counting(20, 1);
        ring.put(frames.data(), 20);
        playback_first_callback_flag().store(false);
    }
    ~PlaybackCallback() override { playback_first_callback_flag().store(false); }
    PlaybackRing ring;
    std::vector<float> out = std::vector<float>(16, 7.0f);
};

TEST_F(PlaybackCallback, TheFirstCallbackOfTheProcessPlaysSilence) {
    playback_first_callback_flag().store(true);
    EXPECT_EQ(playback_callback(out.data(), 8, 0, &ring), kPlaybackContinue);
    EXPECT_EQ(out, std::vector<float>(16, 0.0f));
    // The silent first call takes nothing from the ring, so no frame is lost: the second call
    // begins with frame 1 and ends with frame 8.
    EXPECT_EQ(ring.readPosition(), 0);
    EXPECT_FALSE(playback_first_callback_flag().load());
    EXPECT_EQ(playback_callback(out.data(), 8, 0, &ring), kPlaybackContinue);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[15], 8.0f);
    EXPECT_EQ(ring.readPosition(), 8);
}

TEST_F(PlaybackCallback, AnOutputOverflowLeavesBufferAndRingAlone) {
    playback_first_callback_flag().store(true);
    // The extra status bit shows that the overflow bit is tested on its own. This check comes
    // before the one for the first callback, so the flag stays set and the silence is still to
    // come.
    EXPECT_EQ(playback_callback(out.data(), 8, kPlaybackOutputOverflow | 0x4, &ring), kPlaybackContinue);
    EXPECT_EQ(out, std::vector<float>(16, 7.0f));
    EXPECT_EQ(ring.readPosition(), 0);
    EXPECT_TRUE(playback_first_callback_flag().load());
}

TEST_F(PlaybackCallback, AFinishedRingCompletesOnlyWhenNothingWasServed) {
    struct Case {
        bool finished;
        int64_t before;  // frames taken before the call
        int result;
    };
    // With 16 of 20 frames taken, the call still serves the last 4 and must continue; completing
    // there would risk cutting them off. With all 20 taken nothing is served, and only a finished
    // ring completes, as an unfinished one may still get more.
    const Case cases[] = {{true, 20, kPlaybackComplete}, {true, 16, kPlaybackContinue},
                          {false, 20, kPlaybackContinue}, {true, 0, kPlaybackContinue}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.finished << " " << c.before);
        PlaybackRing r;
        r.setup(16, 1);
        r.mStreamChannels = 2;
        const std::vector<float> frames = counting(20, 1);
        r.put(frames.data(), 20);
        // Two floats for each frame, since the stream is stereo, and room for at least one frame
        // when nothing is to be skipped.
        std::vector<float> skip(static_cast<size_t>(2 * std::max<int64_t>(c.before, 1)));
        if (c.before) r.take(skip.data(), c.before);
        if (c.finished) r.finish();
        EXPECT_EQ(playback_callback(out.data(), 8, 0, &r), c.result);
    }
}

TEST(PlaybackRing, TheStreamStartsOnceWhenTheRingHasFilledOrIsFinished) {
    struct Case {
        int64_t frames;
        bool finish;
        int starts;
    };
    // A buffer of 3 frames gives a capacity of 8, so 7 frames do not start the stream and 8 do.
    // Finishing starts it at any fill, even an empty one; without that, an input shorter than the
    // ring would never be played.
    const Case cases[] = {{7, false, 0}, {8, false, 1}, {3, true, 1}, {0, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " " << c.finish);
        krvtest::FakePlaybackDevice device;
        device.stopAfterCallbacks = 0;  // the ring stays as it is
        PlaybackRing ring;
        PlaybackDevice::Stream stream = nullptr;
        ASSERT_EQ(device.openStream(&stream, {1, 2, 44100.0, 3}, playback_callback, &ring), 0);
        ring.mDevice = &device;
        ring.mStream = stream;
        ring.setup(3, 1);
        const std::vector<float> frames = counting(8, 1);
        ring.put(frames.data(), c.frames);
        if (c.finish) ring.finish();
        EXPECT_EQ(ring.startIfReady(), 0);
        // The second call must return success without starting the stream again, which the count
        // of starts below confirms.
        EXPECT_EQ(ring.startIfReady(), 0);
        EXPECT_EQ(device.startCalls.load(), c.starts);
        EXPECT_EQ(ring.mStarted, c.starts == 1);
        device.closeStream(stream);
    }
}

TEST(PlaybackRing, AStartErrorIsReportedAndNotTakenForAStart) {
    krvtest::FakePlaybackDevice device;
    device.errors.start = -9986;
    PlaybackRing ring;
    ring.mDevice = &device;
    ring.setup(3, 1);
    // An empty but finished ring is ready, so the call below does reach the device and meets its
    // error.
    ring.finish();
    EXPECT_EQ(ring.startIfReady(), -9986);
    EXPECT_FALSE(ring.mStarted);
}

// Many frames through a small ring, the consumer taking odd-sized buffers on its own thread:
// every frame arrives once and in order. Under ThreadSanitizer this also checks the ordering.
TEST(PlaybackRing, ATenMillionFrameStreamArrivesWholeAndInOrder) {
    constexpr int64_t kFrames = 10'000'000;
    PlaybackRing ring;
    ring.setup(1000, 1);
    ring.mStreamChannels = 1;
    int64_t received = 0;
    bool inOrder = true;
    std::thread consumer([&] {
        std::vector<float> out(1000);
        // Sizes that do not divide the ring evenly, so requests cross the end of the storage at
        // changing places. None exceeds the 1000 frames of the output buffer.
        static const int64_t kSizes[] = {1, 7, 333, 999, 64, 17};
        for (size_t call = 0;; ++call) {
            // Read before take(), and the order matters. If it were read afterwards, the producer
            // could add its last frames and finish between an empty take() and this check, and the
            // consumer would stop with frames still in the ring.
            const bool finished = ring.finished();
            const int64_t k = kSizes[call % 6];
            const int64_t served = k - ring.take(out.data(), k);
            for (int64_t i = 0; i < served; ++i) {
                // A float holds every integer up to 2^24 = 16777216 exactly. The remainder keeps
                // the values in that range, even if kFrames is raised above it.
                if (out[i] != static_cast<float>(received % 16777216)) inOrder = false;
                ++received;
            }
            if (finished && served == 0) break;
            if (served == 0) std::this_thread::yield();
        }
    });
    // A block is twice the ring's capacity of 2048 frames, so it cannot go in with one put() and
    // the inner loop has to offer the rest again.
    std::vector<float> block(4096);
    for (int64_t sent = 0; sent < kFrames;) {
        const int64_t n = std::min<int64_t>(4096, kFrames - sent);
        for (int64_t i = 0; i < n; ++i) block[i] = static_cast<float>((sent + i) % 16777216);
        for (int64_t done = 0; done < n;) {
            const int64_t taken = ring.put(block.data() + done, n - done);
            done += taken;
            if (taken == 0) std::this_thread::yield();
        }
        sent += n;
    }
    // Comes after the last put(), because the consumer takes an empty ring that is finished as the
    // end of the stream.
    ring.finish();
    // received and inOrder are plain variables written by the consumer, so they may be read only
    // after the join.
    consumer.join();
    EXPECT_EQ(received, kFrames);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(ring.readPosition(), kFrames);
}

}  // namespace

/*
 * Checks a reader that returns any stretch of one channel of a sound, served from a ring of
 * blocks. Sounds come either from a file opened with libsndfile or from a pipe that cannot seek.
 * The expected samples are computed from the frame and channel numbers, so a sample from a wrong
 * block or channel is noticed. Stretches outside the sound read as zeros. Files may be read in any
 * order, whereas a stream only moves forward and reports a negative length until its end has been
 * met.
 */
#include "modules/idata/readsnd.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "idata_fixtures.h"
#include "runtime/krverror.h"

using namespace idata_test;

namespace {

class ReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }

    std::unique_ptr<readsnd::FileObj> open(const std::filesystem::path& path) {
        // libsndfile expects a zeroed format when it opens a file for reading, hence the empty
        // braces.
        SF_INFO info{};
        SNDFILE* handle = sf_open(path.c_str(), SFM_READ, &info);
        // An ASSERT would not compile here, since it returns without a value and this function has
        // to return a reader.
        EXPECT_NE(handle, nullptr);
        return std::make_unique<readsnd::FileObj>(handle, info, true, path.string());
    }

    Fixtures fx;
};

TEST_F(ReaderTest, FramesBeforeTheStartReadAsZeros) {
    auto reader = open(fx.rampWav);
    std::vector<float> out(20, -1.0f);
    // The buffer starts at a value the reader never delivers, so a zero found later was really
    // written.
    EXPECT_EQ(reader->readchannel(out.data(), -10, 20, 0), 20);
    // Frames -10 to -1 are zeros and still count as delivered, which is why the call returns the
    // full 20.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], 0.0f) << i;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[10 + i], ramp_value(i)) << i;
}

TEST_F(ReaderTest, TheFirstRequestSizesTheBlocks) {
    struct Case {
        int n;
        int block;
    };
    for (Case c : {Case{100, 1024}, Case{50, 512}}) {
        auto reader = open(fx.rampWav);
        std::vector<float> out(c.n);
        EXPECT_EQ(reader->readchannel(out.data(), 300, c.n, 0), c.n);
        // The block holds ten requests, rounded up to a power of two: 100 * 10 = 1000 gives 1024,
        // and 50 * 10 = 500 gives 512.
        EXPECT_EQ(reader->blockSize(), c.block) << c.n;
        for (int i = 0; i < c.n; ++i) ASSERT_EQ(out[i], ramp_value(300 + i)) << c.n << " " << i;
    }
}

TEST_F(ReaderTest, ARequestPastTheEndCountsOnlyTheSamplesOfTheFile) {
    auto reader = open(fx.rampWav);
    std::vector<float> out(20, -1.0f);
    // The file has 1000 frames, so 10 remain from 990 on. The rest of the buffer is filled with
    // zeros but not counted.
    EXPECT_EQ(reader->readchannel(out.data(), 990, 20, 0), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], ramp_value(990 + i));
    for (int i = 10; i < 20; ++i) EXPECT_EQ(out[i], 0.0f);
    EXPECT_EQ(reader->length(), 1000);
    EXPECT_EQ(reader->readchannel(out.data(), 10, 0, 0), 0);
}

TEST_F(ReaderTest, OverlappingAndBackwardRequestsAreServedFromTheRing) {
    auto reader = open(fx.ramp4kWav);
    std::vector<float> out(256);
    // Forward with overlap, then a short step back, then a jump that rebuilds the ring.
    for (int64_t p : {0, 128, 256, 700, 600, 3000, 2990, 3800}) {
        const int64_t valid = reader->readchannel(out.data(), p, 256, 0);
        // Only the last request crosses the end: 4000 - 3800 leaves 200 valid frames of 256.
        EXPECT_EQ(valid, std::min<int64_t>(256, 4000 - p)) << p;
        for (int i = 0; i < 256; ++i) ASSERT_EQ(out[i], p + i < 4000 ? ramp_value(static_cast<int>(p) + i) : 0.0f) << p << " " << i;
    }
}

TEST_F(ReaderTest, AChannelOutsideTheFileIsRefused) {
    auto reader = open(fx.stWav);
    std::vector<float> out(4);
    EXPECT_EQ(reader->readchannel(out.data(), 0, 4, 1), 4);
    // The second channel holds the negated ramp, so mixed-up channels would show in the sign.
    EXPECT_EQ(out[3], -ramp_value(3));
    try {
        reader->readchannel(out.data(), 0, 4, 2);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "readsnd::FileObj::readchannel requested channel outside the range of existing channels\n");
    }
}

TEST_F(ReaderTest, BlockSizeSetting) {
    auto reader = open(fx.rampWav);
    struct Case {
        int n, factor, block;
    };
    // The block is n * factor rounded up to a power of two, and at least 512. So 10 * 2 = 20 gives
    // 512, 256 * 2 fits 512 exactly, 257 * 2 = 514 needs 1024 and 1100 * 2 = 2200 needs 4096.
    for (Case c : {Case{10, 2, 512}, Case{256, 2, 512}, Case{257, 2, 1024}, Case{1100, 2, 4096}, Case{100, 10, 1024}}) {
        reader->setBlockSize(c.n, c.factor);
        EXPECT_EQ(reader->blockSize(), c.block) << c.n << " x " << c.factor;
    }
}

// Every channel of files of one to three channels and lengths that are no multiple of a block,
// read forward with overlap, backward, across block boundaries, past the end and before the
// start; from a file and from a stream.
TEST_F(ReaderTest, EveryChannelOfEveryFrameAcrossBlocksAndEnds) {
    struct Case {
        int channels, frames, n, step;
    };
    // Each sample is unique: the files stay below 10000 frames, so the channels' ranges do not
    // overlap. The added 1 keeps real samples apart from zero filling, and such whole numbers are
    // exact in a float.
    const auto value = [](int64_t i, int c) { return static_cast<float>(c * 10000 + i + 1); };
    for (Case c : {Case{1, 1537, 300, 97}, Case{2, 1537, 300, 97}, Case{3, 1537, 300, 97}, Case{2, 2048, 700, 251},
                   Case{3, 999, 40, 37}, Case{2, 5000, 256, 64}}) {
        const auto path = write_sound(fx.dir.path() / ("multi" + std::to_string(c.channels) + ".wav"),
                                      SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.channels, c.frames,
                                      [&](int i, int ch) { return static_cast<double>(value(i, ch)); });
        for (bool stream : {false, true}) {
            // The pipe is declared before the reader, so the reader, which uses the pipe's handle,
            // is destroyed first.
            std::unique_ptr<PipedSound> pipe;
            std::unique_ptr<readsnd::FileObj> reader;
            if (stream) {
                pipe = std::make_unique<PipedSound>(krvtest::read_file(path));
                reader = std::make_unique<readsnd::FileObj>(pipe->handle, pipe->info, false, "the stream");
            } else {
                reader = open(path);
            }
            std::vector<int64_t> starts;
            // The first request starts half a buffer before the sound and the last ones lie wholly
            // behind its end, where the valid count has to be 0 and not negative.
            for (int64_t p = -c.n / 2; p < c.frames + c.n; p += c.step) starts.push_back(p);
            // A short step back and a jump back to the start, on files only.
            if (!stream) starts.insert(starts.end(), {starts.back() - c.step / 2, -7, 3});
            std::vector<float> out(static_cast<size_t>(c.n));
            for (int64_t p : starts) {
                for (int ch = 0; ch < c.channels; ++ch) {
                    // Refilled for every call, since otherwise samples left from the previous
                    // request could hide a gap.
                    std::fill(out.begin(), out.end(), -1.0f);
                    const int64_t valid = reader->readchannel(out.data(), p, c.n, ch);
                    // The count can be checked only once the length is known, which for a stream
                    // means after its end has been read.
                    if (reader->length() >= 0) {
                        EXPECT_EQ(valid, std::max<int64_t>(0, std::min<int64_t>(c.n, c.frames - p))) << p;
                    }
                    for (int i = 0; i < c.n; ++i) {
                        const int64_t f = p + i;
                        ASSERT_EQ(out[static_cast<size_t>(i)], f >= 0 && f < c.frames ? value(f, ch) : 0.0f)
                            << c.channels << " channels, " << c.frames << " frames, stream " << stream << ", p " << p
                            << " ch " << ch << " i " << i;
                    }
                }
            }
            EXPECT_EQ(reader->length(), c.frames);
        }
    }
}

// ---- Streams that cannot seek

class StreamReaderTest : public ReaderTest {
protected:
    // The reader works on the pipe's handle, so the caller has to keep the pipe alive longer than
    // the reader.
    std::unique_ptr<readsnd::FileObj> openPipe(PipedSound& pipe) {
        EXPECT_NE(pipe.handle, nullptr);
        EXPECT_FALSE(pipe.info.seekable);
        return std::make_unique<readsnd::FileObj>(pipe.handle, pipe.info, false, "the stream");
    }
};

TEST_F(StreamReaderTest, ForwardStepsShorterThanTheBlockReadEverySample) {
    PipedSound pipe(krvtest::read_file(fx.ramp4kWav));
    auto reader = openPipe(pipe);
    std::vector<float> out(100);
    // Steps of 90 with requests of 100 overlap by 10 frames, which must come from the ring because
    // the stream cannot go back. The last request starts at 3910 and crosses the end at 4000, so
    // the length is known after the loop.
    for (int64_t p = -50; p < 4000; p += 90) {
        const int64_t valid = reader->readchannel(out.data(), p, 100, 0);
        EXPECT_EQ(valid, reader->length() < 0 ? 100 : std::max<int64_t>(0, std::min<int64_t>(100, 4000 - p)));
        for (int i = 0; i < 100; ++i) {
            const int64_t f = p + i;
            ASSERT_EQ(out[i], f >= 0 && f < 4000 ? ramp_value(static_cast<int>(f)) : 0.0f) << f;
        }
    }
    EXPECT_EQ(reader->length(), 4000);
}

TEST_F(StreamReaderTest, ARequestFarAheadSkipsForward) {
    PipedSound pipe(krvtest::read_file(fx.ramp4kWav));
    auto reader = openPipe(pipe);
    std::vector<float> out(50);
    reader->readchannel(out.data(), 0, 50, 0);
    // Asserted, because the positions below are computed with this size.
    ASSERT_EQ(reader->blockSize(), 512);
    const int64_t ringEnd = reader->blockStart(2) + 512;
    // One whole block beyond the ring is skipped and the request starts 37 frames into the next,
    // so neither the ring nor a block boundary can give the right samples by chance.
    const int64_t p = ringEnd + 512 + 37;
    EXPECT_EQ(reader->readchannel(out.data(), p, 50, 0), 50);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(out[i], ramp_value(static_cast<int>(p) + i)) << i;
}

TEST_F(StreamReaderTest, ARequestBehindTheStreamEndsTheRunNamingTheInput) {
    PipedSound pipe(krvtest::read_file(fx.ramp4kWav));
    auto reader = openPipe(pipe);
    std::vector<float> out(50);
    // Moves the ring far ahead, so that frame 10 is no longer held when it is asked for.
    reader->readchannel(out.data(), 3000, 50, 0);
    try {
        reader->readchannel(out.data(), 10, 50, 0);
        FAIL() << "no exception";
    } catch (const krv::KRVError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        // The name given to the reader must appear in the message, as a stream has no path by
        // which the user could recognise it.
        EXPECT_NE(std::string(e.what()).find("the stream"), std::string::npos) << e.what();
    }
}

}  // namespace

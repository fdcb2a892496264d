/*
 * Checks a sample buffer built from a list of equally sized blocks, written channel by channel and
 * read as interleaved frames. Each channel has its own write cursor, so channels may run ahead of
 * each other, and only frames that both have reached can be read. Consuming a whole block moves it
 * to a free pool, from which later writes take blocks again. The fixture uses blocks of 4 rows and
 * 2 channels, so a handful of samples already crosses a block border.
 */
#include "runtime/settings/iobuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "platform/cpu_features.h"

namespace {

class IOBufferTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(buf.setup(4, 2)); }

    std::vector<float> ramp(int n, float start) {
        std::vector<float> v(n);
        for (int i = 0; i < n; ++i) v[i] = start + i;
        return v;
    }

    // Reads every available frame as the sound output does.
    std::vector<float> drain() {
        std::vector<float> frames;
        while (int64_t a = buf.available()) {
            // Rows are contiguous only within one block, so each pass takes at most what is left
            // of the current one. The block is fetched again on each pass because consume may have
            // moved reading to the next.
            int64_t m = std::min<int64_t>(a, buf.blockLength() - buf.readPosition());
            const IOBlock* block = *buf.readBlock();
            const float* first = block->row(buf.readPosition());
            frames.insert(frames.end(), first, first + m * buf.channels());
            buf.consume(m);
        }
        return frames;
    }

    IOBuffer buf;
};

TEST_F(IOBufferTest, AFullBlockMovesTheCursorToANewBlock) {
    auto s = ramp(4, 1);
    // Four samples fill the first block exactly. The next block is appended at once, not at the
    // next write, so the cursor stands at row 0 of block two.
    buf.write(s.data(), 4, 0);
    ASSERT_EQ(buf.blocks().size(), 2);
    EXPECT_TRUE(buf.cursorNode(0) == std::next(buf.blocks().begin()));
    EXPECT_EQ(buf.cursorPosition(0), 0);
    EXPECT_EQ(buf.writtenCount(0), 4);
    // Channel 1 has not written yet and starts at the first block.
    EXPECT_TRUE(buf.cursorNode(1) == buf.blocks().begin());
}

TEST_F(IOBufferTest, AvailableFollowsTheShorterChannelAndPaddingCompletesIt) {
    auto a = ramp(6, 1), b = ramp(2, 101);
    buf.write(a.data(), 6, 0);
    buf.write(b.data(), 2, 1);
    EXPECT_EQ(buf.available(), 2);
    // Padding brings a channel up to the longest one: channel 1 has 2 of 6 samples and gets 4
    // zeros, while channel 0 is already the longest and gets none.
    EXPECT_EQ(buf.padChannel(1), 4);
    EXPECT_EQ(buf.padChannel(0), 0);
    EXPECT_EQ(buf.available(), 6);
    EXPECT_EQ(drain(), (std::vector<float>{1, 101, 2, 102, 3, 0, 4, 0, 5, 0, 6, 0}));
}

TEST_F(IOBufferTest, ScaledWritesAreLimitedToFullScale) {
    const float scale = std::bit_cast<float>(uint32_t{0x3f800100});
    ASSERT_GT(scale, 1.0f);
    const float s[] = {1.0f, -1.0f};
    // The scale is above 1, so both samples would leave the range -1 to 1. The stored samples and
    // the returned peak are limited alike.
    EXPECT_EQ(buf.writeScaled(s, 2, 0, 0.0f, scale), 1.0f);
    const IOBlock* block = buf.blocks().front();
    EXPECT_EQ(block->at(0, 0), 1.0f);
    EXPECT_EQ(block->at(1, 0), -1.0f);
}

TEST_F(IOBufferTest, PeakWritersKeepTheLargerPeak) {
    const float s[] = {0.25f, -0.5f};
    // The last argument is the peak so far. Here 0.1 gives way to the magnitude 0.5 of the
    // negative sample; in the next call 0.75 is larger than both samples and stays.
    EXPECT_EQ(buf.writePeak(s, 2, 0, 0.1f), 0.5f);
    EXPECT_EQ(buf.writePeak(s, 2, 1, 0.75f), 0.75f);
}

// The peak of longer runs (taken four or eight samples at a time) is the sample-by-sample one: a NaN
// sample is passed over wherever it lies, a NaN peak stays, tails of every length count; every
// sample lands in its place.
TEST(IOBufferPeak, LongRunsGiveTheSampleBySamplePeak) {
    struct Case {
        int n;
        int loudest;  // -1: none louder than the starting peak
        int nan;      // -1: no NaN sample
        float start;
    };
    // The lengths lie on and around multiples of eight, and the loudest sample is often the last
    // one, so a tail that was skipped would lose the peak.
    const Case cases[] = {{7, 6, -1, 0.0f},   {8, 7, -1, 0.0f},   {9, 8, 2, 0.0f},    {11, 0, 10, 0.0f},
                          {33, 17, 3, 0.0f},  {64, -1, -1, 5.0f}, {65, 64, 0, 0.25f}, {13, 5, -1, NAN},
                          {16, 15, 8, 0.0f},  {23, 22, 15, 0.0f}, {47, 40, -1, NAN},  {40, 3, 39, -0.0f}};
    for (bool wide : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.n << (wide ? " wide" : " narrow"));
            // Switches the wide code path on or off for this run. The setting is global, which is
            // why it is turned back on after each case.
            cpu_features::testing::allowAvx2(wide);
            IOBuffer buffer;
            ASSERT_TRUE(buffer.setup(16, 2));
            std::vector<float> s(c.n);
            // A quiet background with alternating signs: magnitudes are 0.01 times 0 to 6, so 0.06
            // is the most it can add. The loud sample is negative, so it counts only if the peak
            // uses magnitudes.
            for (int i = 0; i < c.n; ++i) s[i] = (i % 2 ? -0.01f : 0.01f) * (i % 7);
            if (c.loudest >= 0) s[c.loudest] = -3.5f;
            if (c.nan >= 0) s[c.nan] = NAN;
            const float peak = buffer.writePeak(s.data(), c.n, 1, c.start);
            if (std::isnan(c.start)) {
                EXPECT_TRUE(std::isnan(peak));
            } else {
                EXPECT_EQ(peak, c.loudest >= 0 ? 3.5f : std::max(c.start, 0.06f));
            }
            EXPECT_EQ(buffer.writtenCount(1), c.n);
            // Every sample lands in its row of its own channel; the other channel stays silent.
            int row = 0;
            for (const IOBlock* block : buffer.blocks()) {
                for (int r = 0; r < block->rows() && row < c.n; ++r, ++row) {
                    // Compared as bit patterns because a NaN never equals itself, and because
                    // negative zeros, which the background contains, would pass as equal to
                    // positive ones.
                    EXPECT_EQ(std::bit_cast<uint32_t>(block->at(r, 1)), std::bit_cast<uint32_t>(s[row])) << row;
                    EXPECT_EQ(std::bit_cast<uint32_t>(block->at(r, 0)), 0u) << row;
                }
            }
            // Shows that the blocks held all n samples; the loops above would also end quietly if
            // blocks were missing.
            EXPECT_EQ(row, c.n);
        }
        cpu_features::testing::allowAvx2(true);
    }
}

TEST_F(IOBufferTest, RowsHoldInterleavedFrames) {
    const float left[] = {1.5f, 2.5f}, right[] = {-1.5f, -2.5f};
    buf.write(left, 2, 0);
    buf.write(right, 2, 1);
    const IOBlock* block = buf.blocks().front();
    EXPECT_EQ(block->rows(), 4);
    EXPECT_EQ(block->columns(), 2);
    const float* row0 = block->row(0);
    // Reads two rows through the pointer to the first, which works because the rows follow each
    // other without a gap.
    EXPECT_EQ(std::vector<float>(row0, row0 + 4), (std::vector<float>{1.5f, -1.5f, 2.5f, -2.5f}));
}

TEST_F(IOBufferTest, SetupIsRefusedOnceABlockExists) {
    // A single silent sample is enough to create a block, and from then on the shape is fixed
    // until a reset.
    buf.writeSilence(1, 0);
    EXPECT_FALSE(buf.setup(8, 3));
    EXPECT_EQ(buf.blockLength(), 4);
    EXPECT_EQ(buf.channels(), 2);
    EXPECT_EQ(buf.writtenCount(0), 1);
}

TEST_F(IOBufferTest, AConsumedBlockIsPooledAndReused) {
    auto s = ramp(5, 1);
    buf.write(s.data(), 5, 0);
    buf.write(s.data(), 5, 1);
    const IOBlock* first = buf.blocks().front();
    EXPECT_EQ(buf.readBlock(), buf.blocks().begin());
    // Each channel has 5 samples, so the first block is full and the second holds one row.
    // Consuming 4 frames finishes the first block and releases it to the pool.
    buf.consume(4);
    EXPECT_EQ(buf.blocks().size(), 1);
    EXPECT_EQ(buf.blocks().freeCount(), 1);
    EXPECT_EQ(buf.readPosition(), 0);
    EXPECT_EQ(buf.readCount(), 4);
    buf.write(s.data(), 3, 0);  // fills the second block, so a third one is appended
    EXPECT_EQ(buf.blocks().back(), first);
    EXPECT_EQ(buf.blocks().freeCount(), 0);
    EXPECT_FALSE(buf.blocks().isLocked());
}

TEST_F(IOBufferTest, FramesComeOutInOrderAcrossBlocks) {
    auto a = ramp(11, 1), b = ramp(11, 101);
    // The channels take turns being ahead, 3 against 7 and then 11 against 11, and spread over
    // three blocks; the frames must still pair equal indices.
    buf.write(a.data(), 3, 0);
    buf.write(b.data(), 7, 1);
    buf.write(a.data() + 3, 8, 0);
    buf.write(b.data() + 7, 4, 1);
    std::vector<float> expected;
    for (int i = 0; i < 11; ++i) {
        expected.push_back(a[i]);
        expected.push_back(b[i]);
    }
    EXPECT_EQ(drain(), expected);
    EXPECT_EQ(buf.readCount(), 11);
}

TEST_F(IOBufferTest, ResetKeepsBlocksForReuse) {
    auto s = ramp(6, 1);
    // Six samples occupy two blocks, and both must be in the pool after the reset.
    buf.write(s.data(), 6, 0);
    buf.write(s.data(), 3, 1);
    buf.setEnded(0, 1);
    buf.consume(0);
    buf.reset();
    EXPECT_EQ(buf.blocks().size(), 0);
    EXPECT_EQ(buf.blocks().freeCount(), 2);
    EXPECT_EQ(buf.endedCount(), 0);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(buf.writtenCount(c), 0);
        EXPECT_EQ(buf.cursorPosition(c), 0);
        EXPECT_TRUE(buf.cursorNode(c) == buf.blocks().end());
    }
    EXPECT_EQ(buf.readCount(), 0);
    EXPECT_EQ(buf.readPosition(), 0);
    EXPECT_EQ(buf.blockLength(), 4);
    EXPECT_EQ(buf.channels(), 2);
    // Takes one of the two pooled blocks. Nothing is available yet, because channel 0 has not
    // written since the reset.
    buf.write(s.data(), 2, 1);
    EXPECT_EQ(buf.blocks().freeCount(), 1);
    EXPECT_EQ(buf.available(), 0);
}

TEST_F(IOBufferTest, ANewShapeAfterResetReshapesPooledBlocks) {
    auto s = ramp(4, 1);
    buf.write(s.data(), 4, 0);
    buf.reset();
    // Setup is accepted again because no block is in use; pooled ones do not count. They still
    // have the old shape of 4 by 2, so a block must be reshaped when it is taken, or row 3 of
    // channel 2 would lie outside it.
    ASSERT_TRUE(buf.setup(8, 3));
    buf.write(s.data(), 4, 2);
    const IOBlock* block = buf.blocks().front();
    EXPECT_EQ(block->rows(), 8);
    EXPECT_EQ(block->columns(), 3);
    EXPECT_EQ(block->at(3, 2), 4.0f);
}

TEST_F(IOBufferTest, EndedFlagsAreCounted) {
    // Channels may end in any order; the count rises by one for each channel marked.
    buf.setEnded(1, 1);
    EXPECT_EQ(buf.endedCount(), 1);
    buf.setEnded(0, 1);
    EXPECT_EQ(buf.endedCount(), 2);
}

}  // namespace

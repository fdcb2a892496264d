// The run's shared staging buffer of sound frames: every sound output writes its channel at its
// own cursor, and the last channel's output reads whole frames (one sample per channel) out of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "runtime/krvqueue.h"

// One block of the buffer: block-length rows of interleaved frames, channel-count columns.
// Row r starts at data() + r * columns(), so a run of rows is a run of interleaved frames.
class IOBlock {
public:
    IOBlock(int rows, int columns);
    IOBlock(const IOBlock&) = delete;
    IOBlock& operator=(const IOBlock&) = delete;

    int rows() const { return mRows; }
    int columns() const { return mColumns; }
    float* data() { return mData.get(); }
    const float* data() const { return mData.get(); }
    float* row(int r) { return mData.get() + static_cast<size_t>(r) * mColumns; }
    const float* row(int r) const { return mData.get() + static_cast<size_t>(r) * mColumns; }
    float& at(int r, int c) { return row(r)[c]; }
    float at(int r, int c) const { return row(r)[c]; }

    // Gives the block another shape; the contents are zero afterwards.
    void reshape(int rows, int columns);

private:
    struct AlignedFree {
        void operator()(float* p) const { ::operator delete[](p, std::align_val_t(16)); }
    };
    static std::unique_ptr<float[], AlignedFree> allocate(size_t count);

    int mRows;
    int mColumns;
    std::unique_ptr<float[], AlignedFree> mData;
};

class IOBuffer {
public:
    using BlockQueue = KRVQueue<IOBlock*>;
    using Node = BlockQueue::iterator;

    IOBuffer();
    IOBuffer(const IOBuffer&) = delete;
    IOBuffer& operator=(const IOBuffer&) = delete;

    // The first call decides; ignored (false) once the buffer holds a block.
    bool setup(int blockLength, int channels);

    void write(const float* samples, int64_t n, int channel);
    // These return the larger of `peak` and the largest absolute sample given.
    float writePeak(const float* samples, int64_t n, int channel, float peak);
    // Stores scale * sample limited to [-1, 1]; the peak is of the unscaled samples.
    float writeScaled(const float* samples, int64_t n, int channel, float peak, float scale);
    void writeSilence(int64_t n, int channel);
    // Completes the channel with zeros up to the longest channel; returns how many were written.
    int64_t padChannel(int channel);

    // Frames that every channel has written and nobody has read yet.
    int64_t available() const;
    int endedCount() const;
    // The block frames are read from next, starting at readPosition().
    Node readBlock();
    // Marks n frames of the read block as read; a finished block goes back to the pool.
    void consume(int64_t n);
    // Before a new run: every block goes to the pool, counts and cursors start again.
    void reset();
    // Appends a block (a pooled one when there is one) and gives it to every channel without one.
    Node appendBlock();

    int blockLength() const { return mBlockLength; }
    int channels() const { return mChannels; }
    BlockQueue& blocks() { return mBlocks; }
    const BlockQueue& blocks() const { return mBlocks; }
    Node endNode() { return mBlocks.end(); }
    Node cursorNode(int channel) const { return mCursorNodes[channel]; }
    int cursorPosition(int channel) const { return mCursorPositions[channel]; }
    int64_t writtenCount(int channel) const { return mWrittenCounts[channel]; }
    int ended(int channel) const { return mEndedFlags[channel]; }
    void setEnded(int channel, int flag) { mEndedFlags[channel] = flag; }
    int64_t readCount() const { return mReadCount.load(std::memory_order_acquire); }
    int readPosition() const { return mReadPosition; }

private:
    enum class Fill { Copy, Peak, Scaled, Silence };
    float store(Fill fill, const float* samples, int64_t n, int channel, float peak, float scale);

    int mBlockLength = 0;
    int mChannels = 0;
    BlockQueue mBlocks{true};
    std::vector<Node> mCursorNodes;
    std::vector<int64_t> mWrittenCounts;
    std::vector<int> mCursorPositions;
    Node mReadNode;
    std::vector<int> mEndedFlags;
    std::atomic<int64_t> mReadCount{0};
    int mReadPosition = 0;
};

// Sample access to one sound file: a ring of three blocks, so that overlapping windows and short
// backward moves never read the file again, and forward skipping on streams that cannot seek.
// A block keeps each channel's samples in a run of their own (deinterleaved once when read), so
// that a window of one channel is a plain copy.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace readsnd {

class FileObj {
public:
    // The handle stays open after the reader unless ownsHandle.
    FileObj(SNDFILE* handle, const SF_INFO& info, bool ownsHandle, std::string name);
    ~FileObj();
    FileObj(const FileObj&) = delete;
    FileObj& operator=(const FileObj&) = delete;

    // Copies n samples of channel ch from frame p on (frames outside the data are zeros).
    // Returns the samples that lie within the data: min(n, length - p), at least 0, once the
    // length is known; n before.
    int64_t readchannel(float* dst, int64_t p, int n, int ch);
    // Makes the ring hold frame p and the n - 1 after it; the index of p's block.
    int read(int64_t p, int n);
    // Moves the handle to frame t; t, or -1 when t cannot be reached.
    int64_t seek(int64_t t);
    // B = 512, or the smallest 512 * 2^k (k >= 1) not below n * factor; the ring is emptied.
    void setBlockSize(int n, int factor);

    SNDFILE* handle() const { return mHandle; }
    const SF_INFO& info() const { return mInfo; }
    int64_t length() const { return mLength; }
    int blockSize() const { return mBlockSize; }
    int64_t filePosition() const { return mFilePos; }
    int64_t blockStart(int k) const { return mBlockStart[k]; }

private:
    float* block(int k) { return mBuffer.data() + static_cast<size_t>(k) * blockFloats(); }
    // Channel ch of block k: mBlockSize samples.
    float* plane(int k, int ch) { return block(k) + static_cast<size_t>(ch) * static_cast<size_t>(mBlockSize); }
    size_t blockFloats() const { return static_cast<size_t>(mBlockSize) * static_cast<size_t>(mInfo.channels); }
    // Reads up to `frames` frames at the handle's position into the ring from ring frame `at` on
    // (block at / B, frame at % B; the blocks in their order in the buffer); the frames read.
    int64_t readInto(int64_t at, int64_t frames);
    void noteShortRead(int64_t end);
    void checkReadError();
    void refill(int k, int64_t start);
    void rebuild(int64_t p);

    SNDFILE* mHandle;
    SF_INFO mInfo;
    int64_t mLength = -1;  // frames known to exist; -1 until a read comes short or a seek fails
    int32_t mBlockSize = 0;
    int32_t mFactor = 10;
    int64_t mBlockStart[3] = {0, 0, 0};
    int64_t mFilePos = 0;
    std::vector<float> mBuffer;
    std::vector<float> mSkip;  // scratch of the forward skip on streams
    std::vector<float> mInterleaved;  // frames as the file delivers them, before they are split
    bool mOwnsHandle;
    std::string mName;  // for the messages
};

}  // namespace readsnd

/*
 * Serves windows of one channel from a sliding three-block buffer over a libsndfile handle. A
 * window request first makes read find or load the block that holds its first frame, then copies
 * from that block and, if needed, the next. Loading goes through seek and readInto, and mFilePos
 * must follow each of them, because seek trusts it to decide whether the handle has to move. A
 * short read lowers mLength, which later loads use to skip the file and readchannel uses for its
 * count.
 */
#include "modules/idata/readsnd.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "modules/idata/icanal_report.h"
#include "runtime/krverror.h"

namespace readsnd {

namespace {
constexpr int64_t kSkipPiece = 100;  // frames per piece when skipping forward on a stream
}

// The handle has to arrive at frame 0, since mFilePos starts there and a first seek to 0 does
// nothing. The block size stays 0 until setBlockSize is called, at the latest by the first read.
FileObj::FileObj(SNDFILE* handle, const SF_INFO& info, bool ownsHandle, std::string name)
    : mHandle(handle), mInfo(info), mOwnsHandle(ownsHandle), mName(std::move(name)) {}

FileObj::~FileObj() {
    if (mOwnsHandle && mHandle) sf_close(mHandle);
}

// With n = 100 and factor = 10, 1000 frames are wanted and the block becomes 1024. The factor is
// kept because read passes it again when a larger window forces a new size.
void FileObj::setBlockSize(int n, int factor) {
    mFactor = factor;
    const int64_t wanted = static_cast<int64_t>(n) * factor;
    int64_t size = 512;
    if (wanted > 512) {
        size = 1024;
        while (size < wanted) size *= 2;
    }
    if (size > INT_MAX) throw std::length_error("readsnd::FileObj::setBlockSize block of more than INT_MAX frames\n");
    mBlockSize = static_cast<int32_t>(size);
    // An empty buffer no longer matches the size read tests for, so the next read rebuilds all
    // three blocks instead of trusting old start frames.
    mBuffer.clear();
}

void FileObj::noteShortRead(int64_t end) { mLength = mLength < 0 ? end : std::min(mLength, end); }

// A short count alone may just be the end of the sound; only libsndfile's error state tells a
// failure from that.
void FileObj::checkReadError() {
    if (sf_error(mHandle) != SF_ERR_NO_ERROR) throw std::runtime_error("readsnd::FileObj::read error \n");
}

int64_t FileObj::seek(int64_t t) {
    if (t == mFilePos) return t;
    if (mInfo.seekable) {
        const sf_count_t reached = sf_seek(mHandle, t, SEEK_SET | SFM_READ);
        if (reached >= 0) mFilePos = reached;
        return reached;
    }
    // A stream cannot give back what it has delivered: going on would lose the rest of the sound.
    if (t < mFilePos)
        throw krv::RunTimeError(icanal_detail::format_key("icanal:streamback", mName.c_str(),
                                                          static_cast<long long>(t),
                                                          static_cast<long long>(mFilePos)),
                                17, -1);
    // Skipped frames still have to be decoded somewhere. From frame 1000 to 1250 the pieces are
    // 100, 100 and 50.
    mSkip.resize(static_cast<size_t>(kSkipPiece) * static_cast<size_t>(mInfo.channels));
    while (mFilePos < t) {
        const sf_count_t piece = std::min(kSkipPiece, t - mFilePos);
        const sf_count_t got = sf_readf_float(mHandle, mSkip.data(), piece);
        mFilePos += got;
        if (got < piece) {
            if (sf_error(mHandle) != SF_ERR_NO_ERROR) throw std::runtime_error("readsnd::FileObj::seek error \n");
            return -1;
        }
    }
    return t;
}

int64_t FileObj::readInto(int64_t at, int64_t frames) {
    const int channels = mInfo.channels;
    const int64_t blockFrames = mBlockSize;
    // One channel: the ring is the file's own layout.
    if (channels == 1) return sf_readf_float(mHandle, mBuffer.data() + at, frames);
    const size_t floats = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    if (mInterleaved.size() < floats) mInterleaved.resize(floats);
    const int64_t got = sf_readf_float(mHandle, mInterleaved.data(), frames);
    const float* source = mInterleaved.data();
    for (int64_t done = 0; done < got;) {
        const int k = static_cast<int>((at + done) / blockFrames);
        const int64_t offset = (at + done) % blockFrames;
        // A run stops at the block's end because the next frame belongs to another block's planes.
        // With 512-frame blocks and at = 1000, writing starts in block 1 at offset 488, takes 24
        // frames, then goes on at the start of block 2.
        const int64_t run = std::min(got - done, blockFrames - offset);
        if (channels == 2) {
            float* left = plane(k, 0) + offset;
            float* right = plane(k, 1) + offset;
            for (int64_t i = 0; i < run; ++i) {
                left[i] = source[2 * i];
                right[i] = source[2 * i + 1];
            }
        } else {
            for (int c = 0; c < channels; ++c) {
                float* target = plane(k, c) + offset;
                for (int64_t i = 0; i < run; ++i) target[i] = source[i * channels + c];
            }
        }
        source += run * channels;
        done += run;
    }
    return got;
}

void FileObj::refill(int k, int64_t start) {
    float* data = block(k);
    // Clearing first lets every early return below leave valid silence before the start or past
    // the end of the sound.
    std::fill(data, data + blockFloats(), 0.0f);
    mBlockStart[k] = start;
    const int64_t blockFrames = mBlockSize;
    const int64_t first = std::max<int64_t>(0, start);
    // For start = -300 and 1024-frame blocks, 300 zeros stay in front and 724 frames are read from
    // frame 0.
    const int64_t zeros = std::min(blockFrames, std::max<int64_t>(0, -start));  // frames before the file start
    if (zeros >= blockFrames) return;
    if (mLength >= 0 && first >= mLength) return;
    if (seek(first) < 0) {
        noteShortRead(first);
        return;
    }
    const int64_t wanted = blockFrames - zeros;
    const sf_count_t got = readInto(k * blockFrames + zeros, wanted);
    mFilePos = first + got;
    if (got < wanted) {
        noteShortRead(first + got);
        checkReadError();
    }
}

// Puts p at the first frame of block 1, with one block before and one after, which is why read
// returns 1 afterwards. One read fills all three blocks.
void FileObj::rebuild(int64_t p) {
    const int64_t blockFrames = mBlockSize;
    mBuffer.assign(3 * blockFloats(), 0.0f);
    mBlockStart[0] = p - blockFrames;
    mBlockStart[1] = p;
    mBlockStart[2] = p + blockFrames;
    const int64_t start = p - blockFrames;
    const int64_t first = std::max<int64_t>(0, start);
    const int64_t zeros = std::min(3 * blockFrames, std::max<int64_t>(0, -start));
    const int64_t wanted = 3 * blockFrames - zeros;
    if (wanted <= 0) return;
    if (mLength >= 0 && first >= mLength) return;
    if (seek(first) < 0) {
        noteShortRead(first);
        return;
    }
    const sf_count_t got = readInto(zeros, wanted);
    mFilePos = first + got;
    if (got < wanted) {
        noteShortRead(first + got);
        checkReadError();
    }
}

int FileObj::read(int64_t p, int n) {
    // A window no longer than a block touches at most two blocks, which readchannel relies on.
    if (mBlockSize < n) setBlockSize(n, mFactor);
    const int64_t blockFrames = mBlockSize;
    if (mBuffer.size() == 3 * blockFloats()) {
        for (int k = 0; k < 3; ++k) {
            const int64_t start = mBlockStart[k];
            if (start <= p && p < start + blockFrames) {
                // Neighbours are taken modulo 3, so moving on replaces only the oldest block. With
                // 1024-frame blocks starting at -1024, 0 and 1024, p = 1100 falls in block 2, and
                // block 0 is reloaded from frame 2048.
                const int before = (k + 2) % 3, after = (k + 1) % 3;
                if (mBlockStart[before] != start - blockFrames) refill(before, start - blockFrames);
                if (mBlockStart[after] != start + blockFrames) refill(after, start + blockFrames);
                return k;
            }
        }
    }
    rebuild(p);
    return 1;
}

int64_t FileObj::readchannel(float* dst, int64_t p, int n, int ch) {
    if (n <= 0) return 0;
    const int channels = mInfo.channels;
    if (ch < 0 || ch >= channels)
        throw std::runtime_error(
            "readsnd::FileObj::readchannel requested channel outside the range of existing channels\n");
    const int k = read(p, n);
    const int64_t offset = p - mBlockStart[k];
    const int64_t inBlock = mBlockSize - offset;
    // The copy goes on in the next block from index inBlock on, when that lies within the request.
    const int split = inBlock >= 0 && inBlock < n ? static_cast<int>(inBlock) : n;
    std::copy_n(plane(k, ch) + offset, split, dst);
    if (split < n) std::copy_n(plane((k + 1) % 3, ch), n - split, dst + split);
    if (mLength < 0) return n;
    // With a length of 1000, p = 900 and n = 256 the result is 100, though all 256 samples were
    // written. A negative p still counts its leading zeros as within the data.
    return std::max<int64_t>(0, std::min<int64_t>(n, mLength - p));
}

}  // namespace readsnd

/*
 * Buffers samples between per-channel writers and one read position, in a chain of equal blocks
 * with one row per sample time and one column per channel. After setup has fixed the shape, the
 * write calls go through store, which moves that channel's own cursor and appends blocks on
 * demand, so channels may run ahead of each other. available reports what the slowest channel has
 * written beyond the read count; readBlock gives the current block, and consume advances and drops
 * it once it is used up. reset empties the chain, after which setup accepts a new shape.
 */
#include "runtime/settings/iobuffer.h"

#include <algorithm>
#include <cmath>

#include "platform/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// The target attribute lets this one function use AVX2 in a build for plain x86-64, so it may be
// called only after cpu_features::avx2() has returned true.
#define KRV_HAVE_AVX2_PEAK 1
// Eight samples at a time, each stored from the register that holds it.
__attribute__((target("avx2"))) float copyWithPeak8(float* out, int columns, const float* samples, int64_t n,
                                                    float peak, int64_t& done) {
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 lanes = _mm256_set1_ps(peak);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(samples + i);
        // The operand order matters: when either operand is NaN, the instruction returns the
        // second one. A NaN sample therefore leaves the running maximum alone, and a NaN maximum
        // stays.
        lanes = _mm256_max_ps(_mm256_and_ps(x, absMask), lanes);
        const __m128 low = _mm256_castps256_ps128(x);
        const __m128 high = _mm256_extractf128_ps(x, 1);
        // With 2 columns and i = 8, the eight samples land in out[16], out[18] and so on up to
        // out[30].
        float* o = out + i * columns;
        _mm_store_ss(o, low);
        _MM_EXTRACT_FLOAT(o[columns], low, 1);
        _MM_EXTRACT_FLOAT(o[2 * columns], low, 2);
        _MM_EXTRACT_FLOAT(o[3 * columns], low, 3);
        _mm_store_ss(o + 4 * columns, high);
        _MM_EXTRACT_FLOAT(o[5 * columns], high, 1);
        _MM_EXTRACT_FLOAT(o[6 * columns], high, 2);
        _MM_EXTRACT_FLOAT(o[7 * columns], high, 3);
    }
    alignas(32) float each[8];
    _mm256_store_ps(each, lanes);
    peak = each[0];
    for (int k = 1; k < 8; ++k) peak = std::max(peak, each[k]);
    done = i;
    return peak;
}
#endif

// out[i * columns] = samples[i], and std::max(peak, |x|) over the samples, in that order: a NaN
// sample is passed over, a NaN peak stays. Four or eight running maxima give the same value, as
// the maximum of a set does not depend on the order it is taken in.
float copyWithPeak(float* out, int columns, const float* samples, int64_t n, float peak) {
    int64_t i = 0;
#ifdef KRV_HAVE_AVX2_PEAK
    // The call moves i past what it copied. For n = 29 it handles 24 samples, the SSE2 loop the
    // next 4 and the scalar loop the last one.
    if (n >= 16 && cpu_features::avx2()) peak = copyWithPeak8(out, columns, samples, n, peak, i);
#endif
#if defined(__SSE2__)
    if (n >= 8) {
        const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        __m128 lanes = _mm_set1_ps(peak);
        for (; i + 4 <= n; i += 4) {
            lanes = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i), absMask), lanes);
            float* o = out + i * columns;
            o[0] = samples[i];
            o[columns] = samples[i + 1];
            o[2 * columns] = samples[i + 2];
            o[3 * columns] = samples[i + 3];
        }
        alignas(16) float each[4];
        _mm_store_ps(each, lanes);
        peak = each[0];
        for (int k = 1; k < 4; ++k) peak = std::max(peak, each[k]);
    }
#endif
    for (; i < n; ++i) {
        out[i * columns] = samples[i];
        peak = std::max(peak, std::fabs(samples[i]));
    }
    return peak;
}

}  // namespace

IOBlock::IOBlock(int rows, int columns)
    : mRows(rows), mColumns(columns), mData(allocate(static_cast<size_t>(rows) * columns)) {}

std::unique_ptr<float[], IOBlock::AlignedFree> IOBlock::allocate(size_t count) {
    // A count of 0 still asks for one float. Memory from the aligned operator new[] needs the
    // matching aligned delete, hence the AlignedFree owner.
    float* p = static_cast<float*>(::operator new[](std::max<size_t>(count, 1) * sizeof(float), std::align_val_t(16)));
    std::fill(p, p + count, 0.0f);
    return std::unique_ptr<float[], AlignedFree>(p);
}

void IOBlock::reshape(int rows, int columns) {
    // Allocating first means that a failed allocation leaves the block with its old shape and
    // samples. On success the old samples are gone and the new ones are zero.
    mData = allocate(static_cast<size_t>(rows) * columns);
    mRows = rows;
    mColumns = columns;
}

IOBuffer::IOBuffer() : mReadNode(mBlocks.end()) {}

bool IOBuffer::setup(int blockLength, int channels) {
    // Refuses, changing nothing, while blocks are still in the chain, since those have the old
    // shape.
    if (!mBlocks.empty()) return false;
    mBlockLength = blockLength;
    mChannels = channels;
    // end() marks a channel that has no block yet.
    mCursorNodes.assign(channels, mBlocks.end());
    mWrittenCounts.assign(channels, 0);
    mCursorPositions.assign(channels, 0);
    if (static_cast<int>(mEndedFlags.size()) != channels) mEndedFlags.resize(channels);
    return true;
}

IOBuffer::Node IOBuffer::appendBlock() {
    Node node;
    if (IOBlock* pooled = mBlocks.takeFree()) {
        // A setup after a reset may have changed the shape the pooled blocks were made with.
        if (pooled->rows() != mBlockLength || pooled->columns() != mChannels) {
            try {
                pooled->reshape(mBlockLength, mChannels);
            } catch (...) {
                // Hand the reserved node back to the pool unchanged, unlocked.
                mBlocks.erase(mBlocks.insert(mBlocks.end(), pooled));
                throw;
            }
        }
        node = mBlocks.insert(mBlocks.end(), pooled);
    } else {
        // The unique_ptr keeps ownership until the insertion has succeeded, so a throw there does
        // not leak the block.
        auto fresh = std::make_unique<IOBlock>(mBlockLength, mChannels);
        node = mBlocks.insert(mBlocks.end(), fresh.get());
        fresh.release();
    }
    // Channels that have not written yet start in this same block. Otherwise channel 1's first
    // write would append a block of its own, and samples of the same time would lie in different
    // blocks.
    for (Node& cursor : mCursorNodes) {
        if (cursor == mBlocks.end()) cursor = node;
    }
    return node;
}

float IOBuffer::store(Fill fill, const float* samples, int64_t n, int channel, float peak, float scale) {
    if (n <= 0 || mBlockLength <= 0) return peak;
    Node node = mCursorNodes[channel];
    int p = mCursorPositions[channel];
    int64_t written = mWrittenCounts[channel];
    const int columns = mChannels;
    int64_t remaining = n;
    while (remaining > 0) {
        int64_t piece;
        // A write is cut at block ends: with blocks of 1024 and the cursor at 1000, 2000 samples
        // go out as pieces of 24, 1024 and 952.
        if (node == mBlocks.end() || p == mBlockLength) {
            if (node == mBlocks.end()) {
                node = appendBlock();
            } else {
                // A channel that is ahead may already have appended the next block; only the
                // leading channel has to add one.
                ++node;
                if (node == mBlocks.end()) node = appendBlock();
            }
            p = 0;
            piece = std::min<int64_t>(remaining, mBlockLength);
        } else {
            piece = std::min<int64_t>(remaining, mBlockLength - p);
        }
        float* out = (*node)->row(p) + channel;
        switch (fill) {
            case Fill::Copy:
                for (int64_t i = 0; i < piece; ++i) out[i * columns] = samples[i];
                break;
            case Fill::Peak:
                peak = copyWithPeak(out, columns, samples, piece, peak);
                break;
            case Fill::Scaled:
                for (int64_t i = 0; i < piece; ++i) {
                    out[i * columns] = std::clamp(samples[i] * scale, -1.0f, 1.0f);
                    // The peak follows the sample before scaling and clamping: 0.8 with scale 2 is
                    // stored as 1.0 but counts as 0.8.
                    peak = std::max(peak, std::fabs(samples[i]));
                }
                break;
            case Fill::Silence:
                for (int64_t i = 0; i < piece; ++i) out[i * columns] = 0.0f;
                break;
        }
        if (samples) samples += piece;
        p += static_cast<int>(piece);
        written += piece;
        remaining -= piece;
    }
    // A cursor never rests at the end of a full block.
    if (p == mBlockLength && node != mBlocks.end()) {
        // consume erases a block once it is read to its end, so a cursor left on a full block
        // could point to an erased node.
        ++node;
        if (node == mBlocks.end()) node = appendBlock();
        p = 0;
    }
    mCursorNodes[channel] = node;
    mCursorPositions[channel] = p;
    mWrittenCounts[channel] = written;
    return peak;
}

void IOBuffer::write(const float* samples, int64_t n, int channel) { store(Fill::Copy, samples, n, channel, 0.0f, 1.0f); }

float IOBuffer::writePeak(const float* samples, int64_t n, int channel, float peak) {
    return store(Fill::Peak, samples, n, channel, peak, 1.0f);
}

float IOBuffer::writeScaled(const float* samples, int64_t n, int channel, float peak, float scale) {
    return store(Fill::Scaled, samples, n, channel, peak, scale);
}

void IOBuffer::writeSilence(int64_t n, int channel) { store(Fill::Silence, nullptr, n, channel, 0.0f, 1.0f); }

int64_t IOBuffer::padChannel(int channel) {
    int64_t longest = 0;
    for (int64_t w : mWrittenCounts) longest = std::max(longest, w);
    // With counts of 1000 and 700, channel 1 gets 300 zeros; the longest channel gets none. This
    // stops a short channel from holding back available.
    int64_t n = longest - mWrittenCounts[channel];
    if (n > 0) writeSilence(n, channel);
    return n;
}

int64_t IOBuffer::available() const {
    if (mWrittenCounts.empty()) return 0;
    int64_t shortest = *std::min_element(mWrittenCounts.begin(), mWrittenCounts.end());
    // Counts of 1500 and 1200 with 1000 already read give 200.
    return shortest - readCount();
}

int IOBuffer::endedCount() const {
    int sum = 0;
    for (int flag : mEndedFlags) sum += flag;
    return sum;
}

IOBuffer::Node IOBuffer::readBlock() {
    // Call this before the first consume: only here is the read node taken from the chain's start,
    // and only while the read count is 0.
    if (readCount() == 0) mReadNode = mBlocks.begin();
    return mReadNode;
}

void IOBuffer::consume(int64_t n) {
    mReadCount.fetch_add(n, std::memory_order_acq_rel);
    mReadPosition += static_cast<int>(n);
    if (mBlockLength > 0 && mReadPosition >= mBlockLength) {
        // The length is subtracted once, so one call may cross only one block end. At position 900
        // of 1024, consuming 124 returns to 0 and moves to the next block.
        mReadPosition -= mBlockLength;
        if (mReadNode != mBlocks.end()) mReadNode = mBlocks.erase(mReadNode);
    }
}

void IOBuffer::reset() {
    mBlocks.clear();
    std::fill(mEndedFlags.begin(), mEndedFlags.end(), 0);
    std::fill(mWrittenCounts.begin(), mWrittenCounts.end(), 0);
    std::fill(mCursorPositions.begin(), mCursorPositions.end(), 0);
    mReadCount.store(0, std::memory_order_release);
    mReadPosition = 0;
    // Clearing the chain took away the nodes the cursors pointed to, so they go back to the "no
    // block yet" state. Block length and channel count are kept, so writing can resume without
    // another setup.
    std::fill(mCursorNodes.begin(), mCursorNodes.end(), mBlocks.end());
    mReadNode = mBlocks.end();
}

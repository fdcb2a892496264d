// The band history of the transient detection: per recorded frame, one column of the number of
// strongly transient bins in every detection band, in single-sinusoid band widths, with the
// band capacities in the same unit. Columns are recycled once they are too old to matter.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "dsp/round_to_int.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace {

// A queue entry -c - 1 stands for column c recorded without frame data.
int column_of(int entry) { return entry < 0 ? -entry - 1 : entry; }

}  // namespace

void Fft::updateActAndPast(const AnaFrame& frame) {
    if (mHistBandCount == 0) return;
    const double t = frame.mHeader.inSegEndTime;
    const int R = frame.mHeader.mExt.mWinLength;
    const double M = mMaxWinLength;
    const double limit = mTrLastTime - M * (mActTime + mHistTime + mAvTransTime * mHoldOff);
    const double slack = mAutoStepPreserve ? 0.5 * (R / mSampleRate) / settings().mOversamp : 0.0;

    if (mHistBandLevels.size() == 0) {
        // First frame: the capacities, then zero columns a quarter window apart back to low.
        setHistColumn(nullptr, mHistBandLevels, 0, 0.0, true);
        mHistTimes.clear();
        const double step = 0.25 * R / mSampleRate;
        const double low = t - M * (mAvTransTime * mHoldOff + mHistTime);
        int created = 0;
        if (step > 0.0) {
            for (double c = t - step; c > low; c = t - (created + 1) * step) {
                setHistColumn(nullptr, mHistBandCounts, created, c, false);
                ++created;
            }
        }
        for (int k = created - 1; k >= 0; --k) mHistOrder.push_back(k);
    } else {
        if (!mHistOrder.empty() && mHistOrder.back() < 0) return;
        if (mAutoStepPreserve && !mHistOrder.empty() && slack + mHistTimes[column_of(mHistOrder.back())] >= t) return;
    }

    int col;
    if (!mHistOrder.empty() && mHistTimes[column_of(mHistOrder.front())] < limit) {
        col = column_of(mHistOrder.front());
        mHistOrder.pop_front();
    } else {
        col = mHistTimes.size();
    }

    if (frame.mHeader.mSampleCount < R) {
        // The input ended inside the frame: an empty column, and the history stops here.
        setHistColumn(nullptr, mHistBandCounts, col, t, false);
        mHistOrder.push_back(-col - 1);
    } else {
        setHistColumn(&frame, mHistBandCounts, col, t, false);
        mHistOrder.push_back(col);
    }
}

void Fft::setHistColumn(const AnaFrame* frame, norvix::Matrix<float>& matrix, int col, double time, bool capacity) {
    const float fill = capacity ? 1.0f : 0.0f;
    if (col < mHistTimes.size() && col < matrix.cols()) {
        mHistTimes[col] = time;
        float* cells = matrix.data() + static_cast<std::ptrdiff_t>(col) * matrix.rows();
        std::fill(cells, cells + matrix.rows(), fill);
    } else {
        mHistTimes.push_back(time);
        matrix.resize(mHistBandCount, capacity ? 1 : mHistTimes.size(), fill);
    }
    if (mHistBandCount > 0) evaluateTDBands(frame, matrix, col, capacity);
}

int Fft::evaluateTDBands(const AnaFrame* frame, norvix::Matrix<float>& matrix, int col, bool capacity) {
    const int lo = mTransDetBand[0];
    const int S = mTransDetBand[1] - lo + 1;
    const int D = mBandLayoutParam;
    const int u = tdBaseUnit();
    const int U = S / u;

    // Marked bins before every base unit: running[k] counts those of the units 0 .. k - 1, so
    // that a band of any level is one difference of two counts. The counts are whole numbers,
    // so they are those of adding up the units one by one.
    norvix::Vector<int32_t>& running = mTrWork[0];
    running.resize(U + 1);
    int32_t* before = running.data();
    before[0] = 0;
    if (capacity) {
        for (int k = 0; k < U; ++k) before[k + 1] = before[k] + u;
    } else if (frame) {
        // The marked bins below any bin, from a count per eight bins and the marks of one word.
        const norvix::Vector<uint8_t>& mask = frame->mvTransPeakMask;
        const int bins = mask.size();
        const int words = (bins + 7) / 8;
        mTrMarkWords.resize(static_cast<size_t>(words) + 1);
        mTrWork[1].resize(words + 1);
        uint64_t* marked = mTrMarkWords.data();
        int32_t* below = mTrWork[1].data();
        // The top bit of every byte that is not 0, and their number (a sum of bytes).
        constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        auto tops = [](uint64_t v) { return (v | ((v & kLow7) + kLow7)) & ~kLow7; };
        auto ones = [](uint64_t t) { return static_cast<int32_t>(((t >> 7) * kOnes) >> 56); };
        below[0] = 0;
        for (int w = 0; w < words; ++w) {
            uint64_t v = 0;
            if (8 * w + 8 <= bins) {
                std::memcpy(&v, mask.data() + 8 * w, 8);
            } else {
                for (int b = 8 * w; b < bins; ++b) v |= uint64_t(mask[b]) << (8 * (b - 8 * w));
            }
            marked[w] = tops(v);
            below[w + 1] = below[w] + ones(marked[w]);
        }
        marked[words] = 0;
        auto countBelow = [&](int x) {
            x = std::clamp(x, 0, bins);
            const int w = x >> 3, r = x & 7;
            const uint64_t part = r ? marked[w] & ((uint64_t(1) << (8 * r)) - 1) : 0;
            return below[w] + ones(part);
        };
        const int32_t start = countBelow(lo);
        for (int k = 0; k < U; ++k) before[k + 1] = countBelow(lo + (k + 1) * u) - start;
    } else {
        for (int k = 0; k < U; ++k) before[k + 1] = 0;
    }

    const int rows = mHistBandCount;
    float* column = matrix.data() + static_cast<std::ptrdiff_t>(col) * matrix.rows();
    const float perBand = 1.0f / mBWSing;
    int row = 0;
    for (int level = 1;; ++level) {
        // Level I sums I base units into one unit; a band spans D units of its level.
        const int count = level == 1 ? U : S / (u * level);
        const int K = count - D + 1;
        if (K <= 0) break;
        if (count < D) throw krv::InternalError("evaluateTDBands", "tmpind2 overflow", -1);
        if (row + K > rows || row + K > matrix.rows()) {
            std::string text;
            format_string(text, "offset knumbands %d off %d tot %d\n", K, row, row + K);
            throw krv::InternalError("Fft::evaluateTDBands::HistTrMaxN/HistTrN array size too small", text, -1);
        }
        const int32_t* from = before;
        const int32_t* to = before + static_cast<std::ptrdiff_t>(D) * level;
        for (int j = 0; j < K; ++j) column[row + j] = static_cast<float>(to[j * level] - from[j * level]) * perBand;
        row += K;
    }

    if (capacity) {
        const int bands = std::min(static_cast<int>(mvTDBands.size()), matrix.rows());
        for (int b = 0; b < bands; ++b) {
            const int size = mvTDBands[b].size();
            if (size > 0 && round_to_int(mBWSing * column[b]) != size)
                throw krv::InternalError("evaluateTDBands", "band count mistmatch", -1);
        }
    }
    return 0;
}

// The transient detection bands of the FFT analysis method: overlapping bands of the detection
// range at several resolutions, the bands the transient strength is measured over, and the
// optional band sets around the multiples of harmonic spacings. Built at every set-up.
#include <algorithm>
#include <cstdint>

#include "dsp/round_to_int.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

namespace {

// Per-band loops run four bands at a time.
int64_t round_up_4(int64_t n) { return (n + 3) / 4 * 4; }

}  // namespace

int Fft::tdBaseUnit() const {
    const int S = mTransDetBand[1] - mTransDetBand[0] + 1;
    const float widest = std::min(static_cast<float>(S), mBandEntropy * mBWSing);
    return std::max(1, round_to_int(widest / static_cast<float>(mBandLayoutParam)));
}

void Fft::getTDBands() {
    if (mTransDetBand.size() < 2 || mTransDetBand[1] < mTransDetBand[0])
        throw krv::InternalError("getTDBands", "mTransDetBand not allowed to be empty\n", -1);
    const int lo = mTransDetBand[0];
    const int hi = mTransDetBand[1];
    const int S = hi - lo + 1;
    const int D = mBandLayoutParam;
    const int u = tdBaseUnit();

    // Level 1: D base units per band, one unit apart.
    const int K1 = std::max(0, S / u - D + 1);
    mHistBandCount = K1;
    // The coarser levels are counted first, so that exactly the entries built are reserved.
    int64_t total = K1;
    if (K1 > 0) {
        for (int64_t W = 2 * int64_t(u);; W += u) {
            const int64_t K = std::max<int64_t>(0, S / W - D + 1);
            if (K == 0) break;
            total += K;
        }
    }
    mvTDBands.clear();
    mvTDBands.reserve(static_cast<size_t>(round_up_4(total)));
    mvTDEvalBands.clear();

    for (int i = 0; i < K1; ++i) {
        const int first = lo + i * u;
        const int last = lo + (i + D) * u - 1;
        mvTDBands.emplace_back(first, last);
        if (last > hi) throw krv::InternalError("getTDBands::", "mTransDetBand overrun\n", -1);
    }

    switch (mStrengthEval & 3) {
        case 0:
            mvTDEvalBands = mvTDBands;
            break;
        case 1:
            mvTDEvalBands.emplace_back(lo, hi);
            break;
        default:
            mvTDEvalBands.emplace_back(0, mFftSize / 2);
            break;
    }

    if (K1 > 0) {
        for (int W = 2 * u;; W += u) {
            const int K = std::max(0, S / W - D + 1);
            if (K == 0) break;
            mHistBandCount += K;
            for (int j = 0; j < K; ++j) mvTDBands.emplace_back(lo + j * W, lo + j * W + D * W - 1);
        }
    }

    mHistBandCount = static_cast<int>(round_up_4(mHistBandCount));
    mvTDBands.resize(static_cast<size_t>(mHistBandCount));  // fillers are empty ranges
}

void Fft::getTDHarmParams(float& bw, int& half, int& start, int& span, int& step) const {
    bw = std::max(mHarmBandWidth, 0.9f);
    half = round_to_int(bw * mBWSing * 0.5f);
    // The FFT oversampling factor; a window longer than the FFT (refused per frame) counts as 1.
    step = std::max(1, mMaxWinLength > 0 ? mFftSize / mMaxWinLength : 1);
    start = (2 * half + 2 + step - 1) / step * step;
    span = mHarmBandCount * start;
}

void Fft::getTDHarmBands() {
    const int lo = mTransDetBand[0];
    const int hi = mTransDetBand[1];
    const int64_t n = mHarmBandCount;
    float bw;
    int half, start, span, step;
    getTDHarmParams(bw, half, start, span, step);

    // Room for every spacing that fits; the accepted ones are a part of them.
    int estimate = 0;
    if (n > 0) {
        for (int64_t f = start; n * f + half <= hi; f += step)
            if (f - half >= lo) ++estimate;
    }
    mtdNumHarmSets = estimate;
    mvTDHarmBands.resize(static_cast<size_t>(estimate));
    mvTDHarmValues.resize(static_cast<size_t>(estimate));

    getTDHarmParams(bw, half, start, span, step);
    if (n <= 0 || n * start + half > hi) {
        mtdNumHarmSets = 0;
        mvTDHarmBands.clear();
        mvTDHarmValues.clear();
        return;
    }

    size_t s = 0;
    int f = start;
    for (;;) {
        bool accepted = f - half >= lo;
        for (size_t k = 0; accepted && k < s; ++k) {
            const int spacing = mvTDHarmBands[k].empty() ? 0 : mvTDHarmBands[k].front().first + half;
            if (spacing > 0 && f % spacing == 0) accepted = false;
        }
        if (accepted) {
            const int K = (hi - half) / f;
            if (s >= mvTDHarmBands.size()) {
                mvTDHarmBands.resize(s + 1);
                mvTDHarmValues.resize(s + 1);
            }
            BandList& bands = mvTDHarmBands[s];
            bands.resize(static_cast<size_t>(K));
            mvTDHarmValues[s].resize(static_cast<size_t>(K));
            for (int j = 0; j < K; ++j) bands[j] = norvix::Range<int>((j + 1) * f - half, (j + 1) * f + half);
            ++s;
        }
        bool leave = false;
        do {
            f += step;
            leave = n * f + half > hi;
        } while (!leave && f - half < lo);
        if (leave) break;
    }

    mtdNumHarmSets = static_cast<int>(round_up_4(static_cast<int64_t>(s)));
    mvTDHarmBands.resize(static_cast<size_t>(mtdNumHarmSets));
    mvTDHarmValues.resize(static_cast<size_t>(mtdNumHarmSets));
}

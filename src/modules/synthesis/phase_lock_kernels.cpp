// Locked phases, scalar and eight bins at a time. Most attached bins sit next to their peak
// (offset -1 or +1), and runs of attached bins are short, so the scalar loop pays a mispredicted
// branch at almost every run end; the wide form takes both neighbours of eight bins at once and
// keeps the scalar order only where a bin's centre is attached in the same block.
#include "modules/synthesis/phase_lock_kernels.h"

#include <cstring>
#include <utility>
#include <vector>

#include "dsp/spectrum_kernels_common.h"
#include "platform/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KRV_HAVE_AVX2_LOCK 1
#endif

using spectrum_kernels::kTwoPi;
using spectrum_kernels::wrap;

namespace {

inline float lockedPhase(float centre, int i, int j, const float* pairs, float sign) {
    return wrap(centre + sign * (pairs[2 * i + 1] - pairs[2 * j + 1]));
}

inline void lockRange(float* P, int bins, const int8_t* o, int first, int end, const float* pairs, float sign) {
    for (int i = first; i < end; ++i) {
        if (o[i] == 0) continue;
        const int j = i + o[i];
        if (j < 0 || j >= bins) continue;
        P[i] = lockedPhase(P[j], i, j, pairs, sign);
    }
}

#ifdef KRV_HAVE_AVX2_LOCK
#define KRV_AVX2 __attribute__((target("avx2")))

// The analysed phases (odd elements) of the eight bins whose pairs start at p.
KRV_AVX2 inline __m256 phasesOf(const float* p) {
    const __m256 v0 = _mm256_loadu_ps(p);
    const __m256 v1 = _mm256_loadu_ps(p + 8);
    // Bins 0 1 4 5 | 2 3 6 7 in 64-bit chunks, put in order.
    const __m256 mixed = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
}

// The scalar wrap lane by lane where the product with 1 / 2 pi settles the integer; the lanes
// where it does not (near a half-integer, far out, NaN) are set in `unsure`.
// Where |q| < 2048 the rounding instruction gives the integer the scalar wrap takes; other lanes
// are unsure anyway.
KRV_AVX2 inline __m256 wrapSure8(__m256 x, int& unsure) {
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 q = _mm256_mul_ps(x, _mm256_set1_ps(0.15915494f));
    const __m256 r = _mm256_round_ps(q, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 near = _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(q, r), absMask), _mm256_set1_ps(0.49609375f), _CMP_LE_OQ);
    const __m256 small = _mm256_cmp_ps(_mm256_and_ps(q, absMask), _mm256_set1_ps(2048.0f), _CMP_LT_OQ);
    unsure = ~_mm256_movemask_ps(_mm256_and_ps(near, small)) & 0xff;
    return _mm256_sub_ps(x, _mm256_mul_ps(_mm256_set1_ps(kTwoPi), r));
}

// Blocks of eight bins from b (b >= 1) while a whole block and the bin above it lie below `end`
// and `bins`; returns the first bin left. A block reads only phases that no block has written yet:
// its own, the bin above it, and the bin below it as it was before the previous block. So blocks
// do not wait for each other; a first bin whose centre below was attached in the previous block
// (and so has changed) is done again afterwards, as are bins far from their centre.
KRV_AVX2 int lockBlocks8(float* P, int bins, const int8_t* o, int b, int end, const float* pairs, float sign) {
    const __m256 s = _mm256_set1_ps(sign);
    const __m256i down = _mm256_set1_epi32(-1);
    const __m256i up = _mm256_set1_epi32(1);
    __m256 before = _mm256_set1_ps(P[b - 1]);  // lane 7: the bin below the block
    bool belowChanged = false;                 // whether that bin was attached in the previous block
    for (; b + 8 <= end && b + 8 < bins; b += 8) {
        const __m256 current = _mm256_loadu_ps(P + b);
        uint64_t bytes;
        std::memcpy(&bytes, o + b, sizeof bytes);
        if (bytes == 0) {
            before = current;
            belowChanged = false;
            continue;
        }
        const __m256i offsets = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(o + b)));
        const __m256 downLanes = _mm256_castsi256_ps(_mm256_cmpeq_epi32(offsets, down));
        const __m256 nearLanes = _mm256_or_ps(downLanes, _mm256_castsi256_ps(_mm256_cmpeq_epi32(offsets, up)));
        const int attached =
            ~_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(offsets, _mm256_setzero_si256()))) & 0xff;
        const int downBits = _mm256_movemask_ps(downLanes);
        const int nearBits = _mm256_movemask_ps(nearLanes);
        // A bin whose centre just below is attached in this block needs that centre's new phase.
        if (downBits & (attached << 1)) {
            lockRange(P, bins, o, b, b + 8, pairs, sign);
            before = _mm256_loadu_ps(P + b);
            belowChanged = false;
            continue;
        }
        // The centres' phases: bins b - 1 .. b + 6 and b + 1 .. b + 8.
        const __m256i spanning = _mm256_castps_si256(_mm256_permute2f128_ps(before, current, 0x21));
        const __m256 below = _mm256_castsi256_ps(_mm256_alignr_epi8(_mm256_castps_si256(current), spanning, 12));
        const __m256 above = _mm256_loadu_ps(P + b + 1);
        const __m256 centre = _mm256_blendv_ps(above, below, downLanes);
        const __m256 own = phasesOf(pairs + 2 * b);
        const __m256 centreOwn = _mm256_blendv_ps(phasesOf(pairs + 2 * b + 2), phasesOf(pairs + 2 * b - 2), downLanes);
        const __m256 x = _mm256_add_ps(centre, _mm256_mul_ps(s, _mm256_sub_ps(own, centreOwn)));
        int unsure;
        const __m256 locked = wrapSure8(x, unsure);
        _mm256_storeu_ps(P + b, _mm256_blendv_ps(current, locked, nearLanes));
        before = current;
        const bool redoFirst = (downBits & 1) && belowChanged;
        belowChanged = (attached & 0x80) != 0;

        unsure &= nearBits;
        const int far = attached & ~nearBits;
        if ((unsure | far) == 0 && !redoFirst) continue;
        alignas(32) float sums[8], old[8];
        _mm256_store_ps(sums, x);
        _mm256_store_ps(old, current);
        for (int bits = unsure; bits; bits &= bits - 1) {
            const int l = __builtin_ctz(static_cast<unsigned>(bits));
            P[b + l] = wrap(sums[l]);
        }
        if (redoFirst) P[b] = lockedPhase(P[b - 1], b, b - 1, pairs, sign);
        // Bins further from their centre, in order; a centre above them in the block keeps the
        // phase it had before the block.
        for (int bits = far; bits; bits &= bits - 1) {
            const int i = b + __builtin_ctz(static_cast<unsigned>(bits));
            const int j = i + o[i];
            if (j < 0 || j >= bins) continue;
            // i < j < b + 8 in one unsigned test, and both candidates read and one kept by its
            // bits: the side taken varies from bin to bin, so a branch would often miss.
            const bool above = static_cast<unsigned>(j - i - 1) < static_cast<unsigned>(b + 7 - i);
            uint32_t before, now;
            std::memcpy(&before, old + ((j - b) & 7), sizeof before);
            std::memcpy(&now, P + j, sizeof now);
            const uint32_t chosen = above ? before : now;
            float c;
            std::memcpy(&c, &chosen, sizeof c);
            P[i] = lockedPhase(c, i, j, pairs, sign);
        }
    }
    return b;
}
#endif

}  // namespace

void lockPhases(float* P, int bins, const int8_t* offsets, int first, int end, const float* pairs, float sign) {
    lockRange(P, bins, offsets, first, end, pairs, sign);
}

void lockPhasesWide(float* P, int bins, const int8_t* offsets, int first, int end, const float* pairs, float sign) {
#ifdef KRV_HAVE_AVX2_LOCK
    if (cpu_features::avx2() && end - first >= 9) {
        const int head = first > 0 ? first : 1;  // the blocks read the bin below them
        lockRange(P, bins, offsets, first, head, pairs, sign);
        const int i = lockBlocks8(P, bins, offsets, head, end, pairs, sign);
        lockRange(P, bins, offsets, i, end, pairs, sign);
        return;
    }
#endif
    lockRange(P, bins, offsets, first, end, pairs, sign);
}

namespace {

// The centre of least cost at bins 0 .. n - 1, where centre c costs (1 + |x - c|) / A(c) at bin x
// (the inverse of its score): on one side of the centres the costs are lines in x, and the tree
// keeps in each node the line that is lowest at the node's middle (a Li Chao tree), so that every
// insertion and look-up takes log n steps whatever the spectrum.
class CheapestCentre {
public:
    explicit CheapestCentre(int n) : mN(n), mNodes(4 * static_cast<size_t>(n), -1) {}

    // Centre c at slope m and intercept b: its cost at x is m x + b.
    void insert(int c, double m, double b) {
        mLines.push_back({c, m, b});
        int line = static_cast<int>(mLines.size()) - 1;
        int node = 1, lo = 0, hi = mN - 1;
        while (true) {
            int& held = mNodes[node];
            if (held < 0) {
                held = line;
                return;
            }
            const int mid = (lo + hi) / 2;
            if (cheaper(line, held, mid)) std::swap(line, held);
            if (lo == hi) return;
            // The line that lost at the middle can still win on one side only.
            if (cheaper(line, held, lo)) {
                node = 2 * node;
                hi = mid;
            } else if (cheaper(line, held, hi)) {
                node = 2 * node + 1;
                lo = mid + 1;
            } else {
                return;
            }
        }
    }

    // The cheapest centre at bin x and its cost; -1 when none was inserted.
    int at(int x, double& cost) const {
        int node = 1, lo = 0, hi = mN - 1, found = -1;
        while (true) {
            const int line = mNodes[node];
            if (line < 0) break;
            if (found < 0 || cheaper(line, found, x)) found = line;
            if (lo == hi) break;
            const int mid = (lo + hi) / 2;
            if (x <= mid) {
                node = 2 * node;
                hi = mid;
            } else {
                node = 2 * node + 1;
                lo = mid + 1;
            }
        }
        if (found < 0) return -1;
        cost = value(found, x);
        return mLines[found].centre;
    }

private:
    struct Line {
        int centre;
        double m, b;
    };
    double value(int line, int x) const { return mLines[line].m * x + mLines[line].b; }
    // Equal costs go to the lower centre.
    bool cheaper(int a, int b, int x) const {
        const double va = value(a, x), vb = value(b, x);
        return va < vb || (va == vb && mLines[a].centre < mLines[b].centre);
    }

    int mN;
    std::vector<int> mNodes;
    std::vector<Line> mLines;
};

}  // namespace

void lockFreeBinsToPeaks(float* P, int bins, const int8_t* offsets, int end, const float* pairs, float sign) {
    if (bins < 3) return;
    std::vector<char> isCentre(bins, 0);
    std::vector<char> attached(bins, 0);
    for (int i = 0; i < end && i < bins; ++i) {
        if (offsets[i] == 0) continue;
        const int j = i + offsets[i];
        if (j < 0 || j >= bins) continue;
        attached[i] = 1;
        isCentre[j] = 1;
    }
    int strongest = 1;
    for (int k = 2; k < bins - 1; ++k)
        if (pairs[2 * k] > pairs[2 * strongest]) strongest = k;
    if (!(pairs[2 * strongest] > 0.0f)) return;
    isCentre[strongest] = 1;

    // Centres at or below the bin, swept upward, then at or above it, swept downward.
    std::vector<int> best(bins, -1);
    std::vector<double> cost(bins, 0.0);
    CheapestCentre below(bins), above(bins);
    for (int x = 0; x < bins; ++x) {
        const double a = pairs[2 * x];
        if (isCentre[x] && a > 0.0) below.insert(x, 1.0 / a, (1.0 - x) / a);
        best[x] = below.at(x, cost[x]);
    }
    for (int x = bins - 1; x >= 0; --x) {
        const double a = pairs[2 * x];
        if (isCentre[x] && a > 0.0) above.insert(x, -1.0 / a, (1.0 + x) / a);
        double c = 0.0;
        const int found = above.at(x, c);
        if (found >= 0 && (best[x] < 0 || c < cost[x])) best[x] = found;
    }
    for (int i = 0; i < bins; ++i) {
        if (attached[i] || isCentre[i] || best[i] < 0) continue;
        P[i] = lockedPhase(P[best[i]], i, best[i], pairs, sign);
    }
}

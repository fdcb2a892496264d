#include "modules/analysis/fft/peak_region_kernels.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KRV_HAVE_AVX2_KERNELS 1
#define KRV_AVX2 __attribute__((target("avx2")))
#endif

namespace peak_regions {

namespace {

// a where mask is all ones, b where it is zero; bitwise, so the compiler keeps it free of branches.
inline float pick(int32_t mask, float a, float b) {
    return std::bit_cast<float>((std::bit_cast<int32_t>(a) & mask) | (std::bit_cast<int32_t>(b) & ~mask));
}

// The centre search from bin k on, with the state of the bins before it.
inline Centre searchFrom(const FrameBins& b, int k, int hi, float g, float previous, float best, int candidate,
                         bool marked) {
    const uint8_t* zeros = b.zeros;
    const float* dev = b.dev;
    // All tests are evaluated for every bin and combined without branches: their outcomes vary
    // too irregularly across a spectrum to be predicted. The running best is a maximum over the
    // eligible amplitudes (the others count as 0, and best starts at 0), which keeps the chain
    // from bin to bin one instruction long.
    for (; k < hi; ++k) {
        const bool isMarked = zeros && zeros[k] != 0;
        marked |= isMarked;
        const float d = dev[k];
        const float a = b.pairs[2 * k];
        const int eligible = -((d < g) & (d <= dev[k + 1]) & (d <= previous) & !isMarked);
        const int better = eligible & -(a > best);
        candidate = (k & better) | (candidate & ~better);
        const float offered = pick(eligible, a, 0.0f);
        best = offered > best ? offered : best;
        previous = d;
    }
    return {candidate, marked};
}

inline bool follows(const FrameBins& b, const Follow& w, float fc, int c, int k) {
    if (w.sinusoid && b.pairs[2 * k] > w.T) return true;
    const float delta = k < c ? w.e * (b.freq[k] - fc) : w.e * (fc - b.freq[k]);
    const float reach = k < c ? float(k - c) : float(c - k);
    return delta < w.h && delta > reach;
}

// The sinusoid threshold of centre c in lo .. hi: a tenth of the way from the louder edge to c.
inline void setSinusoid(const FrameBins& b, const Regions& r, int c, int lo, int hi, Follow& w) {
    w.sinusoid = c < r.isSinCount && r.isSin[c] != 0;
    if (w.sinusoid) {
        const float* A = b.pairs;
        const float edge = A[2 * hi] > A[2 * lo] ? A[2 * hi] : A[2 * lo];
        w.T = edge + 0.1f * (A[2 * c] - edge);
    }
}

}  // namespace

Centre findCentreScalar(const FrameBins& b, int lo, int hi, float g) {
    if (lo + 1 >= hi) return {-1, false};
    return searchFrom(b, lo + 1, hi, g, g, 0.0f, -1, false);
}

int attachRightScalar(const FrameBins& b, int c, int R, const Follow& w) {
    const float fc = b.freq[c];
    for (int k = c + 1; k <= R; ++k) {
        if (!follows(b, w, fc, c, k)) return k;
        b.offset[k] = static_cast<int8_t>(c - k);
    }
    return R + 1;
}

int attachLeftScalar(const FrameBins& b, int c, int L, const Follow& w) {
    const float fc = b.freq[c];
    for (int k = c - 1; k >= L; --k) {
        if (!follows(b, w, fc, c, k)) return k;
        b.offset[k] = static_cast<int8_t>(c - k);
    }
    return L - 1;
}

void lockRegionsScalar(const FrameBins& b, const Regions& r, float g, Follow w) {
    for (int p = 0; p < r.peaks; ++p) {
        const int lo = r.bounds[p], hi = r.bounds[p + 1] - 1;
        const Centre found = findCentreScalar(b, lo, hi, g);
        const int c = found.bin >= 0 ? found.bin : r.maxPos[p];
        if (c <= 0) continue;
        setSinusoid(b, r, c, lo, hi, w);
        attachLeftScalar(b, c, std::max(c - 127, lo), w);
        attachRightScalar(b, c, std::min(c + 128, hi), w);
    }
}

void shiftBoundariesScalar(const int32_t* minPos, const int32_t* maxPos, int32_t* adjusted, int peaks,
                           const float* freq, int bins, double binsPerHz) {
    for (int i = 1; i < peaks; ++i) {
        const int m = minPos[i];
        adjusted[i] = m;
        if (m < 0 || m >= bins) continue;
        const double x = freq[m] * binsPerHz;
        adjusted[i] = m + ((x < m) & (m < maxPos[i]));
    }
}

#ifdef KRV_HAVE_AVX2_KERNELS

namespace {

// The amplitudes of bins k .. k + 7 out of their amplitude/phase pairs.
KRV_AVX2 inline __m256 amplitudes8(const float* pairs, int k) {
    const __m256 a = _mm256_loadu_ps(pairs + 2 * k);
    const __m256 c = _mm256_loadu_ps(pairs + 2 * k + 8);
    const __m256 even = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), _MM_SHUFFLE(3, 1, 2, 0)));
}

KRV_AVX2 inline float horizontalMax(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

// The amplitudes a of the lanes that may be a centre: deviation d steady (below g and not above
// either neighbour's), allowed, and above 0 (NaN never is); the other lanes give 0.
KRV_AVX2 inline __m256 offeredAmplitudes(__m256 d, __m256 left, __m256 right, __m256 g, __m256 a, __m256 allowed) {
    const __m256 steady = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(d, g, _CMP_LT_OQ), _mm256_cmp_ps(d, right, _CMP_LE_OQ)),
                                        _mm256_cmp_ps(d, left, _CMP_LE_OQ));
    return _mm256_and_ps(
        a, _mm256_and_ps(_mm256_and_ps(steady, allowed), _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GT_OQ)));
}

// The largest offered amplitude (top) and the lowest lane holding it; 8 when no lane does.
KRV_AVX2 inline int lowestTopLane(__m256 offered, float& top) {
    top = horizontalMax(offered);
    const int at = _mm256_movemask_ps(_mm256_cmp_ps(offered, _mm256_set1_ps(top), _CMP_EQ_OQ));
    return std::countr_zero(static_cast<unsigned>(at) | 0x100u);
}

// Bytes 0 .. r - 1 of a little-endian word, for r = 0 .. 8.
constexpr uint64_t kLowBytes[9] = {0,
                                   0xffull,
                                   0xffffull,
                                   0xffffffull,
                                   0xffffffffull,
                                   0xffffffffffull,
                                   0xffffffffffffull,
                                   0xffffffffffffffull,
                                   ~0ull};

// Writes the bytes of `values` selected by `mask` into offset[k .. k + 7], keeping the others.
inline void storeBytes(int8_t* offset, int k, uint64_t values, uint64_t mask) {
    uint64_t old;
    std::memcpy(&old, offset + k, 8);
    old = (old & ~mask) | (values & mask);
    std::memcpy(offset + k, &old, 8);
}

// The eight bytes v, v - 1, ..., v - 7 (each wrapped to a byte).
inline uint64_t descendingBytes(int v) {
    const uint64_t base = 0x0101010101010101ull * static_cast<uint8_t>(v);
    return base - 0x0706050403020100ull;  // no byte borrows when v - 7 is not below -128
}

KRV_AVX2 inline Centre centre8(const FrameBins& b, int lo, int hi, float g) {
    int k = lo + 1;
    // Chunks read dev[k - 1 .. k + 8] and the pairs and marks of k .. k + 7.
    // A region of two bins or less has no valid lane: no candidate, nothing marked.
    if (k + 8 >= b.bins) return findCentreScalar(b, lo, hi, g);
    const __m256 gv = _mm256_set1_ps(g);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    float best = 0.0f;
    int candidate = -1;
    int markedBits = 0;
    // The first bin's left neighbour counts as g.
    __m256 left = _mm256_blend_ps(_mm256_loadu_ps(b.dev + k - 1), gv, 1);
    while (true) {
        const __m256 d = _mm256_loadu_ps(b.dev + k);
        const __m256 right = _mm256_loadu_ps(b.dev + k + 1);
        const __m256 valid = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(hi - k), lanes));
        __m256 unmarked = valid;
        if (b.zeros) {
            const __m128i z = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b.zeros + k));
            const __m256 isMarked = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_cvtepu8_epi32(z), _mm256_setzero_si256()));
            markedBits |= _mm256_movemask_ps(_mm256_and_ps(isMarked, valid));
            unmarked = _mm256_andnot_ps(isMarked, valid);
        }
        // Only positive amplitudes can beat the starting best of 0.
        const __m256 offered = offeredAmplitudes(d, left, right, gv, amplitudes8(b.pairs, k), unmarked);
        float top;
        // The lowest bin reaching the chunk's maximum; an earlier chunk keeps a tie.
        const int found = k + lowestTopLane(offered, top);
        const bool better = top > best;
        candidate = better ? found : candidate;
        best = better ? top : best;
        k += 8;
        if (k >= hi) break;
        if (k + 8 >= b.bins) return searchFrom(b, k, hi, g, b.dev[k - 1], best, candidate, markedBits != 0);
        left = _mm256_loadu_ps(b.dev + k - 1);
    }
    return {candidate, markedBits != 0};
}

// The centre's test on eight lanes: a lane follows when delta (its e-scaled frequency difference
// from the centre's, signed towards the centre) lies below h and above reach (minus its distance
// from the centre); with MaySin, a lane whose amplitude is above T follows too when the centre is
// a sinusoid.
struct FollowLanes {
    __m256 e, h, T, fc, sinusoid;
};

KRV_AVX2 inline FollowLanes followLanes(const FrameBins& b, int c, const Follow& w) {
    return {_mm256_set1_ps(w.e), _mm256_set1_ps(w.h), _mm256_set1_ps(w.T), _mm256_set1_ps(b.freq[c]),
            _mm256_castsi256_ps(_mm256_set1_epi32(w.sinusoid ? -1 : 0))};
}

KRV_AVX2 inline __m256 followWithin(__m256 delta, __m256 reach, __m256 h) {
    return _mm256_and_ps(_mm256_cmp_ps(delta, h, _CMP_LT_OQ), _mm256_cmp_ps(delta, reach, _CMP_GT_OQ));
}

template <bool MaySin>
KRV_AVX2 inline __m256 followMask8(const FrameBins& b, int first, __m256 delta, __m256 reach, const FollowLanes& v) {
    __m256 follow = followWithin(delta, reach, v.h);
    if constexpr (MaySin)
        follow = _mm256_or_ps(follow, _mm256_and_ps(v.sinusoid, _mm256_cmp_ps(amplitudes8(b.pairs, first), v.T, _CMP_GT_OQ)));
    return follow;
}

// Store: write the offsets of the run here (else only find where it ends). MaySin: the centre
// may be a sinusoid (else w.sinusoid is false and the amplitudes are not read).
template <bool Store, bool MaySin = true>
KRV_AVX2 inline int attachRight8(const FrameBins& b, int c, int R, const Follow& w) {
    const FollowLanes v = followLanes(b, c, w);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int k = c + 1;
    // The first chunk runs even when R < k (no valid lane), which spares a branch.
    while (k + 7 < b.bins) {
        // Lane i is bin k + i, whose reach is float(c - k - i).
        const __m256 reach = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_set1_epi32(c - k), lanes));
        const __m256 delta = _mm256_mul_ps(v.e, _mm256_sub_ps(v.fc, _mm256_loadu_ps(b.freq + k)));
        const __m256 follow = followMask8<MaySin>(b, k, delta, reach, v);
        const __m256 valid = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(R - k + 1), lanes));
        const unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_and_ps(follow, valid)));
        const int run = std::countr_one(bits);
        if constexpr (Store) storeBytes(b.offset, k, descendingBytes(c - k), kLowBytes[run]);
        if (run < 8) return std::min(k + run, R + 1);
        k += 8;
        if (k > R) return R + 1;
    }
    const float fc1 = b.freq[c];
    for (; k <= R; ++k) {
        if (!follows(b, w, fc1, c, k)) return k;
        if constexpr (Store) b.offset[k] = static_cast<int8_t>(c - k);
    }
    return R + 1;
}

template <bool Store, bool MaySin = true>
KRV_AVX2 inline int attachLeft8(const FrameBins& b, int c, int L, const Follow& w) {
    const FollowLanes v = followLanes(b, c, w);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int k = c - 1;  // the highest bin of the chunk k - 7 .. k
    while (k >= 7) {
        const int first = k - 7;
        // Lane i is bin first + i, whose reach is float(first + i - c).
        const __m256 reach = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(first - c), lanes));
        const __m256 delta = _mm256_mul_ps(v.e, _mm256_sub_ps(_mm256_loadu_ps(b.freq + first), v.fc));
        const __m256 follow = followMask8<MaySin>(b, first, delta, reach, v);
        const __m256 valid = _mm256_castsi256_ps(_mm256_cmpgt_epi32(lanes, _mm256_set1_epi32(L - first - 1)));
        const unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_and_ps(follow, valid)));
        // The run counts down from lane 7.
        const int run = std::countl_one(static_cast<uint8_t>(bits));
        if constexpr (Store) storeBytes(b.offset, first, descendingBytes(c - first), ~kLowBytes[8 - run]);
        if (run < 8) return std::max(k - run, L - 1);
        k -= 8;
        if (k < L) return L - 1;
    }
    const float fc1 = b.freq[c];
    for (; k >= L; --k) {
        if (!follows(b, w, fc1, c, k)) return k;
        if constexpr (Store) b.offset[k] = static_cast<int8_t>(c - k);
    }
    return L - 1;
}

// Writes the offsets of region lo .. hi, whose bins zl + 1 .. zr - 1 point to c, and no other
// bytes (later regions may be written already): stores of 16 bytes, then single bytes. No store
// reads back a neighbour's bytes, which would wait for the store just made.
KRV_AVX2 inline void writeRegion(int8_t* offset, int lo, int hi, int c, int zl, int zr) {
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    int k = lo;
    for (; k + 15 <= hi; k += 16) {
        // Lane i (bin k + i) is attached when zl - k < i < zr - k; the bounds are kept within -1 .. 16.
        const int below = std::clamp(zl - k, -1, 16), above = std::clamp(zr - k, -1, 16);
        const __m128i inside = _mm_and_si128(_mm_cmpgt_epi8(lanes, _mm_set1_epi8(static_cast<char>(below))),
                                             _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(above)), lanes));
        const __m128i values = _mm_sub_epi8(_mm_set1_epi8(static_cast<char>(c - k)), lanes);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(offset + k), _mm_and_si128(values, inside));
    }
    for (; k <= hi; ++k) offset[k] = zl < k && k < zr ? static_cast<int8_t>(c - k) : int8_t(0);
}

}  // namespace

KRV_AVX2 Centre findCentreAvx2(const FrameBins& b, int lo, int hi, float g) { return centre8(b, lo, hi, g); }
KRV_AVX2 int attachRightAvx2(const FrameBins& b, int c, int R, const Follow& w) {
    return attachRight8<true>(b, c, R, w);
}
KRV_AVX2 int attachLeftAvx2(const FrameBins& b, int c, int L, const Follow& w) {
    return attachLeft8<true>(b, c, L, w);
}

namespace {

// Tables of the one-window form, indexed by the region's width or by the centre's lane.
struct WindowTables {
    alignas(32) int32_t inner[9][8];       // lanes 1 .. width - 2
    alignas(32) int32_t inRegion[9][8];    // lanes 0 .. width - 1
    alignas(32) int32_t rightSign[8][8];   // the sign bit on the lanes above the centre
    alignas(32) float reach[8][8];         // -|lane - centre|
    uint64_t descending[8];                // the bytes centre - lane
    uint64_t byteMask[256];                // bit i of the index widened to byte i
    uint8_t run[8][256];                   // [centre][following lanes]: the run through the centre
};

constexpr WindowTables makeWindowTables() {
    WindowTables t{};
    for (int w = 0; w <= 8; ++w)
        for (int i = 0; i < 8; ++i) {
            t.inner[w][i] = i >= 1 && i <= w - 2 ? -1 : 0;
            t.inRegion[w][i] = i < w ? -1 : 0;
        }
    for (int c = 0; c < 8; ++c) {
        for (int i = 0; i < 8; ++i) {
            t.rightSign[c][i] = i > c ? static_cast<int32_t>(0x80000000u) : 0;
            t.reach[c][i] = -static_cast<float>(i > c ? i - c : c - i);
            t.descending[c] |= static_cast<uint64_t>(static_cast<uint8_t>(c - i)) << (8 * i);
        }
    }
    for (int m = 0; m < 256; ++m)
        for (int i = 0; i < 8; ++i)
            if (m >> i & 1) t.byteMask[m] |= 0xffull << (8 * i);
    for (int c = 0; c < 8; ++c)
        for (int m = 0; m < 256; ++m) {
            const int follows = m | 1 << c;
            int first = c, last = c;
            while (first > 0 && (follows >> (first - 1) & 1)) --first;
            while (last < 7 && (follows >> (last + 1) & 1)) ++last;
            t.run[c][m] = static_cast<uint8_t>((1 << (last + 1)) - (1 << first));
        }
    return t;
}
constexpr WindowTables kWindow = makeWindowTables();

// The largest of eight lanes that hold +0 or positive floats (no NaN), in every lane: for those
// the order of the bit patterns as unsigned integers is the order of the values.
KRV_AVX2 inline __m256i broadcastMaxOfNonNegative(__m256i v) {
    v = _mm256_max_epu32(v, _mm256_permute2x128_si256(v, v, 1));
    v = _mm256_max_epu32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm256_max_epu32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
}

// The arrays of one frame from a region's first bin lo on, and that bin.
struct Window {
    const float* dev;     // from lo - 1 .. lo + 8
    const float* pairs;   // amplitude/phase pairs of lo .. lo + 7
    const float* freq;    // lo .. lo + 7
    int8_t* offset;       // lo .. lo + 7
    int lo;
};

// A region of at most eight bins lo .. lo + width - 1 (lo >= 1, lo + 8 below the arrays' end)
// whose peak (lane peakLane) lies inside it, in one window of eight lanes: the centre search,
// both attached runs and the region's offsets, without a loop and without a branch on the data.
// The store also clears the window's bins past the region, which belong to later regions or to
// none and are still 0.
template <bool MaySin>
KRV_AVX2 inline void lockWindow(const Window& x, const FrameBins& b, const Regions& r, unsigned width,
                                unsigned peakLane, __m256 gv, __m256 ev, __m256 hv, Follow w) {
    // Centre candidates are the inner lanes 1 .. width - 2; lane 1's left neighbour counts as g.
    const __m256 d = _mm256_loadu_ps(x.dev);
    const __m256 right = _mm256_loadu_ps(x.dev + 1);
    const __m256 left = _mm256_blend_ps(_mm256_loadu_ps(x.dev - 1), gv, 2);
    const __m256 inner = _mm256_load_ps(reinterpret_cast<const float*>(kWindow.inner[width]));
    const __m256 a = amplitudes8(x.pairs, 0);
    const __m256 steady = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(d, gv, _CMP_LT_OQ), _mm256_cmp_ps(d, right, _CMP_LE_OQ)),
                                        _mm256_cmp_ps(d, left, _CMP_LE_OQ));
    // Only positive amplitudes can beat the scalar search's starting best of 0 (NaN never does).
    const __m256 eligible = _mm256_and_ps(_mm256_and_ps(steady, inner), _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GT_OQ));
    const __m256 offered = _mm256_and_ps(a, eligible);
    // The eligible lanes holding the largest amplitude; the lowest of them is the centre, and
    // without one the peak is: its lane, set above the eight, is then the lowest bit. Chosen
    // without a branch, as which regions have a candidate is not predictable.
    const unsigned top = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(
                                             _mm256_castps_si256(offered),
                                             broadcastMaxOfNonNegative(_mm256_castps_si256(offered)))),
                                         eligible)));
    const unsigned ci = static_cast<unsigned>(__builtin_ctz(top | 0x100u << peakLane)) & 7;  // never 0: peakLane is 0 .. 7

    // Left of c the test is e x (f - fc) against float(k - c), right of it e x (fc - f) against
    // float(c - k): the same product with its sign flipped (exact), against -|k - c|.
    const __m256 f = _mm256_loadu_ps(x.freq);
    const __m256 fc = _mm256_broadcast_ss(x.freq + ci);
    const __m256 delta = _mm256_xor_ps(_mm256_mul_ps(ev, _mm256_sub_ps(f, fc)),
                                       _mm256_load_ps(reinterpret_cast<const float*>(kWindow.rightSign[ci])));
    __m256 follow = followWithin(delta, _mm256_load_ps(kWindow.reach[ci]), hv);
    if constexpr (MaySin) {
        const int c = x.lo + static_cast<int>(ci);
        setSinusoid(b, r, c, x.lo, x.lo + static_cast<int>(width) - 1, w);
        if (w.sinusoid) follow = _mm256_or_ps(follow, _mm256_cmp_ps(a, _mm256_set1_ps(w.T), _CMP_GT_OQ));
    }
    // The run of following lanes of the region through the centre's own lane (whose offset is 0
    // either way).
    follow = _mm256_and_ps(follow, _mm256_load_ps(reinterpret_cast<const float*>(kWindow.inRegion[width])));
    const unsigned attached = kWindow.run[ci][static_cast<unsigned>(_mm256_movemask_ps(follow))];
    const uint64_t bytes = kWindow.descending[ci] & kWindow.byteMask[attached];
    std::memcpy(x.offset, &bytes, 8);
}

// A region the window does not take: wider than eight bins, at either end of the arrays, or
// with its peak outside it. Out of line, to keep the window loop's registers free.
template <bool MaySin>
KRV_AVX2 __attribute__((noinline)) void lockRegionChunks(const FrameBins& b, const Regions& r, int lo, int hi, int peak,
                                                         float g, Follow w) {
    const Centre found = centre8(b, lo, hi, g);
    const int c = found.bin >= 0 ? found.bin : peak;
    if (c <= 0) return;
    if constexpr (MaySin) setSinusoid(b, r, c, lo, hi, w);
    const int zl = attachLeft8<false, MaySin>(b, c, std::max(c - 127, lo), w);
    const int zr = attachRight8<false, MaySin>(b, c, std::min(c + 128, hi), w);
    writeRegion(b.offset, lo, hi, c, zl, zr);
}

// The frame's last bins, padded with zeros, for the regions there that would fit one window but
// for the end of the arrays: bins base .. bins - 1 at 0 .. bins - 1 - base.
struct TailCopy {
    alignas(32) float dev[32];
    alignas(32) float pairs[64];
    alignas(32) float freq[32];
    alignas(32) int8_t offset[32];
    int base = -1;
};

// A region of at most eight bins whose peak lies inside it and whose window would run past the
// arrays: the window runs on the padded copy (its lanes past the region are masked out, so the
// padding changes nothing), and only the region's bytes are copied back.
template <bool MaySin>
KRV_AVX2 inline void lockTailWindow(const FrameBins& b, const Regions& r, TailCopy& t, int lo, unsigned width,
                                    unsigned peakLane, __m256 gv, __m256 ev, __m256 hv, Follow w) {
    if (t.base < 0) {
        t.base = std::max(b.bins - 24, 0);
        if (t.base > 0) {
            // The usual case: 24 bins, in whole vectors.
            const __m256 zero = _mm256_setzero_ps();
            for (int i = 0; i < 24; i += 8) {
                _mm256_store_ps(t.dev + i, _mm256_loadu_ps(b.dev + t.base + i));
                _mm256_store_ps(t.freq + i, _mm256_loadu_ps(b.freq + t.base + i));
            }
            for (int i = 0; i < 48; i += 8) _mm256_store_ps(t.pairs + i, _mm256_loadu_ps(b.pairs + 2 * t.base + i));
            _mm256_store_ps(t.dev + 24, zero);
            _mm256_store_ps(t.freq + 24, zero);
            _mm256_store_ps(t.pairs + 48, zero);
            _mm256_store_ps(t.pairs + 56, zero);
        } else {
            const size_t count = static_cast<size_t>(b.bins);
            std::memset(t.dev, 0, sizeof t.dev);
            std::memset(t.pairs, 0, sizeof t.pairs);
            std::memset(t.freq, 0, sizeof t.freq);
            std::memcpy(t.dev, b.dev, count * sizeof(float));
            std::memcpy(t.pairs, b.pairs, 2 * count * sizeof(float));
            std::memcpy(t.freq, b.freq, count * sizeof(float));
        }
    }
    const int at = lo - t.base;
    lockWindow<MaySin>({t.dev + at, t.pairs + 2 * at, t.freq + at, t.offset + at, lo}, b, r, width, peakLane, gv, ev, hv, w);
    std::memcpy(b.offset + lo, t.offset + at, width);
}

constexpr int kDeferred = 32;

// The arrays the window loop reads and writes.
struct WindowRun {
    const int32_t* bounds;
    const int32_t* maxPos;
    const float* pairs;
    const float* dev;
    const float* freq;
    int8_t* offset;
};

// Locks the regions from p on that fit one window and lists the others in deferred[0 .. count - 1];
// returns the first region left (peaks, or the one that found the list full). No call inside,
// and the arrays as plain arguments, so that the loop keeps its pointers and constants in
// registers (b and r serve only the sinusoid test; the offset bytes may alias anything, which
// would otherwise make the compiler reload the fields after every store).
template <bool MaySin>
KRV_AVX2 __attribute__((noinline)) int lockWindows(WindowRun a, int p, int peaks, int bins, float g, float e, float h,
                                                   const FrameBins* b, const Regions* r, Follow w, int32_t* deferred,
                                                   int* count) {
    const __m256 gv = _mm256_set1_ps(g), ev = _mm256_set1_ps(e), hv = _mm256_set1_ps(h);
    // The window reads bins lo - 1 .. lo + 8.
    const unsigned windowStarts = static_cast<unsigned>(std::max(bins - 9, 0));
    int32_t* listed = deferred;
    int32_t* const full = deferred + kDeferred;
    for (; p < peaks; ++p) {
        const int lo = a.bounds[p];
        const unsigned width = static_cast<unsigned>(a.bounds[p + 1] - lo);
        const unsigned peakLane = static_cast<unsigned>(a.maxPos[p] - lo);
        // Nearly every region fits one window.
        if (width <= 8 && static_cast<unsigned>(lo - 1) < windowStarts && peakLane < width) [[likely]] {
            const size_t at = static_cast<unsigned>(lo);
            lockWindow<MaySin>({a.dev + at, a.pairs + 2 * at, a.freq + at, a.offset + at, lo}, *b, *r, width, peakLane,
                               gv, ev, hv, w);
        } else {
            if (listed == full) break;
            *listed++ = p;
        }
    }
    *count = static_cast<int>(listed - deferred);
    return p;
}

// The window regions first, then the others: a window's store only clears bytes of later
// regions, and the other regions write exactly their own bytes, so the order between the two
// kinds does not matter.
template <bool MaySin>
KRV_AVX2 inline void lockAll8(const FrameBins& b, const Regions& r, float g, Follow w) {
    int32_t deferred[kDeferred];
    TailCopy tail;
    const __m256 gv = _mm256_set1_ps(g), ev = _mm256_set1_ps(w.e), hv = _mm256_set1_ps(w.h);
    int p = 0;
    do {
        int count = 0;
        p = lockWindows<MaySin>({r.bounds, r.maxPos, b.pairs, b.dev, b.freq, b.offset}, p, r.peaks, b.bins, g, w.e, w.h, &b,
                                &r, w, deferred, &count);
        for (int i = 0; i < count; ++i) {
            const int q = deferred[i];
            const int lo = r.bounds[q], hi = r.bounds[q + 1] - 1, peak = r.maxPos[q];
            const unsigned width = static_cast<unsigned>(hi - lo + 1), peakLane = static_cast<unsigned>(peak - lo);
            // A window but for the end of the arrays (lo - 1 .. lo + 8 inside them otherwise).
            if (width <= 8 && lo >= 1 && peakLane < width) {
                lockTailWindow<MaySin>(b, r, tail, lo, width, peakLane, gv, ev, hv, w);
            } else {
                lockRegionChunks<MaySin>(b, r, lo, hi, peak, g, w);
            }
        }
    } while (p < r.peaks);
}

}  // namespace

KRV_AVX2 void lockRegionsAvx2(const FrameBins& b, const Regions& r, float g, Follow w) {
    w.sinusoid = false;
    if (r.isSinCount > 0) {
        lockAll8<true>(b, r, g, w);
    } else {
        lockAll8<false>(b, r, g, w);
    }
}

KRV_AVX2 void shiftBoundariesAvx2(const int32_t* minPos, const int32_t* maxPos, int32_t* adjusted, int peaks,
                                  const float* freq, int bins, double binsPerHz) {
    if (bins <= 0) return;  // no boundary lies inside
    const __m256i limit = _mm256_set1_epi32(bins);
    const __m256i last = _mm256_set1_epi32(bins - 1);
    const __m256d scale = _mm256_set1_pd(binsPerHz);
    int i = 1;
    for (; i + 8 <= peaks; i += 8) {
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(minPos + i));
        const __m256i top = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(maxPos + i));
        // 0 <= m < bins, and m < maxPos.
        const __m256i inside = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), m),
                                                   _mm256_cmpgt_epi32(limit, m));
        // The frequencies of the boundary bins, read at indices clamped into the arrays (the lanes
        // outside count for nothing): single loads, which are quicker here than a gather.
        alignas(32) int32_t at[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at),
                           _mm256_min_epi32(_mm256_max_epi32(m, _mm256_setzero_si256()), last));
        const __m256 f = _mm256_setr_ps(freq[at[0]], freq[at[1]], freq[at[2]], freq[at[3]], freq[at[4]], freq[at[5]],
                                        freq[at[6]], freq[at[7]]);
        const __m256d xLow = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(f)), scale);
        const __m256d xHigh = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)), scale);
        const __m256d belowLow = _mm256_cmp_pd(xLow, _mm256_cvtepi32_pd(_mm256_castsi256_si128(m)), _CMP_LT_OQ);
        const __m256d belowHigh = _mm256_cmp_pd(xHigh, _mm256_cvtepi32_pd(_mm256_extracti128_si256(m, 1)), _CMP_LT_OQ);
        // The low halves of the eight 64-bit masks, in lane order: all ones or zero per lane.
        const __m256 packed = _mm256_shuffle_ps(_mm256_castpd_ps(belowLow), _mm256_castpd_ps(belowHigh), _MM_SHUFFLE(2, 0, 2, 0));
        const __m256i below =
            _mm256_castpd_si256(_mm256_permute4x64_pd(_mm256_castps_pd(packed), _MM_SHUFFLE(3, 1, 2, 0)));
        const __m256i shift = _mm256_and_si256(_mm256_and_si256(inside, below), _mm256_cmpgt_epi32(top, m));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(adjusted + i), _mm256_sub_epi32(m, shift));  // shift lanes are -1
    }
    shiftBoundariesScalar(minPos + i - 1, maxPos + i - 1, adjusted + i - 1, peaks - i + 1, freq, bins, binsPerHz);
}

bool wideFormsAvailable() { return cpu_features::avx2(); }

#else

Centre findCentreAvx2(const FrameBins& b, int lo, int hi, float g) { return findCentreScalar(b, lo, hi, g); }
int attachRightAvx2(const FrameBins& b, int c, int R, const Follow& w) { return attachRightScalar(b, c, R, w); }
int attachLeftAvx2(const FrameBins& b, int c, int L, const Follow& w) { return attachLeftScalar(b, c, L, w); }
void lockRegionsAvx2(const FrameBins& b, const Regions& r, float g, Follow w) { lockRegionsScalar(b, r, g, w); }
void shiftBoundariesAvx2(const int32_t* minPos, const int32_t* maxPos, int32_t* adjusted, int peaks,
                         const float* freq, int bins, double binsPerHz) {
    shiftBoundariesScalar(minPos, maxPos, adjusted, peaks, freq, bins, binsPerHz);
}
bool wideFormsAvailable() { return false; }

#endif

}  // namespace peak_regions

#include "dsp/spectral_extrema.h"

#include <array>
#include <bit>
#include <cstring>

#include "platform/cpu_features.h"
#include "runtime/langmessages.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KRV_HAVE_AVX2_KERNELS 1
#define KRV_AVX2 __attribute__((target("avx2,popcnt")))
#endif

namespace {

// Room past the last entry for the eight-lane stores of the plateau-free stretches.
constexpr int kSlack = 8;

#ifdef KRV_HAVE_AVX2_KERNELS

// For each 8-bit mask, the indices of its set bits plus one packed into the low bytes; the
// bytes past them are 0.
constexpr std::array<uint64_t, 256> makeCompressTable() {
    std::array<uint64_t, 256> table{};
    for (int mask = 0; mask < 256; ++mask) {
        int n = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (mask >> bit & 1) table[mask] |= uint64_t(bit + 1) << (8 * n++);
    }
    return table;
}
constexpr std::array<uint64_t, 256> kCompress = makeCompressTable();

// Values k .. k + 7 of a dense vector (Step 1) or of every other value (Step 2).
template <int Step>
KRV_AVX2 inline __m256 load8(const float* data, int k) {
    if constexpr (Step == 1) {
        return _mm256_loadu_ps(data + k);
    } else {
        const __m256 a = _mm256_loadu_ps(data + 2 * k);
        const __m256 b = _mm256_loadu_ps(data + 2 * k + 8);
        const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), _MM_SHUFFLE(3, 1, 2, 0)));
    }
}

// The set bits' indices plus one, packed into the low lanes; 0 in the lanes past them.
KRV_AVX2 inline __m256i packedIndices(unsigned mask) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kCompress[mask])));
}

// The stretch step of the scan for blocks of eight positions i .. i + 7 (while i + 8 <= e), as
// long as a block has no two equal neighbours and no NaN. There maxima and minima alternate, so
// a block's maxima go to mx[j], mx[j + 1], ... and its minima to mn[j] (when one comes before the
// first maximum) or from mn[j + 1]; the lanes past the last minimum store the zeros a new entry
// starts from. So mn[j] holds the running minimum of entry j in memory after every block (the
// block's last minimum when no maximum follows it, 0 after a maximum, else what it held), and
// no block needs to carry it. Returns the first position left to the scalar steps.
template <int Step>
KRV_AVX2 int stretchBlocks(const float* data, int i, int e, int32_t* mx, int32_t* mn, int& jOut) {
    int j = jOut;  // a local: the stores through mx and mn could alias the caller's j
    __m256i before = _mm256_set1_epi32(i - 1);  // i - 1 in every lane, moved along with i
    while (i + 8 <= e) {
        const __m256 h = load8<Step>(data, i - 1), g = load8<Step>(data, i), l = load8<Step>(data, i + 1);
        const __m256 stop = _mm256_or_ps(_mm256_cmp_ps(g, l, _CMP_EQ_UQ), _mm256_cmp_ps(h, h, _CMP_UNORD_Q));
        if (_mm256_movemask_ps(stop)) break;
        const unsigned peaks = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(g, h, _CMP_GT_OQ), _mm256_cmp_ps(g, l, _CMP_GT_OQ))));
        const unsigned dips = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(g, h, _CMP_LT_OQ), _mm256_cmp_ps(g, l, _CMP_LT_OQ))));
        // Lanes past the last maximum hold i - 1: entries past j, which later stores overwrite.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(mx + j), _mm256_add_epi32(before, packedIndices(peaks)));
        // The minima's lanes past the last one become 0 (the sign of an index plus one, 0 there).
        const __m256i dipPlusOne = packedIndices(dips);
        const __m256i dipIndices = _mm256_sign_epi32(_mm256_add_epi32(before, dipPlusOne), dipPlusOne);
        // Minima start at mn[j] when the block's first extremum is one, else at mn[j + 1].
        const unsigned extrema = dips | peaks;
        const int shift = (dips & extrema & (0u - extrema)) == 0;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(mn + j + shift), dipIndices);
        j += std::popcount(peaks);
        i += 8;
        before = _mm256_add_epi32(before, _mm256_set1_epi32(8));
    }
    jOut = j;
    return i;
}

#endif

// Values read with a stride, so that one scan serves dense vectors and strided views.
struct Strided {
    const float* data;
    int step;
    float operator()(int k) const { return data[static_cast<long>(k) * step]; }
};

int scan(int c, Strided s, norvix::Vector<int32_t>& minima, norvix::Vector<int32_t>& maxima) {
    if (c >= 1 && c <= 2) {
        const int largest = c == 2 && s(1) > s(0) ? 1 : 0;
        maxima.resize(1);
        maxima[0] = largest;
        minima.resize(2);
        minima[0] = 0;
        minima[1] = c - 1;
    } else if (c < 1) {
        minima.clear();
        maxima.clear();
    } else {
        const int e = c - 2;  // the last index examined
        maxima.resize(c / 2 + 1 + kSlack);
        minima.resize(c / 2 + 2 + kSlack);
        int32_t* mx = maxima.data();
        int32_t* mn = minima.data();
        std::memset(mx, 0, sizeof(int32_t) * maxima.size());
        std::memset(mn, 0, sizeof(int32_t) * minima.size());
        mn[0] = 1;
        int j = 0;
        int i = 2;
        if (s(2) < s(1)) {
            mx[j++] = 1;
        } else if (s(2) == s(1)) {
            // A flat start: its middle is a maximum when the run ends by falling or at the end.
            int f = 2;
            while (f < e && s(f) == s(f + 1)) ++f;
            if (f > e) f = e;  // three values: the run 1 .. 2 reaches the last one
            if (f == e || s(f) > s(f + 1)) mx[j++] = (f + 1) / 2;
            i = f;
        }
#ifdef KRV_HAVE_AVX2_KERNELS
        const int wideStep = cpu_features::avx2() && (s.step == 1 || s.step == 2) ? s.step : 0;
#endif
        while (i < e) {
#ifdef KRV_HAVE_AVX2_KERNELS
            if (wideStep == 2) {
                i = stretchBlocks<2>(s.data, i, e, mx, mn, j);
            } else if (wideStep == 1) {
                i = stretchBlocks<1>(s.data, i, e, mx, mn, j);
            }
            if (i >= e) break;
#endif
            float h = s(i - 1), g = s(i), l = s(i + 1);
            // A stretch without plateaus: the values slide along, and each outcome is recorded
            // without branching, as spectra are too irregular for branch prediction. mx[j] only
            // counts once j moves past it. The minimum of the current j is carried in a register
            // (a read back of mn[j] would wait for the store just made); a new j starts from the
            // zero its entry was cleared to.
            int32_t dipAt = mn[j];
            while (g != l) {
                const int peak = (g > h) & (g > l);
                const int dip = -((g < h) & (g < l));  // all ones or zero
                dipAt = (i & dip) | (dipAt & ~dip);
                mn[j] = dipAt;
                mx[j] = i;
                j += peak;
                dipAt &= peak - 1;
                if (++i >= e) break;
                h = g;
                g = l;
                l = s(i + 1);
            }
            if (i >= e) break;
            if (g > h) {
                int k = i + 1;
                while (k < e && s(k) == g) ++k;
                if (s(k) < g) mx[j++] = (i + k - 1) / 2;
                i = k;
            } else if (g < h) {
                int k = i + 2;
                while (k < e && s(k) == g) ++k;
                if (s(k) > g) mn[j] = (i + k - 1) / 2;
                i = k;
            } else {
                ++i;
            }
        }
        // A rise into the last examined value ends on a maximum, unless the flat start put one there.
        if (s(e) > s(e - 1) && (j == 0 || mx[j - 1] != e)) mx[j++] = e;
        mn[j] = e;
        minima.resize(j + 1);
        maxima.resize(j);
    }
    if (maxima.empty()) {
        maxima.resize(1);
        maxima[0] = c / 2;
        minima.resize(2);
        minima[0] = 1;
        minima[1] = c - 1;
    }
    checkSpectralExtremaCounts(maxima.size(), minima.size());
    return minima.size();
}

}  // namespace

void checkSpectralExtremaCounts(int maxCount, int minCount) {
    if (maxCount + 1 != minCount) fatal_error(lang_getmessage("analyse-fft:updateMinMax"), maxCount + 1, minCount);
}

int findSpectralExtrema(const norvix::VectorSlice<float>& values, norvix::Vector<int32_t>& minima,
                        norvix::Vector<int32_t>& maxima) {
    return scan(values.size(), Strided{values.data(), values.step()}, minima, maxima);
}

int findSpectralExtrema(const norvix::Vector<float>& values, norvix::Vector<int32_t>& minima,
                        norvix::Vector<int32_t>& maxima) {
    return scan(values.size(), Strided{values.data(), 1}, minima, maxima);
}

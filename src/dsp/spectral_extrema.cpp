#include "dsp/spectral_extrema.h"

#include <cstring>

#include "driver/langmessages.h"

namespace {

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
        maxima.resize(c / 2 + 1);
        minima.resize(c / 2 + 2);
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
        while (i < e) {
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

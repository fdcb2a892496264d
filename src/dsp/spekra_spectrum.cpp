// Small spectrum functions used around the transforms: the centre shift of a spectrum or of its
// phases, and the conversions between the packed spectrum and amplitude/phase pairs.
// Callers run them in place, so each output element depends only on inputs read before it is written.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>
#include <vector>

#include "dsp/spekra_fft.h"
#include "platform/cpu_features.h"

namespace spekra {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr float kPiFloat = 3.1415927f;

// The phase step per bin of a shift by (w - 1)/2 samples at FFT size N.
double shiftStep(int w, int N, int s) {
    const double d = (w - 1) * kTwoPi / (2.0 * N);
    return s >= 0 ? d : -d;
}

// The rotations e^(i k step), k = 1, 2, ..., as (re, im) pairs, by recurrence in double: its drift
// over 2^16 bins stays near 1e-11. A frame-by-frame caller shifts by the same step every frame, and
// the recurrence is a chain of dependent products far slower than the shift itself, so the last
// few tables are kept per thread; a table holds the same values the recurrence gives in the loop.
struct RotationTable {
    double step = 0.0;
    std::vector<double> values;  // 2 per bin from bin 1
};

const double* rotations(double step, std::ptrdiff_t count) {
    constexpr int kKept = 4;
    thread_local RotationTable kept[kKept];
    thread_local int oldest = 0;
    const std::size_t needed = 2 * static_cast<std::size_t>(count - 1);
    for (const RotationTable& t : kept) {
        if (std::memcmp(&t.step, &step, sizeof step) == 0 && t.values.size() >= needed && !t.values.empty())
            return t.values.data();
    }
    RotationTable& t = kept[oldest];
    oldest = (oldest + 1) % kKept;
    t.step = step;
    t.values.resize(std::max<std::size_t>(needed, 2));
    const double stepRe = std::cos(step);
    const double stepIm = std::sin(step);
    double rotRe = stepRe;
    double rotIm = stepIm;
    for (std::size_t k = 0; k < needed; k += 2) {
        t.values[k] = rotRe;
        t.values[k + 1] = rotIm;
        const double nextRe = rotRe * stepRe - rotIm * stepIm;
        rotIm = rotRe * stepIm + rotIm * stepRe;
        rotRe = nextRe;
    }
    return t.values.data();
}

// out[k] = in[k] e^(i k step) for k in [1, count), the product in double and rounded once per part.
template <typename T>
void rotate(const T* in, T* out, const double* rot, std::ptrdiff_t count) {
    for (std::ptrdiff_t k = 1; k < count; ++k) {
        const double re = in[2 * k];
        const double im = in[2 * k + 1];
        const double rotRe = rot[2 * k - 2];
        const double rotIm = rot[2 * k - 1];
        out[2 * k] = static_cast<T>(re * rotRe - im * rotIm);
        out[2 * k + 1] = static_cast<T>(re * rotIm + im * rotRe);
    }
}

// The same for separate arrays, and in place: each bin's parts are read before they are written,
// so either form may run several bins at once.
KRV_WIDE_CLONES void rotateInto(const float* __restrict in, float* __restrict out, const double* __restrict rot,
                                std::ptrdiff_t count) {
    rotate(in, out, rot, count);
}
KRV_WIDE_CLONES void rotateInPlace(float* __restrict data, const double* __restrict rot, std::ptrdiff_t count) {
    rotate(data, data, rot, count);
}
void rotateInto(const double* __restrict in, double* __restrict out, const double* __restrict rot,
                std::ptrdiff_t count) {
    rotate(in, out, rot, count);
}
void rotateInPlace(double* __restrict data, const double* __restrict rot, std::ptrdiff_t count) {
    rotate(data, data, rot, count);
}

template <typename T>
std::complex<T>* centerShift(const std::complex<T>* in, const std::complex<T>* inEnd, std::complex<T>* out, int w,
                             int N, int s) {
    const std::ptrdiff_t count = inEnd - in;
    if (count <= 0) return out;
    out[0] = in[0];
    if (count == 1) return out + 1;
    const double* rot = rotations(shiftStep(w, N, s), count);
    const T* from = reinterpret_cast<const T*>(in);
    T* to = reinterpret_cast<T*>(out);
    if (from == to) {
        rotateInPlace(to, rot, count);
    } else if (to + 2 * count <= from || from + 2 * count <= to) {
        rotateInto(from, to, rot, count);
    } else {
        rotate(from, to, rot, count);  // overlapping otherwise: bin by bin
    }
    return out + count;
}

}  // namespace

std::complex<float>* spectrumCenterShift(const std::complex<float>* in, const std::complex<float>* inEnd,
                                         std::complex<float>* out, int w, int N, int s) {
    return centerShift(in, inEnd, out, w, N, s);
}

std::complex<double>* spectrumCenterShift(const std::complex<double>* in, const std::complex<double>* inEnd,
                                          std::complex<double>* out, int w, int N, int s) {
    return centerShift(in, inEnd, out, w, N, s);
}

void phaseCenterShift(const float* in, const float* inEnd, int si, float* out, int so, int w, int N, int s) {
    if (si <= 0 || inEnd <= in) return;
    const std::ptrdiff_t count = (inEnd - in + si - 1) / si;
    out[0] = in[0];
    const double step = shiftStep(w, N, s);
    for (std::ptrdiff_t k = 1; k < count; ++k) {
        const double shifted = in[k * si] + k * step;
        const double wrapped = shifted - std::floor(shifted / kTwoPi + 0.5) * kTwoPi;
        float phase = static_cast<float>(wrapped);
        // A value just below pi rounds up to the float pi; keep the result inside [-pi, pi).
        if (phase >= kPiFloat) phase = -kPiFloat;
        out[k * so] = phase;
    }
}

void spectrumToPolar(const float* first, const float* last, float* out) {
    const std::ptrdiff_t n = last - first;
    if (n < 2) return;
    const float dc = first[0];
    const float nyquist = first[1];
    for (std::ptrdiff_t k = 2; k + 1 < n; k += 2) {
        const float re = first[k];
        const float im = first[k + 1];
        const float amplitude = std::sqrt(re * re + im * im);
        out[k] = amplitude;
        out[k + 1] = amplitude == 0.0f ? 0.0f : std::atan2(im, re);
    }
    out[0] = std::fabs(dc);
    out[1] = dc < 0.0f ? kPiFloat : 0.0f;
    out[n] = std::fabs(nyquist);
    out[n + 1] = nyquist < 0.0f ? kPiFloat : 0.0f;
}

void polarToSpectrum(const float* first, const float* last, float* out) {
    const std::ptrdiff_t pairs = (last - first) / 2;
    if (pairs < 2) return;
    const std::ptrdiff_t n = 2 * (pairs - 1);
    const float dc = first[0] * std::cos(first[1]);
    const float nyquist = first[n] * std::cos(first[n + 1]);
    for (std::ptrdiff_t k = 2; k + 1 < n; k += 2) {
        const float amplitude = first[k];
        const float phase = first[k + 1];
        out[k] = amplitude * std::cos(phase);
        out[k + 1] = amplitude * std::sin(phase);
    }
    out[0] = dc;
    out[1] = nyquist;
}

}  // namespace spekra

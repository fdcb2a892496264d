// The scalar spectrum kernels. Magnitudes are computed in double and stored in single precision;
// phases come from the library's two-argument arctangent, but for the phase-advance frequencies,
// which share the four-lane kernel's arctangent.
#include "dsp/spectrum_kernels.h"

#include <cmath>

#include "dsp/spectrum_kernels_common.h"
#include "runtime/langmessages.h"

using namespace spectrum_kernels;

namespace spectrum_kernels {

// Called before the first store, because the hop later divides the conversion to hertz. Only an
// exact zero is refused; a negative hop passes.
void requireHop(double hop) {
    if (hop == 0.0) fatal_error("\n*** ERROR: %s\n", lang_getmessage("analyse-fft:inputstep0"));
}

}  // namespace spectrum_kernels

void cartToMagnitudeComplex(int N, const float* X, std::complex<float>* out) {
    float* o = reinterpret_cast<float*>(out);
    const float dc = X[0];
    const float nyquist = X[1];
    for (int k = 1; k < N / 2; ++k) {
        // Both parts are read before either store, and bin k writes only its own two slots, so the
        // loop can run in place.
        o[2 * k] = magnitude(X[2 * k], X[2 * k + 1]);
        o[2 * k + 1] = 0.0f;
    }
    o[0] = std::fabs(dc);
    o[1] = 0.0f;
    o[N] = std::fabs(nyquist);
    o[N + 1] = 0.0f;
}

void cartToAmplitude(int count, const float* X, float* out) {
    if (count <= 0) return;
    out[0] = std::fabs(X[0]);
    // Ascending order matters in place: out[k] lies below X[2k], so a store never hits a bin still
    // to be read.
    for (int k = 1; k < count; ++k) out[k] = magnitude(X[2 * k], X[2 * k + 1]);
}

void cartToPolar(int N, const float* X, float* AP) {
    const float dc = X[0];
    const float nyquist = X[1];
    for (int k = 1; k < N / 2; ++k) {
        const float re = X[2 * k];
        const float im = X[2 * k + 1];
        const float amplitude = magnitude(re, im);
        AP[2 * k] = amplitude;
        // The test fixes the phase of an empty bin at 0; atan2 alone would return pi or -pi for a
        // zero whose real part is -0.0.
        AP[2 * k + 1] = amplitude != 0.0f ? std::atan2(im, re) : 0.0f;
    }
    // Here a value of exactly 0 counts as negative: (-0.0, pi).
    if (dc > 0.0f) {
        AP[0] = dc;
        AP[1] = 0.0f;
    } else {
        AP[0] = -dc;
        AP[1] = kPi;
    }
    if (nyquist > 0.0f) {
        AP[N] = nyquist;
        AP[N + 1] = 0.0f;
    } else {
        AP[N] = -nyquist;
        AP[N + 1] = kPi;
    }
}

void cartToPolarCentered(int M, int N, const float* X, float* AP) {
    const float dc = X[0];
    const float nyquist = X[1];
    // Moving the time origin from the first sample to the centre, (M - 1) / 2 samples later, adds
    // 2 pi k / N times that delay to bin k. With M = 5 and N = 8 the step is pi / 2, so bin 2
    // gains pi.
    const float step = static_cast<float>(kPiDouble * (M - 1) / N);
    float offset = 0.0f;
    for (int k = 1; k < N / 2; ++k) {
        // Wrapping at each bin keeps the running offset small, so single precision does not lose
        // digits at high bins.
        offset = wrap(offset + step);
        const float re = X[2 * k];
        const float im = X[2 * k + 1];
        const float amplitude = magnitude(re, im);
        AP[2 * k] = amplitude;
        AP[2 * k + 1] = amplitude > 0.0f ? wrap(std::atan2(im, re) + offset) : 0.0f;
    }
    realPair(dc, AP);
    realPair(nyquist, AP + N);
}

// P carries the state from frame to frame: each call reads the previous phases and leaves the new
// ones, so one signal's frames must come in order with the same P.
bool cartToPolarFreq(int M, int N, double sampleRate, const float* X, double hop, float* AP, float* F, float* P) {
    requireHop(hop);
    const float dc = X[0];
    const float nyquist = X[1];
    // The phase a sinusoid exactly on bin 1 gains over one hop. With N = 1024 and hop = 256 it is
    // pi / 2, and toHertz turns that back into sampleRate / 1024.
    const float advancePerBin = static_cast<float>(kTwoPiDouble * hop / N);
    const float centring = static_cast<float>(kPiDouble * (M - 1) / N);
    const float toHertz = static_cast<float>(sampleRate / (kTwoPiDouble * hop));
    float expected = 0.0f;
    float offset = 0.0f;
    bool zeroBin = false;
    for (int k = 1; k < N / 2; ++k) {
        // A running sum rather than k times the advance: the rounding of each addition is part of
        // the result, and the four-lane twin has to match it bit for bit.
        expected += advancePerBin;
        offset += centring;
        // One subtraction is enough while the centring step is no more than 2 pi, that is for M -
        // 1 up to 2N.
        if (offset > kTwoPi) offset -= kTwoPi;
        const float re = X[2 * k];
        const float im = X[2 * k + 1];
        const float amplitude = magnitude(re, im);
        AP[2 * k] = amplitude;
        // An empty bin keeps the centring offset as its phase, as if its arctangent were 0, and
        // that phase is stored in P for the next frame too.
        float theta = offset;
        if (amplitude > 0.0f) {
            theta = rationalAtan2(im, re) + offset;
        } else {
            zeroBin = true;
        }
        // P[k] is still the previous frame's phase here, so this must come before the store to P
        // below. The wrap picks the deviation nearest the expected advance.
        const float deviation = wrap(theta - expected - P[k]);
        F[k] = (expected + deviation) * toHertz;
        // P + expected + deviation is theta modulo 2 pi; wrapping theta itself keeps the phase exact
        // where the expected advance has grown far beyond one period.
        P[k] = wrap(theta);
        AP[2 * k + 1] = P[k];
    }
    realPair(dc, AP);
    F[0] = 0.0f;
    realPair(nyquist, AP + N);
    const float p = AP[N + 1];
    // Needs the old Nyquist phase, so P[N / 2] is replaced only afterwards. P[0] is neither read
    // nor written.
    F[N / 2] = nyquistFrequency(sampleRate, p, P[N / 2]);
    P[N / 2] = p;
    return zeroBin;
}

bool cartToPolarFreqReassigned(int M, int N, double sampleRate, const float* X, float* AP, float* F,
                               const float* FR) {
    const float dc = X[0];
    const float nyquist = X[1];
    const float centring = static_cast<float>(kPiDouble * (M - 1) / N);
    const double binWidth = sampleRate / N;
    const double correction = sampleRate / kTwoPiDouble;
    float offset = 0.0f;
    bool zeroBin = false;
    for (int k = 1; k < N / 2; ++k) {
        offset = wrap(offset + centring);
        const float re = X[2 * k];
        const float im = X[2 * k + 1];
        // Kept in double because it also divides FR below. A positive single-precision amplitude
        // implies that power is not zero, so the one test guards the division.
        const double power = double(re) * re + double(im) * im;
        const float amplitude = static_cast<float>(std::sqrt(power));
        const double binFrequency = k * binWidth;
        AP[2 * k] = amplitude;
        if (amplitude > 0.0f) {
            AP[2 * k + 1] = wrap(std::atan2(im, re) + offset);
            // FR / power is Im(Y / X), an offset in radians per sample. At a sample rate of 44100,
            // a value of 0.01 lowers the bin frequency by about 70.2 Hz. FR must therefore come
            // from this same X, before an in-place call overwrites it.
            F[k] = static_cast<float>(binFrequency - correction * FR[k] / power);
        } else {
            AP[2 * k + 1] = offset;
            F[k] = static_cast<float>(binFrequency);
            zeroBin = true;
        }
    }
    realPair(dc, AP);
    F[0] = 0.0f;
    realPair(nyquist, AP + N);
    // Read after the Nyquist pair is written: in place, X[N + 1] is that phase.
    F[N / 2] = nyquistFrequency(sampleRate, AP[N + 1], X[N + 1]);
    return zeroBin;
}

namespace {

// conj(X_k) Y_k = (T, Q) for the bins a, b of X and c, d of Y.
struct Cross {
    float t;
    float q;
};

// For X = 1 + 2j and Y = 3 + 4j this gives T = 11 and Q = -2. Swapping the two spectra would flip
// the sign of Q but not of T.
inline Cross cross(const float* X, const float* Y, int k) {
    const float a = X[2 * k], b = X[2 * k + 1], c = Y[2 * k], d = Y[2 * k + 1];
    return {a * c + b * d, a * d - b * c};
}

// T is kept only while the time offset T / |X_k|^2 stays within half the window.
inline float timeWithinWindow(const float* X, int k, float t, float halfLength) {
    const float a = X[2 * k], b = X[2 * k + 1];
    // Multiplying instead of dividing keeps empty bins free of 0 / 0. With |X_k|^2 = 4 and
    // halfLength = 10, T = 40 is kept and T = 41 becomes 0.
    return std::fabs((a * a + b * b) * halfLength) >= std::fabs(t) ? t : 0.0f;
}

}  // namespace

void reassignTime(float* TR, int n, const float* X, const float* Y, float halfLength) {
    // TR stays undivided by |X_k|^2, so a reader wanting the offset in samples has to divide by
    // it.
    for (int k = 1; k < n - 1; ++k) TR[k] = timeWithinWindow(X, k, cross(X, Y, k).t, halfLength);
    TR[0] = 0.0f;
    TR[n - 1] = 0.0f;
}

void reassignTimeAndCross(float* TR, float* DD, int n, const float* X, const float* Y, float halfLength) {
    for (int k = 1; k < n - 1; ++k) {
        const Cross c = cross(X, Y, k);
        TR[k] = timeWithinWindow(X, k, c.t, halfLength);
        // Uses the unlimited T, so DD equals |X_k|^2 |Y_k|^2 even where TR was set to 0; the
        // values 11 and -2 give 125 = 5 x 25.
        DD[k] = c.t * c.t + c.q * c.q;
    }
    TR[0] = 0.0f;
    TR[n - 1] = 0.0f;
    DD[0] = halfLength;
    DD[n - 1] = 0.0f;
}

// Produces the same DD as reassignTimeAndCross without TR, so a change to one must be made in
// both. Here halfLength only fills the first element.
void reassignCross(float* DD, int n, const float* X, const float* Y, float halfLength) {
    for (int k = 1; k < n - 1; ++k) {
        const Cross c = cross(X, Y, k);
        DD[k] = c.t * c.t + c.q * c.q;
    }
    DD[0] = halfLength;
    DD[n - 1] = 0.0f;
}

void reassignFrequency(float* FR, int n, const float* X, const float* Y) {
    // With n = N/2 + 1, cartToPolarFreqReassigned reads just these inner values and does the
    // division by the bin's power itself.
    for (int k = 1; k < n - 1; ++k) FR[k] = cross(X, Y, k).q;
    FR[0] = 0.0f;
    FR[n - 1] = 0.0f;
}

// The FFT service: every discrete Fourier transform of the program, real and complex, in single and
// double precision, over plans cached per length and shared by all threads.
//
// Conventions: forward X[k] = sum x[j] e^(-2 pi i j k / n), unscaled; inverse scaled by 1/n.
// Real spectra use the packed layout of n values: element 0 the DC value, element 1 the Nyquist value
// (for odd n the imaginary part of the highest bin, whose real part is the last element), then the real
// and imaginary parts of bins 1, 2, ... Complex buffers hold n interleaved (re, im) pairs.
//
// The entries never throw and never print: they return false on any failure and leave the caches as
// they found them. An inverse real transform of odd length leaves b reordered (bin m's imaginary part
// moved to the end); callers treat b as scratch there.
#pragma once

#include <complex>
#include <vector>

namespace spekra {

// What a caller holds between transforms so that repeated calls of one length take no lock.
// Use only through newPlanHandle / releasePlanHandle / deletePlanHandle; one thread at a time.
struct PlanHandle {
    static constexpr int kSingle = 0;
    static constexpr int kDouble = 1;
    static constexpr int kNothing = 2;

    int precision = kNothing;
    int length = 0;
    void* plan = nullptr;  // the held plan of that precision
};

// Null when memory runs out; a null handle still works, as "no handle".
PlanHandle* newPlanHandle();
// Gives back the held plan; the handle then holds nothing. A null handle is ignored.
void releasePlanHandle(PlanHandle* handle);
// Gives back the held plan and frees the handle. A null handle is ignored.
void deletePlanHandle(PlanHandle* handle);

// direction 1: forward, a into b; -1: inverse, b into a, scaled by 1/n. a may equal b.
bool realfft(float* a, float* b, int n, int direction, PlanHandle* handle);
// Forward real transform into b of x[j] w[j] for j < count, zero-padded to n values (count <= n):
// the same n packed values as forming that product in a buffer and transforming it with realfft.
// b must hold n + 2 floats; the last two are scratch.
bool realfftOfProduct(const float* x, const float* w, int count, int n, float* b, PlanHandle* handle);
// Inverse real transform of the packed spectrum in data (n + 2 floats; the last two and the
// spectrum are scratch) into data itself, each sample then multiplied by w[j] for j < count
// (count <= n): the same n values as realfft(data, data, n, -1) followed by that product.
bool realInverseWindowed(float* data, int n, const float* w, int count, PlanHandle* handle);
bool complexfft(float* a, float* b, int n, int direction, PlanHandle* handle);
bool realfft_double(double* a, double* b, int n, int direction, PlanHandle* handle);
bool complexfft_double(double* a, double* b, int n, int direction, PlanHandle* handle);

// Moves the time origin of a spectrum by (w - 1)/2 samples: pair 0 is copied, pair k is multiplied by
// e^(i s' k d) with d = (w - 1) pi / N and s' the sign of s (s >= 0 counts as +1). Works in place.
// Returns the end of the output.
std::complex<float>* spectrumCenterShift(const std::complex<float>* in, const std::complex<float>* inEnd,
                                         std::complex<float>* out, int w, int N, int s);
std::complex<double>* spectrumCenterShift(const std::complex<double>* in, const std::complex<double>* inEnd,
                                          std::complex<double>* out, int w, int N, int s);

// The same shift on phases read with stride si and written with stride so; results in [-pi, pi).
void phaseCenterShift(const float* in, const float* inEnd, int si, float* out, int so, int w, int N, int s);

// Packed spectrum [first, last) of even n values into n/2 + 1 (amplitude, phase) pairs (n + 2 floats).
void spectrumToPolar(const float* first, const float* last, float* out);
// n/2 + 1 (amplitude, phase) pairs [first, last) into a packed spectrum of n floats.
void polarToSpectrum(const float* first, const float* last, float* out);

namespace testing {

// A read-only view of one cache entry, for tests: its length, the callers holding one of its plans,
// and its plans.
struct EntryView {
    int n;
    int users;
    int plans;
};

// The entries of one precision's cache (PlanHandle::kSingle or kDouble), front first.
std::vector<EntryView> cacheEntries(int precision);

// Makes every transform (single or double precision) of one kind (complex or real) and length n fail on the
// calling thread, as when FFTW cannot plan it; n = 0 ends that. For the error paths of callers.
void failTransforms(bool complex, int n);

}  // namespace testing

}  // namespace spekra

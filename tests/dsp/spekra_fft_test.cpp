/*
 * Checks the spekra transforms and spectrum functions against a reference DFT, a bit-exact
 * recurrence, or a second route to the same result. Templated helpers reach the float and double
 * entry points through Service<T>, so one body covers both precisions. A forward call reads the
 * first buffer and writes the second, and an inverse call goes the other way, so the direction
 * decides where a test puts its input and looks for its result. The plan cache outlives a single
 * test, which is why tests that count plans or users depend on handles being released before the
 * next one runs. The last group needs no plans except to make its input spectra.
 */
#include "dsp/spekra_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsp/fft_reference.h"
#include "platform/thread.h"

// Reachable at exit, like a handle lost on an error path (external, so the store is kept).
spekra::PlanHandle* gSpekraLeftHeld = nullptr;

namespace {

using fftref::Spectrum;

// A test buffer that starts a chosen number of elements past a 64-byte boundary.
template <typename T>
struct OffsetBuffer {
    // The 64 spare bytes pay for rounding the start address up, which skips at most 63 bytes, so
    // count elements still fit behind the offset.
    std::vector<unsigned char> storage;
    // Points into storage of this same object, so it is valid only as long as that storage lives.
    T* data;
    OffsetBuffer(std::size_t count, std::size_t offset) : storage((count + offset) * sizeof(T) + 64) {
        auto address = reinterpret_cast<std::uintptr_t>(storage.data());
        // Adding 63 and clearing the low six bits rounds up to a multiple of 64: 0x1010 becomes
        // 0x1040, and 0x1040 stays as it is.
        address = (address + 63) & ~std::uintptr_t(63);
        // The offset counts elements, not bytes: an offset of 1 is 4 bytes past the boundary for
        // float and 8 bytes for double.
        data = reinterpret_cast<T*>(address) + offset;
    }
};

// Declared without a body, so using it with a type other than the two specialised below fails to
// compile.
template <typename T>
struct Service;

template <>
struct Service<float> {
    static bool real(float* a, float* b, int n, int d, spekra::PlanHandle* h) { return spekra::realfft(a, b, n, d, h); }
    static bool complex(float* a, float* b, int n, int d, spekra::PlanHandle* h) {
        return spekra::complexfft(a, b, n, d, h);
    }
    // Both limits are relative. The round trip limit is scaled by the largest input magnitude and
    // the forward limit by the largest magnitude in the reference spectrum.
    static constexpr double kRoundTrip = 4e-6;
    static constexpr double kForward = 1e-5;
};

template <>
struct Service<double> {
    static bool real(double* a, double* b, int n, int d, spekra::PlanHandle* h) {
        return spekra::realfft_double(a, b, n, d, h);
    }
    static bool complex(double* a, double* b, int n, int d, spekra::PlanHandle* h) {
        return spekra::complexfft_double(a, b, n, d, h);
    }
    static constexpr double kRoundTrip = 1e-13;
    static constexpr double kForward = 1e-12;
};

// Precision 0 selects the single precision entries and 1 the double ones. Each comparison adds 0
// or 1, so the result is the number of entries with length n.
int entryCount(int precision, int n) {
    int count = 0;
    for (const auto& e : spekra::testing::cacheEntries(precision)) count += e.n == n;
    return count;
}

// A length without an entry gives zero plans and zero users, so callers can take a baseline before
// the first transform of that length.
spekra::testing::EntryView entryOf(int precision, int n) {
    for (const auto& e : spekra::testing::cacheEntries(precision)) {
        if (e.n == n) return e;
    }
    return {n, 0, 0};
}

// ---- layout and conventions ----

TEST(SpekraFft, CosineLandsInOneBin) {
    std::vector<float> a(8), b(8);
    // One cosine cycle over 8 samples puts 8 / 2 = 4 into the real part of bin 1. That part is
    // expected at element 2, because elements 0 and 1 hold the two purely real bins, DC and
    // Nyquist.
    for (int j = 0; j < 8; ++j) a[j] = static_cast<float>(std::cos(2.0 * M_PI * j / 8.0));
    ASSERT_TRUE(spekra::realfft(a.data(), b.data(), 8, 1, nullptr));
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(b[i], i == 2 ? 4.0 : 0.0, 1e-6) << "element " << i;
}

TEST(SpekraFft, OddLengthPackingAndInverseReorder) {
    const std::vector<float> x = {0.5f, -1.25f, 2.0f, 0.75f, -0.3f};
    const Spectrum X = fftref::dft(fftref::realToComplex(x));
    std::vector<float> a = x, b(5);
    ASSERT_TRUE(spekra::realfft(a.data(), b.data(), 5, 1, nullptr));
    // An odd length has no Nyquist bin, so element 1 carries the imaginary part of the last bin
    // instead. For n = 5 the order is R0, I2, R1, I1, R2.
    const double expected[5] = {X[0].real(), X[2].imag(), X[1].real(), X[1].imag(), X[2].real()};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(b[i], expected[i], 1e-5) << "element " << i;
    EXPECT_EQ(a, x);

    // The value 99 is far from the samples in x, so an element the inverse failed to write would
    // show up.
    std::vector<float> back(5, 99.0f);
    // Saved before the call because an odd-length inverse rearranges its source b. The order
    // expected afterwards is built from this copy.
    const std::vector<float> packed = b;
    ASSERT_TRUE(spekra::realfft(back.data(), b.data(), 5, -1, nullptr));
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(back[i], x[i], 1e-6);
    const std::vector<float> reordered = {packed[0], packed[2], packed[3], packed[4], packed[1]};
    EXPECT_EQ(b, reordered);  // [R0, R1, I1, R2, I2]
}

TEST(SpekraFft, LengthsOneAndTwoStayInsideTheirBuffers) {
    // Heap buffers of exactly n elements: the sanitizer build catches any access past them.
    std::unique_ptr<float[]> a(new float[2]{3.0f, -1.0f}), b(new float[2]);
    ASSERT_TRUE(spekra::realfft(a.get(), b.get(), 2, 1, nullptr));
    // For n = 2 the spectrum is the sum and the difference: 3 + (-1) = 2 and 3 - (-1) = 4.
    EXPECT_FLOAT_EQ(b[0], 2.0f);
    EXPECT_FLOAT_EQ(b[1], 4.0f);
    // The inverse includes the division by n: (2 + 4) / 2 = 3 and (2 - 4) / 2 = -1.
    ASSERT_TRUE(spekra::realfft(a.get(), b.get(), 2, -1, nullptr));
    EXPECT_FLOAT_EQ(a[0], 3.0f);
    EXPECT_FLOAT_EQ(a[1], -1.0f);

    std::unique_ptr<float[]> one(new float[1]{-2.5f}), spec(new float[1]{0.0f});
    // A transform of length 1 is the identity in both directions, and the real one may touch just
    // a single element.
    ASSERT_TRUE(spekra::realfft(one.get(), spec.get(), 1, 1, nullptr));
    EXPECT_EQ(spec[0], -2.5f);
    ASSERT_TRUE(spekra::realfft(one.get(), spec.get(), 1, -1, nullptr));
    EXPECT_EQ(one[0], -2.5f);
    std::unique_ptr<double[]> oneD(new double[1]{7.0}), specD(new double[1]{0.0});
    ASSERT_TRUE(spekra::realfft_double(oneD.get(), specD.get(), 1, 1, nullptr));
    EXPECT_EQ(specD[0], 7.0);
    std::unique_ptr<double[]> c(new double[2]{1.5, -0.5}), cs(new double[2]);
    // One complex value takes two doubles, so n = 1 here means buffers of two elements.
    ASSERT_TRUE(spekra::complexfft_double(c.get(), cs.get(), 1, 1, nullptr));
    EXPECT_EQ(cs[0], 1.5);
    EXPECT_EQ(cs[1], -0.5);
}

TEST(SpekraFft, BetweenBuffersLeavesTheSourceAlone) {
    // One even and one odd length, since the inverse treats its source differently for the two.
    for (int n : {16, 15}) {
        SCOPED_TRACE(n);
        const auto x = fftref::randomSignal<float>(n, 3);
        std::vector<float> a = x, b(n);
        ASSERT_TRUE(spekra::realfft(a.data(), b.data(), n, 1, nullptr));
        EXPECT_EQ(a, x);
        const std::vector<float> spectrum = b;
        ASSERT_TRUE(spekra::realfft(a.data(), b.data(), n, -1, nullptr));
        if (n % 2 == 0) {
            EXPECT_EQ(b, spectrum);  // only odd lengths may reorder b
        }
        const auto xd = fftref::randomSignal<double>(n, 4);
        std::vector<double> ad = xd, bd(n);
        ASSERT_TRUE(spekra::realfft_double(ad.data(), bd.data(), n, 1, nullptr));
        EXPECT_EQ(ad, xd);
        const std::vector<double> spectrumD = bd;
        ASSERT_TRUE(spekra::realfft_double(ad.data(), bd.data(), n, -1, nullptr));
        if (n % 2 == 0) {
            EXPECT_EQ(bd, spectrumD);
        }
    }
}

// ---- accuracy over lengths, precisions, kinds and placements ----

template <typename T>
void checkAccuracy(int n, bool complexKind, bool inPlace) {
    // The ASSERT macros return from the enclosing function only, which therefore has to return
    // void. A failed combination ends this helper, and the loops in the calling test go on with
    // the next one.
    SCOPED_TRACE(testing::Message() << "n " << n << (complexKind ? " complex" : " real")
                                    << (inPlace ? " in place" : " between buffers") << " "
                                    << (sizeof(T) == 4 ? "float" : "double"));
    // The length n counts complex values for the complex kind, so its buffers hold 2n elements as
    // real and imaginary pairs.
    const std::size_t count = complexKind ? 2 * std::size_t(n) : std::size_t(n);
    const auto x = fftref::randomSignal<T>(count, 1000 + n);
    std::vector<T> a = x, b(count);
    // In place, the output is the input buffer itself. The untouched copy in x then remains the
    // only record of the input for the comparisons below.
    T* out = inPlace ? a.data() : b.data();
    const auto fft = complexKind ? Service<T>::complex : Service<T>::real;
    ASSERT_TRUE(fft(a.data(), out, n, 1, nullptr));

    // Longer inputs skip the reference comparison and are judged by the round trip alone. Of the
    // lengths used here this concerns 65536.
    if (n <= 4096) {
        Spectrum input(n);
        for (int j = 0; j < n; ++j) input[j] = complexKind ? std::complex<double>(x[2 * j], x[2 * j + 1]) : x[j];
        const Spectrum X = fftref::dft(input);
        // The error in a bin is measured against the largest bin, not against the bin itself,
        // because a bin close to zero would make a per-bin relative limit meaningless.
        double peak = 0.0;
        for (const auto& v : X) peak = std::max(peak, std::abs(v));
        std::vector<double> expected;
        if (complexKind) {
            for (const auto& v : X) {
                expected.push_back(v.real());
                expected.push_back(v.imag());
            }
        } else {
            // The reference yields n complex bins, while the real transform returns n packed
            // values, so the reference has to be packed the same way before comparing.
            expected = fftref::pack(X);
        }
        EXPECT_LE(fftref::maxAbsDiff(out, expected, count), Service<T>::kForward * peak);
    }

    // Reads the spectrum from out and writes the samples to a, which are one buffer in the
    // in-place case. The inverse is already scaled, so the result is compared with x directly.
    ASSERT_TRUE(fft(a.data(), out, n, -1, nullptr));
    EXPECT_LE(fftref::maxAbsDiff(a.data(), x, count), Service<T>::kRoundTrip * fftref::maxAbs(x, count));
}

TEST(SpekraFft, AccuracyAgainstAReferenceDft) {
    // The lengths mix 1, small primes, powers of two and other composites. Each one runs as real
    // and complex, in place and between buffers, in both precisions.
    for (int n : {1, 2, 3, 5, 8, 17, 100, 1000, 1024, 4096, 65536}) {
        for (bool complexKind : {false, true}) {
            for (bool inPlace : {false, true}) {
                checkAccuracy<float>(n, complexKind, inPlace);
                checkAccuracy<double>(n, complexKind, inPlace);
            }
        }
    }
}

TEST(SpekraFft, ComplexForwardThenInverse) {
    const int n = 12;
    const auto x = fftref::randomSignal<float>(2 * n, 9);
    Spectrum input(n);
    // Complex data is interleaved, with the real part of value j at element 2j and its imaginary
    // part at 2j + 1. The spectrum uses the same layout with bins in natural order.
    for (int j = 0; j < n; ++j) input[j] = {x[2 * j], x[2 * j + 1]};
    const Spectrum X = fftref::dft(input);
    std::vector<float> a = x, b(2 * n);
    ASSERT_TRUE(spekra::complexfft(a.data(), b.data(), n, 1, nullptr));
    for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(b[2 * k], X[k].real(), 1e-5);
        EXPECT_NEAR(b[2 * k + 1], X[k].imag(), 1e-5);
    }
    ASSERT_TRUE(spekra::complexfft(a.data(), b.data(), n, -1, nullptr));
    for (int j = 0; j < 2 * n; ++j) EXPECT_NEAR(a[j], x[j], 1e-6);
}

// ---- determinism ----

template <typename T>
void checkDeterminism(bool complexKind, int n) {
    const std::size_t count = complexKind ? 2 * std::size_t(n) : std::size_t(n);
    const auto x = fftref::randomSignal<T>(count, 77);
    const auto fft = complexKind ? Service<T>::complex : Service<T>::real;
    // Filled by the forward run at offset 0. Every later forward result in this function is
    // compared with it.
    std::vector<T> first;
    for (std::size_t offset = 0; offset < 4; ++offset) {
        for (bool inverse : {false, true}) {
            OffsetBuffer<T> a(count, offset), b(count, offset);
            // The inverse reads its input from b, so the data goes there when the direction is
            // reversed.
            std::copy(x.begin(), x.end(), inverse ? b.data : a.data);
            ASSERT_TRUE(fft(a.data, b.data, n, inverse ? -1 : 1, nullptr));
            const T* result = inverse ? a.data : b.data;
            std::vector<T> got(result, result + count);
            if (first.empty() && !inverse) first = got;
            if (!inverse) {
                // Comparing bytes is stricter than comparing values: it tells 0.0 from -0.0, and
                // it accepts NaN only with the same bits.
                EXPECT_EQ(0, std::memcmp(got.data(), first.data(), count * sizeof(T))) << offset;
            }
        }
    }
    // Repeated calls, and a call served by the entry's second plan while a handle holds the first.
    spekra::PlanHandle* holder = spekra::newPlanHandle();
    std::vector<T> a = x, b(count);
    ASSERT_TRUE(fft(a.data(), b.data(), n, 1, holder));
    EXPECT_EQ(0, std::memcmp(b.data(), first.data(), count * sizeof(T)));
    // Clears the previous result, so that the next comparison cannot succeed on values left over
    // from the call before it.
    std::fill(b.begin(), b.end(), T(0));
    ASSERT_TRUE(fft(a.data(), b.data(), n, 1, nullptr));
    EXPECT_EQ(0, std::memcmp(b.data(), first.data(), count * sizeof(T)));
    // The holder still occupies one plan, so the call without a handle had to use another. The
    // check is "at least 2" because the cache may already have had more plans for this length.
    EXPECT_GE(entryOf(sizeof(T) == 4 ? 0 : 1, n).plans, 2);
    spekra::deletePlanHandle(holder);
}

TEST(SpekraFft, SameInputGivesTheSameBitsFromAnyAlignmentAndPlan) {
    for (int n : {1000, 1024, 77}) {
        SCOPED_TRACE(n);
        checkDeterminism<float>(false, n);
        checkDeterminism<float>(true, n);
        checkDeterminism<double>(false, n);
        checkDeterminism<double>(true, n);
    }
}

// The transform of a windowed block formed in the plan's own input: the bits of forming the
// product in a buffer, zero-padding it and transforming that, for even and odd lengths, full and
// part-filled blocks, with and without a handle.
TEST(SpekraFft, ProductTransformEqualsTheTransformOfTheProduct) {
    // Here n is the transform length and count the number of windowed samples. The remaining n -
    // count inputs are taken as zero.
    struct Case {
        int n;
        int count;
    };
    spekra::PlanHandle* handle = spekra::newPlanHandle();
    for (const Case c : {Case{1024, 1024}, Case{1024, 1001}, Case{77, 77}, Case{77, 40}, Case{16, 0}, Case{2, 1},
                         Case{1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.count);
        // The extra element keeps the vectors non-empty when count is 0, so that data() still
        // yields a usable pointer.
        const std::vector<float> x = fftref::randomSignal<float>(c.count + 1, 21);
        const std::vector<float> w = fftref::randomSignal<float>(c.count + 1, 22);
        // Starting from zeros provides the padding: with n = 77 and count = 40, elements 40 to 76
        // stay 0 in the reference input.
        std::vector<float> product(c.n, 0.0f), expected(c.n);
        for (int j = 0; j < c.count; ++j) product[j] = x[j] * w[j];
        ASSERT_TRUE(spekra::realfft(product.data(), expected.data(), c.n, 1, nullptr));
        // The cast gives both list elements the same type. A bare nullptr next to a PlanHandle
        // pointer would not form an initializer list.
        for (spekra::PlanHandle* h : {static_cast<spekra::PlanHandle*>(nullptr), handle}) {
            // Straight into an output aligned as the plan's, and through the copy otherwise.
            for (std::size_t offset : {0, 1, 4}) {
                OffsetBuffer<float> b(c.n + 2, offset);
                // Any of the n output elements left unwritten keeps its NaN and fails the byte
                // comparison. The two elements past n are not compared.
                std::fill(b.data, b.data + c.n + 2, NAN);
                ASSERT_TRUE(spekra::realfftOfProduct(x.data(), w.data(), c.count, c.n, b.data, h));
                EXPECT_EQ(0, std::memcmp(b.data, expected.data(), c.n * sizeof(float))) << offset;
            }
        }
    }
    // The refused calls below are all given this b or a null output, and the value 3 makes a stray
    // write visible in the comparison that follows them.
    std::vector<float> x(8, 1.0f), b(10, 3.0f);
    for (spekra::PlanHandle* h : {static_cast<spekra::PlanHandle*>(nullptr), handle}) {
        EXPECT_FALSE(spekra::realfftOfProduct(x.data(), x.data(), 9, 8, b.data(), h));   // more values than n
        EXPECT_FALSE(spekra::realfftOfProduct(x.data(), x.data(), -1, 8, b.data(), h));
        EXPECT_FALSE(spekra::realfftOfProduct(x.data(), x.data(), 0, 0, b.data(), h));
        EXPECT_FALSE(spekra::realfftOfProduct(nullptr, x.data(), 4, 8, b.data(), h));
        EXPECT_FALSE(spekra::realfftOfProduct(x.data(), x.data(), 4, 8, nullptr, h));
    }
    EXPECT_EQ(b, std::vector<float>(10, 3.0f));
    // The arguments of the next call are valid, so the refusal has to come from the hook set for
    // length 8. The hook is set back to 0 straight after that call, ahead of any further
    // transform.
    spekra::testing::failTransforms(false, 8);
    EXPECT_FALSE(spekra::realfftOfProduct(x.data(), x.data(), 8, 8, b.data(), nullptr));
    spekra::testing::failTransforms(false, 0);
    EXPECT_EQ(b, std::vector<float>(10, 3.0f));
    spekra::deletePlanHandle(handle);
}

// The inverse with the window applied in its scaling pass: the bits of the plain inverse followed
// by the window, for even and odd lengths, windows shorter than the frame or none, buffers aligned
// as the plan's array or not, with and without a handle, and NaN in the spectrum or NaN and
// infinity in the window (never both: which of two NaNs a product keeps is the compiler's choice).
TEST(SpekraFft, WindowedInverseEqualsTheInverseThenTheWindow) {
    enum Special { kNone, kInWindow, kInSpectrum };
    struct Case {
        int n;
        int count;
        Special special;
    };
    spekra::PlanHandle* handle = spekra::newPlanHandle();
    for (const Case c : {Case{1024, 1024, kNone}, Case{1024, 1001, kInWindow}, Case{1024, 0, kNone},
                         Case{1000, 999, kNone}, Case{64, 64, kInWindow}, Case{64, 64, kInSpectrum},
                         Case{77, 77, kNone}, Case{77, 40, kInWindow}, Case{16, 3, kNone}, Case{2, 2, kNone},
                         Case{1, 1, kNone}}) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.count);
        std::vector<float> spectrum = fftref::randomSignal<float>(c.n + 2, 31);
        std::vector<float> w = fftref::randomSignal<float>(c.count + 1, 32);
        if (c.special == kInWindow) {
            // The two special values land on different elements: a count of 1001 puts NaN at 500
            // and minus infinity at 333. The smallest count used with this setting is 40, giving
            // 20 and 13.
            w[c.count / 2] = NAN;
            w[c.count / 3] = -INFINITY;
        } else if (c.special == kInSpectrum) {
            spectrum[5] = NAN;
        }
        std::vector<float> expected = spectrum;
        // Runs on a copy, because the in-place inverse overwrites the spectrum and every variant
        // below needs the original again.
        ASSERT_TRUE(spekra::realfft(expected.data(), expected.data(), c.n, -1, nullptr));
        // Only the first count elements are windowed. Those after them keep the plain inverse, so
        // they are expected to be scaled by 1/n but not zeroed; with count 0 that holds for the
        // whole frame.
        for (int j = 0; j < c.count; ++j) expected[j] *= w[j];
        for (spekra::PlanHandle* h : {static_cast<spekra::PlanHandle*>(nullptr), handle}) {
            for (std::size_t offset : {0, 1, 4}) {
                OffsetBuffer<float> data(c.n + 2, offset);
                // Loaded anew for each handle and offset, since the call replaces the spectrum
                // with samples.
                std::copy(spectrum.begin(), spectrum.end(), data.data);
                ASSERT_TRUE(spekra::realInverseWindowed(data.data, c.n, w.data(), c.count, h));
                EXPECT_EQ(0, std::memcmp(data.data, expected.data(), c.n * sizeof(float))) << offset;
            }
        }
    }
    std::vector<float> data(10, 3.0f), w(10, 1.0f);
    for (spekra::PlanHandle* h : {static_cast<spekra::PlanHandle*>(nullptr), handle}) {
        EXPECT_FALSE(spekra::realInverseWindowed(data.data(), 8, w.data(), 9, h));  // window longer than n
        EXPECT_FALSE(spekra::realInverseWindowed(data.data(), 8, w.data(), -1, h));
        EXPECT_FALSE(spekra::realInverseWindowed(data.data(), 0, w.data(), 0, h));
        // A null window is refused when count says there are values to read from it.
        EXPECT_FALSE(spekra::realInverseWindowed(data.data(), 8, nullptr, 4, h));
        EXPECT_FALSE(spekra::realInverseWindowed(nullptr, 8, w.data(), 4, h));
    }
    EXPECT_EQ(data, std::vector<float>(10, 3.0f));
    // As in the product test, a valid call has to report the failure and leave its data alone.
    // This matters more here, where the buffer is input and output at once and a partial result
    // would destroy the spectrum.
    spekra::testing::failTransforms(false, 8);
    EXPECT_FALSE(spekra::realInverseWindowed(data.data(), 8, w.data(), 8, nullptr));
    spekra::testing::failTransforms(false, 0);
    EXPECT_EQ(data, std::vector<float>(10, 3.0f));
    spekra::deletePlanHandle(handle);
}

// ---- failures ----

TEST(SpekraFft, BadDirectionOrLengthChangesNothing) {
    std::vector<float> a = fftref::randomSignal<float>(32, 5), b = fftref::randomSignal<float>(32, 6);
    const std::vector<float> a0 = a, b0 = b;
    std::vector<double> ad(32, 1.0), bd(32, 2.0);
    spekra::PlanHandle* handle = spekra::newPlanHandle();
    // Runs with and without a handle, because a handle that holds nothing yet must not change how
    // arguments are checked.
    for (spekra::PlanHandle* h : {static_cast<spekra::PlanHandle*>(nullptr), handle}) {
        // Only 1 and -1 are directions, so a magnitude other than 1 is refused instead of being
        // read by its sign.
        for (int direction : {0, 2, -2}) {
            EXPECT_FALSE(spekra::realfft(a.data(), b.data(), 16, direction, h));
            EXPECT_FALSE(spekra::complexfft(a.data(), b.data(), 16, direction, h));
            EXPECT_FALSE(spekra::realfft_double(ad.data(), bd.data(), 16, direction, h));
            EXPECT_FALSE(spekra::complexfft_double(ad.data(), bd.data(), 16, direction, h));
        }
        for (int n : {0, -8}) {
            EXPECT_FALSE(spekra::realfft(a.data(), b.data(), n, 1, h));
            EXPECT_FALSE(spekra::complexfft(a.data(), b.data(), n, -1, h));
            EXPECT_FALSE(spekra::realfft_double(ad.data(), bd.data(), n, 1, h));
            EXPECT_FALSE(spekra::complexfft_double(ad.data(), bd.data(), n, -1, h));
            // A refused length must not leave an entry behind in either precision's cache.
            EXPECT_EQ(entryCount(0, n), 0);
            EXPECT_EQ(entryCount(1, n), 0);
        }
    }
    EXPECT_EQ(0, std::memcmp(a.data(), a0.data(), a.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(b.data(), b0.data(), b.size() * sizeof(float)));
    EXPECT_EQ(ad, std::vector<double>(32, 1.0));
    EXPECT_EQ(bd, std::vector<double>(32, 2.0));
    EXPECT_TRUE(spekra::realfft(a.data(), b.data(), 16, 1, nullptr));
    // The handle went through all the refused calls above and must still be able to take a plan.
    EXPECT_TRUE(spekra::realfft(a.data(), b.data(), 16, 1, handle));
    spekra::deletePlanHandle(handle);
}

// ---- cache and handles ----

TEST(SpekraFftCache, HeldPlanIsNotSharedAndIsGivenBack) {
    std::vector<float> a = fftref::randomSignal<float>(2048, 8), b(2048);
    // May be 0 or more, depending on which tests ran before in this process, so the expectations
    // below are built from it.
    const int plansBefore = entryOf(0, 1024).plans;
    spekra::PlanHandle* handle = spekra::newPlanHandle();
    ASSERT_TRUE(spekra::realfft(a.data(), b.data(), 1024, 1, handle));
    // Exactly 1 means that this handle is the only holder, which relies on earlier tests having
    // given their plans back.
    EXPECT_EQ(entryOf(0, 1024).users, 1);
    ASSERT_TRUE(spekra::realfft(a.data(), b.data(), 1024, 1, nullptr));  // needs a second plan
    // The second call cannot use the held plan. If 0 or 1 plans existed before, there are now 2;
    // if 3 existed, an idle one serves and the count stays at 3.
    EXPECT_EQ(entryOf(0, 1024).plans, std::max(plansBefore, 2));
    EXPECT_EQ(entryOf(0, 1024).users, 1);
    spekra::releasePlanHandle(handle);
    // Releasing empties the handle but does not destroy it, so it still needs deletePlanHandle at
    // the end.
    EXPECT_EQ(handle->plan, nullptr);
    EXPECT_EQ(handle->precision, spekra::PlanHandle::kNothing);
    // With the plan given back, calls one after another are served from idle plans, so the plan
    // count must not grow.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(spekra::realfft(a.data(), b.data(), 1024, 1, nullptr));
    EXPECT_EQ(entryOf(0, 1024).plans, std::max(plansBefore, 2));
    EXPECT_EQ(entryOf(0, 1024).users, 0);
    spekra::deletePlanHandle(handle);
}

TEST(SpekraFftCache, HandleFollowsLengthAndPrecision) {
    std::vector<float> a = fftref::randomSignal<float>(2048, 8), b(2048);
    std::vector<double> ad(2048, 0.5), bd(2048);
    // These calls make sure an entry with at least one idle plan exists for each length and
    // precision used below. The baselines are read after them, and later changes are measured as
    // differences.
    ASSERT_TRUE(spekra::realfft(a.data(), b.data(), 512, 1, nullptr));
    ASSERT_TRUE(spekra::realfft(a.data(), b.data(), 1024, 1, nullptr));
    ASSERT_TRUE(spekra::realfft_double(ad.data(), bd.data(), 1024, 1, nullptr));
    const int users512 = entryOf(0, 512).users, users1024 = entryOf(0, 1024).users;
    const int usersDouble = entryOf(1, 1024).users;
    const int plans1024 = entryOf(0, 1024).plans;

    spekra::PlanHandle* handle = spekra::newPlanHandle();
    ASSERT_TRUE(spekra::realfft(a.data(), b.data(), 512, 1, handle));
    EXPECT_EQ(entryOf(0, 512).users, users512 + 1);
    ASSERT_TRUE(spekra::realfft(a.data(), b.data(), 1024, 1, handle));
    // A handle holds one plan at a time: moving to length 1024 gives the plan of length 512 back.
    EXPECT_EQ(entryOf(0, 512).users, users512);
    EXPECT_EQ(entryOf(0, 1024).users, users1024 + 1);
    ASSERT_TRUE(spekra::complexfft(a.data(), b.data(), 1024, 1, handle));  // the same plan serves
    EXPECT_EQ(entryOf(0, 1024).users, users1024 + 1);
    // Unchanged, because the handle took an idle plan left by the first calls and the complex
    // transform reuses the one already held.
    EXPECT_EQ(entryOf(0, 1024).plans, plans1024);
    // The length stays the same, so this switch shows that precision alone is enough to make the
    // handle change plans.
    ASSERT_TRUE(spekra::realfft_double(ad.data(), bd.data(), 1024, 1, handle));
    EXPECT_EQ(entryOf(0, 1024).users, users1024);
    EXPECT_EQ(entryOf(1, 1024).users, usersDouble + 1);
    EXPECT_EQ(handle->precision, spekra::PlanHandle::kDouble);
    EXPECT_EQ(handle->length, 1024);

    spekra::releasePlanHandle(handle);
    EXPECT_EQ(entryOf(0, 512).users, users512);
    EXPECT_EQ(entryOf(0, 1024).users, users1024);
    EXPECT_EQ(entryOf(1, 1024).users, usersDouble);
    spekra::deletePlanHandle(handle);
    // Both functions accept a null handle and do nothing that needs one.
    spekra::releasePlanHandle(nullptr);
    spekra::deletePlanHandle(nullptr);
}

// ---- threads ----

struct ThreadCase {
    // The four fields choose one entry point, its length and its direction. The length counts
    // complex values when complexKind is set.
    bool complexKind;
    bool doublePrecision;
    int n;
    bool inverse;
};

struct CaseData {
    // Inputs are filled for both precisions, but a case runs in just one of them, so the expected
    // vector of the other precision stays empty.
    ThreadCase c;
    std::vector<float> inF;
    std::vector<double> inD;
    std::vector<float> expectF;
    std::vector<double> expectD;
};

std::size_t caseCount(const ThreadCase& c) { return c.complexKind ? 2 * std::size_t(c.n) : std::size_t(c.n); }

// Runs one case into out buffers; returns false on a service failure.
bool runCase(const CaseData& d, std::vector<float>& a, std::vector<float>& b, std::vector<double>& ad,
             std::vector<double>& bd, spekra::PlanHandle* h) {
    const ThreadCase& c = d.c;
    const int dir = c.inverse ? -1 : 1;
    // The input is copied in again on each run, because a caller's buffers still hold the data of
    // its previous case. The resize only sets the output length and may leave old values there for
    // the transform to overwrite.
    if (c.doublePrecision) {
        (c.inverse ? bd : ad).assign(d.inD.begin(), d.inD.end());
        (c.inverse ? ad : bd).resize(d.inD.size());
        return c.complexKind ? spekra::complexfft_double(ad.data(), bd.data(), c.n, dir, h)
                             : spekra::realfft_double(ad.data(), bd.data(), c.n, dir, h);
    }
    (c.inverse ? b : a).assign(d.inF.begin(), d.inF.end());
    (c.inverse ? a : b).resize(d.inF.size());
    return c.complexKind ? spekra::complexfft(a.data(), b.data(), c.n, dir, h)
                         : spekra::realfft(a.data(), b.data(), c.n, dir, h);
}

TEST(SpekraFftThreads, ManyThreadsGiveSingleThreadResults) {
    std::vector<CaseData> cases;
    for (bool complexKind : {false, true}) {
        for (bool doublePrecision : {false, true}) {
            for (int n : {256, 1024, 4096}) {
                for (bool inverse : {false, true}) {
                    CaseData d{{complexKind, doublePrecision, n, inverse}, {}, {}, {}, {}};
                    const std::size_t count = caseCount(d.c);
                    // The bool adds 0 or 1 to the seed, so a length of 1024 uses seed 1024 for
                    // real data and 1025 for complex data.
                    d.inF = fftref::randomSignal<float>(count, n + complexKind);
                    d.inD = fftref::randomSignal<double>(count, n + complexKind);
                    std::vector<float> a, b;
                    std::vector<double> ad, bd;
                    // Runs on this thread before the others start, so its output can serve as the
                    // single-thread reference.
                    EXPECT_TRUE(runCase(d, a, b, ad, bd, nullptr));
                    d.expectF = inverse ? a : b;
                    d.expectD = inverse ? ad : bd;
                    cases.push_back(std::move(d));
                }
            }
        }
    }
    constexpr int kThreads = 8;
    constexpr int kTransforms = 2000;
    // Each thread writes only its own element, and the totals are read after the joins, so no lock
    // is needed.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable t is copied because it changes while threads run. Everything else is
        // captured by reference and outlives the threads, since they are joined before this
        // function ends.
        threads.push_back(krv::platform::start_thread([&, t] {
            spekra::PlanHandle* handle = spekra::newPlanHandle();
            std::vector<float> a, b;
            std::vector<double> ad, bd;
            for (int i = 0; i < kTransforms; ++i) {
                // There are 24 cases, and 7 shares no factor with 24, so a thread meets every case
                // within 24 steps. Thread 0 goes through 0, 7, 14, 21, 4, and the others start
                // shifted by t.
                const CaseData& d = cases[(i * 7 + t) % cases.size()];
                // Odd steps use the handle. Odd case indices are the inverse ones and the step of
                // 7 alternates parity, so even threads run inverses with their handle and forwards
                // without it, while odd threads do the opposite.
                const bool ok = runCase(d, a, b, ad, bd, i % 2 ? handle : nullptr);
                const std::size_t count = caseCount(d.c);
                bool same;
                if (d.c.doublePrecision) {
                    same = std::memcmp((d.c.inverse ? ad : bd).data(), d.expectD.data(), count * sizeof(double)) == 0;
                } else {
                    same = std::memcmp((d.c.inverse ? a : b).data(), d.expectF.data(), count * sizeof(float)) == 0;
                }
                // Failures are only counted here and are reported from the main thread after the
                // joins.
                if (!ok || !same) ++mismatches[t];
            }
            // Gives back the plan this thread still holds; otherwise the user counts checked at
            // the end would not be zero.
            spekra::deletePlanHandle(handle);
        }));
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    // With all threads joined and their handles deleted, no plan of any length may still be marked
    // as in use.
    for (int precision : {0, 1}) {
        for (const auto& e : spekra::testing::cacheEntries(precision)) {
            EXPECT_EQ(e.users, 0) << e.n;
        }
    }
}

// ---- exit ----

struct HandleOwner {
    spekra::PlanHandle* handle = spekra::newPlanHandle();
    // Runs during process exit when the object is static, at a point where other statics may
    // already have been destroyed.
    ~HandleOwner() { spekra::deletePlanHandle(handle); }
};


void exitWithAHeldPlan() {
    std::vector<float> a(256, 1.0f), b(256);
    gSpekraLeftHeld = spekra::newPlanHandle();
    spekra::realfft(a.data(), b.data(), 256, 1, gSpekraLeftHeld);
    // std::exit destroys static objects but not the locals of this function, and the handle is
    // still holding its plan at that moment.
    std::exit(0);
}

void exitThroughAStaticThatDeletesItsHandle() {
    // Statics are destroyed in reverse order of construction. Any static first constructed inside
    // the transform below is therefore gone before owner deletes its handle.
    static HandleOwner owner;  // deletes its handle while the process exits
    std::vector<double> a(128, 1.0), b(128);
    spekra::complexfft_double(a.data(), b.data(), 64, 1, owner.handle);
    std::exit(0);
}

TEST(SpekraFftExitDeathTest, ExitDoesNotWaitForHeldPlans) {
    // This style runs the test binary again for each death test instead of continuing from a plain
    // fork, which matters when threads may have been started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code must be 0, and the empty pattern accepts any output on stderr. A process that
    // waited for the held plan would never get as far as exiting.
    EXPECT_EXIT(exitWithAHeldPlan(), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exitThroughAStaticThatDeletesItsHandle(), testing::ExitedWithCode(0), "");
}

// ---- spectrum functions ----

std::vector<float> hanning(int size) {
    std::vector<float> w(size);
    // Dividing by size - 1 makes the window symmetric with zeros at both ends, so size must be at
    // least 2. A size of 5 gives 0, 0.5, 1, 0.5, 0.
    for (int j = 0; j < size; ++j) w[j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * j / (size - 1)));
    return w;
}

TEST(SpekraSpectrum, CentreShiftMakesASymmetricFrameReal) {
    const int n = 1024;
    const auto w = hanning(n);
    std::vector<float> x(n), b(n);
    // Both the cosine and the window are symmetric about (1024 - 1) / 2 = 511.5. Moving the time
    // origin to that point leaves a spectrum with no imaginary part.
    for (int j = 0; j < n; ++j) x[j] = static_cast<float>(std::cos(2.0 * M_PI * 10.0 * (j - 511.5) / n)) * w[j];
    ASSERT_TRUE(spekra::realfft(x.data(), b.data(), n, 1, nullptr));
    // Viewed as pairs, the packed spectrum has bin k in pair k for k of 1 and above. Pair 0 holds
    // the two real values for DC and Nyquist.
    auto* pairs = reinterpret_cast<std::complex<float>*>(b.data());
    std::vector<std::complex<float>> centred(n / 2);
    // The return value is the end of the written output, which lets a caller find where the result
    // stops.
    EXPECT_EQ(spekra::spectrumCenterShift(pairs, pairs + n / 2, centred.data(), n, n, 1), centred.data() + n / 2);
    EXPECT_GT(centred[10].real(), 0.0f);
    EXPECT_LE(std::fabs(centred[10].imag()), 1e-5 * std::abs(centred[10]));
    // Pair 0 is copied and not rotated, because its two halves belong to different bins and do not
    // form one complex number.
    EXPECT_EQ(centred[0], pairs[0]);
}

TEST(SpekraSpectrum, CentreShiftThereAndBack) {
    const int n = 512;
    const auto x = fftref::randomSignal<float>(n, 21);
    auto* in = reinterpret_cast<const std::complex<float>*>(x.data());
    std::vector<std::complex<float>> there(n / 2), back(n / 2);
    spekra::spectrumCenterShift(in, in + n / 2, there.data(), 300, n, 1);
    // The direction -1 rotates by the opposite angles, so the same width and length must bring
    // back the input up to rounding.
    spekra::spectrumCenterShift(there.data(), there.data() + n / 2, back.data(), 300, n, -1);
    for (int k = 0; k < n / 2; ++k) EXPECT_LE(std::abs(back[k] - in[k]), 1e-6) << k;

    const auto xd = fftref::randomSignal<double>(n, 22);
    auto* ind = reinterpret_cast<const std::complex<double>*>(xd.data());
    std::vector<std::complex<double>> thereD(n / 2), backD(n / 2);
    spekra::spectrumCenterShift(ind, ind + n / 2, thereD.data(), 300, n, 1);
    spekra::spectrumCenterShift(thereD.data(), thereD.data() + n / 2, backD.data(), 300, n, -1);
    for (int k = 0; k < n / 2; ++k) EXPECT_LE(std::abs(backD[k] - ind[k]), 1e-6) << k;
}

// The rotation by recurrence, bin by bin: the values the shift must keep giving bit for bit.
template <typename T>
std::vector<std::complex<T>> recurrenceShift(const std::vector<std::complex<T>>& in, int w, int N, int s) {
    std::vector<std::complex<T>> out(in.size());
    if (in.empty()) return out;
    out[0] = in[0];
    // The angle per bin corresponds to a delay of (w - 1) / 2 samples: 2 pi / N times that delay.
    // With w and N both 1024 it is 1023 pi / 1024, about 3.1385.
    double step = (w - 1) * 6.283185307179586476925286766559 / (2.0 * N);
    if (s < 0) step = -step;
    const double stepRe = std::cos(step), stepIm = std::sin(step);
    // Starts at one step because the loop begins with bin 1.
    double rotRe = stepRe, rotIm = stepIm;
    for (size_t k = 1; k < in.size(); ++k) {
        // The product is formed in double and narrowed to T only when stored, so the precision of
        // T does not affect the rotation itself.
        const double re = in[k].real(), im = in[k].imag();
        out[k] = std::complex<T>(static_cast<T>(re * rotRe - im * rotIm), static_cast<T>(re * rotIm + im * rotRe));
        // Kept in a temporary because the update of rotIm still needs the old rotRe. The form of
        // these expressions matters too: an equivalent formula could round differently and change
        // the expected bits.
        const double nextRe = rotRe * stepRe - rotIm * stepIm;
        rotIm = rotRe * stepIm + rotIm * stepRe;
        rotRe = nextRe;
    }
    return out;
}

// Shifts of every length and step, between buffers and in place, calls for several steps taking
// turns and a longer call after a shorter one with the same step: always the recurrence's bits,
// special values included.
TEST(SpekraSpectrum, CentreShiftGivesTheRecurrenceBits) {
    struct Case {
        int count, w, N, s;
    };
    // Counts 5, 9 and 513 share one step and come in growing order, and 513 and 17 return to it
    // after other steps were used.
    const Case cases[] = {{1, 100, 64, 1},    {2, 100, 64, 1},      {3, 33, 64, -1},     {5, 1024, 1024, -1},
                          {9, 1024, 1024, -1}, {513, 1024, 1024, -1}, {513, 1024, 1024, 1}, {257, 301, 512, 1},
                          {1025, 2048, 2048, 1}, {2049, 4096, 4096, -1}, {513, 1024, 1024, -1}, {17, 1024, 1024, -1}};
    const float special[] = {NAN, INFINITY, -INFINITY, -0.0f, 3.4e38f, 1e-45f};
    // In the second round every step has been seen before, so results must not depend on whether a
    // step is new.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.count << " " << c.w << " " << c.N << " " << c.s);
            const auto x = fftref::randomSignal<float>(2 * c.count, 51 + c.count);
            std::vector<std::complex<float>> in(c.count);
            for (int k = 0; k < c.count; ++k) in[k] = {x[2 * k], x[2 * k + 1]};
            // The six special pairs start at count / 2. With a count of 12 they would fill
            // elements 6 to 11, the last valid one.
            if (c.count >= 12)
                for (int k = 0; k < 6; ++k) in[c.count / 2 + k] = {special[k], special[5 - k]};
            const auto expected = recurrenceShift(in, c.w, c.N, c.s);
            std::vector<std::complex<float>> out(c.count), inPlace = in;
            spekra::spectrumCenterShift(in.data(), in.data() + c.count, out.data(), c.w, c.N, c.s);
            spekra::spectrumCenterShift(inPlace.data(), inPlace.data() + c.count, inPlace.data(), c.w, c.N, c.s);
            for (int k = 0; k < c.count; ++k) {
                for (const auto* v : {&out[k], &inPlace[k]}) {
                    // Comparing bits lets a NaN match itself and tells the two zeros apart. A
                    // complex<float> has 8 bytes, so it fits one uint64_t, while the double
                    // version below is compared part by part.
                    ASSERT_EQ(std::bit_cast<uint64_t>(*v), std::bit_cast<uint64_t>(expected[k])) << k;
                }
            }

            std::vector<std::complex<double>> inD(c.count), outD(c.count);
            for (int k = 0; k < c.count; ++k) inD[k] = {double(x[2 * k]) * 1.1, double(x[2 * k + 1])};
            const auto expectedD = recurrenceShift(inD, c.w, c.N, c.s);
            spekra::spectrumCenterShift(inD.data(), inD.data() + c.count, outD.data(), c.w, c.N, c.s);
            for (int k = 0; k < c.count; ++k) {
                ASSERT_EQ(std::bit_cast<uint64_t>(outD[k].real()), std::bit_cast<uint64_t>(expectedD[k].real())) << k;
                ASSERT_EQ(std::bit_cast<uint64_t>(outD[k].imag()), std::bit_cast<uint64_t>(expectedD[k].imag())) << k;
            }
        }
    }
}

TEST(SpekraSpectrum, PhaseShiftAgreesWithTheSpectrumShift) {
    const int n = 1024, w = 801;
    const auto x = fftref::randomSignal<float>(n, 31);
    std::vector<float> b(n);
    // The function takes a non-const source pointer, but a forward transform between buffers does
    // not modify the source.
    ASSERT_TRUE(spekra::realfft(const_cast<float*>(x.data()), b.data(), n, 1, nullptr));
    // The polar form needs two more floats than the packed one, because Nyquist gets its own
    // magnitude and phase pair: 513 pairs for n = 1024.
    std::vector<float> polar(n + 2), centredPolar(n + 2);
    spekra::spectrumToPolar(b.data(), b.data() + n, polar.data());
    std::vector<float> centred(n);
    auto* pairs = reinterpret_cast<std::complex<float>*>(b.data());
    spekra::spectrumCenterShift(pairs, pairs + n / 2, reinterpret_cast<std::complex<float>*>(centred.data()), w, n, 1);
    spekra::spectrumToPolar(centred.data(), centred.data() + n, centredPolar.data());

    std::vector<float> shifted(n / 2 + 1);
    // Phases sit at the odd elements, so reading starts at element 1 with a stride of 2 and takes
    // 513 values up to element 1025. They are written with a stride of 1.
    spekra::phaseCenterShift(polar.data() + 1, polar.data() + n + 2, 2, shifted.data(), 1, w, n, 1);
    EXPECT_EQ(shifted[0], polar[1]);
    // Stops before the Nyquist bin: the spectrum shift copies that value without rotating it,
    // while the phase shift does process it, so the two need not agree there.
    for (int k = 1; k < n / 2; ++k) {
        double diff = shifted[k] - centredPolar[2 * k + 1];
        // Removes whole turns, since phases on either side of pi describe nearly the same angle. A
        // difference of 6.28 rounds to one turn and leaves about -0.003.
        diff -= std::round(diff / (2 * M_PI)) * 2 * M_PI;
        EXPECT_LE(std::fabs(diff), 1e-4) << k;
    }
    for (int k = 1; k <= n / 2; ++k) {  // element 0 is copied as it is (a DC phase may be pi)
        EXPECT_GE(shifted[k], -3.1415927f) << k;
        EXPECT_LT(shifted[k], 3.1415927f) << k;
    }
}

TEST(SpekraSpectrum, PolarConversionsAndTheirSpecialBins) {
    // Read as packed pairs this is DC -3, Nyquist -2, an all-zero bin 1, bin 2 as (1, -1) and bin
    // 3 as (-0.5, 2).
    const std::vector<float> spectrum = {-3.0f, -2.0f, 0.0f, 0.0f, 1.0f, -1.0f, -0.5f, 2.0f};
    std::vector<float> polar(10);
    spekra::spectrumToPolar(spectrum.data(), spectrum.data() + 8, polar.data());
    EXPECT_EQ(polar[0], 3.0f);
    // A negative real value has a positive magnitude and the phase pi, which is how DC and Nyquist
    // keep their sign.
    EXPECT_EQ(polar[1], 3.1415927f);
    // Nyquist moves from element 1 of the packed form to the last pair, so 8 floats become 10.
    EXPECT_EQ(polar[8], 2.0f);
    EXPECT_EQ(polar[9], 3.1415927f);
    EXPECT_EQ(polar[2], 0.0f);
    // A bin of zero has no defined angle, and 0 is the value expected for it.
    EXPECT_EQ(polar[3], 0.0f);
    EXPECT_FLOAT_EQ(polar[4], std::sqrt(2.0f));
    EXPECT_FLOAT_EQ(polar[5], -0.25f * 3.1415927f);
    std::vector<float> back(8);
    spekra::polarToSpectrum(polar.data(), polar.data() + 10, back.data());
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(back[i], spectrum[i], 1e-6) << i;
}

TEST(SpekraSpectrum, InPlaceEqualsBetweenBuffers) {
    const int n = 64;
    const auto x = fftref::randomSignal<float>(n + 2, 41);
    {
        std::vector<float> out(n), inPlace(x.begin(), x.begin() + n);
        auto* c = reinterpret_cast<const std::complex<float>*>(x.data());
        auto* p = reinterpret_cast<std::complex<float>*>(inPlace.data());
        spekra::spectrumCenterShift(c, c + n / 2, reinterpret_cast<std::complex<float>*>(out.data()), 100, n, 1);
        spekra::spectrumCenterShift(p, p + n / 2, p, 100, n, 1);
        EXPECT_EQ(0, std::memcmp(out.data(), inPlace.data(), n * sizeof(float)));
    }
    {
        // The buffer needs n + 2 elements even though just n are read, because the polar output is
        // one pair longer than its input.
        std::vector<float> out(n + 2), inPlace(x.begin(), x.end());
        spekra::spectrumToPolar(x.data(), x.data() + n, out.data());
        // Element 1 holds the Nyquist value on entry and the DC phase on return, so in place it
        // has to be read before it is overwritten.
        spekra::spectrumToPolar(inPlace.data(), inPlace.data() + n, inPlace.data());
        EXPECT_EQ(0, std::memcmp(out.data(), inPlace.data(), (n + 2) * sizeof(float)));
    }
    {
        std::vector<float> out(n), inPlace(x.begin(), x.end());
        spekra::polarToSpectrum(x.data(), x.data() + n + 2, out.data());
        // Here the output is two floats shorter than the input. Element 1 changes from the DC
        // phase to the Nyquist value, and the two elements past n are left out of the comparison.
        spekra::polarToSpectrum(inPlace.data(), inPlace.data() + n + 2, inPlace.data());
        EXPECT_EQ(0, std::memcmp(out.data(), inPlace.data(), n * sizeof(float)));
    }
}

}  // namespace

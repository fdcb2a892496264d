// The spectrum conversion kernels against plain double-precision computations on generated
// signals, and the four-lane twins against the scalar kernels.
#include "dsp/spectrum_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dsp/fft_reference.h"
#include "dsp/krv_window.h"
#include "dsp/spectrum_kernels_common.h"
#include "platform/cpu_features.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "test_support.h"

namespace {

constexpr double kRate = 44100.0;
// This float is slightly larger than pi (about 3.14159274). Phases are compared with it exactly,
// and it also serves as the upper bound for the size of a phase.
constexpr float kPi = 3.1415927f;

// Distance of two phases modulo 2 pi.
double phaseDistance(double a, double b) {
    // The remainder lies in [-pi, pi], so phases on either side of the cut count as close: 3.1 and
    // -3.1 differ by 6.2, which becomes about -0.083.
    const double d = std::remainder(a - b, 2.0 * M_PI);
    return std::fabs(d);
}

// Takes the window from SWindow and widens it to double, so that the reference transform runs in
// double precision. It must have as many values as the samples it multiplies.
std::vector<double> hanning(int M) {
    SWindow w;
    w.initByName("hanning", M, 0.0f);
    return std::vector<double>(w.window().begin(), w.window().end());
}

// The packed spectrum (N floats, plus two spare floats set to 0) of samples x[0 .. M-1] times the
// window, zero-padded to N, by a double-precision DFT.
std::vector<float> packedSpectrum(const std::vector<double>& x, const std::vector<double>& w, int N) {
    // There may be at most N samples, since each one is written at its own index before the
    // transform.
    fftref::Spectrum in(N);
    for (size_t j = 0; j < x.size(); ++j) in[j] = x[j] * w[j];
    const std::vector<double> packed = fftref::pack(fftref::dft(in));
    // Packed order puts the DC value at 0 and the Nyquist value at 1, then real and imaginary
    // parts in pairs. The two extra floats make room for a polar result written in place, which
    // has N / 2 + 1 pairs, and the reassigned kernel's Nyquist test also looks past the N floats.
    std::vector<float> X(N + 2, 0.0f);
    for (int k = 0; k < N; ++k) X[k] = static_cast<float>(packed[k]);
    return X;
}

// The start is counted in samples of one endless sine, so frames taken at different starts are
// pieces of the same signal and their phases advance consistently.
std::vector<double> sine(double frequency, double amplitude, int start, int M) {
    std::vector<double> x(M);
    for (int j = 0; j < M; ++j) x[j] = amplitude * std::sin(2.0 * M_PI * frequency * (start + j) / kRate);
    return x;
}

// A packed spectrum of gaussian values, N + 2 floats (the two spare ones 0).
std::vector<float> randomSpectrum(int N, unsigned seed) {
    // A fixed seed gives the same spectrum on each call, which lets a test rebuild its input after
    // a kernel has overwritten it.
    std::mt19937 engine(seed);
    std::normal_distribution<float> dist(0.0f, 10.0f);
    std::vector<float> X(N + 2, 0.0f);
    for (int k = 0; k < N; ++k) X[k] = dist(engine);
    return X;
}

// Runs f, expects it to end in a KernelExit with value -42, and returns the message for the caller
// to compare. The text is copied into the string before the exception is destroyed.
std::string fatalText(const std::function<void()>& f) {
    try {
        f();
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        return e.what();
    }
    // ADD_FAILURE is used because FAIL returns without a value, which a function returning a
    // string cannot do. The empty result then normally fails the caller's comparison as well.
    ADD_FAILURE() << "no fatal error";
    return "";
}

TEST(SpectrumKernels, MagnitudesAndAmplitudesOfADft) {
    const int N = 1024, M = 1000;
    const auto x = fftref::randomSignal<double>(M, 7);
    const auto X = packedSpectrum(x, hanning(M), N);
    std::vector<std::complex<float>> magnitudes(N / 2 + 1);
    cartToMagnitudeComplex(N, X.data(), magnitudes.data());
    // The first argument of cartToAmplitude is a number of bins and not the transform size. With N
    // / 2 bins the Nyquist bin is left out, which is why the loop below compares amplitudes only
    // for k < N / 2.
    std::vector<float> amplitudes(N / 2);
    cartToAmplitude(N / 2, X.data(), amplitudes.data());
    // Unpacks the magnitude from the packed layout: bins 0 and N / 2 are real and share the first
    // pair, and the other bins have a pair of their own.
    auto reference = [&](int k) {
        if (k == 0) return std::fabs(double(X[0]));
        if (k == N / 2) return std::fabs(double(X[1]));
        return std::hypot(double(X[2 * k]), double(X[2 * k + 1]));
    };
    for (int k = 0; k <= N / 2; ++k) {
        EXPECT_NEAR(magnitudes[k].real(), reference(k), 1e-6 * reference(k) + 1e-12) << k;
        EXPECT_EQ(magnitudes[k].imag(), 0.0f) << k;
        if (k < N / 2) {
            EXPECT_EQ(amplitudes[k], magnitudes[k].real()) << k;
        }
    }
}

TEST(SpectrumKernels, CentredCosineHasPhaseZeroAtItsBin) {
    const int N = 1024, k0 = 50;
    for (int M : {1000, 1024}) {
        SCOPED_TRACE(M);
        std::vector<double> x(M);
        // The cosine has its crest at (M - 1) / 2, the middle of the frame. Measured from there
        // its phase at bin k0 is 0; measured from the first sample it is -k0 pi (M - 1) / N. For M
        // = 1000 that is -48.779 pi, or -0.779 pi after whole turns are removed.
        for (int j = 0; j < M; ++j) x[j] = std::cos(2.0 * M_PI * k0 * (j - (M - 1) / 2.0) / N);
        const auto X = packedSpectrum(x, hanning(M), N);
        std::vector<float> centred(N + 2), plain(N + 2);
        cartToPolarCentered(M, N, X.data(), centred.data());
        cartToPolar(N, X.data(), plain.data());
        EXPECT_LT(phaseDistance(centred[2 * k0 + 1], 0.0), 1e-4);
        EXPECT_LT(phaseDistance(plain[2 * k0 + 1], -k0 * M_PI * (M - 1) / N), 1e-4);
        EXPECT_LE(std::fabs(plain[2 * k0 + 1]), kPi);
        // Every centred phase is the plain one moved by the centring offset of its bin.
        for (int k = 1; k < N / 2; ++k) {
            if (plain[2 * k] < 1e-3f * plain[2 * k0]) continue;
            EXPECT_LT(phaseDistance(centred[2 * k + 1], plain[2 * k + 1] + k * M_PI * (M - 1) / N), 1e-4) << k;
            EXPECT_LE(std::fabs(centred[2 * k + 1]), kPi);
        }
    }
}

TEST(SpectrumKernels, DcOfExactlyZero) {
    const int N = 16, M = 16;
    std::vector<float> X = randomSpectrum(N, 3);
    X[0] = 0.0f;
    std::vector<float> AP(N + 2), F(N / 2 + 1), P(N / 2 + 1, 0.0f), FR(N / 2 + 1, 0.0f);
    cartToPolar(N, X.data(), AP.data());
    EXPECT_EQ(AP[0], 0.0f);
    // The comparison above holds for both zeros, so the sign bit is checked separately. The plain
    // kernel treats a DC of 0 like a negative value and gives (-0, pi), while the centred kernel
    // gives (+0, 0).
    EXPECT_TRUE(std::signbit(AP[0]));
    EXPECT_EQ(AP[1], kPi);
    cartToPolarCentered(M, N, X.data(), AP.data());
    EXPECT_EQ(AP[1], 0.0f);
    EXPECT_FALSE(std::signbit(AP[0]));
    cartToPolarFreq(M, N, kRate, X.data(), 4.0, AP.data(), F.data(), P.data());
    EXPECT_EQ(AP[1], 0.0f);
    EXPECT_EQ(F[0], 0.0f);
    cartToPolarFreqReassigned(M, N, kRate, X.data(), AP.data(), F.data(), FR.data());
    EXPECT_EQ(AP[1], 0.0f);
    EXPECT_EQ(F[0], 0.0f);
    // A negative value gives (-v, pi) in every kernel.
    X[0] = -2.0f;
    // The unary plus turns each lambda into a plain function pointer, which gives the two entries
    // the one type that the braced list needs.
    for (auto run : {+[](int n, const float* x, float* ap) { cartToPolar(n, x, ap); },
                     +[](int n, const float* x, float* ap) { cartToPolarCentered(n, n, x, ap); }}) {
        run(N, X.data(), AP.data());
        EXPECT_EQ(AP[0], 2.0f);
        EXPECT_EQ(AP[1], kPi);
    }
}

// Frames of a stationary sine hop samples apart; the frequencies of the last frame.
std::vector<float> frequenciesOfSine(double frequency, int M, int N, int hop, bool vec4, int frames = 2) {
    const auto w = hanning(M);
    // P carries the phases from one frame to the next and starts at zero. The first frame
    // therefore has no real predecessor, and at least two frames are needed before F means
    // anything for the sine.
    std::vector<float> AP(N + 2), F(N / 2 + 1), P(N / 2 + 1, 0.0f);
    for (int f = 0; f < frames; ++f) {
        // The frame starts f * hop samples into the signal, the same hop that the kernel is told,
        // so the measured phase advance belongs to that distance.
        const auto X = packedSpectrum(sine(frequency, 0.5, f * hop, M), w, N);
        if (vec4) {
            cartToPolarFreqVec4(M, N, kRate, X.data(), hop, AP.data(), F.data(), P.data());
        } else {
            cartToPolarFreq(M, N, kRate, X.data(), hop, AP.data(), F.data(), P.data());
        }
    }
    return F;
}

TEST(SpectrumKernels, PhaseDifferenceFrequencyOfAStationarySine) {
    const int N = 1024, M = 1024, hop = 128;
    for (bool vec4 : {false, true}) {
        SCOPED_TRACE(vec4 ? "four-lane" : "scalar");
        const auto onBin = frequenciesOfSine(10 * kRate / N, M, N, hop, vec4);
        EXPECT_NEAR(onBin[10], 10 * kRate / N, 1e-3);
        const auto between = frequenciesOfSine(440.0, M, N, hop, vec4);
        // Phase advances are known only modulo a turn, which at hop 128 is 44100 / 128 = 344.5 Hz.
        // Bins 9 to 11 lie at 387.6, 430.7 and 473.7 Hz, each within half of that of 440 Hz, so
        // all three settle on the sine's frequency and not on their own centre.
        for (int k = 9; k <= 11; ++k) EXPECT_NEAR(between[k], 440.0, 0.1) << k;
        EXPECT_EQ(between[0], 0.0f);
    }
}

TEST(SpectrumKernels, NearestIntegerIsBitForBitNearbyint) {
    // The list holds the places where rounding tricks go wrong. Ties go to the even integer (0.5
    // gives 0, 1.5 and 2.5 give 2), 0.49999997 must not become 1, and from 4194304 = 2^22 floats
    // are half a unit apart, from 2^23 whole numbers only.
    std::vector<float> values = {0.0f, -0.0f, 0.3f, -0.3f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f,
                                 0.49999997f, -0.49999997f, 4194303.5f, -4194303.5f, 4194304.0f, 4194305.0f,
                                 8388609.0f, -8388607.5f, 1e30f, -1e30f, FLT_MIN, -FLT_MIN, FLT_TRUE_MIN,
                                 INFINITY, -INFINITY};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> wide(-2.0e7f, 2.0e7f), narrow(-40.0f, 40.0f);
    for (int k = 0; k < 20000; ++k) values.push_back(k % 2 ? wide(rng) : narrow(rng));
    for (float q : values) {
        const float got = spectrum_kernels::nearestInteger(q), want = std::nearbyint(q);
        // Comparison by value cannot tell -0 from 0, and -0.3 has to round to -0, so the sign is
        // compared as well.
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << q;
        EXPECT_EQ(got, want) << q;
    }
    // A NaN is unequal to itself, so it cannot go through the loop above.
    EXPECT_TRUE(std::isnan(spectrum_kernels::nearestInteger(NAN)));
}

// The wrap takes its integer from a product where it can and from the quotient near half-integers:
// the result must be the quotient's, bit for bit, also right at the odd multiples of pi.
TEST(SpectrumKernels, WrapIsBitForBitTheQuotientForm) {
    using spectrum_kernels::kTwoPi;
    // The quotient is rounded with ties to even. For pi it is 0.5, which rounds to 0 and leaves pi
    // as it is; for 3 pi it is 1.5, which rounds to 2 and gives about -pi.
    auto reference = [](float x) { return x - kTwoPi * std::nearbyint(x / kTwoPi); };
    std::vector<float> values{0.0f, -0.0f, kPi, -kPi, 3 * kPi, -3 * kPi, 1e4f, -2e4f, 1e9f, INFINITY, -INFINITY};
    for (int n = -4100; n <= 4100; n += 7) {
        float x = (n + 0.5f) * kTwoPi;  // near a half-integer quotient, and the floats around it
        for (int step = 0; step < 40; ++step, x = std::nextafter(x, INFINITY)) values.push_back(x);
    }
    std::mt19937 random(9);
    std::uniform_real_distribution<float> wide(-2000.0f, 2000.0f);
    for (int i = 0; i < 100000; ++i) values.push_back(wide(random));
    for (float x : values) {
        const float expected = reference(x), got = spectrum_kernels::wrap(x);
        // An infinite input makes the reference subtract infinity from infinity, which is NaN, and
        // this has to be tested by isnan instead of equality.
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(got)) << x;
        } else {
            EXPECT_EQ(got, expected) << x;
        }
    }
}

TEST(SpectrumKernels, NyquistFrequencyFollowsTheSignOfTheNyquistValue) {
    const int N = 64, M = 64;
    for (bool vec4 : {false, true}) {
        struct Case {
            // A changed sign between two frames lowers the Nyquist frequency by 0.1 Hz, from 22050
            // to 22049.9. An unchanged sign, positive or negative, leaves it at half the sampling
            // rate, whatever the sizes of the two values.
            float first, second, expected;
        } cases[] = {{1.0f, -1.0f, float(kRate / 2 - 0.1)},
                     {-1.0f, 1.0f, float(kRate / 2 - 0.1)},
                     {1.0f, 2.0f, float(kRate / 2)},
                     {-1.0f, -3.0f, float(kRate / 2)}};
        for (const Case& c : cases) {
            std::vector<float> X = randomSpectrum(N, 5), AP(N + 2), F(N / 2 + 1), P(N / 2 + 1, 0.0f);
            // Both runs share P. The first leaves the Nyquist phase, 0 or pi, in P[N / 2], and the
            // second compares its own with it, so the order of the two calls makes the case. Only
            // X[1] changes between them.
            auto run = [&](float nyquist) {
                X[1] = nyquist;
                if (vec4) {
                    cartToPolarFreqVec4(M, N, kRate, X.data(), 16.0, AP.data(), F.data(), P.data());
                } else {
                    cartToPolarFreq(M, N, kRate, X.data(), 16.0, AP.data(), F.data(), P.data());
                }
            };
            run(c.first);
            run(c.second);
            EXPECT_EQ(F[N / 2], c.expected) << c.first << " then " << c.second;
            EXPECT_EQ(AP[N], std::fabs(c.second));
            EXPECT_EQ(AP[N + 1], c.second < 0 ? kPi : 0.0f);
            EXPECT_EQ(P[N / 2], AP[N + 1]);
        }
    }
}

TEST(SpectrumKernels, ABinOfMagnitudeZeroTakesItsCentringPhase) {
    const int N = 64, M = 50, zero = 7;
    std::vector<float> X = randomSpectrum(N, 11);
    X[2 * zero] = X[2 * zero + 1] = 0.0f;
    // Bin 7 gives 7 pi 49 / 64 = 5.359 pi, which comes down to -0.641 pi. The kernels may wrap in
    // their own way, since the phases are compared modulo a turn.
    const double centring = std::remainder(zero * M_PI * (M - 1) / N, 2.0 * M_PI);
    std::vector<float> AP(N + 2), F(N / 2 + 1), P(N / 2 + 1, 0.0f), FR(N / 2 + 1, 1.0f);
    for (bool vec4 : {false, true}) {
        // Clearing the previous phases lets the second form start from the same state as the
        // first.
        std::fill(P.begin(), P.end(), 0.0f);
        const bool flag = vec4 ? cartToPolarFreqVec4(M, N, kRate, X.data(), 8.0, AP.data(), F.data(), P.data())
                               : cartToPolarFreq(M, N, kRate, X.data(), 8.0, AP.data(), F.data(), P.data());
        EXPECT_TRUE(flag);
        EXPECT_EQ(AP[2 * zero], 0.0f);
        EXPECT_LT(phaseDistance(AP[2 * zero + 1], centring), 1e-5);
    }
    EXPECT_TRUE(cartToPolarFreqReassigned(M, N, kRate, X.data(), AP.data(), F.data(), FR.data()));
    EXPECT_LT(phaseDistance(AP[2 * zero + 1], centring), 1e-5);
    // With magnitude 0 there is nothing to divide the correction by, so the frequency is that of
    // the bin itself, 7 * 44100 / 64 = 4823.4 Hz, although FR holds 1 there.
    EXPECT_FLOAT_EQ(F[zero], float(zero * kRate / N));
    EXPECT_LE(std::fabs(AP[2 * zero + 1]), kPi);

    // Without a zero bin the flag stays down; a zero DC or Nyquist value does not raise it.
    X = randomSpectrum(N, 12);
    X[0] = X[1] = 0.0f;
    EXPECT_FALSE(cartToPolarFreq(M, N, kRate, X.data(), 8.0, AP.data(), F.data(), P.data()));
    EXPECT_FALSE(cartToPolarFreqVec4(M, N, kRate, X.data(), 8.0, AP.data(), F.data(), P.data()));
    EXPECT_FALSE(cartToPolarFreqReassigned(M, N, kRate, X.data(), AP.data(), F.data(), FR.data()));
}

TEST(SpectrumKernels, ReassignedFrequencyAgainstItsDefinition) {
    const int N = 32, M = 30;
    const std::vector<float> X = randomSpectrum(N, 21);
    const std::vector<float> Y = randomSpectrum(N, 22);
    // FR starts at -7 so that the zeros expected at DC and Nyquist must have been written by
    // reassignFrequency.
    std::vector<float> FR(N / 2 + 1, -7.0f), AP(N + 2), F(N / 2 + 1);
    // This call has to come first: it leaves the imaginary part of conj(X) Y in FR, which the
    // conversion then divides by the squared magnitude to move each frequency away from its bin.
    reassignFrequency(FR.data(), N / 2 + 1, X.data(), Y.data());
    cartToPolarFreqReassigned(M, N, kRate, X.data(), AP.data(), F.data(), FR.data());
    EXPECT_EQ(FR[0], 0.0f);
    EXPECT_EQ(FR[N / 2], 0.0f);
    double offset = 0.0;
    for (int k = 1; k < N / 2; ++k) {
        const std::complex<double> x(X[2 * k], X[2 * k + 1]), y(Y[2 * k], Y[2 * k + 1]);
        const double q = (std::conj(x) * y).imag();
        // The value is a difference of two products that may nearly cancel, so the tolerance is
        // scaled by |X| |Y| and not by the result.
        EXPECT_NEAR(FR[k], q, 1e-5 * std::abs(x) * std::abs(y)) << k;
        const double expected = k * kRate / N - kRate / (2 * M_PI) * q / std::norm(x);
        EXPECT_NEAR(F[k], expected, 1e-6 * std::fabs(expected) + 1e-3) << k;
        // The offset grows by the same amount for each bin and is never wrapped here, because
        // phaseDistance removes whole turns.
        offset += M_PI * (M - 1) / N;
        EXPECT_LT(phaseDistance(AP[2 * k + 1], std::arg(x) + offset), 2e-6) << k;
    }
}

TEST(SpectrumKernels, ReassignedNyquistComparesWithTheFloatAfterTheSpectrum) {
    const int N = 16, M = 16;
    std::vector<float> FR(N / 2 + 1, 0.0f), F(N / 2 + 1);
    // This kernel gets no previous phases, so its Nyquist frequency depends on what follows the
    // input. In place the phase is compared with itself and both signs give 22050. Apart, a
    // positive value has phase 0 and matches the zero there, while a negative one has phase pi and
    // gives 22049.9.
    for (float nyquist : {2.0f, -2.0f}) {
        // In place: the float after the spectrum is the Nyquist phase just written.
        std::vector<float> buffer = randomSpectrum(N, 31);
        buffer[1] = nyquist;
        cartToPolarFreqReassigned(M, N, kRate, buffer.data(), buffer.data(), F.data(), FR.data());
        EXPECT_EQ(F[N / 2], float(kRate / 2));
        // Apart: the float after the spectrum is 0, so the sign decides.
        std::vector<float> X = randomSpectrum(N, 31), AP(N + 2);
        X[1] = nyquist;
        cartToPolarFreqReassigned(M, N, kRate, X.data(), AP.data(), F.data(), FR.data());
        EXPECT_EQ(F[N / 2], float(nyquist > 0 ? kRate / 2 : kRate / 2 - 0.1));
    }
}

TEST(SpectrumKernels, InPlaceConversionsEqualTheSeparateOnes) {
    const int N = 64, M = 60;
    const std::vector<float> X = randomSpectrum(N, 41);
    std::vector<float> FR(N / 2 + 1, 0.5f);
    // Runs one kernel into a separate buffer and once over its own input, then compares outputs,
    // frequencies and stored phases exactly. In place the DC phase lands on index 1, where the
    // packed Nyquist value lies, so a kernel has to read that value before it writes the first
    // pair.
    auto check = [&](const char* name, auto run) {
        SCOPED_TRACE(name);
        std::vector<float> apart(N + 2), inPlace = X;
        std::vector<float> F1(N / 2 + 1), F2(N / 2 + 1), P1(N / 2 + 1, 0.25f), P2(N / 2 + 1, 0.25f);
        run(X.data(), apart.data(), F1.data(), P1.data());
        run(inPlace.data(), inPlace.data(), F2.data(), P2.data());
        EXPECT_EQ(inPlace, apart);
        EXPECT_EQ(F1, F2);
        EXPECT_EQ(P1, P2);
    };
    check("cartToPolar", [&](const float* x, float* ap, float*, float*) { cartToPolar(N, x, ap); });
    check("cartToPolarVec4", [&](const float* x, float* ap, float*, float*) { cartToPolarVec4(N, x, ap); });
    check("cartToPolarCentered", [&](const float* x, float* ap, float*, float*) { cartToPolarCentered(M, N, x, ap); });
    check("cartToPolarFreq",
          [&](const float* x, float* ap, float* f, float* p) { cartToPolarFreq(M, N, kRate, x, 12.0, ap, f, p); });
    check("cartToPolarFreqVec4",
          [&](const float* x, float* ap, float* f, float* p) { cartToPolarFreqVec4(M, N, kRate, x, 12.0, ap, f, p); });
    check("cartToMagnitudeComplex", [&](const float* x, float* ap, float*, float*) {
        // A complex<float> is laid out as two consecutive floats, so the N + 2 floats of the
        // buffer hold exactly the N / 2 + 1 complex results.
        cartToMagnitudeComplex(N, x, reinterpret_cast<std::complex<float>*>(ap));
    });
    check("cartToMagnitudeComplexVec4", [&](const float* x, float* ap, float*, float*) {
        cartToMagnitudeComplexVec4(N, x, reinterpret_cast<std::complex<float>*>(ap));
    });
}

TEST(SpectrumKernels, TimeReassignmentKeepsOffsetsWithinHalfTheWindow) {
    const int n = 5;
    const float half = 512.0f;  // M = 1024
    // Bin 1: a = 1, b = 0, so (a^2 + b^2) M/2 = 512: T = 512 is kept, the next float above is not.
    // Bin 2: a zero bin gives 0. Bin 3: an ordinary value.
    std::vector<float> X = {9, 9, 1, 0, 0, 0, 3, 4, 9, 9};
    std::vector<float> Y = {9, 9, 512, 0, 5, 6, 2, 1, 9, 9};
    // The outputs start at -1 so that an expected 0 cannot come from an element that was left
    // untouched.
    std::vector<float> TR(n, -1.0f), DD(n, -1.0f), TR2(n, -1.0f), DD2(n, -1.0f);
    reassignTime(TR.data(), n, X.data(), Y.data(), half);
    EXPECT_EQ(TR, (std::vector<float>{0, 512, 0, 10, 0}));
    Y[2] = std::nextafter(512.0f, 1e9f);
    reassignTime(TR.data(), n, X.data(), Y.data(), half);
    EXPECT_EQ(TR[1], 0.0f);

    // DD = T^2 + Q^2 = |conj(X) Y|^2; DD[0] carries half the window.
    Y[2] = 512.0f;
    // The combined kernel has to give the same results as the two single ones. The small whole
    // numbers are exact in float, which permits comparison by equality.
    reassignTimeAndCross(TR2.data(), DD2.data(), n, X.data(), Y.data(), half);
    reassignCross(DD.data(), n, X.data(), Y.data(), half);
    EXPECT_EQ(DD, (std::vector<float>{512, 512.0f * 512.0f, 0, 125, 0}));
    EXPECT_EQ(DD2, DD);
    EXPECT_EQ(TR2, (std::vector<float>{0, 512, 0, 10, 0}));
}

TEST(SpectrumKernels, HopOfZeroIsFatalAndWritesNothing) {
    krvtest::load_built_catalogue();
    const std::string expected = std::string("\n*** ERROR: ") + lang_getmessage("analyse-fft:inputstep0") + "\n";
    for (int N : {16, 1024}) {
        const std::vector<float> X = randomSpectrum(N, 51);
        // The fill of 7 makes any write before the error visible: the kernels have to test the hop
        // before they touch an output. The second call below passes -0.0, which compares equal to
        // 0 and must be refused too.
        std::vector<float> AP(N + 2, 7.0f), F(N / 2 + 1, 7.0f), P(N / 2 + 1, 7.0f);
        EXPECT_EQ(fatalText([&] { cartToPolarFreq(N, N, kRate, X.data(), 0.0, AP.data(), F.data(), P.data()); }),
                  expected);
        EXPECT_EQ(fatalText([&] { cartToPolarFreqVec4(N, N, kRate, X.data(), -0.0, AP.data(), F.data(), P.data()); }),
                  expected);
        for (float v : AP) EXPECT_EQ(v, 7.0f);
        for (float v : F) EXPECT_EQ(v, 7.0f);
        for (float v : P) EXPECT_EQ(v, 7.0f);
    }
}

// ---- Four lanes against the scalar kernels ----

TEST(SpectrumKernelsVec4, AgreeWithTheScalarKernelsOnRandomSpectra) {
    for (int N : {8, 16, 1024, 4096}) {
        SCOPED_TRACE(N);
        // A window shorter than N (896 for 1024) makes the centring offset per bin differ from
        // what a full-length window would give.
        const int M = N - N / 8;
        const int bins = N / 2 + 1;
        const std::vector<float> X = randomSpectrum(N, 100 + N);
        const std::vector<float> X2 = randomSpectrum(N, 200 + N);

        std::vector<std::complex<float>> m1(bins), m2(bins);
        cartToMagnitudeComplex(N, X.data(), m1.data());
        cartToMagnitudeComplexVec4(N, X.data(), m2.data());
        for (int k = 0; k < bins; ++k) {
            EXPECT_NEAR(m2[k].real(), m1[k].real(), 1e-6 * m1[k].real()) << k;
            EXPECT_EQ(m2[k].imag(), 0.0f);
        }
        // Counts 5 and 7 leave one and three bins after a group of four. The minimum keeps the
        // count within the N / 2 bins of the smallest spectrum, where N = 8 allows only 4.
        for (int count : {4, std::min(5, N / 2), std::min(7, N / 2), N / 2}) {
            std::vector<float> a1(count), a2(count);
            cartToAmplitude(count, X.data(), a1.data());
            cartToAmplitudeVec4(count, X.data(), a2.data());
            for (int k = 0; k < count; ++k) EXPECT_NEAR(a2[k], a1[k], 1e-6 * a1[k]) << count << " " << k;
        }

        std::vector<float> ap1(N + 2), ap2(N + 2);
        cartToPolar(N, X.data(), ap1.data());
        cartToPolarVec4(N, X.data(), ap2.data());
        for (int k = 0; k < bins; ++k) {
            EXPECT_NEAR(ap2[2 * k], ap1[2 * k], 1e-6 * ap1[2 * k]) << k;
            EXPECT_LT(phaseDistance(ap2[2 * k + 1], ap1[2 * k + 1]), 2e-6) << k;
        }

        // Two frames, so that the second works against phases of the first.
        for (double hop : {double(M / 4), 1.5, -double(N / 2)}) {
            SCOPED_TRACE(hop);
            std::vector<float> f1(bins), f2(bins), p1(bins, 0.0f), p2(bins, 0.0f);
            bool z1 = false, z2 = false;
            for (const auto* frame : {&X, &X2}) {
                z1 = cartToPolarFreq(M, N, kRate, frame->data(), hop, ap1.data(), f1.data(), p1.data());
                z2 = cartToPolarFreqVec4(M, N, kRate, frame->data(), hop, ap2.data(), f2.data(), p2.data());
            }
            EXPECT_EQ(z1, z2);
            // Hertz per radian of phase advance. It is about 31 for a hop of 224 and about 4679
            // for a hop of 1.5, so the same rounding error in a phase weighs far more at short
            // hops.
            const double toHertz = kRate / (2 * M_PI * std::fabs(hop));
            for (int k = 0; k < bins; ++k) {
                EXPECT_NEAR(ap2[2 * k], ap1[2 * k], 1e-6 * ap1[2 * k]) << k;
                EXPECT_LT(phaseDistance(ap2[2 * k + 1], ap1[2 * k + 1]), 2e-6) << k;
                if (k > 0) {  // the scalar form leaves P[0] alone
                    EXPECT_LT(phaseDistance(p2[k], p1[k]), 2e-6) << k;
                }
                // 1e-3 Hz, or the frequency of a few float steps of the accumulated phase advance
                // where that is coarser (k 2 pi hop / N reaches pi hop at Nyquist).
                const double expected = 2 * M_PI * hop * k / N;
                // For N = 4096 and hop 896 the expected advance at Nyquist is 896 pi, about 2815,
                // and at 7.83 Hz per radian the tolerance grows to about 0.0105 Hz.
                const double tolerance = std::max(1e-3, 4 * (std::fabs(expected) + 2 * M_PI) * FLT_EPSILON * toHertz);
                double difference = f2[k] - f1[k];
                // A deviation from the expected advance of almost exactly +-pi may be wrapped either
                // way: then the two estimates lie one ambiguity step, sr / hop, apart.
                const double deviation = f1[k] / (kRate / (2 * M_PI * hop)) - expected;
                // Only in this narrow band is a whole ambiguity step forgiven. At hop 224 the step
                // is 196.875 Hz, and a difference of that size comes down to about 0.
                if (std::fabs(std::fabs(deviation) - M_PI) < 1e-2) difference = std::remainder(difference, kRate / std::fabs(hop));
                EXPECT_LT(std::fabs(difference), tolerance) << k << ": " << f2[k] << " against " << f1[k];
            }
        }
    }
}

// The frequency kernels feed a stretch, which sums every frame's phases: the vector forms (four
// lanes, and eight where the processor has AVX2) must give the scalar one's amplitudes, phases and
// frequencies bit for bit, frame after frame.
TEST(SpectrumKernelsVec4, FrequencyKernelGivesTheScalarBits) {
    struct Case {
        int N;
        int M;
        double hop;
        bool avx2;
    };
    const std::vector<Case> cases{{1024, 1024, 64.0, true},   {1024, 1024, 64.0, false},  {1024, 1024, 107.635, true},
                                  {1024, 1001, 256.0, true},  {1024, 1001, 256.0, false}, {4096, 4096, -512.0, true},
                                  {40, 40, 3.0, true},        {24, 20, 5.0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.N << " " << c.hop << (c.avx2 ? " avx2 allowed" : " four lanes"));
        // With false the vector form is held to four lanes. With true it may use eight, but only
        // on a processor that has AVX2, so elsewhere both settings test the same path.
        cpu_features::testing::allowAvx2(c.avx2);
        const int bins = c.N / 2 + 1;
        std::vector<float> ap1(c.N + 2), ap2(c.N + 2), f1(bins), f2(bins), p1(bins, 0.0f), p2(bins, 0.0f);
        for (int frame = 0; frame < 8; ++frame) {
            std::vector<float> X = randomSpectrum(c.N, 500 + frame);
            if (frame == 3) X[2 * 17] = X[2 * 17 + 1] = 0.0f;  // a bin of magnitude 0
            const bool z1 = cartToPolarFreq(c.M, c.N, kRate, X.data(), c.hop, ap1.data(), f1.data(), p1.data());
            const bool z2 = cartToPolarFreqVec4(c.M, c.N, kRate, X.data(), c.hop, ap2.data(), f2.data(), p2.data());
            ASSERT_EQ(z1, z2) << frame;
            // The loop starts at 1 because the scalar form does not store a DC phase, so P[0] may
            // differ. ASSERT stops at the first difference, which would otherwise spread through P
            // into the frames that follow.
            for (int k = 1; k < bins; ++k) {
                ASSERT_EQ(ap2[2 * k], ap1[2 * k]) << frame << " " << k;
                ASSERT_EQ(ap2[2 * k + 1], ap1[2 * k + 1]) << frame << " " << k;
                ASSERT_EQ(f2[k], f1[k]) << frame << " " << k;
                ASSERT_EQ(p2[k], p1[k]) << frame << " " << k;
            }
        }
        // The setting outlives this loop, so it is put back for the tests that run afterwards.
        cpu_features::testing::allowAvx2(true);
    }
}

// Phase advances just beside a half turn, among them every float there whose product with 1 / 2 pi
// and whose quotient by 2 pi round to different integers, for advances of a few turns to some ten
// thousand: the vector form wraps each as the scalar one does. A spectrum of zeros makes every
// bin's phase its centring offset, so the previous phases can be chosen to give those advances.
TEST(SpectrumKernelsVec4, FrequencyKernelWrapsBesideAHalfTurnAsTheScalarOne) {
    const int N = 1024, M = 1001, bins = N / 2 + 1;
    const double hop = 64.0;
    const float kTwoPi = spectrum_kernels::kTwoPi;
    // The advances: floats around (n + 1/2) 2 pi, the ambiguous ones first.
    std::vector<float> ambiguous, beside;
    for (int n = 1; n < 20000; n += n < 600 ? 1 : 37) {
        float x = (n + 0.5f) * kTwoPi;
        // Goes back 40 floats towards zero, so that the 80 steps of the next loop run across the
        // half turn from one side to the other.
        for (int j = 0; j < 40; ++j) x = std::nextafter(x, 0.0f);
        for (int j = 0; j < 80; ++j, x = std::nextafter(x, INFINITY)) {
            const float product = x * 0.15915494f;
            const float quotient = x / kTwoPi;
            // This is the case of interest: multiplying by 1 / 2 pi and dividing by 2 pi fall on
            // different sides of a half-integer, so a wrap that used the product alone would be
            // off by a whole turn.
            if (std::nearbyint(product) != std::nearbyint(quotient)) {
                ambiguous.push_back(x);
                ambiguous.push_back(-x);
            } else if (j % 13 == 0) {
                beside.push_back(j % 2 ? x : -x);
            }
        }
    }
    // Guards against an empty test: without enough ambiguous values the comparisons below would
    // pass while proving little.
    ASSERT_GT(ambiguous.size(), 100u);
    std::vector<float> advances = ambiguous;
    advances.insert(advances.end(), beside.begin(), beside.end());

    // The centring offsets and expected advances as both forms sum them.
    const float advancePerBin = static_cast<float>(2 * M_PI * hop / N);
    const float centring = static_cast<float>(M_PI * (M - 1) / N);
    // The sums are built in float, one bin after the other, since k times the step would round
    // differently. The steps are about 0.393 and 3.068, so one subtraction of 2 pi is enough to
    // bring the offset back in range.
    std::vector<float> base(bins, 0.0f);  // offset - expected
    float offset = 0.0f, expected = 0.0f;
    for (int k = 1; k < N / 2; ++k) {
        expected += advancePerBin;
        offset += centring;
        if (offset > kTwoPi) offset -= kTwoPi;
        base[k] = offset - expected;
    }
    const std::vector<float> X(N + 2, 0.0f);
    std::size_t next = 0;
    int placed = 0;
    while (next < advances.size()) {
        std::vector<float> previous(bins, 0.0f);
        // One spectrum carries at most 511 advances, one for each bin between DC and Nyquist. Bins
        // left over in the last round keep a previous phase of 0.
        for (int k = 1; k < N / 2 && next < advances.size(); ++k, ++next) {
            // A previous phase whose difference from base[k] rounds to the wanted advance, if any.
            float p = base[k] - advances[next];
            for (int j = 0; j < 4 && base[k] - p != advances[next]; ++j)
                p = std::nextafter(p, base[k] - p < advances[next] ? -INFINITY : INFINITY);
            // Counts the advances that were met exactly. The check at the end demands more than
            // nine tenths, since a missed one no longer tests the float it was chosen for.
            placed += base[k] - p == advances[next];
            previous[k] = p;
        }
        for (bool avx2 : {true, false}) {
            SCOPED_TRACE(avx2 ? "avx2 allowed" : "four lanes");
            cpu_features::testing::allowAvx2(avx2);
            // Each form gets its own copy, because the kernels replace the previous phases with
            // the current ones.
            std::vector<float> ap1(N + 2), ap2(N + 2), f1(bins), f2(bins), p1 = previous, p2 = previous;
            cartToPolarFreq(M, N, kRate, X.data(), hop, ap1.data(), f1.data(), p1.data());
            cartToPolarFreqVec4(M, N, kRate, X.data(), hop, ap2.data(), f2.data(), p2.data());
            for (int k = 1; k < N / 2; ++k) {
                ASSERT_EQ(f2[k], f1[k]) << k << " advance " << base[k] - previous[k];
                ASSERT_EQ(p2[k], p1[k]) << k;
            }
        }
        cpu_features::testing::allowAvx2(true);
    }
    EXPECT_GT(placed, static_cast<int>(advances.size() * 9 / 10));
}

// Frames whose hops take turns (a step that is not a whole number of samples), among fewer and
// among more hops than the vector form keeps ramps for, still give the scalar bits.
TEST(SpectrumKernelsVec4, FrequencyKernelWithHopsTakingTurns) {
    const int N = 1024, M = 1001, bins = N / 2 + 1;
    for (const std::vector<double>& hops : {std::vector<double>{64.0, 65.0}, std::vector<double>{60, 61, 62, 63, 64, 65}}) {
        std::vector<float> ap1(N + 2), ap2(N + 2), f1(bins), f2(bins), p1(bins, 0.0f), p2(bins, 0.0f);
        for (int frame = 0; frame < 14; ++frame) {
            SCOPED_TRACE(testing::Message() << hops.size() << " hops, frame " << frame);
            // Fourteen frames bring each hop back at least once after others were used: with six
            // hops the first returns at frames 6 and 12. A ramp kept for the wrong hop would show
            // as a difference in the frequencies.
            const double hop = hops[frame % hops.size()];
            const std::vector<float> X = randomSpectrum(N, 900 + frame);
            cartToPolarFreq(M, N, kRate, X.data(), hop, ap1.data(), f1.data(), p1.data());
            cartToPolarFreqVec4(M, N, kRate, X.data(), hop, ap2.data(), f2.data(), p2.data());
            ASSERT_EQ(ap1, ap2);
            ASSERT_EQ(f1, f2);
            // The DC phase is kept by the vector form only.
            ASSERT_TRUE(std::equal(p1.begin() + 1, p1.end(), p2.begin() + 1));
        }
    }
}

// The shared arctangent stays within a few units of the last place of the library's, over every
// octant and at the axes.
TEST(SpectrumKernels, RationalArctangentFollowsTheLibrary) {
    std::mt19937 random(5);
    std::normal_distribution<float> value(0.0f, 1.0f);
    for (int i = 0; i < 20000; ++i) {
        const float y = value(random), x = value(random);
        // The bound is absolute. Near pi neighbouring floats are about 2.4e-7 apart, so 4e-7
        // leaves less than two steps there.
        EXPECT_NEAR(spectrum_kernels::rationalAtan2(y, x), std::atan2(double(y), double(x)), 4e-7) << y << " " << x;
    }
    // Each row is y, x and the expected angle. The plain difference is taken, not the one modulo a
    // turn, so -0 over -1 must give -pi and not pi. In the last row the ratio, 1e-60, is too small
    // for a float and the angle is 0.
    const std::vector<std::array<float, 3>> edges{{0.0f, 1.0f, 0.0f},     {1.0f, 0.0f, float(M_PI / 2)},
                                                  {0.0f, -1.0f, kPi},     {-1.0f, 0.0f, -float(M_PI / 2)},
                                                  {-0.0f, -1.0f, -kPi},   {1.0f, 1.0f, float(M_PI / 4)},
                                                  {1e-30f, 1e30f, 0.0f}};
    for (const auto& [y, x, expected] : edges) EXPECT_NEAR(spectrum_kernels::rationalAtan2(y, x), expected, 4e-7) << y << " " << x;
}

TEST(SpectrumKernelsVec4, SmallSizesGiveExactlyTheScalarResults) {
    // With N = 2 there is no bin between DC and Nyquist, with N = 4 just one, so no group of four
    // can be formed. The results must then be equal bit for bit, P[0] included, which both forms
    // have to leave alike.
    for (int N : {2, 4}) {
        SCOPED_TRACE(N);
        const int bins = N / 2 + 1;
        const std::vector<float> X = randomSpectrum(N, 300 + N);
        std::vector<float> ap1(N + 2), ap2(N + 2), f1(bins), f2(bins), p1(bins, 0.5f), p2(bins, 0.5f);
        cartToPolar(N, X.data(), ap1.data());
        cartToPolarVec4(N, X.data(), ap2.data());
        EXPECT_EQ(ap1, ap2);
        EXPECT_EQ(cartToPolarFreq(N, N, kRate, X.data(), 1.0, ap1.data(), f1.data(), p1.data()),
                  cartToPolarFreqVec4(N, N, kRate, X.data(), 1.0, ap2.data(), f2.data(), p2.data()));
        EXPECT_EQ(ap1, ap2);
        EXPECT_EQ(f1, f2);
        EXPECT_EQ(p1, p2);
        std::vector<std::complex<float>> m1(bins), m2(bins);
        cartToMagnitudeComplex(N, X.data(), m1.data());
        cartToMagnitudeComplexVec4(N, X.data(), m2.data());
        EXPECT_EQ(m1, m2);
    }
    const std::vector<float> X = randomSpectrum(8, 400);
    // Fewer bins than the four lanes hold, so a kernel that always worked on a full group would
    // write past the end of the output.
    for (int count : {1, 2, 3}) {
        std::vector<float> a1(count), a2(count);
        cartToAmplitude(count, X.data(), a1.data());
        cartToAmplitudeVec4(count, X.data(), a2.data());
        EXPECT_EQ(a1, a2) << count;
    }
}

TEST(SpectrumKernelsVec4, ArctangentOverEveryOctant) {
    // Pairs around the circle, including the axes and both signed zeros.
    std::vector<float> X = {0, 0};
    std::vector<std::pair<float, float>> points;
    for (int i = 0; i < 360; ++i) {
        // The extra 0.37 degrees keeps the generated points off the axes and diagonals; the axes
        // are added by hand below.
        const double angle = (i + 0.37) * M_PI / 180.0;
        points.push_back({float(3 * std::cos(angle)), float(3 * std::sin(angle))});
    }
    points.push_back({1.0f, 0.0f});
    points.push_back({0.0f, 1.0f});
    points.push_back({-1.0f, 0.0f});
    points.push_back({0.0f, -1.0f});
    points.push_back({-1.0f, -0.0f});
    while ((points.size() + 1) % 4) points.push_back({1.0f, 1.0f});
    for (const auto& [re, im] : points) {
        X.push_back(re);
        X.push_back(im);
    }
    // N is taken before the two spare floats are added. The 365 points are padded to 367, so with
    // the first pair there are 368 pairs and N is 736, a multiple of 8.
    const int N = static_cast<int>(X.size());
    X.resize(N + 2);
    std::vector<float> AP(N + 2);
    cartToPolarVec4(N, X.data(), AP.data());
    for (size_t i = 0; i < points.size(); ++i) {
        const auto [re, im] = points[i];
        const int k = static_cast<int>(i) + 1;
        // The angles are compared directly and not modulo a turn, so the point (-1, -0) has to
        // come out as -pi.
        EXPECT_NEAR(AP[2 * k + 1], std::atan2(im, re), 1e-6) << re << " " << im;
    }
}

}  // namespace

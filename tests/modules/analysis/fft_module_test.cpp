// The pre-FFT module behind a stand-in input channel: generated sines at 44.1 kHz, compared with a
// double-precision DFT written here.
#include "modules/analysis/fft-module.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsp/fft_reference.h"
#include "dsp/krv_window.h"
#include "modules/fftframe.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace {

// Drives the pre-FFT module one frame at a time and checks its output frame against values
// computed independently. The PreFft helper owns settings, input frame and module; a test fills
// the input, calls run with a bit mask of wanted members, and reads the result through out(). The
// output frame is reused, so each run replaces what the previous one left, and tests copy what
// they need to keep. Frequencies depend on earlier frames as well: the first frame after a reset
// uses the phase difference, so reassignment can only be seen from the second run on.
constexpr double kRate = 44100.0;

using Complex = std::complex<double>;

// Sample j is taken at absolute position start + j, so frames made with start advanced by the hop
// continue one wave without a phase jump.
std::vector<double> sine(double frequency, double amplitude, long start, int M) {
    std::vector<double> x(M);
    for (int j = 0; j < M; ++j) x[j] = amplitude * std::sin(2.0 * M_PI * frequency * double(start + j) / kRate);
    return x;
}

// The remainder brings the difference into -pi .. pi, so phases on either side of the wrap count
// as close: 3.1 and -3.1 differ by 6.2, which becomes about 0.083.
double phaseDistance(double a, double b) { return std::fabs(std::remainder(a - b, 2.0 * M_PI)); }

// Returns the message of the KernelExit that f throws. If f returns normally the test is marked as
// failed and the text is empty; other exceptions are not caught.
std::string fatalText(const std::function<void()>& f) {
    try {
        f();
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        return e.what();
    }
    ADD_FAILURE() << "no fatal error";
    return "";
}

std::string formatted(const char* key, ...) {
    char text[1024];
    va_list args;
    va_start(args, key);
    std::vsnprintf(text, sizeof text, lang_getmessage(key), args);
    va_end(args);
    return text;
}

// The stand-in input channel: its signal frame, and the pre-FFT module reading it.
class PreFft {
public:
    // M is the frame and window length, N the FFT size. Takes ownership of input when one is
    // given. Windows and settings are filled in before the module is made, and the input's header
    // before it is connected.
    PreFft(int M, int N, std::vector<int> windowSizes = {}, bool partial = false, DataFrame* input = nullptr,
           const char* windowType = "hanning")
        : mInput(input ? input : new DataFrame(M, 4096, true)), mM(M), mN(N) {
        krvtest::load_built_catalogue();
        // Without a list the only window is the one that fits the frame; a list lets a test offer
        // windows of other lengths.
        if (windowSizes.empty()) windowSizes = {M};
        for (int size : windowSizes) {
            g.mWindows[0].push_back(g.mWindowBuilder(windowType, size));
            g.mWindowSizes[0].push_back(size);
        }
        g.mWindowsBuilt[0] = true;
        g.mAnalysis[0].mFftSize = N;
        mInput->mHeader.mSampleRate = kRate;
        mInput->mHeader.mExt.mWinLength = M;
        mInput->mHeader.inframeStep = 128;
        module.reset(new_fft_preprocessor(&g, 0, 0, g.mAnalysis[0], partial));
        module->connect(mInput.get());
    }

    FftFrame& out() { return *static_cast<FftFrame*>(module->mOutFrame); }
    DataFrame& in() { return *mInput; }
    const SWindow& window() const { return *g.mWindows[0][g.findWindowIndex(0, mM)]; }

    // Reads mM samples, so x must hold at least that many.
    void setSignal(const std::vector<double>& x) {
        for (int j = 0; j < mM; ++j) mInput->mData[j] = static_cast<float>(x[j]);
    }
    // The module takes its request from the settings, not from an argument. The result is 0 for a
    // processed frame and -1 at the end of the data.
    int run(uint32_t request) {
        g.mRawAnalysis[0] = static_cast<int>(request);
        return module->run(true);
    }

    // The DFT of the input frame times the window, zero-padded to N; bins 0 .. N/2.
    std::vector<Complex> reference() const {
        fftref::Spectrum x(mN);
        const auto& w = window().window();
        for (int j = 0; j < mM; ++j) x[j] = double(mInput->mData[j]) * double(w[j]);
        const auto X = fftref::dft(x);
        return std::vector<Complex>(X.begin(), X.begin() + mN / 2 + 1);
    }
    // The reference in the packed layout as complex pairs, bins 1 .. N/2 - 1 centred when asked.
    std::vector<Complex> packedReference(bool centred) const {
        const auto X = reference();
        std::vector<Complex> packed(mN / 2);
        // For a real signal bins 0 and N/2 have no imaginary part, so their two real values share
        // the first pair and N/2 pairs hold the whole spectrum.
        packed[0] = Complex(X[0].real(), X[mN / 2].real());
        for (int k = 1; k < mN / 2; ++k) {
            // Moves the time origin from the first sample to the window centre, (M - 1) / 2
            // samples later: bin k turns by 2 pi k / N times that delay, which is k pi (M - 1) /
            // N.
            packed[k] = centred ? X[k] * std::polar(1.0, k * M_PI * (mM - 1) / mN) : X[k];
        }
        return packed;
    }

    // Declared before the module, and so destroyed after it: the module works with pointers to g
    // and to the input frame.
    Globals g;
    std::unique_ptr<DataFrame> mInput;
    std::unique_ptr<Fft_Module> module;
    int mM, mN;
};

// The length comes from expected, so the view must have at least as many elements; sizes are
// checked separately where they matter.
template <class V>
double maxDistance(const V& view, const std::vector<Complex>& expected) {
    double worst = 0.0;
    for (size_t k = 0; k < expected.size(); ++k) worst = std::max(worst, std::abs(Complex(view[int(k)]) - expected[k]));
    return worst;
}

// Takes the largest real or imaginary part, not the magnitude. It gives the scale for tolerances,
// since float rounding in a transform grows with its largest values.
double largest(const std::vector<Complex>& v) {
    double m = 0.0;
    for (const auto& c : v) m = std::max({m, std::fabs(c.real()), std::fabs(c.imag())});
    return m;
}

// ---- Members by request ----

TEST(PreFftModule, MembersByRequest) {
    const int M = 1024, N = 1024;
    const struct Case {
        const char* name;
        uint32_t request;
        double factor;
        // Expected element counts. For N = 1024 a packed spectrum has 512 complex values, a
        // per-bin member 513, and the amplitude/phase pairs 1026 floats.
        int signal, complex, trend, pairs, views, freq, fr, tr, dd;
    } cases[] = {
        {"copy", 0x001, 1.0, M, 0, 0, 0, 0, 0, 0, 0, 0},
        {"conditional copy, factor 1", 0x200, 1.0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"conditional copy, factor FLT_EPSILON above 1", 0x200, 1.0 + FLT_EPSILON, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"conditional copy, factor just below 1", 0x200, 1.0 - FLT_EPSILON / 2, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"conditional copy, factor 1.5", 0x200, 1.5, M, 0, 0, 0, 0, 0, 0, 0, 0},
        {"complex", 0x002, 1.0, 0, N / 2, 0, 0, 0, 0, 0, 0, 0},
        {"complex and trend", 0x102, 1.0, 0, N / 2, N / 2, 0, 0, 0, 0, 0, 0},
        {"frequency alone", 0x010, 1.0, 0, 0, 0, 0, 0, N / 2 + 1, 0, 0, 0},
        {"amplitudes, phases, frequencies", 0x01C, 1.0, 0, 0, 0, N + 2, N / 2 + 1, N / 2 + 1, 0, 0, 0},
        {"time reassignment", 0x020, 1.0, 0, 0, 0, 0, 0, 0, 0, N / 2 + 1, 0},
        {"its companion", 0x040, 1.0, 0, 0, 0, 0, 0, 0, 0, 0, N / 2 + 1},
        {"frequency reassignment", 0x080, 1.0, 0, 0, 0, 0, 0, 0, N / 2 + 1, 0, 0},
    };
    // One module serves all cases, so a zero in the table also proves that a member filled by an
    // earlier request is emptied again.
    PreFft h(M, N);
    h.setSignal(sine(1000.0, 0.5, 0, M));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The factor matters to request 0x200 only: 1 + FLT_EPSILON still counts as 1 and gives no
        // copy, while 1.5 does.
        h.in().mHeader.transp_ke_factor = c.factor;
        ASSERT_EQ(h.run(c.request), 0);
        FftFrame& f = h.out();
        EXPECT_EQ(f.mCode, 7936u);
        EXPECT_EQ(f.mKind, 2560u);
        EXPECT_EQ(f.mData.size(), c.signal);
        EXPECT_EQ(f.mCplxView.size(), c.complex);
        EXPECT_EQ(f.mCplx.size(), c.complex);
        EXPECT_EQ(f.mTrend.size(), c.trend);
        EXPECT_EQ(f.mAmpPhase.size(), c.pairs);
        EXPECT_EQ(f.mRealView.size(), c.views);
        EXPECT_EQ(f.mImagView.size(), c.views);
        EXPECT_EQ(f.mFreq.size(), c.freq);
        EXPECT_EQ(f.mFreqReady, c.freq ? 1 : 0);
        EXPECT_EQ(f.mFreass.size(), c.fr);
        EXPECT_EQ(f.mTreass.size(), c.tr);
        EXPECT_EQ(f.mTreassD.size(), c.dd);
        EXPECT_EQ(f.mHeader.mExt.mWinLength, M);
        EXPECT_EQ(f.mHeader.mExt.mNormFact, h.window().normfact());
        EXPECT_EQ(f.mEnergyNormFact, h.window().normfactEnergy());
        if (c.signal) {
            const auto& w = h.window().window();
            // The copy is the windowed input in both copying cases; the factor 1.5 decides whether
            // it is made but does not scale it.
            for (int j = 0; j < M; ++j) EXPECT_EQ(f.mData[j], h.in().mData[j] * w[j]) << j;
        }
    }
}

TEST(PreFftModule, SpectraAgainstTheReferenceDft) {
    // With M = 1000 the last 24 points of the transform are padding and the centre lies at 499.5
    // samples instead of 511.5, so a centring that used N in place of M would fail.
    for (int M : {1024, 1000}) {
        SCOPED_TRACE(M);
        const int N = 1024;
        PreFft h(M, N);
        h.setSignal(fftref::randomSignal<double>(M, 17));
        // One request gives both forms: the complex member is centred on the window, the trend
        // member keeps the phase of the first sample.
        ASSERT_EQ(h.run(0x102), 0);
        const auto centred = h.packedReference(true);
        const auto uncentred = h.packedReference(false);
        const double tolerance = 1e-5 * largest(centred);
        EXPECT_LT(maxDistance(h.out().mCplxView, centred), tolerance);
        EXPECT_LT(maxDistance(h.out().mTrend, uncentred), tolerance);

        // The pairs of an amplitude/phase request: amplitudes and centred phases of the reference.
        ASSERT_EQ(h.run(0x00C), 0);
        const auto X = h.reference();
        const auto& ap = h.out().mAmpPhase;
        for (int k = 0; k <= N / 2; ++k) {
            // Bins 0 and N/2 stay real in the packed layout and are not turned, so they are
            // compared as they are.
            const Complex c = (k == 0 || k == N / 2) ? X[k] : X[k] * std::polar(1.0, k * M_PI * (M - 1) / N);
            EXPECT_NEAR(ap[2 * k], std::abs(c), tolerance) << k;
            // In a bin close to zero, rounding decides the phase, so only bins above a thousandth
            // of the largest value are compared.
            if (std::abs(c) > 1e-3 * largest(centred)) {
                EXPECT_LT(phaseDistance(ap[2 * k + 1], std::arg(c)), 1e-4) << k;
            }
        }
    }
}

TEST(PreFftModule, SineAmplitudeTimesTheNormalisationFactor) {
    const int M = 1024, N = 1024;
    PreFft h(M, N);
    // This frequency, about 2153 Hz, sits exactly on bin 50, so the peak is not lowered by falling
    // between two bins.
    h.setSignal(sine(50 * kRate / N, 0.5, 0, M));
    ASSERT_EQ(h.run(0x004), 0);
    const FftFrame& f = h.out();
    // A sine of amplitude A on a bin has the magnitude A * S / 2 for a window sum S; multiplying
    // by 2 / S gives back A, here 0.5.
    const float expectedFactor = 2.0f / static_cast<float>(norvix::sum(h.window().window()));
    EXPECT_NEAR(f.mHeader.mExt.mNormFact, expectedFactor, 1e-6 * expectedFactor);
    EXPECT_NEAR(f.mRealView[50] * f.mHeader.mExt.mNormFact, 0.5, 1e-4);
    EXPECT_EQ(f.mHasZeroBins, 0);
}

TEST(PreFftModule, ZeroMagnitudeMarkerComesFromTheFrequencyKernel) {
    PreFft h(64, 64);
    // The samples are zero but mZeroFrame is not set, so the frequencies are computed and the
    // marker comes from the data. The second run shows that it is cleared again.
    h.setSignal(std::vector<double>(64, 0.0));
    ASSERT_EQ(h.run(0x010), 0);
    EXPECT_EQ(h.out().mHasZeroBins, 1);
    h.setSignal(sine(3000.0, 0.5, 0, 64));
    ASSERT_EQ(h.run(0x010), 0);
    EXPECT_EQ(h.out().mHasZeroBins, 0);
}

TEST(PreFftModule, ComplexTrendAndPhasesWithoutFrequencyReferToTheWindowCentre) {
    const int M = 1000, N = 1024;
    PreFft h(M, N);
    h.setSignal(fftref::randomSignal<double>(M, 23));
    ASSERT_EQ(h.run(0x00C), 0);
    // Copied, because the next run writes into the same output frame.
    const std::vector<float> alone(h.out().mAmpPhase.begin(), h.out().mAmpPhase.end());
    // 0x10E adds the complex and trend members to the 0x00C of the first run. The uncentred trend
    // must not leak into the phases.
    ASSERT_EQ(h.run(0x10E), 0);
    const auto& together = h.out().mAmpPhase;
    ASSERT_EQ(together.size(), N + 2);
    for (int k = 0; k <= N / 2; ++k) {
        EXPECT_NEAR(together[2 * k], alone[2 * k], 1e-5 * alone[2 * k] + 1e-6) << k;
        EXPECT_LT(phaseDistance(together[2 * k + 1], alone[2 * k + 1]), 1e-4) << k;
    }
}

// ---- Frequencies ----

TEST(PreFftModule, FrequencyMethodFollowsTheHop) {
    const int M = 1024;
    PreFft h(M, 1024);
    // Of these hops 128 and 512 (M / 2) keep the phase difference; 513, 1, 0.5 and -1 switch to
    // reassignment.
    const struct {
        double hop;
        bool reassigned;
    } cases[] = {{M / 2.0, false}, {M / 2.0 + 1, true}, {1.0, true}, {-1.0, true}, {128.0, false}, {0.5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hop);
        // Each case starts over, so the first run has no previous frame and uses the phase
        // difference whatever the hop.
        h.module->reset();
        h.in().mHeader.inframeStep = c.hop;
        h.setSignal(sine(440.0, 0.5, 0, M));
        ASSERT_EQ(h.run(0x010), 0);
        EXPECT_EQ(h.out().mHeader.mExt.mFreqReassigned, 0);  // the first frame after a reset
        ASSERT_EQ(h.run(0x010), 0);
        EXPECT_EQ(h.out().mHeader.mExt.mFreqReassigned, c.reassigned ? 1 : 0);
        EXPECT_EQ(h.out().mFreass.size(), 0);  // scratch only
    }
}

TEST(PreFftModule, BothFrequencyMethodsFindAStationarySine) {
    const int M = 1024, N = 1024;
    for (bool vectorCode : {false, true}) {
        for (double hop : {128.0, M / 2.0 + 1, 1.0}) {
            SCOPED_TRACE(hop);
            PreFft h(M, N);
            h.g.mVectorCode[2] = vectorCode;
            // The helper has already made a module under the default setting, so a new one is made
            // after mVectorCode is changed.
            h.module.reset(new_fft_preprocessor(&h.g, 0, 0, h.g.mAnalysis[0], false));
            h.module->connect(&h.in());
            h.in().mHeader.inframeStep = hop;
            for (int frame = 0; frame < 2; ++frame) {
                // The second frame starts one hop later in the same wave. The phase difference
                // method relies on the signal having moved by exactly the hop in the header.
                h.setSignal(sine(440.0, 0.5, frame * static_cast<long>(hop), M));
                ASSERT_EQ(h.run(0x010), 0);
            }
            EXPECT_EQ(h.out().mHeader.mExt.mFreqReassigned, hop != 128.0 ? 1 : 0);
            // 440 Hz lies at 440 * 1024 / 44100 = 10.2 bins, so bins 9 to 11 are dominated by the
            // sine and must all report its frequency, not their own centre.
            for (int k = 9; k <= 11; ++k) EXPECT_NEAR(h.out().mFreq[k], 440.0, 0.1) << k;
        }
    }
}

TEST(PreFftModule, ReassignedNyquistIsTheSameOnEveryRun) {
    const int M = 16, N = 16;
    // Alternating samples: a Nyquist value whose sign the first sample sets.
    for (double sign : {1.0, -1.0}) {
        PreFft h(M, N);
        std::vector<double> x(M);
        for (int j = 0; j < M; ++j) x[j] = sign * ((j % 2) ? -1.0 : 1.0) + 0.1 * std::sin(j);
        h.setSignal(x);
        // A hop of 1 selects reassignment from the second frame on, which the loop below then
        // repeats to show that the result does not drift.
        h.in().mHeader.inframeStep = 1.0;
        ASSERT_EQ(h.run(0x010), 0);  // first frame: phase difference
        for (int run = 0; run < 3; ++run) {
            // The pairs vector holds the spectrum: the reference phase is the Nyquist phase itself.
            ASSERT_EQ(h.run(0x010), 0);
            ASSERT_EQ(h.out().mHeader.mExt.mFreqReassigned, 1);
            EXPECT_EQ(h.out().mFreq[N / 2], float(kRate / 2));
            // The complex vector holds it: the float after the spectrum is 0, so the sign decides.
            ASSERT_EQ(h.run(0x01A), 0);
            const float nyquistPhase = h.out().mAmpPhase[N + 1];
            // A positive Nyquist value has phase 0 and gives 22050 Hz; a negative one has phase pi
            // and gives 22049.9 Hz.
            EXPECT_EQ(h.out().mFreq[N / 2], float(nyquistPhase == 0.0f ? kRate / 2 : kRate / 2 - 0.1)) << sign;
            EXPECT_EQ(nyquistPhase, sign > 0 ? 0.0f : 3.1415927f);
        }
    }
}

TEST(PreFftModule, VectorCodeOnTinyTransformsGivesTheScalarResults) {
    // These sizes have only 2 and 3 bins, so the vector code has little or nothing to do in whole
    // vectors.
    for (int N : {2, 4}) {
        SCOPED_TRACE(N);
        std::vector<std::vector<float>> results;
        for (bool vectorCode : {false, true}) {
            PreFft h(N, N, {}, false, nullptr, "rectangular");  // a Hanning window of 2 sums to 0
            h.g.mVectorCode[2] = vectorCode;
            h.module.reset(new_fft_preprocessor(&h.g, 0, 0, h.g.mAnalysis[0], false));
            h.module->connect(&h.in());
            // A hop of 3 is more than half of either window, so the first frame tests the phase
            // difference and the second the reassignment.
            h.in().mHeader.inframeStep = 3.0;
            std::vector<float> all;
            for (int frame = 0; frame < 2; ++frame) {
                h.setSignal(sine(5000.0, 0.5, frame * 3, N));
                ASSERT_EQ(h.run(0x01E), 0);
                all.insert(all.end(), h.out().mAmpPhase.begin(), h.out().mAmpPhase.end());
                all.insert(all.end(), h.out().mFreq.begin(), h.out().mFreq.end());
            }
            results.push_back(all);
        }
        // Equality is exact, and a NaN in either list would fail because it is not equal to
        // itself.
        EXPECT_EQ(results[0], results[1]);
    }
}

TEST(PreFftModule, SteadyStateAllocatesNothing) {
    PreFft h(1000, 1024);
    h.in().mHeader.inframeStep = 1.0;
    // Unchanged data addresses stand for no reallocation. The list leaves out mFreass because
    // 0x17F does not contain its bit, 0x080.
    auto pointers = [&h] {
        const FftFrame& f = h.out();
        return std::vector<const void*>{f.mData.data(),  f.mCplx.data(),   f.mTrend.data(), f.mAmpPhase.data(),
                                        f.mFreq.data(),  f.mTreass.data(), f.mTreassD.data()};
    };
    h.setSignal(sine(700.0, 0.5, 0, 1000));
    ASSERT_EQ(h.run(0x17F), 0);  // first frame: phase difference
    // The change of frequency method may need buffers of its own, so the addresses are recorded
    // only after a reassigned frame.
    ASSERT_EQ(h.run(0x17F), 0);  // reassigned from here on
    const auto first = pointers();
    for (int frame = 0; frame < 3; ++frame) ASSERT_EQ(h.run(0x17F), 0);
    EXPECT_EQ(pointers(), first);
}

// ---- Zero-signal frames and end of data ----

TEST(PreFftModule, ZeroSignalFrameGivesZerosOfTheRegularSizes) {
    const int M = 1000, N = 1024;
    PreFft h(M, N);
    h.setSignal(sine(440.0, 0.5, 0, M));
    ASSERT_EQ(h.run(0x010), 0);
    // Set by hand, like the header marker below, so that a run that wrote either of them would be
    // noticed.
    h.out().mHasZeroBins = 1;
    h.in().mZeroFrame = 1;
    h.in().mHeader.mExt.mFreqReassigned = 1;
    ASSERT_EQ(h.run(0x1FF), 0);
    // A reference to the module's output frame, so it also shows the results of the second run
    // further down.
    const FftFrame& f = h.out();
    EXPECT_EQ(f.mZeroFrame, 1);
    auto zeros = [](const auto& v, int size) {
        EXPECT_EQ(v.size(), size);
        for (const auto& x : v) EXPECT_EQ(x, decltype(x)(0));
    };
    zeros(f.mData, M);
    zeros(f.mCplx, N / 2);
    EXPECT_EQ(f.mCplxView.size(), N / 2);
    zeros(f.mTrend, N / 2);
    zeros(f.mAmpPhase, N + 2);
    EXPECT_EQ(f.mRealView.size(), N / 2 + 1);
    EXPECT_EQ(f.mImagView.size(), N / 2 + 1);
    zeros(f.mFreq, N / 2 + 1);
    zeros(f.mFreass, N / 2 + 1);
    zeros(f.mTreass, N / 2 + 1);
    zeros(f.mTreassD, N / 2 + 1);
    // The stored phases are cleared too, so the 440 Hz frame before this one leaves nothing for
    // the next phase difference.
    zeros(h.module->mPreviousPhases, N / 2 + 1);
    // Neither marker is computed: the header copy's and the previous value stay.
    EXPECT_EQ(f.mHeader.mExt.mFreqReassigned, 1);
    EXPECT_EQ(f.mHasZeroBins, 1);

    // Amplitudes alone: the phase view stays empty; what is not requested is empty.
    ASSERT_EQ(h.run(0x004), 0);
    EXPECT_EQ(f.mRealView.size(), N / 2 + 1);
    EXPECT_EQ(f.mImagView.size(), 0);
    EXPECT_EQ(f.mData.size(), 0);
    EXPECT_EQ(f.mCplxView.size(), 0);
    EXPECT_EQ(f.mFreq.size(), 0);
    EXPECT_EQ(f.mTreass.size(), 0);
}

TEST(PreFftModule, EndOfDataChangesNoMember) {
    PreFft h(1024, 1024);
    h.setSignal(sine(440.0, 0.5, 0, 1024));
    ASSERT_EQ(h.run(0x11F), 0);
    // Taken by value, to be compared with the frame after the next call.
    const FftFrame before = h.out();
    // Cleared so that finding 7936 again proves the frame code is written even at the end of the
    // data.
    h.out().mCode = 0;
    h.in().mHeader.mEndOfData = 1;
    // The request differs from 0x11F on purpose: acting on it would empty the trend, yet the sizes
    // and values below must be those of the frame before.
    EXPECT_EQ(h.run(0x0FF), -1);
    const FftFrame& f = h.out();
    EXPECT_EQ(f.mCode, 7936u);
    EXPECT_EQ(f.mHeader.mEndOfData, 1);
    EXPECT_EQ(f.mCplx.size(), before.mCplx.size());
    EXPECT_EQ(f.mTrend.size(), before.mTrend.size());
    EXPECT_EQ(f.mAmpPhase.size(), before.mAmpPhase.size());
    EXPECT_EQ(f.mFreq.size(), before.mFreq.size());
    EXPECT_EQ(f.mData.size(), before.mData.size());
    for (int k = 0; k < f.mAmpPhase.size(); ++k) EXPECT_EQ(f.mAmpPhase[k], before.mAmpPhase[k]);
    EXPECT_FALSE(h.module->mFirstFrame);
}

// ---- FFT size ----

TEST(PreFftModule, NextPowerOfTwo) {
    krvtest::load_built_catalogue();
    // Anything below 2 becomes 2, and a warning is expected exactly when the result differs from
    // n. The largest accepted value is 1 << 30.
    const struct {
        int n, p;
        bool warns;
    } cases[] = {{1000, 1024, true}, {0, 2, true}, {1, 2, true}, {-5, 2, true}, {2, 2, false}, {1024, 1024, false},
                 {3, 4, true},      {1 << 30, 1 << 30, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        // A fresh capture for each case, so the text holds this call's warning alone.
        krvtest::CapturedErrors errors;
        EXPECT_EQ(nextPowerOfTwo(c.n), c.p);
        EXPECT_EQ(errors.text(), c.warns ? formatted("analyse-fft:notpower", c.n, c.p) : "");
    }
    // The next power above 1 << 30 would be 2^31, which does not fit in an int, so these values
    // end in a fatal error.
    for (int n : {(1 << 30) + 1, 2147483647}) {
        EXPECT_EQ(fatalText([n] { nextPowerOfTwo(n); }), formatted("analyse-fft:fftsizetoolarge", n, 1 << 30));
    }
}

TEST(PreFftModule, ConstructorStoresThePowerOfTwoAsTheInputsFftSize) {
    krvtest::load_built_catalogue();
    Globals g;
    g.mAnalysis[1].mFftSize = 1000;
    krvtest::CapturedErrors errors;
    std::unique_ptr<Fft_Module> m(new_fft_preprocessor(&g, 0, 1, g.mAnalysis[1], true));
    EXPECT_EQ(m->mFftSize, 1024);
    // The rounded size is written back to the settings of input 1, so later readers of the
    // settings see the size in use.
    EXPECT_EQ(g.mAnalysis[1].mFftSize, 1024);
    EXPECT_EQ(m->mTrack, 1);
    EXPECT_EQ(m->mType, 2560u);
    EXPECT_EQ(m->mFormat, 7936u);
    EXPECT_EQ(m->mKind, 1);
    EXPECT_STREQ(m->mDescription, "fft preprocessing module");
    EXPECT_EQ(errors.text(), formatted("analyse-fft:notpower", 1000, 1024));
}

// ---- Failures ----

TEST(PreFftModule, BadInput) {
    // Some fatal errors carry this frame around their text, while the others below arrive as the
    // bare formatted message.
    auto errorText = [](const std::string& text) { return "\n*** ERROR: " + text + "\n"; };
    {
        SCOPED_TRACE("hop 0 on the first frame after a reset");
        PreFft h(64, 64);
        // After the reset the next frame is a first frame, where a hop of 0 is refused.
        h.module->reset();
        h.in().mHeader.inframeStep = 0.0;
        EXPECT_EQ(fatalText([&] { h.run(0x010); }), errorText(lang_getmessage("analyse-fft:inputstep0")));
    }
    {
        SCOPED_TRACE("FFT size below the window length");
        PreFft h(128, 64);
        EXPECT_EQ(fatalText([&] { h.run(0x002); }), formatted("analyse-fft:windowtoobig", 128, 64));
    }
    {
        SCOPED_TRACE("window length differs from the signal");
        PreFft h(64, 64);
        // The frame holds 64 samples while its header now claims 60.
        h.in().mHeader.mExt.mWinLength = 60;
        EXPECT_EQ(fatalText([&] { h.run(0x002); }), errorText("bug:Fft_Module::run windowSize is inconsistent\n"));
    }
    {
        SCOPED_TRACE("no window of exactly this length");
        // The frame of 60 lies between the two windows offered, so a nearest match must not be
        // accepted in place of an exact one.
        PreFft h(60, 64, {56, 64});
        EXPECT_EQ(fatalText([&] { h.run(0x002); }),
                  errorText("bug:Fft_Module::run windowSize does not match quantization\n"));
    }
    {
        SCOPED_TRACE("partial setting against the input's format");
        PreFft h(64, 64);
        // Both directions fail already at connect: a partial module given a signal frame here, and
        // a plain module given an FFT frame below.
        Fft_Module partial(&h.g, 0, 0, h.g.mAnalysis[0], true);
        EXPECT_EQ(fatalText([&] { partial.connect(&h.in()); }),
                  formatted("analyse-pre-fft:partialmismatch", lang_getmessage("general:on")));
        FftFrame fftInput(66);
        fftInput.mHeader.mSampleRate = kRate;
        Fft_Module plain(&h.g, 0, 0, h.g.mAnalysis[0], false);
        EXPECT_EQ(fatalText([&] { plain.connect(&fftInput); }),
                  formatted("analyse-pre-fft:partialmismatch", lang_getmessage("general:off")));
    }
}

TEST(PreFftModule, WindowNeverInitialisedRaisesItsOwnError) {
    Globals g;
    // Hands out a window object that was only constructed, with a deleter to match, so its
    // normalisation factor has never been set.
    g.mWindowBuilder = [](const char*, int) {
        return LateOwned<SWindow>(new SWindow, [](SWindow* w) { delete w; });
    };
    g.mWindows[0].push_back(g.mWindowBuilder("hanning", 0));
    g.mWindowSizes[0].push_back(0);
    g.mWindowsBuilt[0] = true;
    g.mAnalysis[0].mFftSize = 16;
    // A length of 0 agrees with the size entered for the window, so the run gets as far as asking
    // for the factor.
    DataFrame input(0, 4096, true);
    input.mHeader.mSampleRate = kRate;
    std::unique_ptr<Fft_Module> m(new_fft_preprocessor(&g, 0, 0, g.mAnalysis[0], false));
    m->connect(&input);
    try {
        m->run(true);
        FAIL() << "no error";
    } catch (const krv_2_99_94::InternalError& e) {
        // fatalText does not suit this error: it expects the exit status -42, and an internal
        // error carries -1.
        EXPECT_STREQ(e.what(), "Korvane::InternalError::SWindow::normfact::window normalization factor is not initialized\n");
        EXPECT_EQ(e.exitValue(), -1);
    }
}

// ---- Partial mode ----

TEST(PreFftModule, PartialModeCompletesAnFftFrame) {
    const int M = 1000, N = 1024;
    // The frame an in-memory channel would deliver: the centred complex spectrum of a sine.
    PreFft source(M, N);
    source.setSignal(sine(440.0, 0.5, 0, M));
    // 0x01E asks for the complex spectrum, amplitudes, phases and frequencies, but not for the
    // trend or the reassignment members, which the cases below rely on.
    ASSERT_EQ(source.run(0x01E), 0);

    // The helper takes ownership of this frame; the pointer is kept so that the test can remove
    // members from it later.
    auto* input = new FftFrame(N + 2);
    input->assignTo(source.out());
    // With signal and pairs removed, the module has to derive both from the complex spectrum.
    input->mData.clear();
    input->clearAmpPhase();
    PreFft h(M, N, {}, true, input);
    ASSERT_EQ(h.run(0x001), 0);
    const auto& w = source.window().window();
    ASSERT_EQ(h.out().mData.size(), M);
    // The signal comes back with the window still applied, because the spectrum was that of the
    // windowed frame. Only the first 1000 of the 1024 points are kept.
    for (int j = 0; j < M; ++j) EXPECT_NEAR(h.out().mData[j], source.in().mData[j] * w[j], 1e-5) << j;

    // Amplitudes and phases from the complex spectrum; the frequencies copied.
    ASSERT_EQ(h.run(0x01E), 0);
    EXPECT_EQ(h.out().mCplxView.size(), N / 2);
    ASSERT_EQ(h.out().mAmpPhase.size(), N + 2);
    for (int k = 1; k < N / 2; ++k) {
        EXPECT_NEAR(h.out().mAmpPhase[2 * k], source.out().mAmpPhase[2 * k], 1e-5) << k;
    }
    EXPECT_EQ(h.out().mFreq.size(), N / 2 + 1);
    EXPECT_EQ(h.out().mFreq[10], source.out().mFreq[10]);

    // Members the input cannot give end the run.
    const struct {
        // None of these four can be derived from what the input holds, so the message names the
        // same member as wanted and as absent.
        uint32_t request;
        const char* wanted;
        const char* missing;
    } cases[] = {{0x100, "trend", "trend"}, {0x020, "TR", "TR"}, {0x040, "DD", "DD"}, {0x080, "FR", "FR"}};
    for (const auto& c : cases) {
        EXPECT_EQ(fatalText([&] { h.run(c.request); }), formatted("analyse-pre-fft:partialcomplmissing", c.wanted, c.missing));
    }
    // Members are taken away in stages: the frequencies first, while the complex spectrum is still
    // there, so the error can only be about them.
    input->mFreq.clear();
    EXPECT_EQ(fatalText([&] { h.run(0x010); }), formatted("analyse-pre-fft:partialcomplmissing", "freq", "freq"));
    input->clearComplex();
    // Signal and amplitudes are derived from the complex spectrum, so without it the message names
    // the complex member as the one lacking, whatever was asked for.
    EXPECT_EQ(fatalText([&] { h.run(0x001); }), formatted("analyse-pre-fft:partialcomplmissing", "signal", "complex"));
    EXPECT_EQ(fatalText([&] { h.run(0x002); }), formatted("analyse-pre-fft:partialcomplmissing", "complex", "complex"));
    EXPECT_EQ(fatalText([&] { h.run(0x004); }), formatted("analyse-pre-fft:partialcomplmissing", "amp/phase", "complex"));
}

}  // namespace

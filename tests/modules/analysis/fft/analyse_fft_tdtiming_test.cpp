// Timing of a confirmed transient: the maximum of the envelope of the marked peaks' signal, the
// attack start of a flat-then-rising fit and the spreads around the maximum, for spectra of
// known signals (N = c = 1024, 44 100 Hz, h = 511.5).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <vector>

#include "fft_screening_run.h"
#include "norvix/norvix_error.h"
#include "norvix/norvix_fft.h"

namespace {

using namespace fft_test;
using fft_screening::kBins;
using fft_screening::kN;
using Complex = std::complex<float>;

constexpr double kT = 1.0 / kRate;
constexpr double kH = 511.5;
constexpr double kFrameTime = 2.0;
constexpr int kStep = 102;  // a tenth of the window

// The spectrum of a signal of the window (window sample 0 first) in the three forms a frame can
// hold it: bins 0 .. N/2, the packed half spectrum, and amplitudes with phases about the centre.
struct Signal {
    explicit Signal(const std::function<double(int)>& x) : bins(kBins), packed(kN / 2), pairs(2 * kBins) {
        norvix::Vector<float> samples(kN);
        for (int n = 0; n < kN; ++n) samples[n] = float(x(n));
        norvix::realfft_vec(samples, bins, kN);
        for (int k = 0; k < kN / 2; ++k) packed[k] = bins[k];
        bins[kN / 2] = Complex(bins[0].imag(), 0.0f);
        bins[0] = Complex(bins[0].real(), 0.0f);
        const float slope = float(M_PI * (kN - 1) / kN);
        for (int k = 0; k < kBins; ++k) {
            pairs[2 * k] = std::abs(bins[k]);
            pairs[2 * k + 1] = std::arg(bins[k]) + k * slope;
        }
    }
    norvix::VectorSlice<float> amplitudes() const { return {pairs.data(), 2 * kBins - 1, 2}; }
    norvix::VectorSlice<float> phases() const { return {pairs.data() + 1, 2 * kBins - 1, 2}; }
    norvix::Vector<Complex> bins;
    norvix::Vector<Complex> packed;
    norvix::Vector<float> pairs;
};

// One peak over the whole spectrum, marked.
struct Peaks {
    norvix::Vector<uint8_t> mask{norvix::Vector<uint8_t>(kBins, 1)};
    norvix::Vector<int32_t> maxBins{norvix::Vector<int32_t>{100}};
    norvix::Vector<int32_t> minBins{norvix::Vector<int32_t>{0, kN / 2}};
};

enum class Form { kBins, kPacked, kPolar };

struct Estimate {
    double time, attack, spread;
};

Estimate estimate(Fft& fft, const Signal& s, Form form = Form::kBins, const Peaks& p = Peaks(), int c = kN,
                  double attack = 0.0, double spread = 0.0) {
    static const norvix::Vector<Complex> none;
    const norvix::Vector<Complex>& spectrum = form == Form::kBins ? s.bins : form == Form::kPacked ? s.packed : none;
    const double time = fft.estimateTransientTimes(kFrameTime, p.mask, s.amplitudes(), s.phases(), spectrum, p.minBins,
                                                   p.maxBins, kStep, c, attack, spread);
    return {time, attack, spread};
}

// Window sample n as a time.
double at(double n) { return kFrameTime + (n - kH) * kT; }

// sqrt(sum (e (n - G) T)^2 / sum e^2) over n = a .. b.
double side_spread(const std::function<double(int)>& e, int G, int a, int b) {
    double moment = 0.0, energy = 0.0;
    for (int n = a; n <= b; ++n) {
        moment += std::pow(e(n) * (n - G) * kT, 2);
        energy += e(n) * e(n);
    }
    return std::sqrt(moment / energy);
}

Fft& connected(FftSetup& s) {
    s.g.mAnalysis[0].mOTFlag = true;
    return s.makeAndConnect();
}

TEST(FftTransientTiming, ImpulseInEveryForm) {
    FftSetup setup;
    Fft& fft = connected(setup);
    const Signal impulse([](int n) { return n == 700 ? 0.5 : 0.0; });
    for (Form form : {Form::kBins, Form::kPacked, Form::kPolar}) {
        SCOPED_TRACE(int(form));
        const Estimate e = estimate(fft, impulse, form);
        EXPECT_NEAR(e.time, at(700), kT);
        EXPECT_LT(e.spread, 1e-4);
        EXPECT_GE(e.spread, 0.0);
    }
    // Only the bins of marked peaks count: the peak around bin 100 alone still holds the impulse.
    Peaks narrow;
    narrow.minBins = norvix::Vector<int32_t>{90, 110};
    EXPECT_NEAR(estimate(fft, impulse, Form::kBins, narrow).time, at(700), 2 * kT);
}

TEST(FftTransientTiming, KnownEnvelopes) {
    FftSetup setup;
    Fft& fft = connected(setup);
    const double undefined = Fft::kUndefinedTime;
    struct Case {
        const char* name;
        std::function<double(int)> x;
        double time;    // window sample of the maximum
        double attack;  // window sample of the attack start, or undefined
    } cases[] = {
        // Flat at 1 up to 204 (twice the step), a straight rise to 5 at 600: the attack lies at
        // 204 - 1 x 396 / 4 = 105.
        {"flat then rising", [](int n) { return n <= 204 ? 1.0 : n <= 600 ? 1.0 + 4.0 * (n - 204) / 396.0 : 0.0; },
         600, 105},
        {"rising from 0 at the first sample", [](int n) { return n <= 600 ? n / 600.0 : 0.0; }, 600, 0},
        {"maximum at the first sample", [](int n) { return n < 1000 ? 1.0 - n / 1000.0 : 0.0; }, 0, undefined},
        {"falling after a late maximum", [](int n) { return n <= 900 ? n / 900.0 : (1023 - n) / 123.0; }, 900, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Signal s(c.x);
        const Estimate e = estimate(fft, s);
        EXPECT_NEAR(e.time, at(c.time), 0.5 * kT);
        if (c.attack == undefined) {
            EXPECT_EQ(e.attack, undefined);
        } else {
            EXPECT_NEAR(e.attack, at(c.attack), kT);
        }
    }
}

TEST(FftTransientTiming, Spreads) {
    FftSetup setup;
    Fft& fft = connected(setup);
    struct Case {
        const char* name;
        std::function<double(int)> x;
        int G;
    } cases[] = {
        {"triangle around 500", [](int n) { return std::max(0.0, 300.0 - std::abs(n - 500)); }, 500},
        {"maximum at the last sample: no right spread", [](int n) { return n / 1023.0; }, 1023},
        {"steep rise, slow decay", [](int n) { return n < 300 ? 0.0 : std::exp(-(n - 300) / 80.0); }, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Estimate e = estimate(fft, Signal(c.x));
        EXPECT_NEAR(e.time, at(c.G), 0.5 * kT);
        const double expected = side_spread(c.x, c.G, 0, c.G) + side_spread(c.x, c.G, c.G, kN - 1);
        EXPECT_NEAR(e.spread, expected, 1e-3 * expected + 1e-7);
    }
}

TEST(FftTransientTiming, EdgeCases) {
    FftSetup setup;
    Fft& fft = connected(setup);
    const Signal impulse([](int n) { return n == 700 ? 0.5 : 0.0; });

    // No marked centre: an all-zero envelope.
    Peaks unmarked;
    unmarked.mask = uint8_t(0);
    unmarked.mask[5] = 1;  // a marked bin that is no peak centre
    const Estimate none = estimate(fft, impulse, Form::kBins, unmarked);
    EXPECT_EQ(none.time, at(0));
    EXPECT_EQ(none.attack, Fft::kUndefinedTime);
    EXPECT_TRUE(std::isnan(none.spread));

    // A peak whose minima are reversed contributes nothing.
    Peaks reversed;
    reversed.minBins = norvix::Vector<int32_t>{300, 200};
    EXPECT_EQ(estimate(fft, impulse, Form::kBins, reversed).time, at(0));

    // Values below 0 on entry switch the estimates off.
    const Estimate off = estimate(fft, impulse, Form::kBins, Peaks(), kN, -1.0, -1.0);
    EXPECT_EQ(off.attack, -1.0);
    EXPECT_EQ(off.spread, -1.0);
    EXPECT_NEAR(off.time, at(700), kT);
    const Estimate spreadOnly = estimate(fft, impulse, Form::kBins, Peaks(), kN, -1.0, 0.0);
    EXPECT_EQ(spreadOnly.attack, -1.0);
    EXPECT_GE(spreadOnly.spread, 0.0);

    // Equal maxima: the first. Only DC and Nyquist, of equal values: the even samples are equal.
    Signal alternating([](int) { return 0.0; });
    alternating.bins[0] = Complex(512.0f, 0.0f);
    alternating.bins[kN / 2] = Complex(512.0f, 0.0f);
    EXPECT_EQ(estimate(fft, alternating).time, at(0));
    alternating.bins[kN / 2] = Complex(-512.0f, 0.0f);  // the odd samples now
    EXPECT_EQ(estimate(fft, alternating).time, at(1));
    // Packed, the Nyquist value sits in the imaginary part of bin 0 and must not be lost.
    alternating.packed = Complex(0.0f, 0.0f);
    alternating.packed[0] = Complex(512.0f, -512.0f);
    EXPECT_EQ(estimate(fft, alternating, Form::kPacked).time, at(1));

    // A shorter window: h follows it.
    const Signal early([](int n) { return n == 100 ? 1.0 : 0.0; });
    EXPECT_NEAR(estimate(fft, early, Form::kBins, Peaks(), 512).time, kFrameTime + (100 - 255.5) * kT, kT);

    // A window of no sample has no maximum.
    try {
        estimate(fft, impulse, Form::kBins, Peaks(), 0);
        ADD_FAILURE() << "no error";
    } catch (const norvix::error& e) {
        EXPECT_STREQ(e.what(), "norvix error: min/max_elem called for empty vector \n");
    }
}

// The FFT service cannot be made to fail; this method's inverse transform can.
class FailingFft : public Fft {
public:
    using Fft::Fft;

protected:
    bool inverseTransientFft(float*, int) override { return false; }
};

TEST(FftTransientTiming, FailingInverseTransformEndsTheRun) {
    FftSetup setup;
    setup.g.mAnalysis[0].mOTFlag = true;
    FailingFft& fft = setup.makeAndConnect<FailingFft>();
    const Signal impulse([](int n) { return n == 700 ? 0.5 : 0.0; });
    double attack = 0.0, spread = 0.0;
    const Peaks p;
    const std::string text = fatal_text([&] {
        fft.estimateTransientTimes(kFrameTime, p.mask, impulse.amplitudes(), impulse.phases(), impulse.bins, p.minBins,
                                   p.maxBins, kStep, kN, attack, spread);
    });
    EXPECT_EQ(text, "\n*** ERROR: " + std::string(lang_getmessage("ocanal-data:iffterror")) + "\n");
    EXPECT_EQ(text, "\n*** ERROR: the inverse FFT failed while placing a transient in time\n");
    EXPECT_EQ(attack, 0.0);
    EXPECT_EQ(spread, 0.0);
}

// A frame of the analysis holds the packed half spectrum with the window starting at index 0
// and the amplitudes with phases about the centre: both place an impulse at its sample.
TEST(FftTransientTiming, AnalysisFrameInBothForms) {
    const int k = 20, position = k * fft_screening::kHop + 700;
    fft_screening::ScreeningRun run(k * fft_screening::kHop + 3 * kN,
                                    [position](int i) { return i == position ? 0.5 : 0.0; },
                                    [](AnalysisParams& a) { a.mVuRemix = "0.5"; });
    run.runToEnd();
    ASSERT_GT(run.frames.size(), size_t(k));
    AnaFrame f(*run.frames[size_t(k)]);
    ASSERT_EQ(f.mvOriCplx.size(), kN / 2);
    ASSERT_EQ(f.mOriCplxRefPos, -1);
    ASSERT_GT(f.mvMaxPos.size(), 0);
    f.mvIsTransC.resize(kBins);
    f.mvIsTransC = uint8_t(1);
    const double centre = f.mHeader.inSegEndTime;
    double attack = -1.0, spread = -1.0;
    const double complexTime = run.fft().estimateTransientTimes(f, kStep, attack, spread);
    EXPECT_NEAR(complexTime, centre + (700 - kH) * kT, kT);
    // Marked as centre-shifted, the complex spectrum is left aside for the views.
    f.mOriCplxRefPos = 1;
    f.mvOriCplx = Complex(1.0f, 0.0f);
    const double polarTime = run.fft().estimateTransientTimes(f, kStep, attack, spread);
    EXPECT_NEAR(polarTime, complexTime, kT);
}

}  // namespace

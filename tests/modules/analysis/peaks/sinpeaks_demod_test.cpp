// Demodulated re-analysis for the voicing estimate: amplitude flattening, the extension of a
// short block, which contours are frequency-demodulated, and the sharpening of a high harmonic
// of a vibrato tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/spectrum_kernels.h"
#include "modules/analysis/fft_method_fixture.h"
#include "modules/synthesis/resample.h"
#include "norvix/norvix_fft.h"

namespace {

using namespace fft_test;

// The first two tests call demodulateAmplitude directly on a block; the later ones go through
// Demod, which connects a method, fills its signal copy and asks demodulateForVoicing for a
// re-analysis. Here the envelope rises in a straight line from 0.5 at k = 0 to 1.5 at k = 1023,
// and after flattening the ratio of signal to carrier may vary by less than 1 %. Samples with a
// carrier of 0.5 or less are left out, since dividing near a zero crossing would magnify rounding.
TEST(VoicingDemodulation, AmplitudeRampIsFlattened) {
    const int n = 1024;
    const double h = (n - 1) / 2.0;
    norvix::Vector<float> s(n);
    std::vector<double> carrier(n);
    for (int k = 0; k < n; ++k) {
        carrier[k] = std::sin(2 * M_PI * 1000.0 * k / kRate);
        s[k] = static_cast<float>((1.0 + 0.5 * (k - h) / h) * carrier[k]);
    }
    Fft::demodulateAmplitude(s, n);
    double lo = INFINITY, hi = 0.0;
    for (int k = 0; k < n; ++k)
        if (std::fabs(carrier[k]) > 0.5) {
            const double e = s[k] / carrier[k];
            lo = std::min(lo, e);
            hi = std::max(hi, e);
        }
    EXPECT_LT(hi / lo - 1.0, 0.01) << lo << " " << hi;
}

TEST(VoicingDemodulation, AmplitudeSlopeIsBoundedAndSilenceLeftAlone) {
    // A block that rises from nothing: the slope bound keeps the divisor at 0.1 m or more.
    const int n = 256;
    norvix::Vector<float> s(n);
    // Half zeros and half values of magnitude 1 give a mean magnitude m of 0.5.
    for (int k = 0; k < n; ++k) s[k] = static_cast<float>(k < n / 2 ? 0.0 : (k % 2 ? 1.0 : -1.0));
    Fft::demodulateAmplitude(s, n);
    for (int k = 0; k < n; ++k) EXPECT_TRUE(std::isfinite(s[k])) << k;
    float peak = 0.0f;
    for (int k = 0; k < n; ++k) peak = std::max(peak, std::fabs(s[k]));
    // The smallest divisor is 0.1 * 0.5 = 0.05, so a sample of magnitude 1 can grow to 20 at most;
    // 1e-3 allows for float rounding.
    EXPECT_LE(peak, 1.0f / (0.1f * 0.5f) + 1e-3f);

    norvix::Vector<float> silent(n);
    silent = 0.0f;
    Fft::demodulateAmplitude(silent, n);
    // Exact zeros are expected; a division 0/0 would leave NaN, which fails this comparison.
    for (int k = 0; k < n; ++k) EXPECT_EQ(silent[k], 0.0f);
}

// A connected method with demodulation; hanning windows of the FFT size.
struct Demod {
    // Mode 1 demodulates the frequency, 2 the amplitude and 3 both. The options have to be set
    // before makeAndConnect(), because the connection builds the resampler chain from them. The
    // window pointer refers into the method, so it lives no longer than setup.
    explicit Demod(int mode, int N = 1024) : setup({{"hanning", N}}, N) {
        setup.g.mAnalysis[0].mVuDem = mode;
        setup.g.mProc.mShape = 1;
        setup.input.mHeader.mSampleRate = kRate;
        fft = &setup.makeAndConnect();
        window = &fft->getWindow(N).window();
    }
    // The windowed block of x (n valid samples) as the newest block's signal copy.
    void feed(const std::vector<double>& x, int valid) {
        DataFrame& in = *fft->demodInFrame;
        const int M = window->size();
        in.mData.resize(M);
        // The block is stored already windowed, and zeros fill the part after the valid samples;
        // mSampleCount tells the method where the real signal ends.
        for (int k = 0; k < M; ++k) in.mData[k] = k < valid ? static_cast<float>(x[k] * (*window)[k]) : 0.0f;
        in.mHeader.mSampleCount = valid;
        in.mHeader.mSampleRate = kRate;
    }
    // A frame carrying some energy, f0 and the contour.
    AnaFrame& frame(double f0, std::vector<double> contour) {
        const int N = fft->mFftSize;
        // N + 2 floats hold N/2 + 1 amplitude/phase pairs. The frame belongs to ana, so the next
        // call destroys it and a reference from an earlier call dangles.
        ana = std::make_unique<AnaFrame>(N + 2, kReprAmpPhase);
        for (int k = 0; k <= N / 2; ++k) ana->mRealView[k] = 0.1f;
        FrameExtHeader& ext = ana->mHeader.mExt;
        ext.mF0 = f0;
        ext.mWinLength = window->size();
        ext.mvF0_Sub.resize(int(contour.size()));
        for (size_t k = 0; k < contour.size(); ++k) ext.mvF0_Sub[int(k)] = contour[k];
        return *ana;
    }
    bool run(AnaFrame& f) {
        int first = -7;
        // The result tells whether a re-analysis was made; first is merely passed along and not
        // checked by these tests.
        return fft->demodulateForVoicing(f, 1.0f, first);
    }

    FftSetup setup;
    Fft* fft;
    const norvix::Vector<float>* window;
    std::unique_ptr<AnaFrame> ana;
};

TEST(VoicingDemodulation, ConnectionBuildsTheResamplerChain) {
    Demod d(3);
    ASSERT_NE(d.fft->demodResampler, nullptr);
    ASSERT_NE(d.fft->demodInFrame, nullptr);
    EXPECT_EQ(d.fft->demodInFrame->mCode, kReprSignal);
    EXPECT_EQ(d.fft->demodResampler->mInFrame, d.fft->demodInFrame.get());
    EXPECT_FALSE(d.fft->demodResampler->mUseSharedTable);
    // 1200 log2(1.5) is about 701.955 cents, a frequency ratio of 3:2.
    EXPECT_NEAR(d.fft->demodResampler->mReference, 1200.0 * std::log2(1.5), 1e-3);
    EXPECT_TRUE(d.setup.g.mRawAnalysis[0] & kPreFftCopySignal);
}

// A module in the resampler's place that does not answer to the resampler's class.
class NotAResampler : public Module_Resampler {
public:
    using Module_Resampler::Module_Resampler;
    // Answering null for each class tag makes the object fail the type check although it derives
    // from the resampler.
    void* castTo(const ClassTag&) override { return nullptr; }
};

TEST(VoicingDemodulation, ConnectionRefusesAnotherModule) {
    FftSetup setup;
    setup.g.mAnalysis[0].mVuDem = 1;
    Fft& fft = setup.make();
    // Put in place between make() and connect(), so that the connection meets this object when it
    // checks the resampler.
    fft.demodResampler = std::make_unique<NotAResampler>(&setup.g, 0);
    EXPECT_EQ(fatal_text([&] { setup.connect(); }), formatted("general:dynamiccast", "fft::fct_connect", "resmod"));
}

TEST(VoicingDemodulation, WhichFramesAreDemodulated) {
    std::vector<double> tone(1024);
    for (int k = 0; k < 1024; ++k) tone[k] = 0.3 * std::sin(2 * M_PI * 440.0 * k / kRate);
    struct Case {
        const char* name;
        int mode;
        double f0;
        std::vector<double> contour;
        bool demodulated;
    };
    // For the wide contour: a bin is 44100 / 1024 = 43.1 Hz and a Hanning main lobe about 4 bins,
    // or 172 Hz, so four lobes are about 689 Hz. A move from 440 to 1440 Hz exceeds that and is
    // refused, while 436 to 444 Hz is accepted. A constant contour leaves nothing to do in
    // frequency, so just the amplitude part of mode 3 can answer true.
    const Case cases[] = {
        {"constant contour, frequency only", 1, 440.0, {440.0, 440.0, 440.0}, false},
        {"no contour, frequency only", 1, 440.0, {}, false},
        {"constant contour, both: amplitude only", 3, 440.0, {440.0, 440.0, 440.0}, true},
        {"amplitude without f0", 2, -1.0, {}, false},
        {"contour moving by four main lobes or more", 1, 440.0, {440.0, 1440.0}, false},
        {"contour moving a little", 1, 440.0, {436.0, 440.0, 444.0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Demod d(c.mode);
        d.feed(tone, 1024);
        AnaFrame& f = d.frame(c.f0, c.contour);
        EXPECT_EQ(d.run(f), c.demodulated);
    }
}

TEST(VoicingDemodulation, ShortBlockIsExtendedNotAmplitudeDemodulated) {
    Demod d(2);
    std::vector<double> ones(1024, 0.3);
    d.feed(ones, 600);
    norvix::Vector<float>& s = d.fft->demodInFrame->mData;
    int n = 600;
    ASSERT_TRUE(d.fft->extendShortBlock(s, n, 1024));
    EXPECT_EQ(n, 1024);
    const norvix::Vector<float>& w = *d.window;
    // Samples 600 to 1022 were zero before. The extension continues the constant 0.3 under the
    // window, so the block looks as if all 1024 samples had been valid.
    for (int k = 0; k < 1023; ++k) EXPECT_NEAR(s[k], 0.3f * w[k], 1e-6f) << k;
    EXPECT_EQ(s[1023], 0.0f);  // the last window sample is always cleared

    // Amplitude demodulation only: a short block gives no re-analysis.
    Demod e(2);
    e.feed(ones, 600);
    EXPECT_FALSE(e.run(e.frame(440.0, {})));

    // Nothing to scale by: zeros, no demodulation.
    Demod z(3);
    z.feed(ones, 600);
    // With no valid sample there is no last value to continue from.
    int none = 0;
    EXPECT_FALSE(z.fft->extendShortBlock(z.fft->demodInFrame->mData, none, 1024));
    for (float v : z.fft->demodInFrame->mData) EXPECT_EQ(v, 0.0f);
    int firstZero = -1;
    for (int k = 0; k < w.size(); ++k)
        if (w[k] == 0.0f) {
            firstZero = k;
            break;
        }
    if (firstZero >= 0) {
        z.feed(ones, 600);
        // The last valid sample then lies where the window is 0, so its unwindowed value cannot be
        // recovered by division. A window without a zero skips this check.
        int at = firstZero + 1;
        EXPECT_FALSE(z.fft->extendShortBlock(z.fft->demodInFrame->mData, at, 1024));
    }
}

// The vibrato tone of 15 partials: f0(t) = 200 (1 + 0.03 sin 2 pi 5 t).
double vibratoF0(double t) { return 200.0 * (1.0 + 0.03 * std::sin(2 * M_PI * 5.0 * t)); }
// The integral of 2 pi f0(t). The -1 makes the phase 0 at t = 0; differentiating gives back 2 pi
// 200 (1 + 0.03 sin 2 pi 5 t).
double vibratoPhase(double t) { return 2 * M_PI * 200.0 * (t - 0.03 / (2 * M_PI * 5.0) * (std::cos(2 * M_PI * 5.0 * t) - 1.0)); }

float peakNear(const norvix::Vector<float>& amplitudes, double frequency, int N, double spread) {
    const int lo = static_cast<int>((frequency - spread) * N / kRate), hi = static_cast<int>((frequency + spread) * N / kRate);
    float peak = 0.0f;
    // The search range is clamped to the array, so a range wholly outside it returns 0. With N =
    // 4096 a bin is 10.8 Hz, and a spread of 150 Hz covers about 14 bins on each side.
    for (int k = std::max(lo, 0); k <= hi && k < amplitudes.size(); ++k) peak = std::max(peak, amplitudes[k]);
    return peak;
}

TEST(VoicingDemodulation, VibratoHarmonicIsSharpened) {
    const int N = 4096;
    Demod d(1, N);
    // The block centred on the steepest rise of f0 (t = 0.2 s).
    const double start = 0.2 - N / 2.0 / kRate;
    std::vector<double> x(N);
    for (int k = 0; k < N; ++k) {
        // Over this block of 93 ms f0 climbs from about 194 to 206 Hz. Partial 15 sweeps 15 times
        // as far, about 179 Hz or 17 bins, which smears its peak before demodulation.
        const double phase = vibratoPhase(start + k / kRate);
        double v = 0.0;
        for (int p = 1; p <= 15; ++p) v += 0.1 * std::sin(p * phase);
        x[k] = v;
    }
    d.feed(x, N);
    // The spectrum before.
    norvix::Vector<float> spectrum(N + 2), before(N + 2);
    norvix::realfft_vec(d.fft->demodInFrame->mData, spectrum, N);
    cartToPolar(N, spectrum.data(), before.data());
    norvix::Vector<float> beforeAmp(N / 2 + 1);
    // The polar spectrum interleaves amplitude and phase, so amplitude k sits at index 2 k.
    for (int k = 0; k <= N / 2; ++k) beforeAmp[k] = before[2 * k];

    std::vector<double> contour(9);
    // Nine points, 512 samples apart, cover the block from its first sample to its end.
    for (int k = 0; k < 9; ++k) contour[k] = vibratoF0(start + k * (N / 8.0) / kRate);
    AnaFrame& f = d.frame(vibratoF0(0.2), contour);
    ASSERT_TRUE(d.run(f));
    norvix::Vector<float> afterAmp(N / 2 + 1);
    for (int k = 0; k <= N / 2; ++k) afterAmp[k] = d.fft->mWorkAna.mRealView[k];

    const double f15 = 15 * vibratoF0(0.2);
    const float b = peakNear(beforeAmp, f15, N, 150.0);
    const float a = peakNear(afterAmp, f15, N, 150.0);
    // 6 dB is about a doubling of the peak amplitude.
    EXPECT_GT(20 * std::log10(a / b), 6.0) << b << " -> " << a;
    EXPECT_EQ(d.fft->mWorkAna.mHeader.mExt.mF0, vibratoF0(0.2));
    EXPECT_EQ(d.fft->mWorkAna.mHeader.mExt.mWinLength, N);
}

}  // namespace

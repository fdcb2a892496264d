// The discrete cepstrum envelope: point selection on hand-made peaks, frames without usable
// points, the inverse type, the order limit, the fit of a tone with a known envelope, and the
// formants found on that envelope.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dsp/parabolic_peak.h"
#include "modules/analysis/freeze_chain.h"
#include "harmonic_envelope.h"
#include "modules/analysis/peak_methods/analyse-ced.h"

namespace {

using namespace freeze_test;

// A view with stride 1 onto the vector's own storage: writes through it change the vector, which
// must outlive the view and not be resized meanwhile.
norvix::VectorSlice<float> view(std::vector<float>& v) { return strided_view(v.data(), static_cast<int>(v.size()), 1); }

// Only the first n entries of the three vectors are selected points; whatever lies behind them is
// left over from the input.
struct Selection {
    std::vector<float> F, A, W;
    int n;
};

// N 1024 at 44.1 kHz; the smoothed spectrum S is 1 everywhere, the frame's spectrum E as given.
Selection select(std::vector<float> F, std::vector<float> A, std::vector<float> E = {}, double fc = 735.0) {
    const int N = 1024, B = N / 2 + 1;
    norvix::Vector<float> S(B, 1.0f);
    // The default spectrum lies below the smoothed level of 1, so its lowest bin does not count as
    // a peak unless a test raises it.
    if (E.empty()) E.assign(B, 0.5f);
    // No valid weight is negative, so a position that was never written would show up as -7.
    std::vector<float> W(F.size(), -7.0f);
    auto f = view(F), a = view(A), w = view(W);
    // The selection compacts the points in place through the views, which is why the parameters
    // themselves are returned afterwards.
    const int n = Cepdis::selectCepstrumPoints(f, a, w, S, N, 44100.0, view(E), fc);
    return {F, A, W, n};
}

TEST(Cepdis, PointSelection) {
    // Weights from the smoothed level (0) to eleven times it (1); below it or NaN: dropped.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The weight is (A / S - 1) / 10 with S = 1: amplitude 1 gives 0, 6 gives 0.5 and 11 gives 1.
    // The peaks at 900 Hz (0.5) and 2000 Hz (NaN) drop out and the later ones move up.
    Selection s = select({500.0f, 900.0f, 1400.0f, 2000.0f, 3000.0f}, {1.0f, 0.5f, 11.0f, nan, 6.0f});
    ASSERT_EQ(s.n, 4);  // three peaks and the anchor
    EXPECT_EQ(s.F[0], 500.0f);
    EXPECT_EQ(s.W[0], 0.0f);
    EXPECT_EQ(s.F[1], 1400.0f);
    EXPECT_FLOAT_EQ(s.W[1], 1.0f);
    EXPECT_EQ(s.F[2], 3000.0f);
    EXPECT_FLOAT_EQ(s.W[2], 0.5f);
    // The anchor: 0 Hz at the smoothed level, with what the points below fc leave to 1.
    EXPECT_EQ(s.F[3], 0.0f);
    EXPECT_EQ(s.A[3], 1.0f);
    // Only the 500 Hz peak lies below 735 Hz and it weighs 0, so the anchor receives the full 1 -
    // 0.
    EXPECT_FLOAT_EQ(s.W[3], 1.0f);

    // Fewer than three peaks: no anchor.
    Selection two = select({500.0f, 900.0f}, {3.0f, 0.2f});
    // The 900 Hz peak is below the smoothed level, which leaves the one at 500 Hz.
    EXPECT_EQ(two.n, 1);

    // Points below fc already weigh 1 or more: anchor weight 0. The lowest bin as a peak of its own.
    std::vector<float> E(513, 0.5f);
    // Six times the smoothed level, so 0 Hz becomes a point of weight (6 - 1) / 10 = 0.5.
    E[0] = 6.0f;
    Selection dc = select({300.0f, 600.0f, 2000.0f, 5000.0f, 8000.0f}, {11.0f, 11.0f, 2.0f, 2.0f, 0.1f}, E);
    // The 8000 Hz peak is dropped; four peaks and the DC point fill the five positions. The anchor
    // therefore overwrites the 5000 Hz peak, as the arrays cannot grow.
    ASSERT_EQ(dc.n, 5);
    // All five positions used: the anchor goes before the DC point, which holds the last one.
    EXPECT_EQ(dc.F[3], 0.0f);
    EXPECT_EQ(dc.A[3], 1.0f);
    // The peaks at 300 and 600 Hz weigh 1 each, and 1 - 2 is held at 0 instead of going negative.
    EXPECT_EQ(dc.W[3], 0.0f);
    EXPECT_EQ(dc.F[4], 0.0f);
    EXPECT_EQ(dc.A[4], 6.0f);
    EXPECT_FLOAT_EQ(dc.W[4], 0.5f);

    // Every position used: the DC point takes the last, the anchor the one before it.
    Selection full = select({300.0f, 600.0f, 2000.0f}, {2.0f, 2.0f, 2.0f}, E);
    // All three peaks pass, so the DC point replaces the one at 2000 Hz and the anchor the one at
    // 600 Hz; only 300 Hz survives.
    ASSERT_EQ(full.n, 3);
    EXPECT_EQ(full.F[1], 0.0f);
    EXPECT_EQ(full.A[1], 1.0f);
    EXPECT_EQ(full.F[2], 0.0f);
    EXPECT_EQ(full.A[2], 6.0f);
}

// A connected ced module on a short sine, with the peak and spectrum frames at hand.
struct CedSetup {
    explicit CedSetup(const char* name = "ced", bool coefficients = true) : run([](double t) { return sine(t, 1000); }, 0.05) {
        // The settings have to be in place before build, which creates the module from them; the
        // name decides between the envelope and its inverse.
        run.g.mAnalysis[0].mAnalysisName = name;
        run.g.mAnalysis[0].mOGiven = coefficients;
        run.build(new_ced);
    }
    Cepdis& ced() { return run.method<Cepdis>(); }
    DataFrame& out() { return *run.analysis->mOutFrame; }
    // A flat spectrum of ones with the given peaks.
    void frame(const std::vector<float>& f, const std::vector<float>& a) {
        // Writes straight into the input frames of the method, bypassing the FFT and peak stages.
        // The 1026 values are the real and imaginary parts of 513 bins.
        AnaFrame& spec = *ced().mSpecFrame;
        spec.resize(1026);
        spec.mRealView = 1.0f;
        DataFrame& peaks = *ced().mPeakFrame;
        peaks.resize(2 * static_cast<int>(f.size()));
        for (size_t i = 0; i < f.size(); ++i) {
            peaks.mFreq[i] = f[i];
            // Peak data are pairs of amplitude and phase; the phase at 2 * i + 1 is not set here.
            peaks.mData[2 * i] = a[i];
        }
    }
    std::vector<float> amplitudes() {
        std::vector<float> v;
        for (int k = 0; k < out().mRealView.size(); ++k) v.push_back(out().mRealView[k]);
        return v;
    }
    MethodRun run;
};

TEST(Cepdis, FramesWithoutUsablePoints) {
    struct Case {
        const char* name;
        std::vector<float> f, a;
    };
    const Case cases[] = {
        {"no peaks", {}, {}},
        {"no peak reaches the smoothed spectrum", {1000.0f, 2000.0f, 5000.0f}, {0.5f, 0.25f, 0.9f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* type : {"ced", "ced_inv"}) {
            CedSetup s(type);
            // The second round shows that nothing left over from the first changes the result.
            for (int repeat = 0; repeat < 2; ++repeat) {
                // Stale values that the call must overwrite completely, even though there is
                // nothing to fit.
                s.out().mRealView = 3.0f;
                s.out().mImagView = 2.0f;
                // Both frames are set afresh in each round, because point selection works in place
                // on the arrays it is given.
                s.frame(c.f, c.a);
                s.ced().envelopeFromPeaks(s.out());
                EXPECT_EQ(s.out().mZeroFrame, 1);
                // An envelope of 1 is its own reciprocal, so both types expect the same frame.
                for (float v : s.amplitudes()) ASSERT_EQ(v, 1.0f);
                for (int k = 0; k < s.out().mImagView.size(); ++k) ASSERT_EQ(s.out().mImagView[k], 0.0f);
                const FrameExtHeader& ext = s.out().mHeader.mExt;
                EXPECT_EQ(ext.mInfo, 3);
                // The order of 30 gives coefficients 0 to 30. Here the first is 1, whereas a fit
                // that fails on existing points leaves it at 0.
                ASSERT_EQ(ext.mSpecInfo.size(), 31);
                EXPECT_EQ(ext.mSpecInfo[0], 1.0f);
                for (int k = 1; k < 31; ++k) EXPECT_EQ(ext.mSpecInfo[k], 0.0f);
            }
        }
    }
}

TEST(Cepdis, FrameWithoutExtendedHeader) {
    CedSetup s;
    // The last argument leaves out the extended header, which the coefficients would be stored in.
    DataFrame plain(1026, kReprAmpPhase, false);
    // Even a frame without peaks needs the header, so empty input is enough to provoke the error.
    s.frame({}, {});
    try {
        s.ced().envelopeFromPeaks(plain);
        ADD_FAILURE() << "accepted";
    } catch (const krv_2_99_94::KRVError& e) {
        EXPECT_NE(std::string(e.what()).find("Cepdis::run_analysis"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("cannot retrieve extended header info"), std::string::npos);
    }
}

TEST(Cepdis, PeaksOnlyAtTheSmoothedLevel) {
    // Two selected peaks of weight 0: nothing to fit; coefficients 0, envelope 1, one warning.
    CedSetup s;
    // The first call only provides the flat spectrum; the smoothed level computed from it gives
    // the amplitudes for the second call.
    s.frame({1000.0f, 3000.0f}, {1.0f, 1.0f});
    Cepdis::smoothSpectrumCepstral(s.ced().mSpecFrame->mRealView, s.ced().mSmoothEnv, s.ced().mCepstrum, 1024 / 32);
    // With 1024 points at 44.1 kHz a bin is 43.07 Hz wide, so 1000 Hz falls at 23.2 and 3000 Hz at
    // 69.7: bins 23 and 70.
    const float s1 = s.ced().mSmoothEnv[23], s2 = s.ced().mSmoothEnv[70];
    // Amplitudes exactly at the smoothed level are kept, not dropped, but weigh 0, so the
    // equations of the fit have no positive definite matrix.
    s.frame({1000.0f, 3000.0f}, {s1, s2});
    std::string printed;
    {
        // The inner scope ends the capture before the checks, and comparing the whole text also
        // rules out a second warning.
        krvtest::CapturedErrors errors;
        s.ced().envelopeFromPeaks(s.out());
        printed = errors.text();
    }
    EXPECT_EQ(printed, "NORVIXcepdis_param:: non positive definitiv MaTrix encountered!");
    // Points were selected, so the frame is not marked as a zero frame although its envelope is 1
    // as well.
    EXPECT_EQ(s.out().mZeroFrame, 0);
    for (float v : s.amplitudes()) ASSERT_EQ(v, 1.0f);
    for (int k = 0; k < 31; ++k) EXPECT_EQ(s.out().mHeader.mExt.mSpecInfo[k], 0.0f);
}

// The partials below 10 kHz: the envelope at each against the spectrum's interpolated peak (the
// largest difference in dB), and the deepest dip of the envelope between neighbouring partials.
struct EnvelopeCheck {
    double worstDb = 0, deepestDip = 0;
    int frames = 0;
    void add(const AnaFrame& spec, const DataFrame& out, float bw) {
        ++frames;
        auto db = [](float v) { return 20 * std::log10(static_cast<double>(v)); };
        double previous = 0;
        int previousBin = 0;
        for (int h = 1; h * krvtest::harmenv::kF0 < 10000.0; ++h) {
            // Starts at the bin nearest to the nominal frequency, then climbs up or down to the
            // local maximum, as the spectrum's peak may sit in a neighbouring bin.
            int k = static_cast<int>(std::nearbyint(h * krvtest::harmenv::kF0 / bw));
            while (spec.mRealView[k + 1] > spec.mRealView[k]) ++k;
            while (spec.mRealView[k - 1] > spec.mRealView[k]) --k;
            const ParabolicPeak peak = parabolicPeakInterp(spec.mRealView[k - 1], spec.mRealView[k], spec.mRealView[k + 1]);
            const double e = db(out.mRealView[k]);
            // The envelope is read at the peak's bin, while the reference is the height of the
            // parabola through that bin and its two neighbours.
            worstDb = std::max(worstDb, std::fabs(e - db(peak.value)));
            if (h > 1) {
                double low = 1e9;
                for (int j = previousBin; j <= k; ++j) low = std::min(low, db(out.mRealView[j]));
                // The dip is measured from the lower of the two partials, so a plain slope between
                // them counts as 0. With partials at -10 and -20 dB and a lowest value of -23 dB,
                // the dip is 3.
                deepestDip = std::max(deepestDip, std::min(previous, e) - low);
            }
            previous = e;
            previousBin = k;
        }
    }
};

TEST(Cepdis, EnvelopeOfAHarmonicTone) {
    MethodRun run(krvtest::harmenv::sample, 1.0, 4096, 1024);
    run.g.mAnalysis[0].mAnalysisName = "ced";
    run.build(new_ced);
    Cepdis& ced = run.method<Cepdis>();
    EXPECT_EQ(ced.mTEnvOrder, 30);
    EnvelopeCheck check;
    // The bound keeps a chain that never reports its end from hanging the test. Each pass runs the
    // three stages in the order the data flow.
    for (int guard = 0; guard < 1000; ++guard) {
        run.channel->run(true);
        run.pre->run(true);
        if (run.analysis->run(true) == kRunEnd) break;
        const DataFrame& out = *run.analysis->mOutFrame;
        // Frames near the start and the end are left out, where the analysis can reach beyond the
        // tone.
        if (out.mHeader.mTime < 0.15 || out.mHeader.mTime > 0.85) continue;
        const int B = out.mRealView.size();
        EXPECT_EQ(out.mRealView[B - 1], out.mRealView[B - 2]);
        // Spectrum and envelope are compared right after the step, while both still belong to the
        // same frame.
        check.add(*ced.mSpecFrame, out, ced.mBinWidth);
    }
    // Without a minimum count the two limits below would also hold if no frame had been checked.
    EXPECT_GT(check.frames, 10);
    EXPECT_LT(check.worstDb, 1.5);
    EXPECT_LT(check.deepestDip, 3.0);
}

TEST(Cepdis, InverseIsTheReciprocal) {
    std::vector<std::vector<float>> envelopes[2];
    int t = 0;
    // The order matters: t is both the index of the collected envelopes and the expected value of
    // mInverse, 0 for "ced" and 1 for "ced_inv".
    for (const char* type : {"ced", "ced_inv"}) {
        MethodRun run(krvtest::harmenv::sample, 0.15, 1024, 256);
        run.g.mAnalysis[0].mAnalysisName = type;
        run.build(new_ced);
        EXPECT_EQ(run.method<Cepdis>().mInverse, t);
        run.runToEnd();
        for (const DataFrame* f : run.delivered()) {
            std::vector<float> v;
            for (int k = 0; k < f->mRealView.size(); ++k) v.push_back(f->mRealView[k]);
            for (int k = 0; k < f->mImagView.size(); ++k) EXPECT_EQ(f->mImagView[k], 0.0f);
            envelopes[t].push_back(v);
        }
        ++t;
    }
    ASSERT_EQ(envelopes[0].size(), envelopes[1].size());
    // The lower bound on the envelope keeps the reciprocal finite where the envelope is 0.
    for (size_t j = 0; j < envelopes[0].size(); ++j)
        for (size_t k = 0; k < envelopes[0][j].size(); ++k)
            EXPECT_FLOAT_EQ(envelopes[1][j][k], 1.0f / std::max(envelopes[0][j][k], 10 * FLT_MIN));
}

TEST(Cepdis, OrderLimit) {
    struct Case {
        int N, order;
        bool accepted;
    };
    // The order may not exceed half the FFT size: 30 fits the limit of 32 for 64 points, but not
    // the 16 for 32 points.
    const Case cases[] = {{64, 30, true}, {32, 30, false}, {1024, 1, true}, {1024, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.N);
        fft_test::FftSetup setup({{"hanning", c.N}}, c.N);
        setup.g.mAnalysis[0].mAnalysisName = "ced";
        setup.g.mAnalysis[0].mEnvOrder = c.order;
        try {
            std::unique_ptr<Module_Analyseur> module(new_ced(setup.g.mAnalysis[0], &setup.g, 0, 0));
            EXPECT_TRUE(c.accepted);
        } catch (const krv_2_99_94::KernelExit& e) {
            EXPECT_FALSE(c.accepted);
            // For the refused case the message names the order min(30, 31) = 30 and the limit 16.
            std::string expected = formatted("analyse-ced:ordertolarge", std::min(c.order, c.N - 1), c.N / 2);
            EXPECT_EQ(e.what(), expected);
        }
    }
}

TEST(Cepdis, LowOrdersRun) {
    for (int order : {0, 1}) {
        SCOPED_TRACE(order);
        MethodRun run(krvtest::harmenv::sample, 0.1);
        run.g.mAnalysis[0].mAnalysisName = "ced";
        run.g.mAnalysis[0].mEnvOrder = order;
        run.build(new_ced);
        run.runToEnd();
        // The smallest orders leave almost no freedom for a fit, so only finite values are
        // demanded, not a good envelope.
        for (const DataFrame* f : run.delivered())
            for (int k = 0; k < f->mRealView.size(); ++k) ASSERT_TRUE(std::isfinite(f->mRealView[k]));
    }
}

TEST(Cepdis, Printout) {
    MethodRun run(krvtest::harmenv::sample, 0.05);
    run.g.mAnalysis[0].mAnalysisName = "formant_ced";
    run.g.mAnalysis[0].mFormantCount = 3;
    run.build(new_formant_ced);
    std::string text;
    {
        krvtest::CapturedErrors errors;
        run.analysis->printParams();
        text = errors.text();
    }
    size_t at = 0;
    for (const char* key : {"analyse-fft:moduletype", "analyse-pic:moduletype", "analyse-ced:moduletype",
                            "analyse-formant:moduletype"}) {
        // Each search starts where the previous title was found, so the titles must appear in
        // processing order: FFT, peaks, envelope, formants.
        const size_t found = text.find(lang_getmessage(key), at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    EXPECT_NE(text.find(printed_value(formatted("analyse-ced:order", 30))), std::string::npos);
    EXPECT_NE(text.find(printed_value(formatted("analyse-formant:Nb_Formant", 3))), std::string::npos);
}

TEST(FormantCed, LowestPeaksOfTheEnvelope) {
    MethodRun run(krvtest::harmenv::sample, 0.5, 2048, 512);
    run.g.mAnalysis[0].mAnalysisName = "formant_ced";
    run.g.mAnalysis[0].mFormantCount = 2;
    run.build(new_formant_ced);
    Formant_ced& method = run.method<Formant_ced>();
    EXPECT_EQ(method.mNbFormants, 2);
    EXPECT_EQ(method.mTEnvOrder, 30);
    // Climbs the known envelope in steps of 1 Hz until it stops rising, which gives its lowest
    // maximum.
    double firstMaximum = 1;
    while (krvtest::harmenv::envelopeDb(firstMaximum + 1) > krvtest::harmenv::envelopeDb(firstMaximum)) ++firstMaximum;
    int frames = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        run.channel->run(true);
        run.pre->run(true);
        if (run.analysis->run(true) == kRunEnd) break;
        const DataFrame& out = *run.analysis->mOutFrame;
        // A formant frame has no spectrum data; its results are only in the extended header.
        EXPECT_EQ(out.mData.size(), 0);
        const FrameExtHeader& ext = out.mHeader.mExt;
        EXPECT_EQ(ext.mInfo, 5);
        if (out.mHeader.mTime < 0.1 || out.mHeader.mTime > 0.4) continue;
        ++frames;
        // The envelope's local maxima over the bins 1 .. B - 3; the two lowest are delivered.
        const auto& E = method.mEnvFrame->mRealView;
        std::vector<int> maxima;
        for (int k = 1; k + 3 <= E.size(); ++k)
            if (E[k] > E[k - 1] && E[k] > E[k + 1]) maxima.push_back(k);
        // More maxima than the two requested, so the test can tell the lowest two from simply all
        // of them.
        ASSERT_GT(maxima.size(), 2u);
        // Three values for each of the two formants: frequency, amplitude and a third that is only
        // required to be positive.
        ASSERT_EQ(ext.mSpecInfo.size(), 6);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            // The delivered frequency may lie between bins, but not more than half a bin from the
            // maximum.
            EXPECT_NEAR(ext.mSpecInfo[3 * i] / method.mBinWidth, maxima[i], 0.5);
            EXPECT_NEAR(ext.mSpecInfo[3 * i + 1], E[maxima[i]], 0.05 * E[maxima[i]]);
            EXPECT_GT(ext.mSpecInfo[3 * i + 2], 0.0f);
        }
        // Near the first maximum of the tone's envelope (its bumps overlap: not at 600 Hz itself).
        // That maximum is broad, so a fit within a fraction of a dB may move it by 150 Hz.
        EXPECT_NEAR(ext.mSpecInfo[0], firstMaximum, 150.0);
    }
    EXPECT_GT(frames, 5);
}

TEST(FormantCed, SilenceGivesNone) {
    MethodRun run([](double) { return 0.0; }, 0.1);
    run.g.mAnalysis[0].mAnalysisName = "formant_ced";
    run.build(new_formant_ced);
    run.runToEnd();
    // Without this check the loop would pass on an empty list. The frames themselves are still
    // delivered; they just contain no formants.
    ASSERT_FALSE(run.delivered().empty());
    for (const DataFrame* f : run.delivered()) EXPECT_EQ(f->mHeader.mExt.mSpecInfo.size(), 0);
}

}  // namespace

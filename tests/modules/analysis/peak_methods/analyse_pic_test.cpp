// The spectral peak analysis on generated sines, its limits and printout; the masking analysis's
// formulas on hand-made peaks, its mask types and a run on a sine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "dsp/parabolic_peak.h"
#include "modules/analysis/freeze_chain.h"
#include "modules/analysis/peak_methods/analyse-mask.h"
#include "modules/analysis/peak_methods/analyse-pic.h"

namespace {

using namespace freeze_test;

// Frequency in Hz and amplitude, in ascending order of frequency; ThreeSines pairs its sorted
// peaks with these rows by index.
const double kSines[3][2] = {{440.7, 0.3}, {1234.2, 0.1}, {3000.9, 0.03}};

double three(double t) {
    double sum = 0;
    for (const auto& s : kSines) sum += s[1] * std::sin(2 * M_PI * s[0] * t);
    return sum;
}

struct Peak {
    float f, a, p;
};

// Copies the peaks out of the frame, so they can be kept after the chain has moved on. Amplitude
// and phase alternate in mData, while the frequencies are stored separately.
std::vector<Peak> peaks_of(const DataFrame& frame) {
    std::vector<Peak> peaks;
    for (int i = 0; i < frame.mFreq.size(); ++i)
        peaks.push_back({frame.mFreq[i], frame.mData[2 * i], frame.mData[2 * i + 1]});
    return peaks;
}

// Steps the chain to its end; calls inspect after every delivered frame.
template <class F>
void run_frames(MethodRun& run, F inspect) {
    // The bound turns a chain that never ends into the failure below instead of a hang.
    for (int guard = 0; guard < 100000; ++guard) {
        run.channel->run(true);
        run.pre->run(true);
        const int status = run.analysis->run(true);
        if (status == kRunEnd) return;
        EXPECT_EQ(status, kRunFrame);
        // The reference is to the analysis's output frame, so inspect has to copy what it wants to
        // keep. An ASSERT inside it leaves only that call; the loop goes on.
        inspect(*run.analysis->mOutFrame);
    }
    FAIL() << "no end";
}

TEST(TrackPic, ThreeSines) {
    MethodRun run(three, 0.6, 2048, 512);
    run.build(new_pic);
    TrackPic& pic = run.method<TrackPic>();
    // The peak limit comes to a quarter of the 2048 points.
    EXPECT_EQ(pic.mNmax, 512);
    EXPECT_TRUE(pic.mCopyPhase);
    const float bw = pic.mBinWidth;
    int steady = 0;
    run_frames(run, [&](const DataFrame& out) {
        const std::vector<Peak> peaks = peaks_of(out);
        ASSERT_EQ(out.mData.size(), 2 * static_cast<int>(peaks.size()));
        ASSERT_LE(static_cast<int>(peaks.size()), pic.mNmax);
        const AnaFrame& spec = *pic.mSpecFrame;
        for (size_t i = 0; i < peaks.size(); ++i) {
            if (i > 0) {
                EXPECT_LT(peaks[i - 1].f, peaks[i].f);
            }
            // Each phase is its nearest bin's.
            const int k = static_cast<int>(std::nearbyint(peaks[i].f / bw));
            // Exact equality, because the phase is copied from the bin and not interpolated like
            // the frequency.
            EXPECT_EQ(peaks[i].p, spec.mImagView[k]);
        }
        const double t = out.mHeader.mTime;
        if (t < 0.1 || t > 0.45) return;
        ++steady;
        std::vector<Peak> strongest = peaks;
        // Side peaks may be present too, so the three strongest are picked by amplitude and then
        // sorted back by frequency to match the rows of kSines.
        std::sort(strongest.begin(), strongest.end(), [](const Peak& a, const Peak& b) { return a.a > b.a; });
        ASSERT_GE(strongest.size(), 3u);
        strongest.resize(3);
        std::sort(strongest.begin(), strongest.end(), [](const Peak& a, const Peak& b) { return a.f < b.f; });
        for (int s = 0; s < 3; ++s) {
            SCOPED_TRACE(s);
            EXPECT_NEAR(strongest[s].f, kSines[s][0], 0.05 * bw);
            int k = static_cast<int>(kSines[s][0] / bw);
            while (spec.mRealView[k + 1] > spec.mRealView[k]) ++k;
            while (spec.mRealView[k - 1] > spec.mRealView[k]) --k;
            const ParabolicPeak ref = parabolicPeakInterp(spec.mRealView[k - 1], spec.mRealView[k], spec.mRealView[k + 1]);
            // The reference is the parabola through the spectrum's own bins, not the generated
            // amplitude. The tolerance of 0.5 dB is about 6 percent.
            EXPECT_NEAR(20 * std::log10(strongest[s].a / ref.value), 0.0, 0.5);
        }
    });
    EXPECT_GT(steady, 10);
}

TEST(TrackPic, PeakLimitKeepsTheLowest) {
    std::vector<std::vector<Peak>> all, limited;
    // A limit of 0 stands for the module's own limit; that run provides the reference list.
    for (int limit : {0, 2}) {
        MethodRun run(three, 0.2, 1024, 256);
        run.build(new_pic);
        // Set after build, because building the module gives mNmax its default.
        if (limit) run.method<TrackPic>().mNmax = limit;
        run_frames(run, [&](const DataFrame& out) { (limit ? limited : all).push_back(peaks_of(out)); });
    }
    ASSERT_EQ(all.size(), limited.size());
    for (size_t j = 0; j < all.size(); ++j) {
        // A frame with fewer than two peaks keeps them all.
        const size_t n = std::min<size_t>(2, all[j].size());
        ASSERT_EQ(limited[j].size(), n);
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(limited[j][i].f, all[j][i].f);
    }
}

TEST(TrackPic, SilenceGivesEmptyFrames) {
    MethodRun run([](double) { return 0.0; }, 0.1);
    run.build(new_pic);
    int frames = 0;
    run_frames(run, [&](const DataFrame& out) {
        EXPECT_EQ(out.mData.size(), 0);
        EXPECT_EQ(out.mFreq.size(), 0);
        ++frames;
    });
    EXPECT_GT(frames, 5);
}

TEST(TrackPic, ThresholdAndPrintout) {
    struct Case {
        const char* name;
        // A linear amplitude factor that is printed in dB: 0.1 gives 20 dB and 1.0 gives 0 dB,
        // which is reported as no threshold.
        float factor;
        bool ns;
        bool thresholdLine, noThresholdLine;
    };
    const Case cases[] = {
        {"20 dB with -ns", 0.1f, true, true, false},
        {"20 dB without -ns", 0.1f, false, false, false},
        {"0 dB", 1.0f, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MethodRun run(three, 0.1);
        run.g.mAnalysis[0].mPeakAmpFac = c.factor;
        run.g.mAnalysis[0].mNs = c.ns;
        run.build(new_pic);
        EXPECT_EQ(run.method<TrackPic>().mThreshold, c.factor);
        std::string text;
        {
            krvtest::CapturedErrors errors;
            run.analysis->printParams();
            text = errors.text();
        }
        const auto fft = text.find(lang_getmessage("analyse-fft:moduletype"));
        const auto own = text.find(lang_getmessage("analyse-pic:moduletype"));
        ASSERT_NE(fft, std::string::npos);
        ASSERT_NE(own, std::string::npos);
        EXPECT_LT(fft, own);
        EXPECT_NE(text.find(printed_value(formatted("analyse-pic:nmax", 256))), std::string::npos);
        const std::string threshold = formatted("analyse-pic:threshold", 20.0);
        // Only the text before the colon is searched, so the line counts as present or absent
        // whatever value it shows.
        EXPECT_EQ(text.find(threshold.substr(0, threshold.find(':'))) != std::string::npos, c.thresholdLine);
        EXPECT_EQ(text.find(lang_getmessage("analyse-pic:nothreshold")) != std::string::npos, c.noThresholdLine);
        if (c.thresholdLine) {
            EXPECT_NE(text.find(printed_value(threshold)), std::string::npos);
        }
    }
}

// ---- Masking

struct MaskSetup {
    explicit MaskSetup(int type = 6) {
        // The type has to be set before the module is created, since creation already refuses
        // invalid types.
        setup.g.mAnalysis[0].mMaskType = type;
        module.reset(new_mask(setup.g.mAnalysis[0], &setup.g, 0, 0));
    }
    PicMask& mask() { return *static_cast<PicMask*>(module->mMethod.get()); }
    std::vector<float> rate(const std::vector<float>& f, const std::vector<float>& a) {
        // The records start at 99, so a column that rateFrame leaves untouched differs from the -1
        // that marks an unused one.
        std::vector<float> levels, records(kMaskRecord * f.size(), 99.0f);
        // The amplitudes are converted to dB with 32767 as the factor for amplitude 1, as
        // rateFrame expects levels.
        for (float v : a) levels.push_back(static_cast<float>(peakLevel(v, 32767.0f)));
        mask().rateFrame(f.data(), levels.data(), static_cast<int>(f.size()), records.data());
        return records;
    }
    // Declared before the module, which is given a pointer into it, so it is destroyed after the
    // module.
    fft_test::FftSetup setup;
    std::unique_ptr<Module_Analyseur> module;
};

TEST(PicMask, OnePeakAtOneKilohertz) {
    // 20 * log10(32767) = 90.309. An amplitude of 0 still yields a finite level instead of minus
    // infinity.
    EXPECT_NEAR(peakLevel(1.0f, 32767.0f), 90.309, 0.01);
    EXPECT_NEAR(peakLevel(0.0f, 32767.0f), -758.6, 0.05);
    EXPECT_NEAR(thresholdInQuiet(1.0), 3.369, 0.01);
    EXPECT_NEAR(barkRate(1.0), 8.511, 0.01);
    MaskSetup s;
    const std::vector<float> r = s.rate({1000.0f}, {1.0f});
    // With no neighbour to mask it, the peak keeps its level above the threshold in quiet: 90.309
    // - 3.369 = 86.940.
    EXPECT_NEAR(r[2], 86.940, 0.01);
    EXPECT_NEAR(r[3], 994.55, 0.01);
    EXPECT_NEAR(r[4], 0.979, 0.01);
}

TEST(PicMask, TypesFillTheirColumns) {
    struct Case {
        // The type acts as a sum of 1 for the mask amplitude, 2 for the frequency and 4 for the
        // weight, where 4 also fills the mask amplitude. Types 3, 5 and 7 are computed too, but
        // printed as unknown.
        int type;
        bool mask, freq, weight;
        const char* printed;
    };
    const Case cases[] = {
        {1, true, false, false, "analyse-mask:maskamp"},    {2, false, true, false, "analyse-mask:maskfreq"},
        {4, true, false, true, "analyse-mask:maskweight"},  {6, true, true, true, "analyse-mask:maskweightfreq"},
        {3, true, true, false, "analyse-mask:unknown"},     {5, true, false, true, "analyse-mask:unknown"},
        {7, true, true, true, "analyse-mask:unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        MaskSetup s(c.type);
        const std::vector<float> r = s.rate({500.0f, 1000.0f, 4000.0f}, {0.2f, 1.0f, 0.01f});
        for (int i = 0; i < 3; ++i) {
            // -1 marks a column the type does not fill, so the equality has to hold exactly when
            // the column is not expected.
            EXPECT_EQ(r[kMaskRecord * i + 2] == -1.0f, !c.mask) << i;
            EXPECT_EQ(r[kMaskRecord * i + 3] == -1.0f, !c.freq) << i;
            EXPECT_EQ(r[kMaskRecord * i + 4] == -1.0f, !c.weight) << i;
        }
        std::string text;
        {
            krvtest::CapturedErrors errors;
            s.mask().printParams(s.module.get());
            text = errors.text();
        }
        EXPECT_NE(text.find(lang_getmessage("analyse-mask:moduletype")), std::string::npos);
        EXPECT_NE(text.find(lang_getmessage(c.printed)), std::string::npos);
    }
}

TEST(PicMask, WeightsAndSlopes) {
    EXPECT_EQ(pitchWeight(-0.5, 1000.0), 0.0);
    EXPECT_EQ(pitchWeight(0.0, 700.0), 1.0);
    // The weight is greatest at 700 Hz and falls on both sides. At 1400 Hz the distance term is
    // 1400 / 700 - 700 / 1400 = 1.5.
    EXPECT_NEAR(pitchWeight(0.0, 1400.0), 1.0 / std::sqrt(1.0 + 0.07 * 1.5 * 1.5), 1e-12);

    // Two peaks by hand: 500 Hz at 80 dB masks 2000 Hz with the slope -24 - 0.23 / 0.5 + 0.2 x 80
    // dB per Bark; 2000 Hz at 70 dB masks 500 Hz with 27 dB per Bark.
    const double z1 = 13 * std::atan(0.38) + 3.5 * std::atan(std::pow(0.5 / 7.5, 2));
    const double z2 = 13 * std::atan(1.52) + 3.5 * std::atan(std::pow(2.0 / 7.5, 2));
    const double upOn = std::pow(10.0, (80 - (-24 - 0.46 + 16) * (z1 - z2)) / 20);
    const double downOn = std::pow(10.0, (70 - 27 * (z2 - z1)) / 20);
    // The masked frequency comes first, then the masker and its level. The peaks are about 8.37
    // Bark apart, so the lower one still reaches 9.2 dB at 2000 Hz, while the upper one reaches
    // only about -156 dB at 500 Hz.
    EXPECT_NEAR(maskingAmplitude(2.0, 0.5, 80.0), upOn, 1e-9 * upOn);
    EXPECT_NEAR(maskingAmplitude(0.5, 2.0, 70.0), downOn, 1e-9 * downOn);

    MaskSetup s;
    // Inverts the conversion in rate, so that the levels come out as exactly 80 and 70 dB apart
    // from float rounding.
    const float a1 = static_cast<float>(std::pow(10.0, 80.0 / 20) / 32767), a2 = static_cast<float>(std::pow(10.0, 70.0 / 20) / 32767);
    const std::vector<float> r = s.rate({500.0f, 2000.0f}, {a1, a2});
    const double tq2 = 3.64 * std::pow(2.0, -0.8) - 6.5 * std::exp(-0.6 * 1.3 * 1.3) + 0.001 * 16;
    // The threshold in quiet, about -0.25 dB at 2 kHz, and the masking by the lower peak add up as
    // powers to about 9.7 dB, which leaves some 60.3 dB of the 70.
    EXPECT_NEAR(r[kMaskRecord + 2], 70 - 10 * std::log10(std::pow(10.0, tq2 / 10) + upOn * upOn), 0.01);
    // A peak drowned by its neighbour: negative mask amplitude, weight 0.
    const std::vector<float> drowned = s.rate({1000.0f, 1100.0f}, {1.0f, 1e-4f});
    EXPECT_LT(drowned[kMaskRecord + 2], 0.0f);
    EXPECT_EQ(drowned[kMaskRecord + 4], 0.0f);
}

TEST(PicMask, BadMaskTypeIsFatal) {
    fft_test::FftSetup setup;
    // The first value above 7, the largest type that is still accepted.
    setup.g.mAnalysis[0].mMaskType = 8;
    try {
        // Deleted at once, so that a wrongly accepted module does not leak.
        delete new_mask(setup.g.mAnalysis[0], &setup.g, 0, 0);
        ADD_FAILURE() << "accepted";
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_NE(std::string(e.what()).find(lang_getmessage("analyse-mask:badmasktype")), std::string::npos);
    }
}

TEST(PicMask, RunOnASine) {
    MethodRun run([](double t) { return std::sin(2 * M_PI * 1000.0 * t); }, 0.3);
    run.build(new_mask);
    int frames = 0;
    run_frames(run, [&](const DataFrame& out) {
        const int n = out.mFreq.size();
        ASSERT_EQ(out.mData.size(), kMaskRecord * n);
        if (out.mHeader.mTime < 0.05 || out.mHeader.mTime > 0.25) return;
        ++frames;
        // Picks the peak with the largest amplitude, the first value of each record, since weaker
        // side peaks may be listed as well.
        int best = 0;
        for (int i = 1; i < n; ++i)
            if (out.mData[kMaskRecord * i] > out.mData[kMaskRecord * best]) best = i;
        // Points into the output frame, so it is only used within this call.
        const float* r = out.mData.data() + kMaskRecord * best;
        EXPECT_NEAR(out.mFreq[best], 1000.0f, 1.0f);
        EXPECT_GT(r[2], 0.0f);
        // Loud below 2 kHz: perceived a little lower.
        EXPECT_LT(r[3], 1000.0f);
        // The downward shift in pitch has to stay small, under 3 percent of 1000 Hz.
        EXPECT_GT(r[3], 970.0f);
        EXPECT_GT(r[4], 0.5f);
    });
    EXPECT_GT(frames, 5);
}

}  // namespace

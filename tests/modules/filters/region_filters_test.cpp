// The denoise and surface filters on hand-made frames of 513 bins of 10 Hz: which bins a region
// silences or scales, thresholds and boundaries, region times, overlapping and nested regions,
// smoothed edges and ramps, and how the region gains merge into the chain response.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/filters/denoise.h"
#include "modules/filters/filter_frames.h"
#include "modules/filters/surf_filtre.h"
#include "paramfile_fixture.h"
#include "runtime/settings/filterspec.h"

using namespace krvtest::filters;

namespace {

// Feeds single frames at chosen times to the denoise and surface filters and checks the bins one
// by one. Each fixture has a make that writes the region text, builds the filter and connects it,
// and a run that prepares the frame and returns either the output amplitudes or the merged
// response gains. Denoise changes the frame itself, so its results are lists of silenced bins,
// whereas surface writes into response list 0 of the globals, which run presets beforehand.
// Expected bins follow from frequency divided by 10 Hz, and expected gains from decibel values.
float db(double value) { return static_cast<float>(std::pow(10.0, value / 20.0)); }

// Owns what the filter refers to: the globals, the path and the frame. A reference returned by
// make ends with the next make.
class DenoiseFilter : public krvtest::ParamFileTest {
protected:
    Denoise_Filter& make(const std::string& regions, bool seekBack = false) {
        // The old filter goes first, because the path and the frame it was set up with are
        // replaced below.
        module.reset();
        path = write("regions.txt", regions);
        FilterSpec spec;
        spec.type = "denoise";
        spec.param = path.c_str();
        frame = make_frame(kReprAmpPhase, 0.0);
        module.reset(new_denoise_filtre(spec, seekBack, &g, 0, 0));
        auto* filter = static_cast<Denoise_Filter*>(module.get());
        filter->connect(frame.get());
        return *filter;
    }
    // Runs a frame at time t with every amplitude set to a; the output amplitudes.
    std::vector<float> run(Denoise_Filter& f, double t, float a, float norm = 1.0f) {
        refill(*frame, t);
        // The scale and the amplitudes are set after refill, so these are the values the filter
        // sees.
        frame->mHeader.mExt.mNormFact = norm;
        for (int k = 0; k < kBins; ++k) frame->mRealView[k] = a;
        EXPECT_EQ(f.run(true), kRunFrame);
        std::vector<float> out(kBins);
        for (int k = 0; k < kBins; ++k) {
            out[k] = f.mOutFrame->mRealView[k];
            // Phases must come through unchanged, including those of bins whose amplitude is set
            // to 0.
            EXPECT_EQ(f.mOutFrame->mImagView[k], phase_of(k)) << k;
        }
        return out;
    }
    // The bins set to 0.
    static std::vector<int> silenced(const std::vector<float>& out) {
        std::vector<int> bins;
        for (int k = 0; k < kBins; ++k)
            if (out[k] == 0.0f) bins.push_back(k);
        return bins;
    }

    Globals g;
    std::string path;
    std::unique_ptr<DataFrame> frame;
    std::unique_ptr<Module> module;
};

// Both ends are included; when last is below first the list is empty.
std::vector<int> range(int first, int last) {
    std::vector<int> bins;
    for (int k = first; k <= last; ++k) bins.push_back(k);
    return bins;
}

}  // namespace

TEST_F(DenoiseFilter, SilencesWeakBinsInsideTheRegions) {
    const char* rectangle = "j 4 0 0 200 0 2000 2 2000 2 200";
    struct Case {
        const char* name;
        const char* regions;
        double time;
        float amplitude;
        float norm;
        std::vector<int> silenced;
    };
    // A bin is silenced when amplitude times norm is below the level: 0.49 * 2 = 0.98 is, 0.5 * 2
    // = 1 is not. Edges count as inside, so 200 to 2000 Hz is bins 20 to 200, also at the begin
    // and end times. The narrowing band covers 625 to 875 Hz at 0.5 s, hence bins 63 to 87. In the
    // overlap, 0.7 lies above the first level (-6 dB, about 0.501) and below the second (1), so
    // only the second region acts.
    const Case cases[] = {
        {"below the level", rectangle, 1.0, 0.999f, 1.0f, range(20, 200)},
        {"at the level: kept", rectangle, 1.0, 1.0f, 1.0f, {}},
        {"scaled level", rectangle, 1.0, 0.49f, 2.0f, range(20, 200)},
        {"scaled level, kept", rectangle, 1.0, 0.5f, 2.0f, {}},
        {"at the begin time", rectangle, 0.0, 0.5f, 1.0f, range(20, 200)},
        {"at the end time", rectangle, 2.0, 0.5f, 1.0f, range(20, 200)},
        {"after the end", rectangle, 2.01, 0.5f, 1.0f, {}},
        {"band entry", "0 2 2 0 0 200 2000 2 200 2000", 1.0, 0.5f, 1.0f, range(20, 200)},
        {"band narrowing to its apexes", "0 1 2 0 1 500 1000", 0.5, 0.5f, 1.0f, range(63, 87)},
        {"triangle", "j 3 0 0 0 2 0 1 1000", 0.5, 0.5f, 1.0f, range(0, 50)},
        {"overlapping, each its level", "j 4 -6 0 200 0 2000 2 2000 2 200 j 4 0 0 1000 0 3000 2 3000 2 1000", 1.0,
         0.7f, 1.0f, range(100, 300)},
        {"overlapping, both below", "j 4 -6 0 200 0 2000 2 2000 2 200 j 4 0 0 1000 0 3000 2 3000 2 1000", 1.0, 0.4f,
         1.0f, range(20, 300)},
        {"collinear curve", "j 3 0 0 100 1 200 2 300", 1.0, 0.5f, 1.0f, {}},
        {"band without lines", "0 0 2 0", 1.0, 0.5f, 1.0f, {}},
        {"starts below 0 Hz", "j 4 0 0 -100 0 105 2 105 2 -100", 1.0, 0.5f, 1.0f, range(0, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Denoise_Filter& f = make(c.regions);
        EXPECT_EQ(silenced(run(f, c.time, c.amplitude, c.norm)), c.silenced);
    }
}

TEST_F(DenoiseFilter, EndedRegionsAreDroppedUnlessTimeMayGoBack) {
    // The first region lasts from 0 to 1 s and the second from 2 to 3 s, so at 1.5 s one has ended
    // and the other has not begun.
    const char* regions = "j 4 0 0 200 0 2000 1 2000 1 200 j 4 0 2 200 2 2000 3 2000 3 200";
    for (bool seekBack : {false, true}) {
        SCOPED_TRACE(seekBack);
        Denoise_Filter& f = make(regions, seekBack);
        ASSERT_EQ(f.surfaces.size(), 2u);
        EXPECT_EQ(silenced(run(f, 1.5, 0.5f)), std::vector<int>{});
        EXPECT_EQ(f.surfaces.size(), seekBack ? 2u : 1u);
        EXPECT_EQ(silenced(run(f, 2.5, 0.5f)), range(20, 200));
        // Going back to 0.5 s finds the first region again only if it was kept; otherwise it was
        // dropped in the run at 1.5 s.
        const std::vector<int> back = silenced(run(f, 0.5, 0.5f));
        EXPECT_EQ(back, seekBack ? range(20, 200) : std::vector<int>{});
    }
}

TEST_F(DenoiseFilter, RegionDump) {
    // The last entry is a curve without points. Nothing narrows its start values, so the dump
    // shows 2^62 as begin, -2^62 as end and infinite frequency limits.
    Denoise_Filter& f = make("j 4 0 0 200 0 2000 2 2000 2 200\n0 2 2 -6 0 200 2000 2 200 2000\nj 0 0");
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    f.dumpRegions(stream);
    // The buffer and its size can be relied on once the stream is closed, and the memory then
    // belongs to the caller, who frees it.
    std::fclose(stream);
    std::string text(buffer, size);
    std::free(buffer);
    char address[64];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(&f));
    EXPECT_EQ(text, std::string("Filtre ") + address +
                        " de type denoise :\n"
                        "Nombre de surface : 3\n"
                        "Denoise: Begin 0.000000 End 2.000000 rel. clip level 1.000000 points in jordan curve 4\n"
                        "minfreq: 200.000000, maxfreq = 2000.000000\n"
                        "Denoise: Begin 0.000000 End 2.000000 rel. clip level 0.501187 points in jordan curve 5\n"
                        "minfreq: 200.000000, maxfreq = 2000.000000\n"
                        "Denoise: Begin 4611686018427387904.000000 End -4611686018427387904.000000 rel. clip level "
                        "1.000000 points in jordan curve 0\n"
                        "minfreq: inf, maxfreq = -inf\n");
}

namespace {

// Surface counterpart of the denoise fixture. Results are read from response list 0, so make
// empties that list before the factory receives it.
class SurfaceFilter : public krvtest::ParamFileTest {
protected:
    Surf_Filtre& make(const std::string& regions, int mode, bool apply = false) {
        module.reset();
        g.mFilterLinks[0].clear();
        path = write("regions.txt", regions);
        FilterSpec spec;
        spec.type = "surface";
        spec.param = path.c_str();
        frame = make_frame(kReprAmpPhase, 0.0);
        module.reset(new_surf_filtre(spec, g.mFilterLinks[0], g.mFilterChainFlag[0], apply, mode, false, &g, 0, 0));
        auto* filter = static_cast<Surf_Filtre*>(module.get());
        filter->connect(frame.get());
        // The Direct mode sizes no response; give it one to look at.
        if (g.mFilterLinks[0].empty()) g.mFilterLinks[0].resize(kBins);
        return *filter;
    }
    // Runs a frame at time t over a response preset to gain; the response gains afterwards.
    std::vector<float> run(Surf_Filtre& f, double t, float gain = -1.0f) {
        // A gain of -1 marks a bin that no filter has set yet. The phase of 0.25 shows whether the
        // merge touched the phase term.
        for (ResponsePair& pair : g.mFilterLinks[0]) pair = ResponsePair{gain, 0.25f};
        refill(*frame, t);
        EXPECT_EQ(f.run(true), kRunFrame);
        std::vector<float> out;
        for (const ResponsePair& pair : g.mFilterLinks[0]) out.push_back(pair.gain);
        return out;
    }

    Globals g;
    std::string path;
    std::unique_ptr<DataFrame> frame;
    std::unique_ptr<Module> module;
};

}  // namespace

TEST_F(SurfaceFilter, RegionGainsMergeByMode) {
    // The level is -6.0206 dB, so the region's gain is 0.5 and the expected products and maxima
    // are round numbers.
    const std::string half = "J 4 " + std::to_string(20 * std::log10(0.5)) + " 0 200 0 2000 3 2000 3 200";
    struct Case {
        int mode;
        float preset;
        float inside, outside;
    };
    // Inside the region Mul gives 0.8 * 0.5 = 0.4 and Max keeps the larger of the two. An unset
    // bin takes 0.5 in both modes. Direct leaves the response as it was.
    const Case cases[] = {
        {kCombineMul, 0.8f, 0.4f, 0.8f},
        {kCombineMax, 0.8f, 0.8f, 0.8f},
        {kCombineMul, -1.0f, 0.5f, -1.0f},
        {kCombineMax, -1.0f, 0.5f, -1.0f},
        {kCombineMax, 0.3f, 0.5f, 0.3f},
        {kCombineDirect, 0.8f, 0.8f, 0.8f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.preset));
        Surf_Filtre& f = make(half, c.mode);
        const std::vector<float> gains = run(f, 1.0, c.preset);
        ASSERT_EQ(gains.size(), static_cast<size_t>(kBins));
        for (int k : {20, 50, 200}) EXPECT_NEAR(gains[k], c.inside, 1e-6) << k;
        for (int k : {0, 19, 201, 512}) EXPECT_EQ(gains[k], c.outside) << k;
        // Phase terms stay as they were, or start at 0 for bins set here.
        const ResponsePair& inside = g.mFilterLinks[0][50];
        // Mul starts an unset bin afresh with phase 0, while Max changes the gain alone and leaves
        // 0.25.
        EXPECT_EQ(inside.phase, c.preset < 0 && c.mode == kCombineMul ? 0.0f : 0.25f);
    }
}

TEST_F(SurfaceFilter, GainsOfTheRegionKinds) {
    const char* smooth = "L 0.5 200 4 -20 0 500 0 1500 3 1500 3 500";
    const char* ramp = "R 1.5 1000 4 -20 0 500 0 1500 3 1500 3 500";
    struct Case {
        const char* name;
        const char* regions;
        double time;
        int bin;
        double gainDb;  // NAN: the bin keeps the preset
        double tolerance;
    };
    // The smoothed gain is the level times the distance to the edge over the scale: bin 55 is 50
    // Hz inside, 50 / 200 = 0.25, so -5 dB. At 0.25 s the time scale of 0.5 s gives 0.5 and -10
    // dB. A ramp whose target lies after the region holds the full level. An inner contour
    // replaces the outer level, giving -6 and not -26 dB, and is not smoothed: bin 85 is 50 Hz
    // from its edges and still has -6 dB.
    const Case cases[] = {
        {"smoothed: deep inside", smooth, 1.5, 100, -20, 1e-4},
        {"smoothed: scaled distance 0.5", smooth, 1.5, 60, -10, 1e-4},
        {"smoothed: scaled distance 0.25", smooth, 1.5, 55, -5, 1e-4},
        {"smoothed: on the edge", smooth, 1.5, 50, 0, 1e-4},
        {"smoothed: near the begin", smooth, 0.25, 100, -10, 1e-4},
        {"smoothed, scales 0", "L 0 0 4 -20 0 500 0 1500 3 1500 3 500", 1.5, 50, -20, 1e-4},
        {"smoothed, outside", smooth, 1.5, 40, NAN, 0},
        {"ramp: target", ramp, 1.5, 100, -20, 1e-4},
        {"ramp: halfway before", ramp, 0.75, 100, -10, 1e-4},
        {"ramp: halfway after", ramp, 2.25, 70, -10, 1e-4},
        {"ramp: begin", ramp, 0.0, 100, 0, 1e-4},
        {"ramp: end", ramp, 3.0, 100, 0, 1e-4},
        {"ramp, target outside", "R 4 1000 4 -20 0 500 0 1500 3 1500 3 500", 1.0, 100, -20, 1e-4},
        {"nested: inner contour", "L 0 0 4 -20 0 500 0 1500 3 1500 3 500, 4 -6 1 800 1 900 2 900 2 800", 1.5, 85, -6,
         1e-4},
        {"nested: outer contour", "L 0 0 4 -20 0 500 0 1500 3 1500 3 500, 4 -6 1 800 1 900 2 900 2 800", 1.5, 95, -20,
         1e-4},
        {"inner contour of a smoothed region", "L 0.5 200 4 -20 0 500 0 1500 3 1500 3 500, 4 -6 1 800 1 900 2 900 2 800",
         1.5, 85, -6, 1e-4},
        {"band narrowing", "0 1 3 -12 1.5 500 1000", 0.75, 70, -12, 1e-4},
        {"band narrowing, outside", "0 1 3 -12 1.5 500 1000", 0.75, 60, NAN, 0},
        {"before every region", "J 4 -6 1 200 1 2000 3 2000 3 200", 0.5, 100, NAN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Surf_Filtre& f = make(c.regions, kCombineMul);
        const std::vector<float> gains = run(f, c.time);
        // An untouched bin is compared directly, since the logarithm of -1 is NaN. For the same
        // reason a region that misses its bin fails the decibel check.
        if (std::isnan(c.gainDb))
            EXPECT_EQ(gains[c.bin], -1.0f);
        else
            EXPECT_NEAR(20 * std::log10(gains[c.bin]), c.gainDb, c.tolerance);
    }
}

TEST_F(SurfaceFilter, AppliesItsMergedGainsAlone) {
    Surf_Filtre& f = make("J 4 -6 0 200 0 2000 3 2000 3 200", kCombineMul, true);
    refill(*frame, 1.0);
    ASSERT_EQ(f.run(true), kRunFrame);
    const DataFrame& out = *f.mOutFrame;
    EXPECT_NEAR(out.mRealView[100], amplitude_of(100) * db(-6), 1e-6);
    // Bin 10 is 100 Hz, outside the region. Its gain is still unset when the response is applied,
    // and the amplitude passes through exactly.
    EXPECT_EQ(out.mRealView[10], amplitude_of(10));
    EXPECT_EQ(out.mImagView[100], phase_of(100));
    // After applying the response the filter marks the bins as unset again, so that the next frame
    // does not multiply onto old gains.
    for (const ResponsePair& pair : g.mFilterLinks[0]) EXPECT_EQ(pair.gain, -1.0f);
}

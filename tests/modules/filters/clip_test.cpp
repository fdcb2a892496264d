// The clipping filter: the amplitude map between the two levels, its regions, the reading of
// the region file and the energy-keeping option.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/settings/filterspec.h"
#include "paramfile_fixture.h"
#include "modules/filters/filter_frames.h"
#include "modules/filters/clip.h"

using namespace krvtest::filters;

namespace {

// Each test writes its region text to a file with make(), which builds the filter and connects it
// to a frame, then pushes that frame through with run() and inspects the output bins or the
// regions the filter has parsed.
class Clipping : public krvtest::ParamFileTest {
protected:
    // May be called repeatedly in one test. Each call replaces the frame and the filter, so a
    // reference from an earlier call dangles after the next one.
    ClippingFilter& make(const std::string& regions, const char* type = "clip") {
        path = write("clip.txt", regions);
        FilterSpec spec;
        spec.type = type;
        // The spec holds a bare pointer into path. Because path is a member, the text outlives
        // this function and stays put until the next make().
        spec.param = path.c_str();
        frame = make_frame(kReprAmpPhase, 0.0);
        module.reset(new_clip_filtre(spec, true, &g, 0, 0));
        auto* clip = static_cast<ClippingFilter*>(module.get());
        clip->connect(frame.get());
        return *clip;
    }
    // Runs one frame at time t whose first bins hold the given amplitudes.
    const DataFrame& run(ClippingFilter& f, double t, const std::vector<float>& amplitudes) {
        refill(*frame, t);
        // Bins past the end of the list keep what refill() put there. The list must not be longer
        // than the frame.
        for (size_t k = 0; k < amplitudes.size(); ++k) frame->mRealView[static_cast<int>(k)] = amplitudes[k];
        EXPECT_EQ(f.run(true), kRunFrame);
        return *f.mOutFrame;
    }

    Globals g;
    std::string path;
    std::unique_ptr<DataFrame> frame;
    // Being the last member, the filter is destroyed first, while the frame and the globals whose
    // addresses it received still exist.
    std::unique_ptr<Module> module;
};

}  // namespace

TEST_F(Clipping, MapsAmplitudesBetweenTheLevels) {
    ClippingFilter& f = make("-60 -20\n");
    ASSERT_EQ(f.regionStart.size(), 1u);
    // A line without times gets the range -10 to 1e10 seconds, which covers the frame at 3.0 used
    // below.
    EXPECT_EQ(f.regionStart[0], -10.0f);
    EXPECT_EQ(f.regionEnd[0], 1e10f);
    EXPECT_FALSE(f.hasParamFile);
    EXPECT_EQ(f.paramStream, nullptr);
    struct Case {
        float in;
        float out;
    };
    // The levels are 10^(-60/20) = 0.001 and 10^(-20/20) = 0.1, and the map is high * (in - low) /
    // (high - low). So 0.0505 gives 0.1 * 0.0495 / 0.099 = 0.05, anything at or below 0.001 gives
    // 0, and 0.2 is held at 0.1.
    const Case cases[] = {{0.0505f, 0.05f}, {0.0001f, 0.0f}, {0.1f, 0.1f}, {0.2f, 0.1f}, {0.001f, 0.0f}, {0.0f, 0.0f}};
    std::vector<float> amplitudes;
    for (const Case& c : cases) amplitudes.push_back(c.in);
    const DataFrame& out = run(f, 3.0, amplitudes);
    for (size_t k = 0; k < amplitudes.size(); ++k) {
        EXPECT_NEAR(out.mRealView[static_cast<int>(k)], cases[k].out, 1e-6) << cases[k].in;
        EXPECT_EQ(out.mImagView[static_cast<int>(k)], phase_of(static_cast<int>(k)));
    }
}

TEST_F(Clipping, LevelsAreRelativeToTheFrameAmplitudeScale) {
    ClippingFilter& f = make("-60 -20\n");
    // The factor is set after connect(), so the filter has to take the scale from the frame as it
    // runs. An input of 0.0015 shows the difference: it is above the unscaled 0.001 but below
    // 0.002, so it becomes 0.
    frame->mHeader.mExt.mNormFact = 0.5f;  // levels become 0.002 and 0.2
    const DataFrame& out = run(f, 0.0, {0.15f, 0.3f, 0.0015f});
    EXPECT_NEAR(out.mRealView[0], 0.2f * (0.15f - 0.002f) / (0.2f - 0.002f), 1e-6);
    EXPECT_NEAR(out.mRealView[1], 0.2f, 1e-6);
    EXPECT_EQ(out.mRealView[2], 0.0f);
}

TEST_F(Clipping, FirstRegionInFileOrderApplies) {
    ClippingFilter& f = make("-60 -20 0 1\n-10 0 0.5 2\n");
    ASSERT_EQ(f.regionStart.size(), 2u);
    // Time 0.7 lies in both regions. The first caps 0.2 at 0.1, whereas the second, whose low
    // level is 10^(-10/20) = 0.316, would give 0, as it does at 1.5.
    EXPECT_NEAR(run(f, 0.7, {0.2f}).mRealView[0], 0.1f, 1e-6);
    EXPECT_EQ(run(f, 1.5, {0.2f}).mRealView[0], 0.0f);
}

TEST_F(Clipping, FrameOutsideEveryRegionPassesUnchanged) {
    for (const char* type : {"clip", "clip-norm"}) {
        SCOPED_TRACE(type);
        ClippingFilter& f = make("-60 -20 0 1\n", type);
        const DataFrame& out = run(f, 1.5, {0.0001f, 0.5f});
        for (int k = 0; k < kBins; ++k) ASSERT_EQ(out.mRealView[k], frame->mRealView[k]) << k;
    }
}

TEST_F(Clipping, NormKeepsTheFrameEnergy) {
    ClippingFilter& f = make("-40 0\n", "clip-norm");
    EXPECT_TRUE(f.normalize);
    std::vector<float> amplitudes;
    // The ramp runs from 0 to 1.398 around levels of 0.01 and 1, so it has bins that are zeroed,
    // mapped and capped. Without rescaling the energy would change.
    for (int k = 0; k < kBins; ++k) amplitudes.push_back(0.002f * static_cast<float>(k % 700));
    const DataFrame& out = run(f, 0.0, amplitudes);
    double before = 0.0, after = 0.0;
    for (int k = 0; k < kBins; ++k) {
        before += double(amplitudes[k]) * amplitudes[k];
        after += double(out.mRealView[k]) * out.mRealView[k];
    }
    EXPECT_NEAR(after / before, 1.0, 1e-5);
}

// The low level is 1, so every 0.5 becomes 0 and the output has no energy to scale up. The result
// must be exact zeros; a NaN from dividing by that energy would fail the comparison.
TEST_F(Clipping, NormWithEverythingBelowTheLowLevelLeavesSilence) {
    ClippingFilter& f = make("0 20\n", "clip-norm");
    std::vector<float> amplitudes(kBins, 0.5f);
    const DataFrame& out = run(f, 0.0, amplitudes);
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(out.mRealView[k], 0.0f) << k;
}

TEST_F(Clipping, ReadingTheRegionFile) {
    struct Case {
        const char* content;
        std::vector<float> starts;
        std::vector<float> ends;
        std::vector<float> lowsDb;
    };
    const Case cases[] = {
        {"", {}, {}, {}},
        {"-60 -20", {-10.0f}, {1e10f}, {-60.0f}},
        {"-60 -20 0 1\n-50 -10 1 2\n", {0.0f, 1.0f}, {1.0f, 2.0f}, {-60.0f, -50.0f}},
        // The scan reads numbers across line ends: these two lines make one region.
        {"-60 -20\n-50 -10\n", {-50.0f}, {-10.0f}, {-60.0f}},
        // Three numbers, or text, end the reading silently; the regions so far stay.
        {"-60 -20 0 1\n-50 -10 3\n", {0.0f}, {1.0f}, {-60.0f}},
        {"-60 -20 0 1\nabc\n", {0.0f}, {1.0f}, {-60.0f}},
        {"-60 -20 0 1\n-50\n", {0.0f}, {1.0f}, {-60.0f}},
        {"-60\n-20 0\n1\n", {0.0f}, {1.0f}, {-60.0f}},
        {"+1.5e1 2e1 -1 .5\n", {-1.0f}, {0.5f}, {15.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        ClippingFilter& f = make(c.content);
        EXPECT_EQ(f.regionStart, c.starts);
        EXPECT_EQ(f.regionEnd, c.ends);
        ASSERT_EQ(f.regionLow.size(), c.lowsDb.size());
        // The low level is stored as a linear amplitude, so it is turned back into decibels here:
        // 0.001 gives -60.
        for (size_t k = 0; k < c.lowsDb.size(); ++k)
            EXPECT_NEAR(20.0 * std::log10(f.regionLow[k]), c.lowsDb[k], 1e-4);
    }
}

TEST_F(Clipping, BadLevelsOrTimesAreFatal) {
    // Equal levels would make high - low zero in the map. Equal or reversed times are refused too,
    // and so is a pair without times after a complete region, although such a pair is accepted
    // when it stands alone.
    for (const char* content : {"-20 -20\n", "-20 -60\n", "-60 -20 1 1\n", "-60 -20 2 1\n", "-60 -20 0 1\n-50 -10\n"}) {
        SCOPED_TRACE(content);
        EXPECT_EQ(krvtest::fatalText([&] { make(content); }), std::string(lang_getmessage("filtre-clip:scanfileerr")));
    }
}

TEST_F(Clipping, EmptyFileChangesNothing) {
    ClippingFilter& f = make("");
    const DataFrame& out = run(f, 0.5, {0.0001f});
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(out.mRealView[k], frame->mRealView[k]);
}

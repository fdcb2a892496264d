// The template filter on hand-made frames of 513 bins of 10 Hz (10240 Hz): reading binary
// template files byte by byte, copying or mapping them onto the bins, merging into the chain
// response, the Direct phase path, interpolation in time, and the errors of damaged files.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "modules/filters/filter_frames.h"
#include "modules/filters/gabarit.h"
#include "modules/filters/template_files.h"
#include "paramfile_fixture.h"
#include "runtime/settings/filterspec.h"

using namespace krvtest::filters;

namespace {

// The smallest amplitude a copied template may hold, e^-24 as a float. Zeros and smaller values
// are raised to it, which keeps their logarithm finite for the interpolation.
constexpr float kFloor = 3.7751344e-11f;
// The binary header holds the rate as a 32-bit float, hence a float copy of kRate.
constexpr float kRateF = static_cast<float>(kRate);

class TemplateFilter : public krvtest::ParamFileTest {
protected:
    // Writes the bytes to a file, then builds and connects a filter on it. Here mode is the way of
    // combining, not the kind of template, which is inside the bytes. With apply false the filter
    // merges into the chain response and leaves the spectrum to a later filter. The next call
    // destroys the filter returned by this one.
    Gabarit_Filtre& make(const std::string& bytes, int mode, bool apply = true, uint32_t repr = kReprAmpPhase,
                         const char* type = "gabarit") {
        // Kept in a member because spec.param points into it, and because the expected error texts
        // name the file.
        path = write("t.gab", bytes);
        FilterSpec spec;
        spec.type = type;
        spec.param = path.c_str();
        frame = make_frame(repr, 0.0);
        // Starts each filter with an empty response, so that nothing merged by an earlier case in
        // the same test carries over.
        g.mFilterLinks[0].clear();
        module.reset(new_gabarit_filtre(spec, g.mFilterLinks[0], g.mFilterChainFlag[0], apply, mode, false, &g, 0, 0));
        auto* filter = static_cast<Gabarit_Filtre*>(module.get());
        // Many tests read curGab, nextGab or pas right after make, so the first templates have to
        // be loaded and mapped by the time this returns.
        filter->connect(frame.get());
        return *filter;
    }
    // One frame at time 0 of n values at the given rate.
    static std::string one(int32_t mode, float rate, const std::vector<float>& values, int32_t n = -1) {
        // Without an explicit n the count follows from the values. Kind 3 stores amplitude and
        // phase in turn, so 1026 floats make n = 513; the other kinds have one float per bin.
        Bytes b = template_header(mode, rate);
        return template_frame(b, 0.0f, n >= 0 ? n : (mode == 3 ? int32_t(values.size() / 2) : int32_t(values.size())),
                              values);
    }
    // The gain and phase per bin that the filters of the chain merge into. A gain of -1 marks a
    // bin that no filter has set yet.
    const std::vector<ResponsePair>& response() const { return g.mFilterLinks[0]; }

    // The globals are declared first and the module last, so that the module is destroyed before
    // the frame and the response it works on.
    Globals g;
    std::string path;
    std::unique_ptr<DataFrame> frame;
    std::unique_ptr<Module> module;
};

// The values are rounded to float once, here, so tests can compare copied templates with them
// exactly.
std::vector<float> ramp(int n, float first, float step) {
    std::vector<float> v(n);
    for (int k = 0; k < n; ++k) v[k] = first + step * k;
    return v;
}

}  // namespace

TEST_F(TemplateFilter, MatchingTemplatesAreCopiedWithTheAmplitudeFloor) {
    std::vector<float> values = ramp(kBins, 0.5f, 0.001f);
    // Two bins below the floor, an exact zero and a tiny positive value, must both be raised to
    // it.
    values[3] = 0.0f;
    values[4] = 1e-20f;
    Gabarit_Filtre& f = make(one(1, kRateF, values), kCombineDirect);
    const Gabarit& t = *f.curGab;
    EXPECT_EQ(t.interpolated, 0);
    // pas is the spacing of the template's bins in Hz: 5120 Hz over 512 intervals is 10, the same
    // as the frame's, so the values are copied and not mapped.
    EXPECT_EQ(f.pas, 10.0);
    for (int k = 0; k < kBins; ++k) {
        const float expected = k == 3 || k == 4 ? kFloor : values[k];
        ASSERT_EQ(t.amp[k], expected) << k;
        ASSERT_EQ(t.phase[k], 0.0f);
    }
    ASSERT_EQ(f.run(true), kRunFrame);
    for (int k = 0; k < kBins; ++k) {
        // An amplitude template multiplies the frame's amplitudes and leaves its phases as they
        // were. Exact equality holds because a single float product is involved.
        ASSERT_EQ(f.mOutFrame->mRealView[k], t.amp[k] * amplitude_of(k)) << k;
        ASSERT_EQ(f.mOutFrame->mImagView[k], phase_of(k));
    }
}

TEST_F(TemplateFilter, OtherGridsAreMappedOntoTheBins) {
    struct Case {
        const char* name;
        int32_t mode;
        float rate;
        int32_t n;
    };
    // 20 Hz template bins: odd filter bins fall between two. Half rate, 10 Hz bins: the template
    // ends at 2560 Hz.
    const Case cases[] = {{"20 Hz amplitudes", 1, kRateF, 257},
                          {"20 Hz pairs", 3, kRateF, 257},
                          {"half rate", 1, kRateF / 2, 257},
                          {"half rate pairs", 3, kRateF / 2, 257}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The steps are small, so neighbouring values differ little but measurably: taking the
        // wrong template bin is off by 0.01 in amplitude.
        const std::vector<float> amps = ramp(c.n, 0.25f, 0.01f), phases = ramp(c.n, -1.0f, 0.005f);
        std::vector<float> values;
        for (int k = 0; k < c.n; ++k) {
            values.push_back(amps[k]);
            if (c.mode == 3) values.push_back(phases[k]);
        }
        Gabarit_Filtre& f = make(one(c.mode, c.rate, values), kCombineDirect);
        const Gabarit& t = *f.curGab;
        // The mark has to be on the previous and next templates as well, since the current one is
        // made from those two.
        EXPECT_EQ(t.interpolated, 1);
        EXPECT_EQ(f.prevGab->interpolated, 1);
        EXPECT_EQ(f.nextGab->interpolated, 1);
        // At the full rate 257 points span 5120 Hz, 20 Hz apart, so two filter bins fall to each
        // template bin. At half the rate they span 2560 Hz, 10 Hz apart, one to one.
        const int per = c.rate == kRateF ? 2 : 1;  // filter bins per template bin
        for (int i = 0; i < kBins; ++i) {
            const int k = i / per;
            float amp, phase;
            // True just for filter bins beyond the last template bin. At half rate that starts at
            // bin 257 (2570 Hz): the amplitude stays at amps[256] = 2.81 and the phase becomes 0.
            // At the full rate bin 512 falls exactly on template bin 256 and takes the next
            // branch.
            if (k + 1 >= c.n && (i % per != 0 || k >= c.n)) {
                amp = amps[c.n - 1];
                phase = 0.0f;
            } else if (i % per == 0) {
                amp = amps[k];
                phase = phases[k];
            } else {
                // Half-way in the logarithm is the geometric mean: bin 1 lies between 0.25 and
                // 0.26 and gets 0.25495. The phase is averaged linearly, here -0.9975.
                amp = std::sqrt(amps[k] * amps[k + 1]);
                phase = 0.5f * (phases[k] + phases[k + 1]);
            }
            ASSERT_NEAR(t.amp[i], amp, amp * 1e-6) << i;
            // Kind 1 carries no phases, so the ramp prepared for them has nothing to be compared
            // with.
            if (c.mode == 3) {
                ASSERT_NEAR(t.phase[i], phase, 1e-6) << i;
            }
        }
    }
}

TEST_F(TemplateFilter, PhasesTakeTheShorterWayRound) {
    // Mapped: -3.1 and 3.1 in neighbouring template bins meet at -pi, not at 0.
    std::vector<float> phases(257, 0.0f);
    // Template bins 10 and 11 land on filter bins 20 and 22, and bin 21 lies between them. The
    // step of 6.2 wraps to 6.2 - 2 pi = -0.083, and half of it from -3.1 is -3.1416.
    phases[10] = -3.1f;
    phases[11] = 3.1f;
    Gabarit_Filtre& mapped = make(one(2, kRateF, phases), kCombineDirect);
    EXPECT_EQ(mapped.ampOnly, 0);
    // fabs, because pi and -pi are the same angle and either sign would be right.
    EXPECT_NEAR(std::fabs(mapped.curGab->phase[21]), M_PI, 1e-5);
    EXPECT_FLOAT_EQ(mapped.curGab->phase[20], -3.1f);
    EXPECT_FLOAT_EQ(mapped.curGab->phase[22], 3.1f);

    // Copied: unwrapped along frequency.
    std::vector<float> copied(kBins, 0.0f);
    // Wraps a steady slope of 0.5 rad per bin into -pi to pi: bin 7 is stored as 3.5 - 2 pi =
    // -2.783. The filter has to take the jumps out again and return 3.5.
    for (int k = 0; k < kBins; ++k) copied[k] = static_cast<float>(std::remainder(0.5 * k, 2 * M_PI));
    Gabarit_Filtre& direct = make(one(2, kRateF, copied), kCombineDirect);
    EXPECT_EQ(direct.curGab->interpolated, 0);
    for (int k = 0; k < 40; ++k) EXPECT_NEAR(direct.curGab->phase[k], 0.5 * k, 1e-4) << k;
}

TEST_F(TemplateFilter, PhaseStepsAreWrappedHalvesAwayFromZero) {
    // A step of exactly pi (as a float) wraps to -pi; rounding halves to even would keep +pi.
    const float pi = 3.1415927f;
    Bytes b = template_header(2, kRateF);
    template_frame(b, 0.0f, kBins, std::vector<float>(kBins, 0.0f));
    template_frame(b, 1.0f, kBins, std::vector<float>(kBins, pi));
    Gabarit_Filtre& f = make(b, kCombineDirect);
    // dphase is the wrapped step from the previous template to this one. A step of pi is half a
    // turn; rounded away from zero that is one whole turn, and pi - 2 pi leaves -pi.
    EXPECT_EQ(f.nextGab->dphase[0], -pi);
    EXPECT_EQ(f.nextGab->dphase[kBins - 1], -pi);
    // Half-way the phase has moved -pi/2 along that step.
    refill(*frame, 0.5);
    ASSERT_EQ(f.run(true), kRunFrame);
    EXPECT_FLOAT_EQ(f.curGab->phase[7], -pi / 2);
}

// Kind 6 puts its amplitudes in place of the spectrum's instead of scaling them. This must come
// out the same for the three ways of combining, although they write to different places.
TEST_F(TemplateFilter, ReplacingTemplates) {
    const std::vector<float> values = ramp(kBins, 2.0f, 0.01f);
    for (int mode : {kCombineMul, kCombineMax, kCombineDirect}) {
        SCOPED_TRACE(mode);
        // Mul and Max are tested with apply off, Direct with apply on. Even with apply off a
        // replacing template acts at once, on the input frame itself.
        Gabarit_Filtre& f = make(one(6, kRateF, values), mode, mode == kCombineDirect);
        ASSERT_EQ(f.run(true), kRunFrame);
        if (mode == kCombineDirect) {
            for (int k = 0; k < kBins; ++k) {
                ASSERT_FLOAT_EQ(f.mOutFrame->mRealView[k], values[k]);
                ASSERT_EQ(f.mOutFrame->mImagView[k], phase_of(k));
            }
            // In Direct mode the result goes to mOutFrame and the input frame must stay untouched.
            EXPECT_EQ(frame->mRealView[5], amplitude_of(5));
            // Amplitude/frequency frames keep their frequencies.
            Gabarit_Filtre& freqs = make(one(6, kRateF, values), mode, true, kReprAmpFreq);
            ASSERT_EQ(freqs.run(true), kRunFrame);
            // Bin 7 is 70 Hz and has to stay there: this kind brings amplitudes but no phase that
            // could move a frequency.
            EXPECT_EQ(freqs.mOutFrame->mFreq[7], 70.0f);
            EXPECT_FLOAT_EQ(freqs.mOutFrame->mRealView[7], values[7]);
        } else {
            // At 0 s the record is interpolated with weight 0 (through its logarithm).
            for (int k = 0; k < kBins; ++k) {
                ASSERT_FLOAT_EQ(frame->mRealView[k], values[k]);
                // The bins remain unset in the response, since the amplitudes were already written
                // to the frame; a gain left here could be applied a second time.
                ASSERT_EQ(response()[k].gain, -1.0f);
            }
        }
    }
}

TEST_F(TemplateFilter, MergingIntoTheResponse) {
    struct Case {
        const char* name;
        int32_t mode;        // template kind
        int combine;
        ResponsePair before;  // bin 5 before the filter; other bins unset
        ResponsePair after;   // bin 5
        ResponsePair unset;   // an unset bin after the filter
    };
    // Template at bin 5 and everywhere: amplitude 0.5, phase 0.25 (kind 3) or 0.
    const Case cases[] = {
        {"Mul, amplitudes", 1, kCombineMul, {0.8f, 0.1f}, {0.4f, 0.1f}, {0.5f, 0.0f}},
        {"Max, amplitudes", 1, kCombineMax, {0.8f, 0.1f}, {0.8f, 0.1f}, {0.5f, 0.0f}},
        {"Max, amplitudes, lower", 1, kCombineMax, {0.2f, 0.1f}, {0.5f, 0.1f}, {0.5f, 0.0f}},
        {"Mul, pairs", 3, kCombineMul, {0.8f, 0.1f}, {0.4f, 0.35f}, {0.5f, 0.25f}},
        {"Max, pairs, tie", 3, kCombineMax, {0.5f, 0.1f}, {0.5f, 0.25f}, {0.5f, 0.25f}},
        {"Max, pairs, higher", 3, kCombineMax, {0.6f, 0.1f}, {0.6f, 0.1f}, {0.5f, 0.25f}},
        {"Mul, muted", 1, kCombineMul, {-0.0f, 0.0f}, {0.0f, 0.0f}, {0.5f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> values;
        // The template is flat, so bin 5, which gets a value beforehand, and bin 100, which stays
        // unset, meet the same 0.5 and differ just by what was there before.
        for (int k = 0; k < kBins; ++k) {
            values.push_back(0.5f);
            if (c.mode == 3) values.push_back(0.25f);
        }
        Gabarit_Filtre& f = make(one(c.mode, kRateF, values), c.combine, false);
        // Possible only after make, which first clears the response and then has the filter size
        // it for the frame's bins.
        g.mFilterLinks[0][5] = c.before;
        ASSERT_EQ(f.run(true), kRunFrame);
        // Mul multiplies gains: 0.8 * 0.5 = 0.4. Max keeps the larger one, so 0.8 stays and 0.2
        // becomes 0.5. A muted bin holds -0.0, which counts as set in spite of its sign: it must
        // stay 0 and not take the 0.5 of an unset bin.
        EXPECT_FLOAT_EQ(response()[5].gain, c.after.gain);
        // Mul adds phases, 0.1 + 0.25 = 0.35. Max takes the phase along with the winning gain, and
        // on a tie the template wins, so 0.5 against 0.5 ends with 0.25. Templates without phases
        // leave the 0.1 alone.
        EXPECT_FLOAT_EQ(response()[5].phase, c.after.phase);
        // An unset bin takes the template's gain and phase as they are, whichever way they are
        // combined.
        EXPECT_EQ(response()[100].gain, c.unset.gain);
        EXPECT_EQ(response()[100].phase, c.unset.phase);
        EXPECT_EQ(frame->mRealView[5], amplitude_of(5));  // the spectrum waits for the last filter
    }
}

TEST_F(TemplateFilter, DirectPhasesOnAmplitudeFrequencyFrames) {
    // Phase 1 from 0 s, 3 from 1 s. Step 256 samples, window 1024: the limit is a quarter
    // period per frame (fac 1), which moves the frequencies by 10 Hz; each radian by 6.366 Hz.
    const double perRadian = kRate / (2 * M_PI * 256);
    Bytes b = template_header(2, kRateF);
    template_frame(b, 0.0f, kBins, std::vector<float>(kBins, 1.0f));
    template_frame(b, 1.0f, kBins, std::vector<float>(kBins, 3.0f));
    struct Case {
        const char* name;
        float factor;
        double step;
        double secondMove;  // Hz, second frame
    };
    const Case cases[] = {{"limited", 1.0f, 256.0, 10.0},
                          {"half the limit", 0.5f, 256.0, 5.0},
                          {"no limit", -1.0f, 256.0, 2.0 * perRadian},
                          {"no step", 1.0f, 0.0, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A factor of 1 allows 10 Hz, 0.5 allows 5 Hz, and a negative one switches the limit off,
        // so the 2 rad between the templates then give the full 12.73 Hz.
        g.mMaxFreqDevFac_In_filterFreqLim = c.factor;
        Gabarit_Filtre& f = make(b, kCombineDirect, true, kReprAmpFreq);
        // Set after make, which builds a new frame each time, and before the first run, which uses
        // it to turn phase into frequency. With step 0 the frequencies must stay as they are.
        frame->mHeader.frameStep = c.step;
        ASSERT_EQ(f.run(true), kRunFrame);
        // The first frame moves by its whole radian, 6.366 Hz. The limit does not act on it: with
        // factor 0.5 this is more than the 5 Hz granted to the second frame.
        const double firstMove = c.step != 0.0 ? perRadian : 0.0;
        // The two end bins and one in between.
        for (int k : {0, 7, 512}) {
            EXPECT_NEAR(f.mOutFrame->mFreq[k], 10.0 * k + firstMove, 1e-3) << k;
            // The phase takes the full radian in each case; the limit and the step concern the
            // frequency alone.
            EXPECT_FLOAT_EQ(f.mOutFrame->mImagView[k], phase_of(k) + 1.0f);
            EXPECT_FLOAT_EQ(f.mOutFrame->mRealView[k], amplitude_of(k));
        }
        auto next = make_frame(kReprAmpFreq, 1.0);
        next->mHeader.frameStep = c.step;
        // The second frame is a separate object put in as the input, so the filter sees a step
        // from 0 s to 1 s, where the template phase goes from 1 to 3.
        f.mInFrame = next.get();
        ASSERT_EQ(f.run(true), kRunFrame);
        for (int k : {0, 7, 512}) EXPECT_NEAR(f.mOutFrame->mFreq[k], 10.0 * k + c.secondMove, 1e-3) << k;
        // next is destroyed at the end of this round, so the filter must not be left pointing to
        // it.
        f.mInFrame = frame.get();
    }
}

TEST_F(TemplateFilter, InterpolationInTime) {
    Bytes b = template_header(1, kRateF);
    template_frame(b, 1.0f, kBins, std::vector<float>(kBins, 1.0f));
    template_frame(b, 2.0f, kBins, std::vector<float>(kBins, 4.0f));
    Gabarit_Filtre& f = make(b, kCombineDirect);
    // The run at 1 s brings the templates at 1 s and 2 s into place as prevGab and nextGab; the
    // cases below then need no more reading.
    refill(*frame, 1.0);
    ASSERT_EQ(f.run(true), kRunFrame);
    ASSERT_EQ(f.nextTime, 2.0);
    struct Case {
        double time;
        float amp;
    };
    // The two middle times are the doubles right next to 2 and 1 inside the interval. At 1.25 the
    // weight is 0.25 and the amplitude 4^0.25 = 1.414.
    const Case cases[] = {
        {1.5, 2.0f},                                  // geometric: sqrt(1 * 4)
        {2.0 - 0x1p-52, 4.0f},                        // within t 2^-52 of the next: the next exactly
        {1.0 + 0x1p-52, 1.0f},                        // within t 2^-52 of the previous
        {1.25, static_cast<float>(std::pow(4.0, 0.25))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        // The times are set by hand and fct_interpol is called directly. Both ends are written
        // again each round, so that no case depends on what an earlier one left in them.
        f.prevTime = 1.0;
        f.nextTime = 2.0;
        f.curTime = c.time;
        f.fct_interpol();
        // The two inner times are really interpolated through the logarithm and get a float
        // tolerance. The other two must copy a template, which an exact comparison shows.
        if (c.time == 1.5 || c.time == 1.25)
            EXPECT_FLOAT_EQ(f.curGab->amp[9], c.amp);
        else
            EXPECT_EQ(f.curGab->amp[9], c.amp);
    }
    // From 0: FLT_MIN^(1 - L) a^L.
    f.prevGab->amp = 0.0f;
    f.curTime = 1.5;
    f.fct_interpol();
    // The weight is 0.5, so the result is sqrt(FLT_MIN) * sqrt(4), about 2.2e-19: tiny but not
    // zero. The tolerance is 1e-5 of that.
    EXPECT_NEAR(f.curGab->amp[3], std::sqrt(FLT_MIN) * 2.0, std::sqrt(FLT_MIN) * 2e-5);
}

TEST_F(TemplateFilter, OneValueCoversEveryBin) {
    Gabarit_Filtre& f = make(one(1, 44100.0f, {0.3f}), kCombineDirect);
    // A single point has no neighbour to measure a spacing to, so the step is infinite, and the
    // value holds over the whole spectrum even though the file's rate differs from the frame's.
    EXPECT_TRUE(std::isinf(f.pas));
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(f.curGab->amp[k], 0.3f) << k;
    Gabarit_Filtre& zero = make(one(1, 44100.0f, {0.0f}), kCombineDirect);
    // The floor applies on this path too, not just where a full template is copied.
    EXPECT_EQ(zero.curGab->amp[100], kFloor);
}

TEST_F(TemplateFilter, Printout) {
    Gabarit_Filtre& f = make(one(1, kRateF, std::vector<float>(kBins, 0.5f)), kCombineDirect, true, kReprAmpPhase,
                             "gabarit-noex");
    // The "-noex" ending of the type name turns extrapolate off.
    EXPECT_FALSE(f.extrapolate);
    EXPECT_EQ(f.mType, 513u);
    EXPECT_STREQ(f.mDescription, "gabarit filter module");
    EXPECT_EQ(f.gabmode, 1);
    EXPECT_EQ(f.paramSampleRate, kRate);
}

TEST_F(TemplateFilter, DamagedFilesAreClearErrors) {
    const std::vector<float> full(kBins, 1.0f);
    // The count n and the values are given separately, so the frame header can promise more than
    // the file holds.
    auto frameOf = [&](int32_t mode, int32_t n, const std::vector<float>& values) {
        Bytes b = template_header(mode, kRateF);
        return template_frame(b, 0.0f, n, values).str();
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string fatal;  // empty: a ParameterFileError with this context and key
        const char* context;
        const char* key;
    };
    // The huge counts test the size arithmetic: 0x40000000 pairs are 2^31 values, one more than a
    // signed 32-bit integer holds. They must end in the same error as a file that is merely short,
    // without a wrapped size or an attempt to read that much.
    const Case cases[] = {
        {"short header", Bytes().i32(1).f32(kRateF).str(), "", "Gabarit_Filtre::Gabarit_Filtre", "filtre-gabarit:fileheaderr"},
        {"no header", "", "", "Gabarit_Filtre::Gabarit_Filtre", "filtre-gabarit:fileheaderr"},
        {"rate 0", template_header(1, 0.0f).str(), "", "Gabarit_Filtre::Gabarit_Filtre", "filtre-gabarit:fileheaderr"},
        {"rate NaN", template_header(1, NAN).str(), "", "Gabarit_Filtre::Gabarit_Filtre", "filtre-gabarit:fileheaderr"},
        {"header only", template_header(1, kRateF).str(), "", "Module_Filtre::fct_init", "filtre:fileempty"},
        {"text longer than the file", Bytes().i32(1).f32(kRateF).i32(400).text("abcd").str(), "",
         "Module_Filtre::fct_init", "filtre:fileempty"},
        {"short frame header", template_header(1, kRateF).f32(0.0f).i32(513).str(), "", "Module_Filtre::fct_init",
         "filtre:fileempty"},
        {"fewer values", frameOf(1, kBins, std::vector<float>(100, 1.0f)), "incomplete", nullptr, nullptr},
        {"fewer pairs", frameOf(3, kBins, full), "incomplete", nullptr, nullptr},
        {"n 0", frameOf(1, 0, {}), "incomplete", nullptr, nullptr},
        {"n negative", frameOf(1, -5, full), "incomplete", nullptr, nullptr},
        {"n huge", frameOf(1, 0x7fffffff, full), "incomplete", nullptr, nullptr},
        {"pairs n huge", frameOf(3, 0x40000000, full), "incomplete", nullptr, nullptr},
        {"kind 4", frameOf(4, kBins, full), krvtest::errorText("filtre-gabarit:badformat"), nullptr, nullptr},
        {"kind 999", frameOf(999, kBins, full), krvtest::errorText("filtre-gabarit:badformat"), nullptr, nullptr},
        {"kind 9999", frameOf(9999, kBins, full), krvtest::errorText("filtre-gabarit:badformat"), nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.fatal.empty()) {
            const std::string text = krvtest::fatalText([&] { make(c.bytes, kCombineDirect); });
            // "incomplete" stands for the message that contains the path of the file; the other
            // entries hold their full text.
            EXPECT_EQ(text, c.fatal == "incomplete"
                                ? krvtest::catalogueText("filtre-gabarit:incompleteframe", (dir + "/t.gab").c_str())
                                : c.fatal);
            continue;
        }
        try {
            make(c.bytes, kCombineDirect);
            // Reached just when make returns normally; without it a file that was wrongly accepted
            // would pass the test.
            ADD_FAILURE() << "no error";
        } catch (const krv::ParameterFileError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.context), std::string::npos) << what;
            std::string text = lang_getmessage(c.key);
            // This message has a place for the file name and must be filled in before comparing.
            // path is already set, because make writes the file before it builds the filter.
            if (std::string(c.key) == "filtre-gabarit:fileheaderr") text = krvtest::catalogueText(c.key, path.c_str());
            EXPECT_NE(what.find(text), std::string::npos) << what;
            EXPECT_EQ(e.exitValue(), -1);
        }
    }

    // The second frame is earlier than the first. The run at 1 s belongs to the lambda so that the
    // error is caught whether it comes while the filter is built or when it asks for the next
    // template.
    Bytes back = template_header(1, kRateF);
    template_frame(back, 1.0f, kBins, full);
    template_frame(back, 0.5f, kBins, full);
    EXPECT_EQ(krvtest::fatalText([&] {
                  make(back, kCombineDirect);
                  refill(*frame, 1.0);
                  module->run(true);
              }),
              krvtest::catalogueText("general:badtimeorder", (dir + "/t.gab").c_str()));
}

class ResamplePoints : public krvtest::ParamFileTest {};

TEST_F(ResamplePoints, BreakPointsOntoBins) {
    auto list = [](std::vector<GabaritPoint> points) {
        auto g = std::make_unique<Gabarit>(0);
        g->points = std::move(points);
        // npoints is a separate count and has to agree with the size of points.
        g->npoints = static_cast<int>(g->points.size());
        return g;
    };
    Gabarit dst(11);  // 0, 10, ... 100 Hz

    // Equal neighbours are copied exactly; the phase is linear.
    auto flat = list({{0.0, 0.7f, 0.0f}, {100.0, 0.7f, 1.0f}});
    // 11 bins up to 100 Hz lie 10 Hz apart. dst is used again for the later lists, so each call
    // must overwrite what the one before left.
    EXPECT_EQ(resamplePoints(*flat, dst, 100.0f, 11), 1);
    for (int j = 0; j < 11; ++j) {
        // Exact equality shows that equal neighbours bypass the logarithm, since a trip through
        // log and exp could change the last digit.
        ASSERT_EQ(dst.amp[j], 0.7f) << j;
        ASSERT_NEAR(dst.phase[j], j / 10.0, 1e-6);
        // The break points of dst are rewritten as well, one per bin, with the last one at fmax.
        ASSERT_EQ(dst.points[j].amp, 0.7f);
    }
    EXPECT_EQ(dst.points[10].freq, 100.0);

    // The logarithm is linear in frequency; below the first point it follows the first segment.
    auto slope = list({{20.0, 1.0f, 0.0f}, {40.0, 4.0f, 0.0f}, {100.0, 4.0f, 0.0f}});
    // From 20 to 40 Hz the amplitude goes from 1 to 4, which is a doubling every 10 Hz. Bin 3 (30
    // Hz) therefore gets 2, and bin 1 (10 Hz), carried on below the first point, gets 0.5.
    resamplePoints(*slope, dst, 100.0f, 11);
    EXPECT_EQ(dst.amp[0], 1.0f);  // bin 0 copies the first point
    EXPECT_NEAR(dst.amp[1], 0.5, 1e-6);
    EXPECT_NEAR(dst.amp[3], 2.0, 1e-6);
    EXPECT_EQ(dst.amp[5], 4.0f);

    // Amplitude 0 counts as e^-24 in the logarithm.
    auto zero = list({{0.0, 0.0f, 0.0f}, {100.0, 1.0f, 0.0f}});
    resamplePoints(*zero, dst, 100.0f, 11);
    // Half-way between the logarithms -24 and 0 is -12.
    EXPECT_NEAR(dst.amp[5], std::exp(-12.0), 1e-10);
    // Bin 0 copies the first point as it is, so the zero stays a true zero and is not raised to
    // the floor.
    EXPECT_EQ(dst.amp[0], 0.0f);

    // The points must reach fmax.
    auto shortList = list({{0.0, 1.0f, 0.0f}, {99.99, 1.0f, 0.0f}});
    // The last point is at 99.99 Hz, just short of 100, and the message reports that frequency.
    EXPECT_EQ(krvtest::fatalText([&] { resamplePoints(*shortList, dst, 100.0f, 11); }),
              krvtest::catalogueText("filtre-gabarit:reechant", 99.99));
}

TEST_F(TemplateFilter, GoingBackRereadsTheMarkedTemplate) {
    Bytes b = template_header(3, kRateF);
    // Templates at 0, 1 and 2 s with amplitudes 1, 10 and 19 and phases 0, 0.5 and 1.
    for (float time : {0.0f, 1.0f, 2.0f}) {
        std::vector<float> pairs;
        for (int k = 0; k < kBins; ++k) {
            pairs.push_back(1.0f + 9.0f * time);
            pairs.push_back(0.5f * time);
        }
        template_frame(b, time, kBins, pairs);
    }
    path = write("t.gab", b);
    FilterSpec spec;
    spec.type = "gabarit";
    spec.param = path.c_str();
    frame = make_frame(kReprAmpPhase, 0.0);
    // Built here and not through make, which passes false for the flag that lets the filter go
    // back in time.
    module.reset(new_gabarit_filtre(spec, g.mFilterLinks[0], g.mFilterChainFlag[0], true, kCombineDirect, true, &g, 0, 0));
    auto& f = static_cast<Gabarit_Filtre&>(*module);
    f.connect(frame.get());
    std::vector<std::vector<float>> atHalf;
    // The times run forward past the last template, jump back to the first interval, go on to the
    // second and return once more. 0.5 s is thus reached from the start, from a later time and
    // from an earlier one.
    for (double t : {0.5, 1.5, 2.5, 0.5, 1.25, 0.25, 0.5}) {
        SCOPED_TRACE(t);
        refill(*frame, t);
        ASSERT_EQ(f.run(true), kRunFrame);
        // Geometric between neighbours: 0.25 s gives 10^0.25 = 1.778 and 1.25 s gives 10 *
        // 1.9^0.25 = 11.74. After 2 s the last template holds, with 19 and, for the phase, 1.
        const double amp = t < 1 ? std::pow(10.0, t) : t < 2 ? 10.0 * std::pow(1.9, t - 1) : 19.0;
        EXPECT_NEAR(f.curGab->amp[50], amp, amp * 1e-5);
        EXPECT_NEAR(f.curGab->phase[50], 0.5 * std::min(t, 2.0), 1e-5);
        if (t == 0.5) {
            std::vector<float> spectrum(f.mOutFrame->mData.data(), f.mOutFrame->mData.data() + kLimit);
            atHalf.push_back(spectrum);
        }
    }
    ASSERT_EQ(atHalf.size(), 3u);
    // The three spectra at 0.5 s must agree bit for bit: a template read again, phase steps
    // included, has to leave the same state as the first reading.
    EXPECT_EQ(atHalf[0], atHalf[1]);
    EXPECT_EQ(atHalf[0], atHalf[2]);
}

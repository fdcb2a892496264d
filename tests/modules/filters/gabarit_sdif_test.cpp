// Templates read from small SDIF files on hand-made frames of 513 bins of 10 Hz (10240 Hz):
// the three kinds of info frame, the cepstral and all-pole envelopes, the stream of each
// channel, selections in the name, going back with the frame directory, and damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "modules/filters/envscal.h"
#include "modules/filters/filter_frames.h"
#include "modules/filters/gabarit.h"
#include "modules/filters/sdif_templates.h"
#include "paramfile_fixture.h"
#include "runtime/settings/filterspec.h"

using namespace krvtest::filters;

namespace {

// The single matrix row carries the template kind first and the sample rate second. The frame goes
// to stream 0 at time 0; tests that need the info frame elsewhere change stream on a copy.
SdifFrameSpec igbg(int mode, double rate = kRate) { return {"IGBG", 0, 0.0, {{"IGBG", {{double(mode), rate}}}}}; }
SdifFrameSpec iavs(double rate = kRate) { return {"IAVS", 0, 0.0, {{"IAVS", {{rate, 1, 1024, 1}}}}}; }
SdifFrameSpec igen(double rate = kRate) { return {"IGEN", 0, 0.0, {{"IGEN", {{rate}}}}}; }
// A flat template: the same value in each of the kBins rows, so that a test needs one expected
// number for the whole spectrum. The frame_info() matrix goes with the data, because a data frame
// without it ends in an error (see "no IGBF" in DamagedFiles).
SdifFrameSpec gb1(double value, double time = 0.0, int stream = 0) {
    return {"1GB1", stream, time, {frame_info(), column("1GB1", std::vector<double>(kBins, value))}};
}
SdifFrameSpec avs(double value, double time = 0.0, int stream = 0) {
    SdifMatrixSpec m{"1AVS", {}};
    // Each row has two columns. The tests expect the first back as the amplitude; the constant
    // 0.01 in the second must not show up in the result.
    for (int k = 0; k < kBins; ++k) m.rows.push_back({value, 0.01});
    return {"1AVS", stream, time, {frame_info(), m}};
}

class SdifTemplate : public krvtest::ParamFileTest {
protected:
    // Writes the file, builds the filter on it and connects it to a new frame at time 0. The
    // module member owns the returned filter, so the next call to make destroys it and references
    // from earlier calls must not be used after that.
    Gabarit_Filtre& make(const std::vector<SdifFrameSpec>& frames, const std::string& param = "t.sdif",
                         int channel = 0, bool seekBack = false, const char* type = "gabarit") {
        // The file name on disk is fixed; param has to resolve to this same file, with or without
        // a stream selection after the name.
        write_sdif_frames(dir + "/t.sdif", frames);
        // spec.param is a bare pointer, so the characters are kept in a member that outlives this
        // function.
        text = param;
        FilterSpec spec;
        spec.type = type;
        spec.param = text.c_str();
        frame = make_frame(kReprAmpPhase, 0.0);
        g.mFilterLinks[0].clear();
        // rfind with position 0 is a prefix test: type names that begin with "envscal" take the
        // other factory, the rest take the gabarit one.
        auto factory = std::string(type).rfind("envscal", 0) == 0 ? new_envscal_filtre : new_gabarit_filtre;
        module.reset(factory(spec, g.mFilterLinks[0], g.mFilterChainFlag[0], true, kCombineDirect, seekBack, &g,
                             channel, 0));
        // The cast is unchecked: it relies on both factories making a Gabarit_Filtre or a class
        // derived from it.
        auto* filter = static_cast<Gabarit_Filtre*>(module.get());
        filter->connect(frame.get());
        return *filter;
    }
    // Moves the frame to time t, runs the filter and returns a copy of the current template's
    // amplitudes. A copy is needed because a later run changes curGab. EXPECT is used since
    // gtest's ASSERT macros cannot stand in a function that returns a value.
    std::vector<float> amps_at(Gabarit_Filtre& f, double t) {
        refill(*frame, t);
        EXPECT_EQ(f.run(true), kRunFrame);
        std::vector<float> out(kBins);
        for (int k = 0; k < kBins; ++k) out[k] = f.curGab->amp[k];
        return out;
    }
    // ASSERT leaves this helper at the first wrong bin, which avoids hundreds of messages, but the
    // calling test goes on.
    static void expect_all(const std::vector<float>& v, double value, double tolerance) {
        for (int k = 0; k < kBins; ++k) ASSERT_NEAR(v[k], value, tolerance) << k;
    }

    // Members are destroyed in reverse order, so the module goes first, while the frame, the
    // parameter text and the globals it was given still exist.
    Globals g;
    std::string text;
    std::unique_ptr<DataFrame> frame;
    std::unique_ptr<Module> module;
};

}  // namespace

TEST_F(SdifTemplate, KindsOfTemplate) {
    struct Case {
        const char* name;
        std::vector<SdifFrameSpec> frames;
        int gabmode;
        double value;
    };
    // A cepstrum with c0 alone gives the flat amplitude e^c0, so ln 0.5 = -0.693 must come out as
    // 0.5.
    const double lnHalf = std::log(0.5);
    // The all-pole rows show the scale: with the gain matrix, coefficient 1 and gain 0.25 give
    // 0.25; without it, a first coefficient of 2 gives 1/2. In the last row two data frames share
    // time 0, which must be accepted, unlike a time that goes back.
    const Case cases[] = {
        {"IGBG templates", {igbg(1), gb1(0.5)}, 1, 0.5},
        {"IAVS averaged spectra", {iavs(), avs(0.3)}, 99, 0.3},
        {"cepstrum c0", {igen(), {"1CEC", 0, 0.0, {column("1CEC", {lnHalf})}}}, 999, 0.5},
        {"all-pole with gain", {igen(), {"1ARA", 0, 0.0, {column("1ARA", {1.0}), column("1GAI", {0.25})}}}, 9999, 0.25},
        {"all-pole without gain", {igen(), {"1ARA", 0, 0.0, {column("1ARA", {2.0})}}}, 9999, 0.5},
        {"equal times", {igbg(1), gb1(0.5), gb1(0.5), gb1(0.5, 1.0)}, 1, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gabarit_Filtre& f = make(c.frames);
        EXPECT_EQ(f.gabmode, c.gabmode);
        EXPECT_EQ(f.paramSampleRate, kRate);
        expect_all(amps_at(f, 0.5), c.value, 1e-6);
        EXPECT_EQ(f.ampOnly, 1);
        // Envelopes computed from coefficients (kinds 999 and 9999) count as interpolated;
        // templates that already lie on the filter's bins do not.
        EXPECT_EQ(f.curGab->interpolated, c.gabmode >= 999 ? 1 : 0);
        for (int k = 0; k < kBins; ++k) ASSERT_EQ(f.curGab->phase[k], 0.0f);
    }
}

TEST_F(SdifTemplate, CepstrumGivesMinimumPhaseEnvelope) {
    const double c0 = -0.5, c1 = 0.3;
    for (bool envp : {false, true}) {
        SCOPED_TRACE(envp ? "-envp" : "no -envp");
        // Set before make, so that the flag holds both while the filter is built and while it
        // runs.
        g.mAnalysis[0].mEnvP = envp;
        Gabarit_Filtre& f = make({igen(), {"1CEC", 0, 0.0, {column("1CEC", {c0, c1})}}});
        const std::vector<float> a = amps_at(f, 0.0);
        EXPECT_EQ(f.ampOnly, envp ? 0 : 1);
        for (int k = 0; k < kBins; ++k) {
            // Bin 0 is w = 0 and bin 512 is w = pi, the half sample rate.
            const double w = std::numbers::pi * k / (kBins - 1);
            // With these coefficients the envelope falls from e^0.1 = 1.105 at bin 0 through
            // e^-0.5 = 0.607 at bin 256 to e^-1.1 = 0.333 at bin 512. The tolerance below is
            // relative to the value.
            const double expected = std::exp(c0 + 2 * c1 * std::cos(w));
            ASSERT_NEAR(a[k], expected, 1e-5 * expected) << k;
            // The minimum phase of c0 + 2 c1 cos w.
            ASSERT_NEAR(f.curGab->phase[k], envp ? -2 * c1 * std::sin(w) : 0.0, 1e-5) << k;
        }
        // With phases the filter changes the frame's phases.
        EXPECT_NEAR(f.mOutFrame->mImagView[kBins / 2], phase_of(kBins / 2) + (envp ? -2 * c1 : 0.0), 1e-5);
        // All-pole: 1 / |1 + a1 e^-iw|, phase -arg.
        Gabarit_Filtre& p = make({igen(), {"1ARA", 0, 0.0, {column("1ARA", {1.0, -0.5})}}});
        // The make just above replaced the module, so from here on p is valid and f is not.
        const std::vector<float> ap = amps_at(p, 0.0);
        for (int k = 0; k < kBins; k += 16) {
            const double w = std::numbers::pi * k / (kBins - 1);
            // Real and imaginary parts of 1 - 0.5 e^-iw. At bin 0 they are 0.5 and 0, so the
            // amplitude is 2; at bin 256 they are 1 and 0.5, which gives 0.894 and, with -envp,
            // the phase -0.464.
            const double re = 1 - 0.5 * std::cos(w), im = 0.5 * std::sin(w);
            ASSERT_NEAR(ap[k], 1 / std::hypot(re, im), 1e-5) << k;
            ASSERT_NEAR(p.curGab->phase[k], envp ? -std::atan2(im, re) : 0.0, 1e-5) << k;
        }
    }
}

TEST_F(SdifTemplate, EachChannelTakesItsStream) {
    // Streams 0 and 1 with 0.5 and 0.25, each with its info frame.
    SdifFrameSpec info1 = igbg(1);
    info1.stream = 1;
    const std::vector<SdifFrameSpec> frames = {igbg(1), info1, gb1(0.5, 0.0, 0), gb1(0.25, 0.0, 1), gb1(0.5, 1.0, 0),
                                               gb1(0.25, 1.0, 1)};
    // Channel 2 has no stream of its own and falls back to the last one, hence the second 0.25.
    const double expected[] = {0.5, 0.25, 0.25};
    for (int channel = 0; channel < 3; ++channel) {
        SCOPED_TRACE(channel);
        Gabarit_Filtre& f = make(frames, "t.sdif", channel);
        expect_all(amps_at(f, 0.5), expected[channel], 1e-7);
        // 2 s lies after the last frames, at 1 s: the channel must hold the last template of its
        // own stream and not pick up the other one's.
        expect_all(amps_at(f, 2.0), expected[channel], 1e-7);
    }
    // A selection after the name, the name resolved under KRVPARAMS.
    Gabarit_Filtre& f = make(frames, "t.sdif::#1");
    // Channel 0 now gets 0.25, because channels are counted within the selected streams.
    expect_all(amps_at(f, 0.5), 0.25, 1e-7);
    Gabarit_Filtre& a = make(frames, dir + "/t.sdif::#1");
    expect_all(amps_at(a, 0.5), 0.25, 1e-7);
}

// As the data output writes them: one info frame, in the stream after the last channel. A
// selection names that stream too.
TEST_F(SdifTemplate, TheWritersLayoutTakesTheHeaderStreamInTheSelection) {
    SdifFrameSpec info = igbg(1);
    info.stream = 2;
    const std::vector<SdifFrameSpec> frames = {info, gb1(0.5, 0.0, 0), gb1(0.25, 0.0, 1), gb1(0.5, 1.0, 0),
                                               gb1(0.25, 1.0, 1)};
    struct Case {
        const char* param;
        int channel;
        double value;
    };
    // With "#1,2" the data streams left are just stream 1, so channel 0 reads 0.25. With "#0,2"
    // channel 1 finds a single data stream and falls back to it, 0.5.
    const Case cases[] = {{"t.sdif", 0, 0.5}, {"t.sdif", 1, 0.25}, {"t.sdif::#1,2", 0, 0.25}, {"t.sdif::#0,2", 1, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.param) + " channel " + std::to_string(c.channel));
        Gabarit_Filtre& f = make(frames, c.param, c.channel);
        expect_all(amps_at(f, 0.5), c.value, 1e-7);
    }
}

TEST_F(SdifTemplate, GoingBackRereadsTheFrames) {
    for (const char* type : {"gabarit", "envscal"}) {
        SCOPED_TRACE(type);
        std::vector<SdifFrameSpec> frames = {iavs()};
        // Amplitudes 0.1, 0.2, 0.3 and 0.4 at 0, 1, 2 and 3 s, so each interval between frames
        // gives its own result.
        for (int i = 0; i < 4; ++i) frames.push_back(avs(0.1 * (i + 1), i));
        Gabarit_Filtre& f = make(frames, "t.sdif", 0, true, type);
        std::vector<std::vector<float>> first;
        for (double t : {0.5, 1.5, 2.5}) first.push_back(amps_at(f, t));
        // Guards the test itself: if the times gave equal spectra, the comparison below would
        // prove nothing.
        EXPECT_NE(first[0][10], first[2][10]);
        // From 2.5 s this goes back two intervals, forward over one, then back twice by one. The
        // results must equal those of the forward pass exactly, with no tolerance.
        for (double t : {0.5, 2.5, 1.5, 0.5}) {
            const std::vector<float> again = amps_at(f, t);
            const std::vector<float>& before = first[t == 0.5 ? 0 : t == 1.5 ? 1 : 2];
            for (int k = 0; k < kBins; ++k) ASSERT_EQ(again[k], before[k]) << t << " " << k;
        }
    }
}

// Two ways to fail are kept apart: errors that end the program, caught by fatalText, and a
// ParameterFileError thrown while the filter is being made.
TEST_F(SdifTemplate, DamagedFiles) {
    const std::string file = dir + "/t.sdif";
    struct Fatal {
        const char* name;
        std::vector<SdifFrameSpec> frames;
        std::string text;
    };
    const Fatal fatal[] = {
        {"no info frame", {gb1(0.5)}, krvtest::catalogueText("filtre-gabarit:unsupportedsdiffile", "t.sdif")},
        {"info frame without matrix", {{"IGBG", 0, 0.0, {}}, gb1(0.5)},
         krvtest::catalogueText("filtre-gabarit:unsupportedsdiffile", "t.sdif")},
        // The stream is chosen by a frame with both matrices: a later frame lacks one.
        {"no IGBF", {igbg(1), gb1(0.5), {"1GB1", 0, 1.0, {column("1GB1", {1, 1})}}},
         krvtest::catalogueText("filtre-subtract:noigbfmatrixinframe", "t.sdif")},
        {"no data matrix", {igbg(1), gb1(0.5), {"1GB1", 0, 1.0, {frame_info()}}},
         krvtest::catalogueText("filtre-subtract:no1avsmatrixinframe", "t.sdif")},
        {"time back", {igbg(1), gb1(0.5, 1.0), gb1(0.5, 0.5)},
         krvtest::catalogueText("general:badtimeorder2", "t.sdif", 1.0, 0.5)},
        {"no values", {iavs(), avs(0.5), {"1AVS", 0, 1.0, {frame_info(), {"1AVS", {}}}}},
         krvtest::catalogueText("filtre-gabarit:incompleteframe", "t.sdif")},
        {"phases missing", {igbg(3), {"1GB3", 0, 0.0, {frame_info(), column("1GB3", {1, 1, 1})}}},
         krvtest::catalogueText("filtre-gabarit:incompleteframe", "t.sdif")},
    };
    for (const Fatal& c : fatal) {
        SCOPED_TRACE(c.name);
        // The lambda covers both the construction and a run at 2 s, after the last frame of each
        // file, so a bad frame at 1 s is met whichever call reads it.
        EXPECT_EQ(krvtest::fatalText([&] {
                      Gabarit_Filtre& f = make(c.frames);
                      amps_at(f, 2.0);
                  }),
                  c.text);
    }
    struct Refused {
        const char* name;
        std::vector<SdifFrameSpec> frames;
        const char* context;
        std::string text;
    };
    // The context tells where the file was refused: in the constructor when the kind or the rate
    // cannot be used, in fct_init when the info frame passes but no template can be read, as with
    // kind 9.
    const Refused refused[] = {
        {"IGEN without coefficients", {igen(), gb1(0.5)}, "Gabarit_Filtre::Gabarit_Filtre\n",
         krvtest::catalogueText("filtre-gabarit:unsupportedsdiffile", "t.sdif")},
        {"gabmode 9", {igbg(9), {"1GB9", 0, 0.0, {frame_info(), column("1GB9", {1, 1})}}}, "Module_Filtre::fct_init\n",
         lang_getmessage("filtre:fileempty")},
        {"rate 0", {igbg(1, 0.0), gb1(0.5)}, "Gabarit_Filtre::Gabarit_Filtre\n",
         krvtest::catalogueText("filtre-gabarit:unsupportedsdiffile", "t.sdif")},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            make(c.frames);
            ADD_FAILURE() << "no error";
        } catch (const krv::ParameterFileError& e) {
            const std::string what = e.what();
            // Each context ends in a newline, so this demands that the message text follows
            // directly after it.
            EXPECT_NE(what.find(std::string(c.context) + c.text), std::string::npos) << what;
            EXPECT_EQ(e.exitValue(), -1);
        }
    }
}

// The noise subtraction filter on hand-made frames and small generated noise models: mapping a
// model onto the bins, following it in time, the gain of a frame, the release, the removal of
// the stable part, going back in time and the refusals of malformed models.
#include "modules/filters/filtre-sub.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cfloat>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "modules/connexion.h"
#include "noise_model_file.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/filterspec.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

using krvtest::flat_frame;
using krvtest::NoiseModel;
using krvtest::NoiseModelFrame;

namespace {

// Zero and NaN model values are mapped to this amplitude, so expectations compare against it
// rather than against 0.
constexpr float kFloor = Subtract_Filtre::kAmplitudeFloor;

// A case overrides just the fields it is about; makeOn copies them into a FilterSpec, apart from
// seekBack and channel, which go to the factory directly.
struct Settings {
    const char* type = "sub";
    const char* avsfac = "";
    const char* avalpha = "";
    const char* avbeta = "";
    const char* avrelax = "";
    const char* avdet = "";
    int avgamma = 1;
    bool seekBack = true;
    int channel = 0;
};

// Each test gets its own directory, globals, frame and filter. make writes a model file and opens
// a filter on it, run feeds one frame, and the tests then read the filter's internal arrays next
// to its output.
class SubtractFilter : public ::testing::Test {
protected:
    // The refusal tests build their expected texts with lang_getmessage, so the catalogue has to
    // be loaded before the first of them runs.
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }

    std::string path(const std::string& name) const { return (dir.path() / name).string(); }

    // The filter on the model, connected to frames of limit floats at the given rate.
    Subtract_Filtre& make(const NoiseModel& model, int limit = 1026, double rate = 44100.0, Settings s = {},
                          const std::string& suffix = "") {
        // The file name is the same on every call, so a second make in one test overwrites the
        // model of the first.
        modelPath = path("model.sdif");
        krvtest::write_noise_model(modelPath, model);
        // The suffix carries a stream selection such as "::#0,1". It belongs to the name given to
        // the filter and not to the file on disk, hence the two strings.
        modelName = modelPath + suffix;
        return makeOn(modelName, limit, rate, s);
    }
    Subtract_Filtre& makeOn(const std::string& name, int limit, double rate, Settings s) {
        FilterSpec spec;
        spec.type = s.type;
        // This is a bare pointer into name, so the string has to outlive the use of spec; make
        // passes the member modelName for that reason.
        spec.param = name.c_str();
        spec.avsfac = s.avsfac;
        spec.avalpha = s.avalpha;
        spec.avbeta = s.avbeta;
        spec.avrelax = s.avrelax;
        spec.avdet = s.avdet;
        spec.avgamma = s.avgamma;
        // limit counts floats, two per bin: 1026 floats are 513 bins, which is the spectrum of a
        // 1024-point window including DC and Nyquist. That is where the limit - 2 below comes
        // from.
        frame = std::make_unique<DataFrame>(limit, kReprAmpPhase, true);
        frame->mHeader.mSampleRate = rate;
        frame->mHeader.mExt.mWinLength = limit - 2;
        frame->mHeader.mExt.mNormFact = 1.0f;
        frame->mData.resize(limit);
        frame->setComplexViews();
        // Replacing the module destroys the previous filter, so a reference returned by an earlier
        // make or makeOn must not be used after this call.
        module.reset(new_subtract_filtre(spec, s.seekBack, &g, s.channel, 0));
        auto* f = static_cast<Subtract_Filtre*>(module.get());
        f->connect(frame.get());
        return *f;
    }
    // One frame at time t with the given amplitudes (the last one repeated) and phases k / 100.
    const DataFrame& run(Subtract_Filtre& f, double t, const std::vector<float>& amplitudes) {
        frame->mHeader.mTime = t;
        // Even positions hold amplitudes and odd ones phases, so the bin count is half the limit.
        const int bins = frame->mLimit / 2;
        for (int k = 0; k < bins; ++k) {
            // A one-element list gives a flat spectrum. The list must not be empty, because size()
            // - 1 would wrap around and the index would run out of bounds.
            frame->mData[2 * k] = amplitudes[std::min<size_t>(k, amplitudes.size() - 1)];
            frame->mData[2 * k + 1] = static_cast<float>(k) / 100.0f;
        }
        // The copy is taken before the filter runs because removing the stable part writes into
        // the input frame itself; comparing with the frame afterwards would hide that change.
        input.assign(frame->mData.data(), frame->mData.data() + frame->mData.size());
        // An EXPECT is used since the ASSERT macros return without a value and cannot stand in a
        // function that returns a reference.
        EXPECT_EQ(f.run(true), kRunFrame);
        return *f.mOutFrame;
    }
    // Every second value of the output equals the input's, bit for bit.
    void expectPhasesKept(const Subtract_Filtre& f) {
        const DataFrame& out = *f.mOutFrame;
        // A failing ASSERT leaves just this helper; the calling test carries on with its next
        // statement.
        for (int k = 0; k < frame->mLimit / 2; ++k) ASSERT_EQ(out.mData[2 * k + 1], input[2 * k + 1]) << k;
    }

    // Members are destroyed in reverse order, so the filter goes before the frame it is connected
    // to, and the directory with the model file goes last.
    krvtest::TempDir dir;
    Globals g;
    std::string modelPath, modelName;
    std::unique_ptr<DataFrame> frame;
    std::unique_ptr<Module> module;
    std::vector<float> input;
};

NoiseModel one_frame(double rate, int rows, double mean, double deviation, double time = 0.0) {
    NoiseModel m;
    m.sampleRate = rate;
    m.frames.push_back(flat_frame(rows, mean, deviation, time));
    return m;
}

// The text that a ParameterFileError thrown by f carries; empty and a failure when none.
template <class F>
std::string parameterFileError(F&& f) {
    // An exception of another type is not caught here and fails the test through the framework.
    try {
        f();
    } catch (const krv::ParameterFileError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        return e.what();
    }
    // Reached when f returns normally. The empty text returned next also fails the callers'
    // searches for a context and a message.
    ADD_FAILURE() << "expected a ParameterFileError";
    return {};
}

}  // namespace

TEST(SubtractInterp, LinearBetweenTheAbscissaeAndLargestOutside) {
    const float x[] = {0.0f, 1.0f, 3.0f};
    const float y[] = {0.0f, 2.0f, -2.0f};
    // The query at 2 lies halfway between (1, 2) and (3, -2) and gives 0. The ends 0 and 3 count
    // as inside, while -0.5 and 3.5 give DBL_MAX instead of the nearest ordinate.
    const float q[] = {0.0f, 0.5f, 1.0f, 2.0f, 3.0f, -0.5f, 3.5f};
    double out[7];
    interp(x, y, 3, q, 7, out);
    const double expected[] = {0.0, 1.0, 2.0, 0.0, -2.0, DBL_MAX, DBL_MAX};
    for (int i = 0; i < 7; ++i) EXPECT_DOUBLE_EQ(out[i], expected[i]) << i;
}

// ---- Mapping a model frame onto the bins

TEST_F(SubtractFilter, SameGeometryCopiesTheModel) {
    NoiseModel m = one_frame(44100, 513, 2.0, 0.5);
    // A zero mean has no logarithm, so row 7 must arrive as the floor while its neighbours stay
    // exact.
    m.frames[0].mean[7] = 0.0;
    Subtract_Filtre& f = make(m);
    // With a single model frame both ends of the time interval hold that frame once the filter is
    // connected.
    for (const FiltreParamFrame* p : {&f.prevParams.frame, &f.nextParams.frame}) {
        for (int k = 0; k < 513; ++k) {
            ASSERT_EQ(p->first[k], k == 7 ? kFloor : 2.0f) << k;
            ASSERT_EQ(p->second[k], 0.5f) << k;
        }
    }
    EXPECT_EQ(kFloor, 3.7751345e-11f);
    run(f, 0.5, {1.0f});
    // The flags are 0 when the model has the spectrum's own geometry and its values are copied;
    // the resampling test below expects 1.
    EXPECT_EQ(f.noiseParams.flags, 0);
    EXPECT_EQ(f.prevParams.frame.flags, 0);
    EXPECT_EQ(f.nextParams.frame.flags, 0);
    EXPECT_EQ(f.noiseParams.first[0], 2.0f);
    EXPECT_EQ(f.noiseParams.second[0], 0.5f);
    // The bin spacing in Hz, about 43.07 here, is the sample rate over the window length of 1024.
    EXPECT_DOUBLE_EQ(f.pas, 44100.0 / 1024);
}

TEST_F(SubtractFilter, ResampledModelsInterpolateTheLogAmplitude) {
    struct Case {
        const char* name;
        double rate;
        int limit;
        // fills the model; checks bin k of the mapped mean
        std::function<void(NoiseModelFrame&)> fill;
        std::function<double(int)> expected;
    };
    const int r = 100;
    // With twice the bins, model row 101 falls on bin 202, and bins 201 and 203 lie halfway to
    // rows of 1: in the log domain that gives sqrt(1 x 4) = 2, where a linear mean would give 2.5.
    // At half the rate the model ends at 11025 Hz, which is bin 256, and the bins above get the
    // floor. At 48 kHz bin 100 reads row 91.875.
    const Case cases[] = {
        {"twice the bins", 44100, 2050, [&](NoiseModelFrame& fr) { fr.mean[r + 1] = 4.0; },
         [&](int k) { return k == 2 * r + 1 ? 2.0 : k == 2 * r + 2 ? 4.0 : k == 2 * r + 3 ? 2.0 : 1.0; }},
        {"half the rate", 22050, 1026, [](NoiseModelFrame& fr) { fr.mean.assign(513, 2.0); },
         [](int k) { return k <= 256 ? 2.0 : double(kFloor); }},
        {"48 kHz", 48000, 1026,
         [](NoiseModelFrame& fr) {
             // An exponential is a straight line in log amplitude, so interpolating between rows
             // is exact and the expected value has a closed form.
             for (int row = 0; row < 513; ++row) fr.mean[row] = std::exp(row / 100.0);
         },
         [](int k) { return std::exp(k * (44100.0 / 1024) / (24000.0 / 512) / 100.0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NoiseModel m = one_frame(c.rate, 513, 1.0, 0.5);
        c.fill(m.frames[0]);
        Subtract_Filtre& f = make(m, c.limit);
        EXPECT_EQ(f.nextParams.frame.flags, 1);
        EXPECT_EQ(f.noiseParams.flags, 1);
        for (int k = 0; k < c.limit / 2; ++k) {
            const double e = c.expected(k);
            // The tolerance is relative because expected values range from above 1 down to the
            // floor near 4e-11, where a fixed one would accept nearly anything.
            ASSERT_NEAR(f.prevParams.frame.first[k], e, 1e-6 * e) << k;
        }
        if (c.rate == 22050) {
            // The deviations have to fall to the floor above the model's range just as the means
            // do.
            for (int k = 257; k < 513; ++k) ASSERT_EQ(f.prevParams.frame.second[k], kFloor) << k;
        }
    }
}

TEST_F(SubtractFilter, NanAmplitudesReadAsTheFloor) {
    // 44100 takes the path that copies rows and 48000 the one that interpolates, where a NaN could
    // spread to the bins around its row.
    for (double rate : {44100.0, 48000.0}) {
        NoiseModel m = one_frame(rate, 513, 1.0, 0.5);
        m.frames[0].mean[3] = NAN;
        m.frames[0].deviation[4] = NAN;
        Subtract_Filtre& f = make(m);
        for (int k = 0; k < 513; ++k) {
            ASSERT_FALSE(std::isnan(f.prevParams.frame.first[k])) << k;
            ASSERT_FALSE(std::isnan(f.prevParams.frame.second[k])) << k;
        }
        // Row and bin numbers agree only in the copied case, so the exact floor can be expected at
        // the same index only there.
        if (rate == 44100.0) {
            EXPECT_EQ(f.prevParams.frame.first[3], kFloor);
            EXPECT_EQ(f.prevParams.frame.second[4], kFloor);
        }
    }
}

// ---- Following the model in time

NoiseModel two_frames(double t0 = 1.0, double t1 = 2.0) {
    NoiseModel m;
    // The deviation is a tenth of the mean in both frames, which makes the share added by the
    // factor easy to tell apart.
    m.frames.push_back(flat_frame(513, 0.1, 0.01, t0));
    m.frames.push_back(flat_frame(513, 0.3, 0.03, t1));
    return m;
}

TEST_F(SubtractFilter, LevelBetweenTwoModelFrames) {
    struct Case {
        const char* factor;
        double time;
        float level;
    };
    // Interpolation in time is linear in amplitude: at 1.25 the mean is 0.1 + 0.25 x 0.2 = 0.15
    // and the deviation 0.015, so factors 1 and -1 give 0.165 and 0.135. Before the first and
    // after the last model frame the nearest one holds, as in 0.1 + 0.01 = 0.11 at 0.2.
    const Case cases[] = {{"0", 1.25, 0.15f},  {"1", 1.25, 0.165f}, {"-1", 1.25, 0.135f}, {"0", 0.5, 0.1f},
                          {"0", 1.0, 0.1f},    {"0", 2.0, 0.3f},    {"0", 2.5, 0.3f},     {"1", 0.2, 0.11f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.factor) + " at " + std::to_string(c.time));
        Settings s;
        s.avsfac = c.factor;
        // A new filter per case keeps the times independent; on one filter the step from 1.25 to
        // 0.5 would be a backward jump.
        Subtract_Filtre& f = make(two_frames(), 1026, 44100, s);
        run(f, c.time, {1.0f});
        EXPECT_NEAR(f.noiseParams.first[10], c.level, 1e-7);
    }
}

TEST_F(SubtractFilter, WithoutExtrapolationFramesOutsideTheModelPassUnchanged) {
    Settings s;
    s.type = "sub-noex";
    Subtract_Filtre& f = make(two_frames(), 1026, 44100, s);
    EXPECT_FALSE(f.extrapolate);
    for (double t : {0.5, 0.99, 1.0, 1.5, 1.99, 2.0, 2.5}) {
        SCOPED_TRACE(t);
        const DataFrame& out = run(f, t, {0.4f});
        // The covered range is half open: the frame at exactly 1.0 is processed and the one at
        // exactly 2.0 passes through.
        const bool inside = t >= 1.0 && t < 2.0;
        for (int k = 0; k < 513; ++k) {
            if (inside) {
                // The level stays between 0.1 and 0.3, below the input of 0.4, so a processed bin
                // must come out strictly lower.
                ASSERT_LT(out.mData[2 * k], input[2 * k]) << k;
            } else {
                ASSERT_EQ(out.mData[2 * k], input[2 * k]) << k;
            }
        }
        expectPhasesKept(f);
    }
}

TEST_F(SubtractFilter, TwoModelFramesAtTheSameTime) {
    NoiseModel m = two_frames();
    // The extra frame goes between the two others, giving an interval of zero length from 1.0 to
    // 1.0. Interpolating over it would divide by zero, so the filter has to step on to the later
    // frame.
    m.frames.insert(m.frames.begin() + 1, flat_frame(513, 0.2, 0.02, 1.0));
    Subtract_Filtre& f = make(m);
    run(f, 1.0, {1.0f});
    EXPECT_NEAR(f.noiseParams.first[0], 0.2f, 1e-7);
    // Halfway between the second frame at 1.0 and the one at 2.0: (0.2 + 0.3) / 2 = 0.25. The
    // first frame, of 0.1, no longer counts.
    run(f, 1.5, {1.0f});
    EXPECT_NEAR(f.noiseParams.first[0], 0.25f, 1e-7);
}

// ---- The gain of a frame

TEST_F(SubtractFilter, GainPerFrame) {
    struct Case {
        const char* name;
        int gamma;
        const char* alpha;
        const char* beta;
        float noise;  // W in every bin
        float x;      // X in every bin
        float gain;   // after band smoothing
        float out;    // output amplitude
    };
    // With gamma 1 the gain is 1 - alpha x W / X, cut at 0: alpha 2 with W 0.5 gives 0 at X = 1
    // and 0.5 at X = 2. Gamma 2 works on powers, sqrt(1 - 0.25) for the same W at X = 1. The
    // output has a floor relative to the input, 1e-6 x 0.5 in the "equal" case, so a gain of 0
    // does not mean an output of 0.
    const Case cases[] = {
        {"half", 1, "", "", 0.5f, 1.0f, 0.5f, 0.5f},
        {"equal", 1, "", "", 0.5f, 0.5f, 0.0f, 0.5e-6f},
        {"power", 2, "", "", 0.5f, 1.0f, std::sqrt(0.75f), std::sqrt(0.75f)},
        {"alpha 2 at 2W", 1, "2", "", 0.5f, 1.0f, 0.0f, 1e-6f},
        {"alpha 2 at 4W", 1, "2", "", 0.5f, 2.0f, 0.5f, 1.0f},
        {"silent input", 1, "", "", 0.5f, 0.0f, 0.0f, 0.0f},
        {"floor 1", 1, "", "0", 0.5f, 0.7f, 0.2857143f, 0.7f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.avgamma = c.gamma;
        s.avalpha = c.alpha;
        s.avbeta = c.beta;
        Subtract_Filtre& f = make(one_frame(44100, 513, c.noise, 0.0), 1026, 44100, s);
        const DataFrame& out = run(f, 0.1, {c.x});
        for (int k = 0; k < 513; ++k) {
            ASSERT_FALSE(std::isnan(f.subGain[k])) << k;
            ASSERT_NEAR(f.subGain[k], c.gain, 1e-6) << k;
            // The tolerance scales with the expected output but stays at 1e-12 or more, which is
            // fine enough to tell the residue of 0.5e-6 from 0 and still allows an expected 0.
            ASSERT_NEAR(out.mData[2 * k], c.out, 1e-6 * std::max(c.out, 1e-6f)) << k;
        }
        if (std::string(c.beta) == "0") {
            // With a floor of 1 the output is the input bit for bit, although the computed gain is
            // 0.2857.
            for (int k = 0; k < 513; ++k) ASSERT_EQ(out.mData[2 * k], input[2 * k]) << k;
        }
        expectPhasesKept(f);
    }
}

// A silent bin gets gain 0 whatever the sign of its zero (a zero DC or Nyquist value comes out
// of the polar conversion as -0), of alpha or of the noise level; the next frame's held gain is
// then that frame's own, not the product of a release and an infinite gain.
TEST_F(SubtractFilter, SilentBinsGetNoGainWhateverTheirSign) {
    struct Case {
        const char* name;
        float zero;
        const char* alpha;
        const char* factor;
        float nextGain;  // of an input of 1 over a level of mean + factor x deviation
    };
    // Subtracting from an input of 1 gives 1 - 0.5 = 0.5 at first. Alpha -1 turns that into 1 +
    // 0.5 = 1.5, and factor -2 lowers the level to 0.5 - 2 x 0.5 = -0.5, which also gives 1.5.
    const Case cases[] = {
        {"negative zero", -0.0f, "", "", 0.5f},
        {"zero under a negative alpha", 0.0f, "-1", "", 1.5f},
        {"zero under a level below 0", 0.0f, "", "-2", 1.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.avalpha = c.alpha;
        s.avsfac = c.factor;
        Subtract_Filtre& f = make(one_frame(44100, 513, 0.5, 0.5), 1026, 44100, s);
        const DataFrame& silent = run(f, 0.1, {c.zero});
        for (int k = 0; k < 513; ++k) {
            // Comparison with 0 accepts either sign of zero, so the sign of a silent output is
            // left open.
            ASSERT_EQ(f.subGain[k], 0.0f) << k;
            ASSERT_EQ(f.heldGain[k], 0.0f) << k;
            ASSERT_EQ(silent.mData[2 * k], 0.0f) << k;
        }
        const DataFrame& next = run(f, 0.105, {1.0f});
        for (int k = 0; k < 513; ++k) {
            ASSERT_NEAR(f.heldGain[k], c.nextGain, 1e-6) << k;
            ASSERT_NEAR(next.mData[2 * k], c.nextGain, 1e-6) << k;
        }
        expectPhasesKept(f);
    }
}

TEST_F(SubtractFilter, BandSmoothingWeighsTheGainsByPower) {
    // Bin 0: X 1, W 0.5 (gain 0.5); bin 1: X 2, W at the floor (gain 1); band [0, 1] at N 1024.
    NoiseModel m = one_frame(44100, 513, 0.0, 0.0);
    // Every other mean is 0 and becomes the floor, so bin 0 alone has noise worth subtracting.
    m.frames[0].mean[0] = 0.5;
    Subtract_Filtre& f = make(m);
    ASSERT_GE(f.bands.size(), 1);
    EXPECT_EQ(f.bands[0].first, 0);
    EXPECT_EQ(f.bands[0].last, 1);
    std::vector<float> x(513, 0.0f);
    x[0] = 1.0f;
    x[1] = 2.0f;
    run(f, 0.1, x);
    // The weights are the input powers 1 and 4: (1 x 0.5 + 4 x 1) / 5 = 0.9, shared by both bins
    // of the band. A plain average would give 0.75.
    EXPECT_NEAR(f.subGain[0], 0.9f, 1e-6);
    EXPECT_NEAR(f.subGain[1], 0.9f, 1e-6);
    // A band whose input is silent gets gain 0.
    EXPECT_EQ(f.subGain[2], 0.0f);
    EXPECT_EQ(f.subGain[100], 0.0f);
}

TEST_F(SubtractFilter, BinsAboveTheLastBandKeepTheirOwnGain) {
    // 1025 bins at 44100 Hz: the last band ends below 20500 Hz, bin 952.
    NoiseModel m = one_frame(44100, 1025, 0.5, 0.0);
    Subtract_Filtre& f = make(m, 2050);
    EXPECT_EQ(f.bands[f.bands.size() - 1].last, 951);
    std::vector<float> x(1025);
    // Neighbouring inputs differ, so a gain averaged over a band can be told from a bin's own
    // gain.
    for (int k = 0; k < 1025; ++k) x[k] = 1.0f + 0.01f * static_cast<float>(k % 7);
    run(f, 0.1, x);
    for (int k = 952; k < 1025; ++k) ASSERT_NEAR(f.subGain[k], 1.0f - 0.5f / x[k], 1e-6) << k;
    // Bins 940 and 941 have inputs 1.02 and 1.03; equal gains show that they share a band.
    EXPECT_EQ(f.subGain[940], f.subGain[941]);
}

TEST_F(SubtractFilter, FirstBandIsClippedToTheSpectrum) {
    // 5 bins of 10 Hz: the first band (below 100 Hz) would reach bin 9.
    NoiseModel m = one_frame(80, 5, 0.5, 0.0);
    Subtract_Filtre& f = make(m, 10, 80);
    ASSERT_GE(f.bands.size(), 1);
    // A band reaching past bin 4 would make the smoothing read and write beyond the 5 bins.
    for (int b = 0; b < f.bands.size(); ++b) EXPECT_LE(f.bands[b].last, 4) << b;
    const DataFrame& out = run(f, 0.1, {1.0f});
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(out.mData[2 * k], 0.5f, 1e-6) << k;
}

TEST_F(SubtractFilter, ReleaseOfTheHeldGain) {
    struct Case {
        const char* relax;
        double noise;          // W in every bin
        std::vector<float> x;  // per frame, 5 ms apart
        std::vector<float> held;
    };
    // A release of 50 decays over 50 ms, so each step of 5 ms multiplies the held gain by
    // exp(-0.1) = 0.904837; from 0.5 that gives 0.452419. An input equal to the noise level has a
    // gain of 0 of its own, which leaves the decay alone visible. With 0 the held gain follows
    // each frame at once.
    const Case cases[] = {
        {"0", 0.0, {1.0f, kFloor, 1.0f, kFloor}, {1.0f, 0.0f, 1.0f, 0.0f}},
        {"50", 0.0, {1.0f, kFloor, kFloor, kFloor}, {1.0f, 0.904837f, 0.818731f, 0.740818f}},
        {"50", 0.5, {1.0f, 0.5f}, {0.5f, 0.452419f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relax);
        Settings s;
        s.avrelax = c.relax;
        Subtract_Filtre& f = make(one_frame(44100, 513, c.noise, 0.0), 1026, 44100, s);
        for (size_t i = 0; i < c.x.size(); ++i) {
            run(f, 0.1 + 0.005 * i, {c.x[i]});
            EXPECT_NEAR(f.heldGain[300], c.held[i], 1e-6) << i;
        }
    }
}

TEST_F(SubtractFilter, DeterministicPart) {
    struct Case {
        const char* name;
        const char* type;
        const char* det;
        const char* factor;
        bool zeroRow;  // row 5: mean = deviation = 1
        bool untouched;
    };
    // A mean of 2 over a deviation of 0.5 gives the same ratio in every bin, so none stands out
    // from the average and nothing is removed. In the last case factor -1 brings row 5 to 1 - 1 =
    // 0, and a bin without a level loses its whole input while the others, at 1.5, keep theirs.
    const Case cases[] = {
        {"off", "sub", "", "", false, true},
        {"below epsilon", "sub", "1e-8", "", false, true},
        {"same ratio", "sub-det", "", "", false, true},
        {"zero level", "sub", "1", "-1", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.type = c.type;
        s.avdet = c.det;
        s.avsfac = c.factor;
        NoiseModel m = one_frame(44100, 513, 2.0, 0.5);
        if (c.zeroRow) m.frames[0].mean[5] = m.frames[0].deviation[5] = 1.0;
        Subtract_Filtre& f = make(m, 1026, 44100, s);
        run(f, 0.1, {3.0f});
        for (int k = 0; k < 513; ++k) {
            if (c.untouched || k != 5) {
                ASSERT_EQ(frame->mData[2 * k], input[2 * k]) << k;
                // In the zero level case the factor has lowered the level to 1.5, so 2 holds only
                // for the other cases.
                if (!c.zeroRow) {
                    ASSERT_EQ(f.workNoise[k], 2.0f) << k;
                }
            } else {
                ASSERT_EQ(frame->mData[2 * k], 0.0f);
            }
        }
    }
}

// Bins whose mean/deviation ratio lies above the spectrum's average hold a steady part, h < 1:
// the input keeps the larger of h and the subtraction gain, and the noise level left to subtract
// shrinks by what was removed. Mean 2 everywhere, deviation 0.5 (ratio 4) except bin 7 (0.05,
// ratio 40: h below the gain 1/3 of an input of 3) and bin 9 (0.4, ratio 5: h above it).
TEST_F(SubtractFilter, DeterministicPartRemovesTheSteadyBins) {
    Settings s;
    s.type = "sub-det";
    NoiseModel m = one_frame(44100, 513, 2.0, 0.5);
    m.frames[0].deviation[7] = 0.05;
    m.frames[0].deviation[9] = 0.4;
    Subtract_Filtre& f = make(m, 1026, 44100, s);
    run(f, 0.1, {3.0f});
    const double x = 3.0, level = 2.0, gain = 1.0 - level / x;
    // The average is 2089 / 513 = 4.072, pulled just above 4 by bins 7 and 9. An ordinary bin then
    // has 4.072 x 0.5 / 2 = 1.018, whose square is limited to 1, so it stays untouched.
    const double p = (511 * 4.0 + 40.0 + 5.0) / 513;  // the average ratio
    for (int k = 0; k < 513; ++k) {
        const double deviation = k == 7 ? 0.05 : k == 9 ? 0.4 : 0.5;
        const double stable = p * deviation / level;
        const double h = std::min(1.0, stable * stable);
        // Bin 7 has h = 0.0104 and keeps the gain 1/3, so its input falls from 3 to 1. Bin 9 has h
        // = 0.663, above the gain, and falls to 1.99.
        const double w = std::max(gain, h);
        if (k == 7) {
            EXPECT_EQ(w, gain);
        }
        if (k == 9) {
            EXPECT_NEAR(w, 0.6636, 1e-3);
        }
        EXPECT_NEAR(frame->mData[2 * k], w * x, 1e-5) << k;
        // What was taken from the input is also taken from the level, so that the later
        // subtraction does not remove it twice: bin 7 is left with 2 - 2 = 0 and bin 9 with about
        // 0.99.
        EXPECT_NEAR(f.workNoise[k], std::max(0.0, level - (1.0 - w) * x), 1e-5) << k;
        if (k != 7 && k != 9) {
            ASSERT_EQ(frame->mData[2 * k], input[2 * k]) << k;
        }
    }
}

TEST_F(SubtractFilter, DeterministicPartWithoutAnyRatioIsSkipped) {
    // factor -1 with mean = deviation: no bin has a positive level.
    Settings s;
    s.type = "sub-det";
    // Every level is 1 - 1 = 0, so there is no average ratio to compare with. The whole step is
    // skipped here, unlike the single empty bin above, whose input is set to 0.
    s.avsfac = "-1";
    Subtract_Filtre& f = make(one_frame(44100, 513, 1.0, 1.0), 1026, 44100, s);
    const DataFrame& out = run(f, 0.1, {3.0f});
    for (int k = 0; k < 513; ++k) {
        ASSERT_EQ(frame->mData[2 * k], input[2 * k]) << k;
        ASSERT_FALSE(std::isnan(out.mData[2 * k])) << k;
    }
}

// ---- Going back in time

TEST_F(SubtractFilter, BackwardJumpReadsTheModelAgain) {
    NoiseModel m = two_frames(0.5, 1.5);
    Settings s;
    s.avrelax = "50";
    Subtract_Filtre& fresh = make(m, 1026, 44100, s);
    run(fresh, 0.4, {1.0f});
    const float expected = fresh.noiseParams.first[10];
    // From here on fresh refers to a destroyed filter; only the saved level is used.
    module.reset();

    Subtract_Filtre& f = makeOn(modelName, 1026, 44100, s);
    // The last time lies beyond the model, so the filter has read through to its end before it is
    // sent back.
    for (double t : {0.2, 1.0, 1.8}) run(f, t, {1.0f});
    EXPECT_NEAR(f.noiseParams.first[10], 0.3f, 1e-7);
    // The time step is now -1.4 s, and a release computed from it would be exp(1.4 / 0.05), a huge
    // growth. The input lies below the level of 0.1, so its own gain is 0 and any such growth
    // would show in heldGain.
    run(f, 0.4, {0.05f});
    EXPECT_EQ(f.noiseParams.first[10], expected);
    for (int k = 0; k < 513; ++k) ASSERT_LE(f.heldGain[k], 1.0f) << k;
    // Moving forward again has to pick up the second model frame: halfway between 0.5 and 1.5 the
    // level is 0.2.
    run(f, 1.0, {1.0f});
    EXPECT_NEAR(f.noiseParams.first[10], 0.2f, 1e-7);
}

TEST_F(SubtractFilter, BackwardJumpOnATwoChannelModel) {
    NoiseModel m;
    m.channels = 2;
    for (double t : {0.5, 1.5}) {
        m.frames.push_back(flat_frame(513, t, 0.01, t, 0));
        // The second channel is ten times louder, so a rewind that landed on the wrong channel
        // would give 0.5 instead of 5.
        m.frames.push_back(flat_frame(513, 10 * t, 0.01, t, 1));
    }
    Settings s;
    s.channel = 1;
    Subtract_Filtre& f = make(m, 1026, 44100, s);
    for (double t : {0.2, 1.0, 1.8, 0.4}) run(f, t, {1.0f});
    EXPECT_NEAR(f.noiseParams.first[0], 5.0f, 1e-6);
}

// ---- Malformed models

TEST_F(SubtractFilter, RefusedModels) {
    const std::string open = " Subtract_Filtre::Subtract_Filtre\n";
    const std::string read = "Subtract_Filtre::fct_read";
    NoiseModel good = one_frame(44100, 513, 1.0, 0.5);
    struct Case {
        const char* name;
        std::function<void(NoiseModel&)> change;  // null: the file is written by prepare
        std::function<void(const std::string&)> prepare;
        std::string context;
        const char* key;
        std::string suffix;
    };
    // Cuts the last keep bytes off the file. The file must hold at least that many, or the
    // unsigned subtraction wraps and nothing is cut.
    auto truncate = [](const std::string& p, int keep) {
        std::ifstream in(p, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - keep);
    };
    // The context tells which stage refuses: the constructor for the file and its header, fct_init
    // when no data frame follows the header, and fct_read for the content of a data frame.
    const Case cases[] = {
        {"wav file", nullptr, [](const std::string& p) { std::ofstream(p) << "RIFF....WAVEfmt "; }, open,
         "filtre-subtract:nosdiffile", ""},
        {"missing", nullptr, [](const std::string& p) { std::filesystem::remove(p); }, open,
         "filtre-subtract:nosdiffile", ""},
        {"other frame types", [](NoiseModel& m) { m.withHeaderFrame = false, m.dataFrameType = "1GB1"; }, {}, open,
         "filtre-subtract:fileheaderr", ""},
        {"no header matrix", [](NoiseModel& m) { m.withHeaderMatrix = false; }, {}, open,
         "filtre-subtract:fileheaderr", ""},
        {"zero rate", [](NoiseModel& m) { m.sampleRate = 0.0; }, {}, open, "filtre-subtract:fileheaderr", ""},
        {"no frame", [](NoiseModel& m) { m.withHeaderFrame = false, m.frames.clear(); }, {}, open,
         "filtre-subtract:fileempty", ""},
        {"two streams", {}, {}, open, "filtre-subtract:badstreamsel", "::#0,1"},
        {"header only", [](NoiseModel& m) { m.frames.clear(); }, {}, "Module_Filtre::fct_init", "filtre:fileempty",
         ""},
        {"no IGBF", [](NoiseModel& m) { m.frames[0].withFrameInfo = false; }, {}, read,
         "filtre-subtract:noigbfmatrixinframe", ""},
        {"no 1AVS", [](NoiseModel& m) { m.frames[0].withSpectrum = false; }, {}, read,
         "filtre-subtract:no1avsmatrixinframe", ""},
        {"one column", [](NoiseModel& m) { m.frames[0].columns = 1; }, {}, read,
         "filtre-subtract:no1avsmatrixinframe", ""},
        {"time order",
         [](NoiseModel& m) {
             m.frames[0].time = 1.0;
             // The second frame, at 0.5, follows one at 1.0. The frame run at 1.5 makes the filter
             // read on and meet it.
             m.frames.push_back(flat_frame(513, 1.0, 0.5, 0.5));
         },
         {}, read, "general:badtimeorder", ""},
        {"one row", [](NoiseModel& m) { m.frames[0] = flat_frame(1, 1.0, 0.5); }, {}, read, "filtre-subtract:fewrows",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NoiseModel m = good;
        // The model is changed first, then written, and prepare then works on the finished file,
        // replacing, removing or leaving it.
        if (c.change) c.change(m);
        modelPath = path("bad.sdif");
        krvtest::write_noise_model(modelPath, m);
        if (c.prepare) c.prepare(modelPath);
        modelName = modelPath + c.suffix;
        // Data frames after the first are read as the frame time passes them.
        const std::string text = parameterFileError([&] { run(makeOn(modelName, 1026, 44100, {}), 1.5, {1.0f}); });
        EXPECT_NE(text.find(c.context), std::string::npos) << text;
        std::string message;
        // This message also takes the number of rows found, which is 1 in this case.
        if (std::string(c.key) == "filtre-subtract:fewrows")
            format_string(message, lang_getmessage(c.key), modelName.c_str(), 1);
        else
            format_string(message, lang_getmessage(c.key), modelName.c_str());
        EXPECT_NE(text.find(message), std::string::npos) << text << "\n" << message;
        // Releases the model file before the next case writes to the same path.
        module.reset();
    }
    // Cut inside the header frame.
    NoiseModel header = good;
    header.frames.clear();
    krvtest::write_noise_model(modelPath, header);
    truncate(modelPath, 20);
    // No frame is run, so the refusal has to come while the filter is being made.
    const std::string text = parameterFileError([&] { makeOn(modelPath, 1026, 44100, {}); });
    std::string message;
    format_string(message, lang_getmessage("filtre-subtract:fileempty"), modelPath.c_str());
    EXPECT_NE(text.find(message), std::string::npos) << text;
}

TEST_F(SubtractFilter, ModelNameFollowsKrvParamsAndKeepsItsSelection) {
    NoiseModel m = one_frame(44100, 513, 1.0, 0.5);
    m.headerStream = 1;
    m.channels = 2;
    m.frames = {flat_frame(513, 1.0, 0.5, 0.0, 0), flat_frame(513, 7.0, 0.5, 0.0, 1)};
    krvtest::write_noise_model(path("model.sdif"), m);
    // The name below has no directory, so the model can be found only through this variable.
    krvtest::ScopedEnv params("KRVPARAMS", dir.path().c_str());
    const std::string name = "model.sdif::#1";
    Subtract_Filtre& f = makeOn(name, 1026, 44100, {});
    EXPECT_TRUE(f.hasParamFile);
    EXPECT_TRUE(f.seekable);
    EXPECT_EQ(f.paramStream, nullptr);
    // The mean of 7 belongs to stream 1, so the selection after the file name was kept when the
    // directory was added.
    EXPECT_EQ(f.prevParams.frame.first[0], 7.0f);
}

// The base's seek for SDIF readers: a recorded frame position through the frame directory, any
// other position back to the start.
TEST_F(SubtractFilter, SeekThroughTheFrameDirectory) {
    NoiseModel m = two_frames(0.5, 1.5);
    m.frames.push_back(flat_frame(513, 0.5, 0.05, 2.5));
    Subtract_Filtre& f = make(m);
    ASSERT_TRUE(f.sdifFile->FrameDirEnabled());
    const int64_t first = static_cast<int64_t>(f.sdifFile->CurrentPos().GetLocation().GetPosition());
    run(f, 1.0, {1.0f});
    const int64_t second = static_cast<int64_t>(f.sdifFile->CurrentPos().GetLocation().GetPosition());
    ASSERT_GT(second, first);
    // Running past the last model frame takes the reader to the end, so the seeks below start from
    // there.
    run(f, 3.0, {1.0f});

    struct Case {
        int64_t position;
        double time;  // of the record read next
    };
    // Positions first and second go to their own records, in either direction. first + 1 and 0
    // match no recorded frame, so both lead back to the record at 0.5.
    const Case cases[] = {{second, 1.5}, {first, 0.5}, {second, 1.5}, {first + 1, 0.5}, {0, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_TRUE(f.fct_seek(c.position, 0.0));
        // Without this the time of a record read earlier would remain as the previous one, and
        // fct_read refuses a model whose times go backwards.
        f.prevTime = Module_Filtre::kBeforeAllTimes;  // as the base does after a seek
        ASSERT_EQ(f.fct_read(), 1);
        EXPECT_EQ(f.nextTime, c.time);
    }
}

// The harmonic filter and the compressed template (mask) filter on hand-made frames of 513 bins
// of 10 Hz (Nyquist 5120 Hz): harmonic records spread over the bins, mask run lengths, and
// the errors of damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/filters/comgab.h"
#include "modules/filters/filter_frames.h"
#include "modules/filters/harmony.h"
#include "modules/filters/template_files.h"
#include "paramfile_fixture.h"
#include "runtime/settings/filterspec.h"

using namespace krvtest::filters;

namespace {

// Builds a harmonic or mask filter from a parameter file written on the spot, connects it to a
// hand-made frame and checks the tables it loads, the frame it puts out, the response it merges
// into, or the error it raises. The harmony and masks helpers go through make, which replaces the
// path, the frame and the module and empties response list 0, while the globals last for the whole
// test. A test then calls run on the returned filter, moving the frame to a later time with refill
// where a second record has to become current.
class HarmonicFilters : public krvtest::ParamFileTest {
protected:
    // Works for both factories because they take the same argument list. The returned reference
    // points into the module member, so it is valid only until the next make.
    template <class Factory>
    Module& make(Factory factory, const std::string& bytes, int mode, bool apply, bool seekBack = false,
                 int limit = kLimit) {
        path = write("h.bin", bytes);
        FilterSpec spec;
        spec.type = "harmony";
        // The spec holds a bare pointer into the string, so the path is kept in a member that
        // lives on after make returns; the time-order test also needs it for its message.
        spec.param = path.c_str();
        frame = make_frame(kReprAmpPhase, 0.0);
        // A limit other than the default needs its own frame. With 130 floats at two per bin there
        // are 65 bins, matching a window of 130 - 2 = 128 samples, since 128 / 2 + 1 = 65.
        if (limit != kLimit) {
            frame = std::make_unique<DataFrame>(limit, kReprAmpPhase, true);
            frame->mHeader.mSampleRate = kRate;
            frame->mHeader.mExt.mWinLength = limit - 2;
            frame->mData.resize(limit);
            frame->setComplexViews();
        }
        // The response list belongs to the globals, so entries left by an earlier make in the same
        // test have to go before the next filter is given the list.
        g.mFilterLinks[0].clear();
        module.reset(factory(spec, g.mFilterLinks[0], g.mFilterChainFlag[0], apply, mode, seekBack, &g, 0, 0));
        module->connect(frame.get());
        return *module;
    }
    Harm_Filtre& harmony(const std::string& bytes, int mode = kCombineDirect) {
        return static_cast<Harm_Filtre&>(make(new_harm_filtre, bytes, mode, true));
    }
    // Built with apply off, so the gains are looked at in the filter and in the response list, not
    // in an output frame.
    COMGab_Filtre& masks(const std::string& bytes, int mode = kCombineMul, int limit = 130) {
        return static_cast<COMGab_Filtre&>(make(new_comgab_filtre, bytes, mode, false, false, limit));
    }

    // Members are destroyed in reverse order: the module goes before the frame it is connected to
    // and before the globals whose address it was given.
    Globals g;
    std::string path;
    std::unique_ptr<DataFrame> frame;
    std::unique_ptr<Module> module;
};

// A harmonic record: time, kind, spacing, values.
Bytes& harmonic(Bytes& b, float time, float kind, float spacing, const std::vector<float>& values) {
    return b.f32(time).f32(kind).f32(spacing).floats(values);
}

std::vector<float> gains(const COMGab_Filtre& f) {
    std::vector<float> out;
    for (int k = 0; k < f.gains.size(); ++k) out.push_back(f.gains[k]);
    return out;
}

// Expands run lengths into one value per bin: {{10, 0}, {55, 1}} gives ten zeros followed by 55
// ones, 65 values in all, ready to compare with gains().
std::vector<float> runs_of(std::initializer_list<std::pair<int, float>> parts) {
    std::vector<float> out;
    for (auto [count, value] : parts) out.insert(out.end(), count, value);
    return out;
}

}  // namespace

TEST_F(HarmonicFilters, HarmonicsSpreadOverTheBins) {
    // 100 Hz spacing: 51 harmonics up to 5100 Hz; harmonic i has amplitude i / 100.
    std::vector<float> values;
    for (int i = 1; i <= 51; ++i) values.push_back(i / 100.0f);
    Bytes b;
    Harm_Filtre& f = harmony(harmonic(b, 0.0f, 1.0f, 100.0f, values));
    EXPECT_EQ(f.gabmode, 1);
    EXPECT_EQ(f.ampOnly, 1);
    const Gabarit& t = *f.curGab;
    for (int k = 0; k <= 10; ++k) ASSERT_EQ(t.amp[k], 0.01f) << k;  // up to harmonic 1: its value
    EXPECT_FLOAT_EQ(t.amp[20], 0.02f);
    // Bin 15 is 150 Hz, midway between the harmonics at 100 and 200 Hz. Interpolation is
    // geometric, so the value is the square root of 0.01 * 0.02, about 0.01414, and not the mean
    // 0.015.
    EXPECT_NEAR(t.amp[15], std::sqrt(0.01 * 0.02), 1e-7);
    // Harmonic 51 (5100 Hz) moved to just past the Nyquist frequency.
    EXPECT_NEAR(t.amp[512], 0.51f, 1e-6);
    // Bin 505 is 5050 Hz, between harmonic 50 (5000 Hz, 0.5) and harmonic 51 at its moved place.
    // The exponent is 50 / 120, giving about 0.50414; with harmonic 51 left at 5100 Hz it would be
    // 50 / 100 and give about 0.50498, far outside the tolerance.
    EXPECT_NEAR(t.amp[505], 0.5 * std::pow(0.51 / 0.5, (5050.0 - 5000.0) / (5120.00001 - 5000.0)), 1e-6);

    ASSERT_EQ(f.run(true), kRunFrame);
    EXPECT_FLOAT_EQ(f.mOutFrame->mRealView[20], 0.02f * amplitude_of(20));
}

TEST_F(HarmonicFilters, HalfEverywhereAndPhasesKept) {
    Bytes b;
    harmonic(b, 0.0f, 2.0f, 100.0f, std::vector<float>(51, 0.5f));
    harmonic(b, 1.0f, 1.0f, 100.0f, std::vector<float>(51, 0.5f));
    Harm_Filtre& f = harmony(b);
    EXPECT_EQ(f.ampOnly, 0);  // a kind-1 record after a kind-2 record: phases stay on
    EXPECT_EQ(f.curGab->phase[300], 0.5f);
    EXPECT_EQ(f.nextGab->phase[300], 0.0f);
    EXPECT_EQ(f.nextGab->amp[300], 0.5f);
    // Time 1.0 reaches the second record. The run makes it current, so the phase term drops from
    // 0.5 to 0 and the frame keeps its own phase while its amplitude is halved.
    refill(*frame, 1.0);
    ASSERT_EQ(f.run(true), kRunFrame);
    EXPECT_EQ(f.curGab->phase[300], 0.0f);
    EXPECT_EQ(f.mOutFrame->mImagView[300], phase_of(300));
    EXPECT_EQ(f.mOutFrame->mRealView[300], 0.5f * amplitude_of(300));
}

TEST_F(HarmonicFilters, BadHarmonicRecords) {
    // At 100 Hz spacing a kind 1 record needs 51 values, so 50 is one short. Kind 3 is refused
    // with the same 51 floats.
    const std::vector<float> full(51, 1.0f);
    // The return type is deduced by value, so the bytes are copied out before the local Bytes
    // object ends.
    auto record = [](float kind, float spacing, const std::vector<float>& values) {
        Bytes b;
        return harmonic(b, 0.0f, kind, spacing, values).str();
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    // NaN fails every ordered comparison, so a check that merely looks for values too low or too
    // high would let it through. The kind 1e30 fits no int, and a spacing of 1e-30 Hz would ask
    // for about 5e33 harmonics below 5120 Hz.
    const Case cases[] = {
        {"kind 4", record(4.0f, 100.0f, full)},
        {"kind 0", record(0.0f, 100.0f, full)},
        {"kind NaN", record(NAN, 100.0f, full)},
        {"kind huge", record(1e30f, 100.0f, full)},
        {"spacing 0", record(1.0f, 0.0f, full)},
        {"spacing negative", record(1.0f, -100.0f, full)},
        {"spacing NaN", record(1.0f, NAN, full)},
        {"spacing above Nyquist", record(1.0f, 6000.0f, full)},
        {"spacing tiny", record(1.0f, 1e-30f, full)},
        {"fewer values", record(1.0f, 100.0f, std::vector<float>(50, 1.0f))},
        {"fewer pairs", record(3.0f, 100.0f, full)},
        {"cut after the time", Bytes().f32(0.0f).f32(1.0f).str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(krvtest::fatalText([&] { harmony(c.bytes); }), krvtest::errorText("filtre-harmony:badformat"));
    }
    Bytes back;
    harmonic(back, 1.0f, 1.0f, 100.0f, full);
    harmonic(back, 0.5f, 1.0f, 100.0f, full);
    // The record times fall from 1.0 to 0.5. Loading and running both sit inside the lambda, so
    // the error counts whichever of the two raises it.
    EXPECT_EQ(krvtest::fatalText([&] {
                  harmony(back);
                  refill(*frame, 1.0);
                  module->run(true);
              }),
              krvtest::catalogueText("general:badtimeorder", path.c_str()));
    try {
        // Three bytes are less than one float, so even the record time is incomplete. This error
        // arrives as an exception, not through fatalText like the cases above.
        harmony(Bytes().f32(0.0f).str().substr(0, 3));
        ADD_FAILURE() << "no error";
    } catch (const krv::ParameterFileError& e) {
        EXPECT_NE(std::string(e.what()).find("Module_Filtre::fct_init"), std::string::npos);
    }
}

TEST_F(HarmonicFilters, MaskRunLengths) {
    // 65 bins.
    struct Case {
        const char* name;
        std::vector<int16_t> runs;
        std::vector<float> first;   // gains after the first frame
        std::vector<float> second;  // after the second
    };
    // Runs alternate between gain 0 and gain 1, and a new mask starts at 0 again. A run of 100 is
    // cut at bin 65 and its rest is dropped. A negative run covers no bins but still takes its
    // turn, so {4, -7, 6} gives 4 + 6 zeros. Bins not reached before the end of the file keep
    // their gain: 1 at the start, or 0 after the all-zero mask in "past the last bin".
    const Case cases[] = {
        {"10 and 20", {10, 20}, runs_of({{10, 0.0f}, {55, 1.0f}}), runs_of({{10, 0.0f}, {55, 1.0f}})},
        {"0 first", {0, 5, 60}, runs_of({{5, 1.0f}, {60, 0.0f}}), runs_of({{5, 1.0f}, {60, 0.0f}})},
        {"past the last bin", {100, 3}, runs_of({{65, 0.0f}}), runs_of({{3, 0.0f}, {62, 0.0f}})},
        {"next mask", {100, 3, 62}, runs_of({{65, 0.0f}}), runs_of({{3, 0.0f}, {62, 1.0f}})},
        {"negative", {4, -7, 6}, runs_of({{4, 0.0f}, {6, 0.0f}, {55, 1.0f}}), runs_of({{4, 0.0f}, {6, 0.0f}, {55, 1.0f}})},
        {"empty", {}, runs_of({{65, 1.0f}}), runs_of({{65, 1.0f}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b;
        for (int16_t run : c.runs) b.i16(run);
        COMGab_Filtre& f = masks(b);
        EXPECT_EQ(gains(f), runs_of({{65, 1.0f}}));
        ASSERT_EQ(f.run(true), kRunFrame);
        EXPECT_EQ(gains(f), c.first);
        // The frame still has the same time, yet the next mask is read: masks advance by one per
        // run, not by the clock.
        ASSERT_EQ(f.run(true), kRunFrame);
        EXPECT_EQ(gains(f), c.second);
    }
    // A trailing odd byte is the end of the file.
    COMGab_Filtre& odd = masks(Bytes().i16(10).text("x").str());
    ASSERT_EQ(odd.run(true), kRunFrame);
    EXPECT_EQ(gains(odd), runs_of({{10, 0.0f}, {55, 1.0f}}));
}

TEST_F(HarmonicFilters, MasksMergeIntoTheResponse) {
    Bytes b;
    b.i16(10).i16(55);
    for (int mode : {kCombineMul, kCombineMax}) {
        SCOPED_TRACE(mode);
        COMGab_Filtre& f = masks(b, mode);
        std::vector<ResponsePair>& r = g.mFilterLinks[0];
        ASSERT_EQ(r.size(), 65u);
        // Bin 2 lies in the run of zeros and bin 20 in the run of ones. From a gain of 0.5, Mul
        // gives 0.5 * 0 = 0 and 0.5 * 1 = 0.5, whereas Max gives 0.5 and 1.
        r[2] = ResponsePair{0.5f, 0.25f};
        r[20] = ResponsePair{0.5f, 0.25f};
        ASSERT_EQ(f.run(true), kRunFrame);
        EXPECT_EQ(r[2].gain, mode == kCombineMul ? 0.0f : 0.5f);  // Max: gain 0 never lowers
        EXPECT_EQ(r[2].phase, 0.25f);
        EXPECT_EQ(r[20].gain, mode == kCombineMul ? 0.5f : 1.0f);
        EXPECT_EQ(r[5].gain, 0.0f);  // unset: Mul takes the gain, Max the larger
        EXPECT_EQ(r[5].phase, 0.0f);
        EXPECT_EQ(r[30].gain, 1.0f);
        EXPECT_EQ(f.mType, 520u);
        EXPECT_EQ(f.paramDriven, 0);
    }
    // The last argument is seekBack. Masks carry no times and are consumed one per run, so a
    // filter asked to go back in time is refused.
    EXPECT_EQ(krvtest::fatalText([&] { make(new_comgab_filtre, b, kCombineMul, true, true); }),
              std::string(lang_getmessage("filtre-compressed-gab:only-forward")));
}

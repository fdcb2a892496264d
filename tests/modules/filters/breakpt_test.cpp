// The break-point filter on hand-made frames of 513 bins of 10 Hz: text and "BPBINARY" files,
// their line and comment rules, transparent bins, going back in the file, and bad records.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/filters/breakpt.h"
#include "modules/filters/filter_frames.h"
#include "modules/filters/template_files.h"
#include "paramfile_fixture.h"
#include "runtime/settings/filterspec.h"

using namespace krvtest::filters;

namespace {

// Fixture for one break-point filter and its frame. make empties the response each time, so a test
// can call it repeatedly without gains carrying over from the previous filter.
class BreakpointFilter : public krvtest::ParamFileTest {
protected:
    Breakpt_Filtre& make(const std::string& content, int mode, const char* type = "breakpt", bool apply = true,
                         bool seekBack = false) {
        path = write("bp.txt", content);
        FilterSpec spec;
        spec.type = type;
        spec.param = path.c_str();
        frame = make_frame(kReprAmpPhase, 0.0);
        g.mFilterLinks[0].clear();
        module.reset(
            new_breakpt_filtre(spec, g.mFilterLinks[0], g.mFilterChainFlag[0], apply, mode, seekBack, &g, 0, 0));
        auto* filter = static_cast<Breakpt_Filtre*>(module.get());
        filter->connect(frame.get());
        return *filter;
    }
    std::string at(const char* name) const { return dir + "/" + name; }

    Globals g;
    std::string path;
    std::unique_ptr<DataFrame> frame;
    std::unique_ptr<Module> module;
};

// The same record as text, in dB: 0 s, format 0, points at 100 and 5000 Hz.
Bytes binary_record(Bytes b, float time, int32_t format, const std::vector<float>& values) {
    // The count is in points, not floats: format 2 stores frequency, gain and phase for a point,
    // the others two values. {100, -6, 5000, -6} in format 0 gives 4 / 2 = 2 points.
    const int32_t n = static_cast<int32_t>(values.size() / (format == 2 ? 3 : 2));
    return b.f32(time).i32(format).i32(n).floats(values);
}

}  // namespace

TEST_F(BreakpointFilter, FilesThatGiveAFlatMinusSixDecibels) {
    const float expected = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"text", "0 0 2 100 -6 5000 -6\n"},
        {"text on several lines", "0 0 2\n100 -6\n5000 -6"},
        {"comment after the record", "0 0 2 100 -6 5000 -6 # flat\n"},
        {"comment lines and CR LF", "# flat\r\n#\r\n0 0 2 100 -6 5000 -6\r\n\r\n"},
        {"blanks and tabs after the record", "0 0 2 100 -6 5000 -6 \t \n"},
        {"binary", binary_record(Bytes().text("BPBINARY"), 0.0f, 0, {100, -6, 5000, -6})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Breakpt_Filtre& f = make(c.content, kCombineDirect);
        EXPECT_EQ(f.fileKind, std::string(c.name) == "binary" ? 1 : 0);
        EXPECT_EQ(f.ampOnly, 1);
        EXPECT_EQ(f.gabmode, 0);
        // make already fills curGab, so the gains can be checked before the run. Both points hold
        // -6 dB, a gain of about 0.501, and the ends repeat them, so no bin may differ even in the
        // last bit.
        for (int k = 0; k < kBins; ++k) ASSERT_EQ(f.curGab->amp[k], expected) << k;
        ASSERT_EQ(f.run(true), kRunFrame);
        EXPECT_EQ(f.mOutFrame->mRealView[40], expected * amplitude_of(40));
        EXPECT_EQ(f.mOutFrame->mImagView[40], phase_of(40));
    }
}

TEST_F(BreakpointFilter, PointFormatsAndEnds) {
    // A first point above 0 Hz is copied to 0 Hz; the last is copied to the Nyquist frequency.
    Breakpt_Filtre& gains = make("0 0 3 100 0 200 -20 300 -20\n", kCombineDirect);
    EXPECT_EQ(gains.curGab->amp[5], 1.0f);
    // Bin 15 is 150 Hz, halfway from 0 dB to -20 dB. Interpolation runs in decibels and gives -10
    // dB, about 0.316, where a linear mix of the gains 1 and 0.1 would give 0.55.
    EXPECT_NEAR(gains.curGab->amp[15], std::sqrt(0.1), 1e-6);
    EXPECT_FLOAT_EQ(gains.curGab->amp[500], 0.1f);

    // Format 1 carries phases only, so the gain stays 1. The phase is linear in frequency: from 0
    // at 0 Hz to 2 at 5120 Hz, it is 1 at bin 256.
    Breakpt_Filtre& phases = make("0 1 2 0 0 5120 2\n", kCombineDirect);
    EXPECT_EQ(phases.ampOnly, 0);
    EXPECT_EQ(phases.curGab->amp[100], 1.0f);
    EXPECT_NEAR(phases.curGab->phase[256], 256 * 2.0 / 512, 1e-6);

    // Format 2 carries gain and phase together. Its single point at 1000 Hz is copied to both
    // ends, so the values reach bin 0 and bin 512.
    Breakpt_Filtre& both = make("0 2 1 1000 -20 0.5\n", kCombineDirect);
    EXPECT_EQ(both.ampOnly, 0);
    EXPECT_FLOAT_EQ(both.curGab->amp[0], 0.1f);
    EXPECT_FLOAT_EQ(both.curGab->phase[512], 0.5f);
}

TEST_F(BreakpointFilter, AnotherMagicIsReadAsText) {
    const std::string text =
        krvtest::fatalText([&] { make(binary_record(Bytes().text("BPBINARX"), 0.0f, 0, {100, -6, 5000, -6}), 0); });
    // find must return 0, so the message has to start with the first 40 characters of the expected
    // one; the rest is not compared.
    EXPECT_EQ(text.find(krvtest::catalogueText("filtre-breakpt:fileformaterror", at("bp.txt").c_str(), 0L)
                            .substr(0, 40)),
              0u)
        << text;
}

TEST_F(BreakpointFilter, TransparentBins) {
    // Level 0 dB: gain 1 up to 100 Hz, -20 dB from 200 Hz.
    const std::string file = "0\n0 0 3 100 0 200 -20 5120 -20\n";
    struct Case {
        int combine;
        bool apply;
    };
    for (Case c : {Case{kCombineMul, false}, Case{kCombineMax, false}, Case{kCombineDirect, true}}) {
        SCOPED_TRACE(c.combine);
        Breakpt_Filtre& f = make(file, c.combine, "breakpt-transp", c.apply);
        EXPECT_TRUE(f.transparent);
        EXPECT_EQ(f.transpLevel, 1.0f);
        // The seed is set after make, which empties the response and sizes it again. The filter's
        // gain at bin 5 is 1, and even max mode must leave the 0.5 alone instead of raising it to
        // 1.
        if (!c.apply) g.mFilterLinks[0][5] = ResponsePair{0.5f, 0.0f};
        ASSERT_EQ(f.run(true), kRunFrame);
        if (c.combine == kCombineDirect) {
            EXPECT_EQ(f.mOutFrame->mRealView[5], amplitude_of(5));
            EXPECT_EQ(f.mOutFrame->mRealView[10], amplitude_of(10));
            EXPECT_FLOAT_EQ(f.mOutFrame->mRealView[300], 0.1f * amplitude_of(300));
        } else {
            const std::vector<ResponsePair>& r = g.mFilterLinks[0];
            EXPECT_EQ(r[5].gain, 0.5f);
            EXPECT_EQ(r[10].gain, -1.0f);
            // An unset bin takes the filter's gain itself: multiply mode gives 0.1, not -1 * 0.1 =
            // -0.1.
            EXPECT_FLOAT_EQ(r[300].gain, 0.1f);
        }
    }
    // Phases with the transparent level: transparent bins keep their phase.
    Breakpt_Filtre& f = make("0\n0 2 2 100 0 0.5 5120 -20 0.5\n", kCombineDirect, "breakpt-transp");
    // Bin 5, at 50 Hz, takes 0 dB from the first point and so counts as transparent. Bin 300 lies
    // on the slope toward -20 dB and gets 0.5 added to its phase.
    ASSERT_EQ(f.run(true), kRunFrame);
    EXPECT_EQ(f.mOutFrame->mImagView[5], phase_of(5));
    EXPECT_FLOAT_EQ(f.mOutFrame->mImagView[300], phase_of(300) + 0.5f);
}

TEST_F(BreakpointFilter, GoingBackRereadsTheMarkedRecord) {
    const std::vector<float> values{0, 0, 5120, 0};
    const std::string text = "# glide\n0 0 2 0 0 5120 0\n1 0 2 0 -20 5120 -20\n2 0 2 0 -40 5120 -40\n";
    Bytes binary = binary_record(Bytes().text("BPBINARY"), 0.0f, 0, {0, 0, 5120, 0});
    binary = binary_record(binary, 1.0f, 0, {0, -20, 5120, -20});
    binary = binary_record(binary, 2.0f, 0, {0, -40, 5120, -40});
    for (const std::string& content : {text, binary.str(), "0\n" + text}) {
        const bool transp = content[0] == '0' && content[1] == '\n';
        SCOPED_TRACE(content.substr(0, 10));
        Breakpt_Filtre& f = make(content, kCombineDirect, transp ? "breakpt-transp" : "breakpt", true, true);
        std::vector<float> first;
        // The records give -20 * t dB up to 2 s, and the last one holds at -40 dB after that. The
        // times jump back twice, from 2.5 to 0.5 and from 1.25 to 0.25, so earlier records are
        // needed again after later ones.
        for (double t : {0.5, 1.5, 2.5, 0.5, 1.25, 0.25}) {
            refill(*frame, t);
            ASSERT_EQ(f.run(true), kRunFrame);
            const float gain = f.curGab->amp[100];
            const double db = t < 2 ? -20.0 * t : -40.0;
            EXPECT_NEAR(20 * std::log10(gain), db, 1e-3) << t;
            // 0.5 comes up twice, once on the way forward and once after a jump back, and both
            // runs must give identical output.
            if (t == 0.5) first.push_back(f.mOutFrame->mRealView[100]);
        }
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[0], first[1]);
    }
}

TEST_F(BreakpointFilter, BadRecords) {
    const std::string file = at("bp.txt");
    auto formatError = [&](long position) {
        return krvtest::catalogueText("filtre-breakpt:fileformaterror", file.c_str(), position);
    };
    struct Case {
        const char* name;
        std::string content;
        std::string text;
        const char* type = "breakpt";
    };
    // The positions are byte offsets. In the first case x stands at byte 18, and the record cut
    // short ends at 17. When the format changes, the first record takes 21 bytes and the second is
    // refused after its count, at 21 + 5 = 26. In a binary file the magic takes 8 bytes and time,
    // format and count 4 each: the two floats present end at 28, and without the count the data
    // end at 16.
    const Case cases[] = {
        {"point value", "0 0 2 100 -6 5000 x\n", formatError(18)},
        {"record cut short", "0 0 2 100 -6 5000", formatError(17)},
        {"count", "0 0 two 100 -6 5000 -6\n", formatError(4)},
        {"time", "zero 0 2 100 -6 5000 -6\n", formatError(0)},
        {"transparent level", "x\n0 0 2 100 -6 5000 -6\n", formatError(0), "breakpt-transp"},
        {"no points", "0 0 0\n", krvtest::errorText("filtre-breakpt:nopoints")},
        {"format 3", "0 3 1 100 -6\n", krvtest::errorText("filtre-breakpt:fileformat")},
        {"format changes", "0 0 2 100 -6 5000 -6\n1 1 2 100 0 5000 0\n",
         krvtest::catalogueText("filtre-breakpt:fileformaterrormc", file.c_str(), 26L)},
        {"time goes back", "1 0 2 100 -6 5000 -6\n0.5 0 2 100 -6 5000 -6\n",
         krvtest::catalogueText("general:badtimeorder", file.c_str())},
        {"binary count larger than the file",
         Bytes().text("BPBINARY").f32(0.0f).i32(0).i32(0x7ffffff0).floats({100, -6}).str(), formatError(28)},
        {"binary cut in the count", Bytes().text("BPBINARY").f32(0.0f).i32(0).str(), formatError(16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(krvtest::fatalText([&] {
                      Breakpt_Filtre& f = make(c.content, kCombineDirect, c.type);
                      // make and a run at 1 s share the lambda, so a case passes whichever of them
                      // raises the error.
                      refill(*frame, 1.0);
                      f.run(true);
                  }),
                  c.text);
    }

    try {
        // Both announced points are present, so the stray x is not a bad value with a position; it
        // raises ParameterFileError instead.
        make("0 0 2 100 -6 5000 -6 x\n", kCombineDirect);
        ADD_FAILURE() << "no error";
    } catch (const krv::ParameterFileError& e) {
        EXPECT_NE(std::string(e.what()).find("BreakPoint_Filter::fct_read::parameter file " + file +
                                             " line contains unexpected content at the end of the line."),
                  std::string::npos)
            << e.what();
        EXPECT_EQ(e.exitValue(), -1);
    }
    // None of these holds a record: the magic alone makes a binary file that ends before its first
    // one.
    for (const char* empty : {"", "# nothing\n", "BPBINARY"}) {
        SCOPED_TRACE(empty);
        try {
            make(empty, kCombineDirect);
            ADD_FAILURE() << "no error";
        } catch (const krv::ParameterFileError& e) {
            EXPECT_NE(std::string(e.what()).find("Module_Filtre::fct_init"), std::string::npos);
        }
    }
}

// The band filter on hand-made frames of 513 bins of 10 Hz: which bins each band selects, how
// the gains merge into the chain response, gliding bands, and the errors of the band file.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/settings/filterspec.h"
#include "paramfile_fixture.h"
#include "modules/filters/filter_frames.h"
#include "modules/filters/ar.h"
#include "modules/filters/bande.h"

using namespace krvtest::filters;

namespace {

// Fixture that runs one band filter over one connected frame. Members are destroyed in reverse
// order of declaration, so module goes before the frame, the path and the globals it was built
// with.
class BandFilter : public krvtest::ParamFileTest {
protected:
    // Errors in the records can surface from here, without a run. With apply true the tests read
    // the output frame; with apply false they read the response in g.mFilterLinks[0], which has
    // its kBins entries once make returns.
    Bande_Filtre& make(const std::string& records, int mode, const char* type = "bande", bool apply = true) {
        path = write("bands.txt", records);
        FilterSpec spec;
        spec.type = type;
        spec.param = path.c_str();
        frame = make_frame(kReprAmpPhase, 0.0);
        module.reset(new_bande_filtre(spec, g.mFilterLinks[0], g.mFilterChainFlag[0], apply, mode, false, &g, 0, 0));
        auto* band = static_cast<Bande_Filtre*>(module.get());
        band->connect(frame.get());
        return *band;
    }
    // Bins whose output amplitude equals the input's (all others must be 0).
    std::vector<int> passed() const {
        std::vector<int> bins;
        for (int k = 0; k < kBins; ++k) {
            const float a = module->mOutFrame->mRealView[k];
            // Exact comparison works because a gain of 1 leaves an amplitude unchanged to the last
            // bit.
            if (a == amplitude_of(k))
                bins.push_back(k);
            else
                EXPECT_EQ(a, 0.0f) << k;
        }
        return bins;
    }

    Globals g;
    std::string path;
    std::unique_ptr<DataFrame> frame;
    std::unique_ptr<Module> module;
};

std::vector<int> range(int first, int last) {
    std::vector<int> bins;
    for (int k = first; k <= last; ++k) bins.push_back(k);
    return bins;
}
std::vector<int> all_but(int first, int last) {
    std::vector<int> bins;
    for (int k = 0; k < kBins; ++k)
        if (k < first || k > last) bins.push_back(k);
    return bins;
}

}  // namespace

TEST_F(BandFilter, SelectsTheBinsOfEachBandInDirectMode) {
    struct Case {
        const char* record;
        std::vector<int> passed;
    };
    // A record holds the time, the number of edges, a start value and the edges in Hz. Start value
    // 1 passes the bins inside a band and 0 mutes them. Edges count as inside, so 500 to 1000
    // gives bins 50 to 100, whichever edge comes first. No bin falls between 503 and 507, so 1
    // passes nothing there and 0 passes everything. Edges beyond the spectrum are clipped: 4000 to
    // 99999 ends at bin 512, and -300 to 55 gives bins 0 to 5.
    const Case cases[] = {
        {"0.0 2 1 500 1000", range(50, 100)},
        {"0.0 2 0 500 1000", all_but(50, 100)},
        {"0.0 2 1 1000 500", range(50, 100)},
        {"0.0 2 1 503 507", {}},
        {"0.0 2 0 503 507", range(0, kBins - 1)},
        {"0.0 2 1 505 505", {}},
        {"0.0 2 1 4000 99999", range(400, kBins - 1)},
        {"0.0 2 1 -300 55", range(0, 5)},
        {"0.0 2 1 0 5120", range(0, kBins - 1)},
        {"0.0 4 1 100 200 300 305.5", [] {
             std::vector<int> bins = range(10, 20);
             bins.push_back(30);
             return bins;
         }()},
        {"# comment\n\n0.0 2 1 500 1000", range(50, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        Bande_Filtre& f = make(c.record, kCombineDirect);
        ASSERT_EQ(f.run(true), kRunFrame);
        EXPECT_EQ(passed(), c.passed);
        for (int k = 0; k < kBins; ++k) ASSERT_EQ(f.mOutFrame->mImagView[k], phase_of(k));
    }
}

TEST_F(BandFilter, MulModeMultipliesTheResponsePlainly) {
    Bande_Filtre& f = make("0.0 2 1 500 1000", kCombineMul, "bande", false);
    ASSERT_EQ(g.mFilterLinks[0].size(), static_cast<size_t>(kBins));
    g.mFilterLinks[0][60].gain = 0.5f;
    g.mFilterLinks[0][10].gain = 0.5f;
    ASSERT_EQ(f.run(true), kRunFrame);
    // The seed is multiplied by the filter's gain: bin 60 gives 0.5 * 1, bin 10 gives 0.5 * 0, and
    // the unset -1 of bin 49 gives -1 * 0 = -0.0.
    const std::vector<ResponsePair>& r = g.mFilterLinks[0];
    EXPECT_EQ(r[50].gain, -1.0f);  // gain 1 leaves an unset bin unset
    EXPECT_EQ(r[100].gain, -1.0f);
    EXPECT_EQ(r[60].gain, 0.5f);
    EXPECT_EQ(r[10].gain, 0.0f);
    EXPECT_EQ(r[49].gain, 0.0f);  // gain 0 gives -0.0: muted, not unset
    // -0.0f compares equal to 0.0f, so the equality check above cannot see the sign; signbit can.
    EXPECT_TRUE(std::signbit(r[49].gain));
    EXPECT_TRUE(std::signbit(r[101].gain));
    EXPECT_EQ(r[49].phase, 0.0f);
}

TEST_F(BandFilter, MaxModeTakesTheLargerGainUnlessTransparent) {
    for (const char* type : {"bande", "bande-transp"}) {
        SCOPED_TRACE(type);
        // make has no clear of its own; emptying the response here keeps the first type's gains
        // from reaching the second.
        g.mFilterLinks[0].clear();
        Bande_Filtre& f = make("0.0 2 1 500 1000", kCombineMax, type, false);
        g.mFilterLinks[0][60].gain = 0.5f;
        g.mFilterLinks[0][10].gain = 0.5f;
        ASSERT_EQ(f.run(true), kRunFrame);
        const std::vector<ResponsePair>& r = g.mFilterLinks[0];
        // The plain type takes max(-1, 1) = 1 at bin 50 and max(-1, 0) = 0 at bin 200, so unset
        // bins become set. The transparent type leaves all four checked bins as they were, inside
        // the band and outside it.
        if (f.transparent) {
            EXPECT_EQ(r[50].gain, -1.0f);
            EXPECT_EQ(r[60].gain, 0.5f);
            EXPECT_EQ(r[10].gain, 0.5f);
            EXPECT_EQ(r[200].gain, -1.0f);
        } else {
            EXPECT_EQ(r[50].gain, 1.0f);
            EXPECT_EQ(r[60].gain, 1.0f);
            EXPECT_EQ(r[10].gain, 0.5f);
            EXPECT_EQ(r[200].gain, 0.0f);
        }
    }
}

TEST_F(BandFilter, BandsGlideBetweenRecords) {
    Bande_Filtre& f = make("0 2 1 500 1000\n1 2 1 1500 2000\n", kCombineDirect);
    refill(*frame, 0.5);
    ASSERT_EQ(f.run(true), kRunFrame);
    // Halfway between the records an edge is the mean of its two values: 500 and 1500 give 1000,
    // 1000 and 2000 give 1500. At 0.75 s the edges are 1250 and 1750 Hz, hence bins 125 to 175.
    EXPECT_FLOAT_EQ(f.curBands.values[0], 1000.0f);
    EXPECT_FLOAT_EQ(f.curBands.values[1], 1500.0f);
    EXPECT_EQ(passed(), range(100, 150));
    refill(*frame, 0.75);
    ASSERT_EQ(f.run(true), kRunFrame);
    EXPECT_EQ(passed(), range(125, 175));
}

TEST_F(BandFilter, OptionsAndPrintout) {
    struct Case {
        const char* type;
        bool extrapolate;
        bool transparent;
    };
    // The options are suffixes of the type name: -noex turns extrapolation off and -transp turns
    // transparency on, each without affecting the other.
    for (Case c : {Case{"bande", true, false}, Case{"bande-noex", false, false}, Case{"bande-noex-transp", false, true},
                   Case{"bande-transp", true, true}}) {
        Bande_Filtre& f = make("0 2 1 500 1000", kCombineMul, c.type);
        EXPECT_EQ(f.extrapolate, c.extrapolate) << c.type;
        EXPECT_EQ(f.transparent, c.transparent) << c.type;
        EXPECT_EQ(f.mType, Bande_Filtre::kType);
        EXPECT_STREQ(f.mDescription, "band filter module");
    }
}

TEST_F(BandFilter, BadRecordsAreFatal) {
    struct Case {
        const char* records;
        std::string text;
    };
    // The expected texts also fix the order of the checks. A count of -1 is odd but reported as
    // nonpositive, and a change from 2 to 3 edges is reported as a change, not as an odd count.
    // 514 is refused as too big although only two edges follow, so the count is judged before the
    // edges are read. make alone must raise the errors of a second record, so that record is read
    // before any run.
    const Case cases[] = {
        {"0 3 1 100 200 300", krvtest::errorText("filtre-bande:noneven")},
        {"0 0 1", krvtest::errorText("filtre-bande:nonpositive")},
        {"0 -1 1 100", krvtest::errorText("filtre-bande:nonpositive")},
        {"0 514 1 100 200", krvtest::errorText("filtre-bande:nbbtoobig")},
        {"0 1000 1 100", krvtest::errorText("filtre-bande:nbbtoobig")},
        {"0 513 1 100", krvtest::errorText("filtre-bande:noneven")},
        {"0 2 1 100 200\n1 4 1 1 2 3 4", krvtest::errorText("filtre-bande:bandnumchanged")},
        {"0 2 1 100 200\n1 3 1 1 2 3", krvtest::errorText("filtre-bande:bandnumchanged")},
        {"0 2 2 100 200", krvtest::errorText("filtre-bande:badstartval")},
        {"0 2 -1 100 200", krvtest::errorText("filtre-bande:badstartval")},
        {"0 2 1 100", krvtest::errorText("general:nomoreparams")},
        {"0 2", krvtest::errorText("general:nomoreparams")},
        {"0 2 1 100 abc", krvtest::catalogueText("general:nomatchparams", "abc")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        const std::string text = krvtest::fatalText([&] { make(c.records, kCombineDirect); });
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(BandFilter, DecreasingTimesNameTheFile) {
    const std::string text = krvtest::fatalText([&] {
        Bande_Filtre& f = make("1 2 1 100 200\n0.5 2 1 100 200\n", kCombineDirect);
        refill(*frame, 2.0);
        f.run(true);
    });
    EXPECT_EQ(text, krvtest::catalogueText("general:badtimeorder", path.c_str()));
}

TEST_F(BandFilter, RecordsToInterpolateMustAgree) {
    // The start value may not change between records.
    EXPECT_EQ(krvtest::fatalText([&] {
                  Bande_Filtre& f = make("0 2 1 100 200\n1 2 0 100 200\n", kCombineDirect);
                  refill(*frame, 0.5);
                  f.run(true);
              }),
              krvtest::errorText("filtre-bande:begin"));
    // Neither may the number of edges (records set by hand: the reader refuses such a file).
    Bande_Filtre& f = make("0 2 1 100 200\n1 2 1 300 400\n", kCombineDirect);
    // resize can move the stored edges, so pointEdges is called before fct_interpol looks at them.
    // nextBands then has 4 edges against the 2 of the first record.
    f.nextBands.values.resize(4);
    f.nextBands.pointEdges();
    EXPECT_EQ(krvtest::fatalText([&] { f.fct_interpol(); }), krvtest::errorText("filtre:nbands"));
}

TEST_F(BandFilter, EmptyFileIsAParameterFileError) {
    // A file without a single record raises ParameterFileError, caught here directly, whereas the
    // bad records above are checked through fatalText.
    try {
        make("# only a comment\n", kCombineDirect);
        ADD_FAILURE() << "no error";
    } catch (const krv::ParameterFileError& e) {
        EXPECT_NE(std::string(e.what()).find("Module_Filtre::fct_init"), std::string::npos);
        EXPECT_EQ(e.exitValue(), -1);
    }
}

TEST_F(BandFilter, ArFilterChangesNothing) {
    // The file holds a word and no numbers, and the ar filter still has to build and run with it
    // in all three modes.
    path = write("x.txt", "anything\n");
    FilterSpec spec;
    spec.type = "ar";
    spec.param = path.c_str();
    for (int mode : {kCombineMul, kCombineMax, kCombineDirect}) {
        SCOPED_TRACE(mode);
        g.mFilterLinks[0].clear();
        frame = make_frame(kReprAmpPhase, 0.0);
        std::unique_ptr<Module> ar(
            new_ar_filtre(spec, g.mFilterLinks[0], g.mFilterChainFlag[0], true, mode, false, &g, 0, 0));
        ar->connect(frame.get());
        EXPECT_STREQ(ar->mDescription, "ar filter module");
        ASSERT_EQ(ar->run(true), kRunFrame);
        for (int k = 0; k < kBins; ++k) {
            ASSERT_EQ(ar->mOutFrame->mRealView[k], amplitude_of(k));
            ASSERT_EQ(ar->mOutFrame->mImagView[k], phase_of(k));
        }
    }
}

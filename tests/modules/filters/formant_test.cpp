// Formant responses against their closed formula, the formant file reader and its refusals, and
// the two formant filters on hand-made frames of 513 bins of 10 Hz (10240 Hz).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "modules/filters/fifof.h"
#include "modules/filters/filter_frames.h"
#include "modules/filters/fof.h"
#include "modules/filters/formants.h"
#include "paramfile_fixture.h"
#include "runtime/settings/filterspec.h"

using namespace krvtest::filters;

namespace {

// |E(alpha + jw)| / |E(alpha)| * A with E the Laplace transform of the formant envelope, in double.
double closed_form(double f, double F, double A, double B, double T) {
    // With s = alpha + jw, p is |1 + exp(-sT)|² / 4, r is |1 + m s²|² and q is |s|². The three are
    // real, so no complex arithmetic is needed.
    const double pi = std::numbers::pi;
    const double alpha = pi * B, w = 2 * pi * (f - F), e = std::exp(-alpha * T);
    const double h = 1 + B * T * B * T, m = (T / pi) * (T / pi);
    const double p = e / 2 * std::cos(w * T) + (1 + e * e) / 4;
    const double r = m * m * w * w * w * w + 2 * m * (h - 2) * w * w + h * h;
    const double q = w * w + alpha * alpha;
    // At f = F, w is 0, p becomes ((1 + e) / 2)², r becomes h² and q becomes alpha². The root then
    // equals the divisor (1 + e) / (2 alpha h), and the result is exactly A.
    return A / ((1 + e) / (2 * alpha * h)) * std::sqrt(p / (r * q));
}

std::vector<float> response_of(const FormantSet& set) {
    // The -1 marks bins that nothing has written. A response is not negative, so a skipped bin
    // fails the comparisons, even in the case without formants, where 0 is expected.
    std::vector<float> out(kBins, -1.0f);
    norvix::VectorSlice<float> view(out.data(), kBins, 1, false, false);
    formantSetResponse(set, kRate, view);
    return out;
}

class FormantFile : public krvtest::ParamFileTest {
protected:
    // Reads every break point of the text; the sets read.
    std::vector<std::pair<double, std::vector<float>>> read_all(const std::string& text) {
        // Each formant gives four values in the order frequency, linear amplitude, bandwidth,
        // attack, so a set of two formants gives eight. A break point with no formants still adds
        // an entry, with an empty vector.
        path = write("f.txt", text);
        std::FILE* f = std::fopen(path.c_str(), "r");
        std::vector<std::pair<double, std::vector<float>>> out;
        FormantSet set;
        while (readFormants(set, f, path.c_str()) == 0) {
            std::vector<float> values;
            for (int i = 0; i < set.count(); ++i)
                values.insert(values.end(), {set.freq[i], set.amp[i], set.bandwidth[i], set.attack[i]});
            out.emplace_back(set.time, values);
        }
        std::fclose(f);
        return out;
    }

    template <class Filter>
    Filter& make(const std::string& text, Module* (*factory)(const FilterSpec&, std::vector<ResponsePair>&, bool&,
                                                             bool, int, bool, Globals*, int, int)) {
        // spec.param borrows the characters of path, so path has to stay unchanged while the
        // factory runs.
        path = write("f.txt", text);
        FilterSpec spec;
        spec.type = "fof";
        spec.param = path.c_str();
        frame = make_frame(kReprAmpPhase, 0.0);
        // A test can call make several times on the same Globals. Clearing the list keeps the
        // links of an earlier filter out of the new one's chain.
        g.mFilterLinks[0].clear();
        // The factory runs before reset releases the previous filter, so if it throws, module
        // still holds the old one. A reference from an earlier make is dangling once this line
        // succeeds.
        module.reset(factory(spec, g.mFilterLinks[0], g.mFilterChainFlag[0], true, kCombineDirect, false, &g, 0, 0));
        auto* filter = static_cast<Filter*>(module.get());
        filter->connect(frame.get());
        return *filter;
    }
    // Runs one frame at time t; the template applied.
    std::vector<float> run_at(Gabarit_Filtre& filter, double t) {
        refill(*frame, t);
        EXPECT_EQ(filter.run(true), kRunFrame);
        std::vector<float> out(kBins);
        // The copy keeps the values of this frame, so a test can run the filter again and still
        // compare the earlier template.
        for (int k = 0; k < kBins; ++k) out[k] = filter.curGab->amp[k];
        return out;
    }

    // The filter receives a pointer to g. Members are destroyed in reverse order, so module goes
    // first and g last, and this order of declaration has to stay.
    Globals g;
    std::string path;
    std::unique_ptr<DataFrame> frame;
    std::unique_ptr<Module> module;
};

}  // namespace

TEST(FormantResponse, MatchesTheClosedFormula) {
    struct Case {
        const char* name;
        std::vector<std::array<float, 3>> formants;  // Hz, dB, Hz
    };
    const Case cases[] = {
        {"one at 1000 Hz", {{1000, 0, 100}}},
        {"one at -6 dB", {{2000, -6, 50}}},
        {"wide", {{500, 10, 800}}},
        {"two equal add", {{1500, 0, 80}, {1500, 0, 80}}},
        {"three", {{700, 0, 80}, {1200, -6, 90}, {2600, -12, 120}}},
        {"none", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormantSet set;
        // The file format and these cases give decibels while append takes a linear amplitude: -6
        // dB becomes about 0.501.
        for (const auto& [f, dB, b] : c.formants)
            set.append(f, static_cast<float>(std::pow(10.0, dB / 20.0)), b, FormantSet::kAttack);
        const std::vector<float> out = response_of(set);
        for (int k = 0; k < kBins; ++k) {
            // Several formants add as magnitudes, not as complex values, so the expected response
            // is the plain sum of the closed forms.
            double expected = 0.0;
            for (const auto& [f, dB, b] : c.formants)
                expected += closed_form(10.0 * k, f, std::pow(10.0, dB / 20.0), b, FormantSet::kAttack);
            // The relative part follows the large range of the response. The absolute 1e-9 leaves
            // some room where the expected value is 0, as for the empty set.
            ASSERT_NEAR(out[k], expected, 1e-4 * expected + 1e-9) << k;
        }
        // At the centre exactly the amplitude.
        for (const auto& [f, dB, b] : c.formants) {
            // With more than one formant the skirts of the others add to the value at each centre,
            // so this check holds for single formants alone. A centre of 1000 Hz is read at bin
            // 100.
            if (c.formants.size() != 1) break;
            EXPECT_NEAR(out[static_cast<int>(f / 10)], std::pow(10.0, dB / 20.0), 1e-5 * std::pow(10.0, dB / 20.0));
        }
    }
    // Two equal formants: twice one.
    FormantSet one, two;
    one.append(1500, 1, 80, FormantSet::kAttack);
    two = one;
    two.append(1500, 1, 80, FormantSet::kAttack);
    const std::vector<float> a = response_of(one), b = response_of(two);
    for (int k = 0; k < kBins; ++k) ASSERT_NEAR(b[k], 2 * a[k], 1e-6 * a[k]) << k;
}

TEST_F(FormantFile, ReadsBreakPointsAnyWhiteSpace) {
    // Each break point is a time and a count, then that many triples of Hz, dB and Hz. Line ends
    // carry no meaning: the second break point is split in the middle of its triple. -20 dB reads
    // as 0.1 and 6.0206 dB as 2.
    const auto sets = read_all("0 2\n1000 0 100 2000 -20 50\n\n1.5\t1 +500\n6.0206 1e2");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].first, 0.0);
    const float attack = FormantSet::kAttack;
    EXPECT_EQ(sets[0].second, (std::vector<float>{1000, 1, 100, attack, 2000, 0.1f, 50, attack}));
    EXPECT_EQ(sets[1].first, 1.5);
    ASSERT_EQ(sets[1].second.size(), 4u);
    EXPECT_NEAR(sets[1].second[1], 2.0f, 1e-5);
    EXPECT_EQ(sets[1].second[2], 100.0f);
    // A count of 0 is a valid break point, distinct from the end of the text: one set is read and
    // it is empty.
    EXPECT_TRUE(read_all("0 0").size() == 1 && read_all("0 0")[0].second.empty());
}

// Text that ends before a time stops the reading quietly, but once a time has been read the rest
// of the entry is required, as the case "0" shows. All these refusals give the same message with
// the file's path.
TEST_F(FormantFile, RefusesWhatDoesNotConvert) {
    const char* const cases[] = {
        "0 1 1000 0",              // entry cut short
        "0 1 1000 x 100",          // text
        "0 1 1000 0 0",            // zero bandwidth
        "0 1 1000 0 -5",           // negative bandwidth
        "0 1 1000 0 nan",          // not a number
        "0 1 1000 0 inf",          // infinite
        "0 x 1000 0 100",          // count
        "0",                       // time only
        "0 -1",                    // negative count
        "0 2.5 1000 0 100",        // count with a fraction
        "0 18446744073709551615 1000 0 100",  // a count that must not size memory
        "0 1 1000,0 0 100",        // locale-style decimal comma
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(krvtest::fatalText([&] { read_all(text); }),
                  krvtest::catalogueText("filtre-fof:badentry", (dir + "/f.txt").c_str()));
    }
}

TEST_F(FormantFile, FofInterpolatesFormants) {
    Fof_Filtre& f = make<Fof_Filtre>("0 1 500 0 100\n1 1 1500 20 200\n", new_fof_filtre);
    // Halfway, 500 and 1500 Hz give 1000 Hz, and 100 and 200 Hz give 150 Hz. The amplitude is
    // interpolated in decibels: 0 and 20 dB give 10 dB.
    run_at(f, 0.5);
    ASSERT_EQ(f.curFormants->count(), 1);
    EXPECT_NEAR(f.curFormants->freq[0], 1000.0f, 1e-3);
    EXPECT_NEAR(f.curFormants->bandwidth[0], 150.0f, 1e-3);
    // Amplitude geometric: sqrt(10), not 5.5.
    EXPECT_NEAR(f.curFormants->amp[0], std::sqrt(10.0f), 1e-5);
    // At 0.75 the centre is 500 + 0.75 * 1000 = 1250 Hz, which is bin 125, and the level is 15 dB,
    // or 10^0.75.
    const std::vector<float> t = run_at(f, 0.75);
    EXPECT_NEAR(t[125], std::pow(10.0, 0.75), 1e-4 * std::pow(10.0, 0.75));
    // Held after the last break point.
    const std::vector<float> late = run_at(f, 3.0);
    EXPECT_NEAR(late[150], 10.0f, 1e-4);
    EXPECT_EQ(f.prevFormants->count(), 1);
}

TEST_F(FormantFile, FifofInterpolatesResponses) {
    // The two break points have one and two formants. This filter mixes finished responses bin by
    // bin, so formants need no partner and the counts may differ.
    Fifof_Filtre& f = make<Fifof_Filtre>("0 1 500 0 100\n1 2 1500 0 100 3000 0 100\n", new_fifof_filtre);
    const std::vector<float> t = run_at(f, 0.5);
    FormantSet a, b;
    a.append(500, 1, 100, FormantSet::kAttack);
    b.append(1500, 1, 100, FormantSet::kAttack);
    b.append(3000, 1, 100, FormantSet::kAttack);
    const std::vector<float> ra = response_of(a), rb = response_of(b);
    for (int k = 0; k < kBins; ++k) {
        // At half the interval the geometric mix is the square root of the product. The peaks stay
        // at their own frequencies and fade, where the other filter would move the centre.
        const double expected = std::sqrt(double(ra[k]) * rb[k]);
        ASSERT_NEAR(t[k], expected, 1e-4 * expected) << k;
    }
    EXPECT_EQ(f.formants->count(), 2);
}

TEST_F(FormantFile, BreakPointOrderAndCounts) {
    const std::string three = "0 3 500 0 100 1500 0 100 2500 0 100\n";
    const std::string four = "1 4 500 0 100 1500 0 100 2500 0 100 3500 0 100\n";
    // Formants interpolated one by one need a partner in the next set, so a change from three to
    // four is refused while the filter is being set up, before a frame runs.
    EXPECT_EQ(krvtest::fatalText([&] { make<Fof_Filtre>(three + four, new_fof_filtre); }),
              krvtest::errorText("filtre:nbands"));
    Fifof_Filtre& fifof = make<Fifof_Filtre>(three + four, new_fifof_filtre);
    run_at(fifof, 2.0);
    EXPECT_EQ(fifof.formants->count(), 4);

    // Equal times are accepted, an earlier one is not.
    for (auto factory : {new_fof_filtre, new_fifof_filtre}) {
        Gabarit_Filtre& same = make<Gabarit_Filtre>("0 0\n1 0\n1 0\n2 0\n", factory);
        // The two break points at 1 s leave an interval of length zero. Running to 1.5 s crosses
        // it, and a NaN from a division by that length would fail this comparison.
        EXPECT_LE(run_at(same, 1.5)[10], FLT_MIN);
        EXPECT_EQ(krvtest::fatalText([&] {
                      // The refusal may come from make or from the run, so both are inside the
                      // captured call. The frame at 1.5 s lies beyond all three times, which makes
                      // the filter read as far as the one that goes back.
                      Gabarit_Filtre& back = make<Gabarit_Filtre>("0 0\n1 0\n0.5 0\n", factory);
                      run_at(back, 1.5);
                  }),
                  krvtest::catalogueText("general:badtimeorder", (dir + "/f.txt").c_str()));
    }

    // An empty file.
    try {
        // The empty file raises a typed exception, so the test catches it directly to look at the
        // exit value as well as the text.
        make<Fof_Filtre>("", new_fof_filtre);
        ADD_FAILURE() << "no error";
    } catch (const krv::ParameterFileError& e) {
        EXPECT_NE(std::string(e.what()).find("Module_Filtre::fct_init"), std::string::npos);
        EXPECT_EQ(e.exitValue(), -1);
    }
}

// Voicing options: the partial-list, peak-statistics and frequency-range grammars, and what
// the options write through the settings probe.
#include <gtest/gtest.h>

#include "driver/leccmd_forms.h"
#include "option_cases.h"

namespace {

using krvtest::check_failures;
using krvtest::check_fields;
using krvtest::failure_of;
using krvtest::key_failure;
using krvtest::scan_error;
using krvtest::text_failure;

// Ranges include both ends, so "3:5" adds 3, 4 and 5, and a falling range such as "5:3" adds
// nothing without being an error. In "-2 x7" the minus sign and the letter are passed over, which
// leaves 2 and 7.
TEST(VoicingGrammar, PartialList) {
    using List = std::vector<float>;
    struct Case {
        const char* text;
        List list;
    };
    for (const Case& c : {
             Case{"1,3:5,8", {1, 3, 4, 5, 8}},
             {"5:3", {}},
             {"5:3,2", {2}},
             {"-2 x7", {2, 7}},
             {"", {}},
             {"1:65536", {}},  // size checked below
         }) {
        SCOPED_TRACE(c.text);
        // The stale 99 shows that the list is emptied first, even when the text is empty.
        List list{99};
        leccmd::read_partial_list(c.text, list);
        // This is the longest list accepted, so its length is compared instead of 65536
        // written-out values.
        if (std::string(c.text) == "1:65536")
            EXPECT_EQ(list.size(), 65536u);
        else
            EXPECT_EQ(list, c.list);
    }
    const std::string partial = text_failure("-vu_repset:: partial numbers need to be >=1");
    const std::string range = text_failure("-vu_repset::range specification error");
    // The limit of 65536 applies to the whole list: "1:40000,1:40000" fails although either range
    // alone would fit. "3:0" reports a bad partial number and is not taken as an empty falling
    // range. The twenty-digit end exceeds 64 bits and must still give the range message.
    for (const auto& [text, failure] : std::vector<std::pair<const char*, std::string>>{
             {"0", partial},
             {"3:0", partial},
             {"3:", range},
             {"3:x", range},
             // Huge ranges are refused instead of filling the memory.
             {"1:2000000000", range},
             {"1:65537", range},
             {"1:99999999999999999999", range},
             {"1:40000,1:40000", range},
         }) {
        SCOPED_TRACE(text);
        List list;
        const char* input = text;  // clang before 16 cannot capture a structured binding
        EXPECT_EQ(failure_of([&] { leccmd::read_partial_list(input, list); }), failure);
    }
}

// The third field is an exponent of two: 3 gives 8, 30 gives 1 << 30, and -1 gives 1. An empty
// field between slashes keeps its old value, but a slash at the very end reads as 0, so "100/"
// sets f to 0. In "100//3" the 3 has no effect, while "100//3/4" takes the 4 and gives 16.
TEST(VoicingGrammar, PeakStatistics) {
    struct Case {
        const char* text;
        int n;
        double f;
        int m;
    };
    for (const Case& c : {
             Case{"100/2.5/3", 100, 2.5, 8},
             {"/4", 200, 4, 2},
             {"100/2.5/-1", 100, 2.5, 1},
             {"100", 100, 5, 2},
             {"100//3", 100, 5, 2},
             {"100//3/4", 100, 5, 16},
             {"100/", 100, 0, 2},
             {"/7/30", 200, 7, 1 << 30},
         }) {
        SCOPED_TRACE(c.text);
        // These starting values reappear in the results wherever the text leaves a field out.
        int n = 200, m = 2;
        double f = 5;
        leccmd::read_peak_statistics(c.text, n, f, m);
        EXPECT_EQ(n, c.n);
        EXPECT_EQ(f, c.f);
        EXPECT_EQ(m, c.m);
    }
    int n = 0, m = 0;
    double f = 0;
    // 30 is the largest exponent allowed, since 1 << 31 does not fit a 32-bit int.
    EXPECT_EQ(failure_of([&] { leccmd::read_peak_statistics("1/2/31", n, f, m); }),
              key_failure("leccmd:parameterranged", 0.0, 30.0, "-vu_peakst", 31.0));
    // A number too large for an int is reported as 2147483647, so it is refused and does not wrap
    // round to a small exponent.
    EXPECT_EQ(failure_of([&] { leccmd::read_peak_statistics("1/2/99999999999", n, f, m); }),
              key_failure("leccmd:parameterranged", 0.0, 30.0, "-vu_peakst", 2147483647.0));
}

// An upper limit too close to the lower one is raised by one percent: 5010 becomes 5010 * 1.01 =
// 5060.1. With "12000" the kept upper limit of 12000 equals the lower and becomes 12120. Wider
// ranges stay as given.
TEST(VoicingGrammar, FrequencyRange) {
    struct Case {
        const char* text;
        float lo, hi;
    };
    for (const Case& c : {
             Case{"5000,5010", 5000, 5060.1f},
             {"3000", 3000, 12000},
             {"12000", 12000, 12120},
             {"3000,8000", 3000, 8000},
         }) {
        SCOPED_TRACE(c.text);
        float lo = 4000, hi = 12000;
        leccmd::read_voicing_range(c.text, lo, hi);
        EXPECT_EQ(lo, c.lo);
        // The raised limit is a rounded float product, and floats near 12120 are about 0.001
        // apart, so exact equality would be too strict.
        EXPECT_NEAR(hi, c.hi, 1e-3);
    }
}

// "-vu_rep" takes decibels and stores the factor 10^(x/20): -6 gives 0.501187 and 6 gives
// 1.995262. mVuRepFlag is 0 for the first and 1 for the second, and it also follows whether the
// "-vu_repset" list has entries. A second "-vu_repset" replaces the first list.
TEST(VoicingOptions, Fields) {
    check_fields({
        {{"-vu_repset", "1,3:5,8"}, {{"mAnalysis[0].mVuRepset", "[1,3,4,5,8]"}, {"mAnalysis[0].mVuRepFlag", "1"}}},
        {{"-vu_repset", "5:3"}, {{"mAnalysis[0].mVuRepset", "[]"}, {"mAnalysis[0].mVuRepFlag", "0"}}},
        {{"-vu_repset", "1,2", "-vu_repset", "7"}, {{"mAnalysis[0].mVuRepset", "[7]"}}},
        {{"-vu_rep", "-6"}, {{"mAnalysis[0].mVuRep", "~0.501187"}, {"mAnalysis[0].mVuRepFlag", "0"}}},
        {{"-vu_rep", "6"}, {{"mAnalysis[0].mVuRep", "~1.995262"}, {"mAnalysis[0].mVuRepFlag", "1"}}},
        {{"-vu_dem", "8"}, {{"mAnalysis[0].mVuDem", "8"}}},
        {{"-vu_dem", "3"}, {{"mAnalysis[0].mVuDem", "3"}}},
        {{"-vu_fr", "5000,5010"}, {{"mAnalysis[0].mVuFrLo", "5000"}, {"mAnalysis[0].mVuFrHi", "~5060.1"}}},
        {{"-vu_peakst", "100/2.5/3"},
         {{"mAnalysis[0].mVuPeakstN", "100"}, {"mAnalysis[0].mVuPeakstF", "2.5"}, {"mAnalysis[0].mVuPeakstM", "8"}}},
        {{"-keepUV", "dT"}, {{"mAnalysis[0].mKeepUVD", "1"}, {"mAnalysis[0].mKeepUVT", "1"}}},
        {{"-keepUV", "t"}, {{"mAnalysis[0].mKeepUVD", "0"}, {"mAnalysis[0].mKeepUVT", "1"}}},
        {{"-vu_f0lim", "80,400"}, {{"mAnalysis[0].mVuF0lim", "\"80\""}, {"mAnalysis[0].mVuF0limHi", "\"400\""}}},
        {{"-vu_f0lim", "80"}, {{"mAnalysis[0].mVuF0lim", "\"80\""}, {"mAnalysis[0].mVuF0limHi", "\"\""}}},
        {{"-Vuf", "a.txt", "-vuf", "b.txt"}, {{"mInput[0].mVufFile", "\"a.txt\""}, {"mInput[1].mVufFile", "\"b.txt\""}}},
        {{"-vu_nument", "44000", "-vu_rth", "1", "-vu_fac", "0", "-vu_res", "2"},
         {{"mAnalysis[0].mVuNument", "44000"},
          {"mAnalysis[0].mVuRth", "1"},
          {"mAnalysis[0].mVuFac", "0"},
          {"mAnalysis[0].mVuRes", "1"}}},
        {{"-vu_errlev", "e", "-vu_remix", "r", "-output_vuf"},
         {{"mAnalysis[0].mVuErrlev", "\"e\""}, {"mAnalysis[0].mVuRemix", "\"r\""}, {"mAnalysis[0].mOutputVuf", "1"}}},
    });
}

TEST(VoicingOptions, Failures) {
    std::vector<krvtest::FailureCase> cases{
        {{"-vu_repset", "0"}, scan_error("-vu_repset:: partial numbers need to be >=1")},
        {{"-vu_repset", "3:"}, scan_error("-vu_repset::range specification error")},
        {{"-vu_repset", "1:2000000000"}, scan_error("-vu_repset::range specification error")},
        {{"-vu_repsetA", "1"}, krvtest::unknown_option("-vu_repsetA")},
        {{"-vu_dem", "12"}, scan_error("leccmd:parameterranged(0,11,-vu_dem,12)")},
        {{"-vu_dem", "-1"}, scan_error("leccmd:parameterranged(0,11,-vu_dem,-1)")},
        {{"-vu_peakst", "1/2/31"}, scan_error("leccmd:parameterranged(0,30,-vu_peakst,31)")},
        {{"-keepUV", "x"}, scan_error("leccmd:parametermissing(-keepUV)")},
        {{"-keepUV", "-Z"}, scan_error("leccmd:parametermissing(-keepUV)")},
        {{"-vu_rep", "x"}, scan_error("leccmd:parametermissing(-vu_rep)")},
        {{"-vu_nument", "1"}, scan_error("leccmd:parameterrangef(2,44000,-vu_nument,1)")},
        {{"-vu_rth", "2"}, scan_error("leccmd:parameterrangef(0,1,-vu_rth,2)")},
        {{"-vu_fac", "50000"}, scan_error("leccmd:parameterrangef(0,40000,-vu_fac,50000)")},
    };
    // 4 to 7 are within 0 to 11 but contain the bit of value 4, which is refused, while 3 and 8
    // pass. 12 contains it too, yet is reported as out of range. The text brings its own line end,
    // so two are expected with the one from scan_error.
    for (const char* n : {"4", "5", "6", "7"})
        cases.push_back({{"-vu_dem", n}, scan_error(std::string("invalid parameter bit 4 set in -vu_dem ") + n + "\n")});
    check_failures(cases);
}

}  // namespace

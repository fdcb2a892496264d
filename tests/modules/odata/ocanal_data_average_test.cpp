// Averaging over time segments: the segment texts (list and file forms, their errors), the
// accumulator and the averaged pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "modules/odata/ocanal-data_average.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "test_support.h"

namespace {

class AverageSegments : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }

    std::string file(const std::string& text) {
        const std::string path = (dir.path() / "segments.txt").string();
        std::ofstream(path) << text;
        return path;
    }
    // The text of the fatal error that parsing the segments raises, empty when none.
    std::string failure(const std::string& text) {
        try {
            parse_average_segments(text);
        } catch (const krv_2_99_94::KRVError& error) {
            return error.what();
        }
        return {};
    }

    krvtest::TempDir dir;
};

TEST_F(AverageSegments, ListFormGivesOneSegment) {
    const double kHuge = std::ldexp(1.0, 62);
    struct Case {
        const char* text;
        std::vector<AverageSegment> segments;
    };
    const Case cases[] = {
        {"0.25,0.75", {{0.25, 0.75}}},
        {"0.5 1.5", {{0.5, 1.5}}},
        {"0.5;;1.5/9", {{0.5, 1.5}}},  // the second token's leading number; later ones are dropped
        {"-1,2", {{-1.0, 2.0}}},
        {"0.5", {{0.5, kHuge}}},  // no end: the end of the run
        {"", {}},                 // the whole run
        {" ,;/ ", {}},            // separators only: the whole run as well
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_average_segments(c.text), c.segments);
    }
}

TEST_F(AverageSegments, FileFormGivesEveryPair) {
    EXPECT_EQ(parse_average_segments(file("0.1 0.3\n0.5 0.9\n")),
              (std::vector<AverageSegment>{{0.1, 0.3}, {0.5, 0.9}}));
    EXPECT_EQ(parse_average_segments(file("0.1 0.3")), (std::vector<AverageSegment>{{0.1, 0.3}}));
}

TEST_F(AverageSegments, BadTextsAreFatal) {
    auto text_of = [](const char* key, auto... args) {
        std::string text;
        format_string(text, lang_getmessage(key), args...);
        return text;
    };
    const std::string name = (dir.path() / "segments.txt").string();
    struct Case {
        std::string contents;  // empty: the list form "1.5,0.5"
        std::string expected;
    };
    const Case cases[] = {
        {"", text_of("ocanal-data:av_invalidsegmentinfo", 1.5, 0.5, "commandline")},
        {"0.1 0.3\n0.5\n", text_of("leccmd:avsegfileinpair", name.c_str())},
        {"0.1 0.3\n0.2 0.9\n", text_of("general:badtimeorder", name.c_str())},
        {"0.1 0.3\n0.3 0.9\n", text_of("general:badtimeorder", name.c_str())},
        {"0.5 0.4\n", text_of("ocanal-data:av_invalidsegmentinfo", 0.5, 0.4, name.c_str())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents);
        const std::string text = c.contents.empty() ? failure("1.5,0.5") : failure(file(c.contents));
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
    const std::string missing = failure((dir.path() / "none.txt").string());
    EXPECT_NE(missing.find("none.txt"), std::string::npos) << missing;
}

TEST(AverageAccumulator, MeanMaximumAndDeviation) {
    // Two frames of amplitude and phase pairs: amplitudes 1 and 3 in pair 0, 2 and 2 in pair 1.
    std::vector<float> triples(6, 0.0f);
    const float first[] = {1.0f, 0.3f, 2.0f, -1.0f};
    const float second[] = {3.0f, 0.1f, 2.0f, 2.0f};
    accumulate_pairs(triples, first, 4, false);
    accumulate_pairs(triples, second, 4, false);
    float out[4];
    averaged_pairs(triples, 2, 2, 1, out);
    EXPECT_FLOAT_EQ(out[0], 2.0f);
    EXPECT_FLOAT_EQ(out[1], std::sqrt(2.0f));  // divisor c - 1 = 1
    EXPECT_FLOAT_EQ(out[2], 2.0f);
    EXPECT_FLOAT_EQ(out[3], 0.0f);
    averaged_pairs(triples, 2, 2, 2, out);
    EXPECT_FLOAT_EQ(out[0], 3.0f);
    EXPECT_FLOAT_EQ(out[2], 2.0f);
}

TEST(AverageAccumulator, PackedComplexFramesCountTheUnpackedBins) {
    // B = 3: DC 3, bin 1 = 3 + 4i, highest real -2 in the imaginary slot of pair 0.
    std::vector<float> triples(9, 0.0f);
    const float packed[] = {3.0f, -2.0f, 3.0f, 4.0f, 7.0f, 7.0f};
    accumulate_pairs(triples, packed, 6, true);
    float out[6];
    averaged_pairs(triples, 3, 1, 1, out);
    EXPECT_FLOAT_EQ(out[0], 3.0f);
    EXPECT_FLOAT_EQ(out[2], 5.0f);
    EXPECT_FLOAT_EQ(out[4], 2.0f);
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(out[2 * k + 1], 0.0f);  // one frame: no deviation
}

}  // namespace

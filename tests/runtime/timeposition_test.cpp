/*
 * Tests TimePosition, which holds a time in seconds, in samples or in both, with 2^62 marking a
 * field as unset. A text fills one of the fields, and assigning at a rate derives the other from
 * it. The last test covers which texts count as times at all.
 */
#include "runtime/timeposition.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A power of two is exact in a double, so both marks can be compared with ==.
constexpr int64_t kUnset = int64_t(1) << 62;
constexpr double kUnsetSeconds = 4611686018427387904.0;

TEST(TimePosition, FreshPositionIsUnset) {
    TimePosition p;
    EXPECT_EQ(p.seconds, kUnsetSeconds);
    EXPECT_EQ(p.samples, kUnset);
    EXPECT_EQ(TimePosition::kUnsetSamples, 4611686018427387904LL);
}

TEST(TimePosition, ReadsSecondsOrSamples) {
    // A decimal point or a final s means seconds; other numbers are samples, even 1e3.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, and 1e30 is limited to INT64_MAX.
    struct Case {
        const char* text;
        double seconds;
        int64_t samples;
    } cases[] = {
        {"1.5s", 1.5, kUnset},  {"44100", kUnsetSeconds, 44100}, {".25", 0.25, kUnset},
        {"2s", 2.0, kUnset},    {"-3", kUnsetSeconds, -3},       {"1e3", kUnsetSeconds, 1000},
        {"1e5", kUnsetSeconds, 100000}, {"22050", kUnsetSeconds, 22050}, {"2E2", kUnsetSeconds, 200},
        {"9007199254740993", kUnsetSeconds, 9007199254740993}, {"1e30", kUnsetSeconds, INT64_MAX},
        {"-1e30", kUnsetSeconds, INT64_MIN},
    };
    for (const Case& c : cases) {
        TimePosition p = TimePosition::fromText(c.text);
        EXPECT_EQ(p.seconds, c.seconds) << c.text;
        EXPECT_EQ(p.samples, c.samples) << c.text;
    }
}

TimePosition make(double seconds, int64_t samples) {
    TimePosition p;
    p.seconds = seconds;
    p.samples = samples;
    return p;
}

TEST(TimePosition, AssignAtRate) {
    // 1.5 seconds at 44100 give 66150 samples; 44100 samples give 1 second.
    struct Case {
        TimePosition source;
        double rate;
        double seconds;
        int64_t samples;
    } cases[] = {
        {make(1.5, kUnset), 44100, 1.5, 66150},
        {make(kUnsetSeconds, 44100), 44100, 1.0, 44100},
        {make(0.00001, kUnset), 44100, 0.00001, 0},
        {make(0.625, kUnset), 4, 0.625, 2},  // 2.5 rounds to even
        {make(0.875, kUnset), 4, 0.875, 4},  // 3.5 rounds to even
        {make(1.0, 5), 44100, 1.0, 5},       // both set: copied
        {make(kUnsetSeconds, kUnset), 44100, kUnsetSeconds, kUnset},
        {make(0, kUnset), -1, 0, 0},
        {make(1e300, kUnset), 44100, 1e300, kUnset},  // too far to count: stays unset
        {make(-1e300, kUnset), 44100, -1e300, -kUnset},
        {make(NAN, kUnset), 44100, NAN, kUnset},
    };
    for (const Case& c : cases) {
        TimePosition p;
        p.assignAtRate(c.source, c.rate);
        // NaN is not equal to itself, so EXPECT_EQ would fail here.
        if (std::isnan(c.seconds)) {
            EXPECT_TRUE(std::isnan(p.seconds));
        } else {
            EXPECT_EQ(p.seconds, c.seconds) << c.source.seconds;
        }
        EXPECT_EQ(p.samples, c.samples) << c.source.seconds;
    }
}

TEST(TimePosition, TimeTexts) {
    for (const char* text : {"", "1,5", "1e3", " -2.5E-3 ", "1.5s", "-.5s", "+3"})
        EXPECT_TRUE(is_time_text(text)) << '"' << text << '"';
    // One s is accepted, but only directly after a number and at the end.
    for (const char* text : {"s", "es", "1.5sx", "1ss", "10ms", "1:30", "x"})
        EXPECT_FALSE(is_time_text(text)) << '"' << text << '"';
}

}  // namespace

/*
 * Pins down how the number readers treat text: how far they read, what junk gives and where
 * out-of-range values end up. The floating-point cases share one table that checks both value and
 * end offset.
 */
#include "runtime/cnumber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(CNumber, ReadsAsStrtodDoesInTheCLocale) {
    // consumed counts leading blanks, so "  -1.25e2x" stops at 9. An exponent or hex prefix
    // without digits is given back: "1e" and "0x" both end after 1 character.
    struct Case {
        const char* text;
        double value;
        int consumed;
    } cases[] = {
        {"0.5", 0.5, 3},     {"  -1.25e2x", -125, 9}, {"+.5", 0.5, 3},     {"1e", 1, 1},
        {"1,5", 1, 1},       {"abc", 0, 0},           {"--1", 0, 0},       {"", 0, 0},
        {"0x10", 16, 4},     {"0x", 0, 1},            {"1e999", HUGE_VAL, 5}, {"-1e999", -HUGE_VAL, 6},
        {"1e-999", 0, 6},    {"0.000001e-400", 0, 13}, {"inf", HUGE_VAL, 3},
    };
    for (const Case& c : cases) {
        const char* end = nullptr;
        double v = krv::c_strtod(c.text, &end);
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
    }
    EXPECT_TRUE(std::isnan(krv::c_atof("nan")));
    EXPECT_EQ(krv::c_strtof("0.1", nullptr), 0.1f);
}

TEST(CNumber, Integers) {
    EXPECT_EQ(krv::c_atoi(" 42abc"), 42);
    EXPECT_EQ(krv::c_atoi("-7.9"), -7);
    EXPECT_EQ(krv::c_atoi("x"), 0);
    // Out-of-range integers are expected to stick at the limit rather than wrap.
    EXPECT_EQ(krv::c_atoi("99999999999"), std::numeric_limits<int>::max());
    EXPECT_EQ(krv::c_atoll("9223372036854775807"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(krv::c_atoll("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(krv::c_atoll("99999999999999999999"), std::numeric_limits<int64_t>::max());
    const char* text = "12 3";
    const char* end = nullptr;
    EXPECT_EQ(krv::c_strtoll(text, &end), 12);
    EXPECT_EQ(end, text + 2);
}

}  // namespace

#include "dsp/rand48.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The generator follows the C library's 48-bit family seeded with 1, without sharing its state.
TEST(Rand48, SameSequenceAsTheLibraryFamilySeededWithOne) {
    Rand48 r;
    EXPECT_EQ(r.state(), 0x1330Eu);
    srand48(1);
    for (int i = 0; i < 1000; ++i) {
        const long expected = lrand48();
        const double u = r.next();
        ASSERT_EQ(u, expected / 2147483648.0) << i;
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

TEST(Rand48, ObjectsDoNotShareState) {
    Rand48 a, b;
    const double first = a.next();
    a.next();
    EXPECT_EQ(b.next(), first);
    srand48(77);
    lrand48();
    Rand48 c;
    EXPECT_EQ(c.next(), first);
}

}  // namespace

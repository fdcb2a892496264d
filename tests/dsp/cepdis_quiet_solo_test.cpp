// A quiet run prints nothing when the normal matrix of the cepstrum fit fails.
#include <gtest/gtest.h>

#include "dsp/cepdis.h"
#include "runtime/langmessages.h"
#include "test_support.h"

TEST(CepdisQuiet, NoWarning) {
    set_quiet();
    float F[] = {500.0f, 2000.0f}, A[] = {2.0f, 3.0f}, W[] = {1.0f, -5.0f};
    norvix::Vector<float> c(5, 1.0f);
    krvtest::CapturedErrors errors;
    cepdis_param(norvix::VectorSlice<float>(W, 2), norvix::VectorSlice<float>(F, 2), 44100.0f,
                 norvix::VectorSlice<float>(A, 2), c);
    for (int k = 0; k < c.size(); ++k) EXPECT_EQ(c[k], 0.0f);
    EXPECT_EQ(errors.text(), "");
}

/*
 * Checks how amplitude components (false) and phase components (true) take over values through
 * copying and assignComponent, and what clear leaves behind. The vector, the part bits in mCont,
 * the domain flag and the energy factor are compared one by one, because the operations do not
 * treat them alike. Storage is compared too: a copy must not share the buffer of its source.
 */
#include "modules/analysis/envcomponent.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/krverror.h"

namespace {

std::vector<float> values(const norvix::Vector<float>& v) { return std::vector<float>(v.begin(), v.end()); }

TEST(EnvComponent, CopiesTakeValuesOrientationAndEveryFieldOfTheirKind) {
    EnvComponent<false> amplitude;
    amplitude.mvPart = norvix::Vector<float>({1.0f, 2.0f, 3.0f}, true);
    amplitude.mCont = 15;
    amplitude.mIsLog = 1;
    amplitude.mEnergyNormFact = 0.25f;
    EnvComponent<false> copy;
    // Eight elements are more than the three copied, so the assignment can reuse this buffer; the
    // pointer taken here is compared afterwards.
    copy.mvPart = norvix::Vector<float>(8, 0.0f);
    const float* storage = copy.mvPart.data();
    copy = amplitude;
    EXPECT_EQ(values(copy.mvPart), values(amplitude.mvPart));
    EXPECT_TRUE(copy.mvPart.isColumn());
    EXPECT_EQ(copy.mCont, 15);
    EXPECT_EQ(copy.mIsLog, 1);
    EXPECT_EQ(copy.mEnergyNormFact, 0.25f);
    EXPECT_FALSE(copy.mvPart.sharesStorageWith(amplitude.mvPart));
    EXPECT_EQ(copy.mvPart.data(), storage);  // the target keeps its own storage
    EnvComponent<false> constructed(amplitude);
    EXPECT_EQ(constructed.mEnergyNormFact, 0.25f);
    EXPECT_FALSE(constructed.mvPart.sharesStorageWith(amplitude.mvPart));

    EnvComponent<true> phase;
    phase.mvPart = norvix::Vector<float>{0.5f, -0.5f};
    phase.mCont = 5;
    EnvComponent<true> phaseCopy;
    phaseCopy = phase;
    EXPECT_EQ(values(phaseCopy.mvPart), values(phase.mvPart));
    EXPECT_FALSE(phaseCopy.mvPart.isColumn());
    EXPECT_EQ(phaseCopy.mCont, 5);
}

TEST(EnvComponent, ClearEmptiesButKeepsTheStorage) {
    EnvComponent<false> c;
    c.mvPart = norvix::Vector<float>(64, 1.0f);
    // Sets the text flag so that clear has something to reset; mIsLog is set as well, but clear
    // leaves it at 1.
    c.mvPart.setText(true);
    c.mCont = 15;
    c.mIsLog = 1;
    const int capacity = c.mvPart.capacity();
    c.clear();
    EXPECT_EQ(c.mvPart.size(), 0);
    EXPECT_FALSE(c.mvPart.text());
    EXPECT_EQ(c.mCont, 0);
    EXPECT_EQ(c.mvPart.capacity(), capacity);
    EXPECT_EQ(c.mIsLog, 1);
}

TEST(EnvComponent, AssignComponentTakesTheSourceAndChecksTheEnergyFactor) {
    norvix::Vector<float> source({1.0f, 2.0f, 3.0f, 4.0f}, true);
    EnvComponent<false> c;
    // The source may be an expression: the doubled values arrive with the column orientation of
    // source.
    c.assignComponent(source * 2.0f, 15, true, 0.5f);
    EXPECT_EQ(values(c.mvPart), (std::vector<float>{2, 4, 6, 8}));
    EXPECT_TRUE(c.mvPart.isColumn());
    EXPECT_EQ(c.mCont, 15);
    EXPECT_EQ(c.mIsLog, 1);
    EXPECT_EQ(c.mEnergyNormFact, 0.5f);

    // A strided view; a factor of exactly 1 (or below FLT_EPSILON) counts as not initialised,
    // and the error comes after values, parts and domain were replaced.
    const norvix::VectorSlice<float> everyOther(source.data(), 4, 2);
    // Half of FLT_EPSILON added to 1 is a tie that rounds back to 1.0f, so the second factor tests
    // the same value as the first.
    for (float factor : {1.0f, 1.0f + 0.5f * FLT_EPSILON, 0.0f, -2.0f}) {
        SCOPED_TRACE(factor);
        try {
            c.assignComponent(everyOther, 5, false, factor);
            FAIL() << "no error";
        } catch (const krv_2_99_94::KRVError& e) {
            EXPECT_STREQ(e.what(), "EnvComponent<IS_PHASE==false>::assignComponent::enerNormFact not initialized");
            EXPECT_EQ(e.category(), 48);
            EXPECT_EQ(e.exitValue(), -1);
        }
        // The slice spans four elements in steps of two, so it yields source[0] and source[2].
        EXPECT_EQ(values(c.mvPart), (std::vector<float>{1, 3}));
        EXPECT_EQ(c.mCont, 5);
        EXPECT_EQ(c.mIsLog, 0);
        // The factor is the one field the failed call leaves alone; 0.5 is still there from the
        // first assignment.
        EXPECT_EQ(c.mEnergyNormFact, 0.5f);
        // Back to 1, so that the next pass can again see the failing call set the flag to 0.
        c.mIsLog = 1;
    }

    EnvComponent<true> phase;
    // Phase components are assigned without a domain or an energy factor, so no factor check
    // applies.
    phase.assignComponent(source, 10);
    EXPECT_EQ(values(phase.mvPart), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(phase.mCont, 10);
}

}  // namespace

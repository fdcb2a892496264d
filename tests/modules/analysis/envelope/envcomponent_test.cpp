/*
 * Checks the arithmetic of envelope components and the fast logarithm beneath it. A component
 * joins a vector of values with part bits in mCont, and an amplitude component also has a domain
 * flag: adding is a sum in the log domain and a product in the linear one, with a conversion when
 * the two differ. Refused operations must leave the target as it was, except assignComponent with
 * a bad energy factor, which throws after replacing the values. The last tests pin down where the
 * four-lane logarithm departs from the library, since longer vectors pass through both.
 */
#include "modules/analysis/envelope/envcomponent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/krverror.h"

namespace {

using Floats = std::vector<float>;
using krv_2_99_94::KRVError;

std::vector<float> values(const norvix::Vector<float>& v) { return std::vector<float>(v.begin(), v.end()); }

// Appends value by value, so an empty list gives an empty vector; the orientation is set at the
// end and defaults to row.
norvix::Vector<float> vec(const Floats& v, bool column = false) {
    norvix::Vector<float> out;
    for (float x : v) out.push_back(x);
    out.setOrientation(column);
    return out;
}

// Sets the fields directly and so skips the checks of assignComponent, which lets tests start from
// any mix of parts and domain. The factor of 0.5 is one that assignComponent would accept.
EnvComponent<false> amplitude(const Floats& v, int parts, bool isLog) {
    EnvComponent<false> c;
    c.mvPart = vec(v);
    c.mCont = parts;
    c.mIsLog = isLog ? 1 : 0;
    c.mEnergyNormFact = 0.5f;
    return c;
}

EnvComponent<true> phase(const Floats& v, int parts) {
    EnvComponent<true> c;
    c.mvPart = vec(v);
    c.mCont = parts;
    return c;
}

// The message of the KRVError that f throws (category 48, exit value -1); empty when none.
template <class F>
std::string errorOf(F&& f) {
    // Only KRVError is caught; an exception of another type leaves the helper and fails the
    // calling test.
    try {
        f();
    } catch (const KRVError& e) {
        EXPECT_EQ(e.category(), 48);
        EXPECT_EQ(e.exitValue(), -1);
        return e.what();
    }
    return {};
}

// The tolerance is relative above 1 and absolute below it: with 1e-6, a wanted 32 allows 3.2e-5
// and a wanted 0.25 allows 1e-6. Infinities are compared exactly. On a wrong length ASSERT_EQ
// returns from this helper before an index can run past the end, but the calling test carries on.
void expectNear(const norvix::Vector<float>& got, const std::vector<double>& want, double relative) {
    ASSERT_EQ(got.size(), int(want.size()));
    for (int k = 0; k < got.size(); ++k) {
        if (std::isinf(want[k])) {
            EXPECT_EQ(got[k], want[k]) << "bin " << k;
        } else {
            EXPECT_NEAR(got[k], want[k], relative * std::max(1.0, std::fabs(want[k]))) << "bin " << k;
        }
    }
}

TEST(EnvComponent, CopiesTakeValuesOrientationAndEveryFieldOfTheirKind) {
    EnvComponent<false> amplitude;
    amplitude.mvPart = norvix::Vector<float>({1.0f, 2.0f, 3.0f}, true);
    amplitude.mCont = 15;
    amplitude.mIsLog = 1;
    amplitude.mEnergyNormFact = 0.25f;
    EnvComponent<false> copy;
    copy.mvPart = norvix::Vector<float>(8, 0.0f);
    const float* storage = copy.mvPart.data();
    copy = amplitude;
    EXPECT_EQ(values(copy.mvPart), values(amplitude.mvPart));
    EXPECT_TRUE(copy.mvPart.isColumn());
    EXPECT_EQ(copy.mCont, 15);
    EXPECT_EQ(copy.mIsLog, 1);
    EXPECT_EQ(copy.mEnergyNormFact, 0.25f);
    EXPECT_FALSE(copy.mvPart.sharesStorageWith(amplitude.mvPart));
    // Keeping the buffer holds here because the target had room for eight values and needs three.
    EXPECT_EQ(copy.mvPart.data(), storage);  // the target keeps its own storage
    EnvComponent<false> constructed(amplitude);
    EXPECT_EQ(constructed.mEnergyNormFact, 0.25f);
    EXPECT_FALSE(constructed.mvPart.sharesStorageWith(amplitude.mvPart));

    EnvComponent<true> phase;
    // The braced list gives a row vector, the opposite of the amplitude case above, so both
    // orientations are seen to be copied.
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
    c.mvPart.setText(true);
    c.mCont = 15;
    c.mIsLog = 1;
    // The capacity is read before clear and must be the same afterwards, though the size drops to
    // 0: the vector can be refilled without allocating.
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
    c.assignComponent(source * 2.0f, 15, true, 0.5f);
    EXPECT_EQ(values(c.mvPart), (std::vector<float>{2, 4, 6, 8}));
    EXPECT_TRUE(c.mvPart.isColumn());
    EXPECT_EQ(c.mCont, 15);
    EXPECT_EQ(c.mIsLog, 1);
    EXPECT_EQ(c.mEnergyNormFact, 0.5f);

    // A strided view; a factor of exactly 1 (or below FLT_EPSILON) counts as not initialised,
    // and the error comes after values, parts and domain were replaced.
    const norvix::VectorSlice<float> everyOther(source.data(), 4, 2);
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
        // Each failing call has still stored the new values, parts and domain, so a caller that
        // catches the error holds a changed component with its old energy factor.
        EXPECT_EQ(values(c.mvPart), (std::vector<float>{1, 3}));
        EXPECT_EQ(c.mCont, 5);
        EXPECT_EQ(c.mIsLog, 0);
        EXPECT_EQ(c.mEnergyNormFact, 0.5f);
        c.mIsLog = 1;
    }

    EnvComponent<true> phase;
    phase.assignComponent(source, 10);
    EXPECT_EQ(values(phase.mvPart), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(phase.mCont, 10);
}

// ---- parts

constexpr const char* kAddExists = "EnvComponent<IS_PHASE==false>::addComponent:: cannot add component that exists already \n";
// Messages are compared whole: the one for adding has a space before its newline and this one has
// none.
constexpr const char* kRemMissing =
    "EnvComponent<IS_PHASE==false>::remComponent:: cannot remove component that is not present\n";

// Parts are bits: 5 is 0101 and 10 is 1010, so they join to 15, while 4 is already contained in 5.
// Adding needs bits that are all absent, and removing needs bits that are present.
TEST(EnvComponent, PartsAreAddedAndRemovedOnlyWhenTheyFit) {
    struct Case {
        const char* name;
        bool add;
        int parts, bits;
        const char* error;  // null: accepted
        int wantParts;
    };
    const Case cases[] = {
        {"add 10 to 5", true, 5, 10, nullptr, 15},
        {"add 4 to 5", true, 5, 4, kAddExists, 5},
        {"add 1 to 15", true, 15, 1, kAddExists, 15},
        {"remove 5 from 15", false, 15, 5, nullptr, 10},
        {"remove 5 from 10", false, 10, 5, kRemMissing, 10},
        {"remove 15 from 15", false, 15, 15, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvComponent<false> target = amplitude({1.0f, 2.0f, 4.0f}, c.parts, true);
        // A bare vector has no domain of its own; with the target in the log domain its values are
        // simply added or subtracted.
        const norvix::Vector<float> source = vec({0.5f, 0.25f, 1.0f});
        const std::string error = errorOf([&] {
            if (c.add) {
                target.addComponent(source, c.bits);
            } else {
                target.remComponent(source, c.bits);
            }
        });
        EXPECT_EQ(error, c.error ? c.error : "");
        EXPECT_EQ(target.mCont, c.wantParts);
        // Removing the last part, 15 from 15, still subtracts and leaves the difference in place;
        // mCont drops to 0 but the values are not emptied.
        const Floats changed = c.add ? Floats{1.5f, 2.25f, 5.0f} : Floats{0.5f, 1.75f, 3.0f};
        EXPECT_EQ(values(target.mvPart), c.error ? Floats({1.0f, 2.0f, 4.0f}) : changed);
    }

    // Phase components: the other's values and parts, with their own prefixes.
    EnvComponent<true> p = phase({1.0f, -1.0f}, 5);
    // Here the part bits come from the other component instead of an argument.
    p.addComponent(phase({0.5f, 0.5f}, 10));
    EXPECT_EQ(values(p.mvPart), (Floats{1.5f, -0.5f}));
    EXPECT_EQ(p.mCont, 15);
    // The phase prefixes differ between the two operations, <true> for adding and <IS_PHASE==true>
    // for removing. The values of 9 would stand out if a refused call had touched the data.
    EXPECT_EQ(errorOf([&] { p.addComponent(phase({9.0f, 9.0f}, 4)); }),
              "EnvComponent<true>::addComponent:: cannot add component that exists already \n");
    p.remComponent(phase({0.5f, 0.5f}, 10));
    EXPECT_EQ(values(p.mvPart), (Floats{1.0f, -1.0f}));
    EXPECT_EQ(p.mCont, 5);
    EXPECT_EQ(errorOf([&] { p.remComponent(phase({9.0f, 9.0f}, 10)); }),
              "EnvComponent<IS_PHASE==true>::remComponent:: cannot remove component that is not present\n");
    EXPECT_EQ(values(p.mvPart), (Floats{1.0f, -1.0f}));
    EXPECT_EQ(p.mCont, 5);
}

// The target keeps its own domain and the other component is converted to it. For the second
// value, 4 and 2, this gives 6 for two logs, 8 for two linear components, 4 + ln 2 for log plus
// linear and 4 * exp(2) for linear plus log.
TEST(EnvComponent, ValuesCombineByDomain) {
    struct Case {
        const char* name;
        bool thisLog, otherLog;
        std::vector<double> want;  // this {2, 4, 8, 16, 32} plus other {1, 2, 0.5, 4, 0.25}
    };
    const Case cases[] = {
        {"log + log adds", true, true, {3, 6, 8.5, 20, 32.25}},
        {"linear + linear multiplies", false, false, {2, 8, 4, 64, 8}},
        // blocks of four through the four-lane routines, the fifth value through the library
        {"log + linear adds the logarithms",
         true,
         false,
         {2, 4 + std::log(2.0), 8 + std::log(0.5), 16 + std::log(4.0), 32 + std::log(0.25)}},
        {"linear + log multiplies by the exponentials",
         false,
         true,
         {2 * std::exp(1.0), 4 * std::exp(2.0), 8 * std::exp(0.5), 16 * std::exp(4.0), 32 * std::exp(0.25)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Five values are one block of four and one left over, so each conversion runs both of its
        // routines. Parts 10 and 5 do not overlap, which the add requires.
        EnvComponent<false> target = amplitude({2, 4, 8, 16, 32}, 10, c.thisLog);
        const EnvComponent<false> other = amplitude({1, 2, 0.5f, 4, 0.25f}, 5, c.otherLog);
        target.addComponent(other);
        EXPECT_EQ(target.mCont, 15);
        EXPECT_EQ(target.mIsLog, c.thisLog ? 1 : 0);
        expectNear(target.mvPart, c.want, 1e-6);
        // Removing the same component again gives the values back.
        target.remComponent(other);
        EXPECT_EQ(target.mCont, 10);
        expectNear(target.mvPart, {2, 4, 8, 16, 32}, 1e-6);
    }
}

TEST(EnvComponent, AnEmptyComponentTakesTheSourceAsItIs) {
    // Whatever the domain flag says: no logarithm added, nothing multiplied.
    for (bool isLog : {false, true}) {
        SCOPED_TRACE(isLog);
        EnvComponent<false> target = amplitude({}, 0, isLog);
        // 0 and -1 have no finite logarithm, so a conversion slipped in on the way would be
        // obvious in the result.
        target.addComponent(vec({3.0f, 0.0f, -1.0f}, true), 5);
        EXPECT_EQ(values(target.mvPart), (Floats{3.0f, 0.0f, -1.0f}));
        EXPECT_TRUE(target.mvPart.isColumn());
        EXPECT_EQ(target.mCont, 5);
    }

    // An integer sequence, a strided view and a formula are sources too.
    EnvComponent<false> sequence = amplitude({}, 0, true);
    // The range includes both ends: 2 to 5 is four values, and adding 0 to 3 then gives 2, 4, 6,
    // 8.
    sequence.addComponent(norvix::Range<>(2, 5), 1);
    EXPECT_EQ(values(sequence.mvPart), (Floats{2, 3, 4, 5}));
    sequence.addComponent(norvix::Range<>(0, 3), 4);
    EXPECT_EQ(values(sequence.mvPart), (Floats{2, 4, 6, 8}));
    const norvix::Vector<float> buffer = vec({1, 9, 2, 9, 3, 9, 4, 9});
    // Every second element of buffer is 1, 2, 3, 4, which brings 2, 4, 6, 8 back to 1, 2, 3, 4.
    // Taking bit 1 out of 5 leaves 4, so the next add of 2 fits.
    sequence.remComponent(norvix::VectorSlice<float>(buffer.data(), 8, 2), 1);
    EXPECT_EQ(values(sequence.mvPart), (Floats{1, 2, 3, 4}));
    // The formula has eight values but only the first four, 2, 10, 3 and 10, are read, giving 3,
    // 12, 6 and 14.
    sequence.addComponent(buffer + 1.0f, 2);
    EXPECT_EQ(values(sequence.mvPart), (Floats{3, 12, 6, 14}));

    // A source with more than one row and column is refused by the vector library, before any change.
    EnvComponent<false> empty = amplitude({}, 0, true);
    norvix::Matrix<float> square(2, 2, 1.0f);
    // errorOf does not help here: the vector library throws its own norvix::error, not a KRVError.
    try {
        empty.addComponent(square, 5);
        FAIL() << "no error";
    } catch (const norvix::error& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "adjustment of orientation failed for 2d argument object Vector<>::operator=(OBJS)"),
                  std::string::npos)
            << e.what();
    }
    // The part bits must not be recorded for values that never arrived.
    EXPECT_EQ(empty.mCont, 0);
    EXPECT_EQ(empty.mvPart.size(), 0);
}

// The part bits would fit in both calls, 5 being absent from 10 and 2 being present in it, so the
// length alone causes the refusal.
TEST(EnvComponent, ShortSourcesAreRefusedBeforeAnyChange) {
    EnvComponent<false> target = amplitude({1, 2, 3}, 10, true);
    const norvix::Vector<float> shortSource = vec({1, 1});
    EXPECT_EQ(errorOf([&] { target.addComponent(shortSource, 5); }),
              "EnvComponent<IS_PHASE==false>::addComponent:: the source holds fewer values than the component\n");
    EXPECT_EQ(errorOf([&] { target.remComponent(shortSource, 2); }),
              "EnvComponent<IS_PHASE==false>::remComponent:: the source holds fewer values than the component\n");
    EXPECT_EQ(values(target.mvPart), (Floats{1, 2, 3}));
    EXPECT_EQ(target.mCont, 10);
    // A longer source is read as far as the component goes.
    target.addComponent(vec({1, 1, 1, 1}), 5);
    EXPECT_EQ(values(target.mvPart), (Floats{2, 3, 4}));
}

// Parts and lengths are compared before the domain, so a pair that fails on both counts reports
// the mismatch. Minus infinity is replaced by -FLT_MAX before subtracting, which keeps the result
// finite: 0 minus -inf gives +FLT_MAX.
TEST(EnvComponent, DifferenceOfLogComponents) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        EnvComponent<false> a, b;
        const char* error;
        Floats want;
    };
    const char* kMismatch = "EnvComponent::remComponent:: cannot subtract envelope components that do not match\n";
    const char* kNotLog =
        "operator-(const EnvComponent&, const EnvComponent&) can only be applied to amplitude components in log "
        "representation\n";
    const Case cases[] = {
        {"log - log", amplitude({3, 1}, 15, true), amplitude({1, 4}, 15, true), nullptr, {2, -3}},
        {"-inf counts as -FLT_MAX", amplitude({-inf, 0}, 15, true), amplitude({0, -inf}, 15, true), nullptr,
         {-3.4028235e38f, 3.4028235e38f}},
        {"different parts", amplitude({3, 1}, 15, true), amplitude({1, 4}, 10, true), kMismatch, {}},
        {"different parts come before the domain", amplitude({3, 1}, 15, true), amplitude({1, 4}, 10, false), kMismatch, {}},
        {"different lengths", amplitude({3, 1}, 15, true), amplitude({1}, 15, true), kMismatch, {}},
        {"one linear", amplitude({3, 1}, 15, true), amplitude({1, 4}, 15, false), kNotLog, {}},
        {"both linear", amplitude({3, 1}, 15, false), amplitude({1, 4}, 15, false), kNotLog, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with a recognisable 7, so a refused difference can be seen to have stored
        // nothing.
        EnvComponent<false> result = amplitude({7}, 3, true);
        // The subtraction stands inside the lambda, so the error is caught whether it comes from
        // operator- or from the assignment. 0.25 passes the energy factor check and cannot be the
        // cause.
        EXPECT_EQ(errorOf([&] { result.assignComponent(c.a - c.b, 15, true, 0.25f); }), c.error ? c.error : "");
        EXPECT_EQ(values(result.mvPart), c.error ? Floats{7} : c.want);
    }

    // Phase components have no domain to check, but unequal parts, 15 against 5, are refused with
    // the same message.
    const EnvComponent<true> pa = phase({1.0f, 2.0f}, 15), pb = phase({0.5f, 3.0f}, 15);
    EnvComponent<true> difference;
    difference.assignComponent(pa - pb, 15);
    EXPECT_EQ(values(difference.mvPart), (Floats{0.5f, -1.0f}));
    EXPECT_EQ(errorOf([&] { difference.assignComponent(pa - phase({0.5f, 3.0f}, 5), 15); }), kMismatch);
}

// ---- the four-lane logarithm

TEST(FastLog4f, AgreesWithTheNaturalLogarithm) {
    // Spans nearly the whole range of normal floats, with 1, where the logarithm is 0, and values
    // on both sides of it.
    const float inputs[] = {1.0f, 2.0f, 2.7182817f, 1e-30f, 3.4e38f, 0.5f, 1.2299999f, 1.2300001f, 10.0f, 1e-3f, 123456.0f, 0.75f};
    for (float x : inputs) {
        float lanes[4] = {x, x, x, x}, out[4];
        fastLog4f(lanes, out);
        const double want = std::log(double(x));
        for (int k = 0; k < 4; ++k) {
            // The error is held to 2e-7 of the result, or to 2e-7 itself when the logarithm is
            // smaller than 1, so values near 1 are not judged by a vanishing tolerance.
            EXPECT_NEAR(out[k], want, 2e-7 * std::max(1.0, std::fabs(want))) << x;
            EXPECT_EQ(out[k], fastLogf(x)) << x;  // the scalar twin gives the same bits
        }
    }
}

TEST(FastLog4f, SpecialInputs) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float x;
        double want;  // NaN: the lane is NaN
        double tolerance;
    };
    // The routine splits the bits into exponent and mantissa without testing for special values.
    // Zero has exponent field 0, hence -127 ln 2, about -88.03, not -inf. The denormal 1e-40 is
    // about 0.0085 of FLT_MIN, which is read as mantissa 1.0085. For -1 the sign adds 256 to the
    // field 127, giving 383 and a result near 177.4.
    const Case cases[] = {
        {"zero gives -127 ln 2", 0.0f, -127 * std::log(2.0), 1e-3},
        // exponent 0 with the mantissa read as 1.m
        {"a denormal", 1e-40f, -127 * std::log(2.0) + std::log1p(1e-40 / std::ldexp(1.0, -126)), 1e-4},
        {"+inf gives +inf", inf, inf, 0},
        {"NaN gives NaN", nan, nan, 0},
        // the sign bit counts as exponent bits: finite values without meaning
        {"-1 reads exponent 383", -1.0f, (383 - 127) * 0.6931472, 1e-3},
        {"-inf reads exponent 511", -inf, (511 - 127) * 0.6931472, 1e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The special value sits in lanes 0 and 2 with 1 and 2 beside it, which shows that it does
        // not disturb its neighbours.
        const float lanes[4] = {c.x, 1.0f, c.x, 2.0f};
        float out[4];
        fastLog4f(lanes, out);
        EXPECT_EQ(out[1], 0.0f);
        EXPECT_NEAR(out[3], 0.6931472f, 1e-7);
        for (int k : {0, 2}) {
            // NaN is unequal to itself and infinity has no usable difference, so both need a check
            // of their own before the tolerance is used.
            if (std::isnan(c.want)) {
                EXPECT_TRUE(std::isnan(out[k]));
            } else if (std::isinf(c.want)) {
                EXPECT_EQ(out[k], c.want);
            } else {
                EXPECT_NEAR(out[k], c.want, c.tolerance);
            }
        }
    }
}

TEST(FastLog4f, VectorLogarithmsTakeBlocksOfFourThenTheLibrary) {
    // 1025 zeros: the first 1024 through the four-lane routine, the last through the library.
    EnvComponent<false> target = amplitude({}, 0, true);
    // A component source brings its domain along, so even an empty log target takes the logarithms
    // of linear values, unlike a bare vector, which is stored as it is.
    const EnvComponent<false> zeros = amplitude(Floats(1025, 0.0f), 5, false);
    target.addComponent(zeros);
    ASSERT_EQ(target.mvPart.size(), 1025);
    // The same input of 0 gives about -88.03 inside a block of four and -inf in the remainder. A
    // change of the block size or of the vector length therefore changes the values at the end.
    for (int k = 0; k < 1024; ++k) ASSERT_NEAR(target.mvPart[k], -88.0297, 1e-3) << k;
    EXPECT_EQ(target.mvPart[1024], -std::numeric_limits<float>::infinity());

    // The exponential likewise: blocks of four through the vector kernel.
    EnvComponent<false> linear = amplitude({}, 0, false);
    // The logarithms run from -3 to 3: the first four, -3 to 0, fill one block and the last three
    // are left to the library. The tolerance below is relative, as the results reach from about
    // 0.05 to 20.
    Floats logs(7);
    for (int k = 0; k < 7; ++k) logs[k] = -3.0f + k;
    linear.addComponent(amplitude(logs, 5, true));
    for (int k = 0; k < 7; ++k) EXPECT_NEAR(linear.mvPart[k], std::exp(logs[k]), 2e-6 * std::exp(logs[k])) << k;
}

}  // namespace

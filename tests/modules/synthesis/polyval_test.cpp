/*
 * Checks polyval, which evaluates a polynomial, highest power first, at each element of a vector
 * and writes into a result supplied by the caller. The tests cover the values with and without the
 * centring pair mu, the orientation given to the result, and the errors for unusable arguments.
 * They also pin down side effects: the text printed when a result structure is passed, and what
 * the result holds after an error.
 */
#include "modules/synthesis/polyval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "norvix/norvix_error.h"
#include "norvix/norvix_matrix.h"

namespace {

norvix::Vector<float> row(std::initializer_list<float> values) { return norvix::Vector<float>(values); }

TEST(Polyval, EvaluatesByHornerWithAndWithoutCentring) {
    struct Case {
        norvix::Vector<double> p;
        float x;
        bool withMu;
        // First case by Horner: 2 * 3 - 1 = 5, then 5 * 3 + 0.5 = 15.5. A constant polynomial must
        // ignore x, even at 1e30.
        float expected;
    } cases[] = {
        {{2.0, -1.0, 0.5}, 3.0f, false, 15.5f},
        {{1.0, 0.0}, 5.0f, false, 5.0f},
        {{1.0, 0.0}, 5.0f, true, 2.0f},  // (5 - 1) / 2
        {{7.25}, -3.0f, false, 7.25f},
        {{7.25}, 1e30f, false, 7.25f},
    };
    const norvix::Vector<float> mu = row({1.0f, 2.0f});
    for (const Case& c : cases) {
        norvix::Vector<float> x = row({c.x});
        norvix::Vector<float> y(1);
        polyval(c.p, x, y, nullptr, c.withMu ? &mu : nullptr);
        EXPECT_FLOAT_EQ(y[0], c.expected) << "x = " << c.x;
    }
}

TEST(Polyval, ResultTakesTheOrientationOfTheArgumentAndMayBeAMatrixColumn) {
    // The third argument makes x a column, which the result must take over.
    norvix::Vector<float> x(3, 0.0f, true);
    x[0] = 1.0f;
    x[1] = 2.0f;
    x[2] = -1.0f;
    // The fill value 9 shows whether writing through the reference to column 1 spills into column
    // 0.
    norvix::Matrix<float> m(3, 2, 9.0f);
    norvix::VectorRef<float> column = m.column(1);
    polyval(norvix::Vector<double>{1.0, 1.0, 1.0}, x, column);
    EXPECT_TRUE(column.isColumn());
    EXPECT_FLOAT_EQ(m(0, 1), 3.0f);
    EXPECT_FLOAT_EQ(m(1, 1), 7.0f);
    EXPECT_FLOAT_EQ(m(2, 1), 1.0f);
    EXPECT_FLOAT_EQ(m(0, 0), 9.0f);

    norvix::Vector<float> y(3);
    // Starts with the opposite orientation to the argument, so the check fails unless polyval
    // resets it.
    y.setOrientation(true);
    polyval(norvix::Vector<double>{2.0}, row({1.0f, 2.0f, 3.0f}), y);
    EXPECT_FALSE(y.isColumn());
}

TEST(Polyval, RefusesAnEmptyPolynomialAndAShortMu) {
    norvix::Vector<float> x = row({1.0f});
    norvix::Vector<float> y(1);
    try {
        polyval(norvix::Vector<double>(), x, y);
        // Without this line a call that throws nothing would pass unnoticed.
        FAIL() << "no error for an empty polynomial";
    } catch (const norvix::error& e) {
        EXPECT_NE(std::string(e.what()).find("polyval:InvalidP -- P  must be a vector.\n"), std::string::npos);
    }
    const norvix::Vector<float> mu = row({1.0f});
    try {
        polyval(norvix::Vector<double>{4.0, 1.0}, x, y, nullptr, &mu);
        FAIL() << "no error for a one-element mu";
    } catch (const norvix::error& e) {
        EXPECT_NE(std::string(e.what()).find("polyval ::  mu parameter needs to have at least 2 elements\n"),
                  std::string::npos);
    }
    EXPECT_FLOAT_EQ(y[0], 4.0f);  // already filled with the leading coefficient
}

TEST(Polyval, AResultStructureOnlyEarnsANotice) {
    norvix::Vector<float> x = row({0.5f, 2.0f});
    norvix::Vector<float> plain(2), noticed(2);
    polyval(norvix::Vector<double>{3.0, -2.0, 1.0}, x, plain);
    PolyResult result;
    // Capturing starts after the plain call, so the exact comparison covers the output of the
    // second call alone.
    testing::internal::CaptureStderr();
    polyval(norvix::Vector<double>{3.0, -2.0, 1.0}, x, noticed, &result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "polyval:: PolyResult struct argument not yet supported !\n");
    EXPECT_EQ(plain[0], noticed[0]);
    EXPECT_EQ(plain[1], noticed[1]);
}

TEST(Polyval, EmptyArgumentLeavesTheResultEmpty) {
    norvix::Vector<float> x, y;
    polyval(norvix::Vector<double>{1.0, 2.0}, x, y);
    EXPECT_TRUE(y.empty());
}

}  // namespace

/*
 * Exercises breakpoint functions from single lookups up to the table that holds one function per
 * parameter type. Lookups are checked on fixed points and then against reference, a search that
 * keeps no state, because a function remembers a cursor between calls and refills or combinations
 * must reset it. Most tests load points with fill and read them back with pointsOf, so whole
 * functions compare as plain vectors. The text file and table tests use a fixture that writes
 * files to a directory, and errors are compared by their full text.
 */
#include "runtime/settings/brkpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "paramfile_fixture.h"

using krv_2_99_94::InternalError;
using krvtest::catalogueText;
using krvtest::errorText;
using krvtest::fatalText;

namespace {

using Points = std::vector<std::pair<double, double>>;

void fill(BPF& f, const Points& points) {
    f.clear();
    for (const auto& [t, v] : points) f.push_back({t, v});
}

Points pointsOf(const BPF& f) {
    Points out;
    for (const BPFPoint& p : f) out.emplace_back(p.time, p.value);
    return out;
}

// The text of the InternalError that f throws.
template <class F>
std::string internalErrorText(F&& f) {
    try {
        f();
    } catch (const InternalError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        return e.what();
    }
    // Reached only when f returns normally. An exception of another type is not caught here and
    // ends the test by itself.
    ADD_FAILURE() << "expected an InternalError";
    return {};
}

TEST(BPFLookup, InterpolatesAndHoldsTheEnds) {
    BPF f;
    // Time 0.5 lies before the first point and takes its value 0, time 1.5 is halfway between 0
    // and 10 and gives 5, and time 3 lies past the last point and keeps 10.
    fill(f, {{1, 0}, {2, 10}});
    EXPECT_EQ(f.valueAt(0.5, false), 0);
    EXPECT_EQ(f.valueAt(1.5, false), 5);
    EXPECT_EQ(f.valueAt(3, true), 10);

    fill(f, {{0, 7}});
    for (bool earlier : {false, true}) {
        EXPECT_EQ(f.valueAt(-5, earlier), 7);
        EXPECT_EQ(f.valueAt(5, earlier), 7);
    }
}

TEST(BPFLookup, StepsPickASide) {
    BPF f;
    // Two points at the same time form a step. At exactly that time the flag decides: true takes
    // the value before the jump, 0, and false the value after it, 10. Away from the step the flag
    // makes no difference.
    fill(f, {{1, 0}, {1, 10}});
    EXPECT_EQ(f.valueAt(1, true), 0);
    EXPECT_EQ(f.valueAt(1, false), 10);
    EXPECT_EQ(f.valueAt(0.9, true), 0);
    EXPECT_EQ(f.valueAt(1.1, false), 10);
    EXPECT_EQ(f.valueAt(1, true), 0);  // back again after moving past the step
}

TEST(BPFLookup, EmptyFunctionIsAnInternalError) {
    BPF f;
    EXPECT_NE(internalErrorText([&] { f.valueAt(0, true); }), "");
}

// The value at t without any cursor, from the definition.
double reference(const Points& p, double t, bool earlier) {
    // k counts the points that lie before t, including those at t when the later side is wanted,
    // so p[k - 1] and p[k] enclose t. With points (1, 0) and (1, 10) at t = 1, the earlier side
    // stops at k = 0 and returns 0, while the later side runs to k = 2 and returns 10.
    size_t k = 0;
    while (k < p.size() && (earlier ? p[k].first < t : p[k].first <= t)) ++k;
    if (k == 0) return p.front().second;
    if (k == p.size()) return p.back().second;
    auto [ta, va] = p[k - 1];
    auto [tb, vb] = p[k];
    if (tb < t) return vb;
    if (t < ta) return va;
    if (ta == tb) return earlier ? va : vb;
    // The results are compared with exact equality, so regrouping this arithmetic could change the
    // last bit and fail the test.
    return (vb * (t - ta) + va * (tb - t)) / (tb - ta);
}

TEST(BPFLookup, CursorNeverChangesTheResult) {
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> unit(0, 1);
    BPF f, other;
    for (int round = 0; round < 200; ++round) {
        // Times on a coarse grid so that steps (equal times) are common.
        Points points;
        // Times start at a whole number from -2 to 1 and advance by 0, 0.5 or 1; an advance of 0
        // makes a step.
        double t = std::floor(unit(random) * 4) - 2;
        int n = 1 + static_cast<int>(unit(random) * 8);
        for (int i = 0; i < n; ++i) {
            points.emplace_back(t, std::floor(unit(random) * 100));
            t += std::floor(unit(random) * 3) * 0.5;
        }
        // Round 0 takes this branch, so f holds points before the first combination. The other
        // rounds add a one-point function to what the previous round left in f, and the freshly
        // drawn points are replaced by those read back from f, because the reference has to
        // describe what f now contains.
        if (round % 3 == 0) {
            fill(f, points);
        } else {
            // Refills and combinations must reset the cursor as well.
            Points extra = {{std::floor(unit(random) * 6) - 3, 1}};
            fill(other, extra);
            f.add(other);
            points = pointsOf(f);
        }
        // The thirty queries share one cursor and jump back and forth in time. About three in ten
        // hit a breakpoint time exactly, where the flag matters; the rest fall between -5 and 5
        // and so may lie outside the points.
        for (int q = 0; q < 30; ++q) {
            double at = unit(random) < 0.3 ? points[static_cast<size_t>(unit(random) * points.size())].first
                                           : unit(random) * 10 - 5;
            bool earlier = unit(random) < 0.5;
            ASSERT_EQ(f.valueAt(at, earlier), reference(points, at, earlier)) << "round " << round << " t " << at;
        }
    }
}

TEST(BPFCombination, UnionOfTimes) {
    enum Op { Add, Multiply, Subtract };
    // The result has a point at each time found in either operand, with the other operand
    // interpolated or held there. In the third case A is (1, 10), (3, 30) and B is (0, 1), (2, 2),
    // (4, 4): at time 1 B gives 1.5, so the sum is 11.5; at time 2 A gives 20, so the sum is 22;
    // at time 4 A holds 30, so the sum is 34.
    struct Case {
        Points a;
        Op op;
        Points b, result;
    } cases[] = {
        {{{0, 0}}, Add, {{0.5, 10}, {1.5, 20}}, {{0, 10}, {0.5, 10}, {1.5, 20}}},
        {{{0, 0}, {1, 0}, {2, 0}}, Add, {{0, 100}}, {{0, 100}, {1, 100}, {2, 100}}},
        {{{1, 10}, {3, 30}}, Add, {{0, 1}, {2, 2}, {4, 4}}, {{0, 11}, {1, 11.5}, {2, 22}, {3, 33}, {4, 34}}},
        {{{0, 2}}, Multiply, {{0, 1}, {1, 3}}, {{0, 2}, {1, 6}}},
        {{{0, 0}}, Subtract, {{0, 100}, {1, 200}}, {{0, -100}, {1, -200}}},
        {{}, Subtract, {{0, 5}, {1, 6}}, {{0, 5}, {1, 6}}},   // empty A takes B unchanged
        {{{0, 1}, {1, 2}}, Add, {}, {{0, 1}, {1, 2}}},        // empty B changes nothing
    };
    for (const Case& c : cases) {
        BPF a, b;
        fill(a, c.a);
        fill(b, c.b);
        if (!a.empty()) a.valueAt(100, true);  // leave the cursor somewhere
        if (c.op == Add) a.add(b);
        if (c.op == Multiply) a.multiply(b);
        if (c.op == Subtract) a.subtract(b);
        EXPECT_EQ(pointsOf(a), c.result);
        if (!c.result.empty()) {
            // Before the combination the cursor was sent past the last point. A query far before
            // the first one gives the first value only if that old position no longer counts.
            EXPECT_EQ(a.valueAt(-100, true), c.result.front().second);
        }
    }
}

TEST(BPFCombination, ConstantsAndSelf) {
    BPF f;
    fill(f, {{0, 1}, {1, 2}});
    // The constants apply in call order: (1 + 1) * 3 - 0.5 = 5.5 and (2 + 1) * 3 - 0.5 = 8.5.
    f.addConstant(1);
    f.multiplyConstant(3);
    f.subtractConstant(0.5);
    EXPECT_EQ(pointsOf(f), (Points{{0, 5.5}, {1, 8.5}}));
    // Here the operand is also the target, so points are read from the function being changed.
    // Each value must double exactly once: 5.5 to 11 and 8.5 to 17.
    f.add(f);
    EXPECT_EQ(pointsOf(f), (Points{{0, 11}, {1, 17}}));
}

TEST(BPFPushBack, RefusesPointsBeforeTheEnd) {
    BPF f;
    f.push_back({0, 0});
    f.push_back({1, 1});
    // A point at the same time as the last one is accepted, since steps depend on it. Only an
    // earlier time is refused, and the refused point must not be stored, so the size stays 3.
    f.push_back({1, 5});
    EXPECT_EQ(internalErrorText([&] { f.push_back({0.5, 2}); }),
              "Korvane::InternalError::BPF:push_back:: try to add a breakpoint at x=0.500000 before the end "
              "x=1.000000\n");
    EXPECT_EQ(f.size(), 3u);
}

// ---- Text files

class BPFTextFiles : public krvtest::ParamFileTest {};

TEST_F(BPFTextFiles, ReadsPoints) {
    BPF f;
    // The same points with both line endings. The second pass reads into a function that is
    // already filled, so reading has to replace the old points, not append to them.
    for (const char* content : {"0 1\n1 2\n1 3\n2 4\n", "0 1\r\n1 2\r\n1 3\r\n2 4\r\n"}) {
        write("f.txt", content);
        f.readTextFile("f.txt");
        EXPECT_EQ(pointsOf(f), (Points{{0, 1}, {1, 2}, {1, 3}, {2, 4}}));
        EXPECT_EQ(f.valueAt(1, false), 3);
    }
    // Lines starting with # are skipped, and text after the second number is ignored.
    write("g.txt", "# head\n0 1 extra\n");
    f.readTextFile("g.txt");
    EXPECT_EQ(pointsOf(f), (Points{{0, 1}}));
}

TEST_F(BPFTextFiles, BadFilesAreFatal) {
    // Each content stops the reading with a message. Times that go back report both values, here 2
    // and 1; a file with only comments and blank lines counts as empty; a missing number, a word,
    // or a NaN or infinity in either column reports the offending line. The explicit length 7 in
    // the last case keeps the zero bytes, which would otherwise end the string at once.
    struct Case {
        std::string content;
        std::string text;
    } cases[] = {
        {"0 1\n2 2\n1 3\n", catalogueText("general:badtimeorder2", "bad.txt", 2.0, 1.0)},
        {"# only\n\n", errorText("brkpf:fileempty")},
        {"0\n", catalogueText("brkpf:badline", "bad.txt", "0")},
        {"0 x\n", catalogueText("brkpf:badline", "bad.txt", "0 x")},
        {"0 1\nnan 2\n", catalogueText("brkpf:badline", "bad.txt", "nan 2")},
        {"0 1\ninf 2\n", catalogueText("brkpf:badline", "bad.txt", "inf 2")},
        {"0 1\n1 nan\n", catalogueText("brkpf:badline", "bad.txt", "1 nan")},
        {"0 1\n1 -inf\n", catalogueText("brkpf:badline", "bad.txt", "1 -inf")},
        {std::string("\0\0\x80?\0\0\xc8", 7), catalogueText("brkpf:badline", "bad.txt", "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        write("bad.txt", c.content);
        BPF f;
        EXPECT_EQ(fatalText([&] { f.readTextFile("bad.txt"); }), c.text);
    }
    BPF f;
    fill(f, {{0, 9}});
    EXPECT_EQ(fatalText([&] { f.readTextFile("none.txt"); }),
              catalogueText("util:bpopenerror", (dir + "/none.txt").c_str()));
    EXPECT_EQ(pointsOf(f), (Points{{0, 9}}));  // a file that does not open changes nothing
}

// ---- The table

class BPFTableTest : public krvtest::ParamFileTest {};

TEST_F(BPFTableTest, FreshTable) {
    BPFTable table;
    // One starting value per type, in enum order. Each is stored as a single point at time 0,
    // which a lookup holds for all times.
    const double initial[] = {0, 0, 0, 1, -1, -1, 512};
    for (int type = 0; type < BPT_NUM_TYPES; ++type) {
        EXPECT_EQ(pointsOf(table.slots[type]), (Points{{0, initial[type]}})) << type;
        EXPECT_EQ(table.valueAt(static_cast<BPTypeE>(type), 0, true), initial[type]);
    }
    // The default range is minus to plus 2 to the power 62. A double holds these values exactly,
    // so plain equality is enough.
    EXPECT_EQ(table.rangeStart, -4611686018427387904.0);
    EXPECT_EQ(table.rangeEnd, 4611686018427387904.0);
    EXPECT_TRUE(table.scratch[0].empty());
}

TEST_F(BPFTableTest, SetConstantReplacesAFile) {
    write("w.txt", "0 0.1\n1 0.2\n");
    BPFTable table;
    table.readFile(BPT_WINSIZE_IN1, "w.txt");
    EXPECT_EQ(table.slots[BPT_WINSIZE_IN1].size(), 2u);
    table.setConstant(BPT_WINSIZE_IN1, 0.05);
    EXPECT_EQ(pointsOf(table.slots[BPT_WINSIZE_IN1]), (Points{{0, 0.05}}));
}

TEST_F(BPFTableTest, RangeQueries) {
    BPFTable table;
    // The function rises by 10 per unit of time, so the range 2 to 4 spans the values 20 to 40.
    // Neither bound is a breakpoint, which means the extremes come from interpolation at the range
    // ends.
    fill(table.slots[BPT_TRANSPOSITION], {{0, 0}, {10, 100}});
    table.rangeStart = 2;
    table.rangeEnd = 4;
    EXPECT_DOUBLE_EQ(table.readBPmaxval(BPT_TRANSPOSITION), 40);
    EXPECT_DOUBLE_EQ(table.readBPminval(BPT_TRANSPOSITION), 20);

    BPFTable stretch;
    // A transposition of 1200 cents is an octave, a factor of 2, which multiplies the dilation of
    // 2 to give 4. With both functions constant, maximum and minimum agree.
    stretch.setConstant(BPT_DILATION, 2);
    stretch.setConstant(BPT_TRANSPOSITION, 1200);
    EXPECT_DOUBLE_EQ(stretch.readBPmaxval(BPT_DILATION, BPT_TRANSPOSITION, EffectiveStretchOp()), 4);
    EXPECT_DOUBLE_EQ(stretch.readBPminval(BPT_DILATION, BPT_TRANSPOSITION, EffectiveStretchOp()), 4);

    BPFTable total;
    total.setConstant(BPT_TRANSPOSITION, 100);
    total.setConstant(BPT_TRANSPOSITION_NC, -50);
    EXPECT_DOUBLE_EQ(total.readBPmaxval(BPT_TRANSPOSITION, BPT_TRANSPOSITION_NC, TotalTranspositionOp()), 50);
}

TEST_F(BPFTableTest, BothSidesOfAStepCount) {
    // The largest product, 3 * 2 = 6, exists only on one side of the step at time 1: after it in
    // the first case and before it in the second. Evaluating a single side would miss one of the
    // two.
    struct Case {
        Points dilation, transposition;
    } cases[] = {
        {{{1, 1}, {1, 3}, {2, 1}}, {{1, 0}, {1, 1200}, {2, 0}}},
        {{{0, 1}, {1, 3}, {1, 1}}, {{0, 0}, {1, 1200}, {1, 0}}},
    };
    for (const Case& c : cases) {
        BPFTable table;
        fill(table.slots[BPT_DILATION], c.dilation);
        fill(table.slots[BPT_TRANSPOSITION], c.transposition);
        EXPECT_DOUBLE_EQ(table.readBPmaxval(BPT_DILATION, BPT_TRANSPOSITION, EffectiveStretchOp()), 6);
        // Swapped roles find the same step from the other function's side.
        EXPECT_DOUBLE_EQ(table.readBPmaxval(BPT_TRANSPOSITION, BPT_DILATION,
                                            [](double cents, double d) { return EffectiveStretchOp()(d, cents); }),
                         6);
    }
}

TEST_F(BPFTableTest, EmptySlots) {
    BPFTable table;
    table.slots[BPT_DILATION].clear();
    EXPECT_EQ(internalErrorText([&] { table.readBPmaxval(BPT_DILATION); }),
              "Korvane::InternalError::readBPmaxval(BPTypeE type)called for empty BPF type");
    EXPECT_EQ(internalErrorText([&] { table.readBPminval(BPT_DILATION); }),
              "Korvane::InternalError::readBPminval(BPTypeE type)called for empty BPF type");
    // The emptied slot is passed first here and second in the next check; the message has to name
    // the position that was empty.
    EXPECT_EQ(internalErrorText([&] { table.readBPmaxval(BPT_DILATION, BPT_TRANSPOSITION, EffectiveStretchOp()); }),
              "Korvane::InternalError::readBPmaxval(BPTypeE type1, BPTypeE type2, const OP& op)::called for empty "
              "BPF type1");
    EXPECT_EQ(internalErrorText([&] { table.readBPminval(BPT_TRANSPOSITION, BPT_DILATION, EffectiveStretchOp()); }),
              "Korvane::InternalError::readBPminval(BPTypeE type1, BPTypeE type2, const OP& op)::called for empty "
              "BPF type2");
    EXPECT_NE(internalErrorText([&] { table.readMinInWindow(BPT_DILATION, 0, 1, true); }), "");
}

TEST_F(BPFTableTest, MinimumInAGrowingWindow) {
    // The search starts at time 0 and goes forward or backward. The first two cases share their
    // points, but only the forward search meets 0.02; backward there is nothing before time 0, so
    // its own value 0.1 remains. The third finds 0.01 at time 0.4, beyond a larger value at 0.09.
    // NaN points are passed over without ending the search. In the last case the value at 0 is
    // interpolated: (0.1 * 1 + 0.02 * 0.5) / 1.5 = 0.11 / 1.5.
    struct Case {
        Points points;
        bool forward;
        double minimum;
    } cases[] = {
        {{{0, 0.1}, {0.05, 0.02}, {1, 0.5}}, true, 0.02},
        {{{0, 0.1}, {0.05, 0.02}, {1, 0.5}}, false, 0.1},
        {{{0, 0.1}, {0.09, 0.5}, {0.4, 0.01}, {1, 1}}, true, 0.01},
        {{{0, 0.1}, {0.05, NAN}, {0.08, 0.02}, {1, 0.5}}, true, 0.02},
        {{{0, 0.1}, {0.05, NAN}, {1, 0.5}}, true, 0.1},
        {{{-0.05, 0.02}, {0, 0.1}}, false, 0.02},
        {{{-1, 0.02}, {0.5, 0.1}}, true, 0.11 / 1.5},  // the value at t itself
    };
    for (const Case& c : cases) {
        BPFTable table;
        fill(table.slots[BPT_WINSIZE_IN1], c.points);
        EXPECT_DOUBLE_EQ(table.readMinInWindow(BPT_WINSIZE_IN1, 0, 1, c.forward), c.minimum);
    }
}

}  // namespace

// Time-frequency regions: vertex simplification, the crossings of a cutting line, the inside
// bookkeeping of nested contours, distances to a contour, the boundary tables of ramp regions,
// and the reading of region files with the errors of both readers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "modules/filters/surface.h"
#include "paramfile_fixture.h"

namespace {

struct Point {
    double time, frequency;
};

// Passes start flag 0 for every vertex, so all of them fall into one contour. The contour number
// -1 is a placeholder that addVertex replaces. The result may have fewer vertices than the input,
// because repeats and collinear middles are dropped.
Surface polygon(const std::vector<Point>& points) {
    Surface s;
    for (const Point& p : points) s.addVertex({p.time, p.frequency, 0, -1});
    return s;
}

std::vector<Point> vertices_of(const Surface& s) {
    std::vector<Point> out;
    for (const SurfaceVertex& v : s.vertices) out.push_back({v.time, v.frequency});
    return out;
}

// The size check leaves only this helper, not the calling test, but it keeps the loop inside both
// vectors.
void expect_points(const std::vector<Point>& got, const std::vector<Point>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_DOUBLE_EQ(got[k].time, want[k].time) << k;
        EXPECT_DOUBLE_EQ(got[k].frequency, want[k].frequency) << k;
    }
}

// Frequencies where the vertical line at time t crosses the surface, as the filters cut it.
std::vector<double> cut_at(Surface& s, double t) {
    // The line passes through time t and runs along the frequency axis. The length of dy doesn't
    // matter to the tests, only its direction.
    CuttingLine line;
    line.x0 = t;
    line.dy = 100.0;
    std::vector<SurfaceVertex> points;
    // Contour -1 asks for the crossings of all contours; a number from 0 up restricts them to that
    // one.
    s.crossings(line, -1, points);
    std::vector<double> out;
    for (const SurfaceVertex& p : points) {
        EXPECT_DOUBLE_EQ(p.time, t);
        EXPECT_EQ(p.start, 0);
        out.push_back(p.frequency);
    }
    return out;
}

// Starts at the lower left corner and goes up first. The edge from the last vertex back to the
// first is implied, here and in the other contours.
const std::vector<Point> kRectangle{{0, 200}, {0, 2000}, {2, 2000}, {2, 200}};

}  // namespace

TEST(Surface, AddingVerticesDropsRepeatsAndCollinearMiddles) {
    struct Case {
        const char* name;
        std::vector<Point> added;
        std::vector<Point> kept;
    };
    // A middle vertex goes when the next one arrives: in the collinear run (1,0) is dropped on
    // adding (2,0), then (2,0) on adding (3,0). In the third case 1 + 1e-17 rounds to exactly 1.0
    // in double precision, so the vertex equals its predecessor.
    const Case cases[] = {
        {"three collinear", {{0, 0}, {1, 1}, {2, 2}}, {{0, 0}, {2, 2}}},
        {"a repeated vertex", {{0, 0}, {0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 0}, {1, 1}}},
        {"within 2^-52", {{1, 100}, {1 + 1e-17, 100}, {2, 300}}, {{1, 100}, {2, 300}}},
        {"a rectangle", kRectangle, kRectangle},
        {"collinear run", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}}, {{0, 0}, {3, 0}, {3, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Surface s = polygon(c.added);
        expect_points(vertices_of(s), c.kept);
        ASSERT_EQ(s.contourCount(), 1);
        EXPECT_EQ(s.contourStarts[0], 0);
        // Contour ends are inclusive indices: three kept vertices give start 0 and end 2.
        EXPECT_EQ(s.contourEnds[0], static_cast<int>(c.kept.size()) - 1);
        for (const SurfaceVertex& v : s.vertices) EXPECT_EQ(v.contour, 0);
    }
}

TEST(Surface, CrossingsOfTheVerticalLine) {
    struct Case {
        const char* name;
        std::vector<Point> contour;
        double time;
        std::vector<double> frequencies;
    };
    // Crossings are expected in ascending frequency. In the slanted case the edge from (0,0) to
    // (2,1000) is at 500 halfway, and the one from (2,3000) to (0,2000) at 2500. The vertex
    // (1,200) belongs to two edges but must appear once, next to the 100 of the closing edge.
    // Three collinear points shrink to two, which enclose nothing and give no crossings.
    const Case cases[] = {
        {"rectangle inside", kRectangle, 1.0, {200, 2000}},
        {"edge on the line at the begin", kRectangle, 0.0, {200, 2000}},
        {"edge on the line at the end", kRectangle, 2.0, {200, 2000}},
        {"outside", kRectangle, 2.5, {}},
        {"vertex on the line counts once", {{0, 100}, {1, 200}, {2, 100}}, 1.0, {100, 200}},
        {"apex vertex alone", {{0, 1000}, {1, 500}, {2, 1000}, {1, 1500}}, 0.0, {1000}},
        {"collinear: no edges", {{0, 0}, {1, 1}, {2, 2}}, 1.0, {}},
        {"slanted edges", {{0, 0}, {2, 1000}, {2, 3000}, {0, 2000}}, 1.0, {500, 2500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Surface s = polygon(c.contour);
        const std::vector<double> got = cut_at(s, c.time);
        // A wrong count stops the test before the loop indexes past the end of the shorter list.
        ASSERT_EQ(got.size(), c.frequencies.size());
        for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.frequencies[k], 1e-9);
    }
}

TEST(Surface, BandPolygons) {
    struct Case {
        const char* name;
        std::vector<std::array<double, 3>> lines;
        std::vector<Point> kept;
    };
    // Each line is time, lower and upper frequency. The polygon goes from a left apex along the
    // lower points to a right apex and back along the upper ones. An apex has the mean frequency
    // of the nearest line: 750 for 500 and 1000, 1100 for 200 and 2000. In the two-line case the
    // left apex stays although it lies on the closing edge, because vertices are not simplified
    // across the contour's start.
    const Case cases[] = {
        {"one line", {{1.5, 500, 1000}}, {{0, 750}, {1.5, 500}, {3, 750}, {1.5, 1000}}},
        // The right apex lies on the line of the last upper points and disappears.
        {"two lines", {{0, 200, 2000}, {3, 200, 2000}}, {{0, 1100}, {0, 200}, {3, 200}, {3, 2000}, {0, 2000}}},
        {"no line", {}, {{3, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Surface s;
        s.addBand(0.0, 3.0, c.lines);
        expect_points(vertices_of(s), c.kept);
    }
    Surface empty;
    empty.addBand(0.0, 3.0, {});
    // The single vertex left at 3 s has no edge, so even a line through it finds nothing.
    EXPECT_TRUE(cut_at(empty, 3.0).empty());
}

TEST(Surface, NestedContoursTakeTheHigherNumberedOne) {
    Surface s;
    // Contour 0: 0-3 s, 500-1500 Hz; contour 1 inside it: 1-2 s, 800-900 Hz.
    const std::vector<Point> outer{{0, 500}, {0, 1500}, {3, 1500}, {3, 500}};
    const std::vector<Point> inner{{1, 800}, {1, 900}, {2, 900}, {2, 800}};
    // The start flag is set on each contour's first vertex, which is what makes addVertex open a
    // new contour.
    for (const auto* contour : {&outer, &inner})
        for (size_t k = 0; k < contour->size(); ++k)
            s.addVertex({(*contour)[k].time, (*contour)[k].frequency, static_cast<uint8_t>(k == 0), -1});
    ASSERT_EQ(s.contourCount(), 2);
    // Vertices 0 to 3 are the outer contour and 4 to 7 the inner one, so index 5 must have been
    // numbered 1.
    EXPECT_EQ(s.vertices[5].contour, 1);

    CuttingLine line;
    line.x0 = 1.5;
    line.dy = 100.0;
    std::vector<SurfaceVertex> points;
    s.crossings(line, -1, points);
    ASSERT_EQ(points.size(), 4u);
    // Going up at 1.5 s the line meets 500, 800, 900 and 1500 Hz: into contour 0, into 1, out of
    // 1, out of 0.
    const int contours[] = {0, 1, 1, 0};
    // The active contour after each crossing. Leaving the inner one gives back the outer one, and
    // -1 means outside all of them.
    const int active[] = {0, 1, 0, -1};
    // Toggling keeps an inside state for each contour between calls, so it must be cleared before
    // a new walk along a line.
    s.clearInside();
    int a = -1;
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(points[k].contour, contours[k]) << k;
        // The active contour is passed in and its successor returned, so the result of one step
        // must feed the next.
        a = s.toggleContour(points[k].contour, a);
        EXPECT_EQ(a, active[k]) << k;
    }
    // One contour only: the crossings of contour 1.
    s.crossings(line, 1, points);
    // The vector still held four points from the previous call. Two now shows that crossings
    // replaces its contents rather than appending.
    ASSERT_EQ(points.size(), 2u);
    EXPECT_DOUBLE_EQ(points[0].frequency, 800.0);

    // Overlapping contours entered in either order.
    struct Step {
        int contour;
        int active;
    };
    // Entering 0 while inside 1 keeps 1 active, as the higher number wins. Leaving 1 then falls
    // back to 0, entering 2 takes over, and leaving 2 returns to 0 until that is left as well.
    const std::vector<Step> sequence{{1, 1}, {0, 1}, {1, 0}, {2, 2}, {2, 0}, {0, -1}};
    Surface three = s;
    // One vertex with the start flag opens contour 2, so that the number 2 in the sequence exists.
    three.addVertex({5, 0, 1, -1});
    three.clearInside();
    a = -1;
    for (const Step& step : sequence) {
        a = three.toggleContour(step.contour, a);
        EXPECT_EQ(a, step.active);
    }
}

TEST(Surface, DistanceToContour) {
    const Surface square = polygon({{0, 0}, {0, 1}, {1, 1}, {1, 0}});
    struct Case {
        double time, frequency, timeScale, freqScale;
        int contour;
        double distance;
    };
    // Each axis is divided by its scale before the distance is measured. At the centre a time
    // scale of 2 turns the 0.5 to the vertical edges into 0.25. In the last case the time distance
    // is 0.25 / 0.5 = 0.5, but the frequency distance is 0.5 / 200 = 0.0025 and wins. A point
    // outside gets a positive distance too, to a corner if that is nearest: the square root of 2
    // from (2,2). A contour number that doesn't exist gives -1.
    const Case cases[] = {
        {0.5, 0.5, 1, 1, 0, 0.5},   {0.5, 0.5, 2, 1, 0, 0.25}, {0.5, 0.9, 1, 1, 0, 0.1}, {2, 0.5, 1, 1, 0, 1.0},
        {2, 2, 1, 1, 0, std::sqrt(2.0)}, {0.5, 0.5, 1, 1, 1, -1.0}, {0.5, 0.5, 1, 1, -1, -1.0},
        {0.25, 0.5, 0.5, 200, 0, 0.0025},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(square.distanceToContour(c.time, c.frequency, c.timeScale, c.freqScale, c.contour), c.distance, 1e-12)
            << c.time << " " << c.frequency << " " << c.timeScale << " " << c.freqScale;
    // Simplified to two vertices, this contour has no edges to measure, so the answer is -1 even
    // for a point on the line.
    const Surface line = polygon({{0, 0}, {1, 1}, {2, 2}});
    EXPECT_EQ(line.distanceToContour(0.5, 0.5, 1, 1, 0), -1.0);
    // Zero scales count as 2^-52: far from the edges in scaled units.
    EXPECT_GT(square.distanceToContour(0.5, 0.5, 0, 0, 0), 1e10);
}

TEST(Surface, RampBoundaryTables) {
    Surface s = polygon({{0, 500}, {0, 1500}, {3, 1500}, {3, 500}});
    s.kind = Surface::kRamp;
    // The target time must lie within the region's 0 to 3 s, otherwise no ramp is set up.
    s.targetTime = 1.5;
    s.initGradientInfo();
    EXPECT_EQ(s.ramp, 1);
    EXPECT_EQ(s.smoothing, 0);
    const double eps = FLT_EPSILON;
    // The tables reach slightly past the contour, by a relative and an absolute epsilon: 501 times
    // FLT_EPSILON, about 6e-5 Hz, below 500.
    const double lo = 500 - 500 * eps - eps, hi = 1500 + 1500 * eps + eps;
    // Each vertex contributes a sample, so 500 and 1500 occur twice, once for each of the two
    // corners at that frequency.
    const std::vector<double> freqs{lo, 500, 500, 1500, 1500, hi};
    // Outside the contour both bounds collapse onto the target time, leaving no width. Inside they
    // are the edges at 0 and 3 s.
    const std::vector<double> left{1.5, 0, 0, 0, 0, 1.5};
    const std::vector<double> right{1.5, 3, 3, 3, 3, 1.5};
    ASSERT_EQ(s.sampleFreqs.size(), freqs.size());
    for (size_t k = 0; k < freqs.size(); ++k) {
        EXPECT_NEAR(s.sampleFreqs[k], freqs[k], 1e-9) << k;
        EXPECT_DOUBLE_EQ(s.leftBounds[k], left[k]) << k;
        EXPECT_DOUBLE_EQ(s.rightBounds[k], right[k]) << k;
    }

    // A triangle pointing right: the left boundary is the vertical edge, the right one slants.
    Surface triangle = polygon({{0, 0}, {0, 1000}, {2, 500}});
    triangle.kind = Surface::kRamp;
    triangle.targetTime = 1.0;
    triangle.initGradientInfo();
    ASSERT_EQ(triangle.ramp, 1);
    for (size_t k = 0; k < triangle.sampleFreqs.size(); ++k) {
        const double f = triangle.sampleFreqs[k];
        // The samples in the margin beyond the contour are skipped, since the edge formula below
        // holds only between 0 and 1000 Hz.
        if (f < 0 || f > 1000) continue;
        // Time of the slanted edge at this frequency: it rises from 0 at 0 Hz to 2 s at 500 Hz and
        // falls back to 0 at 1000 Hz.
        const double edge = f <= 500 ? f / 250.0 : (1000 - f) / 250.0;
        // The right bound never falls before the target. At 100 Hz the edge is at 0.4 s, so the
        // bound is 1.0; at 400 Hz it is the edge itself, 1.6.
        EXPECT_NEAR(triangle.rightBounds[k], std::max(1.0, edge), 1e-9) << f;
        EXPECT_NEAR(triangle.leftBounds[k], 0.0, 1e-9) << f;
    }
    // Ascending order is required, but equal neighbours are allowed because vertices can share a
    // frequency.
    for (size_t k = 1; k < triangle.sampleFreqs.size(); ++k)
        EXPECT_LE(triangle.sampleFreqs[k - 1], triangle.sampleFreqs[k]);
}

TEST(Surface, GradientFlags) {
    struct Case {
        int kind;
        double timeScale, freqScale, target;
        int smoothing, ramp;
    };
    // Smoothing needs the smoothed kind and at least one scale above zero; 1e-3 in frequency alone
    // is enough. A ramp needs its target within the region's 0 to 3 s: 3.5 and -0.1 switch it off,
    // while the end point 3.0 still counts.
    const Case cases[] = {
        {Surface::kSmoothed, 0.5, 200, 0, 1, 0}, {Surface::kSmoothed, 0, 0, 0, 0, 0},
        {Surface::kSmoothed, 0, 1e-3, 0, 1, 0},  {Surface::kPlain, 0.5, 200, 0, 0, 0},
        {Surface::kRamp, 0, 0, 3.5, 0, 0},       {Surface::kRamp, 0, 0, -0.1, 0, 0},
        {Surface::kRamp, 0.5, 200, 3.0, 0, 1},
    };
    for (const Case& c : cases) {
        Surface s = polygon({{0, 500}, {0, 1500}, {3, 1500}, {3, 500}});
        s.kind = c.kind;
        s.timeScale = c.timeScale;
        s.freqScale = c.freqScale;
        s.targetTime = c.target;
        // Preset to 1 so that the cases expecting 0 show that initGradientInfo clears the flag,
        // not just leaves it alone.
        s.smoothing = 1;
        s.initGradientInfo();
        EXPECT_EQ(s.smoothing, c.smoothing) << c.kind << " " << c.target;
        EXPECT_EQ(s.ramp, c.ramp) << c.kind << " " << c.target;
    }
}

class RegionFiles : public krvtest::ParamFileTest {};

TEST_F(RegionFiles, MissingTargetLineIsFatal) {
    // Contour 0 covers 0-1 s; contour 1 makes the region reach 3 s, so the target 2.5 s lies in
    // the region's time range but misses contour 0.
    const std::string text = krvtest::fatalText([] {
        read_region_text("R 2.5 0 3 0 0 100 1 100 1 0 , 3 0 2 100 3 100 3 0", "r.txt", RegionReader::Surface);
    });
    // Compared as a whole, with the closing newline, so any change to the wording in the program
    // must be made here too.
    EXPECT_EQ(text, "Surface::initGradientInfo -- Ramp traget does not intersect with curve\n");
}

TEST_F(RegionFiles, EntriesOfBothReaders) {
    struct Case {
        const char* text;
        RegionReader reader;
        std::vector<int> kinds;
        std::vector<int> vertexCounts;
        std::vector<double> begins, ends;
        std::vector<float> firstGains;
    };
    // Gains are written in dB and stored as linear amplitude factors: -6 dB is about 0.501, -20 dB
    // is 0.1.
    const float minus6 = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
    // A j or J entry is a vertex count, a gain and time-frequency pairs. L puts two scales before
    // the count, R a target time and a scale. An entry starting with a number is a band: begin,
    // number of lines, end, gain, then time, low and high for each line. So "0 1 3 -12 1.5 500
    // 1000" spans 0 to 3 s at -12 dB and becomes a four-vertex polygon. A comma adds a contour to
    // the same region, hence 4 + 3 = 7 vertices and an end of 5 s.
    const Case cases[] = {
        {"j 4 0 0 200 0 2000 2 2000 2 200", RegionReader::Denoise, {0}, {4}, {0}, {2}, {1.0f}},
        {"J 4 -6 0 200 0 2000 3 2000 3 200", RegionReader::Surface, {1}, {4}, {0}, {3}, {minus6}},
        {"0 2 2 0 0 200 2000 2 200 2000", RegionReader::Denoise, {0}, {5}, {0}, {2}, {1.0f}},
        {"0 1 3 -12 1.5 500 1000\n", RegionReader::Surface, {1}, {4}, {0}, {3}, {0.25118864f}},
        {"j 0 -6", RegionReader::Denoise, {0}, {0}, {Surface::kNever}, {-Surface::kNever}, {minus6}},
        {"j 3 -6 1 100 2 200 3 100\n  0.5 1 1.5 -6 1 0 10", RegionReader::Denoise, {0, 0}, {3, 4}, {1, 0.5},
         {3, 1.5}, {minus6, minus6}},
        {"L 0.5 200 4 -20 0 500 0 1500 3 1500 3 500", RegionReader::Surface, {2}, {4}, {0}, {3}, {0.1f}},
        {"l 0 0 4 -20 0 500 0 1500 3 1500 3 500 , 3 -6 4 1 4 2 5 1", RegionReader::Surface, {2}, {7}, {0}, {5},
         {0.1f}},
        {"R 1.5 1000 4 -20 0 500 0 1500 3 1500 3 500 J 3 0 0 0 1 1 2 0", RegionReader::Surface, {3, 1}, {4, 3},
         {0, 0}, {3, 2}, {0.1f, 1.0f}},
        // The text ends inside the second entry: that entry is dropped.
        {"J 4 -6 0 200 0 2000 3 2000 3 200 J", RegionReader::Surface, {1}, {4}, {0}, {3}, {minus6}},
        {"j 4 0 0 200 0 2000 2 2000 2 200 j", RegionReader::Denoise, {0}, {4}, {0}, {2}, {1.0f}},
        {"J 4 -6 0 200 0 2000 3 2000 3 200 L 0.5", RegionReader::Surface, {1}, {4}, {0}, {3}, {minus6}},
        {"J 4 -6 0 200 0 2000 3 2000 3 200 R 1 1 4", RegionReader::Surface, {1}, {4}, {0}, {3}, {minus6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<Surface> regions = read_region_text(c.text, "regions.txt", c.reader);
        ASSERT_EQ(regions.size(), c.kinds.size());
        for (size_t r = 0; r < regions.size(); ++r) {
            EXPECT_EQ(regions[r].kind, c.kinds[r]);
            EXPECT_EQ(regions[r].vertices.size(), static_cast<size_t>(c.vertexCounts[r]));
            // Begin and end are the smallest and largest vertex times over all contours. With no
            // vertices they stay at kNever and -kNever, an interval that contains no time.
            EXPECT_DOUBLE_EQ(regions[r].begin, c.begins[r]);
            EXPECT_DOUBLE_EQ(regions[r].end, c.ends[r]);
            ASSERT_FALSE(regions[r].gains.empty());
            EXPECT_FLOAT_EQ(regions[r].gains[0], c.firstGains[r]);
            // The logarithm is the natural one of the linear gain, not the dB value: 0.1 gives
            // about -2.303.
            EXPECT_FLOAT_EQ(regions[r].logGains[0], std::log(regions[r].gains[0]));
        }
    }
    const std::vector<Surface> two = read_region_text("l 0.5 200 4 -20 0 500 0 1500 3 1500 3 500 ,3 -6 1 1 1 2 2 1",
                                                      "two.txt", RegionReader::Surface);
    // The comma continues the region, so there is one region with two contours, each with its own
    // gain.
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].contourCount(), 2);
    EXPECT_EQ(two[0].gains.size(), 2u);
    // Set during reading, because both scales are above zero.
    EXPECT_EQ(two[0].smoothing, 1);
    EXPECT_DOUBLE_EQ(two[0].timeScale, 0.5);
    EXPECT_DOUBLE_EQ(two[0].freqScale, 200.0);
}

TEST_F(RegionFiles, BadFilesOfTheDenoiseReader) {
    struct Case {
        const char* text;
        std::string expected;
    };
    const std::string bad = krvtest::catalogueText("filtre-denois:badparameterfile", "d.txt");
    // Most entries break off or have a wrong token at a different field, so each read step is
    // covered. A number left over after a complete entry is an error, since it starts a band that
    // never continues. The order errors are a begin of 3 after an end of 2, a lower frequency of
    // 300 above an upper one of 200, and a second line at 0.5 s after one at 1 s.
    const Case cases[] = {
        {"", bad},
        {"  \n ", bad},
        {"j x", bad},
        {"j -1 0", bad},
        {"j 4 zz", bad},
        {"j 4", bad},
        {"j 2 0 0 100 1", bad},
        {"j 2 0 0 100 1 x", bad},
        {"j 4 0 0 200 0 2000 2 2000 2 200 0", bad},
        {"0 x", bad},
        {"x 1 2", bad},
        {"0 1 2", bad},
        {"0 -1 2 0", bad},
        {"0 1 2 0 0 200", bad},
        {"3 1 2 0 0 1 2", krvtest::catalogueText("general:badtimeorder", "d.txt")},
        {"0 1 2 0 0 300 200", krvtest::errorText("filtre:badfreqorder")},
        {"0 2 2 0 1 200 300 0.5 200 300", krvtest::errorText("filtre:badtimeorder")},
        // "l" and "r" are band entries for this reader.
        {"l 0.5 200 4 -20 0 500 0 1500 3 1500 3 500", bad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // With this reader every one of these errors is fatal, so the text is captured from the
        // fatal path and no exception is expected.
        EXPECT_EQ(krvtest::fatalText([&] { read_region_text(c.text, "d.txt", RegionReader::Denoise); }), c.expected);
    }
}

TEST_F(RegionFiles, BadFilesOfTheSurfaceReader) {
    struct Case {
        const char* text;
        std::string expected;
        bool fatal;  // else a ParameterFileError
    };
    const std::string bad = krvtest::catalogueText("filtre-surface:badparameterfile", "s.txt");
    // This reader has two ways to fail. A bad vertex list in an L or R entry is fatal, while the
    // other errors, including those in the header fields of L and in all of J, are thrown as
    // exceptions.
    const Case cases[] = {
        {"", bad, false},
        {"J x", bad, false},
        {"J -4 0", bad, false},
        {"J 4 x", bad, false},
        {"J 4 -6 0 200 x", bad, false},
        {"L 0.5 x", bad, false},
        {"L 0.5 200 -2 0", bad, false},
        {"L 0.5 200 4 x", bad, false},
        {"L 0.5 200 4 -20 0 500 x", bad, true},
        {"R 1 1 4 -20 0 500 0", bad, true},
        {"0 x", bad, false},
        {"0 2 x", bad, false},
        {"0 1 2 0 0 200", bad, false},
        {"3 1 2 0 0 1 2", krvtest::catalogueText("general:badtimeorder", "s.txt"), false},
        {"0 1 2 0 0 300 200", lang_getmessage("filtre:badfreqorder"), false},
        {"0 2 2 0 1 200 300 0.5 200 300", lang_getmessage("filtre:badtimeorder"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = [&] { read_region_text(c.text, "s.txt", RegionReader::Surface); };
        if (c.fatal) {
            EXPECT_EQ(krvtest::fatalText(read), c.expected);
            // Fatal cases are finished here; the exception check below would not fit them.
            continue;
        }
        try {
            read();
            // Without this a text that is read with no error would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const krv::ParameterFileError& e) {
            // The message follows the fixed prefix directly, with no separator between them.
            EXPECT_EQ(std::string(e.what()), "Korvane::ParameterFileErrorSurf_Filtre::fct_init" + c.expected);
            // Where a process status keeps only eight bits, as on POSIX systems, -1 appears as
            // 255.
            EXPECT_EQ(e.exitValue(), -1);
        }
    }
}

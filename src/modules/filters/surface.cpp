/*
 * Holds a region of the time-frequency plane as closed contours and answers geometric questions
 * about it. addVertex and addBand build the outline; crossings cuts it with a line, and
 * toggleContour follows such cuts to tell which contour is active. distanceToContour measures how
 * far a point lies from a contour's edges. For ramp regions initGradientInfo must run after the
 * outline and target time are set: it tabulates, through sampleBoundaries, where the contour ends
 * on either side of the target.
 */
#include "modules/filters/surface.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include "norvix/norvix_dense_vector.h"
#include "norvix/norvix_routines.h"
#include "runtime/langmessages.h"

// Contours are index ranges into vertices, both ends included. A vertex within kEps52 of the last
// one is dropped, unless it starts a contour.
void Surface::addVertex(SurfaceVertex v) {
    const int n = static_cast<int>(vertices.size());
    if (n > 0 && !v.start) {
        const SurfaceVertex& last = vertices.back();
        if (std::fabs(v.time - last.time) <= kEps52 && std::fabs(v.frequency - last.frequency) <= kEps52) return;
    }
    if (v.start || n == 0) {
        contourStarts.push_back(n);
        contourEnds.push_back(n);
        vertices.push_back(v);
    } else if (n == 1 || vertices.back().start) {
        vertices.push_back(v);
        contourEnds.back() = n;
    } else {
        const SurfaceVertex& p = vertices[n - 2];
        const SurfaceVertex& l = vertices[n - 1];
        // The cross product of the two steps is zero when they are parallel: (0,0), (1,1), (2,2)
        // gives 1 * 1 - 1 * 1 = 0, and the middle vertex is replaced in its slot, which leaves
        // contourEnds valid.
        const double c = std::fabs((l.time - p.time) * (v.frequency - l.frequency) -
                                   (l.frequency - p.frequency) * (v.time - l.time));
        if (c < kEps51) {
            // p, l and v on one line: l adds nothing to the outline.
            vertices[n - 1] = v;
        } else {
            vertices.push_back(v);
            contourEnds.back() = n;
        }
    }
    vertices.back().contour = contourCount() - 1;
}

// Each line holds a time, then two frequencies. The outline runs through the first frequencies, on
// to a point at bandEnd, and back through the second ones; crossings closes it from last vertex to
// first. No vertex is marked as a start, so a new contour opens only if the region has no vertices
// yet.
void Surface::addBand(double bandBegin, double bandEnd, const std::vector<std::array<double, 3>>& lines) {
    if (!lines.empty()) addVertex({bandBegin, 0.5 * (lines.front()[1] + lines.front()[2]), 0, -1});
    for (const auto& line : lines) addVertex({line[0], line[1], 0, -1});
    const double apex = lines.empty() ? 0.0 : 0.5 * (lines.back()[1] + lines.back()[2]);
    addVertex({bandEnd, apex, 0, -1});
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) addVertex({(*line)[0], (*line)[2], 0, -1});
}

void Surface::crossings(const CuttingLine& cut, int contour, std::vector<SurfaceVertex>& out) {
    mParams.clear();
    mParamContours.clear();
    const int count = contourCount();
    const int first = contour < 0 ? 0 : contour;
    const int last = contour < 0 ? count - 1 : std::min(contour, count - 1);
    for (int i = first; i <= last; ++i) {
        const int s0 = contourStarts[i], e0 = contourEnds[i];
        if (s0 + 2 > e0) continue;
        for (int k = s0; k <= e0; ++k) {
            const SurfaceVertex& p0 = vertices[k];
            const SurfaceVertex& p1 = vertices[k == e0 ? s0 : k + 1];
            const double dt = p1.time - p0.time, df = p1.frequency - p0.frequency;
            // e is zero when edge and line are parallel; otherwise m / e is the position on the
            // edge and u the position on the line. A vertical line from (1,0) with dy 100 and an
            // edge from (0,10) to (2,30) give e = -200, m = -100, s = 0.5 and u = 0.2, a crossing
            // at 20 Hz.
            const double e = df * cut.dx - dt * cut.dy;
            const double m = (cut.y0 - p0.frequency) * cut.dx - cut.dy * (cut.x0 - p0.time);
            double u;
            if (std::fabs(e) > kEps52) {
                const double s = m / e;
                // The edge holds its start point, not its end point.
                if (!(s >= 0.0 && s < 1.0)) continue;
                u = (dt * (cut.y0 - p0.frequency) - (cut.x0 - p0.time) * df) / e;
            } else if (p0.time == cut.x0 && p0.frequency == cut.y0) {
                u = 0.0;
            } else if (std::fabs(m) <= kEps52) {
                // The edge lies on the line: one crossing, at its start.
                const double along = cut.y0 - p0.frequency, across = cut.x0 - p0.time;
                // Dividing by the line's component along the larger offset avoids one that is
                // zero.
                u = std::fabs(along) >= std::fabs(across) ? -along / cut.dy : -across / cut.dx;
            } else {
                continue;
            }
            mParams.push_back(u);
            mParamContours.push_back(i);
        }
    }
    std::vector<int> order(mParams.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return mParams[a] < mParams[b]; });
    out.clear();
    for (int index : order) {
        const double u = mParams[index];
        out.push_back({cut.x0 + u * cut.dx, cut.y0 + u * cut.dy, 0, mParamContours[index]});
    }
}

// Distance in units of the two scales, the same inside and outside; -1 if the contour does not
// exist or has fewer than three vertices.
double Surface::distanceToContour(double time, double frequency, double tScale, double fScale, int contour) const {
    if (contour < 0 || contour >= contourCount()) return -1.0;
    const int s0 = contourStarts[contour], e0 = contourEnds[contour];
    if (s0 + 2 > e0) return -1.0;
    const double a = std::max(tScale, kEps52), b = std::max(fScale, kEps52);
    const double px = time / a, py = frequency / b;
    double best = HUGE_VAL;
    for (int k = s0; k <= e0; ++k) {
        const SurfaceVertex& p0 = vertices[k];
        const SurfaceVertex& p1 = vertices[k == e0 ? s0 : k + 1];
        const double x0 = p0.time / a, y0 = p0.frequency / b;
        const double x1 = p1.time / a, y1 = p1.frequency / b;
        const double dx = x1 - x0, dy = y1 - y0, wx = px - x0, wy = py - y0;
        const double g = dx * wx + dy * wy;
        const double length2 = dx * dx + dy * dy;
        double d;
        // The projection g picks the nearest part of the edge: its start, its end or a point
        // between. A zero-length edge has g = 0 and takes this branch, so r never divides by zero.
        // For an edge (0,0) to (4,0) and the point (1,3), g = 4, r = 0.25 and d = 3.
        if (g <= 0.0) {
            d = std::hypot(wx, wy);
        } else if (g >= length2) {
            d = std::hypot(px - x1, py - y1);
        } else {
            const double r = g / length2;
            d = std::hypot(px - (x0 + dx * r), py - (y0 + dy * r));
        }
        best = std::min(best, d);
    }
    return best;
}

void Surface::clearInside() { mInside.assign(contourStarts.size(), 0); }

// The highest-numbered open contour is the active one, -1 if none is open. With 0 and 2 open, 2 is
// active; closing 2 falls back to 0, while closing 0 first leaves 2 active.
int Surface::toggleContour(int i, int active) {
    if (i < 0) return active;
    if (i >= static_cast<int>(mInside.size())) mInside.resize(i + 1, 0);
    mInside[i] = !mInside[i];
    if (mInside[i]) return std::max(active, i);
    if (i != active) return active;
    for (int k = static_cast<int>(mInside.size()) - 1; k >= 0; --k)
        if (mInside[k]) return k;
    return -1;
}

void Surface::clear() {
    kind = kUnset;
    begin = end = 0.0;
    line = CuttingLine{};
    vertices.clear();
    contourStarts.clear();
    contourEnds.clear();
    gains.clear();
    logGains.clear();
    timeScale = freqScale = 0.0;
    smoothing = 0;
    targetTime = targetFreq = 0.0;
    ramp = 0;
    sampleFreqs.clear();
    leftBounds.clear();
    rightBounds.clear();
    mInside.clear();
}

// Each call appends one entry to all three tables, which keeps them in step. A side without a
// crossing beyond the target gets the target time itself, a width of zero.
void Surface::sampleBoundaries(double f, int c) {
    CuttingLine cut;
    cut.x0 = targetTime;
    cut.y0 = f;
    cut.dx = 1.0;
    cut.dy = 0.0;
    crossings(cut, c, mPoints);
    sampleFreqs.push_back(f);
    if (mPoints.empty()) {
        leftBounds.push_back(targetTime);
        rightBounds.push_back(targetTime);
        return;
    }
    const SurfaceVertex* left = &mPoints.front();
    const SurfaceVertex* right = &mPoints.back();
    if (left->time > right->time) std::swap(left, right);
    if (right->time > targetTime) {
        rightBounds.push_back(right->time);
        mRightLow = std::min(mRightLow, f);
        mRightHigh = std::max(mRightHigh, f);
    } else {
        rightBounds.push_back(targetTime);
    }
    if (left->time < targetTime) {
        leftBounds.push_back(left->time);
        mLeftLow = std::min(mLeftLow, f);
        mLeftHigh = std::max(mLeftHigh, f);
    } else {
        leftBounds.push_back(targetTime);
    }
}

void Surface::initGradientInfo() {
    ramp = 0;
    if (kind == kRamp) {
        smoothing = 0;
        double first = HUGE_VAL, last = -HUGE_VAL;
        for (const SurfaceVertex& v : vertices) {
            first = std::min(first, v.time);
            last = std::max(last, v.time);
        }
        // The negated test also turns away a NaN target and an empty vertex list, so
        // vertices.front() below is valid.
        if (!(targetTime >= first && targetTime <= last)) return;
        ramp = 1;
    } else {
        smoothing = kind == kSmoothed && (timeScale > kEps52 || freqScale > kEps52);
        return;
    }

    sampleFreqs.clear();
    leftBounds.clear();
    rightBounds.clear();
    const int c0 = vertices.front().contour;
    CuttingLine cut;
    cut.x0 = targetTime;
    crossings(cut, c0, mPoints);
    if (mPoints.empty()) fatal_error("Surface::initGradientInfo -- Ramp traget does not intersect with curve\n");

    const double eps = FLT_EPSILON;
    const double f1 = mPoints.front().frequency, f2 = mPoints.back().frequency;
    // The margin has a relative and an absolute part, so that 0 Hz is moved as well; at 1000 Hz it
    // is about 0.00012 Hz.
    const double lo = f1 - std::fabs(f1) * eps - eps;
    const double hi = f2 + std::fabs(f2) * eps + eps;
    mRightLow = mLeftLow = lo;
    mRightHigh = mLeftHigh = hi;

    sampleBoundaries(lo, c0);
    sampleBoundaries(hi, c0);
    for (size_t k = 0; k < vertices.size(); ++k) sampleBoundaries(vertices[k].frequency, vertices[k].contour);

    // Just beyond the extreme frequencies where a boundary was found, so that the tables end
    // at the target time there.
    auto below = [&](double f) { return f - std::fabs(f) * eps - eps; };
    auto above = [&](double f) { return f + std::fabs(f) * eps + eps; };
    if (mLeftLow < lo) sampleBoundaries(below(mLeftLow), c0);
    if (mLeftHigh > hi) sampleBoundaries(above(mLeftHigh), c0);
    if (mRightLow < lo) sampleBoundaries(below(mRightLow), c0);
    if (mRightHigh > hi) sampleBoundaries(above(mRightHigh), c0);

    const int n = static_cast<int>(sampleFreqs.size());
    norvix::Vector<double> freqs(n), sorted;
    norvix::Vector<int> order;
    for (int k = 0; k < n; ++k) freqs[k] = sampleFreqs[k];
    norvix::sort(freqs, sorted, order, "ascend");
    std::vector<double> left(n), right(n);
    for (int k = 0; k < n; ++k) {
        sampleFreqs[k] = sorted[k];
        // The same permutation goes over both bound tables, so each entry stays with its
        // frequency; mergeRegion searches the table upwards and depends on the order.
        left[k] = leftBounds[order[k]];
        right[k] = rightBounds[order[k]];
    }
    leftBounds.swap(left);
    rightBounds.swap(right);
}

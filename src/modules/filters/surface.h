// Regions of the time-frequency plane made of closed polygons (contours) whose vertices are
// (time s, frequency Hz) pairs, shared by the denoise and surface filters: which bins of a frame
// lie inside which contour, the distance of a point to a contour (smoothed edges) and the
// boundary tables of a gain ramp around a target time.
#pragma once

#include <cstdint>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

struct SurfaceVertex {
    double time = 0.0;
    double frequency = 0.0;
    uint8_t start = 0;  // first vertex of a contour, set by readers that list several
    int contour = -1;
};

// A straight line: origin (x0, y0), direction (dx, dy).
struct CuttingLine {
    double x0 = 0.0, y0 = 0.0;
    double dx = 0.0, dy = 1.0;
};

class Surface {
public:
    static constexpr double kEps52 = 2.220446049250313e-16;  // 2^-52
    static constexpr double kEps51 = 4.440892098500626e-16;  // 2^-51
    static constexpr double kNever = 4611686018427387904.0;  // 2^62

    enum Kind : int32_t { kUnset = 0, kPlain = 1, kSmoothed = 2, kRamp = 3 };

    // Appends a vertex, dropping repeats and the middle one of three collinear vertices.
    void addVertex(SurfaceVertex v);
    // The crossings of the line with contour (-1: all), sorted along the line, into out.
    void crossings(const CuttingLine& line, int contour, std::vector<SurfaceVertex>& out);
    // The smallest scaled distance from (time, frequency) to the edges of the contour; -1 when
    // the contour does not exist or has fewer than three vertices.
    double distanceToContour(double time, double frequency, double timeScale, double freqScale, int contour) const;
    // The smoothing and ramp flags, and the boundary tables of a ramp region.
    void initGradientInfo();
    // Sizes the inside flags to the contours and clears them.
    void clearInside();
    // Passing a crossing of contour i: the new active contour (-1 when none).
    int toggleContour(int i, int active);
    // Empties vertices, contours, gains, tables and flags for the next entry.
    void clear();
    // The band polygon of begin/end times and lines of (time, lower, upper) frequencies.
    void addBand(double begin, double end, const std::vector<std::array<double, 3>>& lines);

    int contourCount() const { return static_cast<int>(contourStarts.size()); }

    int32_t kind = kUnset;
    double begin = 0.0;
    double end = 0.0;
    CuttingLine line;
    std::vector<SurfaceVertex> vertices;
    std::vector<int> contourStarts;
    std::vector<int> contourEnds;
    std::vector<float> gains;     // linear, one per contour
    std::vector<float> logGains;  // ln(gain), one per contour
    double timeScale = 0.0;
    double freqScale = 0.0;
    uint8_t smoothing = 0;
    double targetTime = 0.0;
    double targetFreq = 0.0;  // read and kept; the gains do not use it
    uint8_t ramp = 0;
    std::vector<double> sampleFreqs;
    std::vector<double> leftBounds;
    std::vector<double> rightBounds;

private:
    // Ramp boundaries of a horizontal cut at frequency f through contour c.
    void sampleBoundaries(double f, int c);

    std::vector<double> mParams;
    std::vector<int> mParamContours;
    std::vector<SurfaceVertex> mPoints;
    std::vector<int> mInside;
    // Lowest and highest frequencies at which a left or right boundary was found.
    double mLeftLow = 0.0, mLeftHigh = 0.0, mRightLow = 0.0, mRightHigh = 0.0;
};

// Region-file reading, shared by the denoise and surface filters. The whole file is read with
// the numbers in the "C" locale; errors end the run with the reader's own keys.
enum class RegionReader { Denoise, Surface };
std::vector<Surface> read_region_file(std::FILE* stream, const char* fileName, RegionReader reader);
// The same on a text already in memory.
std::vector<Surface> read_region_text(const std::string& text, const char* fileName, RegionReader reader);

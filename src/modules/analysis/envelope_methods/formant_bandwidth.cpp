/*
 * Walks down both flanks of the envelope from each formant's bin to the half-power level and turns
 * the distance between the two edges into Hz. Edges are kept as offsets in bins from the starting
 * bin, positive above and negative below. Two crossings give the width directly, a single one is
 * mirrored to the other side, and with none both edges are extrapolated. The formants are handled
 * independently of each other.
 */
#include "modules/analysis/envelope_methods/formant_bandwidth.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "runtime/langmessages.h"

namespace {

constexpr float kSqrt2 = 1.4142135f;
constexpr float kHalfPower = 0.70710677f;
constexpr float kTolerance = 1e-5f;

// Nearest integer, halves to even, kept inside the int range.
int nearestInt(double x) {
    // Converting an out-of-range double to int is undefined, so large values saturate and NaN
    // becomes 0.
    const double r = std::nearbyint(x);
    if (!(r > INT_MIN)) return std::isnan(r) ? 0 : INT_MIN;
    return r < INT_MAX ? int(r) : INT_MAX;
}

}  // namespace

void get_bandwidth(const norvix::VectorSlice<float>& E, const norvix::VectorSlice<float>& A,
                   const norvix::VectorSlice<float>& F, norvix::VectorSlice<float>& W, float binWidth, int n) {
    const int B = E.size();
    // An empty envelope leaves W unwritten.
    if (B == 0) return;
    for (int i = 0; i < n; ++i) {
        // At 100 Hz per bin, 510 Hz starts at bin 5; frequencies outside the envelope start at its
        // first or last bin.
        const int m = std::clamp(nearestInt(double(F[i] / binWidth)), 0, B - 1);
        const float o = A[i];
        const float C = kHalfPower * o;

        // Upper side: walk down the descending slope while above the half-power level.
        float u = 0.0f;
        // su counts the steps taken, t is the bin reached, and ku is the offset at which the
        // steepest step u begins.
        int ku = 0, su = 0, t = m;
        if (kSqrt2 * E[m] > o) {
            // The fall must be strict, so a plateau or a rise ends the walk, as does the last bin.
            while (t < B - 1 && E[t + 1] < E[t]) {
                const float d = E[t] - E[t + 1];
                if (d > u) {
                    u = d;
                    ku = su;
                }
                ++su;
                t = m + su;
                if (!(kSqrt2 * E[t] > o)) break;
            }
        }
        // Lower side, the mirror image (sv counts down).
        float v = 0.0f;
        int kv = 0, sv = 0, b = m;
        if (kSqrt2 * E[m] > o) {
            while (b > 0 && E[b - 1] < E[b]) {
                const float d = E[b] - E[b - 1];
                if (d > v) {
                    v = d;
                    kv = sv;
                }
                --sv;
                b = m + sv;
                if (!(kSqrt2 * E[b] > o)) break;
            }
        }
        const bool upperCrossed = t < B - 1 && kSqrt2 * E[t] <= o;
        const bool lowerCrossed = b > 0 && kSqrt2 * E[b] <= o;

        float fu = 0.0f, fl = 0.0f, width = 0.0f;
        if (upperCrossed) {
            fu = float(su);
            // Interpolates between the last two bins. With o = 1, su = 3 and a step from 0.8 to
            // 0.6, the level 0.7071 lies 0.536 bins back, so fu is about 2.46. Within the
            // tolerance the whole bin is kept.
            if (o - kTolerance > kSqrt2 * E[t]) fu = float(su) - (C - E[t]) / (E[t - 1] - E[t]);
        }
        if (lowerCrossed) {
            fl = float(sv);
            if (o - kTolerance > kSqrt2 * E[b]) fl = float(sv) + (C - E[b]) / (E[b + 1] - E[b]);
        }
        if (upperCrossed && lowerCrossed) {
            width = fu - fl;
        } else if (upperCrossed) {
            fl = -fu;
            width = 2.0f * fu;
        } else if (lowerCrossed) {
            fu = -fl;
            width = -2.0f * fl;
        } else {
            // A side without any descending step keeps its edge at the formant's own bin.
            fu = u > 0.0f ? float(nearestInt(ku + double(E[m + ku] - C) / u)) : 0.0f;
            // Continues the steepest step as a straight line to the level: with o = 1, kv = -1, a
            // value of 0.9 there and v = 0.05, the edge is -1 - 3.86, rounded to -5.
            fl = v > 0.0f ? float(nearestInt(kv - double(E[m + kv] - C) / v)) : 0.0f;
            width = fu - fl;
        }
        if (width < 0.0f) {
            if (upperCrossed && lowerCrossed)
                print_warning("get_bandwidth: negative bw estimate should never happen\nipos %d bwpos %f ineg %d bwneg %f \n",
                              su, double(fu), sv, double(fl));
            else
                print_warning(
                    "get_bandwidth special: negative bw estimate should never happen\nipos %d bwpos %f ineg %d bwneg %f \n",
                    su, double(fu), sv, double(fl));
        }
        W[i] = binWidth * width;
    }
}

// Averaging of analysis frames over time segments: the segment list (a short list on the
// command line or a file of start and end times), the per-pair accumulator and the averaged
// (mean or maximum, deviation) pairs.
#pragma once

#include <string>
#include <utility>
#include <vector>

using AverageSegment = std::pair<double, double>;  // start and end time in seconds

// The segments of the averaging text, in order. A text made of digits, '.', '-' and the
// separators ",;/ " is the list form (one segment); any other text names a file of start and
// end times. Errors are fatal. An empty list means: one segment over the whole run.
std::vector<AverageSegment> parse_average_segments(const std::string& text);

// The segment that covers the whole run.
AverageSegment whole_run_segment();

// Adds one frame's n floats (n/2 value pairs) to the (sum of squares, sum, maximum) triples.
// A packed complex frame (the highest bin's real part in pair 0) counts the magnitudes of its
// unpacked bins; any other frame the first value of each pair.
void accumulate_pairs(std::vector<float>& triples, const float* data, int n, bool packedComplex);

// The averaged pairs of `count` accumulated frames into out (2 floats per triple): the mean, or
// the maximum for exponent 2, then the deviation with divisor max(count - 1, 1).
void averaged_pairs(const std::vector<float>& triples, int pairs, int count, int exponent, float* out);

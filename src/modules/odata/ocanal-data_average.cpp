/*
 * Turns the averaging text into time segments and reduces the frames of a segment to a mean (or
 * maximum) and a deviation per value pair. parse_average_segments chooses between the text itself
 * and a file of times. accumulate_pairs is then called once per frame on a triple vector that the
 * caller sizes, and averaged_pairs reads that vector with the number of frames added. No state is
 * kept here between calls, so clearing the triples between segments is up to the caller.
 */
#include "modules/odata/ocanal-data_average.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

#include "runtime/langmessages.h"
#include "runtime/util.h"

namespace {

constexpr double kHuge = 4611686018427387904.0;  // 2^62
constexpr const char* kListCharacters = "0123456789.-,;/ ";
constexpr const char* kSeparators = ",;/ ";

template <class... Args>
[[noreturn]] void fail(const char* key, Args... args) {
    std::string text;
    format_string(text, lang_getmessage(key), args...);
    fatal_error("\n*** ERROR: %s\n", text.c_str());
}

// The leading number of the text, read whatever the locale; 0 when there is none.
double leading_number(const char* begin, const char* end) {
    double value = 0.0;
    if (std::from_chars(begin, end, value).ec != std::errc()) return 0.0;
    return value;
}

// Takes at most two numbers: "1.5,3" gives 1.5 to 3, and "2" alone gives 2 to kHuge. Whatever
// follows the second number is ignored, because from_chars stops at the first character that
// cannot belong to it.
std::vector<AverageSegment> list_segments(const std::string& text) {
    const size_t first = text.find_first_not_of(kSeparators);
    if (first == std::string::npos) return {};  // separators only: the whole run
    const size_t firstEnd = std::min(text.find_first_of(kSeparators, first), text.size());
    const double start = leading_number(text.data() + first, text.data() + firstEnd);
    double end = kHuge;
    const size_t second = text.find_first_not_of(kSeparators, firstEnd);
    if (second != std::string::npos) end = leading_number(text.data() + second, text.data() + text.size());
    if (start >= end) fail("ocanal-data:av_invalidsegmentinfo", start, end, "commandline");
    return {{start, end}};
}

std::vector<AverageSegment> file_segments(const std::string& name) {
    std::ifstream stream;
    open_paramstream(name.c_str(), stream, false);
    std::vector<AverageSegment> segments;
    while (stream.good()) {
        double start = 0.0;
        if (!(stream >> start)) break;
        // A start must lie strictly after the previous end, which keeps the list sorted and
        // without overlap; 0 1 followed by 1 2 is fatal.
        if (!segments.empty() && start <= segments.back().second) fail("general:badtimeorder", name.c_str());
        double end = 0.0;
        // A start without its end is fatal, whereas a failed read of the start above just ends the
        // list.
        if (!stream.good() || !(stream >> end)) fail("leccmd:avsegfileinpair", name.c_str());
        if (end <= start) fail("ocanal-data:av_invalidsegmentinfo", start, end, name.c_str());
        segments.emplace_back(start, end);
    }
    return segments;
}

}  // namespace

AverageSegment whole_run_segment() { return {-kHuge, kHuge}; }

std::vector<AverageSegment> parse_average_segments(const std::string& text) {
    if (text.find_first_not_of(kListCharacters) == std::string::npos) return list_segments(text);
    return file_segments(text);
}

void accumulate_pairs(std::vector<float>& triples, const float* data, int n, bool packedComplex) {
    const int pairs = std::min(n / 2, static_cast<int>(triples.size() / 3));
    auto add = [&triples](int k, float m2, float m) {
        float* t = &triples[3 * static_cast<size_t>(k)];
        t[0] += m2;
        t[1] += m;
        t[2] = std::max(t[2], m);
    };
    for (int k = 0; k < pairs; ++k) {
        if (packedComplex) {
            // Unpacked: bin 0 and the highest bin are real.
            float re = data[2 * k];
            float im = data[2 * k + 1];
            if (k == 0) im = 0.0f;
            // The highest bin's real part sits in pair 0, so the last pair's own floats do not
            // count; with a single pair, bin 0 alone is added.
            if (k == pairs - 1 && pairs > 1) re = data[1], im = 0.0f;
            const float m2 = re * re + im * im;
            add(k, m2, std::sqrt(m2));
        } else {
            const float a = data[2 * k];
            add(k, a * a, a);
        }
    }
}

// The count must be at least 1, since it divides. Values 1 and 3 leave squares 10 and sum 4: the
// mean is 2, the variance (10 - 4 * 2) / 1 = 2 and the deviation about 1.41.
void averaged_pairs(const std::vector<float>& triples, int pairs, int count, int exponent, float* out) {
    const float r = 1.0f / static_cast<float>(count);
    const float q = 1.0f / static_cast<float>(std::max(count - 1, 1));
    pairs = std::min(pairs, static_cast<int>(triples.size() / 3));
    for (int k = 0; k < pairs; ++k) {
        const float* t = &triples[3 * static_cast<size_t>(k)];
        const float squares = t[0];
        const float sum = t[1];
        const float mean = sum * r;
        // Rounding can make the variance of a steady bin slightly negative.
        const float variance = std::max((squares - sum * mean) * q, 0.0f);
        out[2 * k] = exponent == 2 ? t[2] : mean;
        out[2 * k + 1] = std::sqrt(variance);
    }
}

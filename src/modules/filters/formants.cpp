/*
 * Reads formant break points from text and computes the magnitude curve that they describe.
 * readFormants() parses one break point field by field into a FormantSet, and formantSetResponse()
 * later sums one fofResponse() curve per formant. A FormantSet keeps its numbers in one vector and
 * exposes them through views into it, so each change of that storage must be followed by
 * pointViews().
 */
#include "modules/filters/formants.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string>

#include "modules/connexion.h"
#include "norvix/norvix_kernels.h"
#include "runtime/langmessages.h"

// ---- FormantSet

void FormantSet::pointViews() {
    // The span reaches from the first to the last element of a view. Three formants take 12 floats
    // and give a span of 9, so the attack view, starting at float 3, ends at float 11, the last
    // one. An empty set gives views of length 0.
    float* data = values.data();
    const int span = n > 0 ? 4 * (n - 1) + 1 : 0;
    repoint_view(freq, data, span, 4, false, false);
    repoint_view(amp, n > 0 ? data + 1 : data, span, 4, false, false);
    repoint_view(bandwidth, n > 0 ? data + 2 : data, span, 4, false, false);
    repoint_view(attack, n > 0 ? data + 3 : data, span, 4, false, false);
}

void FormantSet::resize(int count) {
    count = std::max(count, 0);
    // With an unchanged count the old values stay; a new count sets them to 0.
    if (count == n && values.size() == static_cast<size_t>(4) * n) return;
    n = count;
    values.assign(static_cast<size_t>(4) * n, 0.0f);
    pointViews();
}

void FormantSet::append(float f, float a, float b, float t) {
    // The insert may reallocate and leave the views on freed memory until they are laid again.
    values.insert(values.end(), {f, a, b, t});
    ++n;
    pointViews();
}

FormantSet& FormantSet::operator=(const FormantSet& from) {
    if (this == &from) return *this;
    n = from.n;
    values = from.values;
    // The copied numbers live in this set's own vector, so the views are laid over it and not
    // taken from the source.
    pointViews();
    return *this;
}

// ---- Reading

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next white-space separated field: false at the end of the file. A field longer than
// any number is cut, so that it fails to convert.
bool next_field(std::FILE* stream, std::string& field) {
    field.clear();
    int c = std::fgetc(stream);
    while (c != EOF && is_space(c)) c = std::fgetc(stream);
    if (c == EOF) return false;
    while (c != EOF && !is_space(c)) {
        if (field.size() < 128) field.push_back(static_cast<char>(c));
        c = std::fgetc(stream);
    }
    return true;
}

// Whole-field conversions, independent of the locale.
template <class T>
bool convert(const std::string& field, T& value) {
    const char* first = field.data();
    const char* last = first + field.size();
    // from_chars accepts no leading plus, so one is skipped here; a second one makes the field
    // invalid.
    if (first < last && *first == '+') ++first;
    if (first == last || *first == '+') return false;
    std::from_chars_result result;
    if constexpr (std::is_floating_point_v<T>)
        result = std::from_chars(first, last, value, std::chars_format::general);
    else {
        if (*first == '-') return false;
        result = std::from_chars(first, last, value);
    }
    // The whole field has to be used up: "12x" would otherwise pass as 12.
    return result.ec == std::errc() && result.ptr == last;
}

[[noreturn]] void bad_entry(const char* fileName) {
    fatal_error(lang_getmessage("filtre-fof:badentry"), fileName ? fileName : "");
}

}  // namespace

int readFormants(FormantSet& set, std::FILE* stream, const char* fileName) {
    if (!stream) return -1;
    std::string field;
    double time = 0.0;
    unsigned long count = 0;
    // Running out of fields before the time is the normal end. From here on a missing field is an
    // error, because the break point has begun.
    if (!next_field(stream, field)) return -1;
    if (!convert(field, time) || !next_field(stream, field) || !convert(field, count)) bad_entry(fileName);
    // The set grows with the entries that exist: a count alone sizes nothing.
    set.resize(0);
    set.time = time;
    for (unsigned long i = 0; i < count; ++i) {
        float f = 0.0f, dB = 0.0f, b = 0.0f;
        for (float* value : {&f, &dB, &b})
            if (!next_field(stream, field) || !convert(field, *value)) bad_entry(fileName);
        // A bandwidth of 0 gives an infinite normaliser and 0/0 at the centre.
        if (!(b > 0.0f) || !std::isfinite(b)) bad_entry(fileName);
        // Level in dB to amplitude factor: -20 gives 0.1 and 0 gives 1.
        const float linear = static_cast<float>(std::pow(10.0, dB / 20.0));
        set.append(f, linear, b, FormantSet::kAttack);
    }
    return 0;
}

// ---- Responses

void fofResponse(float freq, float amp, float bandwidth, float attack, double sampleRate,
                 norvix::VectorSlice<float>& out) {
    const int n = out.size();
    if (n <= 0) return;
    constexpr double kPi = std::numbers::pi;
    const double alpha = kPi * bandwidth;
    const double T = attack;
    const double e = std::exp(static_cast<double>(static_cast<float>(-alpha * T)));
    const double h = 1.0 + (double(bandwidth) * T) * (double(bandwidth) * T);
    const double m = (T / kPi) * (T / kPi);
    // This is the value of the square root below at the centre frequency, so dividing by it makes
    // the peak equal amp. At omega 0 the root is (1 + e) / 2 over alpha * h. With bandwidth 100
    // and attack 0.002, h is 1.04, e about 0.533 and e0 about 0.00235.
    const double e0 = (1.0 + e) / (2.0 * alpha * h);
    const float gain = static_cast<float>(amp / e0);

    const double start = -2.0 * kPi * freq;
    // Angular distance from the centre, rising by one bin per step. At 48000 Hz with 1025 bins a
    // step is 23.4375 Hz times 2 pi. A single bin has no spacing, hence 0 instead of a division by
    // zero.
    const double step = n > 1 ? kPi * sampleRate / (n - 1) : 0.0;
    std::vector<float> omega(static_cast<size_t>(n)), cosine(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) omega[k] = static_cast<float>(start + k * step);
    // The cosine four lanes at a time, the tail element by element.
    const float attackF = static_cast<float>(T);
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        float phase[4];
        for (int j = 0; j < 4; ++j) phase[j] = omega[k + j] * attackF;
        norvix::cos4f(phase, cosine.data() + k);
    }
    for (; k < n; ++k) cosine[k] = std::cos(omega[k] * attackF);

    const float halfE = static_cast<float>(e / 2.0);
    const float offset = static_cast<float>((1.0 + e * e) / 4.0);
    const float m2 = static_cast<float>(m * m);
    const float cross = static_cast<float>(2.0 * m * (h - 2.0));
    const float h2 = static_cast<float>(h * h);
    const float alpha2 = static_cast<float>(alpha * alpha);
    for (int i = 0; i < n; ++i) {
        const float w2 = omega[i] * omega[i];
        const float p = halfE * cosine[i] + offset;
        const float r = m2 * w2 * w2 + cross * w2 + h2;
        const float q = w2 + alpha2;
        // Rounding can push p slightly below 0, and the root would then be NaN.
        out[i] = gain * std::sqrt(std::max(0.0f, p / (r * q)));
    }
}

// Magnitudes are added without regard to phase, so overlapping formants can only raise each other.
void formantSetResponse(const FormantSet& set, double sampleRate, norvix::VectorSlice<float>& out) {
    const int n = out.size();
    for (int k = 0; k < n; ++k) out[k] = 0.0f;
    std::vector<float> work(static_cast<size_t>(n));
    norvix::VectorSlice<float> view(work.data(), n, 1, false, false);
    for (int i = 0; i < set.count(); ++i) {
        fofResponse(set.freq[i], set.amp[i], set.bandwidth[i], set.attack[i], sampleRate, view);
        for (int k = 0; k < n; ++k) out[k] += work[k];
    }
}

/*
 * Turns a coefficient text into filter taps, tap steps and a zeroed state, then runs signal frames
 * through the filter with them. The factory parses the text once, before the model is attached to
 * its amplifier. Inline text and files have separate readers, but both fill the same intermediate
 * struct, and one set of checks decides what reaches the model. From then on process changes only
 * state, which carries the filter's past from call to call, so frames have to arrive in signal
 * order.
 */
#include "modules/amplifiers/ampli_iir.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <exception>
#include <iterator>
#include <new>
#include <vector>

#include "norvix/norvix_routines.h"
#include "runtime/cnumber.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/processparams.h"
#include "runtime/util.h"

namespace {

// 'e' is the only letter here, so 1e-3 stays inline, while a blank, a plus sign or any other
// letter makes the whole text a file name.
constexpr const char* kInlineCharacters = "0123456789.,;-e/";

// The steps stay long until parse_iir_coefficients has checked their range and narrows them to 32
// bits.
struct Coefficients {
    long numstep = 0;
    long denstep = 0;
    std::vector<float> num;
    std::vector<float> den;
};

[[noreturn]] void malformed(const char* text) { fatal_error(lang_getmessage("ampli-iir:paramsstrerr"), text); }

// numstep "," b0 "," ... bk (";" | "/") denstep "," a0 "," ... am
Coefficients parse_inline(const char* text) {
    // For "1,1;100,1,-0.5" the numerator step is 1 with b0 = 1, the ';' closes that list, and the
    // denominator step is 100 with a0 = 1 and a1 = -0.5.
    Coefficients result;
    const std::string s = text;
    const size_t first = s.find_first_of(",;/");
    if (first == std::string::npos || s[first] != ',') malformed(text);
    result.numstep = krv::c_atoll(s.substr(0, first).c_str());
    size_t at = first + 1;
    for (;;) {
        const size_t end = s.find_first_of(",;/", at);
        if (end == std::string::npos) malformed(text);
        // ";" or "/" right after the step: no numerator value at all.
        if (end == at && s[end] != ',' && result.num.empty()) malformed(text);
        result.num.push_back(static_cast<float>(krv::c_atof(s.substr(at, end - at).c_str())));
        at = end + 1;
        if (s[end] != ',') break;
    }
    const size_t comma = s.find(',', at);
    if (comma == std::string::npos) malformed(text);
    result.denstep = krv::c_atoll(s.substr(at, comma - at).c_str());
    at = comma + 1;
    // A text that ends right after the step's comma has no a0.
    if (at >= s.size()) malformed(text);
    for (;;) {
        const size_t end = s.find(',', at);
        const size_t stop = end == std::string::npos ? s.size() : end;
        result.den.push_back(static_cast<float>(krv::c_atof(s.substr(at, stop - at).c_str())));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return result;
}

// The same numbers in a file; any character other than digits, '.', '-' and the separators
// ';' and '/' between numbers is skipped.
Coefficients parse_file(const char* name) {
    std::ifstream stream;
    open_paramstream(name, stream, false);
    if (!stream.good()) fatal_error(lang_getmessage("ampli-iir:paramsopenerr"), name);
    std::string content;
    try {
        content.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        // A read error (a folder, say) surfaces as an exception of the stream buffer.
        stream.setstate(std::ios::badbit);
    }
    if (stream.bad()) fatal_error(lang_getmessage("ampli-iir:paramsopenerr"), name);

    const char* p = content.c_str();
    // Leaves p on a character that may start a number, on a separator or on the terminating zero;
    // the caller has to test which.
    auto skip = [&p] {
        while (*p && !std::strchr("0123456789.-;/", *p)) ++p;
    };
    auto integer = [&p, &skip, name]() -> long {
        skip();
        const char* end = p;
        const int64_t value = krv::c_strtoll(p, &end);
        if (end == p) malformed(name);
        p = end;
        return static_cast<long>(value);
    };
    // Unlike integer, this does not skip first: the loops below have already skipped and ruled out
    // the end and the separators. A conversion that consumes nothing, as for a lone '-', is fatal,
    // so p advances on every pass.
    auto number = [&p, name]() -> float {
        const char* end = p;
        const double value = krv::c_strtod(p, &end);
        if (end == p) malformed(name);
        p = end;
        return static_cast<float>(value);
    };
    Coefficients result;
    result.numstep = integer();
    // The separator is mandatory, so running out of text here is an error, whereas it is the
    // normal end of the denominator loop. An empty list gets through both loops and is refused by
    // parse_iir_coefficients.
    for (;;) {
        skip();
        if (!*p) malformed(name);
        if (*p == ';' || *p == '/') {
            ++p;
            break;
        }
        result.num.push_back(number());
    }
    result.denstep = integer();
    for (;;) {
        skip();
        if (!*p) break;
        // A second separator has no meaning here.
        if (*p == ';' || *p == '/') malformed(name);
        result.den.push_back(number());
    }
    return result;
}

// The run of allowed characters has to reach the terminating zero for the text to count as inline.
bool inline_form(const char* text) { return text[std::strspn(text, kInlineCharacters)] == '\0'; }

}  // namespace

// The checks on the text come before the first write to model, so a refused text leaves it
// unchanged.
void parse_iir_coefficients(const char* text, AmpliIIR& model) {
    if (!text) malformed("");
    Coefficients c = inline_form(text) ? parse_inline(text) : parse_file(text);
    // The filter needs b[0], a[0] != 0 and positive steps: a step is a delay between two taps.
    if (c.num.empty() || c.den.empty() || c.numstep < 0 || c.denstep < 0 || c.den[0] == 0.0f) malformed(text);
    if (c.numstep == 0 || c.denstep == 0) fatal_error(lang_getmessage("ampli-iir:zerostep"), text);
    if (c.numstep > INT32_MAX || c.denstep > INT32_MAX) malformed(text);
    model.numstep = static_cast<int32_t>(c.numstep);
    model.denstep = static_cast<int32_t>(c.denstep);
    const long nb = static_cast<long>(c.num.size()), na = static_cast<long>(c.den.size());
    // The longer delay of the two sides sets how much past is kept: two b taps at step 1 and two a
    // taps at step 100 give max(1, 100) = 100.
    const long double length =
        std::max(static_cast<long double>(nb - 1) * c.numstep, static_cast<long double>(na - 1) * c.denstep);
    if (length > INT32_MAX) throw krv_2_99_94::OutOfMemory("new_iir");
    model.num.resize(static_cast<int>(nb));
    model.den.resize(static_cast<int>(na));
    for (long k = 0; k < nb; ++k) model.num[static_cast<int>(k)] = c.num[k];
    for (long k = 0; k < na; ++k) model.den[static_cast<int>(k)] = c.den[k];
    model.state.resize(static_cast<int>(length));
    model.state = 0.0f;
}

// An empty frame leaves state untouched, so the next frame continues from the last samples
// filtered.
int AmpliIIR::process(Module_Amplifier&, std::span<const float> in, std::span<float> out) {
    if (!in.empty()) norvix::filter_vec(num, den, in, state, out, numstep, denstep);
    return 0;
}

void AmpliIIR::printParams() {
    print_info("\n%s\n", lang_getmessage("ampli-iir:moduletype"));
    print_param_line(lang_getmessage("ampli-iir:numstep"), numstep);
    for (int k = 0; k < num.size(); ++k) print_param_line(lang_getmessage("ampli-iir:num"), num[k]);
    print_param_line(lang_getmessage("ampli-iir:denstep"), denstep);
    for (int k = 0; k < den.size(); ++k) print_param_line(lang_getmessage("ampli-iir:den"), den[k]);
}

// Both objects stay in unique_ptrs until complete, so an exception on the way frees them.
Module_Amplifier* new_iir(const char* paramText, Globals* settings, const ProcessingParams&, int channel) {
    std::unique_ptr<Module_Amplifier> amp;
    try {
        amp = std::make_unique<Module_Amplifier>(settings, kModuleTypeAmpliIIR, "iir filter amplification module",
                                                 channel);
        auto model = std::make_unique<AmpliIIR>(paramText);
        parse_iir_coefficients(paramText, *model);
        amp->model = std::move(model);
    } catch (const std::bad_alloc&) {
        throw krv_2_99_94::OutOfMemory("new_iir");
    }
    return amp.release();
}

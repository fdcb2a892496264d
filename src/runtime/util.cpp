/*
 * Resolves and opens parameter files, reads their text line by line and field by field, translates
 * module names and codes, and finds the peak of four samples. Both openers pass names through
 * param_path, which puts the KRVPARAMS directory before names that are not explicit paths. For
 * text, a caller takes a line from read_paramline and hands a cursor into it to read_paramfield
 * repeatedly; each call moves the cursor past one field. Failed opens, short writes and missing
 * required fields end in fatal_error, while unknown names get fallback codes.
 */
#include "runtime/util.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <locale>

#include "runtime/cnumber.h"
#include "runtime/langmessages.h"
#include "runtime/settings/brkpoint.h"

namespace {

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// An empty KRVPARAMS counts as unset, so that it never turns names into root paths.
std::string param_path(const char* name) {
    if (!name) return std::string();
    // With KRVPARAMS set to "/data", "a.txt" becomes "/data/a.txt" but "./a.txt" stays as it is.
    if (is_explicit_path(name)) return name;
    std::optional<std::string> dir = krv::platform::get_env("KRVPARAMS");
    if (!dir || dir->empty()) return name;
    return *dir + "/" + name;
}

std::string sdif_param_path(const char* name, std::string* filePart) {
    const std::string text = name ? name : "";
    // Splits at the last "::", so an earlier one belongs to the file name. The directory is put
    // before the file part and the rest is appended unchanged: "a.sdif::x" under "/p" gives
    // "/p/a.sdif::x", with "/p/a.sdif" in filePart. Without a file part no directory is added.
    const size_t cut = text.rfind("::");
    const std::string file = cut == std::string::npos ? text : text.substr(0, cut);
    const std::string resolved = file.empty() ? file : param_path(file.c_str());
    if (filePart) *filePart = resolved;
    return cut == std::string::npos ? resolved : resolved + text.substr(cut);
}

std::FILE* open_paramfile(const char* name, bool binary) {
    if (!name) return nullptr;
    // A null name means no file and returns quietly, whereas an empty one is an error. The caller
    // has to close the returned stream.
    if (!*name) fatal_error("%s", lang_getmessage("util:bpopenerror_empty"));
    std::string path = param_path(name);
    std::FILE* f = std::fopen(path.c_str(), binary ? "rb" : "r");
    if (!f) fatal_error(lang_getmessage("util:bpopenerror"), path.c_str());
    return f;
}

void open_paramstream(const char* name, std::ifstream& stream, bool binary) {
    // Null and empty names both leave the stream unopened without an error, so callers with an
    // optional file must test is_open().
    if (!name || !*name) return;
    std::string path = param_path(name);
    stream.open(path, binary ? std::ios::in | std::ios::binary : std::ios::in);
    if (!stream.is_open()) fatal_error(lang_getmessage("util:bpopenerror"), path.c_str());
    // Keeps '.' as the decimal point whatever the global locale is.
    stream.imbue(std::locale::classic());
}

bool is_explicit_path(const char* name) {
    if (!name || !*name) return false;
    // The last test catches drive letters such as "C:"; name[1] is at worst the terminator, since
    // empty names have returned.
    return std::strncmp(name, "./", 2) == 0 || std::strncmp(name, "../", 3) == 0 || name[0] == '/' ||
           name[0] == '\\' || name[1] == ':';
}

bool is_fifo(std::FILE* stream) { return krv::platform::stream_is_fifo(stream); }

size_t checked_fwrite(const void* data, size_t elementSize, size_t count, std::FILE* stream) {
    if (std::fwrite(data, elementSize, count, stream) != count)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("util:writeerror"));
    return count;
}

size_t checked_fwrite_floats(const float* data, size_t count, std::FILE* stream) {
    static_assert(sizeof(float) == 4, "the data files hold 4-byte floats");
    return checked_fwrite(data, 4, count, stream);
}

// ---- Text parameter files

const char* read_paramline_string(std::FILE* stream, std::string& text) {
    // Either '\r' or '\n' ends a line, so "\r\n" yields an extra empty line that is skipped as
    // blank. A '#' marks a comment just in the first column.
    for (;;) {
        text.clear();
        int c;
        while ((c = std::getc(stream)) != EOF && c != '\n' && c != '\r') text += static_cast<char>(c);
        bool comment = !text.empty() && text[0] == '#';
        bool blank = text.find_first_not_of(" \t") == std::string::npos;
        // Tested before EOF, so that a last line without a line end is still returned.
        if (!comment && !blank) return text.c_str();
        if (c == EOF) return nullptr;
    }
}

// The pointer is good until the next call on the same thread, which refills the buffer.
char* read_paramline(std::FILE* stream) {
    // Whole lines of any length; one buffer per thread, so worker threads may read too.
    thread_local std::string line;
    if (!read_paramline_string(stream, line)) return nullptr;
    return line.data();
}

// Type 0 stores a float, 2 a double and anything else an int, so result must point to the matching
// type. It is left untouched when nothing converts, which lets callers preset a default.
int read_paramfield(const char** cursor, void* result, int type, bool required) {
    if (!cursor || !*cursor) {
        if (required) fatal_error(lang_getmessage("general:nomatchparams"), "");
        return 0;
    }
    const char* p = *cursor;
    while (isBlankOrTab(*p)) ++p;
    if (!*p) {
        if (required) fatal_error("\n*** ERROR: %s\n", lang_getmessage("general:nomoreparams"));
        return 0;
    }
    const char* end = p;
    if (type == 0) {
        float v = krv::c_strtof(p, &end);
        if (end != p) *static_cast<float*>(result) = v;
    } else if (type == 2) {
        double v = krv::c_strtod(p, &end);
        if (end != p) *static_cast<double*>(result) = v;
    } else {
        int64_t v = krv::c_strtoll(p, &end);
        // Values outside int are clamped: 3000000000 is stored as 2147483647.
        if (end != p) *static_cast<int*>(result) = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
    }
    // Has to be settled before p moves on. The skip below runs to the next blank even if the
    // number ended sooner, so "12abc 5" gives 12 and then 5, and an optional field that is no
    // number is stepped over.
    bool converted = end != p;
    if (!converted && required) fatal_error(lang_getmessage("general:nomatchparams"), p);
    while (*p && !isBlankOrTab(*p)) ++p;
    *cursor = p;
    return converted ? 1 : 0;
}

// A char** does not convert to const char**, so the reading is done on a const copy and the
// distance covered is added to the caller's pointer.
int read_paramfield(char** cursor, void* result, int type, bool required) {
    if (!cursor) return read_paramfield(static_cast<const char**>(nullptr), result, type, required);
    const char* position = *cursor;
    int read = read_paramfield(&position, result, type, required);
    if (*cursor) *cursor += position - *cursor;
    return read;
}

// ---- Names and codes

bool erase_substring(std::string& text, const std::string& part) {
    // Removes the first occurrence alone; a repeated part needs another call.
    size_t at = text.find(part);
    if (at == std::string::npos) return false;
    text.erase(at, part.size());
    return true;
}

namespace {

struct NamedCode {
    const char* name;
    int code;
};

// Plain comparisons after the "gabarit" row, in table order.
const NamedCode kLaterNames[] = {
    {"fft", 256},          {"freeze", 262},       {"newfreeze", 264},   {"lpc", 260},       {"reasfft", 266},
    {"ced", 257},          {"tenv", 267},         {"pic", 265},         {"mask", 263},      {"f0p", 274},
    {"f0", 258},           {"raw", 2560},         {"formant_lpc", 261}, {"formant_ced", 259}, {"formant_tenv", 268},
    {"lpc_inv", 276},      {"ced_inv", 273},      {"tenv_inv", 283},    {"cross", 768},     {"mul", 770},
    {"amul", 786},         {"pmul", 802},         {"add", 769},
};

// Works on a copy, so the caller's name keeps its suffixes for the comparisons that follow.
bool sameWithout(const std::string& name, std::initializer_list<const char*> parts, const char* wanted) {
    std::string copy = name;
    for (const char* part : parts) erase_substring(copy, part);
    return copy == wanted;
}

}  // namespace

int get_moduletype(const char* name) {
    std::string work = name ? name : "";
    // These names are compared before any suffix is removed, so "gain" gives 1537 but "gain-noex"
    // falls through to 2816.
    if (work == "num-num") return 1;
    if (work == "num-mem") return 3;
    if (work == "num-pos") return 2;
    if (work == "tremolo") return 1539;
    if (work == "gain") return 1537;
    if (work == "envelop") return 1536;
    if (work == "filter") return 1538;
    // The removals for "gabarit" and "bande" change the working copy itself, so every
    // later comparison sees the name without them; the others use a fresh copy.
    erase_substring(work, "-noex");
    erase_substring(work, "-transp");
    if (work == "gabarit") return 513;
    if (work == "comgab") return 520;
    if (sameWithout(work, {"-noex", "-transp"}, "breakpt")) return 515;
    if (sameWithout(work, {"-noex", "-ml", "-en"}, "envscal")) return 525;
    if (work == "surface") return 517;
    if (work == "harmony") return 514;
    // A second removal takes off a repeated suffix: "bande-noex-noex" matches here, while
    // "gabarit-noex-noex" has already missed its own comparison.
    erase_substring(work, "-noex");
    erase_substring(work, "-transp");
    if (work == "bande") return 512;
    if (work == "ar") return 516;
    if (sameWithout(work, {"-noex"}, "fifof")) return 518;
    if (sameWithout(work, {"-noex"}, "fof")) return 519;
    if (sameWithout(work, {"-norm"}, "clip")) return 521;
    if (work == "denoise") return 522;
    if (sameWithout(work, {"-noex", "-det"}, "sub")) return 524;
    if (sameWithout(work, {"-noex"}, "fshift")) return 523;
    if (work == "vconv") return 526;
    for (const NamedCode& entry : kLaterNames)
        if (work == entry.name) return entry.code;
    // A null name was turned into an empty one and also ends here.
    return 2816;
}

const char* moduletype_name(int code) {
    // The names of get_moduletype, except the envelope follower and the IIR amplifier;
    // types without a printed name are BADTYPE.
    static const NamedCode kNames[] = {
        {"num-num", 1},     {"num-mem", 3},       {"num-pos", 2},      {"tremolo", 1539},      {"gain", 1537},
        {"envlop", 1536},   {"iir", 1538},        {"gabarit", 513},    {"breakpt", 515},       {"envscal", 525},
        {"surface", 517},   {"harmony", 514},     {"bande", 512},      {"ar", 516},            {"fifof", 518},
        {"fof", 519},       {"clip", 521},        {"sub", 524},        {"fshift", 523},        {"vconv", 526},
        {"fft", 256},       {"lpc", 260},         {"reasfft", 266},    {"ced", 257},           {"tenv", 267},
        {"pic", 265},       {"mask", 263},        {"f0p", 274},        {"f0", 258},            {"formant_lpc", 261},
        {"formant_ced", 259}, {"formant_tenv", 268}, {"lpc_inv", 276}, {"ced_inv", 273},       {"tenv_inv", 283},
        {"cross", 768},     {"mul", 770},         {"amul", 786},       {"pmul", 802},          {"add", 769},
    };
    // The tables must be kept in step by hand. Codes 520, 522, 262, 264 and 2560 can be read from
    // a name but print as BADTYPE, and "envlop" and "iir" are not read back by get_moduletype.
    for (const NamedCode& entry : kNames)
        if (entry.code == code) return entry.name;
    return "BADTYPE";
}

const char* representation_name(int formatCode) {
    // The low byte is ignored, so 0x103 counts as 0x100. Two of the bits together, as in 0x300,
    // match no case and are invalid.
    switch (formatCode & 0x1f00) {
        case 0x100: return lang_getmessage("util:enc_complex");
        case 0x200: return lang_getmessage("util:enc_ampphas");
        case 0x400: return lang_getmessage("util:enc_ampfreq");
        case 0x800: return lang_getmessage("util:enc_ampfreps");
        default: return lang_getmessage("util:invalid");
    }
}

const char* data_kind_name(int kind) {
    static const char* const kKinds[] = {"8-bit log-amp", "Amplitude only", "Phase only", "amp+phase",
                                         "freq+amp",      "real/imag",      "Amplitude only (replace)",
                                         "full frame"};
    // The bound is the table's length and has to change with it.
    if (kind >= 0 && kind < 8) return kKinds[kind];
    return lang_getmessage("util:invalid");
}

int mask_type_code(const char* text) {
    if (!text) return 8;
    if (!std::strcmp(text, "amp")) return 1;
    if (!std::strcmp(text, "freq")) return 2;
    if (!std::strcmp(text, "weight")) return 4;
    if (!std::strcmp(text, "all")) return 6;
    return 8;
}

int tremolo_shape(const char* text) {
    if (text) {
        if (!std::strcmp(text, "sinus")) return 0;
        if (!std::strcmp(text, "carre")) return 1;
        if (!std::strcmp(text, "scie")) return 2;
        if (!std::strcmp(text, "triangle")) return 3;
    }
    // Null and unknown texts both get here; the run goes on with shape 0.
    print_warning("\n*** WARNING: %s\n", lang_getmessage("ampli:badtremtype"));
    return 0;
}

// ---- Others

double divide_with_floor(bool flag, float divisor, float value, float floor) {
    // Without the flag the floor is not applied either. With it, value 1, divisor 4 and floor 0.5
    // give 0.5, since the quotient 0.25 is lower.
    if (!flag) return value;
    double quotient = static_cast<double>(value) / divisor;
    return floor > quotient ? static_cast<double>(floor) : quotient;
}

void print_transposition(int mode, BPFTable& table) {
    const char* modeKey = mode == 0 ? "analyse-fft:resampling" : mode == 2 ? "analyse-fft:spectraldomain"
                                                                             : "analyse-fft:automatic";
    print_param_line(lang_getmessage("analyse-fft:transpmode"), lang_getmessage(modeKey));
    struct Line {
        BPTypeE type;
        const char* range;
        const char* single;
    };
    const Line lines[] = {{BPT_TRANSPOSITION, "resampler:changepitch2", "resampler:changepitch"},
                          {BPT_TRANSPOSITION_NC, "resampler:changepitch2nc", "resampler:changepitchnc"}};
    for (const Line& line : lines) {
        double low = table.readBPminval(line.type);
        double high = table.readBPmaxval(line.type);
        // Equal extremes mean a single value, printed under the key for one number instead of a
        // range.
        if (low != high) print_param_line(lang_getmessage(line.range), low, high);
        else print_param_line(lang_getmessage(line.single), low);
    }
}

// Fits a cubic through samples at positions 0 to 3 and returns the height and position of its
// maximum, falling back on the larger middle sample when the fit gives none in range.
LagrangePeak lagrange_peak(double y0, double y1, double y2, double y3) {
    constexpr double kSmallestNormal = 2.2250738585072014e-308;
    // One value that is zero, negative or subnormal keeps all four on the linear scale, as the fit
    // cannot mix scales. On the log scale result() turns the height back with exp; the position
    // needs no conversion.
    const bool logarithmic = y0 > kSmallestNormal && y1 > kSmallestNormal && y2 > kSmallestNormal &&
                             y3 > kSmallestNormal;
    if (logarithmic) {
        y0 = std::log(y0);
        y1 = std::log(y1);
        y2 = std::log(y2);
        y3 = std::log(y3);
    }
    auto result = [logarithmic](double value, double position) {
        return LagrangePeak{static_cast<float>(logarithmic ? std::exp(value) : value), static_cast<float>(position)};
    };
    // On a tie the sample at position 2 is taken.
    auto larger_middle = [&] { return y1 > y2 ? result(y1, 1.0) : result(y2, 2.0); };

    // Coefficients of p(x) = y0 + Bx + Cx² + Dx³ through the four samples. For 0, 3, 4, 3 they are
    // D = 0, B = 4 and C = -1.
    const double D = (3 * (y1 - y2) + y3 - y0) / 6;
    const double B = (-11 * y0 + 18 * y1 - 9 * y2 + 2 * y3) / 6;
    const double C = (2 * y0 - 5 * y1 + 4 * y2 - y3) / 2;
    auto p = [&](double x) { return y0 + x * (B + x * (C + x * D)); };

    // The cubic's formula divides by 3D, so a vanishing D is solved as a parabola: the samples 0,
    // 3, 4, 3 give x = -4 / -2 = 2 and height 4.
    if (std::fabs(D) < 1e-12) {
        // A line (or four equal values) has no peak: take the larger middle sample.
        if (C == 0) return larger_middle();
        double x = -B / (2 * C);
        return result(p(x), x);
    }
    // The slope B + 2Cx + 3Dx² is zero at (-C ± sqrt(W)) / (3D). A negative W means the cubic
    // rises or falls throughout and has no peak.
    const double W = C * C - 3 * D * B;
    if (W < 0) {
        std::fputs("warning: lagrange->descriminant negatif\n", stderr);
        return larger_middle();
    }
    const double root = std::sqrt(W);
    const double x1 = (root - C) / (3 * D);
    const double x2 = (-C - root) / (3 * D);
    // One root is the maximum and the other the minimum, and which is which depends on the sign of
    // D, so the heights decide.
    const double x = p(x1) > p(x2) ? x1 : x2;
    // Beyond the four samples the cubic is mere extrapolation, so its peak there is not used.
    if (x < 0 || x > 3) {
        std::fputs("warn: lagrange replaced peak out of range \n", stderr);
        return larger_middle();
    }
    return result(p(x), x);
}

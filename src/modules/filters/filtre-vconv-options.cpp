// The option text of the voice-conversion filter, "model[,option...]", and its report.
#include <cctype>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>

#include "modules/filters/filtre-vconv.h"
#include "runtime/cnumber.h"
#include "runtime/krverror.h"

namespace {

[[noreturn]] void refuse(const char* text) { throw krv::ParameterError("leccmd::\n", text, -1); }

bool startsWith(const char* text, const char* key) { return std::strncmp(text, key, std::strlen(key)) == 0; }

}  // namespace

// The text before the first comma is the model's file name, so that name cannot itself contain a
// comma. Options are taken from left to right and a later one overwrites an earlier one; a field
// that no option names keeps its default from VConvOptions.
VConvOptions parse_vconv_options(const char* text) {
    VConvOptions o;
    const char* comma = std::strchr(text, ',');
    if (!comma) {
        o.modelFile = text;
        return o;
    }
    o.modelFile.assign(text, comma);
    const char* p = comma + 1;
    while (*p) {
        // One letter decides here: whatever follows the c or n, up to the next comma, is skipped
        // without a check.
        if (*p == 'c') {
            o.lsfMethod = VConv_Filtre::kCompanion;
        } else if (*p == 'n') {
            o.lsfMethod = VConv_Filtre::kNewton;
        } else if (startsWith(p, "ord=")) {
            // "ord=160" fixes orderF0 at 160, while "ord=a160" also sets autoOrder, and 160 then
            // becomes the highest F0 that frameOrder will use.
            const char* v = p + 4;
            while (*v == ' ' || *v == '\t') ++v;
            if (*v == 'a') {
                o.autoOrder = true;
                ++v;
            }
            o.orderF0 = static_cast<float>(krv::c_atof(v));
        } else if (startsWith(p, "f0sc=")) {
            o.orderScale = static_cast<float>(krv::c_atof(p + 5));
        } else if (startsWith(p, "prec=")) {
            o.envPrecision = static_cast<float>(krv::c_atof(p + 5));
        } else if (startsWith(p, "mode=")) {
            o.mode = krv::c_atoi(p + 5);
        } else if (std::isdigit(static_cast<unsigned char>(*p))) {
            // A bare number is the normalisation coefficient. It has to begin with a digit: "0.5"
            // is taken, but "-1" and ".5" match no branch and are refused.
            o.normalisation = krv::c_atof(p);
        } else {
            refuse("Conversion: unknown option after the comma.\n\n");
        }
        // A comma at the very end leaves p on the terminator and ends the loop quietly, but two
        // commas in a row leave p on the second one, which is refused as an unknown option.
        const char* next = std::strchr(p, ',');
        if (!next) break;
        p = next + 1;
    }
    // A zero or negative setting would divide by zero or make the order infinite.
    if (!(o.orderF0 > 0.0f) || !(o.orderScale > 0.0f) || !std::isfinite(o.orderF0) || !std::isfinite(o.orderScale))
        refuse("Conversion: ord= and f0sc= need a number above 0.\n\n");
    return o;
}

void report_vconv_options(const VConvOptions& o, FILE* stream) {
    std::ostringstream text;
    // The classic locale keeps the decimal point and leaves out digit grouping, whatever the
    // global locale is.
    text.imbue(std::locale::classic());
    text << "Conversion using model: " << o.modelFile << "\n";
    if (o.normalisation > 0.0)
        text << "   Global normalisation coefficient= " << static_cast<float>(o.normalisation) << "\n";
    else
        text << "   Without global normalisation\n";
    if (o.lsfMethod == VConv_Filtre::kCompanion)
        text << "   Using the companion matrix method (slow, but always stable)\n";
    else
        text << "   Using the Newton's method (fast, but unstable with high orders)\n";
    if (o.autoOrder) {
        text << "   order automatic with minimum related to f0 below " << o.orderF0 << "\n";
        text << "   order scaling factor  " << o.orderScale << "\n";
    } else {
        text << "   order fixed - max F0 for order " << o.orderF0 << "\n";
    }
    text << "Conversion using model: " << o.modelFile << "\n";
    const std::string s = text.str();
    std::fputs(s.c_str(), stream);
    std::fflush(stream);
}

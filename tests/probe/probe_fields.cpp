/*
 * Fills and searches the table from field path to printer, and turns single values into the text
 * that printers return.
 */
#include "probe_fields.h"

#include <cstdio>

#include "runtime/settings/brkpoint.h"

namespace probe {

void Fields::addBoth(const std::string& before, const std::string& after,
                     std::function<std::string(const Globals&, int)> printer) {
    // The printer runs long after this loop, so it holds its own copies of k and of the inner
    // printer.
    for (int k = 0; k < 2; ++k)
        add(before + "[" + std::to_string(k) + "]" + after, [printer, k](const Globals& g) { return printer(g, k); });
}

const Printer* Fields::find(const std::string& path) const {
    // Map nodes stay in place when others are added, so the returned pointer outlasts later
    // registrations.
    auto it = mPrinters.find(path);
    return it == mPrinters.end() ? nullptr : &it->second;
}

std::string real(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

std::string integer(long long value) { return std::to_string(value); }

// The explicit std::string selects the other overload; passing value itself would recurse forever.
std::string text(const char* value) { return value ? text(std::string(value)) : "null"; }

std::string text(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string points(const BPF& function) {
    std::string out = "[";
    for (const BPFPoint& p : function) {
        // A length above 1 means a point already follows the bracket.
        if (out.size() > 1) out += ',';
        out += '(';
        out += real(p.time);
        out += ',';
        out += real(p.value);
        out += ')';
    }
    out += ']';
    return out;
}

}  // namespace probe

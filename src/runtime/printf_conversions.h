// Reads the conversions of a printf format as argument classes, so that a catalogue
// text can be checked against what its callers pass before it is used as a format.
#pragma once

#include <cstring>
#include <string>

namespace krv {

// Classes: "d" int-sized integer (d i u o x X c, and '*'), "D" 64-bit integer (l, ll, z, j, t),
// "f" double, "F" long double, "s" C string, "p" pointer. Writes them separated by blanks.
// Returns false for a conversion that cannot be checked (%n, wide strings, unknown letters).
inline bool conversionClasses(const std::string& format, std::string& classes) {
    classes.clear();
    auto add = [&](const char* c) {
        if (!classes.empty()) classes += ' ';
        classes += c;
    };
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (++i >= format.size()) return false;
        if (format[i] == '%') continue;
        while (i < format.size() && std::strchr("-+ #0'", format[i])) ++i;
        if (i < format.size() && format[i] == '*') { add("d"); ++i; }
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) ++i;
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (i < format.size() && format[i] == '*') { add("d"); ++i; }
            while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) ++i;
        }
        std::string length;
        while (i < format.size() && std::strchr("hlLqjzt", format[i])) length += format[i++];
        if (i >= format.size()) return false;
        char conv = format[i];
        bool wide = length == "l" || length == "ll" || length == "q" || length == "j" || length == "z" ||
                    length == "t";
        if (std::strchr("diouxXc", conv)) {
            if (conv == 'c' && !length.empty()) return false;
            if (!length.empty() && length != "h" && length != "hh" && !wide) return false;
            add(wide ? "D" : "d");
        } else if (std::strchr("feEgGaA", conv)) {
            if (length == "L") add("F");
            else if (length.empty() || length == "l") add("f");
            else return false;
        } else if (conv == 's') {
            if (!length.empty()) return false;
            add("s");
        } else if (conv == 'p') {
            if (!length.empty()) return false;
            add("p");
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace krv

// Registers per-input settings fields by member pointer, printed in the probe's value forms.
#pragma once

#include <string>
#include <vector>

#include "probe_fields.h"
#include "runtime/settings/globals.h"

namespace probe {

// Turns a pointer to a settings member into a table entry. The field helpers build the path and a
// small function that reads the member from a Globals object and passes it to value, whose
// overloads choose the printed form by type.
inline std::string value(bool v) { return integer(v); }
inline std::string value(int v) { return integer(v); }
inline std::string value(float v) { return real(v); }
inline std::string value(double v) { return real(v); }
inline std::string value(const char* v) { return text(v); }
inline std::string value(const std::string& v) { return text(v); }
// Without this overload an int array would decay to a pointer, convert to bool and print as a
// flag.
template <class T, size_t N>
std::string value(const T (&items)[N]) {
    std::vector<std::string> out;
    for (const T& item : items) out.push_back(value(item));
    // The items were formatted in the loop above, so the callback passes them through unchanged.
    return list(out, [](const std::string& s) { return s; });
}
template <class T>
std::string value(const std::vector<T>& items) {
    return list(items, [](const T& item) { return value(item); });
}

// "mAnalysis[0].<name>" and "mAnalysis[1].<name>".
template <class T>
void analysis_field(Fields& f, const char* name, T AnalysisParams::*member) {
    // The member pointer is captured by value and applied to block k when the entry runs, so one
    // lambda serves both inputs.
    f.addBoth("mAnalysis", std::string(".") + name,
              [member](const Globals& g, int k) { return value(g.mAnalysis[k].*member); });
}

// "mInput[0].<name>" and "mInput[1].<name>".
template <class T>
void input_field(Fields& f, const char* name, T InputParams::*member) {
    f.addBoth("mInput", std::string(".") + name, [member](const Globals& g, int k) { return value(g.mInput[k].*member); });
}

// "mProc.<name>".
template <class T>
void proc_field(Fields& f, const char* name, T ProcessingParams::*member) {
    f.add(std::string("mProc.") + name, [member](const Globals& g) { return value(g.mProc.*member); });
}

// "<name>" of Globals itself.
template <class T>
void globals_field(Fields& f, const char* name, T Globals::*member) {
    f.add(name, [member](const Globals& g) { return value(g.*member); });
}

}  // namespace probe

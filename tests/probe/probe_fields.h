// The settings fields the probe can print, by path ("mProc.mThreads", "mOutput[0].mNormLevel").
// Each group of options registers the fields it writes in a file of its own.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

class Globals;
class BPF;

namespace probe {

using Printer = std::function<std::string(const Globals&)>;

class Fields {
public:
    void add(const std::string& path, Printer printer) { mPrinters[path] = std::move(printer); }
    // Adds "<before>[0]<after>" and "<before>[1]<after>", the printer taking the index.
    void addBoth(const std::string& before, const std::string& after,
                 std::function<std::string(const Globals&, int)> printer);
    const Printer* find(const std::string& path) const;

private:
    std::map<std::string, Printer> mPrinters;
};

// Value forms: reals with "%.17g", texts quoted, null for none, vectors in brackets,
// break-point functions as their (time,value) points.
std::string real(double value);
std::string integer(long long value);
std::string text(const char* value);
std::string text(const std::string& value);
std::string points(const BPF& function);
template <class T, class Format>
std::string list(const std::vector<T>& items, Format format) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += format(items[i]);
    }
    out += ']';
    return out;
}

void add_general_fields(Fields& fields);
void add_input_fields(Fields& fields);
void add_analysis_fields(Fields& fields);
void add_transform_fields(Fields& fields);
void add_synthesis_fields(Fields& fields);
void add_envelope_fields(Fields& fields);
void add_transient_fields(Fields& fields);
void add_voicing_fields(Fields& fields);

}  // namespace probe

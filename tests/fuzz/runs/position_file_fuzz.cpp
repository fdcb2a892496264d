// Position files ("-Ipos"): the bytes as the script of read positions of a short tone. A travel
// ("u") runs one hop per frame to its target however far that is, so scripts that name positions
// far beyond the tone, or have very many lines, are skipped: their runs are long by request.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "program_run.h"

namespace {

bool asks_for_a_long_run(const std::string& script) {
    if (script.size() > 4096) return true;
    std::string split = script;  // the program ends a line at a carriage return too
    std::replace(split.begin(), split.end(), '\r', '\n');
    std::istringstream lines(split);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find_first_not_of(" \t\r\f\v");
        if (at == std::string::npos) continue;
        const char command = static_cast<char>(std::tolower(static_cast<unsigned char>(line[at])));
        if (command == 'u' || command == 'c') ++at;
        const double value = std::strtod(line.c_str() + at, nullptr);
        if (!(std::fabs(value) <= 1e5)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string script(reinterpret_cast<const char*>(data), size);
    if (asks_for_a_long_run(script)) return 0;
    krvfuzz::put_run_file("pos.txt", data, size);
    krvfuzz::run_program({"-Ipos", "pos.txt", "-S", "tone.wav", "out.wav"});
    return 0;
}

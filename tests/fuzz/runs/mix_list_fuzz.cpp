// Mix lists ("-mixlist"): the bytes as the list of files mixed into a short tone. A list whose
// file lines (those without '[') name a path is skipped: only the run folder's sounds are named.
// So are lists with start times far from the tone (an early start moves the input's begin back)
// or with output channels beyond 16: such runs are long by request.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "program_run.h"

namespace {

bool acceptable(const std::string& list) {
    std::string split = list;  // the program ends a line at a carriage return too
    std::replace(split.begin(), split.end(), '\r', '\n');
    std::istringstream lines(split);
    for (std::string line; std::getline(lines, line);) {
        if (line.find('[') == std::string::npos) {
            if (krvfuzz::leaves_run_folder(line)) return false;
            continue;
        }
        for (size_t at = line.find('/'); at != std::string::npos; at = line.find('/', at + 1))
            if (!(std::fabs(std::strtod(line.c_str() + at + 1, nullptr)) <= 2.0)) return false;
        // The output channel opens each group: many channels make the output long too.
        for (size_t at = line.find('['); at != std::string::npos; at = line.find('[', at + 1)) {
            const size_t number = line.find_first_of("0123456789+]", at + 1);
            if (number != std::string::npos && !(std::strtod(line.c_str() + number, nullptr) <= 16.0)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!acceptable(std::string(reinterpret_cast<const char*>(data), size))) return 0;
    krvfuzz::put_run_file("mix.txt", data, size);
    krvfuzz::run_program({"-mixlist", "mix.txt", "-S", "tone.wav", "out.wav"});
    return 0;
}

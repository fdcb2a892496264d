// Mix lists ("-mixlist"): the bytes as the list of files mixed into a short tone. A list whose
// file lines (those without '[') name a path is skipped: only the run folder's sounds are named.
#include <sstream>
#include <string>

#include "program_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
    for (std::string line; std::getline(lines, line);)
        if (line.find('[') == std::string::npos && krvfuzz::leaves_run_folder(line)) return 0;
    krvfuzz::put_run_file("mix.txt", data, size);
    krvfuzz::run_program({"-mixlist", "mix.txt", "-S", "tone.wav", "out.wav"});
    return 0;
}

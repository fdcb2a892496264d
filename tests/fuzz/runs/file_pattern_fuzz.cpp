// File patterns ("-filepat"): the bytes up to the first NUL are the pattern text, the rest the
// input name it is put into ("tone@.wav" when there is none). Names with a path are skipped.
#include <string>

#include "program_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t cut = bytes.find('\0');
    const std::string pattern = bytes.substr(0, cut);
    std::string name = cut == std::string::npos ? std::string() : bytes.substr(cut + 1);
    name = name.substr(0, name.find('\0'));
    if (name.empty()) name = "tone@.wav";
    if (krvfuzz::leaves_run_folder(pattern) || krvfuzz::leaves_run_folder(name)) return 0;
    krvfuzz::run_program({"-filepat", pattern, "-S", name, "out.wav"});
    return 0;
}

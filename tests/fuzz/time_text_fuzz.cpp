// Time texts of the options: the test for a time argument and its reading.
#include <string>

#include "runtime/timeposition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (is_time_text(text.c_str())) {
        TimePosition position = TimePosition::fromText(text.c_str());
        TimePosition atRate;
        atRate.assignAtRate(position, 44100.0);
    }
    return 0;
}
